/*
 * Reads the host facts from three text files under a root and holds the process-wide source. Each
 * reader goes readText, then a parser that walks lines and writes its output only once it finds a
 * value. So LinuxHostInfo::getSystemInfo leaves a fact untouched when its file is missing or lacks
 * it. hostInfo creates the Linux source on first use and setHostInfo replaces it, both under one
 * mutex.
 */
#include "platform/hostinfo/HostInfo.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

namespace platform::hostinfo
{

namespace
{

// Strips spaces, tabs and '\r' but not '\n' at both ends, e.g. " \tx\r" gives "x"; an all-blank
// text gives "".
std::string trimmed(std::string_view s)
{
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return std::string();
    const auto last = s.find_last_not_of(" \t\r");
    return std::string(s.substr(first, last - first + 1));
}

// Lines as std::getline splits them ('\n'; a last line without one counts).
template <class F> bool forEachLine(std::string_view text, F&& f)
{
    // A true from f stops the walk and makes the result true; "a\nb\n" calls f on "a" and "b"
    // only, with no empty last line.
    while (!text.empty()) {
        const auto eol = text.find('\n');
        if (f(text.substr(0, eol)))
            return true;
        if (eol == std::string_view::npos)
            break;
        text.remove_prefix(eol + 1);
    }
    return false;
}

std::optional<std::string> readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    // The files are small; a device node or a huge file is cut rather than read whole.
    constexpr std::size_t kMaxBytes = 1 << 20;
    std::string text;
    char buf[4096];
    // in.read fails when fewer than 4096 bytes remain, ending the loop with that short block still
    // in buf and counted by gcount.
    while (text.size() < kMaxBytes && in.read(buf, sizeof(buf)))
        text.append(buf, static_cast<std::size_t>(in.gcount()));
    // A short last read sets only eof and fail; bad means the stream itself failed.
    if (in.bad())
        return std::nullopt;
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    return text;
}

std::mutex s_sourceLock;
std::shared_ptr<const HostInfo> s_source; // guarded by s_sourceLock

} // namespace

bool parseFirstLine(std::string_view text, std::string& line)
{
    // An empty file has no first line; an empty first line is one.
    if (text.empty())
        return false;
    // With no '\n', npos makes substr take the whole text; trimmed drops the '\r' of a CRLF line.
    line = trimmed(text.substr(0, text.find('\n')));
    return true;
}

bool parseOsReleaseVersion(std::string_view text, std::string& version)
{
    return forEachLine(text, [&](std::string_view line) {
        // The key must start the line: "VERSION_ID =" or a leading blank does not match, and the
        // first match wins even with an empty value.
        if (line.substr(0, 11) != "VERSION_ID=")
            return false;
        std::string value = trimmed(line.substr(11));
        // Shell-style quoting: VERSION_ID="12" or VERSION_ID='12'.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        version = value;
        return true;
    });
}

bool parseCpuModelName(std::string_view text, std::string& name)
{
    return forEachLine(text, [&](std::string_view line) {
        const auto colon = line.find(':');
        // The key is trimmed, so "model name\t: X" matches and gives "X".
        if (colon == std::string_view::npos || trimmed(line.substr(0, colon)) != "model name")
            return false;
        name = trimmed(line.substr(colon + 1));
        return true;
    });
}

bool readFirstLine(const std::string& path, std::string& line)
{
    const auto text = readText(path);
    return text && parseFirstLine(*text, line);
}

bool readOsReleaseVersion(const std::string& path, std::string& version)
{
    const auto text = readText(path);
    return text && parseOsReleaseVersion(*text, version);
}

bool readCpuModelName(const std::string& path, std::string& name)
{
    const auto text = readText(path);
    return text && parseCpuModelName(*text, name);
}

LinuxHostInfo::LinuxHostInfo(std::filesystem::path root) : mRoot(std::move(root)) {}

void LinuxHostInfo::getSystemInfo(std::string& hardwareModel, std::string& osVersion,
                                  std::string& processorName) const
{
    // The three reads are independent: one failing leaves only its own output as it was.
    readFirstLine((mRoot / "sys/class/dmi/id/product_name").string(), hardwareModel);
    readOsReleaseVersion((mRoot / "etc/os-release").string(), osVersion);
    readCpuModelName((mRoot / "proc/cpuinfo").string(), processorName);
}

const HostInfo& hostInfo()
{
    std::lock_guard<std::mutex> lock(s_sourceLock);
    // Also rebuilt on the next call after setHostInfo(nullptr).
    if (!s_source)
        s_source = std::make_shared<const LinuxHostInfo>();
    return *s_source;
}

void setHostInfo(std::shared_ptr<const HostInfo> source)
{
    std::lock_guard<std::mutex> lock(s_sourceLock);
    s_source = std::move(source);
}

} // namespace platform::hostinfo
