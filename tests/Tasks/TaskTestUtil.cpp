/*
 * Collects debug-log lines into one process-wide list guarded by a mutex. Construction empties the
 * list, turns logging up to trace level and installs the collecting callback; destruction removes
 * the callback. `lines` and `contains` read the list under the same lock, so they are safe to call
 * while other threads still log.
 */
#include "TaskTestUtil.h"

#include "Common/debug.h"

namespace TaskTest
{

namespace
{

std::mutex s_lock;
std::vector<std::string> s_lines;

// Runs on whichever thread logs, so every append to the shared list goes through `s_lock`.
bool capture(LogLevel, const char* line)
{
    std::lock_guard<std::mutex> lock(s_lock);
    s_lines.emplace_back(line);
    return false;
}

} // namespace

LogCapture::LogCapture()
{
    {
        std::lock_guard<std::mutex> lock(s_lock);
        s_lines.clear();
    }
    Vermila::setDebugLevel(LOG_LEVEL_TRACE);
    Vermila::setDebugLogCallback(&capture);
}

LogCapture::~LogCapture()
{
    Vermila::setDebugLogCallback(nullptr);
}

std::vector<std::string> LogCapture::lines()
{
    std::lock_guard<std::mutex> lock(s_lock);
    return s_lines;
}

bool LogCapture::contains(const std::string& text)
{
    std::lock_guard<std::mutex> lock(s_lock);
    for (const std::string& l : s_lines)
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

} // namespace TaskTest
