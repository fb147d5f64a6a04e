// The file-system device's log reader: one log file as the device or an image hands it over,
// decoded, named and written as XML text.
//
// Input: byte 0 picks the log directory (its value mod 3), byte 1 is the length n of the
// device file name that follows, the rest is the file's content.
#include "Common/SafePath.h"
#include "Common/debug.h"
#include "Device/Talvo/TalvoLogReader.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool s_quiet = (Vermila::setDebugLevel(5), true); // above ERROR: nothing is logged
    (void)s_quiet;
    static const char* const kTypes[][2] = {
        {"event", "DeviceDebugLog"}, {"rnd", "RnDLog"}, {"dive", "DeviceLog"}};
    if (size < 2)
        return 0;
    const auto& type = kTypes[data[0] % 3];
    const std::size_t nameLength = std::min<std::size_t>(data[1], size - 2);
    const std::string name(reinterpret_cast<const char*>(data + 2), nameLength);
    const std::uint8_t* content = data + 2 + nameLength;
    const std::size_t contentSize = size - 2 - nameLength;

    const auto log = Talvo::decodeLog(content, static_cast<std::uint32_t>(contentSize), type[1], name);
    if (!log)
        return 0;
    const std::string stored = Talvo::storedFileName(type[0], log->serial, name, log->logTime);
    if (!stored.empty()) {
        // One component that stays inside any directory it is joined to.
        if (stored.find('/') != std::string::npos || stored.find('\0') != std::string::npos ||
            !Util::isLexicallyWithin("/data", std::filesystem::path("/data") / stored) || stored == ".." ||
            stored.rfind(".tml") != stored.size() - 4)
            std::abort();
    }
    std::ostringstream xml;
    try {
        Talvo::writeLogXml(xml, log->tree);
    } catch (const std::exception&) {
    }
    return 0;
}
