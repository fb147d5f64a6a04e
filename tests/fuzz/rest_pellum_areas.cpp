// Arbitrary binary-area answers and area contents. Byte 0 picks the input:
//   even: the rest is an answer to a device with three areas (one "Apps" with rules), handled
//         into a scratch directory; every PathToFile set must lie inside it
//   odd:  the rest is an area content (Base64 of gzip) stored with a 64 KiB cap; a stored file
//         is never larger than the cap
// Nothing may crash or hang.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "Common/SafePath.h"
#include "Common/debug.h"
#include "REST/PellumProtocol.h"

namespace fs = std::filesystem;
namespace pt = boost::property_tree;

namespace
{

fs::path s_dir;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Vermila::setDebugLevel(LOG_LEVEL_ERROR + 1);
    s_dir = fs::temp_directory_path() / ("zib_fuzz_areas_" + std::to_string(::getpid()));
    fs::create_directories(s_dir);
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(s_dir, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] % 2 == 0) {
        pt::ptree device;
        device.put("tml.DeviceSettings.Rules.Id", "r0");
        pt::ptree area;
        area.put("Name", "Apps");
        area.put("Address", "512");
        area.put("Size", "4096");
        device.add_child("tml.BinaryDataAreas.Area", area);
        area.put("Name", "../up");
        area.put("Address", "1");
        device.add_child("tml.BinaryDataAreas.Area", area);
        area.put("Name", "Apps");
        area.put("Address", "2");
        device.add_child("tml.BinaryDataAreas.Area", area);
        Vivoda::Pellum::handleBinaryAreaResponse(device, text, s_dir);
        for (const auto& a : device.get_child("tml.BinaryDataAreas")) {
            const std::string path = a.second.get<std::string>("PathToFile", "");
            if (!path.empty() && !Util::isLexicallyWithin(s_dir, path))
                std::abort();
        }
    } else {
        const fs::path file = s_dir / "content.bin";
        if (Vivoda::Pellum::storeBinaryData(file.string(), text, 65536) && fs::file_size(file) > 65536)
            std::abort();
    }
    return 0;
}
