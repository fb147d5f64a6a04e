// One dive log of a ZAR dive computer model: the first input byte picks the model (0 Vk8,
// 1 Vk2e, 2 Vk5e, 3 Vk7m, 4 Vk2, 5 Vk5, 6 Vk7, 7 Brenth3, 8 Zantro; the value modulo 9), the
// rest is the log body (header, alarm, gas-change and bookmark blocks of every generation),
// placed so that it wraps from the end of the model's log area to its start.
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
    static std::array<std::unique_ptr<DiveModelBase>, 9> models = {
        make<Vk8Device>(), make<Vk2eDevice>(), make<Vk5eDevice>(), make<Vk7mDevice>(), make<Vk2>(),
        make<Vk5>(),       make<Vk7>(),        make<Brenth3>(),    make<Zantro>()};
    if (size < 1)
        return 0;
    parseOneLog(*models[data[0] % models.size()], data + 1, size - 1);
    return 0;
}
