/*
 * Supplies a download receiver whose default hooks do nothing, except that headersReceived()
 * parses the response header's Content-Length and hands it to setContentLength(). The parser walks
 * the raw header line by line with its own ASCII helpers, so its result does not depend on the
 * process locale.
 */
#include "REST/DownloadCallback.h"

#include <cstddef>
#include <limits>

namespace Vivoda
{

DownloadCallback::~DownloadCallback() = default;

void DownloadCallback::setContentLength(std::uint32_t) {}

void DownloadCallback::headersReceived(const std::string& header)
{
    // parseContentLength yields 0 for an absent or unreadable length, so an override sees 0 in
    // that case.
    setContentLength(static_cast<std::uint32_t>(Util::parseContentLength(header)));
}

void DownloadCallback::dataReceived(const std::uint8_t*, std::uint32_t) {}

void DownloadCallback::dataCompleted() {}

namespace Util
{

namespace
{

// The same six characters that isspace accepts in the "C" locale, tested without any locale
// lookup.
bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char asciiLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool startsWithNoCase(const std::string& text, std::size_t pos, std::size_t end, const char* prefix)
{
    for (; *prefix; ++prefix, ++pos)
        if (pos >= end || asciiLower(text[pos]) != asciiLower(*prefix))
            return false;
    return true;
}

} // namespace

std::int32_t parseContentLength(const std::string& header) noexcept
{
    std::size_t lineStart = 0;
    // The <= lets an empty last line be examined. The break below ends the loop after the final
    // line.
    while (lineStart <= header.size()) {
        std::size_t lineEnd = header.find('\n', lineStart);
        if (lineEnd == std::string::npos)
            lineEnd = header.size();
        if (startsWithNoCase(header, lineStart, lineEnd, "Content-Length:")) {
            // The search may find a ": " on a later line. For example, "Content-Length:12"
            // followed by "Host: x" gives a pos past lineEnd, and the result is 0.
            std::size_t pos = header.find(": ", lineStart);
            if (pos == std::string::npos || pos + 2 > lineEnd)
                return 0;
            pos += 2;
            while (pos < lineEnd && isBlank(header[pos]))
                ++pos;
            bool negative = false;
            if (pos < lineEnd && (header[pos] == '+' || header[pos] == '-')) {
                negative = header[pos] == '-';
                ++pos;
            }
            std::int64_t value = 0;
            // A trailing '\r' of a "\r\n" line is not a digit, so it simply ends the number.
            for (; pos < lineEnd && header[pos] >= '0' && header[pos] <= '9'; ++pos) {
                value = value * 10 + (header[pos] - '0');
                // Accumulation allows one past INT32_MAX, so "-2147483648" still parses. The early
                // exit keeps a long digit run from overflowing the 64-bit value.
                if (value > std::int64_t(std::numeric_limits<std::int32_t>::max()) + 1)
                    return 0;
            }
            if (negative)
                value = -value;
            if (value > std::numeric_limits<std::int32_t>::max() ||
                value < std::numeric_limits<std::int32_t>::min())
                return 0;
            return static_cast<std::int32_t>(value);
        }
        if (lineEnd == header.size())
            break;
        lineStart = lineEnd + 1;
    }
    return 0;
}

} // namespace Util

} // namespace Vivoda
