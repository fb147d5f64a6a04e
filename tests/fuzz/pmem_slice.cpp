// Fuzz target: one exercise log as length-prefixed records. The first byte picks the schema
// version (1.0, 2.0 or 3.0: the three header layouts) and the device-log layout.
#include "Device/Logging/PMEM/PMemExerciseParser.h"
#include "tests/fuzz/PMemFuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    return PMemFuzz::silence();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    boost::property_tree::ptree log;
    Logging::PMemExerciseParser::parseSlice(log, data + 1, size - 1, PMemFuzz::schema(data[0] % 3), "fuzz",
                                            (data[0] & 4) != 0);
    return 0;
}
