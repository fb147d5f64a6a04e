// Fuzzes Vivoda::Util::parseContentLength (raw response headers from a server) against an
// independent model built on std::strtoll in the "C" locale.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "REST/DownloadCallback.h"

namespace
{

// Lowers only ASCII letters, so the model's header-name match does not depend on the locale.
char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Lines are split at '\n' only, so a trailing '\r' stays in the line. The first line starting with
// "content-length:" in any case decides the result, and later matches are never looked at.
std::int32_t model(const std::string& header)
{
    std::size_t start = 0;
    for (;;) {
        std::size_t end = header.find('\n', start);
        const std::string line =
            header.substr(start, end == std::string::npos ? std::string::npos : end - start);
        static const std::string name = "content-length:";
        bool match = line.size() >= name.size();
        for (std::size_t i = 0; match && i < name.size(); ++i)
            match = lower(line[i]) == name[i];
        if (match) {
            // The value must follow a colon and one space, searched anywhere in the line:
            // "Content-Length:12" has no ": " and gives 0.
            const auto colon = line.find(": ");
            if (colon == std::string::npos)
                return 0;
            const std::string rest = line.substr(colon + 2);
            errno = 0;
            // Leading whitespace is skipped and parsing stops at the first non-digit, so
            // "Content-Length: 42\r" gives 42 and no digits gives 0.
            const long long v = std::strtoll(rest.c_str(), nullptr, 10);
            // Out-of-range values give 0 instead of a truncated number: 3000000000 gives 0.
            if (errno == ERANGE || v > INT32_MAX || v < INT32_MIN)
                return 0;
            return static_cast<std::int32_t>(v);
        }
        if (end == std::string::npos)
            return 0;
        start = end + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string header(reinterpret_cast<const char*>(data), size);
    const std::int32_t got = Vivoda::Util::parseContentLength(header);
    if (got != model(header))
        std::abort();
    return 0;
}
