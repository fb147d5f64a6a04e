// "Devices.xml" as the log library's log-options lookup reads it: any text as the mapping file,
// then lookups of a few models and versions. Errors are exceptions or "no options"; nothing
// crashes.
#include "Storage/LogLibrary.h"
#include "tests/fuzz/StorageFuzz.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <fstream>

namespace
{

namespace fs = boost::filesystem;

const fs::path& dataDir()
{
    static const fs::path dir = StorageFuzz::makeDataDir("zib-fuzz-logoptions-%%%%-%%%%");
    return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const fs::path& dir = dataDir();
    const fs::path mapping = dir / "Devices.xml";
    {
        std::ofstream out(mapping.string(), std::ios::binary);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    Vermila::LogLibrary lib;
    lib.setDataPath(dir);
    lib.setDevicesFileLocator([mapping] { return mapping; });
    for (const char* model : {"Kestrel", "Ostrel", ""}) {
        for (const char* version : {"1.0.0", "2.10.3", "x"}) {
            boost::property_tree::ptree options;
            try {
                lib.readLogOptions(model, version, options);
            } catch (const std::exception&) {
                // An unreadable mapping is the reader's error, passed to the caller.
            }
        }
    }
    lib.setDataPath(fs::path());
    return 0;
}
