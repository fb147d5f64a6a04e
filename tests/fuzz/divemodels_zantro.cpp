// One dive log of the Zantro: the input is the log body (the header with its helium tissues,
// the record configuration, then the alarm and gas-change blocks).
#include "tests/fuzz/DiveModelsFuzz.h"

using namespace DiveModelsFuzz;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const auto model = make<Zantro>();
    parseOneLog(*model, data, size);
    return 0;
}
