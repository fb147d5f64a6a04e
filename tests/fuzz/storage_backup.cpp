// Fuzz target: the settings backup files read back by the log library: the firmware-update
// settings backup, a node backup and a settings copy, all from the same bytes.
#include "Common/debug.h"
#include "Storage/LogLibrary.h"
#include "tests/fuzz/StorageFuzz.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <cstdlib>
#include <fstream>

namespace
{

namespace fs = boost::filesystem;

const fs::path& dataDir()
{
    static const fs::path dir = StorageFuzz::makeDataDir("zib-fuzz-backup-%%%%-%%%%");
    return dir;
}

void put(const fs::path& file, const std::uint8_t* data, std::size_t size)
{
    std::ofstream out(file.string(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const fs::path& dir = dataDir();
    static Vermila::LogLibrary* lib = [&] {
        auto* l = new Vermila::LogLibrary;
        l->setDataPath(dir);
        boost::property_tree::ptree info;
        info.put("serial", "F");
        l->addDevice(info);
        boost::property_tree::ptree settings;
        settings.put("x", "1");
        l->setFirmwareSettingsData("F", settings);
        l->setFirmwareSettingsNode("F", "TimelinePart", "seed");
        return l;
    }();
    put(dir / "firmware_device_settings_F.xml", data, size);
    put(dir / "firmware_TimelinePart_node_settings_F.bin", data, size);
    put(dir / "F_device_settings.xml", data, size);

    boost::property_tree::ptree settings;
    lib->getFirmwareSettingsData("F", settings);
    std::string node;
    if (!lib->getFirmwareSettingsNode("F", "TimelinePart", node) || node.size() != size ||
        node.compare(0, std::string::npos, reinterpret_cast<const char*>(data), size) != 0)
        std::abort(); // a node backup gives back every byte
    lib->loadSettings("F", 1);
    return 0;
}
