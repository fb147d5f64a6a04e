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

#include "platform/http/FakeHttpTransport.h"
#include "tests/fuzz/RestFuzz.h"

namespace pt = boost::property_tree;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    restfuzz::quietLibrary(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    static const int kStatuses[] = {200, 201, 202, 404, 500};
    std::vector<std::string> pieces = restfuzz::pieces(data, size, 2);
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
        const auto service = restfuzz::service(data[0] % 2 == 1);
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
