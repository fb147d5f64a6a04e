// Fuzz target: a whole memory image whose exercise area starts at byte 0 and fills it.
#include "Device/Logging/PMEM/PMemExerciseParser.h"
#include "tests/fuzz/PMemFuzz.h"

#include "Common/Exceptions.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    return PMemFuzz::silence();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1u << 20)
        return 0;
    boost::property_tree::ptree logs;
    try {
        Logging::PMemExerciseParser::parseDump(logs, data, 0, static_cast<uint32_t>(size),
                                               static_cast<uint32_t>(size), PMemFuzz::schema(2), "fuzz");
    } catch (const DeviceException&) {
    }
    return 0;
}
