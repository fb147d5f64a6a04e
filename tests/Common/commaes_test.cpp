/*
 * Tests CommAES, which XORs data with a keystream of AES-128 blocks made from a key and a 16-byte
 * iv. It compares that keystream with reference keystreams from the openssl command line in ECB
 * mode. The counter variant enciphers the iv with a block counter mixed into its first four bytes,
 * while the dummy variant reuses AES(key, iv) for every block. Both variants share one buffered
 * block, so calls may be split anywhere and mixed. Tests needing openssl skip when it cannot run.
 */
#include "Common/CommAES.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using Duraridev::CommAES;
using Bytes = std::vector<unsigned char>;

namespace
{

// FIPS-197 appendix C.1: AES-128 of 00112233..ff under 00010203..0f.
const unsigned char kFipsKey[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                    0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
const unsigned char kFipsPlain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                      0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
const unsigned char kFipsCipher[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                       0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};

const unsigned char kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
// Every openssl comparison uses this pair; counterKeystream varies only the first four bytes of
// kIv.
const unsigned char kIv[16] = {0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7,
                               0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff};

// Byte i is i * 7 + 3 modulo 256, e.g. 3, 10, 17, ..., 255 at i = 36, then 6 at i = 37.
Bytes pattern(std::size_t n)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(i * 7 + 3);
    return b;
}

// Two lowercase digits per byte, high nibble first, the form the -K option of openssl takes.
std::string hex(const unsigned char* p, std::size_t n)
{
    static const char* d = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// The reference keystream: the blocks to encrypt, enciphered by the openssl command line tool
// with AES-128-ECB and no padding. Empty when openssl is not available.
Bytes opensslEcb(const unsigned char* key, const Bytes& blocks)
{
    const std::filesystem::path dir = std::filesystem::temp_directory_path();
    // The process id keeps the file names of concurrent test processes apart.
    const std::string tag = std::to_string(::getpid());
    const auto in = dir / ("zib-aes-in-" + tag);
    const auto out = dir / ("zib-aes-out-" + tag);
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(blocks.data()), static_cast<std::streamsize>(blocks.size()));
    const std::string cmd = "openssl enc -aes-128-ecb -nopad -K " + hex(key, 16) + " -in " + in.string() +
                            " -out " + out.string() + " 2>/dev/null";
    Bytes result;
    // Any nonzero status, including openssl being absent, leaves the result empty; the files are
    // removed either way.
    if (std::system(cmd.c_str()) == 0)
        result = TestSupport::readFileBytes(out);
    std::filesystem::remove(in);
    std::filesystem::remove(out);
    return result;
}

// Block n is kIv with n XORed into bytes 0-3, least significant byte first: n = 1 flips the low
// bit of byte 0 and n = 256 the low bit of byte 1. For length 645 the loop builds 41 blocks, 656
// bytes, and the resize trims them to 645.
Bytes counterKeystream(std::size_t length)
{
    Bytes blocks;
    for (std::uint32_t n = 0; blocks.size() < length; ++n) {
        for (int i = 0; i < 16; ++i) {
            unsigned char b = kIv[i];
            if (i < 4)
                b ^= static_cast<unsigned char>(n >> (8 * i));
            blocks.push_back(b);
        }
    }
    Bytes ks = opensslEcb(kKey, blocks);
    // Skipping the resize on failure keeps the result empty, which callers take as openssl being
    // unavailable.
    if (!ks.empty())
        ks.resize(length);
    return ks;
}

Bytes dummyKeystream(std::size_t length)
{
    // Only one block is enciphered; byte i of the keystream is byte i % 16 of AES(kKey, kIv).
    Bytes ks = opensslEcb(kKey, Bytes(kIv, kIv + 16));
    Bytes out;
    if (ks.size() == 16)
        for (std::size_t i = 0; i < length; ++i)
            out.push_back(ks[i % 16]);
    return out;
}

// Assumes b is at least as long as a.
Bytes xorWith(const Bytes& a, const Bytes& b)
{
    Bytes r(a.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        r[i] = a[i] ^ b[i];
    return r;
}

} // namespace

TEST(CommAES, KnownAnswerBlockZeroOfBothVariants)
{
    // With counter 0 the first block of both variants is AES(key, iv).
    const unsigned char zeros[16] = {};
    unsigned char out[16];
    // The FIPS plaintext serves as the iv, so enciphering zeros yields the keystream block, which
    // must equal the FIPS ciphertext.
    CommAES c(kFipsKey, kFipsPlain);
    c.processBuffer(out, zeros, 16);
    EXPECT_EQ(hex(out, 16), hex(kFipsCipher, 16));
    CommAES d(kFipsKey, kFipsPlain);
    d.dummyProcessBuffer(out, zeros, 16);
    EXPECT_EQ(hex(out, 16), hex(kFipsCipher, 16));
}

TEST(CommAES, MatchesOpensslInOneCallAndSplitOverCalls)
{
    // 645 bytes: 40 whole blocks and 5 bytes of a 41st, so the last block is used only in part.
    const std::size_t n = 16 * 40 + 5;
    const Bytes ctr = counterKeystream(n);
    const Bytes dum = dummyKeystream(n);
    if (ctr.empty() || dum.empty())
        GTEST_SKIP() << "openssl not available";
    const Bytes plain = pattern(n);
    const Bytes expectCtr = xorWith(plain, ctr);
    const Bytes expectDum = xorWith(plain, dum);

    // Chunks fall across and on block boundaries, one has zero length, and bytes a split leaves
    // uncovered go to the byte-by-byte loop, e.g. the second split covers 213 bytes and leaves
    // 432.
    const std::vector<std::vector<std::size_t>> splits = {
        {n}, {1, 15, 16, 17, 31, 33, 100}, {16, 16, 16}, {7, 9, 0, 3, 13, 250}};
    for (const auto& split : splits) {
        for (bool dummy : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "dummy=" << dummy << " first chunk=" << split.front());
            CommAES c(kKey, kIv);
            Bytes out(n);
            std::size_t pos = 0;
            for (std::size_t chunk : split) {
                chunk = std::min(chunk, n - pos);
                if (dummy)
                    c.dummyProcessBuffer(out.data() + pos, plain.data() + pos, static_cast<unsigned>(chunk));
                else
                    c.processBuffer(out.data() + pos, plain.data() + pos, static_cast<unsigned>(chunk));
                pos += chunk;
            }
            for (; pos < n; ++pos) // the rest byte by byte
                out[pos] = dummy ? c.dummyProcessByte(plain[pos]) : c.processByte(plain[pos]);
            EXPECT_EQ(out, dummy ? expectDum : expectCtr);
        }
    }
}

TEST(CommAES, ResetInPlaceAndRoundTrip)
{
    const Bytes plain = pattern(100);
    Bytes first(100), second(100);
    CommAES c(kKey, kIv);
    c.processBuffer(first.data(), plain.data(), 100);
    c.reset();
    c.processBuffer(second.data(), plain.data(), 100);
    EXPECT_EQ(first, second) << "reset starts the stream afresh";
    EXPECT_NE(first, plain);

    Bytes buf = first;
    CommAES d(kKey, kIv);
    // The two-argument overload works in place; XORing the same keystream again restores the
    // plaintext.
    d.processBuffer(buf.data(), static_cast<unsigned>(buf.size()));
    EXPECT_EQ(buf, plain) << "the same operation deciphers";

    Bytes dbuf = plain;
    CommAES e(kKey, kIv);
    e.dummyProcessBuffer(dbuf.data(), static_cast<unsigned>(dbuf.size()));
    // dbuf ^ plain is the keystream, so byte i must match byte i % 16 of the first block.
    for (std::size_t i = 16; i < dbuf.size(); ++i)
        EXPECT_EQ(dbuf[i] ^ plain[i], dbuf[i % 16] ^ plain[i % 16])
            << "every block of the counter-less variant is the same";
    CommAES f(kKey, kIv);
    f.dummyProcessBuffer(dbuf.data(), static_cast<unsigned>(dbuf.size()));
    EXPECT_EQ(dbuf, plain);
}

TEST(CommAES, VariantsShareTheCurrentBlock)
{
    const Bytes ctr = counterKeystream(48);
    const Bytes dum = dummyKeystream(16);
    if (ctr.empty() || dum.empty())
        GTEST_SKIP() << "openssl not available";
    CommAES c(kKey, kIv);
    Bytes ks;
    for (int i = 0; i < 5; ++i)
        ks.push_back(c.processByte(0)); // block made by the counter variant (counter 0)
    for (int i = 5; i < 16; ++i)
        ks.push_back(c.dummyProcessByte(0)); // same block goes on
    for (int i = 0; i < 16; ++i)
        ks.push_back(c.dummyProcessByte(0)); // boundary: counter-less block
    for (int i = 0; i < 16; ++i)
        ks.push_back(c.processByte(0)); // boundary: counter block 1
    // The counter-less block takes no counter value: the block after it is expected to be counter
    // block 1.
    Bytes expect(ctr.begin(), ctr.begin() + 16);
    expect.insert(expect.end(), dum.begin(), dum.end());
    expect.insert(expect.end(), ctr.begin() + 16, ctr.begin() + 32);
    EXPECT_EQ(ks, expect);
}
