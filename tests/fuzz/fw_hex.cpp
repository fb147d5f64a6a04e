// Intel HEX text into the firmware model, then laid out by a generic target.
#include "Common/Exceptions.h"
#include "Firmware/FirmwareLoader.h"
#include "Firmware/FirmwareTarget.h"

#include <cstddef>
#include <cstdint>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    DDR::HEXFirmwareLoader loader(0);
    std::unique_ptr<DDR::Firmware> fw;
    try {
        fw.reset(loader.load(data, static_cast<unsigned>(size)));
    } catch (const VermilaException&) {
        return 0;
    }
    DDR::FirmwareTargetGeneric target("fuzz", 0, 0x20000, 1024);
    if (target.validate(*fw)) {
        try {
            target.optimize(*fw);
        } catch (const AssertException&) {
        }
    }
    return 0;
}
