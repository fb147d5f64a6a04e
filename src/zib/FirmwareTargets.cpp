/*
 * Maps a device or target name, in any letter case, to a new flashing target. Ostrel-family names
 * give FirmwareTargetOstrel or FirmwareTargetOstrelV2. Talvo names give a Talvo target whose block
 * size follows firmwareSaveType. The kGeneric rows give a generic target built from memStartAddr
 * and the row's end address and checksum size. Unknown names give null.
 */
#include "zib/FirmwareCommands.h"

#include "zib/Options.h"

#include "Firmware/FirmwareTarget.h"
#include "Firmware/FirmwareTargetCortex.h"
#include "Firmware/FirmwareTargetMSP430.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace
{

struct GenericRow {
    const char* name;
    const char* reported; // null: the lower-cased name
    std::uint32_t memEnd;
    std::uint32_t checksumSize;
};

// Rows hold no start address: generic targets take memStartAddr, so setFirmwareMemStartAddr must
// already have run for the same device.
constexpr GenericRow kGeneric[] = {
    {"dartel", "Dartel", 0x39400, 256},       {"dartel_s120", "Dartel_S120", 0x39400, 256},
    {"corboot", "Corboot", 0x39400, 256},     {"yqx", "yqx", 0xF600, 512},
    {"talvoserv", nullptr, 0x84100000, 1024}, {"talvo2serv", nullptr, 0x84100000, 1024},
    {"talvobsl", nullptr, 0x32000, 4096},     {"talvo2bsl", nullptr, 0x32000, 4096},
};

// The generic targets keep the name pointer they are given for their whole life.
const char* reportedName(const GenericRow& row)
{
    // Both choices are string literals, which the generic target can keep for its whole life.
    return row.reported ? row.reported : row.name;
}

} // namespace

std::unique_ptr<DDR::FirmwareTarget> getFirmwareTargetFromName(const std::string& name)
{
    std::string key = name;
    // The same ASCII-only lower-casing as the loader, so "ZUNT" matches "zunt".
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    if (key == "ostrel" || key == "ranvit")
        return std::make_unique<DDR::FirmwareTargetOstrel>(0x47FFF);
    for (const char* v2 : {"ostrelv2", "pelmo", "vondo", "zunt", "sarkel", "fulmor", "kindra", "trovel",
                           "lupex", "nirko", "qolm"})
        if (key == v2)
            return std::make_unique<DDR::FirmwareTargetOstrelV2>();
    if (key == "talvo" || key == "talvo2") {
        // The target gets the lower-cased name. The block size is 4096 for a tfi3 save and 512 for
        // tfi2; otherwise the target keeps its own default.
        auto target = std::make_unique<DDR::FirmwareTargetTalvo>(key);
        if (firmwareSaveType == "tfi3")
            target->setBlockSize(4096);
        else if (firmwareSaveType == "tfi2")
            target->setBlockSize(512);
        return target;
    }
    for (const GenericRow& row : kGeneric)
        if (key == row.name)
            return std::make_unique<DDR::FirmwareTargetGeneric>(reportedName(row), memStartAddr, row.memEnd,
                                                                row.checksumSize);
    return nullptr;
}
