// The PXB screen image reader, both pixel byte orders, and the PNG writer on what it accepts:
// a malformed image is refused without reading outside the file.
#include "zib/PxbImage.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::vector<std::uint8_t> file(data, data + size);
    for (const bool bigEndian : {true, false}) {
        const auto image = Zib::decodePxb(std::span<const std::uint8_t>(file), bigEndian);
        if (!image)
            continue;
        if (image->rgb.size() != std::size_t(image->width) * 3 * std::size_t(image->height))
            std::abort();
        // Keep the PNG encoder to small images so each run stays quick.
        if (image->rgb.size() <= 64 * 1024 && Zib::encodePng(*image).empty())
            std::abort();
    }
    return 0;
}
