// A TalvoDevice on the library's NSP host over the simulator (in-process loopback), with a log
// library in a scratch data directory installed as the device log store, and the helpers the
// Talvo tests share: TBEM log files and FAT images.
#pragma once

#include "Device/DeviceLogStore.h"
#include "Device/Talvo/TalvoDevice.h"
#include "Main/LibraryDeviceLogStore.h"
#include "Storage/LogLibrary.h"
#include "Tasks/TaskSettings.h"
#include "tests/Device/NspDeviceRig.h"
#include "tests/TestSupport.h"
#include "tests/sim/NspSimTalvo.h"

#include <boost/property_tree/ptree.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace TalvoTest
{

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

inline Sim::NspSimConfig talvoConfig()
{
    Sim::NspSimConfig config;
    config.name = "Talvo";
    config.serial = "1234";
    return config;
}

// A scratch directory removed with the object.
struct ScratchDir {
    explicit ScratchDir(const std::string& tag)
    {
        static unsigned s_count = 0;
        path = fs::temp_directory_path() /
               ("talvo_" + tag + "_" + std::to_string(::getpid()) + "_" + std::to_string(++s_count));
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~ScratchDir()
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

// The log library of a data directory, installed as the device log store.
struct LibraryScope {
    explicit LibraryScope(const fs::path& data) : library(std::make_unique<Vermila::LogLibrary>())
    {
        library->setDataPath(boost::filesystem::path(data.string()));
        setDeviceLogStore(std::make_shared<Vermila::LibraryDeviceLogStore>(*library));
    }
    ~LibraryScope() { setDeviceLogStore(nullptr); }
    LibraryScope(const LibraryScope&) = delete;
    LibraryScope& operator=(const LibraryScope&) = delete;

    std::unique_ptr<Vermila::LogLibrary> library;
};

struct TalvoRig {
    explicit TalvoRig(Sim::NspSimConfig config = talvoConfig())
        : rig(config), data("data"), store(data.path), device(std::make_unique<TalvoDevice>(rig.host))
    {
    }

    Sim::NspSimFiles& files() { return rig.sim.device().files(); }
    Sim::NspSimDevice& sim() { return rig.sim.device(); }
    // File requests of sub-id `sub` the device was sent. A request repeated after a time-out keeps
    // its packet number and counts once, so a slow machine (an answer later than the rig's short
    // time-out) does not change the figure.
    std::size_t count(std::uint8_t sub)
    {
        std::set<std::uint16_t> numbers;
        for (const Sim::SimRequest& request : sim().requests())
            if (request.header.Id == 16 && request.header.SubId == sub)
                numbers.insert(request.header.PacketNumber);
        return numbers.size();
    }

    DeviceTest::NspDeviceRig rig;
    ScratchDir data;
    LibraryScope store;
    std::unique_ptr<TalvoDevice> device;
};

// ---- TBEM log files ----

inline void addChunk(Bytes& out, std::uint8_t id, const Bytes& payload)
{
    out.push_back(id);
    out.push_back(static_cast<std::uint8_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
}

inline Bytes text(const std::string& s)
{
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

// One log message with its own descriptors: "tml.<logName>.Header.DateTime",
// "tml.<logName>.Device.SerialNumber", "tml.<logName>.Samples.Depth" and
// "tml.<logName>.Header.Mode" (both uint8). An empty `dateTime` or `serial` leaves that
// element out; `header` false leaves the whole header out.
inline Bytes logFile(const std::string& logName, const std::string& dateTime, const std::string& serial,
                     std::uint8_t depth = 7, bool header = true)
{
    Bytes blob{'T', 'B', 'E', 'M', '0', '1', '0', '2'};
    const std::vector<std::pair<std::uint8_t, std::string>> descriptors{
        {1, "<PTH>tml." + logName + ".Header.DateTime\n<FRM>utf8\n"},
        {2, "<PTH>tml." + logName + ".Device.SerialNumber\n<FRM>utf8\n"},
        {3, "<PTH>tml." + logName + ".Samples.Depth\n<FRM>uint8\n"},
        {4, "<PTH>tml." + logName + ".Header.Mode\n<FRM>uint8\n"}};
    for (const auto& [id, descriptor] : descriptors) {
        Bytes payload{id, 0};
        payload.insert(payload.end(), descriptor.begin(), descriptor.end());
        addChunk(blob, 0, payload);
    }
    if (header)
        addChunk(blob, 4, Bytes{2});
    if (header && !dateTime.empty())
        addChunk(blob, 1, text(dateTime));
    if (!serial.empty())
        addChunk(blob, 2, text(serial));
    addChunk(blob, 3, Bytes{depth});
    return blob;
}

inline Bytes readBytes(const fs::path& path)
{
    return TestSupport::readFileBytes(path);
}

// Every regular file of a directory tree, by path relative to it.
inline std::vector<std::string> filesBelow(const fs::path& root)
{
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            out.push_back(fs::relative(e.path(), root).generic_string());
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace TalvoTest
