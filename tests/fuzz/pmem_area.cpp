// Fuzz target: a small event-log area image; the first four bytes are the area's device
// address.
#include "Device/Logging/PMEM/PMemEventLogParser.h"
#include "tests/fuzz/PMemFuzz.h"

#include <cstring>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    return PMemFuzz::silence();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4 || size > 1u << 16)
        return 0;
    const uint32_t base =
        static_cast<uint32_t>(data[0] | (data[1] << 8) | (data[2] << 16)) | (uint32_t(data[3]) << 24);
    boost::property_tree::ptree log;
    Logging::PMemEventLogParser::parseArea(log, base, data + 4, static_cast<uint32_t>(size - 4), "fuzz");
    return 0;
}
