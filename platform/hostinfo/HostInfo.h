// Facts about the computer the library runs on, for the web-service user agent: the hardware
// model, the operating-system version and the processor name.
//
// One interface, HostInfo, with a Linux implementation reading the kernel's and the
// distribution's files, and a fake for tests (FakeHostInfo.h). The process uses the source that
// hostInfo() returns: the Linux one unless a test installed another.
//
// Linux sources: the hardware model is the first line of /sys/class/dmi/id/product_name, the
// operating-system version the unquoted VERSION_ID value of /etc/os-release, the processor the
// first "model name" value of /proc/cpuinfo.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace platform::hostinfo
{

class HostInfo
{
  public:
    virtual ~HostInfo() = default;

    // Fills, in this order, the hardware model, the operating-system version and the processor
    // name. A fact the source cannot give leaves its text as it was; nothing is reported.
    // May be called at any time from any thread, at the same time as other calls; keeps no
    // state between calls and owns nothing of the caller's. Never throws except
    // std::bad_alloc.
    virtual void getSystemInfo(std::string& hardwareModel, std::string& osVersion,
                               std::string& processorName) const = 0;
};

// Reads the three files below `root` ("/" on a running system; tests pass a directory of their
// own with the same layout).
class LinuxHostInfo : public HostInfo
{
  public:
    explicit LinuxHostInfo(std::filesystem::path root = "/");
    void getSystemInfo(std::string& hardwareModel, std::string& osVersion,
                       std::string& processorName) const override;

  private:
    std::filesystem::path mRoot;
};

// The source the process uses. Any thread; the reference stays valid until the next
// setHostInfo (tests install theirs before anything asks).
const HostInfo& hostInfo();
// Installs `source` for the whole process; null restores the Linux one. Meant for start-up and
// tests, while no other thread asks.
void setHostInfo(std::shared_ptr<const HostInfo> source);

// The file readers behind LinuxHostInfo. Each returns false, leaving its output as it was, when
// the file cannot be read or holds no such value.
// The unquoted VERSION_ID value of an os-release file (shell-style '...' or "..." quotes).
bool readOsReleaseVersion(const std::string& path, std::string& version);
// The first "model name" value of a cpuinfo file, trimmed.
bool readCpuModelName(const std::string& path, std::string& name);
// The first line of a file, trimmed (a sysfs attribute such as DMI's product_name).
bool readFirstLine(const std::string& path, std::string& line);

// The same on texts already read (any bytes).
bool parseOsReleaseVersion(std::string_view text, std::string& version);
bool parseCpuModelName(std::string_view text, std::string& name);
bool parseFirstLine(std::string_view text, std::string& line);

} // namespace platform::hostinfo
