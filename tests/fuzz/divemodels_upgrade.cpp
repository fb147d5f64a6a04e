// One dive log of the Vk8Device: the input is the log body (the V1 or V2 header, its record
// configuration, then alarm, gas-change and bookmark blocks).
#include "tests/fuzz/DiveModelsFuzz.h"

using namespace DiveModelsFuzz;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const auto model = make<Vk8Device>();
    parseOneLog(*model, data, size);
    return 0;
}
