// Fuzzes what the transport makes of a server's header lines: the status line, the Location of
// a redirect and the decision to follow it, and the masking of keys in a URL put into the log.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "REST/HttpTransfer.h"

namespace
{

std::string lowered(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace Vivoda::detail;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    ResponseHeaderReader reader;
    std::size_t start = 0;
    while (start < input.size()) {
        std::size_t end = input.find('\n', start);
        end = end == std::string_view::npos ? input.size() : end + 1;
        const auto event = reader.addLine(input.substr(start, end - start));
        start = end;
        if (event == ResponseHeaderReader::Event::TooLong)
            break;
        if (event != ResponseHeaderReader::Event::FinalHeaderComplete || !reader.status())
            continue;
        if (*reader.status() < 200 || *reader.status() > 999)
            std::abort();
        const auto target = redirectTarget(*reader.status(), reader.location(),
                                           "https://example.org/a/b?appkey=k", "example.org", 0);
        if (target) {
            // Only ever to the same host over TLS.
            const std::string t = lowered(*target);
            if (t.rfind("https://example.org/", 0) != 0 && t.rfind("https://example.org:", 0) != 0)
                std::abort();
        }
        const std::string masked = maskUrlSecrets(reader.location());
        if (maskUrlSecrets(masked) != masked)
            std::abort();
    }
    const std::string whole(input);
    const std::string masked = maskUrlSecrets(whole);
    if (maskUrlSecrets(masked) != masked)
        std::abort();
    return 0;
}
