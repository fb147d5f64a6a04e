// The engine's spine with fake end devices handed to its device callbacks: the order of the
// client callbacks, the found-device queue, devices in firmware-update mode, the restart wait
// and the promotion of the returning device, the firmware availability check, start-up
// failures and the small synchronous operations.
#include "SyncEngineFakes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <future>

namespace
{

using namespace SyncEngineTest;
using Vermila::SyncServiceTestAccess;

// Fixture around one TestEngine over fresh temporary directories, with fast timing and a factory
// that yields FakeWebService objects; a test calls make first only when it must change something
// before init.
class SyncEngine : public ::testing::Test
{
  protected:
    // Puts the firmware script back to an ok answer offering 1.2.3 before each test, under the
    // same mutex the tests take when they change the script.
    void SetUp() override
    {
        FirmwareScript& s = firmwareScript();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.code = Vivoda::ServiceOk;
        s.version = "1.2.3";
    }

    // withMapping false leaves out a file the engine needs, which StartUpFailures uses to make
    // init fail with a missing-file message; every call replaces both the directories and the
    // engine.
    void make(const Vermila::SyncTiming& timing = fastTiming(), bool withMapping = true)
    {
        dirs = std::make_unique<EngineDirs>(withMapping);
        engine = std::make_unique<TestEngine>(dirs->data.string(), dirs->config.string(), dirs->tmp.string());
        engine->setTiming(timing);
        engine->setWebServiceFactory([] { return std::make_unique<FakeWebService>(); });
    }
    // Builds the engine only if make has not already run, so options set between make and start
    // survive; a failed ASSERT here returns from this helper only, not from the calling test.
    void start(const Vermila::SyncTiming& timing = fastTiming())
    {
        if (!engine)
            make(timing);
        ASSERT_TRUE(engine->init(&client, "app-key", Qovelo::unknown, "http://127.0.0.1:9"));
    }
    // Changes only the offered version; the answer code stays as SetUp or the test left it.
    void offer(const std::string& version)
    {
        std::lock_guard<std::mutex> lock(firmwareScript().mutex);
        firmwareScript().version = version;
    }
    // Waits only for deviceConnectingSoon, not for deviceConnected, so callers that need the
    // finished connection wait for that event themselves.
    std::shared_ptr<FakeEndDevice> connect(const std::string& serial, const std::string& name)
    {
        auto device = std::make_shared<FakeEndDevice>(serial, name);
        engine->deviceFound(device);
        EXPECT_TRUE(client.waitFor("deviceConnectingSoon(" + name + ")"));
        return device;
    }

    RecordingClient client;
    std::unique_ptr<EngineDirs> dirs;
    std::unique_ptr<TestEngine> engine;
};

TEST_F(SyncEngine, DevicesBecomeCurrentOneAtATimeInOrder)
{
    start();
    // An offer above the device's version shows up as the third field of deviceConnected; with the
    // default 1.2.3 offer that field stays empty in the other tests.
    offer("1.2.4");
    auto alpha = std::make_shared<FakeEndDevice>("SNA", "Alpha");
    auto beta = std::make_shared<FakeEndDevice>("SNB", "Beta");
    engine->deviceFound(alpha);
    ASSERT_TRUE(client.waitFor("deviceConnected(Alpha,SNA,1.2.4,0)"));
    // Beta arrives while Alpha is current, so it only queues and the client hears nothing of it
    // yet.
    engine->deviceFound(beta);
    EXPECT_EQ(engine->getCurrentDevice(), alpha);
    // Battery level is read from the current device; clockSets of 1 shows the connection set
    // Alpha's clock once, since clock setting is on unless turned off.
    EXPECT_EQ(engine->getBatteryLevel(), 77);
    EXPECT_EQ(alpha->clockSets, 1);

    // Losing the current device gives deviceDisconnected and then runs the whole connection
    // sequence for the queued Beta.
    engine->deviceLost(alpha);
    ASSERT_TRUE(client.waitFor("deviceConnected(Beta,SNB,1.2.4,0)"));
    const std::vector<std::string> expected{
        "deviceConnectingSoon(Alpha)", "deviceConnected(Alpha,SNA,1.2.4,0)", "deviceDisconnected(SNA)",
        "deviceConnectingSoon(Beta)",  "deviceConnected(Beta,SNB,1.2.4,0)",
    };
    EXPECT_EQ(client.events(), expected);
    EXPECT_EQ(engine->getCurrentDevice(), beta);

    // Forgetting the current device tells the client nothing; a lost device that is neither
    // current nor queued changes nothing.
    engine->disconnectCurrentDevice();
    EXPECT_FALSE(engine->isDeviceConnected());
    engine->deviceLost(beta);
    engine->deviceLost(alpha);
    EXPECT_EQ(client.events(), expected);
}

TEST_F(SyncEngine, DeviceLostBeforeThePassNeverBecomesCurrent)
{
    make();
    auto lost = std::make_shared<FakeEndDevice>("SNL", "Lost");
    // These calls come before init: found twice and then lost, the device must never reach the
    // client, so one loss also clears the duplicate entry.
    engine->deviceFound(lost);
    engine->deviceFound(lost);
    engine->deviceLost(lost);
    start();
    auto invalid = std::make_shared<FakeEndDevice>("SNI", "Invalid");
    // A device whose valid flag is false is passed over without any callback.
    invalid->valid = false;
    engine->deviceFound(invalid);
    // Gamma's connection shows that the worker has dealt with both earlier devices, so the loop
    // can then check that no event names them.
    connect("SNC", "Gamma");
    ASSERT_TRUE(client.waitFor("deviceConnected(Gamma,SNC,,0)"));
    for (const std::string& event : client.events()) {
        EXPECT_EQ(event.find("Lost"), std::string::npos) << event;
        EXPECT_EQ(event.find("Invalid"), std::string::npos) << event;
    }
}

TEST_F(SyncEngine, DeviceInUpdateModeGetsOnlyStartFirmwareUpdateNow)
{
    start();
    auto rescue = std::make_shared<FakeEndDevice>("SNR", "Rescue", true);
    engine->deviceFound(rescue);
    ASSERT_TRUE(client.waitFor("startFirmwareUpdateNow(Rescue,SNR)"));
    // A device in update mode still becomes current, but it gets no clock setting and no firmware
    // check, as the counts at the end confirm.
    EXPECT_EQ(engine->getCurrentDevice(), rescue);

    // Once it is gone the next device runs the whole connection: by then the handling of the
    // first has ended, so its callbacks are all in.
    auto delta = std::make_shared<FakeEndDevice>("SND", "Delta");
    // Delta is found while Rescue is still current, so it waits in the queue until Rescue is lost.
    engine->deviceFound(delta);
    engine->deviceLost(rescue);
    ASSERT_TRUE(client.waitFor("deviceConnected(Delta,SND,,0)"));
    const std::vector<std::string> expected{"startFirmwareUpdateNow(Rescue,SNR)", "deviceDisconnected(SNR)",
                                            "deviceConnectingSoon(Delta)", "deviceConnected(Delta,SND,,0)"};
    EXPECT_EQ(client.events(), expected);
    EXPECT_EQ(rescue->clockSets, 0);
    EXPECT_EQ(delta->clockSets, 1);
    // calls counts the questions put to the firmware script; only Delta's connection asks one.
    EXPECT_EQ(firmwareScript().calls, 1) << "only the ordinary device is checked for firmware";
}

TEST_F(SyncEngine, ReturningDeviceBecomesCurrentAfterSettlingAndAnsweringAlive)
{
    Vermila::SyncTiming timing = fastTiming();
    // The 300 ms settle time runs from the moment the returning device is found, and is checked
    // against the elapsed time below.
    timing.bootSettle = std::chrono::milliseconds(300);
    start(timing);
    auto alpha = connect("SNA", "Alpha");
    ASSERT_TRUE(client.waitFor("deviceConnected(Alpha,SNA,,0)"));
    client.clear();

    // Names SNA as the serial expected back; while the flag is up, a device found with that serial
    // is taken as the returning one.
    SyncServiceTestAccess::beginRestartWait(*engine, "SNA");
    EXPECT_TRUE(SyncServiceTestAccess::waitingForRestart(*engine));
    std::promise<bool> restarted;
    // waitForDeviceRestart blocks, so it runs on its own thread and hands its answer over through
    // the promise.
    std::thread waiter([&] { restarted.set_value(SyncServiceTestAccess::waitForDeviceRestart(*engine)); });
    auto result = restarted.get_future();

    // The old object goes without deviceDisconnected.
    engine->deviceLost(alpha);
    EXPECT_FALSE(engine->isDeviceConnected());

    auto other = std::make_shared<FakeEndDevice>("SNO", "Other");
    auto back = std::make_shared<FakeEndDevice>("SNA", "Alpha");
    // With alive false the returning device does not answer, so settling alone must not promote
    // it.
    back->alive = false;
    // Other is found first, yet it stays queued because the device matching the awaited serial
    // takes precedence.
    engine->deviceFound(other);
    const auto found = std::chrono::steady_clock::now();
    engine->deviceFound(back);

    // Settled but not alive: it stays the boot device, the other device stays queued.
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(600)), std::future_status::timeout);
    EXPECT_FALSE(engine->isDeviceConnected());

    back->alive = true;
    // Once the device answers alive, the wait ends with true.
    EXPECT_TRUE(result.get());
    waiter.join();
    EXPECT_GE(std::chrono::steady_clock::now() - found, std::chrono::milliseconds(300));
    EXPECT_EQ(engine->getCurrentDevice(), back);
    EXPECT_FALSE(SyncServiceTestAccess::waitingForRestart(*engine));
    EXPECT_EQ(SyncServiceTestAccess::restartSerial(*engine), "");

    // Promotion is silent, and the queued device waits for the current one to go.
    EXPECT_TRUE(client.events().empty()) << client.events().front();
    engine->deviceLost(back);
    ASSERT_TRUE(client.waitFor("deviceConnected(Other,SNO,,0)"));
    const std::vector<std::string> expected{"deviceDisconnected(SNA)", "deviceConnectingSoon(Other)",
                                            "deviceConnected(Other,SNO,,0)"};
    EXPECT_EQ(client.events(), expected);
}

TEST_F(SyncEngine, RestartWaitTimesOutAndClearsFlagAndSerial)
{
    Vermila::SyncTiming timing = fastTiming();
    timing.restartWait = std::chrono::milliseconds(50);
    start(timing);
    SyncServiceTestAccess::beginRestartWait(*engine, "SNX");
    EXPECT_TRUE(SyncServiceTestAccess::waitingForRestart(*engine));
    EXPECT_EQ(SyncServiceTestAccess::restartSerial(*engine), "SNX");
    // With a 50 ms restart wait and no device found, the wait returns false and lowers the flag
    // and the serial as it does so.
    EXPECT_FALSE(SyncServiceTestAccess::waitForDeviceRestart(*engine));
    EXPECT_FALSE(SyncServiceTestAccess::waitingForRestart(*engine));
    EXPECT_EQ(SyncServiceTestAccess::restartSerial(*engine), "");

    // With the flag down a device of that serial is an ordinary device again.
    connect("SNX", "Xray");
}

TEST_F(SyncEngine, WorkerThreadNeverWaitsForARestart)
{
    TestSupport::LogCapture log;
    start();
    std::atomic<int> answer{-1};
    // Runs on the worker before deviceConnected is recorded.
    std::atomic<bool> refused{false};
    client.onConnectingSoon = [&] {
        // Called on the worker, this returns true and logs that updateFirmware must not run there.
        refused = SyncServiceTestAccess::refuseOnWorkerThread(*engine, "updateFirmware");
        SyncServiceTestAccess::beginRestartWait(*engine, "SNA");
        // On the worker, waitForDeviceRestart returns false at once instead of blocking the
        // connection in progress.
        answer = SyncServiceTestAccess::waitForDeviceRestart(*engine) ? 1 : 0;
    };
    connect("SNA", "Alpha");
    ASSERT_TRUE(client.waitFor("deviceConnected(Alpha,SNA,,0)"));
    EXPECT_EQ(answer, 0);
    EXPECT_TRUE(log.contains("waitForDeviceRestart: called on the worker thread"));
    EXPECT_TRUE(refused);
    EXPECT_TRUE(log.contains("SyncServiceImplementation::updateFirmware: must not run on the worker thread"));
    // From the test thread the same check returns false, because the refusal depends on the
    // calling thread.
    EXPECT_FALSE(SyncServiceTestAccess::refuseOnWorkerThread(*engine, "updateFirmware"));
    // The flag raised by beginRestartWait is down again after the refused wait.
    EXPECT_FALSE(SyncServiceTestAccess::waitingForRestart(*engine));
}

TEST_F(SyncEngine, FirmwareCheckCodes)
{
    TestSupport::LogCapture log;
    start();
    // Without a device nothing is asked.
    EXPECT_EQ(engine->firmwareUpdateAvailable2(), 0);
    EXPECT_FALSE(engine->firmwareUpdateAvailable());
    EXPECT_EQ(firmwareScript().calls, 0);

    auto alpha = connect("SNA", "Alpha");
    ASSERT_TRUE(client.waitFor("deviceConnected(Alpha,SNA,,0)"));

    // Each case holds the device's major, minor and build, the server's code and offered version,
    // and the expected 1 or 0; majors are compared first, so 127.255.65535 against 128.0.0 gives
    // 1.
    struct Case {
        int major, minor, build;
        Vivoda::ServiceCode code;
        const char* offered;
        int expected;
    };
    const Case cases[] = {
        {1, 2, 3, Vivoda::ServiceOk, "1.2.3", 0},
        {1, 2, 3, Vivoda::ServiceOk, "1.2.4", 1},
        {1, 2, 3, Vivoda::ServiceOk, "1.1.999", 0},
        {1, 2, 3, Vivoda::ServiceOk, "2.0.0", 1},
        {1, 2, 3, Vivoda::ServiceNotAuthorized, "9.9.9", 0},
        {1, 2, 3, Vivoda::ServiceNotAvailable, "9.9.9", 0},
        // Majors of 128 and above order as numbers, not as signed words.
        {200, 0, 0, Vivoda::ServiceOk, "100.0.0", 0},
        {200, 0, 0, Vivoda::ServiceOk, "201.0.0", 1},
        {127, 255, 65535, Vivoda::ServiceOk, "128.0.0", 1},
    };
    for (const Case& c : cases) {
        alpha->swMajor = c.major;
        alpha->swMinor = c.minor;
        alpha->swBuild = c.build;
        {
            std::lock_guard<std::mutex> lock(firmwareScript().mutex);
            firmwareScript().code = c.code;
            firmwareScript().version = c.offered;
        }
        log.clear();
        // The out string is written only when an update is offered, so a case that expects 0 must
        // leave "untouched" in place.
        std::string version = "untouched";
        EXPECT_EQ(SyncServiceTestAccess::checkFirmwareUpdate(*engine, version), c.expected) << c.offered;
        EXPECT_EQ(version, c.expected ? c.offered : "untouched");
        EXPECT_EQ(engine->firmwareUpdateAvailable2(), c.expected);
        EXPECT_EQ(engine->firmwareUpdateAvailable(), c.expected != 0);
        // Every non-ok code logs the contact failure, and only ServiceNotAuthorized adds the
        // not-authorized line.
        EXPECT_EQ(log.contains("SyncServiceImplementation: failed to contact server"),
                  c.code != Vivoda::ServiceOk);
        EXPECT_EQ(log.contains("SyncServiceImplementation: User not authorized"),
                  c.code == Vivoda::ServiceNotAuthorized);
    }
    // The log was cleared at the top of the last iteration, so this line comes from the last
    // check.
    EXPECT_TRUE(log.contains("Device hardware version: 4.5.6"));
}

TEST_F(SyncEngine, AnswerWithoutVersionGivesNoOfferOnConnection)
{
    start();
    {
        std::lock_guard<std::mutex> lock(firmwareScript().mutex);
        // Resetting the version makes the answer carry no version at all; the connection still
        // completes, just with an empty offer field.
        firmwareScript().version.reset();
    }
    connect("SNA", "Alpha");
    ASSERT_TRUE(client.waitFor("deviceConnected(Alpha,SNA,,0)"));
    // The host's own call sees the failure as an exception, for the update job to report.
    std::string version;
    EXPECT_ANY_THROW(SyncServiceTestAccess::checkFirmwareUpdate(*engine, version));
}

TEST_F(SyncEngine, StartUpFailures)
{
    {
        TestSupport::LogCapture log;
        // Without the mapping file init fails, and devices found afterwards are never made
        // current; the 50 ms sleep gives any work time to happen.
        make(fastTiming(), false);
        EXPECT_FALSE(engine->init(&client, "app-key", Qovelo::unknown, ""));
        EXPECT_TRUE(log.contains("SyncServiceImplementation: Failed to initialize: "));
        EXPECT_TRUE(log.contains("file is missing."));
        engine->deviceFound(std::make_shared<FakeEndDevice>("SNA", "Alpha"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(engine->isDeviceConnected());
        // The engine is destroyed inside the block so the check below sees every callback the
        // failed engine could ever send.
        engine.reset();
    }
    EXPECT_TRUE(client.events().empty());

    TestSupport::LogCapture log;
    make();
    // A null client still lets init succeed, but an assertion naming pClient is logged.
    EXPECT_TRUE(engine->init(nullptr, "app-key", Qovelo::unknown, ""));
    EXPECT_TRUE(log.contains("Assert failed: "));
    EXPECT_TRUE(log.contains("'pClient'"));
    // Without a client the worker still makes devices current.
    engine->deviceFound(std::make_shared<FakeEndDevice>("SNA", "Alpha"));
    // Polls at most 6000 times 10 ms, that is 60 s, for the worker to connect.
    for (int i = 0; i < 6000 && !engine->isDeviceConnected(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(engine->isDeviceConnected());
    // A second init on an engine that has already started is refused.
    EXPECT_FALSE(engine->init(&client, "app-key", Qovelo::unknown, "")) << "an engine starts once";
}

TEST_F(SyncEngine, ClockBatteryAndUserKey)
{
    make();
    // Turned off before start, so the connection below leaves the clock alone.
    engine->setSyncDeviceTime(false);
    start();
    EXPECT_EQ(engine->getBatteryLevel(), 0);
    // A forced sync with no device reports SyncResultNoDevice, while the unforced call succeeds
    // without needing one.
    EXPECT_EQ(engine->syncDeviceTime(true), Vermila::SyncResultNoDevice);
    EXPECT_EQ(engine->syncDeviceTime(false), Vermila::SyncResultOk);

    auto alpha = connect("SNA", "Alpha");
    ASSERT_TRUE(client.waitFor("deviceConnected(Alpha,SNA,,0)"));
    EXPECT_EQ(alpha->clockSets, 0) << "the clock setting is off";
    EXPECT_EQ(engine->syncDeviceTime(false), Vermila::SyncResultOk);
    EXPECT_EQ(alpha->clockSets, 0);
    // Only the forced call sets the clock, once, while the setting is off.
    EXPECT_EQ(engine->syncDeviceTime(true), Vermila::SyncResultOk);
    EXPECT_EQ(alpha->clockSets, 1);
    EXPECT_EQ(engine->getBatteryLevel(), 77);

    // Two keys made from the same argument must differ; each is 14 characters, all letters or
    // digits.
    const std::string a = engine->generateUserkey("ignored");
    const std::string b = engine->generateUserkey("ignored");
    EXPECT_EQ(a.size(), 14u);
    EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](unsigned char c) { return std::isalnum(c) != 0; })) << a;
    EXPECT_NE(a, b);
}

} // namespace
