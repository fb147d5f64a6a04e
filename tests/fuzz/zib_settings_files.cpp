// The front end's settings, plans, waypoint and point-of-interest files as the commands read
// them before anything goes to a device: byte 0 picks the command (and the node write_settings
// erases), the rest is the file. A device that takes every tree stands in as the current device,
// so the reads run to their end without waiting.
#include "zib/DeviceWait.h"
#include "zib/Options.h"
#include "zib/SettingsCommands.h"

#include "Common/debug.h"
#include "Device/EndDevice.h"

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

// Takes any tree and reads every value of it, as a device walking its settings would.
class TreeSink : public EndDevice
{
  public:
    bool queryDevice() override { return true; }
    std::string getName() override { return "Sink"; }
    std::string getSerialNumber() override { return "SINK0001"; }
    std::string getClassName() override { return "TreeSink"; }
    std::string getDeviceFamily() override { return "Kestiva"; }
    DeviceResult saveSettings(const boost::property_tree::ptree& settings) override { return walk(settings); }
    DeviceResult savePlans(const boost::property_tree::ptree& plans) override { return walk(plans); }

  private:
    static DeviceResult walk(const boost::property_tree::ptree& tree)
    {
        std::size_t n = 0;
        for (const auto& [key, child] : tree) {
            n += key.size() + child.data().size();
            walk(child);
        }
        return n % 2 ? DEVICE_RESULT_OK : DEVICE_RESULT_ERROR;
    }
};

const fs::path& fuzzWorkDir()
{
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("zib-fuzz-settings-" + std::to_string(::getpid()));
        fs::create_directories(d);
        Vermila::setDebugLevel(LOG_LEVEL_ERROR);
        quiet = 1;
        std::cout.rdbuf(nullptr); // the commands' console output is not what is tested
        std::cerr.rdbuf(nullptr);
        return d;
    }();
    return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const fs::path& dir = fuzzWorkDir();
    if (size < 1)
        return 0;
    const std::string file = (dir / "in.xml").string();
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }
    {
        std::lock_guard<std::mutex> lock(deviceMutex);
        s_pEndDevice = std::make_shared<TreeSink>();
    }
    static const char* const kErase[] = {"", "settings", "settings.personal", "tml.DeviceSettings.Name"};
    switch (data[0] & 3) {
    case 0:
        write_settings(file, kErase[(data[0] >> 2) & 3]);
        break;
    case 1:
        write_plans(file);
        break;
    case 2:
        load_waypoints(file);
        break;
    default:
        write_pois(file);
        break;
    }
    releaseDevices();
    return 0;
}
