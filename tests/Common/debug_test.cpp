/*
 * Tests a process-wide debug log. Each line is a "[date time offset] " stamp, then a level tag and
 * the printf-formatted message. Lines below the threshold level are dropped; the rest may go to a
 * callback that decides whether they are also written, and otherwise to standard output or a file.
 * The file rotates into numbered copies at a size threshold, and copy 1 can be handed to a
 * rotation callback on another thread. Because all these settings are global, the DebugLog fixture
 * gives each test a fresh temporary directory and resets callbacks, level and output around it.
 * Tests use parseLine to compare only what follows the stamp.
 */
#include "Common/debug.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

// Lines handed to the log callback; only touched from the logging thread in these tests.
std::vector<std::string> g_lines;
// Filled in step with g_lines, so the same index belongs to the same call.
std::vector<int> g_levels;

// Records the line and returns false, which the file tests show keeps the line out of the output.
bool captureOnly(LogLevel level, const char* line)
{
    g_lines.emplace_back(line);
    g_levels.push_back(level);
    return false;
}

// Returns true, so the line is written to the output as well as recorded.
bool captureAndWrite(LogLevel level, const char* line)
{
    g_lines.emplace_back(line);
    g_levels.push_back(level);
    return true;
}

// "[2017-Feb-21 10:03:48 02:00:00] " and what follows it.
struct ParsedLine {
    // Wall-clock fields from the stamp, with tm_year counted from 1900 and tm_mon from 0 as
    // std::tm expects.
    std::tm local{};
    // The offset as printed, e.g. "-05:00:00"; only negative offsets carry a sign.
    std::string offset;
    // Everything after the stamp, e.g. "[INFO] hello".
    std::string rest;
};

// Cuts the line at its first "] " and requires the head to match the stamp pattern exactly. Only
// then does it fill out, so out is left untouched when the function returns false.
bool parseLine(const std::string& line, ParsedLine& out)
{
    // Static, so the pattern is compiled once; anchors and the trailing space let it match nothing
    // but a whole stamp.
    static const std::regex stamp(
        R"(^\[(\d{4})-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-(\d{2}) (\d{2}):(\d{2}):(\d{2}) (-?\d{2}:\d{2}:\d{2})\] $)");
    const auto end = line.find("] ");
    if (end == std::string::npos)
        return false;
    const std::string head = line.substr(0, end + 2);
    std::smatch m;
    if (!std::regex_match(head, m, stamp))
        return false;
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    out.local = std::tm{};
    // std::stoi cannot fail here, because the pattern already guarantees digits in every numeric
    // group.
    out.local.tm_year = std::stoi(m[1]) - 1900;
    for (int i = 0; i < 12; ++i)
        if (m[2] == months[i])
            out.local.tm_mon = i;
    out.local.tm_mday = std::stoi(m[3]);
    out.local.tm_hour = std::stoi(m[4]);
    out.local.tm_min = std::stoi(m[5]);
    out.local.tm_sec = std::stoi(m[6]);
    out.offset = m[7];
    out.rest = line.substr(end + 2);
    return true;
}

// A start mark is recognised by its text straight after the stamp.
bool isStartMark(const std::string& line)
{
    return line.find("] ==== log start") != std::string::npos;
}

// Lines come without their newline; a file that cannot be opened gives an empty vector.
std::vector<std::string> readLines(const fs::path& file)
{
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

// Message lines of a file (start marks left out), each reduced to what follows the stamp.
std::vector<std::string> messages(const fs::path& file)
{
    std::vector<std::string> out;
    for (const auto& l : readLines(file)) {
        ParsedLine p;
        // Every line, start marks included, must carry a well-formed stamp.
        EXPECT_TRUE(parseLine(l, p)) << l;
        if (!isStartMark(l))
            out.push_back(p.rest);
    }
    return out;
}

class DebugLog : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp replaces the Xs in place and creates the directory, so templ then holds its
        // path.
        char templ[] = "/tmp/zib-debuglog-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        mDir = templ;
        // Settings are global and outlive each test, so they are reset here as well as in
        // TearDown.
        Vermila::setDebugLogCallback(nullptr);
        Vermila::setDebugRotationCallback(nullptr, nullptr);
        // TRACE is the lowest tagged level, so every level from 0 up passes unless a test raises
        // the threshold.
        Vermila::setDebugLevel(LOG_LEVEL_TRACE);
        g_lines.clear();
        g_levels.clear();
    }
    void TearDown() override
    {
        Vermila::setDebugLogCallback(nullptr);
        Vermila::setDebugRotationCallback(nullptr, nullptr);
        // The output path is emptied before the directory is removed, so later tests do not write
        // into a removed path.
        Vermila::setDebugOutput("", 0, 0);
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        fs::remove_all(mDir, ec);
    }
    fs::path mDir;
};

// ---- Line format -------------------------------------------------------------------------

struct ZoneCase {
    // A POSIX TZ string, in which the sign is inverted: "EST5" means five hours west, i.e. UTC-5.
    const char* tz;
    // The offset text the stamp must show for this zone.
    const char* offset;
    // Signed seconds east of UTC, e.g. -18000 for EST5.
    long offsetSeconds;
};

// Lets gtest name a failing case by its TZ string.
void PrintTo(const ZoneCase& zone, std::ostream* os)
{
    *os << zone.tz;
}

class DebugLogZone : public DebugLog, public ::testing::WithParamInterface<ZoneCase>
{
};

TEST_P(DebugLogZone, LineCarriesLocalTimeAndSignedOffset)
{
    const ZoneCase& zone = GetParam();
    // tzset makes the C library reread TZ, so the log's local-time conversion uses this zone.
    ASSERT_EQ(setenv("TZ", zone.tz, 1), 0);
    tzset();
    Vermila::setDebugLogCallback(captureOnly);

    // The two readings bracket the log call, so the printed time must lie between them.
    const std::time_t before = std::time(nullptr);
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "hello");
    const std::time_t after = std::time(nullptr);

    ASSERT_EQ(g_lines.size(), 1u);
    ParsedLine p;
    ASSERT_TRUE(parseLine(g_lines[0], p)) << g_lines[0];
    EXPECT_EQ(p.offset, zone.offset);
    EXPECT_EQ(p.rest, "[INFO] hello");
    // The printed wall time is UTC shifted by the zone's offset (checked against gmtime, not
    // against the zone code under test).
    const std::time_t printedAsUtc = timegm(&p.local) - zone.offsetSeconds;
    EXPECT_GE(printedAsUtc, before);
    EXPECT_LE(printedAsUtc, after);
}

// One zone has seconds in its offset (3:15:30) and two use made-up abbreviations, so the printed
// offset must come from the zone rule. Cases are named by index because TZ strings contain
// characters gtest does not accept in test names.
INSTANTIATE_TEST_SUITE_P(Zones, DebugLogZone,
                         ::testing::Values(ZoneCase{"EST5", "-05:00:00", -5 * 3600},
                                           ZoneCase{"IST-5:30", "05:30:00", 5 * 3600 + 30 * 60},
                                           ZoneCase{"UTC", "00:00:00", 0},
                                           ZoneCase{"XYZ-2", "02:00:00", 2 * 3600},
                                           ZoneCase{"ABC+3:15:30", "-03:15:30", -(3 * 3600 + 15 * 60 + 30)}),
                         [](const auto& info) { return std::to_string(info.index); });

// Levels 0 to 4 get the tags TRACE to ERROR; level 5 and above, and negative levels, get no tag. A
// line passes when its level is at least the threshold: at 2, level 1 is dropped; at -3, levels -1
// and -3 pass and -4 does not.
TEST_F(DebugLog, LevelTagsAndFilter)
{
    struct Case {
        int level;
        // A null expectation means the line must not reach the callback at all.
        const char* expected; // nullptr: dropped
    };
    const struct {
        int threshold;
        std::vector<Case> cases;
    } table[] = {
        {0,
         {{0, "[TRACE] m"},
          {1, "[DEBUG] m"},
          {2, "[INFO] m"},
          {3, "[SUCCESS] m"},
          {4, "[ERROR] m"},
          {5, "m"},
          {-1, nullptr}}},
        {2, {{1, nullptr}, {2, "[INFO] m"}, {4, "[ERROR] m"}, {9, "m"}}},
        {5, {{4, nullptr}, {5, "m"}, {6, "m"}}},
        {-3, {{-1, "m"}, {-3, "m"}, {-4, nullptr}}},
    };
    Vermila::setDebugLogCallback(captureOnly);
    for (const auto& row : table) {
        Vermila::setDebugLevel(row.threshold);
        EXPECT_EQ(Vermila::getDebugLevel(), row.threshold);
        for (const auto& c : row.cases) {
            g_lines.clear();
            g_levels.clear();
            // The cast lets values outside the named levels reach the log.
            ____debugOut(static_cast<LogLevel>(c.level), __FILE__, __LINE__, "m");
            if (!c.expected) {
                EXPECT_TRUE(g_lines.empty()) << "level " << c.level << " at " << row.threshold;
                continue;
            }
            ASSERT_EQ(g_lines.size(), 1u) << "level " << c.level << " at " << row.threshold;
            ParsedLine p;
            ASSERT_TRUE(parseLine(g_lines[0], p));
            EXPECT_EQ(p.rest, c.expected);
            // The callback receives the level exactly as passed, not a clamped one.
            EXPECT_EQ(g_levels[0], c.level);
        }
    }
}

// The message is cut to 8188 characters with "..." appended. 8188 characters exactly are kept
// whole without an ellipsis, and an empty message leaves "[DEBUG] " with its trailing space.
TEST_F(DebugLog, MessageCutAt8188CharactersWithEllipsis)
{
    Vermila::setDebugLogCallback(captureOnly);
    const struct {
        std::size_t length;
        std::string expectedTail;
    } table[] = {
        {0, ""},
        {8187, std::string(8187, 'x')},
        {8188, std::string(8188, 'x')},
        {8189, std::string(8188, 'x') + "..."},
        {20000, std::string(8188, 'x') + "..."},
    };
    for (const auto& row : table) {
        g_lines.clear();
        const std::string text(row.length, 'x');
        // Passing the text through "%s" keeps it from being read as a format.
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "%s", text.c_str());
        ASSERT_EQ(g_lines.size(), 1u);
        ParsedLine p;
        ASSERT_TRUE(parseLine(g_lines[0], p));
        EXPECT_EQ(p.rest, "[DEBUG] " + row.expectedTail) << "length " << row.length;
    }
}

TEST_F(DebugLog, FormatsPrintfArguments)
{
    Vermila::setDebugLogCallback(captureOnly);
    // Ordinary printf conversions apply, including width and zero padding (0xab prints as 0x00ab).
    DBG_INFO("Usb write failed @ bufpos: %d (totalsize: %u) %s 0x%04x", -3, 64u, "x", 0xab);
    // "%%" becomes a single '%'.
    DBG_ERROR("100%% done");
    ASSERT_EQ(g_lines.size(), 2u);
    ParsedLine p;
    ASSERT_TRUE(parseLine(g_lines[0], p));
    EXPECT_EQ(p.rest, "[INFO] Usb write failed @ bufpos: -3 (totalsize: 64) x 0x00ab");
    ASSERT_TRUE(parseLine(g_lines[1], p));
    EXPECT_EQ(p.rest, "[ERROR] 100% done");
}

// The build rejects a format that does not match its arguments.
TEST(DebugLogBuild, FormatMismatchFailsToCompile)
{
    // Skipped rather than failed when no compiler is on PATH.
    if (std::system("command -v c++ >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no C++ compiler on PATH";
    char templ[] = "/tmp/zib-fmt-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    const fs::path dir = templ;
    // Writes a one-line source that includes the log header and only checks its syntax with format
    // warnings made errors; a zero exit status means it compiled. ZIB_SOURCE_DIR is string-pasted
    // into the command.
    auto compiles = [&](const std::string& body) {
        const fs::path src = dir / "t.cpp";
        std::ofstream(src) << "#include \"Common/debug.h\"\nvoid f() { " << body << " }\n";
        const std::string cmd = "c++ -std=c++20 -fsyntax-only -Wformat=2 -Werror -I" ZIB_SOURCE_DIR "/src " +
                                src.string() + " 2>/dev/null";
        return std::system(cmd.c_str()) == 0;
    };
    // The matching call must compile, which shows the harness itself works and the two failures
    // below come from the mismatched formats.
    EXPECT_TRUE(compiles("DBG_INFO(\"%s %d\", \"text\", 1);"));
    EXPECT_FALSE(compiles("DBG_INFO(\"%d\", \"text\");"));
    // The underlying function is checked as well as the macro.
    EXPECT_FALSE(compiles("____debugOut(LOG_LEVEL_INFO, \"f\", 1, \"%s\", 5);"));
    fs::remove_all(dir);
}

// ---- Outputs ------------------------------------------------------------------------------

TEST_F(DebugLog, UnconfiguredLogWritesEveryLevelToStdoutAndNeverRotates)
{
    // The working directory becomes mDir, so any file written relative to it lands where the final
    // check looks. Threshold 0 and age 2 would rotate on every line if a file were in use.
    const fs::path old = fs::current_path();
    fs::current_path(mDir);
    Vermila::setRotationThreshosld(0);
    Vermila::setRotationAge(2);
    ::testing::internal::CaptureStdout();
    // Levels 0 to 4, all at or above the fixture's TRACE threshold.
    for (int i = 0; i < 5; ++i)
        ____debugOut(static_cast<LogLevel>(i), __FILE__, __LINE__, "line %d", i);
    const std::string out = ::testing::internal::GetCapturedStdout();
    fs::current_path(old);

    std::istringstream in(out);
    std::vector<std::string> msgs;
    for (std::string l; std::getline(in, l);) {
        ParsedLine p;
        ASSERT_TRUE(parseLine(l, p)) << l;
        if (!isStartMark(l))
            msgs.push_back(p.rest);
    }
    EXPECT_EQ(msgs, (std::vector<std::string>{"[TRACE] line 0", "[DEBUG] line 1", "[INFO] line 2",
                                              "[SUCCESS] line 3", "[ERROR] line 4"}));
    // An empty mDir proves that neither a log file nor a rotated copy was created.
    EXPECT_TRUE(fs::is_empty(mDir)) << "standard output must never rotate into files";
}

TEST_F(DebugLog, LogCallbackDecidesWhetherTheLineIsAlsoWritten)
{
    // A large threshold and age 3 keep rotation out of this test.
    const fs::path file = mDir / "tuvaroapp.log";
    Vermila::setDebugOutput(file.string(), 1056784, 3);
    Vermila::setDebugLogCallback(captureAndWrite);
    DBG_INFO("kept");
    Vermila::setDebugLogCallback(captureOnly);
    DBG_INFO("swallowed");
    Vermila::setDebugLogCallback(nullptr);
    DBG_INFO("plain");
    // Only the two callback lines are recorded; after the callback is cleared, lines are no longer
    // captured.
    EXPECT_EQ(g_lines.size(), 2u);
    // With a callback no start mark is written; the first line without one gets it.
    const auto lines = readLines(file);
    // The three lines are the kept line, a start mark, then the plain line.
    ASSERT_EQ(lines.size(), 3u);
    // The written line is the very text the callback received.
    EXPECT_EQ(g_lines[0], lines[0]);
    EXPECT_TRUE(isStartMark(lines[1]));
    EXPECT_EQ(messages(file), (std::vector<std::string>{"[INFO] kept", "[INFO] plain"}));
}

TEST_F(DebugLog, FileIsAppendedToAndEveryLineEndsAndIsFlushed)
{
    const fs::path file = mDir / "app.log";
    // Existing content must survive, showing the file is opened for appending.
    std::ofstream(file) << "earlier\n";
    Vermila::setDebugOutput(file.string(), 1056784, 3);
    DBG_INFO("one");
    // Flushed at once: readable by another reader before any further call.
    std::ifstream in(file);
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    // rfind from position 0 returning 0 means the text starts with the old line.
    EXPECT_EQ(text.rfind("earlier\n", 0), 0u);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text.find("] [INFO] one\n"), std::string::npos);
}

// Each reset makes the next written line be preceded by a start mark, giving mark, a, b, mark, c.
TEST_F(DebugLog, ResetDebugOutputWritesAStartMarkAheadOfTheNextLine)
{
    const fs::path file = mDir / "app.log";
    Vermila::setDebugOutput(file.string(), 1056784, 3);
    Vermila::resetDebugOutput();
    DBG_INFO("a");
    DBG_INFO("b");
    Vermila::resetDebugOutput();
    DBG_INFO("c");
    const auto lines = readLines(file);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_TRUE(isStartMark(lines[0]));
    EXPECT_FALSE(isStartMark(lines[2]));
    EXPECT_TRUE(isStartMark(lines[3]));
}

TEST_F(DebugLog, DefaultFilePathIsInTheCurrentDirectoryAndIsKept)
{
    const fs::path old = fs::current_path();
    fs::current_path(mDir);
    // The default is an absolute path built from the working directory at the first query, so it
    // does not change when the directory is switched back.
    const std::string first = Vermila::getDebugOutputFilePath();
    fs::current_path(old);
    EXPECT_EQ(fs::path(first), mDir / "tuvaroapp.log");
    EXPECT_EQ(Vermila::getDebugOutputFilePath(), first);

    // An explicit path replaces the default.
    Vermila::setDebugOutput((mDir / "x.log").string(), 100, 1);
    EXPECT_EQ(Vermila::getDebugOutputFilePath(), (mDir / "x.log").string());
}

TEST_F(DebugLog, NewLogFileIsPrivateToItsOwner)
{
    // A zero umask means the 0600 check below sees the mode the log asks for when it creates the
    // file.
    const mode_t oldMask = umask(0);
    const fs::path file = mDir / "private.log";
    Vermila::setDebugOutput(file.string(), 0, 2);
    // Threshold 0 rotates after this line, so the mode is checked on both the rotated copy and the
    // reopened file.
    DBG_INFO("device data"); // rotates at once: the reopened file must be private too
    umask(oldMask);
    for (const fs::path& p : {file, mDir / "private.1.log"}) {
        struct stat st {
        };
        ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
    }
}

TEST_F(DebugLog, UnopenableFileIsReportedOnceAndRetriedWithoutTouchingCopies)
{
    // The log path is a directory, so opening it fails; an old copy sits beside it.
    const fs::path file = mDir / "app.log";
    // The log path is a directory, so opening it as a file fails.
    fs::create_directory(file);
    std::ofstream(mDir / "app.1.log") << "old copy\n";

    ::testing::internal::CaptureStderr();
    // Threshold 0 and age 3 would rotate on every line if the file opened.
    Vermila::setDebugOutput(file.string(), 0, 3);
    for (int i = 0; i < 5; ++i)
        DBG_INFO("lost %d", i);
    const std::string err = ::testing::internal::GetCapturedStderr();

    const std::string needle = "cannot open \"" + file.string() + "\"";
    const auto at = err.find(needle);
    ASSERT_NE(at, std::string::npos) << err;
    // Five failed lines give one report, not five.
    EXPECT_EQ(err.find(needle, at + 1), std::string::npos) << "reported more than once:\n" << err;
    // Nothing was rotated away: the directory and the old copy are untouched.
    EXPECT_TRUE(fs::is_directory(file));
    // The earlier copy keeps its content and no copy 2 appears, so a failed open triggers no
    // rotation.
    EXPECT_EQ(readLines(mDir / "app.1.log"), std::vector<std::string>{"old copy"});
    EXPECT_FALSE(fs::exists(mDir / "app.2.log"));

    // Once the file can be opened the log picks it up again.
    fs::remove(file);
    // The raised threshold keeps "back" in the file instead of rotating it out; the five earlier
    // lines are lost.
    Vermila::setRotationThreshosld(1056784);
    DBG_INFO("back");
    EXPECT_EQ(messages(file), std::vector<std::string>{"[INFO] back"});
}

// ---- Rotation -----------------------------------------------------------------------------

TEST_F(DebugLog, RotationKeepsAgeCopiesNewestFirst)
{
    // Each copy n holds message lines + 1 - n. With age 3 and 5 lines, copies 1 to 3 hold messages
    // 5, 4 and 3 and copy 4 does not exist. With age 3 and 2 lines, copies 1 and 2 hold messages 2
    // and 1 and copy 3 is absent.
    const struct {
        unsigned long age;
        int lines;
    } table[] = {{1, 4}, {3, 5}, {3, 2}, {5, 7}};
    for (const auto& row : table) {
        SCOPED_TRACE("age " + std::to_string(row.age) + ", lines " + std::to_string(row.lines));
        // A subdirectory per row, e.g. "305" for age 3 and 5 lines, so rows cannot see each
        // other's copies.
        const fs::path dir = mDir / std::to_string(row.age * 100 + row.lines);
        fs::create_directory(dir);
        const fs::path file = dir / "tuvaroapp.log";
        // Threshold 0: every written line rotates, so each copy holds one message line.
        Vermila::setDebugOutput(file.string(), 0, row.age);
        for (int i = 1; i <= row.lines; ++i)
            DBG_INFO("message %d", i);
        for (unsigned long n = 1; n <= row.age + 1; ++n) {
            const fs::path copy = dir / ("tuvaroapp." + std::to_string(n) + ".log");
            const int expected = row.lines + 1 - static_cast<int>(n);
            if (n <= row.age && expected >= 1) {
                EXPECT_EQ(messages(copy),
                          std::vector<std::string>{"[INFO] message " + std::to_string(expected)})
                    << copy;
            } else {
                EXPECT_FALSE(fs::exists(copy)) << copy;
            }
        }
        // The log file itself was opened afresh after the last rotation.
        EXPECT_TRUE(fs::exists(file));
        // Size 0 shows that a fresh file gets its start mark only with the next line, not on
        // opening.
        EXPECT_EQ(fs::file_size(file), 0u);
    }
}

TEST_F(DebugLog, LineReachingThresholdStaysAndNextLineStartsNewFile)
{
    const fs::path file = mDir / "t.log";
    // Threshold 1 and age 2: the first line rotates at once.
    Vermila::setDebugOutput(file.string(), 1, 2);
    DBG_INFO("x"); // rotate right away to start from a known empty file
    const std::string payload(40, 'p');
    // A mark line and one message line stay below 180 bytes; the second message line crosses it.
    Vermila::setRotationThreshosld(180);
    DBG_INFO("%s 1", payload.c_str());
    // After the first payload line there is still just one copy (holding "x"), so no rotation has
    // happened yet.
    EXPECT_FALSE(fs::exists(mDir / "t.2.log"));
    DBG_INFO("%s 2", payload.c_str());
    DBG_INFO("%s 3", payload.c_str());
    // The line that crossed the threshold stays in the file that then becomes copy 1, and "x"
    // moves on to copy 2.
    EXPECT_EQ(messages(mDir / "t.1.log"),
              (std::vector<std::string>{"[INFO] " + payload + " 1", "[INFO] " + payload + " 2"}));
    EXPECT_EQ(messages(file), std::vector<std::string>{"[INFO] " + payload + " 3"});
}

TEST_F(DebugLog, CopyNamesKeepDirectoryAndExtension)
{
    const struct {
        const char* name;
        const char* copy;
    } table[] = {{"app.log", "app.1.log"}, {"noext", "noext.1"}, {"a.b.txt", "a.b.1.txt"}};
    for (const auto& row : table) {
        Vermila::setDebugOutput((mDir / row.name).string(), 0, 1);
        DBG_INFO("r");
        EXPECT_TRUE(fs::exists(mDir / row.copy)) << row.name;
    }
    // A bare file name rotates beside itself in the current directory.
    const fs::path old = fs::current_path();
    fs::current_path(mDir);
    Vermila::setDebugOutput("bare.log", 0, 1);
    DBG_INFO("r");
    // Cleared while still in mDir, because the relative path would otherwise resolve against the
    // restored directory.
    Vermila::setDebugOutput("", 0, 0);
    fs::current_path(old);
    EXPECT_TRUE(fs::exists(mDir / "bare.1.log"));
}

// Threshold 0 still rotates after a line the callback swallowed, so copy 1 exists but is empty.
TEST_F(DebugLog, CallbackStillSwallowsLineButSizeCheckRuns)
{
    const fs::path file = mDir / "c.log";
    Vermila::setDebugOutput(file.string(), 0, 1);
    Vermila::setDebugLogCallback(captureOnly);
    DBG_INFO("to callback only");
    EXPECT_EQ(g_lines.size(), 1u);
    EXPECT_TRUE(fs::exists(mDir / "c.1.log"));
    EXPECT_EQ(fs::file_size(mDir / "c.1.log"), 0u);
}

// Shared between the rotation callback's thread and the test. Every field is guarded by mutex, and
// cv is signalled after each record.
struct RotationSeen {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> paths;
    std::vector<std::string> contents;
    // Records the user pointer the callback received, so the test can check it is passed through
    // unchanged.
    void* data = nullptr;
    bool logFromCallback = false;
};

// Reads the rotated file before locking, then records its path, content and user pointer and wakes
// any waiter.
void onRotation(const std::string& path, void* data)
{
    auto* seen = static_cast<RotationSeen*>(data);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::lock_guard<std::mutex> lock(seen->mutex);
    // Runs outside the log mutex, so it may log itself.
    if (seen->logFromCallback)
        DBG_INFO("rotation callback for %s", path.c_str());
    seen->paths.push_back(path);
    seen->contents.push_back(text.str());
    seen->data = data;
    seen->cv.notify_all();
}

// Polls every 10 ms up to 1000 times, about 10 seconds, then checks once more.
bool waitFor(const std::function<bool()>& done)
{
    for (int i = 0; i < 1000; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// Waits for the first rotation callback; `seen` outlives the test body on purpose, since the
// detached notification thread may still be returning from the callback.
bool waitForCallback(RotationSeen& seen)
{
    std::unique_lock<std::mutex> lock(seen.mutex);
    // The predicate covers a callback that ran before the wait started, as well as spurious
    // wakeups.
    return seen.cv.wait_for(lock, std::chrono::seconds(10), [&] { return !seen.paths.empty(); });
}

TEST_F(DebugLog, AgeZeroHandsCopyOneToCallbackThenRemovesIt)
{
    // Static, so it outlives the test body while the notification thread may still be inside the
    // callback.
    static RotationSeen seen;
    const fs::path file = mDir / "tuvaroapp.log";
    // Threshold 0 with age 0 hands copy 1 to the callback and then removes it.
    Vermila::setDebugOutput(file.string(), 0, 0);
    Vermila::setDebugRotationCallback(onRotation, &seen);
    DBG_INFO("upload me");
    ASSERT_TRUE(waitForCallback(seen));
    {
        std::lock_guard<std::mutex> lock(seen.mutex);
        ASSERT_EQ(seen.paths.size(), 1u);
        EXPECT_EQ(seen.paths[0], (mDir / "tuvaroapp.1.log").string());
        // The callback saw the whole rotated file.
        EXPECT_NE(seen.contents[0].find("] [INFO] upload me\n"), std::string::npos);
        // The user pointer given at registration comes back unchanged.
        EXPECT_EQ(seen.data, &seen);
    }
    // Removal may happen after the callback returns, so it is polled for.
    EXPECT_TRUE(waitFor([&] { return !fs::exists(mDir / "tuvaroapp.1.log"); }))
        << "copy 1 must be gone after the callback";
}

TEST_F(DebugLog, AgeAboveZeroKeepsTheCopyAndCallbackMayLog)
{
    // Static for the same reason as in the age-zero test.
    static RotationSeen seen;
    seen.logFromCallback = true;
    const fs::path file = mDir / "tuvaroapp.log";
    // Only the long line crosses the threshold; the callback's own line does not.
    Vermila::setDebugOutput(file.string(), 300, 2);
    Vermila::setDebugRotationCallback(onRotation, &seen);
    const std::string longText(300, 'k');
    DBG_INFO("%s", longText.c_str());
    ASSERT_TRUE(waitForCallback(seen));
    {
        std::lock_guard<std::mutex> lock(seen.mutex);
        EXPECT_EQ(seen.paths[0], (mDir / "tuvaroapp.1.log").string());
    }
    const std::string callbackLine = "[INFO] rotation callback for " + (mDir / "tuvaroapp.1.log").string();
    // Polled, because the callback's line is written from the notification thread.
    EXPECT_TRUE(waitFor([&] { return messages(file) == std::vector<std::string>{callbackLine}; }));
    EXPECT_EQ(messages(mDir / "tuvaroapp.1.log"), std::vector<std::string>{"[INFO] " + longText});
}

TEST_F(DebugLog, AgeZeroWithoutCallbackStartsTheFileAfresh)
{
    const fs::path file = mDir / "z.log";
    // Age 0 with no rotation callback: the 200-character line crosses 150, and no copy is kept.
    Vermila::setDebugOutput(file.string(), 150, 0);
    DBG_INFO("%s", std::string(200, 'a').c_str());
    DBG_INFO("after");
    // Only the later line remains; the file was started afresh instead of being renamed.
    EXPECT_EQ(messages(file), std::vector<std::string>{"[INFO] after"});
    EXPECT_FALSE(fs::exists(mDir / "z.1.log"));
}

// ---- Threads ------------------------------------------------------------------------------

TEST_F(DebugLog, EightThreadsProduceOnlyWholeLines)
{
    // 16000 lines of roughly 60 to 110 bytes each make about 1.3 MB, around 20 rotations at 64
    // KiB; age 1000 keeps every copy, so no line is lost.
    constexpr int kThreads = 8;
    constexpr int kPerThread = 2000;
    const fs::path file = mDir / "mt.log";
    // Small threshold so rotations happen while the threads write.
    Vermila::setDebugOutput(file.string(), 64 * 1024, 1000);

    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &ready] {
            // A spin barrier: each thread waits until all eight have started, so their writes
            // overlap.
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            for (int i = 0; i < kPerThread; ++i)
                DBG_INFO("thread %d seq %d %.*s end", t, i, (i * 7 + t) % 50,
                         "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz");
        });
    }
    for (auto& th : threads)
        th.join();
    // Clears the output before the files are read.
    Vermila::setDebugOutput("", 0, 0);

    std::vector<int> next(kThreads, 0);
    int files = 0;
    // Oldest copy first, the live file last: per thread the sequence numbers must run in order.
    std::vector<fs::path> order;
    // The highest number is the oldest copy, so reading downwards and then the live file replays
    // lines in write order.
    for (int n = 1000; n >= 1; --n) {
        const fs::path copy = mDir / ("mt." + std::to_string(n) + ".log");
        if (fs::exists(copy))
            order.push_back(copy);
    }
    order.push_back(file);
    // A single digit suffices for the thread number, since there are eight threads.
    const std::regex body(R"(^\[INFO\] thread (\d) seq (\d+) ([a-z]*) end$)");
    for (const auto& f : order) {
        ++files;
        for (const auto& msg : messages(f)) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(msg, m, body)) << "torn line in " << f << ": " << msg;
            const int t = std::stoi(m[1]);
            const int seq = std::stoi(m[2]);
            // Each thread's sequence numbers must rise by exactly one across all files, so a lost,
            // duplicated or reordered line fails here.
            ASSERT_EQ(seq, next[t]) << "thread " << t;
            ASSERT_EQ(m[3].length(), static_cast<std::size_t>((seq * 7 + t) % 50));
            ++next[t];
        }
    }
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(next[t], kPerThread) << "thread " << t;
    // More than two files shows that rotation ran while the threads wrote.
    EXPECT_GT(files, 2) << "rotations should have happened during the run";
}

} // namespace

namespace
{

// Atomic because the callback runs on several logging threads at once.
std::atomic<int> g_seen{0};

// Counts lines and returns false, so nothing is written.
bool countOnly(LogLevel, const char*)
{
    g_seen.fetch_add(1, std::memory_order_relaxed);
    return false;
}

// The level is read without the log mutex while setters change it (clean under TSan).
TEST_F(DebugLog, LevelChangesWhileThreadsLog)
{
    // How many lines pass during the race depends on timing and is not checked; only the state
    // after the threads stop is.
    Vermila::setDebugLogCallback(countOnly);
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 4; ++t)
        loggers.emplace_back([&stop] {
            while (!stop.load())
                DBG_DEBUG("maybe");
        });
    for (int i = 0; i < 2000; ++i)
        Vermila::setDebugLevel(i % 2 ? LOG_LEVEL_ERROR : LOG_LEVEL_TRACE);
    stop = true;
    for (auto& th : loggers)
        th.join();
    Vermila::setDebugLevel(LOG_LEVEL_ERROR);
    const int before = g_seen.load();
    // At ERROR, a DEBUG line must not reach the callback.
    DBG_DEBUG("dropped");
    EXPECT_EQ(g_seen.load(), before);
    EXPECT_EQ(Vermila::getDebugLevel(), LOG_LEVEL_ERROR);
}

} // namespace
