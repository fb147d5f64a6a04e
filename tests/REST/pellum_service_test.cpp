// The proxy service against the stand-in's proxy routes: construction and server table, the
// settings sync with its sub-syncs, points of interest, firmware, rules, timeline and log upload.
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "PellumTestSupport.h"
#include "REST/WebService.h"
#include "SettingsTestSupport.h"

namespace
{

namespace fs = std::filesystem;
namespace pt = boost::property_tree;
using namespace zibtest;

using PellumConstruction = PellumStandinTest;

TEST(PellumServerUrl, PartnerGivesInvalidUrlAndOneErrorLine)
{
    TestSupport::LogCapture log;
    Vivoda::PellumService partner("k", Qovelo::partner);
    EXPECT_EQ(partner.getServerUrl(), "INVALID URL");
    EXPECT_EQ(log.count("PellumService::getServerUrl: undefined Pellum server address"), 2u)
        << "one line at construction, one for the call";
    Vivoda::PellumService cloud("k", Qovelo::cloudconnectivity);
    EXPECT_EQ(cloud.getServerUrl(), "");
    EXPECT_EQ(cloud.getUrl(), "");
    Vivoda::PellumService prod("k", Qovelo::production);
    EXPECT_EQ(prod.getUrl(), "https://pellum.qovelo.invalid/pellum-prod");
    prod.setUrl("https://elsewhere.invalid");
    EXPECT_EQ(prod.getServerUrl(), "https://pellum.qovelo.invalid/pellum-prod");
    Vivoda::PellumService byUrl("k", std::string());
    EXPECT_EQ(byUrl.getUrl(), "");
    EXPECT_EQ(byUrl.getServiceType(), Qovelo::unknown);
    std::unique_ptr<Vivoda::WebService> created(Vivoda::WebService::create("k", Qovelo::localhost, true));
    ASSERT_NE(dynamic_cast<Vivoda::PellumService*>(created.get()), nullptr);
    EXPECT_EQ(created->getServerUrl(), "http://127.0.0.1:1417");
}

TEST_F(PellumConstruction, StatusAndTheNoOpJobs)
{
    std::string answer;
    EXPECT_EQ(service->getStatus(answer), Vivoda::ServiceOk);
    EXPECT_EQ(answer, R"({"Status": "OK"})");
    pt::ptree tree = info("device { serial S1 }");
    const pt::ptree before = tree;
    EXPECT_EQ(service->createDevice(static_cast<const pt::ptree&>(tree)), Vivoda::ServiceNotImplemented);
    EXPECT_FALSE(service->settingsChangedInServer(std::string("S1")));
    EXPECT_EQ(service->syncDeviceWaypoints(tree), Vivoda::ServiceOk);
    std::string stamp = "keep";
    EXPECT_EQ(service->getSettingsSyncTimestamp(stamp), Vivoda::ServiceNotImplemented);
    EXPECT_EQ(stamp, "keep");
    EXPECT_EQ(tree, before);
    EXPECT_EQ(requests(), (std::vector<std::string>{"GET /status"}));

    standin->addFaults(nlohmann::json::array({{{"path", "/status"}, {"status", 500}}}));
    EXPECT_EQ(service->getStatus(answer), Vivoda::ServiceFailed);
    EXPECT_TRUE(log.contains("PellumService:getStatus: 500"));
}

using PellumSettings = PellumStandinTest;

pt::ptree fullDevice()
{
    return info(R"(device { serial S1 model ZX9 version { software 2.0 hardware B } }
        tml { DeviceSettings { Units Metric Rules { Id old } }
              BinaryDataAreas { A { Name Apps Checksum c1 Address 512 Size 4096 }
                                B { Name Face Checksum c2 Address 4096 Size 8000 }
                                C { Name None Address 77 } }
              WayPoints { WayPoint { Name home } } })");
}

TEST_F(PellumSettings, SubSyncsInOrderWithTheSerialOnlyWhereItBelongs)
{
    if (!TestSupport::haveTool("cmp"))
        GTEST_SKIP() << "cmp is needed";
    pt::ptree device = fullDevice();
    std::string stamp = "stamp";
    ASSERT_EQ(service->syncDeviceSettings(device, stamp, false), Vivoda::ServiceOk);
    EXPECT_EQ(stamp, "stamp");
    std::string answer;
    service->getStatus(answer);
    std::vector<std::uint8_t> image;
    pt::ptree fw;
    service->getFirmwareInfo(fw, "/fw/x");
    EXPECT_EQ(requests(), (std::vector<std::string>{"PUT /TmlSettings", "SEARCH /Area", "PUT /TmlPois",
                                                    "GET /status", "SEARCH /fwservice"}));
    const auto q = queries();
    EXPECT_EQ(countOf(q[0], "serial=S1"), 1u) << q[0];
    EXPECT_EQ(countOf(q[1], "serial=S1"), 1u) << q[1];
    EXPECT_EQ(countOf(q[2], "serial=S1"), 1u) << q[2];
    EXPECT_EQ(countOf(q[3], "serial="), 0u) << q[3];
    EXPECT_EQ(countOf(q[4], "serial="), 0u) << q[4];

    // The settings came back with the proxy's change; the areas are stored as the fixtures.
    EXPECT_EQ(device.get<std::string>("tml.DeviceSettings.Language"), "fi");
    const auto& areas = device.get_child("tml.BinaryDataAreas");
    for (const auto& [key, fixture] :
         std::vector<std::pair<std::string, std::string>>{{"A", "apps.bin"}, {"B", "face.bin"}}) {
        const std::string path = areas.get<std::string>(key + ".PathToFile");
        EXPECT_EQ(fs::path(path).parent_path(), data.path());
        EXPECT_EQ(
            std::system(("cmp -s " + path + " " + ZIB_SOURCE_DIR + "/tests/data/pellum/" + fixture).c_str()),
            0)
            << key;
    }
    EXPECT_EQ(areas.get<std::string>("A.ChecksumServer"), "S-APPS");
    EXPECT_EQ(areas.get<std::string>("C.PathToFile"), "");
    EXPECT_EQ(values(device.get_child("tml.DeviceSettings.Rules"), "Id"),
              (std::vector<std::string>{"r1", "r2"}));
    EXPECT_EQ(device.get<std::string>("tml.WayPoints.WayPoint.Name"), "home");

    // Every body is JSON Python reads.
    for (const char* path : {"/TmlSettings", "/Area", "/TmlPois"})
        for (const auto& body : bodies(path))
            EXPECT_NE(TestSupport::pythonJson(body), "<error>") << path << ": " << body;
}

TEST_F(PellumSettings, AFailedSubSyncEndsTheSync)
{
    struct Case {
        const char* what;
        nlohmann::json faults;
        Vivoda::ServiceCode result;
        std::vector<std::string> sent;
    };
    const std::vector<Case> cases{
        {"settings 401",
         {{{"path", "/TmlSettings"}, {"status", 401}}},
         Vivoda::ServiceNotAuthorized,
         {"PUT /TmlSettings"}},
        {"settings 409 goes on",
         {{{"path", "/TmlSettings"}, {"status", 409}, {"body", "x"}}},
         Vivoda::ServiceOk,
         {"PUT /TmlSettings", "SEARCH /Area", "PUT /TmlPois"}},
        {"settings not JSON",
         {{{"path", "/TmlSettings"}, {"status", 200}, {"body", "<html>"}}},
         Vivoda::ServiceFailed,
         {"PUT /TmlSettings"}},
        {"areas 500",
         {{{"path", "/Area"}, {"status", 500}}},
         Vivoda::ServiceFailed,
         {"PUT /TmlSettings", "SEARCH /Area"}},
        {"areas not an object",
         {{{"path", "/Area"}, {"status", 200}, {"body", "[1]"}}},
         Vivoda::ServiceFailed,
         {"PUT /TmlSettings", "SEARCH /Area"}},
        {"pois 503",
         {{{"path", "/TmlPois"}, {"status", 503}}},
         Vivoda::ServiceNotAvailable,
         {"PUT /TmlSettings", "SEARCH /Area", "PUT /TmlPois"}},
    };
    for (const auto& c : cases) {
        standin->reset();
        standin->addFaults(c.faults);
        pt::ptree device = fullDevice();
        EXPECT_EQ(service->syncDeviceSettings(device, false), c.result) << c.what;
        EXPECT_EQ(requests(), c.sent) << c.what;
        if (c.result != Vivoda::ServiceOk) {
            EXPECT_EQ(device.get<std::string>("tml.DeviceSettings.Units"), "Metric") << c.what;
        }
    }
    standin->reset();
    pt::ptree bare = info("device { serial S9 }");
    EXPECT_EQ(service->syncDeviceSettings(bare, false), Vivoda::ServiceOk);
    EXPECT_EQ(requests(), (std::vector<std::string>{"PUT /TmlPois"}));
    EXPECT_EQ(bodies("/TmlPois").at(0), R"({"device":{"serial":"S9"},"tml":{"WayPoints":""}})");
}

TEST_F(PellumSettings, PointNamesSurviveTheRoundTrip)
{
    const std::vector<std::string> names{"Caf\xC3\xA9", "\xE4\xB8\xAD\xE5\x9B\xBD", "a \"quoted\" name",
                                         std::string("ctl\x01") + "x"};
    pt::ptree device;
    device.put("device.serial", "S1");
    // One key per point: a JSON object keeps one member per name, so the proxy's reader would
    // fold repeated keys.
    int i = 0;
    for (const auto& n : names)
        device.add_child("tml.WayPoints.P" + std::to_string(i++), pt::ptree()).put("Name", n);
    const pt::ptree sent = device;
    ASSERT_EQ(service->syncTMLPois(device), Vivoda::ServiceOk);
    EXPECT_EQ(device, sent);
    const auto body = bodies("/TmlPois").at(0);
    EXPECT_NE(TestSupport::pythonJson(body), "<error>") << body;
    EXPECT_NE(body.find("Caf\xC3\xA9"), std::string::npos) << "UTF-8 goes out raw";
}

TEST_F(PellumSettings, TwoThreadsOnOneServiceKeepTheSerialToItsRequest)
{
    auto pois = [this] {
        for (int i = 0; i < 8; ++i) {
            pt::ptree device = info("device { serial S1 }");
            EXPECT_EQ(service->syncTMLPois(device), Vivoda::ServiceOk);
        }
    };
    auto status = [this] {
        for (int i = 0; i < 8; ++i) {
            std::string answer;
            EXPECT_EQ(service->getStatus(answer), Vivoda::ServiceOk);
        }
    };
    std::thread a(pois);
    std::thread b(status);
    a.join();
    b.join();
    const auto sent = requests();
    const auto q = queries();
    ASSERT_EQ(sent.size(), 16u);
    for (std::size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(countOf(q[i], "serial=S1"), sent[i] == "PUT /TmlPois" ? 1u : 0u) << sent[i] << " " << q[i];
}

using PellumFirmware = PellumStandinTest;

TEST_F(PellumFirmware, BodiesAndAnswers)
{
    const pt::ptree query = info("device { model ZX9 version { hardware B } }");
    pt::ptree result;
    ASSERT_EQ(service->getFirmwareVersion(result, "9.9.9", query), Vivoda::ServiceOk);
    EXPECT_EQ(result.get<std::string>("hardware.firmware.version"), "2.1.0");
    ASSERT_EQ(service->getFirmwareInfo(result, "/fw/ZX9/2.1.0"), Vivoda::ServiceOk);
    EXPECT_EQ(result.get<std::string>("firmware.binaryUri"), "/fw/ZX9/2.1.0/image");
    std::uint8_t* image = nullptr;
    std::uint32_t size = 0;
    ASSERT_EQ(service->downloadFirmware("/fw/ZX9/2.1.0/image", &image, &size), Vivoda::ServiceOk);
    std::unique_ptr<std::uint8_t[]> owned(image);
    EXPECT_EQ(std::vector<std::uint8_t>(image, image + size),
              (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(bodies("/fwservice"),
              (std::vector<std::string>{
                  R"({"service":"version","device":{"model":"ZX9","version":{"hardware":"B"}}})",
                  R"({"service":"info","uri":"\/fw\/ZX9\/2.1.0"})",
                  R"({"service":"image","uri":"\/fw\/ZX9\/2.1.0\/image"})"}));
    EXPECT_TRUE(log.contains("mpConnection->getFirmwareService OK, ret=200"));

    struct Case {
        int status;
        const char* body;
        Vivoda::ServiceCode result;
    };
    for (const Case& c :
         {Case{404, "{}", Vivoda::ServiceNotFound}, Case{500, "{}", Vivoda::ServiceFailed},
          Case{409, "{\"x\":\"1\"}", Vivoda::ServiceOk}, Case{200, "<html>", Vivoda::ServiceFailed}}) {
        standin->addFaults(nlohmann::json::array(
            {{{"path", "/fwservice"}, {"times", 1}, {"status", c.status}, {"body", c.body}}}));
        pt::ptree kept = info("keep me");
        EXPECT_EQ(service->getFirmwareInfo(kept, "u"), c.result) << c.status;
        EXPECT_EQ(kept, info("keep me")) << c.status;
    }
    EXPECT_EQ(log.count("read_json_thread_safe exception, Invalid json"), 1u);
    EXPECT_THROW(service->getFirmwareVersion(result, "", info("device { model x }")),
                 boost::property_tree::ptree_bad_path);
}

using PellumRecords = PellumStandinTest;

TEST_F(PellumRecords, RulesAndTimeline)
{
    pt::ptree rule = info("Name r Source abc");
    ASSERT_EQ(service->postRule(rule), Vivoda::ServiceOk);
    EXPECT_EQ(rule.get<std::string>("Source"), "abc");
    EXPECT_EQ(rule.get<int>("RuleId"), 1);
    EXPECT_EQ(rule.get<std::string>("SelfURI"), "/Rules/1");
    EXPECT_EQ(bodies("/Rules").at(0), R"({"Name":"r","Source":"YWJj"})");
    EXPECT_EQ(service->deleteRule("1"), Vivoda::ServiceOk);
    EXPECT_EQ(service->deleteRule("1"), Vivoda::ServiceNotFound);

    standin->addFaults(nlohmann::json::array(
        {{{"path", "/rules/private"},
          {"status", 200},
          {"body", R"({"Rules":{"Rule":{"Name":"a","Source":"YWJj"},"Other":{"Source":"YWJj"}}})"}}}));
    pt::ptree rules;
    ASSERT_EQ(service->getRules(rules, ""), Vivoda::ServiceOk);
    EXPECT_EQ(rules.get<std::string>("Rules.Rule.Source"), "abc");
    EXPECT_EQ(rules.get<std::string>("Rules.Other.Source"), "YWJj");

    standin->addFaults(nlohmann::json::array(
        {{{"path", "/timeline/private"}, {"status", 200}, {"body", R"({"Samples":{"Sample":{"a":"1"}}})"}}}));
    pt::ptree request = info("Source s StartDate 2020-01-01");
    boost::system::error_code error;
    ASSERT_EQ(service->getTimeline(request, error), Vivoda::ServiceOk);
    ASSERT_EQ(service->getTimeline(request, error), Vivoda::ServiceOk);
    EXPECT_EQ(request.count("Samples"), 1u);
    EXPECT_EQ(request.get<std::string>("Samples.Sample.a"), "1");
}

using PellumLogs = PellumStandinTest;

TEST_F(PellumLogs, UploadKeepsNothingBehind)
{
    if (!TestSupport::haveTool("unzip"))
        GTEST_SKIP() << "unzip is needed";
    TestSupport::TempDir logs;
    TestSupport::TempDir out;
    std::ofstream(logs.file("tuvaroapp.log")) << "line one\nline two\n";
    const Vivoda::ExtraFiles extra{{"EventLog_watch.txt", {'e', 'v'}}};
    ASSERT_EQ(service->sendLogs(out.path(), logs.path(), &extra), Vivoda::ServiceOk);
    EXPECT_TRUE(fs::is_empty(out.path()));
    const auto kept = standin->state()["pellum"]["archives"];
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0]["path"], "/FileUpload");
    const std::string archive = kept[0]["file"].get<std::string>();
    int status = 0;
    TestSupport::runCommand("unzip -t '" + archive + "' >/dev/null 2>&1", &status);
    EXPECT_EQ(status, 0);
    const std::string names = TestSupport::runCommand("unzip -Z1 '" + archive + "'");
    EXPECT_NE(names.find("tuvaroapp.log"), std::string::npos);
    EXPECT_NE(names.find("EventLog_watch.txt"), std::string::npos);
    fs::remove(archive);

    ASSERT_EQ(service->sendAutonomicLogs(out.path(), logs.file("tuvaroapp.log"), nullptr), Vivoda::ServiceOk);
    EXPECT_EQ(standin->state()["pellum"]["archives"][1]["path"], "/AutonomicFileUpload");
    fs::remove(standin->state()["pellum"]["archives"][1]["file"].get<std::string>());

    standin->addFaults(nlohmann::json::array({{{"path", "/FileUpload"}, {"status", 404}}}));
    EXPECT_EQ(service->sendLogs(out.path(), logs.path(), nullptr), Vivoda::ServiceFailed);
    EXPECT_TRUE(fs::is_empty(out.path()));

    const auto before = requests().size();
    EXPECT_EQ(service->sendLogs(out.path(), logs.file("missing"), nullptr), Vivoda::ServiceFailed);
    EXPECT_EQ(service->sendLogs(fs::path(), "FileUpload", true), Vivoda::ServiceFailed);
    EXPECT_EQ(requests().size(), before);

    // Without the delete flag the archive stays.
    std::ofstream(out.file("a.zip")) << "zip";
    standin->reset();
    EXPECT_EQ(service->sendLogs(out.file("a.zip"), "FileUpload", false), Vivoda::ServiceOk);
    EXPECT_TRUE(fs::exists(out.file("a.zip")));
    const auto left = standin->state();
    for (const auto& a : left["pellum"]["archives"])
        fs::remove(a["file"].get<std::string>());
}

} // namespace
