// "VermilaSettings.xml" as the library reads it: any text in the configuration directory, then
// the keys read at their points of use. An unreadable file means the defaults.
#include "Common/debug.h"
#include "Main/Vermila.h"
#include "REST/FileDownloader.h"
#include "Tasks/TaskSettings.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <fstream>

namespace
{

namespace fs = boost::filesystem;

const fs::path& configDir()
{
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / fs::unique_path("zib-fuzz-settings-%%%%-%%%%");
        fs::create_directories(d);
        // Start-up once: it installs the readers of the keys that are read at their use.
        Vermila::setPaths(d / "data", d, d / "tmp");
        Vermila::setDebugLevel(LOG_LEVEL_ERROR + 1);
        return d;
    }();
    return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const fs::path& dir = configDir();
    {
        std::ofstream out((dir / "VermilaSettings.xml").string(), std::ios::binary);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    Vermila::Settings::reset();
    const boost::property_tree::ptree& settings = Vermila::Settings::getSettings();
    settings.get<std::string>("debugLevel", "LOG_LEVEL_INFO");
    Task::configuredDefaultTimeout();
    Vivoda::FileDownloader::maxBytes();
    return 0;
}
