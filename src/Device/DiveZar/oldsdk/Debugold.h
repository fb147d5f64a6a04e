// The dive computers' own error log: one process-wide text file ("ErrorLog.txt") of timed
// entries, apart from the library's debug log. Entries:
//   banner   "------------------- Error Log <asctime without newline> -------------------\n"
//            at every successful opening of the file
//   trace    "[<s>.<ms>] <text>"               (no newline added)
//   VERIFY   "[<s>.<ms>] VERIFY(<condition>) failed: file: <name>, line: <n>\n"
//   rename   "[<s>.<ms>] ErrorLogFile changed '<old>' -> '<new>'\n"
// <s>.<ms> is the time since program load or the last resetTimer, the milliseconds with three
// digits. Every entry is flushed at once.
//
// The file is opened lazily by the first entry, mode "w" (an old file is emptied) unless append
// mode is on and the file exists. A relative file name is taken relative to the log directory
// (the data directory once the library has started; the current directory before), and the
// file is opened without following a symbolic link: a link in its place makes the opening fail
// and the entry is dropped. A failing opening or write is never reported.
//
// Threading: every operation holds the one non-recursive lock of the log for its whole run;
// entries of different threads never interleave. DebugTrace collects its text without a lock.
#pragma once

#include <filesystem>
#include <sstream>

namespace Tuvaro
{

class ErrorLogger
{
  public:
    // While off, traces and VERIFY failures write nothing and open nothing; an open file stays
    // open. A change of name is not affected.
    static void enable(bool on);
    // Read only when the file is opened next; returns the previous flag.
    static bool setAppendMode(bool append);
    // Writes the trace "reset time\n", then restarts the timer.
    static void resetTimer();
    // One trace entry; a null text does nothing.
    static void debug_trace(const char* text);
    // One VERIFY entry; the file name is written from after its last backslash. Always false.
    static bool assert_failed(const char* condition, const char* file, int line);
    // Switches to another file: the new file gets its banner, the old file's text and the
    // change-of-name entry; the old file stays as it is. Nothing for a null name or the current
    // name. When the new name spells the same file as the old one, the file is kept (neither
    // emptied nor copied into itself) and only the change-of-name entry is written.
    static void setErrorLogPath(const char* path);
    // The directory in which a relative file name lies (empty: the current directory). An open
    // file is closed; the next entry opens the file there.
    static void setDirectory(const std::filesystem::path& directory);

  private:
    // Guarded by the log's lock.
    static bool s_isEnabled;
};

// Collects a trace text with stream syntax and writes it as one entry when destroyed.
class DebugTrace
{
  public:
    DebugTrace() = default;
    ~DebugTrace();
    DebugTrace(const DebugTrace&) = delete;
    DebugTrace& operator=(const DebugTrace&) = delete;
    std::ostream& operator<<(const char* text);
    std::ostream& operator<<(int value);

  private:
    std::ostringstream m_stream;
};

// Writes one trace entry with `text` (nothing for null).
class TraceMark
{
  public:
    explicit TraceMark(const char* text);
};

} // namespace Tuvaro

// True when the condition holds; otherwise one VERIFY entry and false. Never throws.
#define VERIFY(condition)                                                                                    \
    ((condition) ? true : ::Tuvaro::ErrorLogger::assert_failed(#condition, __FILE__, __LINE__))
