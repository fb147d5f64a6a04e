/*
 * Prints the program line and the help, and compares dotted versions. parseVersion turns text into
 * a ProgramVersion; check_version downloads the published text, trims it, parses it and the
 * program's own version string, and compares their packed keys.
 */
#include "zib/ProgramInfo.h"

#include "Common/version.h"
#include "zib/Options.h"

#include <charconv>
#include <iostream>
#include <stdexcept>
#include <string_view>
#include <vector>

void print_name(bool force)
{
    // Only a quiet value of exactly 1 silences the line; print_help passes force, so the help
    // always carries it.
    if (quiet == 1 && !force)
        return;
    // The closing bracket without an opening one belongs to the line as it has always read.
    std::cout << program_name << " " << Vermila::getVersionString() << " build on " << Vermila::getBuildDate()
              << ") " << std::endl
              << std::endl;
}

void print_help()
{
    print_name(true);
    print_options(std::cout);
    std::cout << std::endl;
}

ProgramVersion parseVersion(const std::string& text)
{
    std::vector<std::string_view> parts;
    std::string_view rest(text);
    while (parts.size() < 3 && !rest.empty()) {
        const std::size_t dot = rest.find('.');
        const std::string_view part = rest.substr(0, dot);
        if (!part.empty())
            parts.push_back(part);
        if (dot == std::string_view::npos)
            break;
        rest.remove_prefix(dot + 1);
    }
    if (parts.size() < 3)
        throw std::invalid_argument("not a version: \"" + text + "\"");

    std::uint16_t numbers[3] = {};
    for (std::size_t i = 0; i < 3; ++i) {
        const char* first = parts[i].data();
        const char* last = first + parts[i].size();
        // The parts are read in base 10 into uint16_t, so "70000" fails as out of range. A sign, a
        // space or a trailing "\n" leaves end short of last and is refused.
        const auto [end, error] = std::from_chars(first, last, numbers[i], 10);
        if (error != std::errc() || end != last)
            throw std::invalid_argument("not a 16-bit version number: \"" + std::string(parts[i]) + "\"");
    }
    ProgramVersion version;
    // For example, "300.1.2" gives major 44 (300 & 0xFF).
    version.major = static_cast<std::uint8_t>(numbers[0] & 0xFF);
    version.minor = static_cast<std::uint8_t>(numbers[1] & 0xFF);
    version.build = numbers[2];
    return version;
}

namespace
{

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

void trim(std::string& text)
{
    std::size_t end = text.size();
    while (end > 0 && isBlank(text[end - 1]))
        --end;
    std::size_t begin = 0;
    while (begin < end && isBlank(text[begin]))
        ++begin;
    text = text.substr(begin, end - begin);
}

} // namespace

bool check_version(std::string& text, VersionTextSource& source)
{
    // This is parsed outside the try, so a bad own version string reaches the caller instead of
    // reading as no update.
    const ProgramVersion own = parseVersion(Vermila::getVersionString());
    try {
        text = source.download();
        // Without the trim, a published "1.2.3\n" would fail the parse and report no newer
        // version.
        trim(text);
        return parseVersion(text) > own;
    } catch (const std::exception&) {
        // A published text that is no version (an error page served with 200, say).
        return false;
    }
}
