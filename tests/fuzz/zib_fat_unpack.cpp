// A FAT image from outside unpacked into a host directory: whatever the image's directory
// entries say, nothing may be written outside the destination.
#include "zib/FatImageCommands.h"
#include "zib/Options.h"

#include "Common/debug.h"
#include "Filesystem/Fat/Fat.h"

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const fs::path root = [] {
        Vermila::setDebugLevel(LOG_LEVEL_ERROR);
        quiet = 1;
        std::cout.rdbuf(nullptr);
        fs::path d = fs::temp_directory_path() / ("zib-fuzz-fat-" + std::to_string(::getpid()));
        fs::create_directories(d);
        return d;
    }();
    const fs::path image = root / "disk.img";
    const fs::path dest = root / "out" / "dest";
    const fs::path small = root / "out" / "small";
    fs::remove_all(root / "out");
    {
        std::ofstream out(image, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    img_unpack(image.string(), dest.string());
    // The walk again over a volume whose cache holds 8 sectors instead of 8,192, which no image
    // of this size fills: the cache is emptied inside the passes over directories and between
    // the steps of the walk, as on large volumes.
    try {
        Vermila::FatFS volume(image.string().c_str());
        volume.setCacheSectors(8);
        fs::create_directories(small);
        img_unpack_dir(volume, "0:", small.string());
    } catch (const std::exception&) {
    }
    // Only the destinations may have appeared below "out" (nothing at all when the image was
    // refused before the walk).
    if (fs::exists(root / "out"))
        for (const auto& e : fs::directory_iterator(root / "out"))
            if (e.path() != dest && e.path() != small)
                std::abort();
    for (const auto& e : fs::directory_iterator(root))
        if (e.path() != image && e.path() != root / "out")
            std::abort();
    img_extract(image.string(), "0:/A.TXT", (root / "out" / "a.txt").string());
    return 0;
}
