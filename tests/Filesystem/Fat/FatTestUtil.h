// Helpers of the FAT tests: a temporary directory, file contents and the dosfstools and mtools
// command lines.
#pragma once

#include "tests/TestSupport.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace FatTest
{

// A directory under the temporary directory, removed with everything in it.
class TempDir : public TestSupport::TempDir
{
  public:
    TempDir() : TestSupport::TempDir("zib_fat_") {}
};

inline std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed)
{
    std::vector<std::uint8_t> v(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return v;
}

inline std::vector<std::uint8_t> readFile(const std::string& path)
{
    return TestSupport::readFileBytes(path);
}

inline void writeFile(const std::string& path, const std::vector<std::uint8_t>& data)
{
    TestSupport::writeFileBytes(path, data);
}

// A sparse file of the given size (holes read as zeros), or filled with one byte value.
inline void makeImageFile(const std::string& path, std::uint64_t size, int fill = -1)
{
    if (fill < 0) {
        std::ofstream(path, std::ios::binary | std::ios::trunc);
        std::filesystem::resize_file(path, size);
        return;
    }
    writeFile(path, std::vector<std::uint8_t>(size, static_cast<std::uint8_t>(fill)));
}

inline std::string quote(const std::string& s)
{
    return "'" + s + "'";
}

// mtools with the geometry checks off, since images have no disk geometry.
inline std::string mtools(const std::string& tool, const std::string& args, int* status = nullptr)
{
    return TestSupport::runCommand("MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=0 " + tool + " " + args + " 2>&1",
                                   status);
}

// dosfstools lives in /usr/sbin on Debian, which a user's PATH may lack.
inline bool haveTools()
{
    return std::system(
               "PATH=$PATH:/usr/sbin:/sbin command -v fsck.fat mkfs.fat mcopy mdir mmd >/dev/null 2>&1") == 0;
}

} // namespace FatTest
