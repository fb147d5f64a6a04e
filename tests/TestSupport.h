// Helpers shared by the test programs: a capture of the debug log, running a command-line tool,
// and Python's reading of a JSON text. Header-only, with no test framework in it, so fuzz targets may use it
// too.
#pragma once

#include "Common/debug.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace TestSupport
{

// The debug log's lines, whole as the log hands them over (time stamp included), kept while
// `captureLine` is the log callback. The store is process-wide and locked, since lines arrive
// from the library's worker threads; each test runs in a process of its own.
class CapturedLog
{
  public:
    static bool captureLine(LogLevel, const char* line)
    {
        std::lock_guard<std::mutex> lock(mutex());
        store().emplace_back(line);
        return false;
    }
    static std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> lock(mutex());
        return store();
    }
    // Number of lines that contain `text`.
    static std::size_t count(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex());
        std::size_t n = 0;
        for (const std::string& l : store())
            n += l.find(text) != std::string::npos;
        return n;
    }
    static bool contains(const std::string& text) { return count(text) != 0; }
    static void clear()
    {
        std::lock_guard<std::mutex> lock(mutex());
        store().clear();
    }

  private:
    static std::vector<std::string>& store()
    {
        static std::vector<std::string> s_lines;
        return s_lines;
    }
    static std::mutex& mutex()
    {
        static std::mutex s_mutex;
        return s_mutex;
    }
};

// Makes CapturedLog the debug log's callback (every level) for its lifetime, starting from an
// empty store.
class LogCapture
{
  public:
    LogCapture()
    {
        CapturedLog::clear();
        Vermila::setDebugLevel(LOG_LEVEL_TRACE);
        Vermila::setDebugLogCallback(&CapturedLog::captureLine);
    }
    ~LogCapture() { Vermila::setDebugLogCallback(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const { return CapturedLog::lines(); }
    bool contains(const std::string& text) const { return CapturedLog::contains(text); }
    std::size_t count(const std::string& text) const { return CapturedLog::count(text); }
    void clear() { CapturedLog::clear(); }
};

// A fresh directory under the temporary directory, named `<prefix>XXXXXX`, removed with
// everything in it when the object goes. Throws when no directory can be made.
class TempDir
{
  public:
    explicit TempDir(const std::string& prefix = "zib_test_")
    {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed for " + pattern);
        mPath = pattern;
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(mPath, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return (mPath / name).string(); }
    const std::filesystem::path& path() const { return mPath; }

  private:
    std::filesystem::path mPath;
};

// A whole file's contents (`Bytes`: std::string or a vector of a byte type); empty when it
// cannot be read. Reads straight into the result, sized from the file where its size is known:
// a stream iterator costs a call per byte, which in a test program at -O0 under ThreadSanitizer
// took 80 s for an 8 MiB image.
template <class Bytes> Bytes readWholeFile(const std::filesystem::path& path)
{
    static_assert(sizeof(typename Bytes::value_type) == 1);
    Bytes out;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return out;
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    // One byte more than the size, so that the first read already meets the end of the file; a
    // file that grows, or has no size (a pipe), is read on in blocks that double.
    std::size_t want = ec ? std::size_t(1) << 16 : static_cast<std::size_t>(size) + 1;
    std::size_t have = 0;
    for (;;) {
        out.resize(have + want);
        in.read(reinterpret_cast<char*>(out.data()) + have, static_cast<std::streamsize>(want));
        have += static_cast<std::size_t>(in.gcount());
        if (!in)
            break;
        want = have;
    }
    out.resize(have);
    return out;
}

// A whole file's bytes; empty when it cannot be read.
inline std::vector<std::uint8_t> readFileBytes(const std::filesystem::path& path)
{
    return readWholeFile<std::vector<std::uint8_t>>(path);
}

// A whole file's text, unchanged (no line-end conversion); empty when it cannot be read.
inline std::string readFileText(const std::filesystem::path& path)
{
    return readWholeFile<std::string>(path);
}

// Replaces a file's contents with `data`.
inline void writeFileBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// True when `tool` is found on the PATH.
inline bool haveTool(const std::string& tool)
{
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs `command` through the shell and returns what it wrote to its standard output (empty if
// it could not be started); `status` gets its exit status as pclose gives it, or -1 when the
// command could not be started.
inline std::string runCommand(const std::string& command, int* status = nullptr)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        if (status)
            *status = -1;
        return out;
    }
    std::array<char, 4096> buf{};
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0)
        out.append(buf.data(), n);
    const int rc = ::pclose(pipe);
    if (status)
        *status = rc;
    return out;
}

// What Python's json module makes of `text`: its strict reader decodes the bytes as UTF-8 and
// json.dumps writes the result back in ASCII, compact. "<error>" when Python rejects the text,
// "<no python>" when there is no Python with a json module.
inline std::string pythonJson(const std::string& text)
{
    if (std::system("python3 -c 'import json' >/dev/null 2>&1") != 0)
        return "<no python>";
    const std::filesystem::path dir = std::filesystem::temp_directory_path();
    const std::string stem = "zib_pyjson_" + std::to_string(::getpid());
    const std::string in = (dir / (stem + "_in.json")).string();
    const std::string out = (dir / (stem + "_out.json")).string();
    std::ofstream(in, std::ios::binary) << text;
    const std::string cmd = "python3 -c 'import json,sys; d=json.loads(open(sys.argv[1],\"rb\").read()); "
                            "sys.stdout.write(json.dumps(d,ensure_ascii=True,separators=(\",\",\":\")))' " +
                            in + " >" + out + " 2>/dev/null";
    std::string decoded = "<error>";
    if (std::system(cmd.c_str()) == 0)
        decoded = readFileText(out);
    std::remove(in.c_str());
    std::remove(out.c_str());
    return decoded;
}

} // namespace TestSupport
