#include "Common/debug.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Largest message text in one line; longer messages are cut and marked with "...".
constexpr std::size_t kMaxMessage = 8188;
// Default rotation threshold in bytes (0x102010, deliberately not 1 MiB).
constexpr unsigned long long kDefaultThreshold = 1056784;
constexpr const char* kDefaultLogName = "tuvaroapp.log";

// Read without the mutex by the level filter; written under it.
constinit std::atomic<int> debugLevel{LOG_LEVEL_TRACE};
constinit std::mutex logMutex;

// Everything below is guarded by logMutex. Allocated once and never freed, so that lines
// logged from static destructors or late detached threads still find it.
struct LogState {
    bool pipeToOSLogging = true;
    bool toFile = false; // output is the log file (even while it could not be opened)
    int fd = -1;         // the open log file, O_APPEND
    bool openFailReported = false;
    std::string logFileName;
    unsigned long long maxAllowedToSink = kDefaultThreshold;
    unsigned long long logRotationAge = 0;
    bool first = true;
    int curDate = -1; // yyyymmdd of the last start mark
    Vermila::DebugLogCallback logCallback = nullptr;
    Vermila::DebugRotationCallback rotationCallback = nullptr;
    void* rotationData = nullptr;
    std::string output;            // the line being built
    char message[kMaxMessage + 1]; // vsnprintf target: 8188 characters and the NUL
};

LogState& state()
{
    static LogState* s = new LogState;
    return *s;
}

const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

const char* levelTag(int level)
{
    switch (level) {
    case LOG_LEVEL_TRACE:
        return "[TRACE] ";
    case LOG_LEVEL_DEBUG:
        return "[DEBUG] ";
    case LOG_LEVEL_INFO:
        return "[INFO] ";
    case LOG_LEVEL_SUCCESS:
        return "[SUCCESS] ";
    case LOG_LEVEL_ERROR:
        return "[ERROR] ";
    default:
        return "";
    }
}

// "[2017-Feb-21 10:03:48 02:00:00] " for the current second; `date` gets yyyymmdd (local).
void appendStamp(std::string& out, int& date)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // Local minus universal, from the same clock reading.
    std::tm asUtc = local;
    const long offset = static_cast<long>(timegm(&asUtc) - now);
    const long absOffset = offset < 0 ? -offset : offset;

    char buf[64];
    const int month = (local.tm_mon >= 0 && local.tm_mon < 12) ? local.tm_mon : 0;
    std::snprintf(buf, sizeof buf, "[%04d-%s-%02d %02d:%02d:%02d %s%02ld:%02ld:%02ld] ", local.tm_year + 1900,
                  kMonths[month], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  offset < 0 ? "-" : "", absOffset / 3600, (absOffset / 60) % 60, absOffset % 60);
    out += buf;
    date = (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
}

// Opens the log file for appending; new files are private to the owner since they hold device
// data. Reports a failure once on standard error (until an open succeeds again).
void openLogFile(LogState& s)
{
    s.fd = ::open(s.logFileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (s.fd >= 0) {
        s.openFailReported = false;
        return;
    }
    if (!s.openFailReported) {
        const int err = errno;
        std::fprintf(stderr, "debug log: cannot open \"%s\": %s; lines are lost until it opens\n",
                     s.logFileName.c_str(), std::strerror(err));
        s.openFailReported = true;
    }
}

void closeLogFile(LogState& s)
{
    if (s.fd >= 0)
        ::close(s.fd);
    s.fd = -1;
}

std::string logFileName(LogState& s)
{
    if (s.logFileName.empty()) {
        std::error_code ec;
        std::filesystem::path cwd = std::filesystem::current_path(ec);
        s.logFileName = (cwd / kDefaultLogName).string();
    }
    return s.logFileName;
}

// Writes `text` and a line end to the output as one write, so concurrent writers of the same
// file (another process) never split a line.
void outputDebugString(LogState& s, const std::string& text)
{
    if (!s.toFile) {
        std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
        std::cout.put('\n');
        std::cout.flush();
        return;
    }
    if (s.fd < 0)
        return;
    std::string line = text;
    line += '\n';
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(s.fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // full disk or a vanished file: the line is lost, the next one tries again
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::string copyPath(const std::string& logFile, unsigned long long n)
{
    const std::filesystem::path p(logFile);
    const std::string name = p.stem().string() + "." + std::to_string(n) + p.extension().string();
    return p.has_parent_path() ? (p.parent_path() / name).string() : name;
}

void notifyRotationTask(std::string rotatedFile)
{
    Vermila::DebugRotationCallback callback;
    void* data;
    unsigned long long age;
    {
        std::lock_guard<std::mutex> lock(logMutex);
        LogState& s = state();
        callback = s.rotationCallback;
        data = s.rotationData;
        age = s.logRotationAge;
    }
    if (callback)
        callback(rotatedFile, data);
    if (age == 0) {
        std::error_code ec;
        std::filesystem::remove(rotatedFile, ec);
    }
}

// Called under logMutex while the output is the log file.
void logRotate(LogState& s)
{
    closeLogFile(s);
    const std::string name = logFileName(s);
    std::error_code ec;
    if (s.logRotationAge != 0) {
        std::filesystem::remove(copyPath(name, s.logRotationAge), ec);
        for (unsigned long long n = s.logRotationAge; n >= 2; --n)
            std::filesystem::rename(copyPath(name, n - 1), copyPath(name, n), ec);
        std::filesystem::rename(name, copyPath(name, 1), ec);
    } else if (s.rotationCallback) {
        std::filesystem::rename(name, copyPath(name, 1), ec);
    } else {
        // Age 0 and nobody to hand the file to: start the file afresh rather than let it grow.
        std::filesystem::remove(name, ec);
    }
    if (s.rotationCallback) {
        try {
            std::thread(notifyRotationTask, copyPath(name, 1)).detach();
        } catch (const std::exception&) {
            // No thread to be had: the copy stays on disk unannounced.
        }
    }
    openLogFile(s);
}

bool pastThreshold(const LogState& s)
{
    struct stat st {
    };
    if (::fstat(s.fd, &st) != 0)
        return true;
    return static_cast<unsigned long long>(st.st_size) >= s.maxAllowedToSink;
}

// Builds and writes one line; runs under logMutex.
__attribute__((format(printf, 2, 0))) void writeMessage(LogLevel level, const char* format, va_list args)
{
    LogState& s = state();

    s.output.clear();
    int date = 0;
    appendStamp(s.output, date);
    const std::size_t stampLength = s.output.size();
    s.output += levelTag(level);

    int n = 0;
    s.message[0] = '\0';
    if (format)
        n = std::vsnprintf(s.message, sizeof s.message, format, args);
    if (n >= 0) {
        s.output += s.message;
        if (static_cast<std::size_t>(n) > kMaxMessage)
            s.output += "...";
    }

    if (s.toFile && s.fd < 0)
        openLogFile(s); // an earlier open failed: try again before every line

    bool write = true;
    if (s.logCallback) {
        write = s.logCallback(level, s.output.c_str());
    } else if (s.first || date != s.curDate) {
        // Start mark: makes a new file, a reset or a new day easy to find.
        std::string mark = s.output.substr(0, stampLength);
        mark += s.first ? "==== log start, pid " + std::to_string(::getpid()) + " ===="
                        : std::string("==== new day ====");
        outputDebugString(s, mark);
        s.curDate = date;
        s.first = false;
    }
    if (write)
        outputDebugString(s, s.output);

    if (s.toFile && s.fd >= 0 && pastThreshold(s)) {
        logRotate(s);
        s.first = true;
    }
}

} // namespace

void ____debugOut(LogLevel level, const char* /*file*/, int /*line*/, const char* format, ...)
{
    if (static_cast<int>(level) < debugLevel.load(std::memory_order_relaxed))
        return;
    va_list args;
    va_start(args, format);

    std::lock_guard<std::mutex> lock(logMutex);
    try {
        writeMessage(level, format, args);
    } catch (...) {
        // Out of memory or a throwing log callback: the line is lost, the caller never sees it.
    }
    va_end(args);
}

namespace Vermila
{

void setDebugLevel(int level)
{
    std::lock_guard<std::mutex> lock(logMutex);
    debugLevel.store(level, std::memory_order_relaxed);
}

int getDebugLevel()
{
    return debugLevel.load(std::memory_order_relaxed);
}

void setPipeToOSLogging(bool pipe)
{
    std::lock_guard<std::mutex> lock(logMutex);
    state().pipeToOSLogging = pipe;
}

void setDebugOutput(const std::string& path, unsigned long threshold, unsigned long age)
{
    std::lock_guard<std::mutex> lock(logMutex);
    LogState& s = state();
    closeLogFile(s);
    s.logFileName = path;
    s.openFailReported = false;
    if (path.empty()) {
        s.toFile = false;
        return;
    }
    s.toFile = true;
    s.maxAllowedToSink = threshold;
    s.logRotationAge = age;
    openLogFile(s);
}

std::string getDebugOutputFilePath()
{
    std::lock_guard<std::mutex> lock(logMutex);
    return logFileName(state());
}

void setDebugLogCallback(DebugLogCallback callback)
{
    std::lock_guard<std::mutex> lock(logMutex);
    state().logCallback = callback;
}

void resetDebugOutput()
{
    std::lock_guard<std::mutex> lock(logMutex);
    state().first = true;
}

void setRotationThreshosld(const unsigned long& threshold)
{
    std::lock_guard<std::mutex> lock(logMutex);
    state().maxAllowedToSink = threshold;
}

void setRotationAge(const unsigned long& age)
{
    std::lock_guard<std::mutex> lock(logMutex);
    state().logRotationAge = age;
}

void setDebugRotationCallback(DebugRotationCallback callback, void* data)
{
    std::lock_guard<std::mutex> lock(logMutex);
    LogState& s = state();
    s.rotationCallback = callback;
    s.rotationData = callback ? data : nullptr;
}

} // namespace Vermila
