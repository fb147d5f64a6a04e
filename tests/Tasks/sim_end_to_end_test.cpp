// The tasks end to end against the NSP simulator over a loopback port pair and the USB
// framing: every command, the memory images byte for byte, and every fault the simulator
// injects ending in its result without a hang.
#include "TaskTestUtil.h"

#include "Tasks/NspTaskQuery.h"
#include "Tasks/NspTaskReadMemory.h"
#include "Tasks/NspTaskSession.h"
#include "tests/sim/NspSimEndpoint.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

using namespace Task;
using namespace Task::NSP;
using namespace TaskTest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace
{

// Builds one simulated link: a loopback simulator whose device side carries the "UsbFrame" layer,
// an NspHost bound to the host port and a TestDevice over that host, which every task here runs
// on. The default timeout it installs is process-wide, so only one rig is meant to be alive at a
// time.
struct SimRig {
    explicit SimRig(std::uint32_t timeoutMs = 300, Sim::NspSimConfig config = {}) : sim(config, {"UsbFrame"})
    {
        // Every task started while the rig lives uses this timeout. The destructor resets the
        // provider to nullptr, so one row's short timeout cannot leak into the next test.
        Task::setDefaultTimeoutProvider([timeoutMs] { return std::optional<std::uint32_t>(timeoutMs); });
        // The host port gets the same "UsbFrame" layer the simulator's device side was given, so
        // both ends frame packets the same way.
        Sim::stackLayers(sim.hostPort(), {"UsbFrame"});
        host = std::make_shared<Duraridev::NspHost>();
        host->initForPort(sim.hostPort());
        device = std::make_unique<TestDevice>(host);
    }
    ~SimRig()
    {
        // Teardown runs in reverse of setup: the host lets go of the port before the protocol
        // layers stacked on it are deleted.
        host->releasePort();
        sim.hostPort()->deleteProtocols();
        Task::setDefaultTimeoutProvider(nullptr);
    }
    std::vector<std::uint8_t> read(std::unique_ptr<ReadMemory> task, TaskResult expect = TASK_RESULT_OK)
    {
        EXPECT_EQ(task->runTask(), expect);
        // Sized one byte above 1 MiB, the external flash and the largest area read here. It is
        // then shrunk to the byte count that getData returns.
        std::vector<std::uint8_t> out(1024 * 1024 + 1);
        out.resize(task->getData(out.data(), static_cast<std::uint32_t>(out.size())));
        return out;
    }
    Sim::NspSimLoopback sim;
    std::shared_ptr<Duraridev::NspHost> host;
    std::unique_ptr<TestDevice> device;
};

} // namespace

TEST(SimEndToEnd, QueryLoginAliveClockAndBattery)
{
    SimRig rig;
    QueryDevice query(rig.device.get());
    ASSERT_EQ(query.runTask(), TASK_RESULT_OK);
    NspExtendedDeviceInfo info;
    query.getDeviceInfo(info);
    const Sim::NspSimConfig cfg = rig.sim.device().config();
    EXPECT_EQ(info.getName(), cfg.name);
    EXPECT_EQ(info.getSerial(), cfg.serial);
    EXPECT_EQ(info.swVersion, NspVersion(cfg.software.major, cfg.software.minor, cfg.software.patch));
    EXPECT_EQ(info.maxPacketDataLength, cfg.maxPacketDataLength);
    EXPECT_EQ(rig.host->getConnectionId(), cfg.connectionId);

    // The login key is 16 bytes: eight characters followed by zero padding.
    const std::uint8_t login[16] = {'s', 'e', 'c', 'r', 'e', 't', '!', '!', 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Login(login, rig.device.get()).runTask(), TASK_RESULT_OK);
    EXPECT_TRUE(rig.sim.device().isLoggedIn());
    EXPECT_EQ(IsAlive(rig.device.get()).runTask(), TASK_RESULT_OK);

    EXPECT_EQ(SetDate(boost::gregorian::date(2030, 7, 4), rig.device.get()).runTask(), TASK_RESULT_OK);
    EXPECT_EQ(SetTime(boost::posix_time::time_duration(21, 9, 42), rig.device.get()).runTask(),
              TASK_RESULT_OK);
    GetDate getDate(rig.device.get());
    ASSERT_EQ(getDate.runTask(), TASK_RESULT_OK);
    boost::gregorian::date d;
    getDate.getDate(d);
    EXPECT_EQ(d, boost::gregorian::date(2030, 7, 4));
    GetTime getTime(rig.device.get());
    ASSERT_EQ(getTime.runTask(), TASK_RESULT_OK);
    boost::posix_time::time_duration t;
    getTime.getTime(t);
    EXPECT_EQ(t, boost::posix_time::time_duration(21, 9, 42));

    GetBatteryStatus battery(rig.device.get());
    ASSERT_EQ(battery.runTask(), TASK_RESULT_OK);
    EXPECT_EQ(battery.getChargeLevel(), cfg.batteryLevel);
    EXPECT_EQ(battery.getChargeCycles(), cfg.batteryCycles);
    EXPECT_TRUE(battery.isCharging());

    EXPECT_EQ(Logout(rig.device.get()).runTask(), TASK_RESULT_OK);
    EXPECT_FALSE(rig.sim.device().isLoggedIn());
    EXPECT_EQ(SystemReset(rig.device.get()).runTask(), TASK_RESULT_OK);
    // The simulator counts system commands by sub-id, so exactly one reset must have reached it.
    EXPECT_EQ(rig.sim.device().systemCommandCount(NSP_MSG_SUBID_RESET), 1u);
}

TEST(SimEndToEnd, MemoryImagesReadAndWrittenByteForByte)
{
    SimRig rig;
    ASSERT_EQ(QueryDevice(rig.device.get()).runTask(), TASK_RESULT_OK);
    Sim::NspSimDevice& dev = rig.sim.device();

    const auto ram = dev.image(Sim::SimArea::Ram);
    EXPECT_EQ(rig.read(std::make_unique<ReadRam>(0, 8192, rig.device.get())),
              std::vector<std::uint8_t>(ram.begin(), ram.begin() + 8192));
    const auto flash = dev.image(Sim::SimArea::Flash);
    EXPECT_EQ(rig.read(std::make_unique<ReadFlash>(0x100, 5000, rig.device.get())),
              std::vector<std::uint8_t>(flash.begin() + 0x100, flash.begin() + 0x100 + 5000));

    // 2500 bytes go out as 1024, 1024 and 452.
    dev.clearRequests();
    rig.read(std::make_unique<ReadEeprom>(0x10, 2500, rig.device.get()));
    std::vector<std::uint32_t> lengths;
    // Each request's position pair holds its length in `second`, which shows how the task cut the
    // read into packets.
    for (const Sim::SimRequest& r : dev.requests())
        lengths.push_back(r.position()->second);
    EXPECT_EQ(lengths, (std::vector<std::uint32_t>{1024, 1024, 452}));

    // The whole 64 KiB EEPROM: read, write new contents, read back.
    const std::uint32_t eepromSize = dev.areaSize(Sim::SimArea::Eeprom);
    ASSERT_EQ(eepromSize, 64u * 1024u);
    EXPECT_EQ(rig.read(std::make_unique<ReadEeprom>(0, eepromSize, rig.device.get())),
              dev.image(Sim::SimArea::Eeprom));
    std::vector<std::uint8_t> fresh(eepromSize);
    for (std::size_t i = 0; i < fresh.size(); ++i)
        fresh[i] = static_cast<std::uint8_t>(i * 13 + (i >> 9));
    EXPECT_EQ(WriteEeprom(0, fresh.data(), eepromSize, rig.device.get()).runTask(), TASK_RESULT_OK);
    EXPECT_EQ(dev.image(Sim::SimArea::Eeprom), fresh);
    EXPECT_EQ(rig.read(std::make_unique<ReadEeprom>(0, eepromSize, rig.device.get())), fresh);

    // 1 MiB of external flash, compared as files with cmp.
    const std::uint32_t extSize = dev.areaSize(Sim::SimArea::ExtFlash);
    ASSERT_EQ(extSize, 1024u * 1024u);
    const auto ext = rig.read(std::make_unique<ReadExtFlash>(0, extSize, rig.device.get()));
    const fs::path dir = fs::temp_directory_path() / ("zib_tasks_sim_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream((dir / "read.bin"), std::ios::binary)
        .write(reinterpret_cast<const char*>(ext.data()), ext.size());
    dev.saveImage(Sim::SimArea::ExtFlash, (dir / "sim.bin").string());
    // cmp is optional here: it runs only when the shell finds it. The in-memory comparison below
    // runs either way.
    if (std::system("command -v cmp >/dev/null 2>&1") == 0) {
        EXPECT_EQ(
            std::system(("cmp " + (dir / "read.bin").string() + " " + (dir / "sim.bin").string()).c_str()),
            0);
    }
    EXPECT_EQ(ext, dev.image(Sim::SimArea::ExtFlash));
    fs::remove_all(dir);

    // Erase then write a piece of external flash.
    EXPECT_EQ(EraseExtFlash(0, 4096, rig.device.get()).runTask(), TASK_RESULT_OK);
    // After the erase, every byte in [0, 4096) reads 0xFF. Byte 100 samples that range.
    EXPECT_EQ(dev.image(Sim::SimArea::ExtFlash)[100], 0xFF);
    const std::uint8_t piece[3] = {1, 2, 3};
    EXPECT_EQ(WriteExtFlash(4094, piece, 3, rig.device.get()).runTask(), TASK_RESULT_OK);
    // Three bytes at 4094 land at 4094, 4095 and 4096. The last one, 3, lies just past the erased
    // range, so the write crosses the erase boundary.
    EXPECT_EQ(dev.image(Sim::SimArea::ExtFlash)[4096], 3);
}

TEST(SimEndToEnd, EveryInjectedFaultEndsInItsResult)
{
    // Each row holds a simulator fault script, the timeout in ms for that row's rig, and the
    // result the read must end in.
    const struct {
        const char* script;
        std::uint32_t timeoutMs;
        TaskResult result;
    } table[] = {
        {"id=6 sub=0 n=2 drop", 100, TASK_RESULT_OK},
        {"id=6 sub=0 duplicate times=0", 100, TASK_RESULT_OK},
        {"id=6 sub=0 n=2 delay=250", 100, TASK_RESULT_OK},
        {"id=6 sub=0 n=1 wrongnum=1", 100, TASK_RESULT_OK},
        {"id=6 sub=0 wrongnum=1 times=0", 30, TASK_RESULT_ERROR_TIMEOUT},
        {"id=6 sub=0 drop times=0", 30, TASK_RESULT_ERROR_TIMEOUT},
        {"id=6 sub=0 error=failed", 100, TASK_RESULT_ERROR},
        {"id=6 sub=0 error=notsupported", 100, TASK_RESULT_NOT_SUPPORTED},
        {"id=6 sub=0 n=2 error=retry times=3", 30, TASK_RESULT_OK},
        {"id=6 sub=0 error=retry times=0", 2, TASK_RESULT_ERROR_TIMEOUT},
        {"id=6 sub=0 short=4", 100, TASK_RESULT_ERROR},
        // A claim beyond the request is an error; a packet beyond 1044 bytes never gets past
        // the NSP layer, so the request is repeated.
        {"id=6 sub=0 n=3 oversize=16", 100, TASK_RESULT_ERROR},
        {"id=6 sub=0 n=2 oversize=16", 100, TASK_RESULT_OK},
        {"id=6 sub=0 n=2 portloss", 5000, TASK_RESULT_PORT_ERROR},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.script);
        // Each row gets a fresh rig, so one row's faults and timeout never carry over to the next.
        SimRig rig(row.timeoutMs);
        rig.sim.device().setFaults(Sim::parseFaultScript(row.script));
        const auto start = std::chrono::steady_clock::now();
        // A 3000-byte read goes out in three requests (1024, 1024, 952), the same way the
        // 2500-byte read above was split.
        auto got = rig.read(std::make_unique<ReadEeprom>(0, 3000, rig.device.get()), row.result);
        // Each row must finish well inside 10 s. A fault that hung the task would fail here
        // instead of stalling the suite.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        // Only reads that end in TASK_RESULT_OK are checked against the simulator's EEPROM image.
        if (row.result == TASK_RESULT_OK) {
            const auto image = rig.sim.device().image(Sim::SimArea::Eeprom);
            EXPECT_EQ(got, std::vector<std::uint8_t>(image.begin(), image.begin() + 3000));
        }
    }
}

// Answered exchanges run at a nominal time-out, so a loaded machine cannot turn an answer into a
// time-out; only the dropped request waits out a short one.
TEST(SimEndToEnd, CommandFaultsEndInTheirResults)
{
    constexpr int kAnswered = 5000;
    {
        SimRig rig(kAnswered);
        // "short=2" on the battery command must end in TASK_RESULT_ERROR rather than a timeout.
        rig.sim.device().setFaults(Sim::parseFaultScript("id=3 sub=6 short=2"));
        EXPECT_EQ(GetBatteryStatus(rig.device.get()).runTask(), TASK_RESULT_ERROR);
    }
    {
        SimRig rig(kAnswered);
        rig.sim.device().setFaults(Sim::parseFaultScript("id=0 error=notsupported"));
        EXPECT_EQ(QueryDevice(rig.device.get()).runTask(), TASK_RESULT_NOT_SUPPORTED);
    }
    {
        // This is the one exchange expected to time out, so its rig gets 30 ms.
        SimRig rig(30);
        rig.sim.device().setFaults(Sim::parseFaultScript("id=1 sub=1 drop times=0"));
        EXPECT_EQ(Logout(rig.device.get()).runTask(), TASK_RESULT_ERROR_TIMEOUT);
    }
    {
        Sim::NspSimConfig cfg;
        // An impossible month in the simulator's clock must make GetDate fail with
        // TASK_RESULT_ERROR.
        cfg.month = 13;
        SimRig rig(kAnswered, cfg);
        EXPECT_EQ(GetDate(rig.device.get()).runTask(), TASK_RESULT_ERROR);
    }
    {
        Sim::NspSimConfig cfg;
        // Hour 24 is out of range, so GetTime must fail with TASK_RESULT_ERROR in the same way.
        cfg.hour = 24;
        SimRig rig(kAnswered, cfg);
        EXPECT_EQ(GetTime(rig.device.get()).runTask(), TASK_RESULT_ERROR);
    }
}

TEST(SimEndToEnd, PortLossDuringAWaitWakesTheWaitingTask)
{
    // The timeout (10 s) is far longer than the 150 ms before the port is lost. Finishing under 3
    // s therefore shows the port loss woke the waiting task, not the timeout.
    SimRig rig(10000);
    // Every request with id 6 is dropped, so the read can only end by the port loss or the
    // timeout.
    rig.sim.device().setFaults(Sim::parseFaultScript("id=6 drop times=0"));
    std::thread unplug([&rig] {
        std::this_thread::sleep_for(150ms);
        // losePort is called from this second thread while runTask is blocked waiting on the main
        // thread.
        rig.sim.losePort();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadEeprom(0, 100, rig.device.get()).runTask(), TASK_RESULT_PORT_ERROR);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    // The thread captures the rig by reference, so it must be joined before the rig is destroyed.
    unplug.join();
    // Every later task on the lost host ends at once.
    EXPECT_EQ(IsAlive(rig.device.get()).runTask(), TASK_RESULT_PORT_ERROR);
}
