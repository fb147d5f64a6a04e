// The error log file, its timer and its lock (see Debugold.h).
#include "Device/DiveZar/oldsdk/Debugold.h"

#include "Device/DiveZar/oldsdk/OsPrimitives.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>

namespace Tuvaro
{
namespace Os
{

namespace
{
// Held as an atomic so that setting and reading the source need no lock; null means the steady
// clock.
std::atomic<Timer::ClockSource> s_clockSource{nullptr};
}

void Timer::setClockSource(ClockSource source)
{
    s_clockSource.store(source);
}

std::uint64_t Timer::nowMilliseconds()
{
    // An installed source replaces the steady clock entirely, for every caller.
    if (const ClockSource source = s_clockSource.load())
        return source();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    // Whole milliseconds, rounded down: 2,500,999,999 ns gives 2500.
    return static_cast<std::uint64_t>(ns.count()) / 1000000u;
}

void reportMutexFailure(const char* prefix, int error)
{
    // Zeroed, so the buffer is terminated even when strerror_r writes nothing.
    char text[256] = {};
    const char* message = text;
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    // The GNU variant returns a char pointer that may point to a static string instead of `text`,
    // so its return value is used.
    message = strerror_r(error, text, sizeof(text));
#else
    // The XSI variant returns nonzero on failure, and the number is then written as a fallback
    // text.
    if (strerror_r(error, text, sizeof(text)) != 0)
        std::snprintf(text, sizeof(text), "Unknown error %d", error);
#endif
    std::cerr << prefix << message << " (" << error << ")" << std::endl;
}

} // namespace Os

// On from the start, so entries are written before anyone calls enable.
bool ErrorLogger::s_isEnabled = true;

namespace
{

// Time zero of every entry; constructed before the ErrorFile below.
Os::Timer g_timer;

using Mutex = Os::TMutex<pthread_mutex_t>;
using Lock = SwToolkit::TLock<Mutex>;

// Every ErrorLogger function reaches this singleton through instance() and holds its m_cs while it
// calls any member.
class ErrorFile : public SwToolkit::TSingleton<ErrorFile>
{
  public:
    ErrorFile() : m_fileName("ErrorLog.txt"), m_cs(nullptr) {}
    ~ErrorFile()
    {
        if (m_file)
            std::fclose(m_file);
    }

    // The open stream, opened first when none is; null when the opening fails.
    std::FILE* get()
    {
        // Once open, the same stream is reused until closeFile or destruction, so the banner is
        // written once per opening.
        if (m_file)
            return m_file;
        m_file = openFile(m_appendMode);
        if (!m_file)
            return nullptr;
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        char text[64] = {};
        localtime_r(&now, &local);
        asctime_r(&local, text);
        // asctime_r ends its text with a newline, which is cut so the banner stays on one line.
        if (char* nl = std::strchr(text, '\n'))
            *nl = 0;
        std::fprintf(m_file, "------------------- Error Log %s -------------------\n", text);
        return m_file;
    }

    void setFileName(const char* name)
    {
        // A differing spelling of the same file passes this exact string test and is caught by the
        // equivalence check below.
        if (!name || m_fileName == name)
            return;
        // Copied because m_fileName is overwritten next, yet the old name is still needed for the
        // copy and the change entry.
        const std::string oldName = m_fileName;
        const std::filesystem::path oldPath = pathOf(oldName);
        m_fileName = name;
        std::error_code ec;
        // equivalent fails with an error when either path is missing, and that case counts as a
        // different file.
        const bool same = std::filesystem::equivalent(oldPath, pathOf(m_fileName), ec) && !ec;
        if (same) {
            // The same file under another spelling: keep its text, write the change into it.
            if (!m_file)
                m_file = openFile(true);
            if (m_file)
                writeChange(oldName, name);
            return;
        }
        // The old stream is closed before the new file is opened; get() opens the new file with
        // its banner and the current append mode.
        closeFile();
        // If the new file cannot be opened, nothing is copied, but the name stays changed.
        if (!get())
            return;
        const int fd = ::open(oldPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            if (std::FILE* old = ::fdopen(fd, "r")) {
                char piece[1000];
                // fgets reads pieces of up to 999 characters and fputs writes each piece
                // unchanged, so long lines are copied whole.
                while (std::fgets(piece, sizeof(piece), old))
                    std::fputs(piece, m_file);
                std::fclose(old);
            } else {
                ::close(fd);
            }
        }
        // Written after the copied text, so the change entry comes last in the new file.
        writeChange(oldName, name);
    }

    void setDirectory(const std::filesystem::path& directory)
    {
        m_directory = directory;
        // Closing makes the next entry reopen the file in the new directory, with a fresh banner.
        closeFile();
    }

    bool setAppendMode(bool append)
    {
        const bool previous = m_appendMode;
        m_appendMode = append;
        return previous;
    }

    Mutex& getCs() { return m_cs; }

  private:
    std::filesystem::path pathOf(const std::string& name) const
    {
        const std::filesystem::path p(name);
        // With directory "/data", "ErrorLog.txt" becomes "/data/ErrorLog.txt"; an absolute name or
        // an empty directory leaves the name as it is.
        return p.is_absolute() || m_directory.empty() ? p : m_directory / p;
    }

    // Mode "w", or "a" when `append` and the file exists; never through a symbolic link.
    std::FILE* openFile(bool append) const
    {
        const std::filesystem::path path = pathOf(m_fileName);
        struct stat st {
        };
        // lstat does not follow links, so a link counts as existing, and the O_NOFOLLOW open below
        // then fails on it.
        const bool exists = ::lstat(path.c_str(), &st) == 0;
        const bool useAppend = append && exists;
        // Without append, O_TRUNC empties an existing file; mode 0644 applies only when the file
        // is created.
        const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (useAppend ? O_APPEND : O_TRUNC);
        const int fd = ::open(path.c_str(), flags, 0644);
        if (fd < 0)
            return nullptr;
        std::FILE* file = ::fdopen(fd, useAppend ? "a" : "w");
        // When fdopen fails, the descriptor is closed here because no stream owns it.
        if (!file)
            ::close(fd);
        return file;
    }

    void closeFile()
    {
        if (m_file)
            std::fclose(m_file);
        // Nulled so that get() reopens the file and the destructor does not close the stream
        // twice.
        m_file = nullptr;
    }

    void writeChange(const std::string& oldName, const char* newName)
    {
        // Needs m_file open, and both callers check it first; t = 12345 prints "[12.345]".
        const std::uint32_t t = g_timer.time();
        std::fprintf(m_file, "[%u.%03u] ErrorLogFile changed '%s' -> '%s'\n", t / 1000u, t % 1000u,
                     oldName.c_str(), newName);
        std::fflush(m_file);
    }

    std::string m_fileName;
    std::FILE* m_file = nullptr;
    bool m_appendMode = false;
    Mutex m_cs;
    std::filesystem::path m_directory;
};

// Builds the singleton during static initialization of this file, after g_timer, which is defined
// earlier.
struct ErrorFileInitializer {
    ErrorFileInitializer() { ErrorFile::instance(); }
} errorFileInitializer;

} // namespace

void ErrorLogger::enable(bool on)
{
    ErrorFile& file = ErrorFile::instance();
    Lock lock(file.getCs());
    s_isEnabled = on;
}

bool ErrorLogger::setAppendMode(bool append)
{
    ErrorFile& file = ErrorFile::instance();
    Lock lock(file.getCs());
    return file.setAppendMode(append);
}

void ErrorLogger::resetTimer()
{
    // Called before the lock is taken, because debug_trace takes the same non-recursive lock
    // itself.
    debug_trace("reset time\n");
    ErrorFile& file = ErrorFile::instance();
    Lock lock(file.getCs());
    g_timer.start();
}

void ErrorLogger::debug_trace(const char* text)
{
    ErrorFile& file = ErrorFile::instance();
    Lock lock(file.getCs());
    // Checked under the lock, since s_isEnabled is guarded by it.
    if (!text || !s_isEnabled)
        return;
    std::FILE* out = file.get();
    if (!out)
        return;
    const std::uint32_t t = g_timer.time();
    std::fprintf(out, "[%u.%03u] %s", t / 1000u, t % 1000u, text);
    std::fflush(out);
}

bool ErrorLogger::assert_failed(const char* condition, const char* fileName, int line)
{
    ErrorFile& file = ErrorFile::instance();
    Lock lock(file.getCs());
    if (!s_isEnabled)
        return false;
    std::FILE* out = file.get();
    if (!out)
        return false;
    const char* name = fileName ? fileName : "";
    // Only backslashes are searched: "src\\dev\\a.cpp" becomes "a.cpp", while a path with forward
    // slashes is written whole.
    if (const char* slash = std::strrchr(name, '\\'))
        name = slash + 1;
    const std::uint32_t t = g_timer.time();
    std::fprintf(out, "[%u.%03u] VERIFY(%s) failed: file: %s, line: %d\n", t / 1000u, t % 1000u,
                 condition ? condition : "", name, line);
    std::fflush(out);
    return false;
}

void ErrorLogger::setErrorLogPath(const char* path)
{
    ErrorFile& file = ErrorFile::instance();
    Lock lock(file.getCs());
    file.setFileName(path);
}

void ErrorLogger::setDirectory(const std::filesystem::path& directory)
{
    ErrorFile& file = ErrorFile::instance();
    Lock lock(file.getCs());
    file.setDirectory(directory);
}

DebugTrace::~DebugTrace()
{
    try {
        // Any exception from building or writing the text is swallowed, so the destructor never
        // throws.
        const std::string text = m_stream.str();
        ErrorLogger::debug_trace(text.c_str());
    } catch (...) {
    }
}

std::ostream& DebugTrace::operator<<(const char* text)
{
    m_stream << (text ? text : "");
    return m_stream;
}

std::ostream& DebugTrace::operator<<(int value)
{
    m_stream << value;
    return m_stream;
}

TraceMark::TraceMark(const char* text)
{
    if (text) {
        // The temporary is destroyed at the end of this block, and that writes the entry.
        DebugTrace trace;
        trace << text;
    }
}

} // namespace Tuvaro
