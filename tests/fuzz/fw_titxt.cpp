// TI-TXT text and raw binaries into the firmware model; the raw bytes also go through the
// Cortex-M target's record handling and the MSP430 layout.
#include "Common/Exceptions.h"
#include "Firmware/FirmwareLoader.h"
#include "Firmware/FirmwareTargetCortex.h"
#include "Firmware/FirmwareTargetMSP430.h"

#include <cstddef>
#include <cstdint>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    DDR::TIFirmwareLoader ti;
    try {
        std::unique_ptr<DDR::Firmware> fw(ti.load(data, static_cast<unsigned>(size)));
        DDR::FirmwareTargetOstrel ostrel(0x47FFF);
        if (ostrel.validate(*fw))
            ostrel.optimize(*fw);
    } catch (const VermilaException&) {
    }
    DDR::BINFirmwareLoader bin(0);
    std::unique_ptr<DDR::Firmware> raw(bin.load(data, static_cast<unsigned>(size)));
    DDR::FirmwareTargetTalvo talvo("fuzz");
    talvo.setBlockSize(4096);
    try {
        talvo.optimize(*raw);
        talvo.validate(*raw);
    } catch (const VermilaException&) {
    }
    return 0;
}
