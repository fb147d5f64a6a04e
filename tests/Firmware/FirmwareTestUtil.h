// Helpers of the firmware tests: temporary directories, files, Intel HEX text and flattening
// a model into one binary image for comparison with objcopy and srec_cat.
#pragma once

#include "Firmware/Firmware.h"

#include "tests/TestSupport.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace FirmwareTest
{

// A directory under the temporary directory, removed with everything in it.
class TempDir : public TestSupport::TempDir
{
  public:
    TempDir() : TestSupport::TempDir("zib_fw_") {}
};

inline std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed)
{
    std::vector<std::uint8_t> v(n);
    std::uint32_t x = seed * 2654435761u + 7;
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

inline void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline void writeFile(const std::string& path, const std::vector<std::uint8_t>& data)
{
    TestSupport::writeFileBytes(path, data);
}

// One Intel HEX record line (with "\n").
inline std::string hexRecord(unsigned type, unsigned address, const std::vector<std::uint8_t>& data)
{
    char buf[16];
    std::string line = ":";
    unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xFF) + type;
    std::snprintf(buf, sizeof buf, "%02X%04X%02X", static_cast<unsigned>(data.size()), address & 0xFFFF,
                  type);
    line += buf;
    for (std::uint8_t b : data) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        line += buf;
        sum += b;
    }
    std::snprintf(buf, sizeof buf, "%02X\n", (-sum) & 0xFF);
    return line + buf;
}

// The blocks of "main" laid into one image from the lowest address to the highest, gaps zero
// (the way objcopy and srec_cat write binaries). base receives the lowest address.
inline std::vector<std::uint8_t> flatten(DDR::Firmware& fw, std::uint32_t& base)
{
    std::uint64_t lo = UINT64_MAX, hi = 0;
    for (const auto& b : fw.getMemorySegment("main")) {
        if (b->getLength() == 0)
            continue;
        lo = std::min<std::uint64_t>(lo, b->getAddr());
        hi = std::max<std::uint64_t>(hi, std::uint64_t(b->getAddr()) + b->getLength());
    }
    if (lo == UINT64_MAX)
        return {};
    std::vector<std::uint8_t> out(hi - lo, 0);
    for (const auto& b : fw.getMemorySegment("main")) {
        if (b->getLength())
            std::memcpy(out.data() + (b->getAddr() - lo), b->getData(), b->getLength());
    }
    base = static_cast<std::uint32_t>(lo);
    return out;
}

// A block of the given bytes at an address; without data, the block holds only its size.
inline DDR::Firmware::BlockPtr block(std::uint32_t address, const std::vector<std::uint8_t>& bytes,
                                     bool withData = true)
{
    unsigned char* data = nullptr;
    if (withData) {
        data = new unsigned char[bytes.size() ? bytes.size() : 1];
        std::copy(bytes.begin(), bytes.end(), data);
    }
    return DDR::Firmware::Block::makeBlock(address, static_cast<std::uint32_t>(bytes.size()), data);
}

} // namespace FirmwareTest
