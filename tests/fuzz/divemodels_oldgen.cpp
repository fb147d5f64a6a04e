// One dive log of the first and second generation: the first input byte picks the model (0 Vk2,
// 1 Vk5, 2 Vk7, 3 Brenth3; the value modulo 4), the rest is the log body (the header, its record
// configuration, then the generation's alarm records and the other blocks).
#include "tests/fuzz/DiveModelsFuzz.h"

#include <array>

using namespace DiveModelsFuzz;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static std::array<std::unique_ptr<DiveModelBase>, 4> models = {make<Vk2>(), make<Vk5>(), make<Vk7>(),
                                                                   make<Brenth3>()};
    if (size < 1)
        return 0;
    parseOneLog(*models[data[0] % models.size()], data + 1, size - 1);
    return 0;
}
