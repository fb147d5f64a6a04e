// Fuzzes the endpoint client's composition: any identity, serial, model and version (split from
// the input at NUL bytes) must give a request target of URL-safe bytes only, with the serial as
// exactly one path segment, from which every value decodes back unchanged.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Common/debug.h"
#include "REST/QVConn.h"
#include "platform/hostinfo/FakeHostInfo.h"

namespace
{

// Gives the value of one hex digit, 0 to 15; lowercase letters and any other byte give -1, so an
// escape like "%2f" counts as malformed.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Undoes percent-escapes, for example "a%2Fb" becomes "a/b"; every other byte is copied as it is,
// '+' included.
std::string decode(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // The escape needs both digits inside the text: for "ab%4" at i = 2, i + 2 = 4 reaches the
        // size and the input is refused.
        if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0)
            std::abort(); // the encoder writes only complete uppercase escapes
        // For "%4A" this gives 4 * 16 + 10 = 74, the byte 'J'.
        out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
        // Steps over the two digits; the loop's own ++i then moves past the escape.
        i += 2;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A fixed host description: the user agent would read the host's files for every client.
    static const bool quiet = [] {
        // A level above ERROR keeps the library from logging anything.
        Vermila::setDebugLevel(LOG_LEVEL_ERROR + 1);
        auto host = std::make_shared<platform::hostinfo::FakeHostInfo>();
        host->osVersion = "Linux 6.1";
        platform::hostinfo::setHostInfo(host);
        return true;
    }();
    (void)quiet;
    // Each NUL byte moves on to the next of the seven fields. For example, "a\0b" fills the app
    // name with "a" and the app key with "b", and leaves the rest empty. Bytes after the seventh
    // NUL are ignored.
    std::vector<std::string> fields(7);
    std::size_t field = 0;
    for (std::size_t i = 0; i < size && field < fields.size(); ++i) {
        if (data[i] == 0)
            ++field;
        else
            fields[field].push_back(static_cast<char>(data[i]));
    }
    const std::string &appName = fields[0], &appKey = fields[1], &userKey = fields[2], &email = fields[3],
                      &serial = fields[4], &model = fields[5], &version = fields[6];
    Vivoda::QVConn client;
    client.setAppName(appName);
    client.setAppkey(appKey);
    client.setUserkey(userKey);
    client.setUserEmail(email);
    client.setDeviceSerial(serial);

    // The model and version are appended here even when they are empty. The fields that buildURI
    // adds may be left out, which is why the check below treats "model" and "eswversion" apart.
    const std::string target =
        client.buildURI("/userdevices/" + Vivoda::QVConn::encodeParameter(serial), false) +
        "&model=" + Vivoda::QVConn::encodeParameter(model) +
        "&eswversion=" + Vivoda::QVConn::encodeParameter(version);
    // Only the unreserved bytes and the separators '/', '?', '&', '=' and '%' may appear; any
    // other byte must have been escaped.
    for (const char c : target) {
        const auto b = static_cast<unsigned char>(c);
        const bool safe = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                          std::string("-._~/?&=%").find(c) != std::string::npos;
        if (!safe)
            std::abort();
    }
    const std::size_t q = target.find('?');
    const std::string path = target.substr(0, q);
    // 13 is the length of "/userdevices/". No '/' may follow it, so a '/' in the serial must come
    // out escaped and the serial stays a single segment.
    if (path.rfind("/userdevices/", 0) != 0 || path.find('/', 13) != std::string::npos ||
        decode(path.substr(13)) != serial)
        std::abort();

    std::map<std::string, std::string> values;
    std::size_t at = q + 1;
    // The loop runs until at passes the end, so a trailing piece with no '&' after it is still
    // read. Empty pieces, such as the one between "&&", are skipped.
    while (at <= target.size()) {
        std::size_t end = target.find('&', at);
        if (end == std::string::npos)
            end = target.size();
        const std::string pair = target.substr(at, end - at);
        if (!pair.empty()) {
            const std::size_t eq = pair.find('=');
            // Each pair needs an '=', and a repeated key is rejected.
            if (eq == std::string::npos || values.count(pair.substr(0, eq)))
                std::abort();
            values[pair.substr(0, eq)] = decode(pair.substr(eq + 1));
        }
        at = end + 1;
    }
    const std::pair<const char*, const std::string*> expected[] = {
        {"appname", &appName}, {"appkey", &appKey}, {"userkey", &userKey},    {"email", &email},
        {"serial", &serial},   {"model", &model},   {"eswversion", &version},
    };
    for (const auto& [key, value] : expected) {
        const auto it = values.find(key);
        const bool always = std::string(key) == "model" || std::string(key) == "eswversion";
        // A key whose value is empty must be missing from the query, except "model" and
        // "eswversion", which must always be there.
        if (value->empty() && !always) {
            if (it != values.end())
                std::abort();
        } else if (it == values.end() || it->second != *value) {
            std::abort();
        }
    }
    return 0;
}
