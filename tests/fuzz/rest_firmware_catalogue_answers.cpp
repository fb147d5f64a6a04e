// Arbitrary firmware-catalogue answers through both facades, over the fake transport: the real
// endpoint client, answer limits and readers. Byte 0 picks the facade (even: the direct service,
// its "hardware" and "firmware" adapters; odd: the proxy's "/fwservice") and byte 1 the status of
// the first answer. The rest is split at 0xFF bytes: the catalogue entry (version answer), then
// the firmware record (information answer). The version check runs on the catalogue entry, the
// information job on the record. Nothing may crash or hang.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "Adapter/ServiceAdapter.h"
#include "Common/debug.h"
#include "REST/WebService.h"
#include "platform/hostinfo/FakeHostInfo.h"
#include "platform/http/FakeHttpTransport.h"

namespace pt = boost::property_tree;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Vermila::setDebugLevel(LOG_LEVEL_ERROR + 1); // above ERROR: nothing is logged
    ServiceAdapterFactory::appInstance()->initFromFile(std::string(ZIB_SOURCE_DIR) +
                                                       "/config/ServiceAdapter.xml");
    auto host = std::make_shared<platform::hostinfo::FakeHostInfo>();
    host->osVersion = "Linux 6.1";
    platform::hostinfo::setHostInfo(host);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    static const int kStatuses[] = {200, 201, 202, 404, 500};
    std::vector<std::string> pieces(1);
    for (std::size_t i = 2; i < size; ++i) {
        if (data[i] == 0xFF)
            pieces.emplace_back();
        else
            pieces.back().push_back(static_cast<char>(data[i]));
    }
    pieces.resize(std::max<std::size_t>(pieces.size(), 2));
    std::size_t next = 0;
    const int firstStatus = kStatuses[data[1] % std::size(kStatuses)];
    const auto fake = std::make_shared<platform::http::FakeHttpTransport>();
    fake->handler = [&](const platform::http::RequestMessage&, const platform::http::TransferPlan&) {
        platform::http::FakeHttpTransport::Answer answer;
        answer.status = next == 0 ? firstStatus : 200;
        answer.body = pieces[std::min(next, pieces.size() - 1)];
        ++next;
        return answer;
    };
    platform::http::setTransport(fake);
    {
        std::unique_ptr<Vivoda::WebService> service(
            Vivoda::WebService::create("k", "http://127.0.0.1:1417", data[0] % 2 == 1));
        service->setUserkey("u");
        service->setUser("fuzz@example.org");
        pt::ptree record;
        record.put("Serial", "FUZZ1");
        record.put("Model", "Kelo");
        record.put("HwVersion", "B");
        record.put("Descriptors.SwVersion", "1.0.0");
        try {
            std::string uri, version, model, hardware;
            service->isNewFirmwareAvailable(record, uri, version, model, hardware, "", false);
            next = 1;
            pt::ptree info;
            service->getFirmwareInfo(info, uri.empty() ? std::string("Kelo/B/2.0.1") : uri);
        } catch (const std::exception&) {
            // A failure is the caller's to report; it must only not crash.
        }
    }
    platform::http::setTransport(nullptr);
    return 0;
}
