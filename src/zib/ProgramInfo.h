// The front end's information routines: the program line, the help, the list of supported
// devices, the dotted version parser and the check for a newer published version.
//
// Threading: every routine runs on the calling thread and writes to standard output only.
#pragma once

#include <cstdint>
#include <string>

// A three-part version as the firmware images carry it. Ordered as the 32-bit number
// major << 24 | minor << 16 | build.
struct ProgramVersion {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint16_t build = 0;

    std::uint32_t key() const
    {
        return (std::uint32_t{major} << 24) | (std::uint32_t{minor} << 16) | std::uint32_t{build};
    }
    bool operator==(const ProgramVersion& other) const { return key() == other.key(); }
    bool operator<(const ProgramVersion& other) const { return key() < other.key(); }
    bool operator>(const ProgramVersion& other) const { return key() > other.key(); }
};

// Fetches the published version text. download() blocks; a failed transfer throws an exception
// that is not a std::exception (Vivoda::VivodaException for the real one).
class VersionTextSource
{
  public:
    virtual ~VersionTextSource() = default;
    virtual std::string download() = 0;
};

// Where the newest version of the program is published, as plain text "major.minor.build".
extern const char* const kPublishedVersionUrl;

// "<program_name> <version> build on <build date>) " and an empty line; nothing while `quiet`
// is 1 unless `force`.
void print_name(bool force);
// The program line (always) and the whole option table.
void print_help();
// "Supported devices:" and one tab-indented "<entry> (class <name>)" line per device mapping
// entry of a registered class; while `quiet` is 1 only the entries, without tabs. Needs the
// Device library (DriverList.cpp).
void print_drivers();

// True when the published version (trimmed into `text`) is newer than the program's own.
// A published text that is no version gives false; a failure to parse the own version
// (std::exception) and a failed download (not a std::exception) reach the caller.
bool check_version(std::string& text, VersionTextSource& source);
// check_version against kPublishedVersionUrl through Vivoda::StringDownloader. Needs the REST
// library (VersionDownload.cpp).
bool check_version(std::string& text);

// Splits `text` at "." (empty parts dropped) and reads the first three parts as decimal 16-bit
// numbers; major and minor keep the low 8 bits. Throws std::invalid_argument for a part that is
// no such number and for fewer than three parts.
ProgramVersion parseVersion(const std::string& text);
