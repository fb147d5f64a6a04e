// Fuzz target: one header record; the first byte picks the schema version (1.0, 2.0, 3.0).
#include "Device/Logging/PMEM/PMemExerciseParser.h"
#include "tests/fuzz/PMemFuzz.h"

#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    return PMemFuzz::silence();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    Logging::PMemExerciseParser parser(PMemFuzz::schema(data[0] % 3), "fuzz");
    std::vector<uint8_t> record(size);
    record[0] = 1; // header record kind
    std::copy(data + 1, data + size, record.begin() + 1);
    parser.processDataBuffer(record.data(), static_cast<unsigned>(record.size()));
    (void)parser.getHeaderBlock();
    return 0;
}
