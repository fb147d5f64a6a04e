// The firmware update job against the simulated watch over TCP and the web-service stand-in:
// the whole run with its restarts, the image the watch received, the blocks and the progress,
// every finish code injected, a rerun of a device left in update mode, and the refusal on the
// worker thread.
#include "DeviceJobRig.h"

#include "Common/FileUtil.h"
#include "tests/sim/NspSimFaults.h"

#include <algorithm>

namespace
{

using namespace JobTest;

// The firmware the stand-in offers for the rig's watch (model "Synco", hardware 1.3.0).
nlohmann::json firmwareState(const Bytes& image, const std::string& version, const std::string& sha256)
{
    const std::string uri = "Synco/1.3.0/firmware/" + version;
    nlohmann::json fw;
    fw["catalogue"]["Synco/1.3.0"]["hardware"] = {
        {"model", "Synco"}, {"version", "1.3.0"}, {"firmware", {{"uri", uri}, {"version", version}}}};
    // The size always comes from the image, whatever digest is passed, so a case can pair a
    // correct length with a wrong digest.
    fw["info"][uri]["firmware"] = {{"binaryUri", "/firmware/synco-" + version + ".bin"},
                                   {"sha256", sha256},
                                   {"size", image.size()},
                                   {"version", version}};
    fw["images"]["synco-" + version + ".bin"] = base64(image);
    return {{"firmware", fw}};
}

// The digest is computed from the image itself, so only the version or the bytes differ between
// states built with this overload.
nlohmann::json firmwareState(const Bytes& image, const std::string& version = "2.5.0")
{
    return firmwareState(image, version, Util::calcChecksum(image.data(), image.size()));
}

// Equal neighbours pass, so repeated progress values such as 40, 40, 40 count as monotone.
bool monotone(const std::vector<int>& values)
{
    return std::is_sorted(values.begin(), values.end());
}

class FirmwareJobTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!rig.start())
            GTEST_SKIP() << "the web-service stand-in did not start (python3 missing?)";
        rig.restartable();
        // 32 + 1025 bytes is the size the whole-run test's expected block sizes 512, 512 and 1 are
        // built on; changing it changes those expectations.
        image = patternBytes(32 + 1025);
        rig.standin.patchState(firmwareState(image));
    }
    // Registers the device's info tree with the log library's app instance before any job runs, so
    // the library knows the device by the time the job saves or restores its settings.
    std::shared_ptr<SyncWatch> connectKnown(bool updateMode = false)
    {
        auto device = rig.connect(updateMode);
        Vermila::LogLibrary::appInstance()->addDevice(device->getDeviceInfoTree());
        return device;
    }

    DeviceJobRig rig;
    Bytes image;
};

TEST_F(FirmwareJobTest, WholeUpdateOnTheSimulator)
{
    connectKnown();
    EXPECT_EQ(rig.engine->updateFirmware(false), Vermila::SyncResultOk);
    // Exactly one finish code is reported, and 0 for a successful run.
    EXPECT_EQ(rig.client.takeFinished(), std::vector<int>{0});

    // The watch received the stand-in's image, 32 + 1025 bytes as 512, 512 and 1.
    const Bytes received = Sim::receivedFirmwareImage(rig.sim());
    EXPECT_EQ(Util::calcChecksum(received.data(), received.size()),
              Util::calcChecksum(image.data(), image.size()));
    const std::string stated =
        rig.standin.state()["firmware"]["info"]["Synco/1.3.0/firmware/2.5.0"]["firmware"]["sha256"];
    EXPECT_EQ(Util::calcChecksum(received.data(), received.size()), stated);
    EXPECT_EQ(Sim::firmwareBlockSizes(rig.sim()), (std::vector<std::uint32_t>{512, 512, 1}));

    // Into update mode and back into the application, then restored from the backup.
    EXPECT_EQ(rig.restarter().restarts(),
              (std::vector<Sim::SimBootMode>{Sim::SimBootMode::Update, Sim::SimBootMode::Application}));
    // After the restarts the engine works on a new device object, and that is the one that must
    // carry the restored settings.
    const auto back = rig.latestDevice();
    EXPECT_EQ(rig.engine->getCurrentDevice(), back);
    EXPECT_EQ(back->saved.get<std::string>("tml.DeviceSettings.Name", ""), "backup of SIM0000012345");

    const std::vector<int> progress = rig.client.takeProgress();
    EXPECT_TRUE(monotone(progress)) << ::testing::PrintToString(progress);
    // At least nine values are needed so that the eight-value prefix and the final 100 are
    // different entries.
    ASSERT_GE(progress.size(), 9u);
    EXPECT_EQ(std::vector<int>(progress.begin(), progress.begin() + 8),
              (std::vector<int>{5, 10, 25, 40, 40, 40, 50, 60}));
    EXPECT_EQ(progress.back(), 100);
    // 65 must appear somewhere between the fixed prefix and the end, but its position is not
    // pinned.
    EXPECT_NE(std::find(progress.begin(), progress.end(), 65), progress.end());
}

// Each failure ends with its code before the device is touched where the code says so.
struct CodeCase {
    // Chooses the fault set up in FinishCode by exact string comparison, so a renamed case
    // silently loses its fault.
    const char* name;
    int code;
    Vermila::SyncResultCode result;
    // Passed to updateFirmware; every case from finish code 5 on runs forced.
    bool forced;
};

// Lets gtest print a failing parameter as its name and finish code instead of raw bytes.
void PrintTo(const CodeCase& c, std::ostream* out)
{
    *out << c.name << " -> " << c.code;
}

class FirmwareCodeTest : public FirmwareJobTest, public ::testing::WithParamInterface<CodeCase>
{
};

TEST_P(FirmwareCodeTest, FinishCode)
{
    const CodeCase& c = GetParam();
    const std::string name = c.name;
    std::shared_ptr<SyncWatch> device;
    // Only "no device" leaves device null; the cases that dereference it must never be that one.
    if (name != "no device")
        device = connectKnown();
    if (name == "no newer firmware")
        rig.standin.patchState(firmwareState(image, "2.4.17"));
    if (name == "settings backup fails")
        device->failSettings = true;
    if (name == "digest differs")
        rig.standin.patchState(firmwareState(image, "2.5.0", std::string(64, 'a')));
    if (name == "image too short")
        rig.standin.patchState(firmwareState(patternBytes(31)));
    if (name == "download fails")
        rig.standin.addFaults(nlohmann::json::array({{{"path", "/firmware/*"}, {"status", 500}}}));
    if (name == "update mode refused")
        rig.sim().setFaults(Sim::parseFaultScript("id=2 sub=2 error=failed times=0"));
    if (name == "no firmware options")
        device->setOptionBlock({});
    if (name == "upload start fails")
        rig.sim().setFaults(Sim::parseFaultScript("id=14 sub=0 error=failed times=0"));
    if (name == "data block fails")
        rig.sim().setFaults(Sim::parseFaultScript("id=14 sub=1 n=2 error=failed"));
    if (name == "reset fails")
        rig.sim().setFaults(Sim::parseFaultScript("id=2 sub=0 error=failed times=0"));

    EXPECT_EQ(rig.engine->updateFirmware(c.forced), c.result);
    EXPECT_EQ(rig.client.takeFinished(), std::vector<int>{c.code});
    // Codes 2, 3 and 5 must end the run before any request with id 2 and sub-id 2 is sent; the
    // rerun test counts that request as the switch into update mode.
    if (c.code == 2 || c.code == 3 || c.code == 5) {
        EXPECT_EQ(rig.sim().requestCount(2, 2), 0u) << "update mode before the image was checked";
    }
    if (name == "upload start fails") {
        // With the start request always failing, the job sends it four times before finishing with
        // code 7.
        EXPECT_EQ(rig.sim().requestCount(14, 0), 4u);
    }
    if (name == "data block fails") {
        // The simulator records only two blocks, so the job sends nothing after the block the
        // fault makes fail.
        EXPECT_EQ(Sim::firmwareBlockSizes(rig.sim()).size(), 2u);
    }
    // Progress must stay monotone even on runs that fail.
    EXPECT_TRUE(monotone(rig.client.takeProgress()));
}

INSTANTIATE_TEST_SUITE_P(
    Codes, FirmwareCodeTest,
    ::testing::Values(CodeCase{"no device", 1, Vermila::SyncResultNoDevice, false},
                      CodeCase{"no newer firmware", 2, Vermila::SyncResultFailed, false},
                      CodeCase{"settings backup fails", 3, Vermila::SyncResultFailed, false},
                      CodeCase{"digest differs", 5, Vermila::SyncResultFailed, true},
                      CodeCase{"image too short", 5, Vermila::SyncResultFailed, true},
                      CodeCase{"download fails", 5, Vermila::SyncResultFailed, true},
                      CodeCase{"update mode refused", 6, Vermila::SyncResultFailed, true},
                      CodeCase{"no firmware options", 6, Vermila::SyncResultFailed, true},
                      CodeCase{"upload start fails", 7, Vermila::SyncResultFailed, true},
                      CodeCase{"data block fails", 7, Vermila::SyncResultFailed, true},
                      CodeCase{"reset fails", 8, Vermila::SyncResultFailed, true}),
    [](const ::testing::TestParamInfo<CodeCase>& info) {
        std::string n = info.param.name;
        // gtest accepts only letters, digits and underscores in parameter names, so spaces become
        // underscores.
        std::replace(n.begin(), n.end(), ' ', '_');
        return n;
    });

// A run that failed after the switch leaves the watch in update mode; the forced rerun takes the
// settings saved by the first run from the log library and restores them.
TEST_F(FirmwareJobTest, RerunInUpdateModeRestoresFromTheLibrary)
{
    connectKnown();
    // Failing the upload start makes the first run end with code 7 after the switch, leaving the
    // watch in update mode.
    rig.sim().setFaults(Sim::parseFaultScript("id=14 sub=0 error=failed times=0"));
    EXPECT_EQ(rig.engine->updateFirmware(false), Vermila::SyncResultFailed);
    EXPECT_EQ(rig.client.takeFinished(), std::vector<int>{7});
    const auto inUpdateMode = rig.latestDevice();
    ASSERT_EQ(rig.engine->getCurrentDevice(), inUpdateMode);
    ASSERT_TRUE(inUpdateMode->hasOption("firmware.upload"));
    // The first run saved the settings under the data directory, keyed by the serial, before it
    // switched.
    EXPECT_TRUE(std::filesystem::exists(rig.dir() / "data" / "firmware_device_settings_SIM0000012345.xml"));

    rig.sim().clearFaults();
    inUpdateMode->failSettings = true; // a watch in update mode has no settings to give
    // Forced, and with the device's own settings unavailable, the run can only restore from the
    // file the first run saved.
    EXPECT_EQ(rig.engine->updateFirmware(true), Vermila::SyncResultOk);
    EXPECT_EQ(rig.client.takeFinished(), std::vector<int>{0});
    EXPECT_EQ(Sim::receivedFirmwareImage(rig.sim()), image);
    // No second switch: the watch was in update mode already.
    EXPECT_EQ(rig.sim().requestCount(2, 2), 1u);
    const auto back = rig.latestDevice();
    // A successful run restarts the watch into the application, so the current device is replaced
    // again.
    ASSERT_NE(back, inUpdateMode);
    EXPECT_EQ(back->saved.get<std::string>("tml.DeviceSettings.Name", ""), "backup of SIM0000012345");
}

// The device jobs that wait for a restart refuse the worker thread, which would have to end
// that wait: the client's connection callback runs there.
class WorkerThreadClient : public RecordingClient
{
  public:
    // Runs on the engine's worker thread, so all three jobs are called from the thread they must
    // refuse.
    void deviceConnectingSoon(const std::string&) override
    {
        // The test thread polls done and reads results, so both are written only under this mutex.
        std::lock_guard<std::mutex> lock(resultsMutex);
        results = {static_cast<int>(engine->updateFirmware(true)),
                   static_cast<int>(engine->resetCurrentDevice()),
                   static_cast<int>(engine->takeDeviceDump("/nonexistent/dump.bin", false))};
        done = true;
    }
    // Must be set before init, because the callback may fire as soon as a device connects.
    Vermila::SyncServiceImplementation* engine = nullptr;
    std::mutex resultsMutex;
    std::vector<int> results;
    bool done = false;
};

TEST(FirmwareJobWorkerTest, JobsRefuseTheWorkerThread)
{
    RigOptions options;
    DeviceJobRig rig(options);
    WorkerThreadClient client;
    client.engine = rig.engine.get();
    // The rig is never started here; the engine is initialised directly with this client instead.
    if (!rig.standin.running())
        GTEST_SKIP() << "the web-service stand-in did not start (python3 missing?)";
    TestSupport::LogCapture log;
    ASSERT_TRUE(
        rig.engine->init(&client, zibtest::QoveloStandin::kAppKey, Qovelo::unknown, rig.standin.base()));
    rig.connect();
    // Polls for up to 2000 × 10 ms = 20 s for the callback to finish.
    for (int i = 0; i < 2000; ++i) {
        {
            std::lock_guard<std::mutex> lock(client.resultsMutex);
            if (client.done)
                break;
        }
        std::this_thread::sleep_for(10ms);
    }
    std::lock_guard<std::mutex> lock(client.resultsMutex);
    ASSERT_TRUE(client.done);
    // Each of the three jobs returns 417 when refused.
    EXPECT_EQ(client.results, (std::vector<int>{417, 417, 417}));
    // The refused firmware job still reports one finish code, 6, to the client.
    EXPECT_EQ(client.takeFinished(), std::vector<int>{6});
    // No request with id 2, of any sub-id, reaches the watch, so no refused job restarted it.
    EXPECT_EQ(rig.sim().requestCount(2), 0u);
    for (const char* job : {"updateFirmware", "resetCurrentDevice", "takeDeviceDump"})
        EXPECT_TRUE(
            log.contains(std::string("SyncServiceImplementation::") + job + ": refused on the worker thread"))
            << job;
}

} // namespace
