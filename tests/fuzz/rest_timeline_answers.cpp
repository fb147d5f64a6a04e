// Arbitrary timeline answers ("/timeline/private") through both facades' timeline job, over the
// fake transport: the real endpoint client, answer limits and readers. Byte 0 picks the facade
// (even: the direct service and its "timeline" adapter, nested "Attributes" texts included; odd:
// the proxy), byte 1 the status; the rest is the answer body. Nothing may crash or hang.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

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
    static const int kStatuses[] = {200, 201, 204, 400, 404, 500};
    platform::http::FakeHttpTransport::Answer answer;
    answer.status = kStatuses[data[1] % std::size(kStatuses)];
    answer.body.assign(reinterpret_cast<const char*>(data) + 2, size - 2);
    const auto fake = std::make_shared<platform::http::FakeHttpTransport>();
    fake->handler = [&answer](const platform::http::RequestMessage&, const platform::http::TransferPlan&) {
        return answer;
    };
    platform::http::setTransport(fake);
    {
        const auto service = restfuzz::service(data[0] % 2 == 1);
        pt::ptree request;
        request.put("Source", "Zunt");
        request.put("StartDate", "2016-03-01");
        boost::system::error_code error;
        try {
            service->getTimeline(request, error);
        } catch (const std::exception&) {
            // A failure is the caller's to report; it must only not crash.
        }
    }
    platform::http::setTransport(nullptr);
    return 0;
}
