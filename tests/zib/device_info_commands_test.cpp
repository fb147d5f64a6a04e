// The device information and maintenance commands against the NSP simulator (a plain device and
// the watch platform) and the ZAR simulator on a pseudo-terminal: their output, what reaches
// the device, and the refusals.
#include "zib/DeviceInfoCommands.h"

#include "tests/zib/CommandTestUtil.h"
#include "tests/zib/ZibTestUtil.h"
#include "zib/MemoryDump.h"

#include "tests/Device/Kestiva/WatchRig.h"
#include "tests/Device/NspDeviceRig.h"
#include "tests/TestSupport.h"
#include "tests/sim/DiveSimRig.h"
#include "tests/sim/NspSimFaults.h"

#include <csignal>
#include <thread>

using namespace ZibTest;

namespace
{

// Counts calls of the cancel action that the reset test installs in place of the default one, so
// the test can check that Ctrl+C reached the waiting thread exactly once.
std::atomic<int> s_infoCancels{0};
void recordInfoCancel()
{
    ++s_infoCancels;
}

// Fixture for the commands in this file. The globals that the commands read are reset after each
// test, so one test's date-time value or cancel flag cannot leak into the next.
class DeviceInfoTest : public FrontEndTest
{
  protected:
    void TearDown() override
    {
        // The time test leaves its last value set, and the reset test's Ctrl+C sets userCancelled.
        // Both are process-wide.
        datetimeValue.clear();
        userCancelled = false;
        FrontEndTest::TearDown();
    }
};

// A device that refuses to be used.
class InvalidDevice : public MemoryDevice
{
  public:
    // Each command here checks validity first. For this device print_device_info then writes only
    // to stderr, and print_battery_info prints one empty line; both return -1.
    bool isValid() override { return false; }
};

TEST_F(DeviceInfoTest, InfoPrintsIdentityVersionsAndSizes)
{
    Sim::NspSimConfig config;
    config.name = "Ostrel";
    // Hardware version parts 65, 2 and 17159. Under this device name the info line adds a
    // bracketed second form after the numbers. Under the other name below, the same numbers print
    // without it.
    config.hardware = {65, 2, 17159};
    DeviceTest::NspDeviceRig rig(config);
    // A new EndDevice over the rig's sim. The friendly name is set on it before it becomes
    // current, and the connection fields are expected as PORT_TYPE_UNKNOWN and zero.
    auto device = std::shared_ptr<EndDevice>(rig.device());
    device->setFriendlyName("My watch");
    makeCurrent(device);
    Captured c = runCaptured([] { return print_device_info(); });
    ASSERT_EQ(c.result, 0) << c.out;
    // The sizes are formatted with the same formatMemSize the command uses. So only the labels and
    // their order are pinned here, not the unit wording.
    EXPECT_EQ(c.out, "\nFriendly name: My watch\n"
                     "Device name: Ostrel\n"
                     "Driver: " +
                         device->getClassName() +
                         "\n"
                         "Connection type: PORT_TYPE_UNKNOWN\n"
                         "Bus number: 0\n"
                         "Location in bus: 0\n"
                         "Serial: SIM0000012345\n"
                         "SW Version: 2.4.17\n"
                         "HW Version: 65.2.17159 (A2.C7)\n"
                         "BSL Version: 1.1.5\n"
                         "RAM Size: " +
                         formatMemSize(device->getRamSize()) +
                         "\nEEPROM Size: " + formatMemSize(device->getEepromSize()) +
                         "\nFlash Size: " + formatMemSize(device->getFlashSize()) +
                         "\nExt.Flash Size: " + formatMemSize(device->getExtFlashSize()) + "\n");

    // The same hardware version on another device has no letter form; quiet leaves out only the
    // empty line.
    config.name = "Ranvitx";
    // Changing the sim's config and taking a fresh device from the rig is what switches the name
    // the command sees.
    rig.sim.device().setConfig(config);
    auto other = std::shared_ptr<EndDevice>(rig.device());
    makeCurrent(other);
    // Quiet drops only the leading empty line, so the output must now start with the friendly-name
    // line. rfind from position 0 checks exactly that prefix.
    quiet = 1;
    c = runCaptured([] { return print_device_info(); });
    ASSERT_EQ(c.result, 0);
    EXPECT_EQ(c.out.rfind("Friendly name: ", 0), 0u) << c.out;
    EXPECT_TRUE(contains(c.out, "\nHW Version: 65.2.17159\n")) << c.out;
}

TEST_F(DeviceInfoTest, InfoOfUnreadableVersionsAndInvalidDevices)
{
    TestSupport::LogCapture log;
    // A bare MemoryDevice answers none of the version reads. Each prints FAILED and the RAM size
    // prints N/A, yet the command still returns 0.
    makeCurrent(std::make_shared<MemoryDevice>());
    Captured c = runCaptured([] { return print_device_info(); });
    ASSERT_EQ(c.result, 0);
    EXPECT_TRUE(
        contains(c.out, "\nSW Version: FAILED\nHW Version: FAILED\nBSL Version: FAILED\nRAM Size: N/A\n"))
        << c.out;

    makeCurrent(std::make_shared<InvalidDevice>());
    quiet = 1;
    // For an invalid device the refusal goes to stderr even when quiet. stdout stays empty and the
    // result is -1.
    testing::internal::CaptureStderr();
    c = runCaptured([] { return print_device_info(); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "End device is not valid. Try -v for more information.\n");
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.out, "");
}

TEST_F(DeviceInfoTest, Battery)
{
    struct Case {
        std::uint8_t level;
        std::uint8_t flags;
        const char* line;
    };
    // In these cases the flags value adds "full" for bit 0 and "charging" for bit 1. So 3 gives
    // both, 2 charging, 1 full, and 0 neither, which leaves the 5 % line bare.
    const Case cases[] = {
        {100, 3, "Battery charge: 100 %, full and charging\n"},
        {40, 2, "Battery charge: 40 % and charging\n"},
        {70, 1, "Battery charge: 70 %, full\n"},
        {5, 0, "Battery charge: 5 %\n"},
    };
    DeviceTest::NspDeviceRig rig;
    makeCurrent(std::shared_ptr<EndDevice>(rig.device()));
    for (const Case& k : cases) {
        // Each case starts from the sim's current config so that only the battery fields change.
        // The cycle count 321 is what prints as the charge counter.
        Sim::NspSimConfig config = rig.sim.device().config();
        config.batteryLevel = k.level;
        config.batteryFlags = k.flags;
        config.batteryCycles = 321;
        rig.sim.device().setConfig(config);
        const Captured c = runCaptured([] { return print_battery_info(); });
        ASSERT_EQ(c.result, 0) << c.out;
        EXPECT_EQ(c.out,
                  std::string("\nGetting battery status...Done.\n\n") + k.line + "Charge counter: 321\n");
    }
    // Quiet drops the status line and the empty lines, leaving only the last case's two values.
    quiet = 1;
    Captured c = runCaptured([] { return print_battery_info(); });
    EXPECT_EQ(c.out, "Battery charge: 5 %\nCharge counter: 321\n");
    quiet = 0;
    // The fault makes the sim fail the battery request. The status line then ends in Failed and
    // the result is -1.
    rig.sim.device().setFaults(Sim::parseFaultScript("id=3 sub=6 error=failed"));
    c = runCaptured([] { return print_battery_info(); });
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.out, "\nGetting battery status...Failed.\n");

    // A dive computer fails the protocol check; an invalid device returns silently.
    makeCurrent(std::make_shared<MemoryDevice>("Dive", 5));
    // Protocol 5 prints as PROTOCOL_ZAR. The refusal names both protocols, prints nothing else and
    // returns -1.
    c = runCaptured([] { return print_battery_info(); });
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.out, "Failed: command requires device protocol PROTOCOL_NSP, device uses PROTOCOL_ZAR\n");
    makeCurrent(std::make_shared<InvalidDevice>());
    // Only the leading empty line comes out before the validity check refuses the device.
    c = runCaptured([] { return print_battery_info(); });
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.out, "\n");
}

TEST_F(DeviceInfoTest, DeviceTime)
{
    DeviceTest::NspDeviceRig rig;
    makeCurrent(std::shared_ptr<EndDevice>(rig.device()));
    // Compact ISO 8601 form for 2013-08-16 at 15:02:00. The message shows only the time, and the
    // sim's stored date and time fields are checked one by one.
    datetimeValue = "20130816T150200";
    Captured c = runCaptured([] { return set_device_time(); });
    ASSERT_EQ(c.result, 0) << c.out;
    EXPECT_EQ(c.out, "Setting device time to 15:02:00\nDone.\n");
    const Sim::NspSimConfig set = rig.sim.device().config();
    EXPECT_EQ(set.year, 2013);
    EXPECT_EQ(set.month, 8);
    EXPECT_EQ(set.day, 16);
    EXPECT_EQ(set.hour, 15);
    EXPECT_EQ(set.minute, 2);

    // Cleared so that the empty-requests check after the loop covers only the bad values.
    rig.sim.device().clearRequests();
    // Separators without seconds, a word, and month 13. Each is refused before anything reaches
    // the sim.
    for (const char* bad : {"2013-08-16 15:02", "yesterday", "20131316T150200"}) {
        datetimeValue = bad;
        c = runCaptured([] { return set_device_time(); });
        EXPECT_EQ(c.result, -1) << bad;
        EXPECT_EQ(c.out, "Invalid ISO date time value.\n") << bad;
    }
    EXPECT_TRUE(rig.sim.device().requests().empty());

    // An empty value takes the other path. The message carries no time, and the sim sees one
    // request under each of the two counted ids.
    datetimeValue.clear();
    c = runCaptured([] { return set_device_time(); });
    ASSERT_EQ(c.result, 0) << c.out;
    EXPECT_EQ(c.out, "Setting device time...\nDone.\n");
    EXPECT_EQ(rig.sim.device().requestCount(3, 2), 1u);
    EXPECT_EQ(rig.sim.device().requestCount(3, 0), 1u);

    // The base device cannot set its clock.
    makeCurrent(std::make_shared<MemoryDevice>());
    // The base MemoryDevice cannot set its clock. It prints the same first line, then Failed, and
    // returns -1.
    c = runCaptured([] { return set_device_time(); });
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.out, "Setting device time...\nFailed.\n");
}

TEST_F(DeviceInfoTest, NspResetWaitsForTheDeviceToComeBack)
{
    DeviceTest::NspDeviceRig rig;
    auto device = std::shared_ptr<EndDevice>(rig.device());
    makeCurrent(device);
    // The device's return: listed again under its serial number.
    auto back = std::shared_ptr<EndDevice>(rig.device());
    {
        // The found list is shared with the device callbacks and is guarded by deviceMutex.
        std::lock_guard<std::mutex> lock(deviceMutex);
        // Listed before the reset, so the serial wait finds a device with the same serial on its
        // first look and makes it current.
        mFoundDevices.push_back(back);
    }
    Captured c = runCaptured([] { return do_reset(); });
    ASSERT_EQ(c.result, 0) << c.out;
    EXPECT_EQ(c.out, "Waiting for device SIM0000012345 to connect...\nDone.\n");
    EXPECT_EQ(rig.sim.device().requestCount(2, 0), 1u);
    EXPECT_EQ(currentDevice(), back);

    // The user gives up waiting: the wait's time-out.
    setCancelAction(&recordInfoCancel);
    // Ctrl+C once the serial wait runs (before it, SIGINT would end the test program).
    std::thread interrupter([] {
        while (!waitForSpecific)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        awaitSigintHandler();
        std::raise(SIGINT);
    });
    // The recorder set above replaces the default cancel action, which would end the process. That
    // lets the test go on and count the cancel.
    c = runCaptured([] { return do_reset(); });
    interrupter.join();
    EXPECT_EQ(c.result, -1);
    // The interrupted wait reports a time-out error. The command returns -1, and the recorder has
    // been called once.
    EXPECT_EQ(c.out,
              "Waiting for device SIM0000012345 to connect...\n\nError: TASK_RESULT_ERROR_TIMEOUT\n\n");
    EXPECT_EQ(s_infoCancels.load(), 1);
}

TEST_F(DeviceInfoTest, PowerOffAndFlagWords)
{
    DeviceTest::NspDeviceRig nsp;
    makeCurrent(std::shared_ptr<EndDevice>(nsp.device()));
    Captured c = runCaptured([] { return do_poweroff(); });
    ASSERT_EQ(c.result, 0) << c.out;
    EXPECT_EQ(c.out, "Settings device to power off...Done.\n");
    EXPECT_EQ(nsp.sim.device().requestCount(2, 4), 1u);
    // The fault answers the power-off request with not-supported. The error prints with its
    // task-result name on its own line and the result is -1.
    nsp.sim.device().setFaults(Sim::parseFaultScript("id=2 sub=4 error=notsupported"));
    c = runCaptured([] { return do_poweroff(); });
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.out, "Settings device to power off...\nError: TASK_RESULT_NOT_SUPPORTED\n\n");

    // Family "Test": the flag words are refused before anything is sent.
    const auto before = nsp.sim.device().requests().size();
    c = runCaptured([] { return set_modeflags(1); });
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.out, "Error: set_modeflags supported only for device family Kestiva\n");
    c = runCaptured([] { return set_runtimeflags(1); });
    EXPECT_EQ(c.out, "Error: set_runtimeflags supported only for device family Kestiva\n");
    // The request count is unchanged after both refusals, so neither command sent anything.
    EXPECT_EQ(nsp.sim.device().requests().size(), before);

    WatchTest::WatchRig watch;
    // The watch rig's device is of the required family, so both flag commands go through.
    makeCurrent(borrowed(*watch.device));
    struct Case {
        int (*command)(std::uint32_t);
        std::uint32_t flags;
        std::uint8_t sub;
        const char* printed;
    };
    // 0xDEADBEEF prints as 3735928559 in decimal and goes out as the bytes EF BE AD DE. 13 and 26
    // are the sub-ids under which the watch records each command.
    const Case cases[] = {
        {&set_modeflags, 1, 13, "\nSetting mode flags: 1\nDone.\n"},
        {&set_runtimeflags, 0xDEADBEEF, 26, "\nSetting runtime flags: 3735928559\nDone.\n"},
    };
    for (const Case& k : cases) {
        c = runCaptured([&] { return k.command(k.flags); });
        ASSERT_EQ(c.result, 0) << c.out;
        EXPECT_EQ(c.out, k.printed);
        // Returns the latest request the watch received under that pair; its payload must hold the
        // flag word.
        const Sim::SimRequest r = watch.last(11, k.sub);
        // The word as the watch family's flag commands carry it: 4 bytes, little-endian.
        EXPECT_EQ(r.payload, (Bytes{std::uint8_t(k.flags), std::uint8_t(k.flags >> 8),
                                    std::uint8_t(k.flags >> 16), std::uint8_t(k.flags >> 24)}));
    }
}

TEST_F(DeviceInfoTest, ZarCommandsRunOnTheDiveComputerOnly)
{
    Sim::ZarRig rig;
    makeCurrent(borrowed(*rig.device));
    struct Case {
        const char* name;
        int (*command)();
        std::uint8_t zar;
    };
    // Each command is paired with the ZAR request id the sim should count exactly once per run.
    const Case cases[] = {
        {"reset", &do_reset, 1},
        {"sleep", &do_sleep, 11},
        {"reset-dive-algorithm", &do_reset_dive_algorithm, 65},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Counted relative to the earlier value, so traffic already in the counts does not matter.
        const std::size_t before = rig.sim.requestCount(k.zar);
        const Captured c = runCaptured(k.command);
        ASSERT_EQ(c.result, 0) << c.out;
        EXPECT_EQ(c.out, "Done.\n");
        EXPECT_EQ(rig.sim.requestCount(k.zar), before + 1);
    }
    // The history reset reports its result.
    const std::size_t history = rig.sim.requestCount(32);
    Captured c = runCaptured([] { return resetHistory(); });
    EXPECT_EQ(c.result, 0) << c.out;
    EXPECT_EQ(c.out, "Done.\n");
    EXPECT_EQ(rig.sim.requestCount(32), history + 1);

    // On an NSP device no ZAR task starts.
    DeviceTest::NspDeviceRig nsp;
    makeCurrent(std::shared_ptr<EndDevice>(nsp.device()));
    nsp.sim.device().clearRequests();
    for (const Case& k : cases) {
        // On an NSP device do_reset runs the NSP reset shown in the reset test instead of
        // refusing, so it is skipped here.
        if (k.command == &do_reset)
            continue;
        SCOPED_TRACE(k.name);
        c = runCaptured(k.command);
        EXPECT_EQ(c.result, -1);
        EXPECT_EQ(c.out, "Failed: command requires device protocol PROTOCOL_ZAR, device uses PROTOCOL_NSP\n");
    }
    // The refusals happen before any request reaches the NSP sim.
    EXPECT_TRUE(nsp.sim.device().requests().empty());
    // A device of a third protocol is refused by the reset too.
    makeCurrent(std::make_shared<MemoryDevice>("Acw", 6));
    // Protocol 6 has no name and prints as Unknown in the refusal.
    c = runCaptured([] { return do_reset(); });
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.out, "Failed: command requires device protocol PROTOCOL_ZAR, device uses Unknown\n");

    // Devices without history: the error is reported, also when quiet.
    makeCurrent(std::shared_ptr<EndDevice>(nsp.device()));
    quiet = 1;
    // Both history commands fail on the NSP device with its not-implemented error, printed after
    // an empty line even though quiet is set.
    for (int (*command)() : {&resetHistory, &ClrHistFreeDive}) {
        c = runCaptured(command);
        EXPECT_EQ(c.result, -1);
        EXPECT_EQ(c.out, "\nError: DEVICE_RESULT_NOT_IMPLEMENTED\n");
    }
}

// The monitor prints the list each time its size changes, an empty one included; a device
// replaced by another between two checks prints nothing.
TEST_F(DeviceInfoTest, MonitorPrintsTheListWhenItsSizeChanges)
{
    // Two in-memory devices that differ only in the friendly names the monitor prints.
    auto a = std::make_shared<MemoryDevice>();
    a->setFriendlyName("Alpha");
    auto b = std::make_shared<MemoryDevice>();
    b->setFriendlyName("Beta");
    int step = 0;
    // One change per check: none (size stays 0), add Alpha (1), add Beta (2), move Alpha behind
    // Beta (still 2), clear (0).
    const std::vector<std::function<void()>> changes = {
        [] {},
        [&] { mFoundDevices.push_back(a); },
        [&] { mFoundDevices.push_back(b); },
        [&] {
            mFoundDevices.pop_front();
            mFoundDevices.push_back(a);
        },
        [&] { mFoundDevices.clear(); },
    };
    testing::internal::CaptureStdout();
    run_device_monitor(
        [&] {
            // Returning false after the last change ends the monitor.
            if (step == int(changes.size()))
                return false;
            // The list is changed under deviceMutex, as in the reset test, because it is shared
            // state.
            std::lock_guard<std::mutex> lock(deviceMutex);
            changes[step++]();
            return true;
        },
        std::chrono::milliseconds(1));
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string tail = "\n\n\nCtrl+C to stop monitoring";
    // Three prints follow the three size changes: Alpha, then Alpha and Beta, then the empty list.
    // The fourth step's swap prints nothing because the size stays 2.
    EXPECT_EQ(out, "\n\nDevices:\n        Alpha\n" + tail + "\n\nDevices:\n        Alpha\n        Beta\n" +
                       tail + "\n\nDevices:\n" + tail);
}

} // namespace
