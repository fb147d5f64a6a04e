/*
 * Collects a short description of the Linux machine from three text files. getSystemInfo calls
 * readFirstLine, readOsReleaseVersion and readCpuModelName in turn, each on a fixed path. Each
 * reader writes its output only when it finds its value, trimmed of blanks, tabs and carriage
 * returns at both ends, and otherwise leaves the output as it was.
 */
#include "Common/SystemInfo.h"

#include <fstream>

namespace Vermila::SystemInfo {

namespace {

std::string trimmed(const std::string& s)
{
    // An empty or all-blank string gives "" here, so last - first + 1 is only computed for text
    // with a non-blank character. Example: "  x \r" becomes "x".
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return std::string();
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

} // namespace

bool readFirstLine(const std::string& path, std::string& line)
{
    std::ifstream in(path);
    std::string text;
    // An empty file fails here and leaves `line` untouched. A file whose first line is empty
    // returns true with "".
    if (!in || !std::getline(in, text))
        return false;
    line = trimmed(text);
    return true;
}

bool readOsReleaseVersion(const std::string& path, std::string& version)
{
    std::ifstream in(path);
    std::string line;
    while (in && std::getline(in, line)) {
        // The match must start at column 0, so " VERSION_ID=" or "#VERSION_ID=" is skipped. The 11
        // below is the length of "VERSION_ID=".
        if (line.rfind("VERSION_ID=", 0) != 0)
            continue;
        std::string value = trimmed(line.substr(11));
        // Shell-style quoting: VERSION_ID="12" or VERSION_ID='12'.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        version = value;
        return true;
    }
    return false;
}

bool readCpuModelName(const std::string& path, std::string& name)
{
    std::ifstream in(path);
    std::string line;
    while (in && std::getline(in, line)) {
        const auto colon = line.find(':');
        // The key is trimmed before it is compared, so "model name\t: X" matches. The first
        // matching line returns at once.
        if (colon == std::string::npos || trimmed(line.substr(0, colon)) != "model name")
            continue;
        name = trimmed(line.substr(colon + 1));
        return true;
    }
    return false;
}

} // namespace Vermila::SystemInfo

namespace Vermila {

void getSystemInfo(std::string& hardwareModel, std::string& osVersion, std::string& processorName)
{
    // The results are ignored, so each output keeps its earlier text when its source fails.
    SystemInfo::readFirstLine("/sys/class/dmi/id/product_name", hardwareModel);
    SystemInfo::readOsReleaseVersion("/etc/os-release", osVersion);
    SystemInfo::readCpuModelName("/proc/cpuinfo", processorName);
}

} // namespace Vermila
