// The dive computers' error log file and the primitives beneath it. Each test runs in a process
// of its own, so the log starts closed with its defaults every time.
#include "Device/DiveZar/oldsdk/Debugold.h"
#include "Device/DiveZar/oldsdk/OsPrimitives.h"
#include "tests/Device/DiveAcw/AcwFiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <regex>
#include <thread>

using namespace AcwTest;
using Tuvaro::ErrorLogger;

namespace
{

// Fake time in milliseconds that the tests move by hand; it is atomic because the eight logging
// threads read it while they stamp their entries.
std::atomic<std::uint64_t> s_now{0};
// Installed as the timer's clock source, so every stamp is exactly the time the test has added
// since the last timer restart.
std::uint64_t testClock()
{
    return s_now.load();
}

// The log in a scratch directory on a clock the test sets.
struct LogDir {
    TempDir dir{"acw-errorlog"};
    // The clock is set before resetTimer, so the timer starts at 1000000 and an entry after s_now
    // += 999 reads [0.999]. Turning the log off around the restart stops resetTimer from writing
    // its own entry, which would open the file before the test starts.
    LogDir()
    {
        Tuvaro::Os::Timer::setClockSource(&testClock);
        s_now = 1000000;
        ErrorLogger::setDirectory(dir.path);
        // Restarts the timer without an entry: the log stays closed.
        ErrorLogger::enable(false);
        ErrorLogger::resetTimer();
        ErrorLogger::enable(true);
    }
    // Passing nullptr puts the default clock back, as TimerWrapsIn32Bits does before it reads a
    // real timer.
    ~LogDir() { Tuvaro::Os::Timer::setClockSource(nullptr); }
    fs::path file(const char* name = "ErrorLog.txt") const { return dir.path / name; }
    std::string text(const char* name = "ErrorLog.txt") const { return readText(file(name)); }
};

// Matches the header written each time the file is opened: 30 characters before the date, a
// 24-character weekday, month, space-padded day, time and year, then 21 characters after, 75 in
// all.
const std::regex kBanner("------------------- Error Log [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\\d "
                         "\\d\\d:\\d\\d:\\d\\d \\d{4} -------------------\n");

// Strips every banner wherever it stands, so tests compare entries only; tests that care about
// banners search or count them in the raw text.
std::string withoutBanners(const std::string& text)
{
    return std::regex_replace(text, kBanner, "");
}

} // namespace

TEST(AcwErrorLog, BannerAndTimedEntries)
{
    LogDir log;
    // No file exists until the first entry opens it.
    EXPECT_FALSE(fs::exists(log.file()));
    s_now += 0;
    ErrorLogger::debug_trace("first\n");
    s_now += 999;
    ErrorLogger::debug_trace("a");
    s_now += 1;
    // TraceMark writes its text with no newline of its own, so "b" follows "a" on the same line.
    Tuvaro::TraceMark("b");
    s_now += 60005;
    {
        // The streamed pieces become one entry with one stamp, written when trace goes out of
        // scope.
        Tuvaro::DebugTrace trace;
        trace << "value " << 42 << "\n";
    }
    {
        // Of this and the two null entries below, the expected text shows just one bare stamp at
        // its end.
        Tuvaro::DebugTrace empty;
    }
    Tuvaro::TraceMark(nullptr);
    ErrorLogger::debug_trace(nullptr);
    const std::string text = log.text();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, kBanner));
    EXPECT_EQ(m.position(0), 0);
    EXPECT_EQ(m.length(0), 30 + 24 + 21);
    EXPECT_EQ(withoutBanners(text), "[0.000] first\n[0.999] a[1.000] b[61.005] value 42\n[61.005] ");
}

TEST(AcwErrorLog, VerifyEntriesAndTheTimerReset)
{
    LogDir log;
    s_now += 5000;
    // A backslash path is cut to its last part, Profile.cpp, while the forward-slash path below is
    // logged whole; both calls return false.
    EXPECT_FALSE(ErrorLogger::assert_failed("x < y", "C:\\src\\dive\\Profile.cpp", 12));
    EXPECT_FALSE(ErrorLogger::assert_failed("ok()", "src/Device/ACW.cpp", 7));
    const int value = 3;
    // VERIFY gives back its condition and writes an entry only when the condition is false.
    EXPECT_FALSE(VERIFY(value == 4));
    EXPECT_TRUE(VERIFY(value == 3));
    // While the log is on, resetTimer writes "reset time" with the old elapsed time, 5.000, and
    // then restarts, so an entry 7 ms later reads [0.007].
    ErrorLogger::resetTimer();
    s_now += 7;
    ErrorLogger::debug_trace("after\n");
    const std::string text = withoutBanners(log.text());
    EXPECT_NE(text.find("[5.000] VERIFY(x < y) failed: file: Profile.cpp, line: 12\n"), std::string::npos);
    EXPECT_NE(text.find("[5.000] VERIFY(ok()) failed: file: src/Device/ACW.cpp, line: 7\n"),
              std::string::npos);
    EXPECT_NE(text.find("VERIFY(value == 4) failed: file: "), std::string::npos);
    EXPECT_NE(text.find("[5.000] reset time\n[0.007] after\n"), std::string::npos);
}

TEST(AcwErrorLog, TurnedOff)
{
    LogDir log;
    ErrorLogger::enable(false);
    EXPECT_FALSE(ErrorLogger::assert_failed("a", "b", 1));
    ErrorLogger::debug_trace("dropped\n");
    s_now += 5000;
    ErrorLogger::resetTimer(); // writes nothing, still restarts the timer
    // Nothing done while the log is off opens the file.
    EXPECT_FALSE(fs::exists(log.file()));
    ErrorLogger::enable(true);
    // Stamped 0.000 although 5000 ms passed, because the reset made while off still restarted the
    // timer.
    ErrorLogger::debug_trace("kept\n");
    EXPECT_EQ(withoutBanners(log.text()), "[0.000] kept\n");
    // Off again while open: the file stays, entries are dropped.
    ErrorLogger::enable(false);
    ErrorLogger::debug_trace("dropped\n");
    ErrorLogger::enable(true);
    ErrorLogger::debug_trace("again\n");
    EXPECT_EQ(withoutBanners(log.text()), "[0.000] kept\n[0.000] again\n");
}

TEST(AcwErrorLog, AppendModeAndEmptying)
{
    const struct {
        bool append;
        bool oldFile;
        const char* expected;
    } cases[] = {
        {false, true, "[0.000] new\n"},
        {true, true, "old text\n[0.000] new\n"},
        {true, false, "[0.000] new\n"},
    };
    for (const auto& c : cases) {
        // Each case re-opens the log at another name in a fresh directory.
        LogDir log;
        if (c.oldFile)
            std::ofstream(log.file()) << "old text\n";
        // setAppendMode returns the previous flag, false here in every case: the default at first,
        // then the false set further down in the case before. Without append an old file is
        // emptied; with append the entry goes after its text.
        EXPECT_FALSE(ErrorLogger::setAppendMode(c.append));
        ErrorLogger::debug_trace("new\n");
        EXPECT_EQ(withoutBanners(log.text()), c.expected);
        // Changing the flag while open takes effect at the next opening only.
        EXPECT_EQ(ErrorLogger::setAppendMode(false), c.append);
        ErrorLogger::debug_trace("more\n");
        // Still the same file, banner included, so the entry is searched for rather than compared.
        EXPECT_NE(log.text().find("[0.000] more\n"), std::string::npos);
        ErrorLogger::setDirectory({});
    }
}

TEST(AcwErrorLog, ChangingTheNameCopiesTheOldFile)
{
    LogDir log;
    ErrorLogger::debug_trace("one\n");
    const std::string oldText = log.text();
    const std::string newName = (log.dir.path / "Other.txt").string();
    s_now += 1234;
    // The new file gets a fresh banner, then the old file's whole text with its banner, then a
    // change entry with the old short name and the new full name; the old file stays as it was.
    ErrorLogger::setErrorLogPath(newName.c_str());
    ErrorLogger::debug_trace("two\n");
    EXPECT_EQ(log.text(), oldText);
    const std::string text = log.text("Other.txt");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, kBanner));
    EXPECT_EQ(m.position(0), 0);
    EXPECT_EQ(text.substr(static_cast<std::size_t>(m.length(0))),
              oldText + "[1.234] ErrorLogFile changed 'ErrorLog.txt' -> '" + newName + "'\n[1.234] two\n");
    // The current name or null: nothing happens.
    ErrorLogger::setErrorLogPath(newName.c_str());
    ErrorLogger::setErrorLogPath(nullptr);
    // Only the first change wrote an entry.
    EXPECT_EQ(occurrences(log.text("Other.txt"), "ErrorLogFile changed"), 1u);
}

TEST(AcwErrorLog, ANameForTheSameFileKeepsIt)
{
    LogDir log;
    ErrorLogger::debug_trace("one\n");
    const std::string sameFile = (log.dir.path / "." / "ErrorLog.txt").string();
    // Another spelling of the same path still logs the change, but the file keeps a single banner.
    ErrorLogger::setErrorLogPath(sameFile.c_str());
    ErrorLogger::debug_trace("two\n");
    const std::string text = withoutBanners(log.text());
    EXPECT_EQ(text, "[0.000] one\n[0.000] ErrorLogFile changed 'ErrorLog.txt' -> '" + sameFile +
                        "'\n[0.000] two\n");
    EXPECT_EQ(occurrences(log.text(), "Error Log "), 1u);
}

TEST(AcwErrorLog, BeforeAnyEntryAndWhileOff)
{
    LogDir log;
    std::ofstream(log.file()) << "from an earlier run\n";
    ErrorLogger::enable(false);
    // A relative name is taken inside the set directory. Even while off and before any entry this
    // run, the earlier text is copied over and the change entry written.
    ErrorLogger::setErrorLogPath("New.txt");
    const std::string text = withoutBanners(log.text("New.txt"));
    EXPECT_EQ(text, "from an earlier run\n[0.000] ErrorLogFile changed 'ErrorLog.txt' -> 'New.txt'\n");
    // A name that cannot be opened: nothing is written, later entries try it again.
    ErrorLogger::enable(true);
    ErrorLogger::setErrorLogPath((log.dir.path / "missing" / "Log.txt").c_str());
    // Lost, since the directory does not exist yet; the name is kept, and the next entry opens it.
    ErrorLogger::debug_trace("lost\n");
    fs::create_directories(log.dir.path / "missing");
    ErrorLogger::debug_trace("found\n");
    EXPECT_EQ(withoutBanners(readText(log.dir.path / "missing" / "Log.txt")), "[0.000] found\n");
}

TEST(AcwErrorLog, ASymbolicLinkIsNotFollowed)
{
    LogDir log;
    const fs::path victim = log.dir.path / "victim.txt";
    std::ofstream(victim) << "precious\n";
    // The log's name is a link to another file; neither entries nor failed checks may reach that
    // file, whose text stays as written.
    fs::create_symlink(victim, log.file());
    ErrorLogger::debug_trace("entry\n");
    EXPECT_FALSE(ErrorLogger::assert_failed("a", "b", 1));
    EXPECT_EQ(readText(victim), "precious\n");
}

TEST(AcwErrorLog, EightThreadsWriteWholeEntries)
{
    LogDir log;
    constexpr int kThreads = 8;
    constexpr int kEntries = 200;
    std::vector<std::thread> threads;
    // Odd entries are streamed in pieces and even ones go through assert_failed; the clock stands
    // still, so every stamp is 0.000.
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kEntries; ++i) {
                if (i % 2) {
                    Tuvaro::DebugTrace trace;
                    trace << "thread " << t << " entry " << i << " end\n";
                } else {
                    ErrorLogger::assert_failed("threaded", "file.cpp", t * 1000 + i);
                }
            }
        });
    }
    for (auto& th : threads)
        th.join();
    std::istringstream lines(withoutBanners(log.text()));
    std::string line;
    int count = 0;
    const std::regex whole(
        "\\[0\\.000\\] (thread \\d entry \\d+ end|VERIFY\\(threaded\\) failed: file: file\\.cpp, "
        "line: \\d+)");
    while (std::getline(lines, line)) {
        // Each line must be one whole entry, so pieces from different threads never mix inside a
        // line.
        EXPECT_TRUE(std::regex_match(line, whole)) << line;
        ++count;
    }
    // 8 × 200 = 1600 lines: no entry was lost or merged with another.
    EXPECT_EQ(count, kThreads * kEntries);
}

TEST(AcwPrimitives, TimerWrapsIn32Bits)
{
    Tuvaro::Os::Timer::setClockSource(&testClock);
    // Starting beyond 2^32 ms tests the 32-bit elapsed time away from zero.
    s_now = (std::uint64_t(1) << 32) + 100; // beyond 2^32 ms
    Tuvaro::Os::Timer timer;
    EXPECT_EQ(timer.time(), 0u);
    s_now += 1500;
    EXPECT_EQ(timer.time(), 1500u);
    s_now = (std::uint64_t(2) << 32) + 50; // 2^32 - 50 ms after the start
    // Elapsed is 2^32 − 50 ms, which equals 0xFFFFFFFF − 49 and still fits in 32 bits.
    EXPECT_EQ(timer.time(), 0xFFFFFFFFu - 49u);
    timer.start();
    EXPECT_EQ(timer.time(), 0u);
    Tuvaro::Os::Timer::setClockSource(nullptr);
    Tuvaro::Os::Timer real;
    // With the default clock, a fresh timer reads under a minute.
    EXPECT_LT(real.time(), 60000u);
}

TEST(AcwPrimitives, MutexFailuresAndDestruction)
{
    testing::internal::CaptureStderr();
    // Writes the prefix, the error's text and its code in parentheses to stderr.
    Tuvaro::Os::reportMutexFailure("pthread_mutex_lock() failed: ", EINVAL);
    {
        // Destroyed unheld and destroyed while held by this thread: neither reports anything.
        Tuvaro::Os::TMutex<pthread_mutex_t> unheld;
        Tuvaro::Os::TMutex<pthread_mutex_t> held;
        held.obtain();
        Tuvaro::Os::TMutex<pthread_mutex_t> used;
        {
            // TLock obtains the mutex when built and releases it at the end of this scope.
            Tuvaro::SwToolkit::TLock<Tuvaro::Os::TMutex<pthread_mutex_t>> lock(used);
        }
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // Only the reported failure reaches stderr; the three mutexes add nothing.
    EXPECT_EQ(err, std::string("pthread_mutex_lock() failed: ") + std::strerror(EINVAL) + " (" +
                       std::to_string(EINVAL) + ")\n");
}

namespace
{
std::atomic<int> s_constructed{0};
struct Counted : Tuvaro::SwToolkit::TSingleton<Counted> {
    Counted()
    {
        ++s_constructed;
        // The pause keeps the first constructor running while the other thread calls instance, so
        // a second construction would show in the count.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
};
} // namespace

TEST(AcwPrimitives, TheSingletonIsBuiltOnce)
{
    Counted* a = nullptr;
    Counted* b = nullptr;
    std::thread t1([&] { a = &Counted::instance(); });
    std::thread t2([&] { b = &Counted::instance(); });
    t1.join();
    t2.join();
    EXPECT_EQ(a, b);
    EXPECT_EQ(s_constructed.load(), 1);
}
