// The endpoint client's composition (query string, percent-encoding, paths), its folding of
// outcomes and its refusals, over the fake transport: nothing here needs a network.
#include <fstream>

#include <gtest/gtest.h>

#include "REST/QVConn.h"
#include "platform/http/FakeHttpTransport.h"
#include "tests/TestSupport.h"

namespace
{

using platform::http::FakeHttpTransport;
using Vivoda::QVConn;
namespace errc = boost::system::errc;

class QVConnFake : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        platform::http::setTransport(fake);
        client.setHost("http://127.0.0.1:1417");
    }
    void TearDown() override { platform::http::setTransport(nullptr); }

    std::vector<std::string> urls() const
    {
        std::vector<std::string> out;
        for (const auto& r : fake->requests())
            out.push_back(r.url);
        return out;
    }

    TestSupport::LogCapture log;
    std::shared_ptr<FakeHttpTransport> fake = std::make_shared<FakeHttpTransport>();
    QVConn client;
};

TEST(QVConnCompose, QueryString)
{
    QVConn c;
    EXPECT_EQ(c.buildParameters(false), "?");
    c.setAppkey("K");
    EXPECT_EQ(c.buildParameters(false), "?appkey=K");
    c.setAppName("Zib App");
    c.setUserkey("U");
    c.setUserEmail("a.b@c.d");
    c.setDeviceSerial("S1");
    EXPECT_EQ(c.buildParameters(false), "?appname=Zib%20App&appkey=K&userkey=U&email=a.b%40c.d&serial=S1");
    EXPECT_EQ(c.buildParameters(true), "?appname=Zib%20App&appkey=K");
    c.setAppkey("k+/=");
    c.setUserkey("u&v");
    c.setDeviceSerial("a/b?c");
    EXPECT_EQ(c.buildParameters(false),
              "?appname=Zib%20App&appkey=k%2B%2F%3D&userkey=u%26v&email=a.b%40c.d&serial=a%2Fb%3Fc");
}

TEST(QVConnCompose, PercentEncoding)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"+", "%2B"},
        {std::string(1, '\x05'), "%05"},
        {"\xFF", "%FF"},
        {"\xC3\xA9", "%C3%A9"},
        {" @\n", "%20%40%0A"},
        {std::string("a\0b", 3), "a%00b"},
        {"%", "%25"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(QVConn::encodeParameter(in), out) << testing::PrintToString(in);
}

TEST(QVConnCompose, Paths)
{
    QVConn c;
    EXPECT_EQ(c.buildURI("members/private", false), "/members/private?");
    EXPECT_EQ(c.buildURI("", false), "/?");
    EXPECT_EQ(c.buildURI("/userdevices/123", false), "/userdevices/123?");
    EXPECT_EQ(c.buildURI("https://127.0.0.1:9/x", false), "https://127.0.0.1:9/x");
    EXPECT_EQ(c.buildURI("http://127.0.0.1/x", false), "http://127.0.0.1/x");
    // "http" elsewhere means nothing.
    EXPECT_EQ(c.buildURI("/search?q=http", false), "/search?q=http?");
    EXPECT_EQ(c.buildURI("httpfoo", false), "/httpfoo?");
    EXPECT_FALSE(QVConn::isFullUrl("HTTP://x"));
}

TEST(QVConnCompose, FoldingByCondition)
{
    using boost::system::error_code;
    struct Case {
        error_code code;
        int folded;
    };
    const Case cases[] = {
        {urdl::http::make_error_code(200), 200},
        {urdl::http::make_error_code(201), 200},
        {urdl::http::make_error_code(202), 202},
        {urdl::http::make_error_code(400), 400},
        {urdl::http::make_error_code(401), 401},
        {urdl::http::make_error_code(403), 403},
        {urdl::http::make_error_code(404), 404},
        {urdl::http::make_error_code(405), 500},
        {urdl::http::make_error_code(408), 500},
        {urdl::http::make_error_code(409), 409},
        {urdl::http::make_error_code(418), 500},
        {urdl::http::make_error_code(500), 500},
        {urdl::http::make_error_code(503), 503},
        {urdl::http::make_error_code(504), 504},
        {urdl::http::make_error_code(505), 500},
        {errc::make_error_code(errc::timed_out), 408},
        {errc::make_error_code(errc::connection_refused), 503},
        {errc::make_error_code(errc::protocol_error), 503},
        {errc::make_error_code(errc::invalid_argument), 500},
        {errc::make_error_code(errc::operation_canceled), 500},
        {error_code(ETIMEDOUT, boost::system::system_category()), 500}, // a third category
    };
    for (const Case& c : cases)
        EXPECT_EQ(QVConn::makeReturnCode(c.code), c.folded)
            << c.code.category().name() << " " << c.code.value();
}

TEST_F(QVConnFake, HandleExceptionLogsTheRawCode)
{
    fake->handler = [](const auto&, const auto&) {
        FakeHttpTransport::Answer answer;
        answer.status = 201;
        answer.body = "made";
        return answer;
    };
    int status = 0;
    EXPECT_EQ(client.postMove("{}", status), Vivoda::RC_OK);
    EXPECT_EQ(status, 201);
    EXPECT_TRUE(log.contains("[] handleException, return code 201 (Created)"));
    EXPECT_FALSE(log.contains("Success (200 - OK)"));
}

TEST_F(QVConnFake, RefusedAddressesSendNothing)
{
    struct Case {
        const char* what;
        std::function<Vivoda::ReturnCode()> call;
        int code;
    };
    std::string out;
    std::unique_ptr<std::uint8_t[]> buffer;
    std::uint32_t size = 0;
    const Case cases[] = {
        {"foreign host", [&] { return client.getRoute("http://10.0.0.1:1417/routes/1", out); }, 400},
        {"foreign port", [&] { return client.getRule("http://127.0.0.1:1418/rules/1", out); }, 400},
        {"foreign scheme", [&] { return client.getRule("https://127.0.0.1:1417/rules/1", out); }, 400},
        {"user info", [&] { return client.getRoute("http://127.0.0.1:1417@evil.test/r", out); }, 400},
        {"dot dot", [&] { return client.getRoutePoints("/routes/../members/private", out); }, 400},
        {"encoded dot dot", [&] { return client.getRule("/rules/%2E%2e/x", out); }, 400},
        {"fragment", [&] { return client.deleteUri("/rules/1#x"); }, 400},
        {"blank", [&] { return client.getRule("/rules/1 2", out); }, 400},
        {"control byte", [&] { return client.getRoute("/routes/1\r\nX: y", out); }, 400},
        {"query where identity follows", [&] { return client.getRule("/rules/1?a=b", out); }, 400},
        {"relative without slash", [&] { return client.getRoute("routes/1", out); }, 400},
        {"poll to another host", [&] { return client.getAcceptedRequestStatus("https://evil.test/p", out); },
         400},
        {"firmware path", [&] { return client.getFirmwareInfo("../members/private", out); }, 400},
        {"download elsewhere", [&] { return client.downloadFile("https://evil.test/fw.bin", buffer, size); },
         400},
        {"fragment in extra parameters",
         [&] { return client.updateWithJson("/proxy/settings", "{}", out, "a=1#b"); }, 400},
    };
    for (const Case& c : cases) {
        log.clear();
        EXPECT_EQ(c.call(), c.code) << c.what;
        EXPECT_TRUE(log.contains("refused")) << c.what;
    }
    EXPECT_TRUE(urls().empty());
    EXPECT_TRUE(out.empty());
}

TEST_F(QVConnFake, PlainHttpOnlyToThisMachine)
{
    std::string out;
    for (const char* host : {"http://10.1.2.3:80", "http://service.qovelo.invalid", "http://127.0.0.2:1417",
                             "HTTP://example.org", "http://[::2]:80"}) {
        client.setHost(host);
        EXPECT_EQ(client.getMember(out), Vivoda::RC_UNAVAILABLE) << host;
    }
    EXPECT_TRUE(urls().empty());
    for (const char* host :
         {"http://127.0.0.1:9", "http://localhost:9", "http://[::1]:9", "https://example.org"}) {
        client.setHost(host);
        EXPECT_EQ(client.getMember(out), Vivoda::RC_OK) << host;
    }
    EXPECT_EQ(urls().size(), 4u);
    // The polling client has no host: the full address decides.
    QVConn poller;
    EXPECT_EQ(poller.getAcceptedRequestStatus("http://192.0.2.1/poll/1", out), Vivoda::RC_UNAVAILABLE);
    EXPECT_EQ(urls().size(), 4u);
}

TEST_F(QVConnFake, SameOriginFullUrlIsRequestedAsItStands)
{
    client.setAppkey("K");
    std::string out;
    EXPECT_EQ(client.getRoute("http://127.0.0.1:1417/routes/7", out), Vivoda::RC_OK);
    EXPECT_EQ(client.getAcceptedRequestStatus("http://127.0.0.1:1417/poll/3?x=1", out), Vivoda::RC_OK);
    EXPECT_EQ(client.getAcceptedRequestStatus("/poll/4?x=1", out), Vivoda::RC_OK);
    EXPECT_EQ(urls(),
              (std::vector<std::string>{"http://127.0.0.1:1417/routes/7", "http://127.0.0.1:1417/poll/3?x=1",
                                        "http://127.0.0.1:1417/poll/4?x=1"}));
    EXPECT_EQ(client.getHost(), "http://127.0.0.1:1417");
}

TEST_F(QVConnFake, SgeeFileSendsNothing)
{
    std::string out = "kept";
    EXPECT_EQ(client.getSgeeFile("/sgee", out), Vivoda::RC_SERVER_ERROR);
    EXPECT_EQ(out, "kept");
    EXPECT_TRUE(urls().empty());
}

// Every inserted value comes back unchanged through Python's reading of the URL, and a serial with
// "/" and "?" stays one path segment.
TEST_F(QVConnFake, PythonReadsEveryValueBack)
{
    if (!TestSupport::haveTool("python3"))
        GTEST_SKIP() << "python3 is needed";
    const std::vector<std::string> values = {"a/b?c", "x&y=z", "+ %",     "\xC3\xA9t\xC3\xA9",
                                             "#frag", "..",    "\x01\x7F"};
    std::vector<std::string> sent;
    for (const std::string& v : values) {
        client.setAppkey(v);
        client.setUserkey(v);
        client.setUserEmail(v);
        std::string out;
        EXPECT_EQ(client.getUserdevice(v, v, v, out, true, false), Vivoda::RC_OK);
    }
    const auto all = urls();
    ASSERT_EQ(all.size(), values.size());
    const std::string script = ::testing::TempDir() + "zib_qvconn_urls.py";
    {
        std::ofstream py(script);
        py << "import sys, urllib.parse\n"
              "for line in sys.stdin.read().split('\\n')[:-1]:\n"
              "    u = urllib.parse.urlsplit(line)\n"
              "    segs = u.path.split('/')\n"
              "    q = urllib.parse.parse_qs(u.query, keep_blank_values=True)\n"
              "    vals = [urllib.parse.unquote(segs[2], errors='surrogateescape')] + [q[k][0] for k in "
              "('appkey','userkey','email','model','eswversion')]\n"
              "    print(len(segs), ' '.join(v.encode('utf-8','surrogateescape').hex() for v in vals))\n";
    }
    const std::string input = ::testing::TempDir() + "zib_qvconn_urls.txt";
    {
        std::ofstream in(input, std::ios::binary);
        for (const auto& u : all)
            in << u << "\n";
    }
    int status = 0;
    const std::string result = TestSupport::runCommand("python3 " + script + " < " + input, &status);
    ASSERT_EQ(status, 0) << result;
    std::istringstream lines(result);
    for (const std::string& v : values) {
        std::string hex;
        for (unsigned char c : v) {
            static const char* const kHex = "0123456789abcdef";
            hex += kHex[c >> 4];
            hex += kHex[c & 15];
        }
        std::string line;
        std::getline(lines, line);
        EXPECT_EQ(line, "3 " + hex + " " + hex + " " + hex + " " + hex + " " + hex + " " + hex)
            << testing::PrintToString(v);
    }
}

} // namespace
