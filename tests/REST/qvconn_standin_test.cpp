// The endpoint client against the loopback stand-in of the service, over http and https: the
// request each endpoint sends (as the stand-in logged it), the answers, the folded outcomes and
// the refusals. No key or e-mail address may reach the debug log.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "QoveloStandin.h"
#include "REST/QVConn.h"
#include "tests/TestSupport.h"

namespace
{

using Vivoda::QVConn;
using Vivoda::ReturnCode;
using zibtest::QoveloStandin;

class QVConnStandin : public ::testing::TestWithParam<bool>
{
  protected:
    void SetUp() override
    {
        // Skips, rather than fails, when a tool is missing; only the https run (parameter true)
        // also needs openssl.
        zibtest::clearProxyEnvironment();
        if (!TestSupport::haveTool("python3"))
            GTEST_SKIP() << "python3 is needed for the service stand-in";
        if (GetParam() && !TestSupport::haveTool("openssl"))
            GTEST_SKIP() << "openssl is needed for the test authority";
        standin = std::make_unique<QoveloStandin>(GetParam());
        ASSERT_TRUE(standin->running()) << "the stand-in did not start";
        standin->configure(client);
    }
    // The e-mail is also checked in its percent-encoded form, because that is how it travels in
    // each query.
    void TearDown() override
    {
        // Whatever the test did, no secret of the identity reached the debug log.
        for (const std::string& secret :
             {std::string(QoveloStandin::kAppKey), std::string(QoveloStandin::kUserKey),
              std::string(QoveloStandin::kEmail), QVConn::encodeParameter(QoveloStandin::kEmail)})
            EXPECT_FALSE(log.contains(secret)) << secret;
        // setTimeLimits is static and StallGives408AndLeavesTheStatus shortens it, so it is reset
        // here; otherwise later tests would inherit the 1.5 second silence limit.
        Vivoda::WebConnection::setTimeLimits(Vivoda::TransportTimeLimits{});
        standin.reset();
    }

    // The one request the stand-in logged since the last reset.
    nlohmann::json onlyRequest()
    {
        // The EXPECT records a failure but lets the test go on; an empty log yields an empty
        // object, so callers never index past the end.
        const auto requests = standin->requestLog();
        EXPECT_EQ(requests.size(), 1u) << requests.dump();
        return requests.empty() ? nlohmann::json::object() : requests.back();
    }
    // "METHOD path?query" of the one logged request.
    std::string requestLine()
    {
        const auto r = onlyRequest();
        // With no logged request this returns an empty string, which then fails the caller's
        // comparison instead of throwing.
        if (r.empty())
            return "";
        return r["method"].get<std::string>() + " " + r["target"].get<std::string>();
    }
    // The query prefix for user-level endpoints, in the order the client sends it, with the e-mail
    // percent-encoded as the client encodes it.
    std::string identity() const
    {
        return std::string("appname=zibtest&appkey=") + QoveloStandin::kAppKey +
               "&userkey=" + QoveloStandin::kUserKey +
               "&email=" + QVConn::encodeParameter(QoveloStandin::kEmail);
    }
    // The prefix for firmware and download endpoints: application name and key, with no user key
    // or e-mail.
    std::string appIdentity() const
    {
        return std::string("appname=zibtest&appkey=") + QoveloStandin::kAppKey;
    }

    TestSupport::LogCapture log;
    std::unique_ptr<QoveloStandin> standin;
    QVConn client;
};

// The lambda turns the bool parameter into the name suffixes "http" and "https".
INSTANTIATE_TEST_SUITE_P(Transport, QVConnStandin, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "https" : "http"; });

TEST_P(QVConnStandin, UserDeviceRequestLines)
{
    std::string out;
    QVConn anonymous;
    anonymous.setHost(standin->base());
    // The fifth flag true asks for all settings and omits onlychangedsettings. The sixth flag
    // gives includeallcustommodes, which is sent even when false.
    EXPECT_EQ(anonymous.getUserdevice("123", "", "", out, true, false), Vivoda::RC_UNAUTHORIZED);
    EXPECT_EQ(requestLine(), "GET /userdevices/123?&includeallcustommodes=false");

    standin->reset();
    // Fifth flag false adds onlychangedsettings=true. An empty model is left out, while a
    // non-empty version is sent as eswversion.
    EXPECT_EQ(client.getUserdevice("123", "", "2.1.0", out, false, true), Vivoda::RC_OK);
    EXPECT_EQ(requestLine(), "GET /userdevices/123?" + identity() +
                                 "&onlychangedsettings=true&includeallcustommodes=true&eswversion=2.1.0");

    standin->reset();
    EXPECT_EQ(client.getUserdevice("1234567890", "Ostrel", "1.5.4", out, true, true), Vivoda::RC_OK);
    EXPECT_EQ(requestLine(), "GET /userdevices/1234567890?" + identity() +
                                 "&includeallcustommodes=true&model=Ostrel&eswversion=1.5.4");
    const auto full = nlohmann::json::parse(out);
    EXPECT_TRUE(full["Settings"].contains("MaxHR"));

    // There is no reset before this call, since only the answer is checked. Asking for changed
    // settings only returns the two changed entries, not the full set.
    EXPECT_EQ(client.getUserdevice("1234567890", "Ostrel", "", out, false, false), Vivoda::RC_OK);
    const auto changed = nlohmann::json::parse(out);
    EXPECT_EQ(changed["Settings"].size(), 2u) << out; // the changed ones only
    EXPECT_EQ(changed["RouteURIs"], "/routes/1");
    EXPECT_EQ(changed["Waypoints"].size(), 1u);

    // An unknown serial is answered 404, which folds to RC_NOT_FOUND.
    EXPECT_EQ(client.getUserdevice("999", "", "", out, true, false), Vivoda::RC_NOT_FOUND);
}

TEST_P(QVConnStandin, SerialIsOnePathSegment)
{
    // Setting the device serial makes the client add a serial parameter to the query, checked
    // below in the same encoding.
    client.setDeviceSerial("a/b?c");
    std::string out;
    EXPECT_EQ(client.getUserdevice("a/b?c", "", "", out, true, false), Vivoda::RC_NOT_FOUND);
    const auto r = onlyRequest();
    // The '/' and '?' are percent-encoded, so the serial stays one path segment and does not split
    // the path or start the query.
    EXPECT_EQ(r["path"], "/userdevices/a%2Fb%3Fc");
    EXPECT_NE(r["query"].get<std::string>().find("&serial=a%2Fb%3Fc&"), std::string::npos);
}

TEST_P(QVConnStandin, UserDeviceWrites)
{
    std::string out = "before";
    // 201 Created folds to 200; the body of a 201 does not reach out.
    EXPECT_EQ(client.postUserdevice(R"({"Serial":"555","Model":"Ostrel"})", out), Vivoda::RC_OK);
    EXPECT_EQ(out, "before");
    // The POST goes to the collection path with a trailing slash.
    EXPECT_EQ(requestLine(), "POST /userdevices/?" + identity());
    // A second post with the same serial is answered 409; a body with no serial, or one that is
    // not JSON, is answered 400.
    EXPECT_EQ(client.postUserdevice(R"({"Serial":"555"})", out), Vivoda::RC_CONFLICT);
    EXPECT_EQ(client.postUserdevice(R"({"Model":"Ostrel"})", out), Vivoda::RC_BAD_REQUEST);
    EXPECT_EQ(client.postUserdevice("not json", out), Vivoda::RC_BAD_REQUEST);

    standin->reset();
    EXPECT_EQ(client.updateUserdevice("1234567890", R"({"Name":"Renamed"})", out), Vivoda::RC_OK);
    EXPECT_EQ(requestLine(), "PUT /userdevices/1234567890?" + identity() + "&resetchangedsettings=true");
    EXPECT_EQ(nlohmann::json::parse(out)["Name"], "Renamed");
    EXPECT_EQ(standin->state()["userdevices"]["1234567890"]["ChangedSettings"].size(), 0u);
}

TEST_P(QVConnStandin, RulesPlanAndMember)
{
    std::string out;
    int status = 0;
    // An empty type leaves the type parameter out; "Lap pace" is sent as Lap%20pace.
    EXPECT_EQ(client.getRules(out, ""), Vivoda::RC_OK);
    EXPECT_EQ(requestLine(), "GET /rules/private?" + identity());
    standin->reset();
    EXPECT_EQ(client.getRules(out, "Lap pace"), Vivoda::RC_OK);
    EXPECT_EQ(requestLine(), "GET /rules/private?" + identity() + "&type=Lap%20pace");

    standin->reset();
    EXPECT_EQ(client.getRule("/rules/4711", out), Vivoda::RC_OK);
    EXPECT_EQ(nlohmann::json::parse(out)["Name"], "Lap pace");
    // The debug log masks the key and e-mail values as *** while keeping the parameter names.
    EXPECT_TRUE(
        log.contains("[] getRule, from URI /rules/4711?appname=zibtest&appkey=***&userkey=***&email=***"));

    // postRule reports the raw HTTP status: 201 for a new name, then 409 for the same name again.
    EXPECT_EQ(client.postRule(R"({"Name":"New rule"})", status, out), Vivoda::RC_OK);
    EXPECT_EQ(status, 201);
    EXPECT_EQ(client.postRule(R"({"Name":"New rule"})", status, out), Vivoda::RC_CONFLICT);
    EXPECT_EQ(status, 409);
    // On a refusal, out starts with this prefix rather than holding the bare server body.
    EXPECT_EQ(out.rfind("Vivoda: server complained: ", 0), 0u) << out;
    standin->reset();
    EXPECT_EQ(client.deleteUri("/rules/4711"), Vivoda::RC_OK);
    EXPECT_EQ(requestLine(), "DELETE /rules/4711?" + identity());
    // Deleting the same rule twice gives 404 the second time.
    EXPECT_EQ(client.deleteUri("/rules/4711"), Vivoda::RC_NOT_FOUND);

    standin->reset();
    // startdate, enddate and maxcount are always sent, even when empty, while activitynamelanguage
    // is only sent when it is non-empty.
    EXPECT_EQ(client.getTrainingPlan("2016-05-01", "2016-05-03", "", "", out), Vivoda::RC_OK);
    EXPECT_EQ(requestLine(), "GET /training/plannedtrainingprogram/plannedtrainingprogrammoves?" +
                                 identity() + "&startdate=2016-05-01&enddate=2016-05-03&maxcount=");
    EXPECT_EQ(nlohmann::json::parse(out).size(), 1u);
    standin->reset();
    EXPECT_EQ(client.getTrainingPlan("", "", "1", "fr", out), Vivoda::RC_OK);
    EXPECT_EQ(requestLine(), "GET /training/plannedtrainingprogram/plannedtrainingprogrammoves?" +
                                 identity() + "&startdate=&enddate=&maxcount=1&activitynamelanguage=fr");

    standin->reset();
    EXPECT_EQ(client.getMember(out), Vivoda::RC_OK);
    EXPECT_EQ(requestLine(), "GET /members/private?" + identity());
    EXPECT_TRUE(nlohmann::json::parse(out).contains("HRZones"));
}

TEST_P(QVConnStandin, FirmwareEndpointsCarryTheApplicationIdentityOnly)
{
    // Although a serial is set, the firmware queries below carry neither the serial nor the user
    // identity.
    client.setDeviceSerial("1234567890");
    std::string out;
    EXPECT_EQ(client.getFirmwareVersion("Ostrel", "B", "", out), Vivoda::RC_OK);
    EXPECT_EQ(requestLine(), "GET /devices/Ostrel/B?" + appIdentity() + "&maxfirmwareversion=9.9.9");
    EXPECT_EQ(nlohmann::json::parse(out)["Versions"].size(), 2u);

    standin->reset();
    EXPECT_EQ(client.getFirmwareInfo("firmware/ostrel-1.6.2", out), Vivoda::RC_OK);
    EXPECT_EQ(requestLine(), "GET /devices/firmware/ostrel-1.6.2?" + appIdentity());

    std::unique_ptr<std::uint8_t[]> buffer;
    std::uint32_t size = 0;
    standin->reset();
    // A relative path gets the application identity appended.
    EXPECT_EQ(client.downloadFile("/firmware/ostrel-1.6.2.bin", buffer, size), Vivoda::RC_OK);
    EXPECT_EQ(requestLine(), "GET /firmware/ostrel-1.6.2.bin?" + appIdentity());
    ASSERT_EQ(size, 4096u);
    EXPECT_EQ(buffer[5], 35);

    standin->reset();
    buffer.reset();
    EXPECT_EQ(client.downloadFile(standin->base() + "/firmware/ostrel-1.6.2.bin", buffer, size),
              Vivoda::RC_OK);
    EXPECT_EQ(requestLine(), "GET /firmware/ostrel-1.6.2.bin");
    EXPECT_EQ(size, 4096u);
    // A missing file is answered 404, which folds to RC_NOT_FOUND.
    EXPECT_EQ(client.downloadFile("/firmware/none.bin", buffer, size), Vivoda::RC_NOT_FOUND);
}

TEST_P(QVConnStandin, MovesRoutesAndTimeline)
{
    int status = -1;
    // The raw 201 reaches status; the log records it under handleException, not as a success line.
    EXPECT_EQ(client.postMove(R"({"Activity":"Run","Distance":10000})", status), Vivoda::RC_OK);
    EXPECT_EQ(status, 201);
    EXPECT_EQ(requestLine(), "POST /moves/?" + identity());
    EXPECT_TRUE(log.contains("[] handleException, return code 201 (Created)"));
    EXPECT_FALSE(log.contains("postMove, Success (200 - OK)"));
    EXPECT_EQ(standin->state()["moves"].size(), 1u);

    std::string out;
    standin->reset();
    EXPECT_EQ(client.getRoute("/routes/1", out), Vivoda::RC_OK);
    EXPECT_EQ(requestLine(), "GET /routes/1?" + identity());
    EXPECT_EQ(nlohmann::json::parse(out)["RoutePointsURI"], "/routes/1/points");
    standin->reset();
    EXPECT_EQ(client.getRoutePoints("/routes/1/points", out), Vivoda::RC_OK);
    // Route points always carry compressdata, type and maxpoints after the identity.
    EXPECT_EQ(requestLine(),
              "GET /routes/1/points?" + identity() + "&compressdata=true&type=routepoints&maxpoints=1000");
    EXPECT_TRUE(nlohmann::json::parse(out).contains("CompressedRoutePoints"));
    // An address in the service's answer may be a full URL on the same server.
    standin->reset();
    EXPECT_EQ(client.getRoute(standin->base() + "/routes/1", out), Vivoda::RC_UNAUTHORIZED);
    EXPECT_EQ(requestLine(), "GET /routes/1");

    boost::system::error_code error;
    standin->reset();
    EXPECT_EQ(client.postTimeline(R"([{"TimeISO8601":"2016-03-02T10:00:00","Source":"Zunt"}])", error, out),
              Vivoda::RC_OK);
    EXPECT_EQ(requestLine(), "POST /timeline/?" + identity());
    EXPECT_EQ(error, urdl::http::make_error_code(201));
    EXPECT_EQ(client.postTimeline(R"({"Source":"Zunt"})", error, out), Vivoda::RC_BAD_REQUEST);
    EXPECT_EQ(error, urdl::http::make_error_code(400));

    standin->reset();
    // The two empty arguments are left out of the query; the colons of the end date are sent as
    // %3A.
    EXPECT_EQ(client.getTimeline("", "", "2016-03-01T23:59:59", error, out), Vivoda::RC_OK);
    EXPECT_EQ(requestLine(), "GET /timeline/private?" + identity() + "&enddate=2016-03-01T23%3A59%3A59");
    EXPECT_EQ(error, urdl::http::make_error_code(200));
    EXPECT_EQ(nlohmann::json::parse(out).size(), 1u);
}

TEST_P(QVConnStandin, CallerAddressedRequests)
{
    client.setDeviceSerial("1234567890");
    std::string out;
    EXPECT_EQ(client.getStatus("/proxy/status", out), Vivoda::RC_OK);
    // Caller-supplied paths get the identity and the device serial appended.
    EXPECT_EQ(requestLine(), "GET /proxy/status?" + identity() + "&serial=1234567890");

    standin->reset();
    EXPECT_EQ(client.getBinarySettings("/proxy/binarysettings", "", R"({"Area":1})", out), Vivoda::RC_OK);
    // The SEARCH method is used. The empty second argument shows up as a second, empty serial
    // parameter after the device serial.
    EXPECT_EQ(requestLine(), "SEARCH /proxy/binarysettings?" + identity() + "&serial=1234567890&serial=");
    EXPECT_FALSE(log.contains("AQID")); // the answer is logged by its length only

    standin->reset();
    // The text overload of getFirmwareService logs that it was called, but not the answer body.
    EXPECT_EQ(client.getFirmwareService("/proxy/firmware", "{}", out), Vivoda::RC_OK);
    EXPECT_TRUE(nlohmann::json::parse(out).contains("Ostrel/B"));
    EXPECT_TRUE(log.contains("QVConn::getFirmwareService() called."));
    EXPECT_FALSE(log.contains("Ostrel/B"));
    std::unique_ptr<std::uint8_t[]> buffer;
    std::uint32_t size = 0;
    EXPECT_EQ(
        client.getFirmwareService("/proxy/firmware/image", R"({"Image":"ostrel-1.6.2.bin"})", buffer, size),
        Vivoda::RC_OK);
    EXPECT_EQ(size, 4096u);
    // An unknown image name gives 404, and it is logged as a VivodaException.
    EXPECT_EQ(client.getFirmwareService("/proxy/firmware/image", R"({"Image":"x"})", buffer, size),
              Vivoda::RC_NOT_FOUND);
    EXPECT_TRUE(log.contains("VivodaException: Not Found"));

    standin->reset();
    // The extra query string is appended verbatim after the serial.
    EXPECT_EQ(client.updateWithJson("/proxy/settings", R"({"A":1})", out, "a=1&b=2"), Vivoda::RC_OK);
    EXPECT_EQ(requestLine(), "PUT /proxy/settings?" + identity() + "&serial=1234567890&a=1&b=2");

    standin->reset();
    EXPECT_EQ(client.postJson("/proxy/moves", R"({"Activity":"Run"})", out), Vivoda::RC_OK);
    // An array body is refused with 400, and out carries the complaint prefix.
    EXPECT_EQ(client.postJson("/proxy/moves", "[1]", out), Vivoda::RC_BAD_REQUEST);
    EXPECT_EQ(out.rfind("Vivoda: server complained: ", 0), 0u) << out;

    TestSupport::TempDir dir{"zib_upload_"}; // the http and https runs may overlap
    const std::string file = dir.file("upload.bin");
    std::ofstream(file, std::ios::binary) << std::string(3000, 'x');
    standin->reset();
    EXPECT_EQ(client.uploadFile("/proxy/upload", file, out), Vivoda::RC_OK);
    EXPECT_EQ(out, "3000");
    // The overload with a query string appends it after the serial. No reset was done between the
    // two uploads, so the log holds both.
    EXPECT_EQ(client.uploadFile("/proxy/upload", "model=Ostrel&swversion=1.5.4", file, out), Vivoda::RC_OK);
    const auto requests = standin->requestLog();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]["query"], identity() + "&serial=1234567890&model=Ostrel&swversion=1.5.4");
}

// A 202 answer names a poll address; a fresh client without host or identity fetches it exactly.
TEST_P(QVConnStandin, AcceptedRequestChain)
{
    standin->addFaults(nlohmann::json::array({{{"path", "/proxy/moves"}, {"accepted", 2}}}));
    std::string out;
    EXPECT_EQ(client.postJson("/proxy/moves", R"({"Activity":"Run"})", out), Vivoda::RC_ACCEPTED);
    const auto accepted = nlohmann::json::parse(out);
    const std::string address = accepted["URL"];
    EXPECT_EQ(accepted["ETC"], 0);

    // A bare client with no host or identity must use the full address from the 202 answer as it
    // is.
    QVConn poller;
    std::vector<int> statuses;
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(poller.getAcceptedRequestStatus(address, out), Vivoda::RC_OK);
        const int status = nlohmann::json::parse(out)["QV_HTTP_Status"];
        statuses.push_back(status);
        if (QVConn::makeReturnCode(urdl::http::make_error_code(status)) != Vivoda::RC_ACCEPTED)
            break;
    }
    EXPECT_EQ(statuses, (std::vector<int>{202, 201}));
    const auto requests = standin->requestLog();
    // The three requests are the post and two polls. The poll target, added to base(), must equal
    // the given address, so the client neither rewrote it nor added a query.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(standin->base() + requests[1]["target"].get<std::string>(), address); // unchanged
}

TEST_P(QVConnStandin, Outcomes)
{
    boost::system::error_code error;
    std::string out;
    // Each fault applies once, and faults on the same path are used up in the order listed.
    standin->addFaults(nlohmann::json::array({
        {{"path", "/timeline/"}, {"times", 1}, {"status", 200}, {"body", "{\"Saved\":1}"}},
        {{"path", "/timeline/"}, {"times", 1}, {"status", 202}, {"body", "{\"Queued\":1}"}},
        {{"path", "/members/private"}, {"times", 1}, {"status", 405}},
        {{"path", "/members/private"}, {"times", 1}, {"status", 408}},
        {{"path", "/members/private"}, {"times", 1}, {"status", 503}},
    }));
    // A plain 200 on the timeline post is reported as 201 with RC_OK, and its body does reach out.
    EXPECT_EQ(client.postTimeline("[]", error, out), Vivoda::RC_OK);
    EXPECT_EQ(error, urdl::http::make_error_code(201));
    EXPECT_EQ(out, "{\"Saved\":1}");
    EXPECT_EQ(client.postTimeline("[]", error, out), Vivoda::RC_ACCEPTED);
    EXPECT_EQ(error, urdl::http::make_error_code(202));
    EXPECT_EQ(out, "{\"Queued\":1}");
    // 405 and 408 both fold to RC_SERVER_ERROR, while 503 folds to RC_UNAVAILABLE; the 408 is
    // still logged with its code.
    EXPECT_EQ(client.getMember(out), Vivoda::RC_SERVER_ERROR);
    EXPECT_EQ(client.getMember(out), Vivoda::RC_SERVER_ERROR);
    EXPECT_EQ(client.getMember(out), Vivoda::RC_UNAVAILABLE);
    EXPECT_TRUE(log.contains("[] handleException, return code 408 ("));

    QVConn wrongKey;
    standin->configure(wrongKey);
    // Changing only the user key after configure() gets 401 on a user endpoint. A wrong
    // application key also gets 401 on the firmware endpoint, which checks only the application
    // identity.
    wrongKey.setUserkey("someone-else");
    EXPECT_EQ(wrongKey.getMember(out), Vivoda::RC_UNAUTHORIZED);
    wrongKey.setAppkey("other-app");
    EXPECT_EQ(wrongKey.getFirmwareVersion("Ostrel", "B", "", out), Vivoda::RC_UNAUTHORIZED);

    QVConn refused;
    // Nothing listens on the unused port, so the failed connection folds to RC_UNAVAILABLE.
    refused.setHost(std::string(GetParam() ? "https" : "http") +
                    "://127.0.0.1:" + std::to_string(zibtest::unusedPort()));
    EXPECT_EQ(refused.getMember(out), Vivoda::RC_UNAVAILABLE);
}

// A late, trickling answer is still a whole answer: no time-out applies while bytes come.
TEST_P(QVConnStandin, SlowButSteadyAnswerArrives)
{
    // The answer starts after 300 ms and then arrives in pieces every 5 ms, so a silence limit
    // never fires.
    standin->addFaults(
        nlohmann::json::array({{{"path", "/members/private"}, {"delay_ms", 300}, {"trickle_ms", 5}}}));
    std::string out;
    EXPECT_EQ(client.getMember(out), Vivoda::RC_OK);
    EXPECT_TRUE(nlohmann::json::parse(out).contains("HRZones")) << out;
}

// The only time-out test: a stalled answer with a short silence limit.
TEST_P(QVConnStandin, StallGives408AndLeavesTheStatus)
{
    Vivoda::TransportTimeLimits limits;
    // Only the silence limit for text answers is shortened. The 20-second stall below exceeds it
    // many times over, so the outcome does not depend on timing noise.
    limits.text = std::chrono::milliseconds(1500);
    Vivoda::WebConnection::setTimeLimits(limits);
    // A fresh client is created after the limits are set.
    QVConn slow;
    standin->configure(slow);
    standin->addFaults(nlohmann::json::array({{{"path", "/moves/"}, {"stall", true}, {"stall_ms", 20000}}}));
    int status = 77;
    EXPECT_EQ(slow.postMove(R"({"Activity":"Run"})", status), Vivoda::RC_TIMEOUT);
    // No answer arrived, so status keeps the caller's value of 77 instead of being overwritten.
    EXPECT_EQ(status, 77);
}

TEST_P(QVConnStandin, RefusedAddressesReachNoServer)
{
    std::string out;
    std::unique_ptr<std::uint8_t[]> buffer;
    std::uint32_t size = 0;
    const std::string other =
        std::string(GetParam() ? "https" : "http") + "://localhost:" + std::to_string(standin->port());
    EXPECT_EQ(client.getRoute(other + "/routes/1", out), Vivoda::RC_BAD_REQUEST); // another host name
    EXPECT_EQ(client.getRoute("http://192.0.2.7/routes/1", out), Vivoda::RC_BAD_REQUEST);
    // A path with ".." is refused before any request is sent.
    EXPECT_EQ(client.getRoutePoints("/routes/../members/private", out), Vivoda::RC_BAD_REQUEST);
    EXPECT_EQ(client.downloadFile("https://192.0.2.7/fw.bin", buffer, size), Vivoda::RC_BAD_REQUEST);
    QVConn plain;
    // A host set directly by the caller is contacted; this one cannot be reached, so the result is
    // RC_UNAVAILABLE.
    plain.setHost("http://192.0.2.7:" + std::to_string(standin->port()));
    EXPECT_EQ(plain.getMember(out), Vivoda::RC_UNAVAILABLE);
    EXPECT_TRUE(standin->requestLog().empty());
    EXPECT_TRUE(out.empty());
}

} // namespace

namespace
{

// Each malformed answer of the stand-in on every endpoint: a clean failure code (or 200 for a
// well-formed answer with a body that is not JSON, which the client does not read).
TEST_P(QVConnStandin, MalformedAnswersOnEveryEndpoint)
{
    // A directory of its own: the http and https runs of this test may run at the same time.
    TestSupport::TempDir dir{"zib_upload_malformed_"};
    const std::string file = dir.file("upload.bin");
    // The uploaded file holds a small JSON body, so the upload is a well-formed request and only
    // the answer is malformed.
    std::ofstream(file, std::ios::binary) << R"({"Activity":"Run"})";
    for (const char* kind : {"garbage", "truncated", "no_status", "bad_json"}) {
        // The reset at the start of each kind means the log count checked below covers only this
        // kind's calls.
        standin->reset();
        // The "*" path with no times count bends the answer to every request during this kind.
        standin->addFaults(nlohmann::json::array({{{"path", "*"}, {"malformed", kind}}}));
        std::string out;
        int status = 0;
        boost::system::error_code error;
        std::unique_ptr<std::uint8_t[]> buffer;
        std::uint32_t size = 0;
        // Each entry pairs a name, used in failure messages, with a call that writes into the
        // shared locals above.
        const std::vector<std::pair<const char*, std::function<ReturnCode()>>> calls = {
            {"downloadFile", [&] { return client.downloadFile("/firmware/ostrel-1.6.2.bin", buffer, size); }},
            {"getFirmwareInfo", [&] { return client.getFirmwareInfo("firmware/ostrel-1.6.2", out); }},
            {"getFirmwareVersion", [&] { return client.getFirmwareVersion("Ostrel", "B", "", out); }},
            {"getFirmwareService", [&] { return client.getFirmwareService("/proxy/firmware", "{}", out); }},
            {"getFirmwareService binary",
             [&] { return client.getFirmwareService("/proxy/firmware/image", "{}", buffer, size); }},
            {"getUserdevice", [&] { return client.getUserdevice("123", "", "", out, true, true); }},
            {"postUserdevice", [&] { return client.postUserdevice(R"({"Serial":"9"})", out); }},
            {"updateUserdevice", [&] { return client.updateUserdevice("123", "{}", out); }},
            {"postMove", [&] { return client.postMove(R"({"Activity":"Run"})", status); }},
            {"getRoute", [&] { return client.getRoute("/routes/1", out); }},
            {"getRoutePoints", [&] { return client.getRoutePoints("/routes/1/points", out); }},
            {"getRule", [&] { return client.getRule("/rules/4711", out); }},
            {"getRules", [&] { return client.getRules(out, ""); }},
            {"postRule", [&] { return client.postRule(R"({"Name":"n"})", status, out); }},
            {"getStatus", [&] { return client.getStatus("/proxy/status", out); }},
            {"getBinarySettings",
             [&] { return client.getBinarySettings("/proxy/binarysettings", "1", "{}", out); }},
            {"updateWithJson", [&] { return client.updateWithJson("/proxy/settings", "{}", out, ""); }},
            {"postJson", [&] { return client.postJson("/proxy/moves", "{}", out); }},
            {"getTrainingPlan", [&] { return client.getTrainingPlan("", "", "", "", out); }},
            {"getMember", [&] { return client.getMember(out); }},
            {"uploadFile", [&] { return client.uploadFile("/proxy/upload", file, out); }},
            {"deleteUri", [&] { return client.deleteUri("/rules/4711"); }},
            {"postTimeline", [&] { return client.postTimeline("[]", error, out); }},
            {"getTimeline", [&] { return client.getTimeline("", "", "", error, out); }},
            {"getAcceptedRequestStatus", [&] { return client.getAcceptedRequestStatus("/poll/1", out); }},
        };
        for (const auto& [name, call] : calls) {
            const ReturnCode code = call();
            // With bad_json the status line is well formed, so every endpoint reports RC_OK.
            if (std::string(kind) == "bad_json")
                EXPECT_EQ(code, Vivoda::RC_OK) << kind << " " << name;
            else
                EXPECT_TRUE(code == Vivoda::RC_SERVER_ERROR || code == Vivoda::RC_UNAVAILABLE ||
                            code == Vivoda::RC_TIMEOUT)
                    << kind << " " << name << " " << code;
        }
        EXPECT_EQ(standin->requestLog().size(), calls.size()) << kind;
    }
}

} // namespace
