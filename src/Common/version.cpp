/*
 * Turns the build's version text into a normalised "major.minor.patch" string plus a revision
 * suffix. rescueVermilaVersionString drops spaces, skips to the first digit, and splits off
 * everything from the first character that is neither a digit nor a dot as the revision.
 * parseTriple then reads the three numbers. getVersionString redoes this from the compiled-in text
 * on each call and stores the revision under a mutex, so getRevision returns an empty string until
 * getVersionString has run. The major, minor and patch getters parse the normalised string again.
 */
#include "Common/version.h"

#include <charconv>
#include <mutex>
#include <stdexcept>

#ifndef ZIB_VERSION_GENERATED
// Without a generated version, ZIB_VERSION must be defined.
#define ZIB_VERSION_GENERATED ZIB_VERSION
#endif

const char* const kVermilaVersionNumberGenerated = ZIB_VERSION_GENERATED;

namespace
{

std::mutex s_revisionMutex;
std::string kRevision;

struct VersionTriple {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint16_t patch = 0;
};

// Three "."-separated decimal numbers, each at most 65535; empty pieces between dots do not
// count, text after the third number is ignored. Major and minor keep their low 8 bits.
VersionTriple parseTriple(const std::string& text)
{
    unsigned values[3] = {0, 0, 0};
    int found = 0;
    std::size_t pos = 0;
    while (found < 3 && pos < text.size()) {
        // When no dot follows, find returns npos; the min then makes the last piece run to the end
        // of the text.
        const std::size_t end = std::min(text.find('.', pos), text.size());
        if (end > pos) {
            unsigned value = 0;
            const char* first = text.data() + pos;
            const char* last = text.data() + end;
            const auto [ptr, ec] = std::from_chars(first, last, value);
            if (ec != std::errc() || ptr != last || value > 0xFFFF)
                throw std::invalid_argument("invalid version number: " + text);
            values[found++] = value;
        }
        pos = end + 1;
    }
    if (found < 3)
        throw std::invalid_argument("version needs three numbers: " + text);
    // "300.2.1" keeps 300 & 0xFF = 44 and gives 44.2.1.
    return VersionTriple{static_cast<std::uint8_t>(values[0] & 0xFF),
                         static_cast<std::uint8_t>(values[1] & 0xFF), static_cast<std::uint16_t>(values[2])};
}

} // namespace

namespace Util
{

std::string rescueVermilaVersionString(std::string version, std::string& revision)
{
    std::string text;
    for (char c : version)
        if (c != ' ')
            text.push_back(c);
    // " v 2.010.3-rc1" becomes "v2.010.3-rc1", then "2.010.3-rc1". The revision is "-rc1", and the
    // result is "2.10.3".
    const std::size_t digit = text.find_first_of("0123456789");
    if (digit == std::string::npos)
        throw std::out_of_range("version text without a digit");
    text.erase(0, digit);
    revision.clear();
    const std::size_t other = text.find_first_not_of("0123456789.");
    if (other != std::string::npos) {
        revision = text.substr(other);
        text.erase(other);
    }
    const VersionTriple v = parseTriple(text);
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

} // namespace Util

namespace Vermila
{

std::string getVersionString()
{
    std::string revision;
    // Each call parses again and overwrites the stored revision.
    std::string version = Util::rescueVermilaVersionString(kVermilaVersionNumberGenerated, revision);
    std::lock_guard<std::mutex> lock(s_revisionMutex);
    kRevision = revision;
    return version;
}

std::string getRevision()
{
    std::lock_guard<std::mutex> lock(s_revisionMutex);
    return kRevision;
}

std::string getBuildDate()
{
    return std::string(__DATE__) + " " + __TIME__;
}

std::uint16_t getBuildNumber()
{
    return 0;
}

std::uint8_t getVersionMajor()
{
    // The string is already normalised, so parsing it again returns the stored values unchanged.
    return parseTriple(getVersionString()).major;
}

std::uint8_t getVersionMinor()
{
    return parseTriple(getVersionString()).minor;
}

std::uint16_t getVersionPatch()
{
    return parseTriple(getVersionString()).patch;
}

} // namespace Vermila
