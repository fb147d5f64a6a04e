/*
 * Maps each ServiceType to its name and default base URL through one table indexed by the enum
 * value, and lets a settings reader installed at start-up override the URL. serverOf bounds-checks
 * the value, so `unknown` and out-of-range values write the name "unknown" and get the empty URL.
 * operator>> searches the same table by name. The reader lives in a global guarded by a mutex, and
 * callers copy it under the lock before calling it.
 */
#include "REST/ServiceType.h"

#include <array>
#include <istream>
#include <mutex>
#include <ostream>
#include <sstream>

namespace Qovelo
{

namespace
{

// `name` is both the word the stream operators use and the suffix of the settings key.
struct Server {
    const char* name;
    const char* defaultUrl;
};

// Deployment data: the real hosts come from the settings. Only the field-test base URL ends with
// a slash, as its callers expect.
constexpr std::array<Server, 10> kServers{{
    {"nightly", "http://nightly.qovelo.invalid"},
    {"testing", "http://testing.qovelo.invalid"},
    {"production", "https://service.qovelo.invalid"},
    {"partner", "https://partner.qovelo.invalid:4443"},
    {"preprod", "https://preprod.qovelo.invalid"},
    {"localhost", "http://127.0.0.1:1417"},
    {"exttest", "http://exttest.qovelo.invalid"},
    {"dev", "http://dev.qovelo.invalid"},
    {"cloudconnectivity", "http://cloudconnectivity.dev.qovelo.invalid"},
    {"fieldtest", "http://fieldtest.dev.qovelo.invalid/"},
}};

std::mutex s_readerLock;
ServerSettingReader s_reader; // guarded by s_readerLock

// The table has ten rows, so `unknown` (10) and any value outside 0..9 give nullptr.
const Server* serverOf(ServiceType type)
{
    const auto index = static_cast<std::int32_t>(type);
    if (index < 0 || index >= static_cast<std::int32_t>(kServers.size()))
        return nullptr;
    return &kServers[static_cast<std::size_t>(index)];
}

// Continuation bytes allowed right after the lead bytes C2 and C3.
} // namespace

void setServerSettingReader(ServerSettingReader reader)
{
    std::lock_guard<std::mutex> lock(s_readerLock);
    s_reader = std::move(reader);
}

std::optional<std::string> readServiceSetting(const std::string& key)
{
    // The reader is copied under the lock and called outside it, so a slow reader does not hold up
    // setServerSettingReader.
    ServerSettingReader reader;
    {
        std::lock_guard<std::mutex> lock(s_readerLock);
        reader = s_reader;
    }
    if (!reader)
        return std::nullopt;
    return reader(key);
}

std::string getServerUrl(ServiceType type)
{
    const Server* server = serverOf(type);
    if (!server)
        return std::string();
    ServerSettingReader reader;
    {
        std::lock_guard<std::mutex> lock(s_readerLock);
        reader = s_reader;
    }
    if (reader) {
        const auto configured = reader(std::string("WebService.server.") + server->name);
        if (configured && !configured->empty())
            return *configured;
    }
    return server->defaultUrl;
}

std::string getServiceTypeStr(ServiceType type)
{
    std::ostringstream out;
    out << type;
    return out.str();
}

std::ostream& operator<<(std::ostream& out, ServiceType type)
{
    const Server* server = serverOf(type);
    return out << (server ? server->name : "unknown");
}

std::istream& operator>>(std::istream& in, ServiceType& type)
{
    std::string word;
    in >> word;
    // Set before the search, so a failed read or an unknown word leaves `unknown`.
    type = unknown;
    for (std::size_t i = 0; i < kServers.size(); ++i) {
        if (word == kServers[i].name) {
            // The row index is the enum value, because the table follows the enum order 0..9.
            type = static_cast<ServiceType>(i);
            break;
        }
    }
    return in;
}

} // namespace Qovelo
