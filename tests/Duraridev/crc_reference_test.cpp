// The framings' CRCs against independent implementations: Python's binascii.crc_hqx with
// initial value 0xFFFF (CRC-16/CCITT-FALSE) and zlib.crc32 (CRC-32/ISO-HDLC), over random data.
#include "Duraridev/Protocol/Crc.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// Runs a one-line import through the shell; a zero exit status means python3 can load both
// modules, and otherwise the test is skipped rather than failed.
bool havePython()
{
    return std::system("python3 -c 'import binascii, zlib' >/dev/null 2>&1") == 0;
}

// Lower-case hex, two characters per byte, high nibble first: the byte 0x5A gives "5a". An empty
// buffer gives an empty line, which the script reads back as zero bytes, so every buffer keeps its
// own line.
std::string hex(const std::vector<std::uint8_t>& b)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    for (std::uint8_t v : b) {
        s += kHex[v >> 4];
        s += kHex[v & 15];
    }
    return s;
}

} // namespace

TEST(CrcReference, AgreesWithPythonOverRandomData)
{
    if (!havePython())
        GTEST_SKIP() << "python3 with binascii and zlib is not available";

    // A fixed seed, so every run checks the same buffers and a failure can be replayed.
    std::mt19937 rng(20261214);
    std::vector<std::vector<std::uint8_t>> buffers;
    // Fixed lengths cover the empty buffer, short buffers and a few large ones. The loop below
    // adds 300 buffers of random length from 0 to 2000, and then every byte of every buffer is
    // filled from the same generator.
    for (std::size_t len : {0u, 1u, 2u, 3u, 4u, 7u, 8u, 9u, 54u, 60u, 64u, 255u, 1056u, 4096u, 65535u})
        buffers.emplace_back(len);
    for (int i = 0; i < 300; ++i)
        buffers.emplace_back(std::uniform_int_distribution<std::size_t>(0, 2000)(rng));
    for (auto& b : buffers)
        for (auto& v : b)
            v = static_cast<std::uint8_t>(rng());

    // The directory name joins the gtest seed with a random_device draw, so two runs at the same
    // time do not share a file.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("zib_crc_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                      std::to_string(static_cast<unsigned long>(std::random_device()())));
    std::filesystem::create_directories(dir);
    const auto input = dir / "buffers.hex";
    {
        std::ofstream out(input);
        for (const auto& b : buffers)
            out << hex(b) << '\n';
    }
    // The script reads one hex line per buffer and prints both CRCs in decimal, one line per
    // buffer and in the same order, so output line i answers buffers[i].
    const std::string cmd = "python3 -c \"import binascii, sys, zlib\n"
                            "for line in open(sys.argv[1]):\n"
                            "    d = bytes.fromhex(line.strip())\n"
                            "    print(binascii.crc_hqx(d, 0xFFFF), zlib.crc32(d))\" '" +
                            input.string() + "'";
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buf[4096];
    // fread returns 0 at the end of the pipe, which ends the loop.
    while (std::size_t n = std::fread(buf, 1, sizeof(buf), pipe))
        output.append(buf, n);
    ASSERT_EQ(pclose(pipe), 0);
    std::filesystem::remove_all(dir);

    std::istringstream lines(output);
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        unsigned long crc16 = 0, crc32 = 0;
        // If Python printed fewer lines than there are buffers, the check stops here and reports
        // how far it got.
        ASSERT_TRUE(lines >> crc16 >> crc32) << "python gave " << i << " lines";
        EXPECT_EQ(Duraridev::crc16CcittFalse(buffers[i]), crc16)
            << "buffer " << i << ", " << buffers[i].size() << " bytes";
        EXPECT_EQ(Duraridev::crc32IsoHdlc(buffers[i]), crc32)
            << "buffer " << i << ", " << buffers[i].size() << " bytes";
    }
}
