// The web-service settings and commands: server names, the selection rule, the credential check,
// the settings sync against a scripted service, and the firmware check and load against the
// service stand-in (http and https), with its refusals of foreign, unvouched and damaged images.
#include "tests/zib/QoveloTestUtil.h"

#include "zib/FirmwareCommands.h"

#include "tests/REST/SettingsTestSupport.h"

#include <boost/property_tree/ptree.hpp>

using namespace ZibTest;

namespace
{

// Adds nothing to ServiceCommandTest: it only groups these command tests under one name, and
// FirmwareFromService derives from it.
class QoveloCommandTest : public ServiceCommandTest
{
};

// Each case sets the global qvServerType and parses it. A known name sets qvServer to the matching
// value, returns 0 and prints nothing to stderr. A refused name returns -1 with the error line.
// The match is case-sensitive, so "Production" is refused.
TEST_F(QoveloCommandTest, ServerNamesInTheirOrderAndTheRefusals)
{
    // Columns: the name given, the expected return of parse_qv_server, and the value qvServer must
    // hold afterwards.
    const struct {
        const char* name;
        int result;
        Qovelo::ServiceType type;
    } cases[] = {
        {"partner", 0, Qovelo::partner},
        {"nightly", 0, Qovelo::nightly},
        {"testing", 0, Qovelo::testing},
        {"production", 0, Qovelo::production},
        {"exttest", 0, Qovelo::exttest},
        {"dev", 0, Qovelo::dev},
        {"preprod", 0, Qovelo::preprod},
        {"fieldtest", 0, Qovelo::fieldtest},
        {"localhost", 0, Qovelo::localhost},
        // Unknown names leave the selection as it was.
        {"cloudconnectivity", -1, Qovelo::dev},
        {"", -1, Qovelo::dev},
        {"Production", -1, Qovelo::dev},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Before a refused name, qvServer is reset to dev, so the check that it stayed unchanged
        // holds whatever the row before left behind (for the first refusal that is localhost).
        if (c.result != 0)
            qvServer = Qovelo::dev;
        qvServerType = c.name;
        // runCapturedBoth captures stdout and stderr around the lambda and returns both texts with
        // the lambda's result.
        const CapturedBoth out = runCapturedBoth([] { return parse_qv_server(); });
        EXPECT_EQ(out.result, c.result);
        EXPECT_EQ(qvServer, c.type);
        EXPECT_EQ(out.err, c.result == 0 ? "" : "Error: invalid qvserver parameter\n");
    }
}

// With quiet set to 1, a missing user or key is still reported on stderr. In each of the four rows
// nothing goes to stdout, and only the row with both values set passes.
TEST_F(QoveloCommandTest, CredentialCheckSpeaksEvenWhenQuiet)
{
    quiet = 1;
    const struct {
        const char* user;
        const char* key;
        bool ok;
    } cases[] = {
        {"a@example.org", "k", true}, {"a@example.org", "", false}, {"", "k", false}, {"", "", false}};
    for (const auto& c : cases) {
        userEmail = c.user;
        userKey = c.key;
        // check_qovelo_data returns a bool; mapping it to 0 or -1 gives runCapturedBoth the int
        // result it carries.
        const CapturedBoth out = runCapturedBoth([] { return check_qovelo_data() ? 0 : -1; });
        EXPECT_EQ(out.result == 0, c.ok);
        EXPECT_EQ(out.err, c.ok ? "" : "\nError: userkey / user email missing\n\n");
        EXPECT_EQ(out.out, "");
    }
}

TEST_F(QoveloCommandTest, ServerUrlSelectsTypeTenAndQvurlIsAppliedAfterCreation)
{
    qvServer = Qovelo::production;
    EXPECT_EQ(selectedServiceType(), Qovelo::production);
    EXPECT_EQ(selectedServiceUrl(), "");
    qvServerUrl = "http://127.0.0.1:4711";
    EXPECT_EQ(selectedServiceType(), Qovelo::unknown);
    // Pins the numeric value of unknown, which the test name promises.
    EXPECT_EQ(static_cast<int>(selectedServiceType()), 10);
    auto service = createQoveloService();
    EXPECT_EQ(service->getServiceType(), Qovelo::unknown);
    EXPECT_EQ(service->getUrl(), "http://127.0.0.1:4711");
    EXPECT_EQ(service->getUserkey(), zibtest::QoveloStandin::kUserKey);
    EXPECT_EQ(service->getAppKey(), zibtest::QoveloStandin::kAppKey);
    qvUrlOverride = "http://127.0.0.1:4712";
    service = createQoveloService();
    EXPECT_EQ(service->getUrl(), "http://127.0.0.1:4712");
}

// addAppkey appends "?appkey=" and the key read from the settings. Erasing the WebService subtree
// leaves applicationKey empty. redactAppkey masks the values of appkey and userkey with *** and
// keeps every other part of the text.
TEST_F(QoveloCommandTest, ApplicationKeyIsASettingAndRedactedInAddresses)
{
    EXPECT_EQ(addAppkey("http://h/x"), std::string("http://h/x?appkey=") + zibtest::QoveloStandin::kAppKey);
    // The subtree is erased only after addAppkey ran, so the first check saw the key the fixture
    // stored.
    Vermila::Settings::getSettings().erase("WebService");
    EXPECT_EQ(applicationKey(), "");
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"http://h/devices/gpsorbit/binary?appkey=SECRET", "http://h/devices/gpsorbit/binary?appkey=***"},
        {"http://h/p?appkey=SECRET&userkey=U2&x=1", "http://h/p?appkey=***&userkey=***&x=1"},
        {"http://h/p?notappkey=1", "http://h/p?notappkey=1"},
        {"no address", "no address"},
    };
    // Rows: one parameter; two masked parameters with x=1 kept; a parameter that merely ends in
    // appkey is left alone; text without a query is returned as it came.
    for (const auto& c : cases)
        EXPECT_EQ(redactAppkey(c.in), c.out);
}

// A full sync against the scripted service loads the device, syncs settings and waypoints once
// each and saves the device once. The tree sent carries the device serial and the metric units,
// and expectNoSecrets checks that no key reaches the output.
TEST_F(QoveloCommandTest, SettingsSyncPrintsEveryStepAndSavesTheDevice)
{
    // borrowed lets the stack device be made current, so its load and save counters can still be
    // read after the command.
    ServiceDevice device;
    makeCurrent(borrowed(device));
    // lastTree holds the property tree of the last settings call the script received.
    ServiceScript& s = script();
    const CapturedBoth c = runCapturedBoth([] { return sync_qovelo_settings(false); });
    ASSERT_EQ(c.result, 0) << c.out << c.err;
    EXPECT_EQ(c.out, "Loading device data...Done.\n"
                     "Syncing settings with qovelo...Done.\n"
                     "Syncing waypoints with qovelo...Done.\n"
                     "Saving device data...Done.\n\n");
    // settingsCalls records the get-only flag of each settings call: exactly one call, made with
    // false.
    EXPECT_EQ(s.settingsCalls, std::vector<bool>{false});
    EXPECT_EQ(s.waypointCalls, 1);
    EXPECT_EQ(device.saves, 1);
    EXPECT_EQ(s.lastTree.get<std::string>("device.serial"), "MEM0001");
    EXPECT_EQ(s.lastTree.get<std::string>("tml.DeviceSettings.Units"), "metric");
    expectNoSecrets(c);
}

// Each row makes one step fail. The output stops right after that step and the result is -1. A
// settings 401 adds the hint line, a code without a name (405) prints an empty name, and a
// waypoint 401 prints no hint.
TEST_F(QoveloCommandTest, SettingsSyncFailures)
{
    using V = Vivoda::ServiceCode;
    // Columns: device load result, the codes the scripted settings and waypoint calls return, save
    // result, and the full expected stdout.
    const struct {
        const char* what;
        DeviceResult load;
        std::deque<V> settings;
        std::deque<V> waypoints;
        DeviceResult save;
        const char* out;
    } cases[] = {
        {"device load",
         DEVICE_RESULT_ERROR_TIMEOUT,
         {},
         {},
         DEVICE_RESULT_OK,
         "Loading device data...Failed: DEVICE_RESULT_ERROR_TIMEOUT\n"},
        {"settings 401",
         DEVICE_RESULT_OK,
         {Vivoda::ServiceNotAuthorized},
         {},
         DEVICE_RESULT_OK,
         "Loading device data...Done.\nSyncing settings with qovelo...Failed: error code "
         "ServiceNotAuthorized\n"
         "You need to go to qovelo and allow access from this software.\n"},
        {"settings 405 has no text",
         DEVICE_RESULT_OK,
         {static_cast<V>(405)},
         {},
         DEVICE_RESULT_OK,
         "Loading device data...Done.\nSyncing settings with qovelo...Failed: error code \n"},
        {"waypoints 401",
         DEVICE_RESULT_OK,
         {},
         {Vivoda::ServiceNotAuthorized},
         DEVICE_RESULT_OK,
         "Loading device data...Done.\nSyncing settings with qovelo...Done.\n"
         "Syncing waypoints with qovelo...Failed: error code ServiceNotAuthorized\n"},
        {"save",
         DEVICE_RESULT_OK,
         {},
         {},
         DEVICE_RESULT_ERROR,
         "Loading device data...Done.\nSyncing settings with qovelo...Done.\n"
         "Syncing waypoints with qovelo...Done.\nSaving device data...Failed: DEVICE_RESULT_ERROR\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ServiceDevice device;
        device.loadResult = c.load;
        device.saveResult = c.save;
        makeCurrent(borrowed(device));
        // An empty code deque leaves that call succeeding, as the rows that print Done for both
        // sync steps show.
        ServiceScript& s = script();
        s.settingsCodes = c.settings;
        s.waypointCodes = c.waypoints;
        const CapturedBoth out = runCapturedBoth([] { return sync_qovelo_settings(false); });
        EXPECT_EQ(out.result, -1);
        EXPECT_EQ(out.out, c.out);
        // Runs before the stack device leaves scope at the end of the iteration, so no current
        // device refers to it afterwards.
        releaseDevices();
    }
}

// With get-only set to true, loading is skipped with a note, the device's settings are never read
// (settingsLoads stays 0) and the service sees true.
TEST_F(QoveloCommandTest, GetOnlyOnAnOrdinaryDeviceReadsNoSettings)
{
    ServiceDevice device;
    makeCurrent(borrowed(device));
    ServiceScript& s = script();
    const CapturedBoth c = runCapturedBoth([] { return sync_qovelo_settings(true); });
    ASSERT_EQ(c.result, 0);
    EXPECT_EQ(c.out, "Loading device data... skipping because we are getting full settings from Qovelo.\n"
                     "Syncing settings with qovelo...Done.\n"
                     "Syncing waypoints with qovelo...Done.\n"
                     "Saving device data...Done.\n\n");
    EXPECT_EQ(device.settingsLoads, 0);
    EXPECT_EQ(s.settingsCalls, std::vector<bool>{true});
}

// quiet=1 silences a successful sync entirely. Clearing userKey then makes the next sync fail at
// the credential check with the stderr message; saves stays 1, so that run saved nothing.
TEST_F(QoveloCommandTest, QuietAndMissingCredentials)
{
    ServiceDevice device;
    makeCurrent(borrowed(device));
    // Called only to set up the scripted service; the reference is not needed here.
    script();
    quiet = 1;
    CapturedBoth c = runCapturedBoth([] { return sync_qovelo_settings(false); });
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.out, "");
    userKey.clear();
    c = runCapturedBoth([] { return sync_qovelo_settings(false); });
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.err, "\nError: userkey / user email missing\n\n");
    EXPECT_EQ(device.saves, 1);
}

// The firmware check and load against the stand-in's firmware scenario (model Kelo, 2.0.1).
class FirmwareFromService : public QoveloCommandTest, public testing::WithParamInterface<bool>
{
  protected:
    void SetUp() override
    {
        QoveloCommandTest::SetUp();
        zibtest::loadAdapters();
        if (!startStandin(GetParam(), "tests/sim/qovelo/data_scenario.json"))
            GTEST_SKIP() << "python3 (and openssl for https) are needed for the service stand-in";
        tfiFirmwareData.clear();
    }
    std::size_t imageDownloads() const
    {
        std::size_t n = 0;
        for (const auto& r : standin->requestLog())
            n += r["path"].get<std::string>().rfind("/firmware/", 0) == 0;
        return n;
    }
};

// The default device version is older than 2.0.1, so the info and image are fetched once,
// firmwareType becomes "tfi" and the bytes land in tfiFirmwareData before the loader rejects them.
TEST_P(FirmwareFromService, NewerImageIsDownloadedCheckedAndHandedToTheLoader)
{
    ServiceDevice device;
    makeCurrent(borrowed(device));
    const CapturedBoth c = runCapturedBoth([] { return load_firmware_from_qv(); });
    // The scenario's image is no TFI image: the loader refuses it, after it got the bytes.
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.out, "\nChecking firmware from Qovelo...Done.\n"
                     "Downloading info for firmware v2.0.1 from qovelo...Done.\n"
                     "Downloading firmware image...Done.\n"
                     "\nProcessing firmware... \nError: invalid TFI firmware \n");
    EXPECT_EQ(firmwareType, "tfi");
    const std::string image(tfiFirmwareData.begin(), tfiFirmwareData.end());
    // 19 is the length of the marker text at the start of the scenario's image.
    EXPECT_EQ(image.substr(0, 19), "KELO-FIRMWARE-2.0.1");
    EXPECT_EQ(imageDownloads(), 1u);
    expectNoSecrets(c);
}

// With the device at 2.0.1, the command returns 0, prints the version line even though quiet is 1,
// and requests no image.
TEST_P(FirmwareFromService, EqualVersionIsReportedEvenWhenQuiet)
{
    ServiceDevice device;
    device.swMajor = 2;
    device.swMinor = 0;
    device.swBuild = 1;
    makeCurrent(borrowed(device));
    quiet = 1;
    const CapturedBoth c = runCapturedBoth([] { return load_firmware_from_qv(); });
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.out, "Latest version on qovelo is v2.0.1, you have v2.0.1.\n");
    EXPECT_EQ(imageDownloads(), 0u);
}

// The hardware code selects a scenario case. Every case returns -1, prints the download error and
// hands no bytes over. Only W fetches the image (once) before its digest is refused, and the log
// names each reason.
TEST_P(FirmwareFromService, ImagesThatAreNotVouchedForAreNotLoaded)
{
    // F names another host, N no image at all, W an image whose digest differs.
    const struct {
        const char* hardware;
        std::size_t downloads;
        const char* logged;
    } cases[] = {
        {"F", 0, "names another host"}, {"N", 0, "no path below the service"}, {"W", 1, "SHA-256 differs"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hardware);
        standin->reset();
        log.clear();
        tfiFirmwareData.clear();
        ServiceDevice device;
        device.hardware = c.hardware;
        makeCurrent(borrowed(device));
        const CapturedBoth out = runCapturedBoth([] { return load_firmware_from_qv(); });
        EXPECT_EQ(out.result, -1);
        EXPECT_NE(out.out.find("Error: firmware did not download correctly\n"), std::string::npos) << out.out;
        EXPECT_TRUE(tfiFirmwareData.empty());
        EXPECT_EQ(imageDownloads(), c.downloads);
        EXPECT_TRUE(log.contains(c.logged));
        expectNoSecrets(out);
        releaseDevices();
    }
}

TEST_P(FirmwareFromService, RefusedCheckNamesTheCodeAndTheHint)
{
    ServiceDevice device;
    makeCurrent(borrowed(device));
    userKey = "wrong-user-key";
    Vermila::Settings::getSettings().put("WebService.appKey", "not-a-known-key");
    const CapturedBoth c = runCapturedBoth([] { return load_firmware_from_qv(); });
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.out, "\nChecking firmware from Qovelo...Failed with code ServiceNotAuthorized\n"
                     "You need to go to qovelo and allow access from this software.\n");
}

// Runs every FirmwareFromService test twice, with false named http and true named https.
INSTANTIATE_TEST_SUITE_P(HttpAndHttps, FirmwareFromService, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "https" : "http";
                         });

} // namespace
