// Arbitrary 202 and poll answers of the proxy. Byte 0 picks the reader: even the accepted-request
// answer ({"URL", "ETC"}), odd the status answer ({"QV_HTTP_Status"}). A reader either refuses the
// text or gives a non-empty address, or a status within 100..599. Nothing may crash or hang.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Common/debug.h"
#include "REST/PellumProtocol.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Vermila::setDebugLevel(LOG_LEVEL_ERROR + 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] % 2 == 0) {
        if (const auto accepted = Vivoda::Pellum::parseAccepted(text); accepted && accepted->url.empty())
            std::abort();
    } else if (const auto status = Vivoda::Pellum::parseStatus(text);
               status && (*status < 100 || *status > 599)) {
        std::abort();
    }
    return 0;
}
