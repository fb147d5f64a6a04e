// Request line, header set and order, and body bytes of every request mode, as the test server
// receives them.
#include <fstream>

#include "REST/StringDownloader.h"
#include "REST/UserAgent.h"
#include "RestTestSupport.h"

using namespace zibtest;
using Vivoda::WebConnection;
using Headers = std::vector<std::pair<std::string, std::string>>;

namespace
{

// The Host header value the test server is expected to report: the loopback address and the
// server's port.
std::string hostHeader(const TestServer& s)
{
    return "127.0.0.1:" + std::to_string(s.port());
}

// Two lowercase hex digits per byte, high nibble first, in the same form as the server's body_hex;
// for example "\xff\x01" becomes "ff01". Reading through unsigned char keeps bytes above 0x7f from
// shifting as negative values.
std::string hex(const std::string& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

} // namespace

TEST_F(RestTest, HeaderSetAndOrderPerRequestKind)
{
    const std::string ua = Vivoda::getUserAgent();
    const std::string host = hostHeader(*server);
    struct Case {
        const char* name;
        std::function<std::string(WebConnection&)> call;
        const char* method;
        Headers headers;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"get on a fresh connection: no Content-Type",
         [](WebConnection& c) { return c.get("/echo"); },
         "GET",
         {{"Host", host},
          {"User-Agent", ua + " " + ua},
          {"Cache-Control", "no-cache"},
          {"Pragma", "no-cache"},
          {"Accept", "application/json"},
          {"Connection", "close"}},
         ""},
        {"post with a content type",
         [](WebConnection& c) { return c.post("/echo", "{\"a\":1}", std::string("application/json")); },
         "POST",
         {{"Host", host},
          {"User-Agent", ua + " " + ua},
          {"Content-Type", "application/json"},
          {"Cache-Control", "no-cache"},
          {"Pragma", "no-cache"},
          {"Accept", "*/*"},
          {"Connection", "close"},
          {"Content-Length", "7"}},
         "{\"a\":1}"},
        {"update (PUT) without a content type",
         [](WebConnection& c) { return c.update("/echo", "x"); },
         "PUT",
         {{"Host", host},
          {"User-Agent", ua + " " + ua},
          {"Cache-Control", "no-cache"},
          {"Pragma", "no-cache"},
          {"Accept", "*/*"},
          {"Connection", "close"},
          {"Content-Length", "1"}},
         "x"},
        {"del",
         [](WebConnection& c) { return c.del("/echo"); },
         "DELETE",
         {{"Host", host},
          {"User-Agent", ua + " " + ua},
          {"Cache-Control", "no-cache"},
          {"Pragma", "no-cache"},
          {"Accept", "*/*"},
          {"Connection", "close"}},
         ""},
        {"SEARCH carries its payload and content type",
         [](WebConnection& c) {
             return c.requestWithPayload("/echo", "{\"q\":2}", "text/x-query", "SEARCH");
         },
         "SEARCH",
         {{"Host", host},
          {"User-Agent", ua + " " + ua},
          {"Content-Type", "text/x-query"},
          {"Cache-Control", "no-cache"},
          {"Pragma", "no-cache"},
          {"Accept", "*/*"},
          {"Connection", "close"},
          {"Content-Length", "7"}},
         "{\"q\":2}"},
    };
    // Each case gets a fresh connection, because a content type given to one request stays on the
    // connection for the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebConnection conn(server->base());
        // echo reads the response text as the server's report of the request it received.
        const auto doc = echo(c.call(conn));
        EXPECT_EQ(doc["method"], c.method);
        EXPECT_EQ(doc["request_line"], std::string(c.method) + " /echo HTTP/1.1");
        EXPECT_EQ(headersOf(doc), c.headers);
        EXPECT_EQ(doc["body_hex"], hex(c.body));
    }
}

// A binary payload request sends the same header set as the text modes, and the echoed report
// arrives through buffer and size.
TEST_F(RestTest, BinaryRequestsSendTheTextHeaders)
{
    const std::string ua = Vivoda::getUserAgent();
    WebConnection conn(server->base());
    std::unique_ptr<std::uint8_t[]> buffer;
    std::uint32_t size = 0;
    conn.binaryRequestWithPayload("/echo", buffer, size, "payload", "application/octet-stream", "SEARCH");
    const auto doc = echo(std::string(reinterpret_cast<char*>(buffer.get()), size));
    EXPECT_EQ(doc["method"], "SEARCH");
    EXPECT_EQ(headersOf(doc), (Headers{{"Host", hostHeader(*server)},
                                       {"User-Agent", ua + " " + ua},
                                       {"Content-Type", "application/octet-stream"},
                                       {"Cache-Control", "no-cache"},
                                       {"Pragma", "no-cache"},
                                       {"Accept", "*/*"},
                                       {"Connection", "close"},
                                       {"Content-Length", "7"}}));
    EXPECT_EQ(doc["body_hex"], hex("payload"));

    // The content type given to a payload request stays in force for the next get.
    const auto next = echo(conn.get("/echo"));
    // Index 2 is the slot right after Host and User-Agent, where Content-Type sits in every mode.
    EXPECT_EQ(headersOf(next)[2],
              (std::pair<std::string, std::string>("Content-Type", "application/octet-stream")));
}

// A plain downloadFile sends Host alone. With a user_agent option it adds User-Agent: the given
// text, a space, then the library's agent. upload sends a POST with only Host and Content-Length,
// even though the connection has a content type set.
TEST_F(RestTest, DownloadsAndFileUploadsSetNoHeadersOfTheirOwn)
{
    struct Collect : Vivoda::DownloadCallback {
        std::string body;
        void dataReceived(const std::uint8_t* b, std::uint32_t n) override
        {
            body.append(reinterpret_cast<const char*>(b), n);
        }
    } plain, withAgent;
    WebConnection::downloadFile(server->base() + "/echo", &plain);
    EXPECT_EQ(headersOf(echo(plain.body)), (Headers{{"Host", hostHeader(*server)}}));

    urdl::option_set options;
    options.set_option(urdl::http::user_agent("Host/3"));
    WebConnection::downloadFile(server->base() + "/echo", options, &withAgent);
    EXPECT_EQ(headersOf(echo(withAgent.body)),
              (Headers{{"Host", hostHeader(*server)}, {"User-Agent", "Host/3 " + Vivoda::getUserAgent()}}));

    char path[] = "/tmp/zib-rest-upload-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // The length is given because the text starts with a NUL byte, and the const char* constructor
    // would stop there.
    const std::string bytes("\x00\x01\xfe\xff upload", 11);
    std::ofstream(path, std::ios::binary) << bytes;
    WebConnection conn(server->base());
    conn.setContentType("application/json");
    const auto doc = echo(conn.upload(path, "/echo"));
    ::unlink(path);
    EXPECT_EQ(doc["method"], "POST");
    EXPECT_EQ(headersOf(doc), (Headers{{"Host", hostHeader(*server)}, {"Content-Length", "11"}}));
    EXPECT_EQ(doc["body_hex"], hex(bytes));
}

// Content-Type is resolved in layers: the connection's type, then the static mGlobalOptions over
// it, then the request's own options over both. The global options are reset at the end so later
// tests do not inherit "type/global".
TEST_F(RestTest, LaterOptionSetsWinInTheOrderConnectionGlobalRequest)
{
    WebConnection conn(server->base());
    conn.setContentType("type/connection");
    auto contentType = [](const nlohmann::json& doc) {
        for (const auto& [name, value] : headersOf(doc))
            if (name == "Content-Type")
                return value;
        return std::string("<none>");
    };
    EXPECT_EQ(contentType(echo(conn.get("/echo"))), "type/connection");

    WebConnection::mGlobalOptions.set_option(urdl::http::request_content_type("type/global"));
    EXPECT_EQ(contentType(echo(conn.get("/echo"))), "type/global");

    urdl::option_set request;
    request.set_option(urdl::http::request_content_type("type/request"));
    const auto doc = echo(conn.get("/echo", request));
    EXPECT_EQ(contentType(doc), "type/request");
    // Replacing a header keeps the position where it was first set.
    EXPECT_EQ(headersOf(doc)[2].first, "Content-Type");
    WebConnection::mGlobalOptions = urdl::option_set();
}

// Each call replaces the earlier additional agent rather than adding to it. An empty text removes
// the User-Agent header altogether, not just the host application's part.
TEST_F(RestTest, AdditionalUserAgentReplacesAndAnEmptyOneRemovesTheHeader)
{
    const std::string ua = Vivoda::getUserAgent();
    WebConnection conn(server->base());
    auto userAgent = [&]() {
        for (const auto& [name, value] : headersOf(echo(conn.get("/echo"))))
            if (name == "User-Agent")
                return value;
        return std::string("<none>");
    };
    conn.setAdditionalUserAgent("HostApp/1.2");
    EXPECT_EQ(userAgent(), "HostApp/1.2 " + ua);
    conn.setAdditionalUserAgent("Other/9");
    EXPECT_EQ(userAgent(), "Other/9 " + ua);
    conn.setAdditionalUserAgent("");
    EXPECT_EQ(userAgent(), "<none>");
    // A line break in a host application's text cannot start a header of its own.
    conn.setAdditionalUserAgent("App\r\nX-Injected: 1");
    const auto headers = headersOf(echo(conn.get("/echo")));
    for (const auto& h : headers)
        EXPECT_NE(h.first, "X-Injected");
}

// Each payload goes out on a fresh connection, and the echoed bytes are compared in hex, so a cut
// at a NUL byte or a dropped byte above 0x7f would show.
TEST_F(RestTest, BodiesGoOutAsTheExactBytes)
{
    // NUL bytes and bytes that are not UTF-8 are neither cut nor dropped.
    const std::vector<std::string> payloads = {std::string("a\0b", 3), "\xff\xfe\x80", std::string("\0", 1),
                                               "plain"};
    for (const auto& payload : payloads) {
        WebConnection conn(server->base());
        const auto doc = echo(conn.requestWithPayload("/echo", payload, "application/octet-stream", "POST"));
        EXPECT_EQ(doc["body_hex"], hex(payload));
    }
}

// http_proxy is set to the test server and is not unset within the test. A connection's get goes
// through the proxy and sends the absolute URL. A StringDownloader connects directly and sends the
// path alone.
TEST_F(RestTest, UsesTheProxyOfTheEnvironmentExceptForDownloads)
{
    // The test server doubles as the proxy: a proxied request arrives with the absolute URL as
    // its target, a direct one with the path alone.
    ::setenv("http_proxy", server->base().c_str(), 1);
    WebConnection conn(server->base());
    EXPECT_EQ(echo(conn.get("/echo"))["target"], server->base() + "/echo");

    Vivoda::StringDownloader direct(server->base() + "/echo");
    EXPECT_EQ(echo(direct.download())["target"], "/echo");
}
