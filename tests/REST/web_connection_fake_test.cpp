// The web connection's outcomes, requests and download receivers over the fake transport: no
// network and no test server. The Python-server suites cover the same paths over libcurl.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "REST/FileDownloader.h"
#include "REST/StringDownloader.h"
#include "REST/VivodaException.h"
#include "REST/WebConnection.h"
#include "platform/http/FakeHttpTransport.h"
#include "tests/TestSupport.h"

namespace
{

namespace errc = boost::system::errc;
using platform::http::FakeHttpTransport;
using Answer = FakeHttpTransport::Answer;

Vivoda::VivodaException fakeFailure(const std::function<void()>& call)
{
    try {
        call();
    } catch (const Vivoda::VivodaException& e) {
        return e;
    }
    ADD_FAILURE() << "no VivodaException";
    return Vivoda::VivodaException(boost::system::error_code(), "none");
}

bool isHttp(const boost::system::error_code& ec, int status)
{
    return ec.category() == urdl::http::error_category() && ec.value() == status;
}

bool isCondition(const boost::system::error_code& ec, errc::errc_t condition)
{
    return ec == errc::make_error_condition(condition);
}

class FakeTransportTest : public ::testing::Test
{
  protected:
    void SetUp() override { platform::http::setTransport(fake); }
    void TearDown() override
    {
        platform::http::setTransport(nullptr);
        Vivoda::FileDownloader::setMaxBytesProvider(nullptr);
    }
    void answer(Answer a)
    {
        fake->handler = [a](const platform::http::RequestMessage&, const platform::http::TransferPlan&) {
            return a;
        };
    }

    std::shared_ptr<FakeHttpTransport> fake = std::make_shared<FakeHttpTransport>();
    Vivoda::WebConnection conn{"http://service.test"};
};

struct FakeCollect : Vivoda::DownloadCallback {
    void dataReceived(const std::uint8_t* b, std::uint32_t n) override
    {
        body.append(reinterpret_cast<const char*>(b), n);
    }
    void dataCompleted() override { completed = true; }
    std::string body;
    bool completed = false;
};

} // namespace

// The outcome table of text requests: the body on 200, the status with the (prefixed outside
// 2xx) body otherwise, the transport's error with no body, and a time-out with the body so far.
TEST_F(FakeTransportTest, TextOutcomes)
{
    answer({200, "", "hello", {}, false});
    EXPECT_EQ(conn.get("/a"), "hello");

    answer({404, "", "not here", {}, false});
    auto e = fakeFailure([&] { conn.get("/a"); });
    EXPECT_TRUE(isHttp(e.what(), 404));
    EXPECT_EQ(e.output(), "Vivoda: server complained: not here");

    answer({201, "", "made", {}, false});
    e = fakeFailure([&] { conn.post("/a", "x"); });
    EXPECT_TRUE(isHttp(e.what(), 201));
    EXPECT_EQ(e.output(), "made");

    answer({std::nullopt, "", "", errc::make_error_code(errc::connection_refused), false});
    e = fakeFailure([&] { conn.get("/a"); });
    EXPECT_TRUE(isCondition(e.what(), errc::connection_refused));
    EXPECT_EQ(e.output(), "");

    answer({200, "", "par", {}, true});
    e = fakeFailure([&] { conn.get("/a"); });
    EXPECT_TRUE(isCondition(e.what(), errc::timed_out));
    EXPECT_EQ(e.output(), "par");

    e = fakeFailure([&] { conn.get(" not a url"); });
    EXPECT_TRUE(isCondition(e.what(), errc::invalid_argument));
}

// Key forms a server reads as a key (trimmed, decoded, array-suffixed) and the fragment never
// reach a TRACE log in clear, whichever request logs the URL.
TEST_F(FakeTransportTest, UrlSecretsMaskedInTraceLog)
{
    TestSupport::LogCapture log;
    answer({200, "", "", {}, false});
    const std::string path = "/p?appkey%00=sekrit0&appkey[]=sekrit1&+appkey=sekrit2&appkey%20=sekrit3"
                             "&%20UserKey%09=sekrit4&email%5B%5D=sekrit5#sekrit6";
    std::unique_ptr<std::uint8_t[]> buffer;
    std::uint32_t size = 0;
    conn.get(path);
    conn.post(path, "{}");
    conn.update(path, "{}");
    conn.del(path);
    conn.requestWithPayload(path, "{}", "application/json", "SEARCH");
    conn.getBinary(path, buffer, size);
    ASSERT_EQ(fake->requests().size(), 6u);
    for (int i = 0; i <= 6; ++i)
        EXPECT_FALSE(log.contains("sekrit" + std::to_string(i))) << i;
    EXPECT_EQ(log.count("/p?appkey%00=***&appkey[]=***&+appkey=***&appkey%20=***&%20UserKey%09=***"
                        "&email%5B%5D=***#***"),
              6u);
}

// What goes out: method, URL, the connection's headers, the exact body.
TEST_F(FakeTransportTest, RequestsCarryHeadersAndBody)
{
    conn.setContentType("text/plain");
    answer({200, "", "", {}, false});
    conn.post("/p?appkey=K", std::string("a\0b", 3));
    conn.del("/d");
    const auto requests = fake->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].url, "http://service.test/p?appkey=K");
    ASSERT_TRUE(requests[0].body);
    EXPECT_EQ(*requests[0].body, std::string("a\0b", 3));
    ASSERT_TRUE(requests[0].header("Content-Type"));
    EXPECT_EQ(*requests[0].header("Content-Type"), "text/plain");
    ASSERT_TRUE(requests[0].header("User-Agent"));
    EXPECT_EQ(*requests[0].header("Cache-Control"), "no-cache");
    EXPECT_EQ(requests[1].method, "DELETE");
    EXPECT_FALSE(requests[1].body);
}

// Binary requests hold the body on 200 and leave the caller's buffer alone otherwise.
TEST_F(FakeTransportTest, BinaryOutcomes)
{
    std::unique_ptr<std::uint8_t[]> buffer;
    std::uint32_t size = 7;
    answer({200, "Content-Length: 3\r\n", "abc", {}, false});
    conn.getBinary("/b", buffer, size);
    ASSERT_EQ(size, 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.get()), 3), "abc");

    answer({500, "", "oops", {}, false});
    auto e = fakeFailure([&] { conn.getBinary("/b", buffer, size); });
    EXPECT_TRUE(isHttp(e.what(), 500));
    EXPECT_EQ(e.output(), "");
    EXPECT_EQ(size, 3u);
}

// Downloads hand over the body in chunks, complete only at the normal end, and stop on cancel.
TEST_F(FakeTransportTest, DownloadsAndCancel)
{
    const std::string big(3 * 8191 + 5, 'z');
    answer({200, "", big, {}, false});
    FakeCollect sink;
    Vivoda::WebConnection::downloadFile("http://service.test/f", &sink);
    EXPECT_EQ(sink.body, big);
    EXPECT_TRUE(sink.completed);

    // The cancel path ends the transfer between two chunks.
    fake->handler = [&](const platform::http::RequestMessage&, const platform::http::TransferPlan&) {
        Vivoda::WebConnection::cancelTransfers();
        return Answer{200, "", big, {}, false};
    };
    FakeCollect cancelled;
    auto e = fakeFailure([&] { Vivoda::WebConnection::downloadFile("http://service.test/f", &cancelled); });
    EXPECT_TRUE(isCondition(e.what(), errc::operation_canceled));
    EXPECT_FALSE(cancelled.completed);
    EXPECT_TRUE(cancelled.body.empty());
}

// The file downloader's cap, its partial file and the version text, without a server.
TEST_F(FakeTransportTest, FileDownloaderCapAndStringDownloader)
{
    namespace fs = std::filesystem;
    char templ[] = "/tmp/zib-rest-fake-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    const fs::path dir = templ;
    const fs::path target = dir / "sgee.7d";
    Vivoda::FileDownloader::setMaxBytesProvider([] { return std::optional<std::uint64_t>(10000); });
    answer({200, "", std::string(20000, 'x'), {}, false});
    EXPECT_FALSE(Vivoda::FileDownloader("http://service.test/sgee", target).download());
    EXPECT_TRUE(fs::is_empty(dir));
    answer({200, "", std::string(10000, 'x'), {}, false});
    EXPECT_TRUE(Vivoda::FileDownloader("http://service.test/sgee", target).download());
    EXPECT_EQ(fs::file_size(target), 10000u);
    fs::remove_all(dir);

    answer({200, "", "2.7.36\n", {}, false});
    EXPECT_EQ(Vivoda::StringDownloader("http://service.test/v").download(), "2.7.36\n");
}
