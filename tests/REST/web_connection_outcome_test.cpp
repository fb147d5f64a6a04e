// The outcome of every kind of answer: success, HTTP statuses, refused connections, silence,
// trickles, abrupt closes, TLS failures, invalid URLs; and the log lines that go with them.
#include <chrono>

#include "RestTestSupport.h"

using namespace zibtest;
using Vivoda::WebConnection;
namespace errc = boost::system::errc;
using namespace std::chrono_literals;

namespace
{

struct OutcomeCollect : Vivoda::DownloadCallback {
    std::string body;
    std::size_t largestChunk = 0;
    int completed = 0;
    void dataReceived(const std::uint8_t* b, std::uint32_t n) override
    {
        body.append(reinterpret_cast<const char*>(b), n);
        largestChunk = std::max<std::size_t>(largestChunk, n);
    }
    void dataCompleted() override { ++completed; }
};

// Short limits for one test; the production values come back afterwards.
struct ShortLimits {
    explicit ShortLimits(std::chrono::milliseconds text, std::chrono::milliseconds binary)
    {
        WebConnection::setTimeLimits({text, binary});
    }
    ~ShortLimits() { WebConnection::setTimeLimits({}); }
};

// Percent-encodes the reserved characters of a URL put into a query value.
std::string enc(const std::string& s)
{
    std::string out;
    for (char c : s) {
        if (c == ':' || c == '/' || c == '?' || c == '=' || c == '&') {
            char b[4];
            std::snprintf(b, sizeof b, "%%%02X", static_cast<unsigned char>(c));
            out += b;
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

TEST_F(RestTest, TextRequestOutcomes)
{
    WebConnection conn(server->base());
    EXPECT_EQ(conn.get("/status/200?body=hello"), "hello");
    EXPECT_EQ(conn.get("/empty"), "");

    struct Case {
        const char* path;
        int status;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"/status/201?body=made", 201, "made"}, // success range: unprefixed, no ERROR line
        {"/status/202?body=queued", 202, "queued"},
        {"/status/404?body=100%25%20sure%20%25s%25n", 404, "Vivoda: server complained: 100% sure %s%n"},
        {"/status/500", 500, "Vivoda: server complained: "},
        {"/status/302?body=x", 302, "Vivoda: server complained: x"}, // no Location: not followed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        LogCapture::clear();
        const auto e = expectFailure([&] { conn.post(c.path, "{}"); });
        EXPECT_TRUE(isHttp(e.what(), c.status)) << e.what().category().name() << " " << e.what().value();
        EXPECT_EQ(e.output(), c.text);
        const bool complained = c.status < 200 || c.status > 299;
        // The server's body is logged as it stands, never used as a format.
        EXPECT_EQ(LogCapture::contains("[ERROR] " + c.text), complained);
    }
    EXPECT_EQ(expectFailure([&] { conn.get("/status/404"); }).message(), "Not Found");
}

TEST_F(RestTest, RefusedConnectionIsItsErrnoWithAnEmptyText)
{
    WebConnection conn("http://127.0.0.1:" + std::to_string(unusedPort()));
    auto e = expectFailure([&] { conn.get("/echo"); });
    EXPECT_TRUE(isCondition(e.what(), errc::connection_refused)) << e.what().message();
    EXPECT_EQ(e.output(), "");

    std::unique_ptr<std::uint8_t[]> buffer;
    std::uint32_t size = 0;
    e = expectFailure([&] { conn.getBinary("/echo", buffer, size); });
    EXPECT_TRUE(isCondition(e.what(), errc::connection_refused));
}

TEST_F(RestTest, InvalidUrlsFailBeforeAnythingIsSent)
{
    for (const std::string url : {"http://127.0.0.1:1/a b", "no url at all", "ftp://127.0.0.1/x",
                                  "file:///etc/passwd", "", "http://"}) {
        SCOPED_TRACE(url);
        WebConnection conn;
        auto e = expectFailure([&] { conn.get(url); });
        EXPECT_TRUE(isCondition(e.what(), errc::invalid_argument));
        EXPECT_EQ(e.output(), "invalid url");
        OutcomeCollect sink;
        e = expectFailure([&] { WebConnection::downloadFile(url, &sink); });
        EXPECT_TRUE(isCondition(e.what(), errc::invalid_argument));
    }
    WebConnection conn(server->base());
    const auto e = expectFailure([&] { conn.requestWithPayload("/echo", "x", "a/b", "BAD METHOD"); });
    EXPECT_TRUE(isCondition(e.what(), errc::invalid_argument));
}

TEST_F(RestTest, SilencePastTheTextLimitTimesOut)
{
    ShortLimits limits(300ms, 5s);
    WebConnection conn(server->base());
    // A header with status 200, then silence: the time-out wins over the status.
    auto e = expectFailure([&] { conn.get("/silent?header=1&ms=2000"); });
    EXPECT_TRUE(isCondition(e.what(), errc::timed_out)) << e.what().message();
    // Silence before anything.
    e = expectFailure([&] { conn.get("/silent?ms=2000"); });
    EXPECT_TRUE(isCondition(e.what(), errc::timed_out));
}

TEST_F(RestTest, ExtraTimeoutReplacesTheTextLimitUntilResetToZero)
{
    ShortLimits limits(200ms, 5s);
    WebConnection conn(server->base());
    conn.setExtraTimeout(2);
    EXPECT_EQ(conn.get("/silent?header=1&ms=600"), "ok");
    conn.setExtraTimeout(0);
    const auto e = expectFailure([&] { conn.get("/silent?header=1&ms=600"); });
    EXPECT_TRUE(isCondition(e.what(), errc::timed_out));
}

TEST_F(RestTest, TrickleSurvivesTheTextLimitButNotTheBinaryOne)
{
    // One byte every 10 ms for 5 s: each silence 150 times shorter than the text limit, the whole
    // answer more than three times as long as it and four times as long as the binary limit.
    ShortLimits limits(1500ms, 1200ms);
    WebConnection conn(server->base());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(conn.get("/trickle?ms=10&count=500"), std::string(500, 't'));
    EXPECT_GT(std::chrono::steady_clock::now() - start, 3 * 1500ms);
    // A trickle that then falls silent past the limit still times out, with the body so far.
    const auto silent = expectFailure([&] { conn.get("/trickle?ms=10&count=50&hold=10000"); });
    EXPECT_TRUE(isCondition(silent.what(), errc::timed_out)) << silent.what().message();
    EXPECT_EQ(silent.output(), std::string(50, 't'));

    std::unique_ptr<std::uint8_t[]> buffer;
    std::uint32_t size = 0;
    const auto e = expectFailure([&] { conn.getBinary("/trickle?ms=10&count=500", buffer, size); });
    EXPECT_TRUE(isCondition(e.what(), errc::timed_out));
    EXPECT_EQ(e.output(), "");
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(size, 0u);

    // Downloads have no limit at all.
    OutcomeCollect sink;
    WebConnection::downloadFile(server->base() + "/trickle?ms=150&count=10", &sink);
    EXPECT_EQ(sink.body, "tttttttttt");
}

TEST_F(RestTest, AbruptCloseIsAFailureInEveryMode)
{
    for (const char* path : {"/close_mid", "/reset_mid", "/close_now"}) {
        SCOPED_TRACE(path);
        WebConnection conn(server->base());
        auto e = expectFailure([&] { conn.get(path); });
        EXPECT_EQ(e.what().category(), boost::system::generic_category());
        EXPECT_TRUE(isCondition(e.what(), errc::protocol_error) ||
                    isCondition(e.what(), errc::connection_reset))
            << e.what().message();
        EXPECT_EQ(e.output(), "");

        std::unique_ptr<std::uint8_t[]> buffer;
        std::uint32_t size = 0;
        e = expectFailure([&] { conn.getBinary(path, buffer, size); });
        EXPECT_EQ(e.what().category(), boost::system::generic_category());
        EXPECT_EQ(buffer, nullptr);

        // The receiver has every byte that arrived, but no end of the body.
        OutcomeCollect sink;
        e = expectFailure([&] { WebConnection::downloadFile(server->base() + path, &sink); });
        EXPECT_EQ(e.what().category(), boost::system::generic_category());
        EXPECT_EQ(sink.completed, 0);
    }
}

TEST_F(RestTest, BinaryResults)
{
    WebConnection conn(server->base());
    std::unique_ptr<std::uint8_t[]> buffer;
    std::uint32_t size = 77;
    conn.getBinary("/empty", buffer, size);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(size, 0u);

    conn.getBinary("/bytes/70000", buffer, size);
    ASSERT_EQ(size, 70000u);
    for (std::uint32_t i = 0; i < size; ++i)
        ASSERT_EQ(buffer[i], i % 251) << i;

    // A declared length beyond what a request may hold in memory is refused before the body.
    auto tooBig = expectFailure([&] { conn.getBinary("/bytes/2000000000", buffer, size); });
    EXPECT_TRUE(isCondition(tooBig.what(), errc::file_too_large)) << tooBig.what().message();
    tooBig = expectFailure([&] { conn.get("/bytes/2000000000"); });
    EXPECT_TRUE(isCondition(tooBig.what(), errc::file_too_large));

    // A failure leaves the caller's buffer and size alone, and carries no text.
    const auto e = expectFailure([&] { conn.getBinary("/status/404?body=page", buffer, size); });
    EXPECT_TRUE(isHttp(e.what(), 404));
    EXPECT_EQ(e.output(), "");
    EXPECT_EQ(size, 70000u);
    EXPECT_NE(buffer, nullptr);
}

TEST_F(RestTest, DownloadDeliversChunksOfAtMost8191Bytes)
{
    OutcomeCollect sink;
    WebConnection::downloadFile(server->base() + "/bytes/300000", &sink);
    ASSERT_EQ(sink.body.size(), 300000u);
    EXPECT_LE(sink.largestChunk, 8191u);
    EXPECT_EQ(sink.completed, 1);
    for (std::size_t i = 0; i < sink.body.size(); ++i)
        ASSERT_EQ(static_cast<unsigned char>(sink.body[i]), i % 251) << i;
}

TEST_F(RestTest, DownloadOfAnErrorPageHandsThePageOverThenThrows)
{
    OutcomeCollect sink;
    const auto e =
        expectFailure([&] { WebConnection::downloadFile(server->base() + "/status/404?body=page", &sink); });
    EXPECT_TRUE(isHttp(e.what(), 404));
    EXPECT_EQ(e.output(), "");
    EXPECT_EQ(sink.body, "page");
    EXPECT_EQ(sink.completed, 1);

    // A missing receiver is reported, and nothing is fetched.
    LogCapture::clear();
    const auto missing =
        expectFailure([&] { WebConnection::downloadFile(server->base() + "/echo", nullptr); });
    EXPECT_TRUE(isCondition(missing.what(), errc::invalid_argument));
    EXPECT_TRUE(LogCapture::contains("'pCallback'"));
}

TEST_F(RestTest, UploadOfAFileThatCannotBeOpenedIsENOSTR)
{
    WebConnection conn(server->base());
    for (const char* file : {"/nonexistent/zib-upload", "/tmp"}) {
        const auto e = expectFailure([&] { conn.upload(file, "/echo"); });
        EXPECT_TRUE(isCondition(e.what(), errc::not_a_stream)) << file;
    }
}

TEST_F(RestTest, SecretsInUrlsNeverReachTheLog)
{
    WebConnection conn(server->base());
    conn.get("/echo?appname=zib&appkey=APPKEY123&userkey=USERKEY456&email=me%40example.org&serial=S1");
    conn.post("/echo?userkey=USERKEY456", "{}");
    conn.del("/echo?EMAIL=me%40example.org&x=1");
    ASSERT_TRUE(LogCapture::contains("Vivoda: GET using URL " + server->base() +
                                     "/echo?appname=zib&appkey=***&userkey=***&email=***&serial=S1"));
    EXPECT_TRUE(LogCapture::contains("Vivoda: DELETE using URL " + server->base() + "/echo?EMAIL=***&x=1"));
    for (const auto& line : LogCapture::lines()) {
        EXPECT_EQ(line.find("APPKEY123"), std::string::npos) << line;
        EXPECT_EQ(line.find("USERKEY456"), std::string::npos) << line;
        EXPECT_EQ(line.find("example.org"), std::string::npos) << line;
    }
}

TEST_F(RestTlsTest, TrustedAuthorityWorksAndEveryOtherPeerIsRefused)
{
    WebConnection conn(tls->base());
    // Without the test authority the system store does not know the server: TLS fails.
    auto e = expectFailure([&] { conn.get("/echo"); });
    EXPECT_TRUE(isCondition(e.what(), errc::protocol_error)) << e.what().message();
    EXPECT_EQ(e.output(), "");
    OutcomeCollect sink;
    e = expectFailure([&] { WebConnection::downloadFile(tls->base() + "/echo", &sink); });
    EXPECT_TRUE(isCondition(e.what(), errc::protocol_error));

    trustTestAuthority();
    EXPECT_EQ(echo(conn.get("/echo"))["method"], "GET");
    WebConnection::downloadFile(tls->base() + "/empty", &sink);

    // A certificate of the trusted authority for another name: host verification refuses it.
    TestServer other(pki.otherCert, pki.otherKey);
    ASSERT_TRUE(other.running());
    WebConnection wrongHost(other.base());
    e = expectFailure([&] { wrongHost.get("/echo"); });
    EXPECT_TRUE(isCondition(e.what(), errc::protocol_error));
}

TEST_F(RestTlsTest, RedirectsOnlyOverHttpsToTheSameOrigin)
{
    trustTestAuthority();
    const std::string self = tls->base();
    WebConnection conn(self);
    // Followed: a relative location on the same https host, with the final status counting.
    EXPECT_EQ(echo(conn.get("/redirect?to=/echo"))["target"], "/echo");
    EXPECT_EQ(echo(conn.get("/redirect?code=308&to=" + enc(self + "/echo")))["method"], "GET");
    EXPECT_THROW(conn.get("/redirect?to=/status/404"), Vivoda::VivodaException);
    // 303 turns a POST into a GET without a body; 307 repeats it as it was.
    auto doc = echo(conn.post("/redirect?code=303&to=/echo", "abc"));
    EXPECT_EQ(doc["method"], "GET");
    EXPECT_EQ(doc["body_hex"], "");
    doc = echo(conn.post("/redirect?code=307&to=/echo", "abc"));
    EXPECT_EQ(doc["method"], "POST");
    EXPECT_EQ(doc["body_hex"], "616263");
    // A download follows too, and its receiver never sees the redirect's own body.
    OutcomeCollect sink;
    WebConnection::downloadFile(self + "/redirect?to=/status/200%3Fbody%3Dfinal", &sink);
    EXPECT_EQ(sink.body, "final");
    // Another port on the same host is another server: no redirect leads there, whether from
    // https or up from plain http.
    TestServer sibling(pki.serverCert, pki.serverKey);
    ASSERT_TRUE(sibling.running());

    struct Refused {
        const char* why;
        std::string base;
        std::string path;
    };
    const std::string port = std::to_string(tls->port());
    const std::vector<Refused> refused = {
        {"another host", self, "/redirect?to=" + enc("https://localhost:" + port + "/echo")},
        {"down to plain http", self, "/redirect?to=" + enc(server->base() + "/echo")},
        {"plain http target", server->base(), "/redirect?to=/echo"},
        {"same host, another port", self, "/redirect?to=" + enc(sibling.base() + "/echo")},
        {"up from plain http to https", server->base(), "/redirect?to=" + enc(self + "/echo")},
        {"endless loop", self, "/loop"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.why);
        WebConnection c(r.base);
        const auto e = expectFailure([&] { c.get(r.path); });
        EXPECT_TRUE(isHttp(e.what(), 302)) << e.what().value();
        EXPECT_EQ(e.output(), "Vivoda: server complained: moved");
    }

    // A file upload never follows a redirect.
    char path[] = "/tmp/zib-rest-upload-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "data", 4), 4);
    ::close(fd);
    const auto e = expectFailure([&] { conn.upload(path, "/redirect?to=/echo"); });
    ::unlink(path);
    EXPECT_TRUE(isHttp(e.what(), 302));
    EXPECT_EQ(e.output(), "Vivoda: server complained: moved");
}
