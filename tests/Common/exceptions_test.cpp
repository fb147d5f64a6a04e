#include "Common/Exceptions.h"
#include "Common/Timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace
{

std::vector<std::string> g_logged;
std::vector<int> g_loggedLevels;

bool capture(LogLevel level, const char* line)
{
    // Keep only the message: everything after the "] " that closes the time stamp.
    std::string text(line);
    g_logged.push_back(text.substr(text.find("] ") + 2));
    g_loggedLevels.push_back(level);
    return false;
}

class Assertions : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        g_logged.clear();
        g_loggedLevels.clear();
        Vermila::setDebugLogCallback(capture);
    }
    void TearDown() override { Vermila::setDebugLogCallback(nullptr); }
};

#define KERN_SUCCESS_FOR_TEST 0

TEST(VermilaExceptionTest, CopyKeepsMessageAndCodeAndCatchesAsBase)
{
    const VermilaException original("no valid conversion between units");
    const VermilaException copy(original); // NOLINT: the copy is the point
    EXPECT_STREQ(copy.what(), "no valid conversion between units");
    EXPECT_EQ(copy.code(), 0);
    EXPECT_EQ(copy.code(), original.code());

    // Every library exception is caught as VermilaException and as std::exception.
    auto rethrow = [](auto e) -> std::string {
        try {
            throw e;
        } catch (const VermilaException& caught) {
            const VermilaException copy = caught;
            return copy.what();
        }
    };
    EXPECT_EQ(rethrow(AssertException("a")), "a");
    EXPECT_EQ(rethrow(DeviceException("failed to read device memory")), "failed to read device memory");
    EXPECT_EQ(rethrow(FatalError("mapping")), "mapping");
    try {
        throw DeviceException("d");
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "d");
    }
    EXPECT_STREQ(VermilaException("").what(), "");
}

TEST_F(Assertions, LoggingFormLogsAtErrorAndGoesOn)
{
    void* mpDevice = nullptr;
    int reached = 0;
    const int line = __LINE__ + 1;
    VERMILA_ASSERT(mpDevice);
    reached = 1;
    VERMILA_ASSERT(reached == 1); // passes: logs nothing
    EXPECT_EQ(reached, 1);
    ASSERT_EQ(g_logged.size(), 1u);
    EXPECT_EQ(g_loggedLevels[0], LOG_LEVEL_ERROR);
    EXPECT_EQ(g_logged[0], "[ERROR] Assert failed: " __FILE__ "(" + std::to_string(line) + ") 'mpDevice'");
}

TEST_F(Assertions, LoggingFormWithMessage)
{
    const int line = __LINE__ + 1;
    VERMILA_ASSERT_MSG(FALSE, "Not implemented");
    VERMILA_ASSERT_MSG(1 + 1 == 2, "never logged");
    ASSERT_EQ(g_logged.size(), 1u);
    EXPECT_EQ(g_logged[0],
              "[ERROR] Assert failed: " __FILE__ "(" + std::to_string(line) + ") 'FALSE': Not implemented");
}

TEST_F(Assertions, ExpressionWithPercentSignIsLoggedVerbatim)
{
    const int value = 3;
    VERMILA_ASSERT(value % 2 == 0 && "%s%n");
    ASSERT_EQ(g_logged.size(), 1u);
    EXPECT_NE(g_logged[0].find("'value % 2 == 0 && \"%s%n\"'"), std::string::npos) << g_logged[0];
}

TEST_F(Assertions, ThrowingFormLogsThenThrowsWithExpandedExpression)
{
    const int result = 5;
    const int line = __LINE__ + 2;
    try {
        VERMILA_ASSERT_THROW(result == KERN_SUCCESS_FOR_TEST);
        FAIL() << "no exception";
    } catch (const AssertException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Assert failed: " __FILE__ "(" + std::to_string(line) + ") 'result == 0'");
    }
    ASSERT_EQ(g_logged.size(), 1u);
    EXPECT_EQ(g_logged[0], "[ERROR] Assert failed: " __FILE__ "(" + std::to_string(line) +
                               ") 'result == KERN_SUCCESS_FOR_TEST'");

    g_logged.clear();
    EXPECT_NO_THROW(VERMILA_ASSERT_THROW(result == 5));
    EXPECT_TRUE(g_logged.empty());
}

// ---- Timer --------------------------------------------------------------------------------

bool isWholeMilliseconds(double seconds)
{
    const double ms = seconds * 1000.0;
    return std::fabs(ms - std::round(ms)) < 1e-6;
}

// Seconds the monotonic clock saw pass since `start`: the most a timer started at or after
// `start` may read now, whatever the load of the machine (the timer rounds down).
double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() + 1e-9;
}

// Sleeps until `fraction` of the current wall-clock second has passed (or of the next, when
// it already has).
void sleepUntilIntoSecond(std::chrono::milliseconds fraction)
{
    const auto intoSecond = std::chrono::system_clock::now().time_since_epoch() % std::chrono::seconds(1);
    const auto wait = fraction - intoSecond;
    std::this_thread::sleep_for(wait.count() > 0 ? wait : wait + std::chrono::seconds(1));
}

TEST(TimerTest, StartsAtZeroEvenLateInAWallClockSecond)
{
    // Start just before a whole wall-clock second: a stopwatch that dropped the fraction of the
    // starting second would read about 0.9 s here. The bound is the time that really passed, so
    // a pause of the test thread cannot fail it.
    sleepUntilIntoSecond(std::chrono::milliseconds(900));
    auto start = std::chrono::steady_clock::now();
    Timer timer;
    double e = timer.elapsed();
    EXPECT_LE(e, secondsSince(start));
    EXPECT_GE(e, 0.0);

    sleepUntilIntoSecond(std::chrono::milliseconds(950));
    start = std::chrono::steady_clock::now();
    timer.restart();
    e = timer.elapsed();
    EXPECT_LE(e, secondsSince(start));
    EXPECT_GE(e, 0.0);
}

TEST(TimerTest, MeasuresInMillisecondSteps)
{
    const auto start = std::chrono::steady_clock::now();
    Timer timer;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const double e = timer.elapsed();
    EXPECT_GE(e, 0.030);
    EXPECT_LE(e, secondsSince(start));
    EXPECT_TRUE(isWholeMilliseconds(e)) << e;
    for (int i = 0; i < 50; ++i)
        EXPECT_TRUE(isWholeMilliseconds(timer.elapsed()));
    // elapsed() is virtual and never runs backwards.
    const Timer& base = timer;
    EXPECT_GE(base.elapsed(), e);
}

} // namespace
