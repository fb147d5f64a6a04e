// The dive-log ring walk over a memory image: the input is the image from the log pointer block
// on (address 400), whose checksum is made to hold so that every input reaches the walk.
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
    static auto upgrade = std::make_unique<DiveTest::TestDiveModel>(DiveTest::kUpgradeConfig);
    static auto firstGen = std::make_unique<DiveTest::TestDiveModel>(DiveTest::kFirstGenConfig);
    // The first byte picks the model generation; the rest is the image from address 400.
    if (size == 0)
        return 0;
    DiveTest::TestDiveModel& model = (data[0] & 1) ? *firstGen : *upgrade;
    ++data;
    --size;
    std::uint8_t* image = model.GetMemoryPointer();
    std::fill(image, image + DiveAbs::kMemorySize, 0);
    const std::size_t n =
        std::min<std::size_t>(size, DiveAbs::kMemorySize - DiveTest::kUpgradeConfig.fartAddress);
    std::copy(data, data + n, image + DiveTest::kUpgradeConfig.fartAddress);
    const unsigned p = DiveTest::kUpgradeConfig.fartAddress;
    unsigned sum = 0;
    for (unsigned i = 0; i < 8; ++i)
        sum += image[p + i] + p + i;
    image[p + 8] = static_cast<std::uint8_t>(sum & 0xFF);
    image[p + 9] = static_cast<std::uint8_t>((sum >> 8) & 0xFF);
    boost::property_tree::ptree tree;
    model.ParseLogs(tree);
    return 0;
}
