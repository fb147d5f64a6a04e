// The process-wide debug log: one time-stamped, level-tagged line per message, sent to a host
// callback, to a size-rotated log file or to standard output.
//
// Line format (one line per message that passes the level filter, no source file or line):
//   [2017-Feb-21 10:03:48 02:00:00] [INFO] hello
// i.e. "[" local time (one-second resolution, English month) " " offset from UTC ("-" only when
// negative) "] " level tag, message. Messages longer than 8188 characters are cut and get "...".
//
// Threading: every function may be called from any thread. A message below the level is dropped
// after one atomic load and takes no lock; everything else runs under one non-recursive mutex,
// which is also held while the log callback runs (so a log callback must not log). The rotation
// callback runs on a detached thread of its own, outside the mutex.
#pragma once

#include <string>

// Fixed to int: levels outside the named ones are valid and print untagged.
enum LogLevel : int {
    LOG_LEVEL_TRACE = 0,
    LOG_LEVEL_DEBUG = 1,
    LOG_LEVEL_INFO = 2,
    LOG_LEVEL_SUCCESS = 3,
    LOG_LEVEL_ERROR = 4,
};

// Logs one printf-style message at `level`. `file` and `line` name the call site; they do not
// appear in the line. Never throws and reports nothing.
void ____debugOut(LogLevel level, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// The usual way to log: the call site is filled in. The format must be a string literal.
#define DBG_OUT(level, format, ...)                                                                          \
    ____debugOut((level), __FILE__, __LINE__, format __VA_OPT__(, ) __VA_ARGS__)
#define DBG_TRACE(format, ...) DBG_OUT(LOG_LEVEL_TRACE, format __VA_OPT__(, ) __VA_ARGS__)
#define DBG_DEBUG(format, ...) DBG_OUT(LOG_LEVEL_DEBUG, format __VA_OPT__(, ) __VA_ARGS__)
#define DBG_INFO(format, ...) DBG_OUT(LOG_LEVEL_INFO, format __VA_OPT__(, ) __VA_ARGS__)
#define DBG_SUCCESS(format, ...) DBG_OUT(LOG_LEVEL_SUCCESS, format __VA_OPT__(, ) __VA_ARGS__)
#define DBG_ERROR(format, ...) DBG_OUT(LOG_LEVEL_ERROR, format __VA_OPT__(, ) __VA_ARGS__)

namespace Vermila
{

// Receives every line (time stamp and tag included, no line end) while registered. Returns true
// when the line shall also be written to the output. Runs under the log mutex: must not log.
typedef bool (*DebugLogCallback)(LogLevel level, const char* line);

// Told, on a detached thread and outside the log mutex, the path of each rotated copy.
typedef void (*DebugRotationCallback)(const std::string& rotatedFile, void* data);

// Messages below `level` are dropped. Any integer is accepted; above 4 drops everything.
void setDebugLevel(int level);
// Lock-free read of the current level.
int getDebugLevel();

// Stored only; no path of the log reads it.
void setPipeToOSLogging(bool pipe);

// An empty path sends lines to standard output and keeps threshold and age. A non-empty path
// opens (creates with mode 0600) that file for appending and sets the rotation threshold in
// bytes and the number of kept copies. A file that cannot be opened is reported once on
// standard error; the log keeps trying to open it before each later line.
void setDebugOutput(const std::string& path, unsigned long threshold, unsigned long age);

// The log file path; when none is stored, "tuvaroapp.log" in the current directory, which is
// then stored so later queries return the same path.
std::string getDebugOutputFilePath();

// Registers the log callback; null removes it.
void setDebugLogCallback(DebugLogCallback callback);

// The next line written without a log callback starts a new output (a start mark goes first).
void resetDebugOutput();

void setRotationThreshosld(const unsigned long& threshold);
void setRotationAge(const unsigned long& age);

// Registers the rotation callback and the data handed back to it; null removes it.
void setDebugRotationCallback(DebugRotationCallback callback, void* data);

} // namespace Vermila
