// What the web-service answer targets share: a quiet library with the shipped adapters and a fixed
// host description, the input split into answers, and a facade with an identity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Adapter/ServiceAdapter.h"
#include "Common/debug.h"
#include "REST/WebService.h"
#include "platform/hostinfo/FakeHostInfo.h"

namespace restfuzz
{

// Nothing logged; the shipped adapter definitions when asked; a fixed host description (the user
// agent would read the host's files on every request).
inline void quietLibrary(bool adapters)
{
    Vermila::setDebugLevel(LOG_LEVEL_ERROR + 1);
    if (adapters)
        ServiceAdapterFactory::appInstance()->initFromFile(std::string(ZIB_SOURCE_DIR) +
                                                           "/config/ServiceAdapter.xml");
    auto host = std::make_shared<platform::hostinfo::FakeHostInfo>();
    host->osVersion = "Linux 6.1";
    platform::hostinfo::setHostInfo(host);
}

// The bytes from `from` on, split at each 0xFF byte.
inline std::vector<std::string> pieces(const std::uint8_t* data, std::size_t size, std::size_t from)
{
    std::vector<std::string> out(1);
    for (std::size_t i = from; i < size; ++i) {
        if (data[i] == 0xFF)
            out.emplace_back();
        else
            out.back().push_back(static_cast<char>(data[i]));
    }
    return out;
}

// The direct service or the proxy service on a loopback address, with a user key and e-mail.
inline std::unique_ptr<Vivoda::WebService> service(bool proxy)
{
    std::unique_ptr<Vivoda::WebService> s(Vivoda::WebService::create("k", "http://127.0.0.1:1417", proxy));
    s->setUserkey("u");
    s->setUser("fuzz@example.org");
    return s;
}

} // namespace restfuzz
