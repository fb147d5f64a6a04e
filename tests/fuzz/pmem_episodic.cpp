// Fuzz target: records fed straight to a parser, then finalised. The input is a run of
// records, each a u8 length and that many bytes; a seed with one episodic record per id
// covers every handler.
#include "Device/Logging/PMEM/PMemExerciseParser.h"
#include "tests/fuzz/PMemFuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    return PMemFuzz::silence();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Logging::PMemExerciseParser parser(PMemFuzz::schema(2), "fuzz");
    size_t pos = 0;
    try {
        while (pos < size) {
            const size_t n = data[pos++];
            if (n > size - pos)
                break;
            try {
                parser.processDataBuffer(data + pos, static_cast<unsigned>(n));
            } catch (const std::exception&) {
            }
            pos += n;
        }
        parser.finalize();
    } catch (const std::exception&) {
    }
    return 0;
}
