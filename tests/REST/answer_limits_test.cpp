// Bounds of a web answer against the service stand-in: the size of each kind of answer, the values
// a text answer may hold, a declared length refused before the body, the size cap that ends an
// answer trickling in past the text limit and the cancel that Ctrl+C sends. The oversized answers
// run without end on the server's side, so each case also shows that the client stops reading at
// its limit.
#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "QoveloStandin.h"
#include "REST/QVConn.h"
#include "tests/TestSupport.h"

namespace
{

using Vivoda::QVConn;
using zibtest::QoveloStandin;
using Clock = std::chrono::steady_clock;

class AnswerLimits : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        zibtest::clearProxyEnvironment();
        if (!TestSupport::haveTool("python3"))
            GTEST_SKIP() << "python3 is needed for the service stand-in";
        standin = std::make_unique<QoveloStandin>(false);
        ASSERT_TRUE(standin->running()) << "the stand-in did not start";
        standin->configure(client);
    }
    void TearDown() override { Vivoda::WebConnection::setTimeLimits(Vivoda::TransportTimeLimits{}); }

    void fault(const char* path, const nlohmann::json& rule)
    {
        nlohmann::json r = rule;
        r["path"] = path;
        standin->addFaults(nlohmann::json::array({r}));
    }

    TestSupport::LogCapture log;
    std::unique_ptr<QoveloStandin> standin;
    QVConn client;
};

// Each kind of answer stops at its own limit with a line that names the limit; nothing of the
// answer reaches the caller.
TEST_F(AnswerLimits, OversizedAnswersAreRefused)
{
    // A rules answer that never ends (20 MB and more): a record, cut at 1 MiB.
    fault("/rules/private", {{"oversize", "rules"}});
    std::string out = "kept";
    EXPECT_EQ(client.getRules(out, ""), Vivoda::RC_SERVER_ERROR);
    EXPECT_EQ(out, "kept");
    EXPECT_TRUE(log.contains("refused: larger than 1048576 bytes")) << log.lines().size();

    // "[[],[],...]" without end (100 MB and more) on a document: cut at 16 MiB.
    boost::system::error_code error;
    fault("/timeline/private", {{"oversize", "nested"}});
    out.clear();
    EXPECT_EQ(client.getTimeline("", "", "", error, out), Vivoda::RC_SERVER_ERROR);
    EXPECT_EQ(out, "answer larger than 16777216 bytes"); // the refusal, none of the answer
    EXPECT_EQ(error, boost::system::errc::file_too_large);
    EXPECT_TRUE(log.contains("refused: larger than 16777216 bytes"));

    // An image that declares 10 GiB: refused on its header, before a byte of the body.
    fault("/firmware/*", {{"oversize", "bytes"}, {"declare", 10ull << 30}});
    std::unique_ptr<std::uint8_t[]> buffer;
    std::uint32_t size = 7;
    EXPECT_EQ(client.downloadFile("/firmware/big.bin", buffer, size), Vivoda::RC_SERVER_ERROR);
    EXPECT_FALSE(buffer);
    EXPECT_EQ(size, 7u);
    EXPECT_TRUE(log.contains("refused: larger than 67108864 bytes"));
    // A record that declares more than its limit is refused the same way.
    fault("/members/private", {{"oversize", "bytes"}, {"declare", (1u << 20) + 1}});
    EXPECT_EQ(client.getMember(out), Vivoda::RC_SERVER_ERROR);
}

// A text answer within the byte limit that holds more values than a reader may build.
TEST_F(AnswerLimits, DenseAnswerIsRefused)
{
    std::string dense = "[";
    for (std::uint64_t i = 0; i <= QVConn::kRecordAnswerLimit / Vivoda::WebConnection::kBytesPerAnswerValue;
         ++i)
        dense += "[],";
    dense += "[]]";
    ASSERT_LT(dense.size(), QVConn::kRecordAnswerLimit);
    fault("/rules/private", {{"status", 200}, {"body", dense}});
    std::string out;
    EXPECT_EQ(client.getRules(out, ""), Vivoda::RC_SERVER_ERROR);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(log.contains("refused: more than 65536 values"));

    // The same number of values inside a string is one value.
    standin->reset();
    fault("/rules/private", {{"status", 200}, {"body", "[\"" + std::string(dense.size(), ',') + "\"]"}});
    EXPECT_EQ(client.getRules(out, ""), Vivoda::RC_OK);
}

// A document that keeps coming in pieces, 15 ms apart, outlives the text limit (1 s of silence)
// several times over and ends at its size cap, not at a deadline.
TEST_F(AnswerLimits, TricklingAnswerEndsAtItsSizeCap)
{
    Vivoda::TransportTimeLimits limits;
    limits.text = std::chrono::milliseconds(1000);
    Vivoda::WebConnection::setTimeLimits(limits);
    QVConn shortened;
    standin->configure(shortened);
    fault("/timeline/private", {{"oversize", "nested"}, {"trickle_ms", 15}});
    boost::system::error_code error;
    std::string out;
    const auto start = Clock::now();
    EXPECT_EQ(shortened.getTimeline("", "", "", error, out), Vivoda::RC_SERVER_ERROR);
    EXPECT_GT(Clock::now() - start, std::chrono::seconds(3)); // 256 pieces to the cap
    EXPECT_TRUE(out == "answer larger than 16777216 bytes") << out.size() << " bytes";
    EXPECT_EQ(error, boost::system::errc::file_too_large);
}

// An answer trickling in (a byte every 50 ms, 100 s in all) under the production limit ends at
// the cancel that Ctrl+C sends.
TEST_F(AnswerLimits, TricklingAnswerEndsOnCancel)
{
    fault("/members/private", {{"status", 200}, {"body", std::string(2000, 'x')}, {"trickle_ms", 50}});
    std::string out;
    auto request = std::async(std::launch::async, [&] { return client.getMember(out); });
    // A cancel ends the transfers running when it comes; repeat it until the request has begun.
    const auto start = Clock::now();
    while (request.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
        Vivoda::WebConnection::cancelTransfers();
    const auto took = Clock::now() - start;
    EXPECT_EQ(request.get(), Vivoda::RC_SERVER_ERROR);
    EXPECT_TRUE(log.contains("return code " + std::to_string(ECANCELED)));
    EXPECT_LT(took, std::chrono::seconds(60));
    RecordProperty("cancel_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

} // namespace
