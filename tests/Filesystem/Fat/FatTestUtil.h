// Helpers of the FAT tests: a temporary directory, file contents and the dosfstools and mtools
// command lines.
#pragma once

#include "tests/TestSupport.h"

#include <algorithm>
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

// The files of makeLargeDirectoryImage's directory DIR: F0000.TXT, F0001.TXT, ... of 1 to 700
// bytes each.
inline std::string largeDirectoryName(unsigned i)
{
    std::string digits = std::to_string(i);
    return "F" + std::string(4 - std::min<std::size_t>(4, digits.size()), '0') + digits + ".TXT";
}

inline std::vector<std::uint8_t> largeDirectoryFile(unsigned i)
{
    return pattern(1 + i % 700, i + 1);
}

// A sparse image of `kib` KiB made by mkfs.fat with one sector per cluster (`mkfsArgs` choosing
// the FAT type) and filled by mcopy, from host files below `source`: first BIG.BIN, `bigBytes`
// bytes whose chain spans bigBytes / 512 FAT entries, then the directory DIR of `files` files
// (largeDirectoryName). The tools' output when one fails, else empty.
inline std::string makeLargeDirectoryImage(const std::string& image, const std::string& source,
                                           const std::string& mkfsArgs, unsigned kib, std::size_t bigBytes,
                                           unsigned files)
{
    std::filesystem::create_directories(source + "/DIR");
    writeFile(source + "/BIG.BIN", pattern(bigBytes, 7));
    for (unsigned i = 0; i < files; ++i)
        writeFile(source + "/DIR/" + largeDirectoryName(i), largeDirectoryFile(i));
    std::filesystem::remove(image);
    int status = -1;
    std::string out =
        TestSupport::runCommand("PATH=$PATH:/usr/sbin:/sbin mkfs.fat " + mkfsArgs + " -s 1 -C " +
                                    quote(image) + " " + std::to_string(kib) + " 2>&1",
                                &status);
    if (status != 0)
        return "mkfs.fat: " + out;
    out = mtools("mcopy",
                 "-s -i " + quote(image) + " " + quote(source + "/BIG.BIN") + " " + quote(source + "/DIR") +
                     " ::",
                 &status);
    return status == 0 ? std::string() : "mcopy: " + out;
}

// Sectors of other kinds than FAT boot sectors, for images that hold no FAT volume or hold one
// behind a partition table.
struct SectorPatch {
    std::size_t offset;
    std::vector<unsigned char> bytes;
};

// A sector of zeros with the boot signature 0x55 0xAA and the given bytes.
inline std::vector<unsigned char> signedSector(const std::vector<SectorPatch>& patches)
{
    std::vector<unsigned char> s(512, 0);
    s[510] = 0x55;
    s[511] = 0xAA;
    for (const SectorPatch& p : patches)
        std::copy(p.bytes.begin(), p.bytes.end(), s.begin() + static_cast<std::ptrdiff_t>(p.offset));
    return s;
}

inline std::vector<unsigned char> le32(std::uint32_t v)
{
    return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
            static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
}

// A master boot record whose code starts with a jump, as boot loaders' records do, and whose
// first partition entry has the type and first sector given (0: an empty table).
inline std::vector<unsigned char> bootRecord(unsigned char type, std::uint32_t firstSector)
{
    std::vector<unsigned char> entry = {0x80, 0, 0, 0, type, 0, 0, 0};
    const auto lba = le32(firstSector), count = le32(firstSector ? 2048 : 0);
    entry.insert(entry.end(), lba.begin(), lba.end());
    entry.insert(entry.end(), count.begin(), count.end());
    return signedSector(
        {{0, {0xEB, 0x63, 0x90, 0xFA, 0x31, 0xC0, 0x8E, 0xD8, 0x8E, 0xD0, 0xBC, 0x00, 0x7C, 0xFB}},
         {446, firstSector ? entry : std::vector<unsigned char>(16, 0)}});
}

// The boot sector of an NTFS volume of 2,048 sectors: 512-byte sectors, clusters of 8, and no
// reserved sectors or FATs.
inline std::vector<unsigned char> ntfsBootSector()
{
    return signedSector({
        {0, {0xEB, 0x52, 0x90, 'N', 'T', 'F', 'S', ' ', ' ', ' ', ' ', 0x00, 0x02, 0x08}},
        {21, {0xF8, 0, 0, 0x3F, 0, 0xFF, 0}},
        {40, le32(2047)},
        {48, {4}},
        {56, {2}},
        {64, {0xF6}},
    });
}

// The boot sector of an exFAT volume of 2,048 sectors: its fields lie past byte 64, and bytes 11
// to 63 are zero.
inline std::vector<unsigned char> exfatBootSector()
{
    return signedSector({
        {0, {0xEB, 0x76, 0x90, 'E', 'X', 'F', 'A', 'T', ' ', ' ', ' '}},
        {72, le32(2048)},
        {80, le32(128)},
        {84, le32(8)},
        {88, le32(256)},
        {92, le32(224)},
        {96, le32(4)},
        {104, {0x00, 0x01}},
        {108, {9, 3, 1}},
    });
}

} // namespace FatTest
