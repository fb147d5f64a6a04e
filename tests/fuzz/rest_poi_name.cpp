// Fuzzes Qovelo::isValidPOIName with any bytes. Each byte's verdict depends only on the byte
// before it, so every prefix of a valid name is valid, and a valid name stays valid when the
// shortest valid byte sequence ("a") follows it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "REST/ServiceType.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string name(reinterpret_cast<const char*>(data), size);
    const bool valid = Qovelo::isValidPOIName(name);
    if (valid && size > 0 && !Qovelo::isValidPOIName(name.substr(0, size - 1)))
        std::abort();
    if (valid && !Qovelo::isValidPOIName(name + "a"))
        std::abort();
    return 0;
}
