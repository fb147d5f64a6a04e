// Fuzz target: R-R interval records and the text finalisation makes of them, checked by
// splitting the text back into numbers: every interval must come back, in order.
#include "Device/Logging/PMEM/PMemExerciseParser.h"
#include "tests/fuzz/PMemFuzz.h"

#include <cstdlib>
#include <sstream>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    return PMemFuzz::silence();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 8192)
        return 0;
    boost::property_tree::ptree target;
    std::vector<unsigned> expected;
    {
        Logging::PMemExerciseParser parser(PMemFuzz::schema(2), target, (size & 1) != 0, "fuzz");
        std::vector<uint8_t> record = {3, 0, 0, 0, 0, 6};
        record.insert(record.end(), data, data + size);
        parser.processDataBuffer(record.data(), static_cast<unsigned>(record.size()));
        for (size_t i = 0; i + 1 < size; i += 2)
            expected.push_back(data[i] | (data[i + 1] << 8));
        parser.finalize();
        const auto& log = parser.getLog();
        const std::string text = log.get<std::string>((size & 1) ? "R-R.Data" : "IBI", "");
        std::istringstream in(text);
        std::vector<unsigned> got;
        for (unsigned v; in >> v;)
            got.push_back(v);
        if (got != expected)
            std::abort();
    }
    return 0;
}
