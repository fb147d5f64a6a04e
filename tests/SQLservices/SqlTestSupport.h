// Shared helpers of the SQLservices tests: a scratch directory, a capture of the debug log, and
// running the sqlite3 and python3 command-line tools.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "Common/debug.h"
#include "tests/TestSupport.h"

namespace sqltest
{

// A fresh directory below the system's temporary directory, removed at the end of the test.
class ScratchDir
{
  public:
    ScratchDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "zib-sql-XXXXXX").string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!mkdtemp(buffer.data()))
            throw std::runtime_error("mkdtemp failed");
        mPath = buffer.data();
    }
    ~ScratchDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(mPath, ec);
    }
    const std::filesystem::path& path() const { return mPath; }
    std::string file(const std::string& name) const { return (mPath / name).string(); }

  private:
    std::filesystem::path mPath;
};

// Collects every debug-log line while alive; all() and matching() give them from the level tag
// on, without the time stamp.
class LogCapture : public TestSupport::LogCapture
{
  public:
    std::vector<std::string> all() const
    {
        std::vector<std::string> out = TestSupport::CapturedLog::lines();
        for (std::string& text : out) {
            // Drop "[<time> <offset>] ": keep from the level tag on.
            auto pos = text.find("] [");
            if (pos != std::string::npos)
                text = text.substr(pos + 2);
        }
        return out;
    }
    // Lines that contain `text`.
    std::vector<std::string> matching(const std::string& text) const
    {
        std::vector<std::string> out;
        for (const auto& line : all())
            if (line.find(text) != std::string::npos)
                out.push_back(line);
        return out;
    }
};

using TestSupport::haveTool;

// Single-quotes a text for the shell.
inline std::string shellQuote(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// The sqlite3 tool's output for one command or query on a database file.
inline std::string sqlite3Cli(const std::string& database, const std::string& sql)
{
    return TestSupport::runCommand("sqlite3 -batch -separator '|' " + shellQuote(database) + " " +
                                   shellQuote(sql) + " 2>&1");
}

inline std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> out;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            out.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty())
        out.push_back(line);
    return out;
}

} // namespace sqltest
