// The block stream of one dive log: the input is a log body, placed so that it wraps from the
// end of the log area to its start, decoded with the test model's header.
#include "tests/Device/DiveZar/DiveTestModel.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Vermila::setDebugLevel(LOG_LEVEL_ERROR + 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static auto model = std::make_unique<DiveTest::TestDiveModel>();
    static const unsigned start = DiveTest::kUpgradeConfig.fartAddress + 10;
    static const unsigned end = DiveTest::kUpgradeConfig.fartAddress + DiveTest::kUpgradeConfig.logAreaLength;
    if (size > end - start)
        size = end - start;
    std::uint8_t* image = model->GetMemoryPointer();
    unsigned at = end - 37;
    for (std::size_t i = 0; i < size; ++i) {
        image[at] = data[i];
        if (++at == end)
            at = start;
    }
    boost::property_tree::ptree log;
    model->ParseLog(static_cast<std::uint16_t>(end - 37), static_cast<std::uint16_t>(size), log);
    return 0;
}
