// The mobile device-service commands: without a service every one fails and
// calls nothing; with a scripted service their lines, results and calls, the
// waits (with a pause the test controls), notifications from the service's own
// thread, and the hooks of the boot-loader command and the screen test.
#include "zib/DeviceService.h"

#include "tests/zib/CommandTestUtil.h"
#include "tests/zib/ZibTestUtil.h"
#include "zib/ScreenTest.h"
#include "zib/SgeeCommands.h"

#include "platform/mobile/FakeMobileDeviceService.h"
#include "tests/TestSupport.h"

#include <chrono>
#include <fstream>
#include <thread>

using namespace ZibTest;
namespace MS = Vermila::MobileService;

namespace
{

// Fixture that installs a DeviceService over a scripted fake. It also replaces the service's pause
// with a recorder, so each wait takes about 1 ms and the test sees every requested length.
class DeviceServiceTest : public FrontEndTest
{
  protected:
    void SetUp() override
    {
        FrontEndTest::SetUp();
        // connectDeviceID is global and the screen-test hook reads it, so it is cleared on both
        // sides of each test.
        connectDeviceID.clear();
        // Each pause records its requested milliseconds, then runs onPause with the 1-based count
        // of pauses so far, then sleeps 1 ms instead of the length asked. For example, a device
        // can be made to appear at the third pause.
        setDeviceServicePause([this](int ms) {
            pauses.push_back(ms);
            if (onPause)
                onPause(static_cast<int>(pauses.size()));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    }
    void TearDown() override
    {
        // The service is uninstalled before client is destroyed, so the installed pointer never
        // outlives its object. The pause hook captures this fixture, so it is removed too.
        installDeviceService(nullptr);
        client.reset();
        setDeviceServicePause(nullptr);
        connectDeviceID.clear();
        FrontEndTest::TearDown();
    }
    // Installs a DeviceService over the fake; `connected`: the service reports a
    // device first.
    void install(bool connected = true)
    {
        // The client is built over the fake, which stays a member so tests can script its answers
        // and read its recorded calls.
        client = std::make_unique<DeviceService>(fake);
        installDeviceService(client.get());
        if (connected) {
            // The fake reports from its own thread. join waits for the report, so the service
            // already has a device when install returns.
            fake.reportConnection(true);
            fake.join();
        }
    }

    Mobile::FakeMobileDeviceService fake;
    std::unique_ptr<DeviceService> client;
    // Requested pause lengths in milliseconds, in the order asked.
    std::vector<int> pauses;
    // Optional action run on each pause with the pause's number.
    std::function<void(int)> onPause;
};

TEST_F(DeviceServiceTest, WithoutAServiceEveryCommandFailsAndCallsNothing)
{
    // Set explicitly, so that no service from an earlier test can be in place.
    installDeviceService(nullptr);
    int (*commands[])() = {do_mobileapp_sync,
                           do_mobileapp_load,
                           do_mobileapp_load_sportModes,
                           do_mobileapp_save_sportModes,
                           is_firmware_update_available,
                           do_mobileapp_firmware_update,
                           is_new_sgee_available,
                           do_update_sgee,
                           do_download_sgee,
                           do_tds_loop};
    for (auto* command : commands) {
        const Captured c = runCaptured(command);
        EXPECT_EQ(c.result, -1);
        EXPECT_EQ(c.out, "");
    }
    // The screen-test hook is set only while a service is installed.
    EXPECT_FALSE(screentestTmlService);
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_TRUE(pauses.empty());
}

TEST_F(DeviceServiceTest, SyncAndLoadPrintTheServiceOutcome)
{
    install();
    // Given newest first. load prints them sorted by log time, so a.json comes before b.json.
    fake.moveFiles = {{"2016-05-02T08:00:00", "/d/b.json"}, {"2016-05-01T08:00:00", "/d/a.json"}};
    Captured c = runCaptured(do_mobileapp_sync);
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.out, "Waiting for device...\nSyncing device with Qovelo via TDS...\nDone.\n");
    c = runCaptured(do_mobileapp_load);
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.out, "Waiting for device...\nSyncing device with Qovelo via "
                     "TDS...\nJson files list:\n"
                     "LogTime: 2016-05-01T08:00:00 FilePath:/d/a.json\n"
                     "LogTime: 2016-05-02T08:00:00 FilePath:/d/b.json\nDone.\n");
    // With no files, load still prints the list header and Done.
    fake.moveFiles.clear();
    c = runCaptured(do_mobileapp_load);
    EXPECT_EQ(c.out, "Waiting for device...\nSyncing device with Qovelo via "
                     "TDS...\nJson files list:\nDone.\n");

    // Results scripted as triples for the fake. The expected text is built with the library's own
    // resultString, so the test does not spell it out.
    fake.syncResult = {5, 500, "server down"};
    fake.loadResult = {2, 408, ""};
    const std::string syncFailure =
        MS::SyncOperationResult(MS::TRANSFER_STEP_QV_SETTINGS_SYNC, MS::SYNC_RESULT_ERROR, "server down")
            .resultString();
    const std::string loadFailure =
        MS::SyncOperationResult(MS::TRANSFER_STEP_LOAD_MOVES, MS::SYNC_RESULT_DEVICE_LOST, "").resultString();
    c = runCaptured(do_mobileapp_sync);
    EXPECT_EQ(c.result, -1);
    // The failure text follows the sync line directly, with no Done after it.
    EXPECT_EQ(c.out, "Waiting for device...\nSyncing device with Qovelo via TDS...\n" + syncFailure);
    c = runCaptured(do_mobileapp_load);
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.out, "Waiting for device...\nSyncing device with Qovelo via TDS...\n" + loadFailure);
}

TEST_F(DeviceServiceTest, SportModes)
{
    install();
    fake.sportModesFile = "/d/modes.json";
    Captured c = runCaptured(do_mobileapp_load_sportModes);
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.out, "Waiting for device...\nSyncing device with Qovelo via TDS...\n"
                     "Sport Modes Json file:/d/modes.json\nDone.\n");
    c = runCaptured(do_mobileapp_save_sportModes);
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.out, "Waiting for device...\nstart write sport modes to device...\nDone.\n");
    fake.sportModesResult = {4, 401, "no"};
    const std::string failure =
        MS::SyncOperationResult(MS::TRANSFER_STEP_LOAD_SETTINGS, MS::SYNC_RESULT_NOT_AUTHORIZED, "no")
            .resultString();
    // Saving reports a failure as "Failed (" plus the result string, and returns -1.
    c = runCaptured(do_mobileapp_save_sportModes);
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.out,
              "Waiting for device...\nstart write sport modes to device...\nFailed (" + failure + ")\n");
}

TEST_F(DeviceServiceTest, WaitEndsWhenTheServiceReportsADeviceFromItsThread)
{
    // Without a device, the command waits in pauses of 100 ms.
    install(false);
    // The device is reported during the third pause, so the check after it ends the wait with
    // exactly three pauses.
    onPause = [this](int n) {
        if (n == 3) {
            fake.reportConnection(true);
            fake.join();
        }
    };
    const Captured c = runCaptured(do_mobileapp_sync);
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(pauses, (std::vector<int>{100, 100, 100}));
}

TEST_F(DeviceServiceTest, FirmwareCommandsAndTheProgressBar)
{
    install();
    fake.latest = "2.0.1";
    fake.updateAvailable = true;
    // Progress reports the fake delivers during the update, in this order.
    fake.progress = {0, 30, 20};
    Captured c = runCaptured(is_firmware_update_available);
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.out, "Waiting for device...\nNew firmware available\n");
    EXPECT_EQ(fake.askedFirmware, "2.0.1");
    c = runCaptured(do_mobileapp_firmware_update);
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(fake.firmwareGiven, "2.0.1");
    EXPECT_FALSE(fake.firmwareFlag);
    // After 0, 30 and 20 the count is 30, so the later, lower report did not lower it.
    EXPECT_EQ(client->progress().count(), 30u);
    EXPECT_TRUE(contains(c.out, "New firmware available\nUpdating firmware with "
                                "TuvaroDeviceService...\n"));
    EXPECT_TRUE(contains(c.out, "0%   10   20   30   40   50   60   70   80   90   100%\n"));
    // The scale puts 10 % every 5 characters, so 30 % draws 15 stars before Done.
    EXPECT_TRUE(contains(c.out, "|\n***************Done.\n")) << c.out;
    // A report after the command has ended still reaches the client's progress.
    fake.reportProgress({100});
    EXPECT_EQ(client->progress().count(), 100u);

    // A failed update still ends the command with 0; without a device nothing is
    // tried.
    fake.firmwareCode = 500;
    // With no update available the announcement line is left out. The failing code prints Failed,
    // yet the command still returns 0.
    fake.updateAvailable = false;
    fake.progress.clear();
    c = runCaptured(do_mobileapp_firmware_update);
    EXPECT_EQ(c.result, 0);
    EXPECT_TRUE(contains(c.out, "Failed.\n"));
    EXPECT_FALSE(contains(c.out, "New firmware available"));
    // With the device gone, the direct call prints its heading and gives up without a single call
    // to the fake.
    fake.reportConnection(false);
    fake.join();
    fake.calls.clear();
    c = runCaptured([this] { return client->updateFirmwareFromQV(false, "x") ? 0 : -1; });
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.out, "Updating firmware with TuvaroDeviceService...\n");
    EXPECT_TRUE(fake.calls.empty());
}

TEST_F(DeviceServiceTest, ConnectPeripheralWaitsInOneSecondSteps)
{
    install(false);
    std::string id;
    // An empty id with 2 seconds: the service announces the scan and records three one-second
    // pauses. The id comes back filled with the one the fake connected to.
    Captured c = runCaptured([&] { return client->connectPeripheral(id, 2); });
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.out, "Scanning for 2 seconds.\n");
    EXPECT_EQ(id, "non-existing-device-name");
    EXPECT_EQ(fake.connectedId, "non-existing-device-name");
    EXPECT_EQ(pauses, (std::vector<int>{1000, 1000, 1000}));

    // The peripheral comes after 1.5 seconds: seen at the next one-second step.
    pauses.clear();
    // The peripheral is reported during the second pause, so the wait stops after two steps.
    onPause = [this](int n) {
        if (n == 2) {
            fake.reportConnection(true);
            fake.join();
        }
    };
    id = "AA:BB";
    // With an id given, no scan is announced and the service connects to that id.
    c = runCaptured([&] { return client->connectPeripheral(id, 0); });
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.out, "Connecting to peripheral AA:BB\n");
    EXPECT_EQ(pauses.size(), 2u);

    // When the fake refuses to connect, the command returns -1 after printing that a scan with 0
    // runs forever.
    fake.connectOk = false;
    id.clear();
    c = runCaptured([&] { return client->connectPeripheral(id, 0); });
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.out, "Scanning forever.\nconnectPeriheral failed...");
}

TEST_F(DeviceServiceTest, TmlDataFromTextOrFileAndTheScreenTestHook)
{
    install();
    fake.tmlAnswer = "shown";
    TestSupport::TempDir dir("zib_tml_");
    const std::string file = (dir.path() / "n.tml").string();
    // The file's text, not its path, is what reaches the fake.
    std::ofstream(file) << "<tml>from file</tml>";
    Captured c = runCaptured([&] { return client->setTmlData(file); });
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.out, "Waiting for device...\nSetting TML data in device...shown\nDone.\n");
    EXPECT_EQ(fake.tmlWritten, "<tml>from file</tml>");
    // An empty target shows the data went through the connected device.
    EXPECT_EQ(fake.tmlTarget, "");

    // "Vermila" as device id: straight to the service, without a device.
    fake.reportConnection(false);
    fake.join();
    // With this device id the hook skips the device wait and writes straight to the service. So
    // the target is that id and no pause happens.
    connectDeviceID = "Vermila";
    fake.tmlOk = false;
    ASSERT_TRUE(screentestTmlService);
    c = runCaptured([] { return screentestTmlService("<tml>text</tml>"); });
    EXPECT_EQ(c.result, -1);
    // The fake's answer prints even when the write fails.
    EXPECT_EQ(c.out, "shown\nFailed.\n");
    EXPECT_EQ(fake.tmlWritten, "<tml>text</tml>");
    EXPECT_EQ(fake.tmlTarget, "Vermila");
    EXPECT_TRUE(pauses.empty());
}

TEST_F(DeviceServiceTest, SatelliteDataAndUnknownResultCodes)
{
    install();
    Captured c = runCaptured(is_new_sgee_available);
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.out, "Waiting for device...\nNo sgee and/or glonass updates available.\n");
    // With no update available the download fails with -1.
    EXPECT_EQ(runCaptured(do_download_sgee).result, -1);
    fake.sgeeAvailable = true;
    fake.gpsPath = "/d/sgee.7d";
    fake.glonassPath = "/d/glonass.7d";
    c = runCaptured(is_new_sgee_available);
    EXPECT_EQ(c.out, "Waiting for device...\nsgee and/or glonass updates "
                     "available. GPSSGEE file: /d/sgee.7d "
                     "GlonassSGEE file: /d/glonass.7d\n");
    EXPECT_EQ(runCaptured(do_download_sgee).result, 0);

    const std::string ok = MS::SyncResultCodeString(MS::SYNC_RESULT_OK).str();
    c = runCaptured(do_update_sgee);
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.out, "Waiting for device...\nWriting SGEE to deviceCode: " + ok + "\n");
    // Both files are written, the GPS one first and then the GLONASS one.
    EXPECT_EQ(fake.sgeeWritten, (std::vector<std::string>{"/d/sgee.7d", "/d/glonass.7d"}));
    // A code without a name in the table is shown as its number instead of ending
    // the program.
    fake.sgeeCode = 299;
    // 299 has no name in the result-code table.
    c = runCaptured(do_update_sgee);
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.out, "Waiting for device...\nWriting SGEE to deviceCode: 299\n");
}

TEST_F(DeviceServiceTest, QuietPrintsNothingAndKeepsTheResults)
{
    install();
    quiet = 1;
    fake.syncResult = {5, 500, "x"};
    int (*commands[])() = {
        do_mobileapp_sync,     do_mobileapp_load, do_mobileapp_load_sportModes, is_firmware_update_available,
        is_new_sgee_available, do_update_sgee};
    // Sync fails with its scripted result. Load uses its own, unscripted result and succeeds, so
    // quiet changes only the output.
    const int expected[] = {-1, 0, 0, 0, 0, 0};
    for (std::size_t i = 0; i < std::size(commands); ++i) {
        const Captured c = runCaptured(commands[i]);
        EXPECT_EQ(c.result, expected[i]) << i;
        EXPECT_EQ(c.out, "") << i;
    }
}

} // namespace
