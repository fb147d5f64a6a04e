// One dive log of the compact headers of the upgrade generation: the first input byte picks the
// model (0 Vk2e, 1 Vk5e, 2 Vk7m; the value modulo 3), the rest is the log body (the 108-, 114-,
// 122- or 184-byte header, its record configuration, then the event blocks).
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
    static std::array<std::unique_ptr<DiveModelBase>, 3> models = {make<Vk2eDevice>(), make<Vk5eDevice>(),
                                                                   make<Vk7mDevice>()};
    if (size < 1)
        return 0;
    parseOneLog(*models[data[0] % models.size()], data + 1, size - 1);
    return 0;
}
