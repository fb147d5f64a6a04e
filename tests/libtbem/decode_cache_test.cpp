// What the decoders keep between chunks to go fast: the descriptor look-up cache, the arena
// the element tree lives in, and the number texts written without a printf.
#include "TbemTestUtil.h"

#include "libtbem/src/PageArena.h"
#include "libtbem/src/TextNum.h"
#include "libtbem/src/TmlDecoder.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

using namespace tbemtest;

TEST(TbemDecodeCache, DescriptorLookUpFollowsTheSet)
{
    auto set = descriptorSet({{1, {"<PTH>A.B", "<FRM>uint8"}}});
    BTML::TmlDecoder decoder(set);
    const BTML::PathDescriptor* first = decoder.findDescriptor(*set, 1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->mPath, "A.B");
    EXPECT_EQ(decoder.findDescriptor(*set, 1), first);
    EXPECT_EQ(decoder.findDescriptor(*set, 2), nullptr);
    EXPECT_EQ(decoder.findDescriptor(*set, 65535), nullptr);

    // Registered later (on another facade, say): the next look-up sees it.
    const Bytes two = descriptorPayload(2, {"<PTH>A.C", "<FRM>uint8"});
    set->parseDescriptor(two.data(), static_cast<std::uint32_t>(two.size()));
    const BTML::PathDescriptor* second = decoder.findDescriptor(*set, 2);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->mPath, "A.C");

    // Replaced: the new one from the next look-up on.
    const Bytes again = descriptorPayload(1, {"<PTH>A.D", "<FRM>uint16"});
    set->parseDescriptor(again.data(), static_cast<std::uint32_t>(again.size()));
    const BTML::PathDescriptor* replaced = decoder.findDescriptor(*set, 1);
    ASSERT_NE(replaced, nullptr);
    EXPECT_EQ(replaced->mPath, "A.D");

    // Cleared, and another set altogether.
    set->clear();
    EXPECT_EQ(decoder.findDescriptor(*set, 1), nullptr);
    auto other = descriptorSet({{1, {"<PTH>X.Y", "<FRM>uint8"}}});
    const BTML::PathDescriptor* fromOther = decoder.findDescriptor(*other, 1);
    ASSERT_NE(fromOther, nullptr);
    EXPECT_EQ(fromOther->mPath, "X.Y");
}

TEST(TbemDecodeCache, GenerationChangesWithEveryRegistration)
{
    BTML::TmlDescriptor set;
    std::uint64_t seen = set.generation();
    const Bytes one = descriptorPayload(1, {"<PTH>A.B", "<FRM>uint8"});
    const Bytes broken = descriptorPayload(1, {"PTH>A.B"});
    auto changed = [&] {
        const bool c = set.generation() != seen;
        seen = set.generation();
        return c;
    };
    set.parseDescriptor(one.data(), static_cast<std::uint32_t>(one.size()));
    EXPECT_TRUE(changed());
    EXPECT_NE(set.getDescriptor(1), nullptr);
    EXPECT_THROW(set.parseDescriptor(broken.data(), static_cast<std::uint32_t>(broken.size())),
                 TbemException);
    EXPECT_TRUE(changed()); // the half-parsed one took the old one with it
    EXPECT_EQ(set.getDescriptor(1), nullptr);
    set.getDescriptorShared(1);
    EXPECT_FALSE(changed());
    set.clear();
    EXPECT_TRUE(changed());
}

// Decoders key their cache by the set's address and generation: a set made in the storage of
// a destroyed one, registered the same number of times, must still give other generations.
TEST(TbemDecodeCache, ASetInTheStorageOfADestroyedOneNeverRepeatsItsGenerations)
{
    const Bytes one = descriptorPayload(1, {"<PTH>A.B", "<FRM>uint8"});
    alignas(BTML::TmlDescriptor) unsigned char storage[sizeof(BTML::TmlDescriptor)];
    auto* first = new (storage) BTML::TmlDescriptor;
    first->parseDescriptor(one.data(), static_cast<std::uint32_t>(one.size()));
    const std::uint64_t old = first->generation();
    first->~TmlDescriptor();
    auto* second = new (storage) BTML::TmlDescriptor;
    EXPECT_NE(second->generation(), old);
    second->parseDescriptor(one.data(), static_cast<std::uint32_t>(one.size()));
    EXPECT_NE(second->generation(), old);
    second->~TmlDescriptor();
}

// A message that swaps a descriptor half-way decodes with the new meaning from there on, and
// a second message on the same facade starts from the set as the first one left it.
TEST(TbemDecodeCache, ReplacedDescriptorTakesEffectMidMessage)
{
    Bytes m = header();
    descriptor(m, 1, {"<PTH>Log.A", "<FRM>uint8"});
    chunk(m, 1, u8(7));
    descriptor(m, 1, {"<PTH>Log.B", "<FRM>uint16"});
    chunk(m, 1, le(300, 2));
    BTML::TmlParser parser;
    const std::string text = tml(parser, m);
    EXPECT_NE(text.find("<A>7</A>"), std::string::npos) << text;
    EXPECT_NE(text.find("<B>300</B>"), std::string::npos) << text;

    Bytes next = header();
    chunk(next, 1, le(301, 2));
    const std::string second = tml(parser, next);
    EXPECT_NE(second.find("<B>301</B>"), std::string::npos) << second;
}

TEST(TbemDecodeCache, ArenaPiecesAreAlignedAndKeepTheirBytes)
{
    BTML::PageArena arena;
    struct Piece {
        unsigned char* at;
        std::size_t size;
        unsigned char fill;
    };
    std::vector<Piece> pieces;
    std::size_t total = 0;
    // Small pieces across many blocks with every alignment, and now and then a piece bigger
    // than a block (one that gets a mapping of its own among them).
    const std::size_t sizes[] = {1, 3, 8, 17, 40, 1000, 5, 12};
    for (int round = 0; round < 4000; ++round) {
        std::size_t size = sizes[round % 8] + static_cast<std::size_t>(round % 7);
        if (round == 100)
            size = 70000;
        if (round == 2000)
            size = 600 * 1024;
        if (round == 3000)
            size = 3 * 1024 * 1024;
        const std::size_t align = std::size_t(1) << (round % 7);
        auto* at = static_cast<unsigned char*>(arena.allocate(size, align));
        ASSERT_NE(at, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(at) % align, 0u) << round;
        const auto fill = static_cast<unsigned char>(round);
        std::memset(at, fill, size);
        pieces.push_back({at, size, fill});
        total += size;
    }
    for (const Piece& p : pieces) {
        ASSERT_EQ(p.at[0], p.fill);
        ASSERT_EQ(p.at[p.size - 1], p.fill);
    }
    EXPECT_GE(arena.reserved(), total);
}

TEST(TbemDecodeCache, NumberTextsMatchPrintf)
{
    const double values[] = {0.0,
                             -0.0,
                             1.0,
                             -1.0,
                             7.0,
                             122.0,
                             -300.0,
                             0.5,
                             -0.5,
                             1e5,
                             999999.0,
                             1e6,
                             -1e6,
                             123456789.0,
                             99999999999999984.0, // below 1e17, 17 digits
                             1e17,
                             -1e17,
                             1e18,
                             9007199254740993.0,
                             4.5e15,
                             1e300,
                             -2.5e-7,
                             std::numeric_limits<double>::max(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             std::nan("")};
    const int precisions[] = {1, 2, 6, 9, 17};
    for (double v : values) {
        for (int p : precisions) {
            char expected[512];
            std::snprintf(expected, sizeof expected, "%.*g", p, v);
            std::string out = "old text";
            BTML::TextNum::general(v, p, out);
            EXPECT_EQ(out, expected) << v << " %." << p << "g";
            EXPECT_EQ(BTML::TextNum::general(v, p), expected) << v << " %." << p << "g";
            // The integer shortcut either declines or writes the same text.
            char whole[24];
            const std::size_t n = BTML::TextNum::generalIntegerTo(v, p, whole);
            if (n != 0) {
                EXPECT_EQ(std::string(whole, n), expected) << v << " %." << p << "g";
            }
        }
    }
    const std::int64_t ints[] = {0,
                                 1,
                                 -1,
                                 255,
                                 -128,
                                 99999999,
                                 100000000,
                                 -9999999,
                                 -10000000,
                                 std::numeric_limits<std::int64_t>::min(),
                                 std::numeric_limits<std::int64_t>::max()};
    for (std::int64_t v : ints) {
        std::string out = "old";
        BTML::TextNum::integer(v, out);
        EXPECT_EQ(out, std::to_string(v));
        BTML::TextNum::integer(static_cast<std::uint64_t>(v), out);
        EXPECT_EQ(out, std::to_string(static_cast<std::uint64_t>(v)));
        char digits[24];
        EXPECT_EQ(std::string(digits, BTML::TextNum::integerTo(v, digits)), std::to_string(v));
        EXPECT_EQ(std::string(digits, BTML::TextNum::integerTo(static_cast<std::uint64_t>(v), digits)),
                  std::to_string(static_cast<std::uint64_t>(v)));
    }
}

// Fixed-point texts take a shortcut through the shortest text when it cannot round wrong:
// ties, values just past a rounding step, sums of decimal steps, spacing near 10^-precision
// and a spread of random bit patterns must all match printf.
TEST(TbemDecodeCache, FixedTextsMatchPrintf)
{
    std::vector<double> values = {0.0,        -0.0,
                                  0.125,      -0.125,
                                  0.5,        1.5,
                                  2.5,        0.005,
                                  0.015,      0.045,
                                  1.005,      12.34,
                                  0.1 + 0.2,  1e15,
                                  4.5e15,     4.4e14,
                                  -7.77,      1e-7,
                                  1e-20,      5e-324,
                                  123456.789, 0.3,
                                  1e21,       1e300,
                                  -1e300,     0.045000000000000005};
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    for (int i = 0; i < 4000; ++i) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        const std::uint64_t bits = state;
        double v = 0;
        if (i % 2 == 0) {
            // Decimal steps as a device sends them: an integer over a power of ten.
            static const double kScale[] = {1, 10, 100, 1000, 1e4, 1e6};
            v = static_cast<double>(static_cast<std::int64_t>(bits >> 20) % 2000000 - 1000000) /
                kScale[i % 6];
        } else {
            std::memcpy(&v, &bits, sizeof v);
            // Exponents over the whole range with a bias towards ordinary magnitudes.
            if (i % 4 == 1)
                v = std::ldexp(std::fmod(std::fabs(v), 1.0) + 1.0, static_cast<int>(bits % 80) - 40);
        }
        if (std::isfinite(v))
            values.push_back(v);
    }
    const int precisions[] = {0, 1, 2, 3, 6, 9, 15, 16, 20};
    std::size_t shortAnswers = 0;
    for (double v : values) {
        for (int p : precisions) {
            char expected[700];
            std::snprintf(expected, sizeof expected, "%.*f", p, v);
            std::string out = "old text";
            BTML::TextNum::fixed(v, p, out);
            ASSERT_EQ(out, expected) << v << " %." << p << "f";
            // The short way, where it answers, gives the same text.
            char shortWay[24];
            if (const std::size_t n = BTML::TextNum::fixedTo(v, p, shortWay)) {
                ASSERT_EQ(std::string(shortWay, n), expected) << v << " %." << p << "f";
                ++shortAnswers;
            }
        }
    }
    // Device values (decimal steps, few decimals) mostly take the short way.
    EXPECT_GT(shortAnswers, values.size());
}

// Whole counts (time values) are read as from_chars reads them whole, including what is left
// in the result when the text is refused.
TEST(TbemDecodeCache, WholeCountsReadAsFromChars)
{
    const std::string texts[] = {"0",
                                 "+7",
                                 "++7",
                                 "-1",
                                 "",
                                 "+",
                                 "18446744073709551615",
                                 "007",
                                 "12x",
                                 "x12",
                                 " 1",
                                 "1 ",
                                 "+-1",
                                 "18446744073709551616",
                                 "1.0",
                                 "1e3",
                                 "99999999999999999999x"};
    for (const std::string& t : texts) {
        std::string_view v = t;
        if (!v.empty() && v[0] == '+')
            v.remove_prefix(1);
        std::uint64_t expected = 12345;
        bool expectedOk = false;
        if (!v.empty() && v[0] != '+' && v[0] != '-') {
            const auto r = std::from_chars(v.data(), v.data() + v.size(), expected);
            expectedOk = r.ec == std::errc() && r.ptr == v.data() + v.size();
        }
        std::uint64_t got = 12345;
        EXPECT_EQ(BTML::TextNum::wholeUint64(t, got), expectedOk) << t;
        EXPECT_EQ(got, expected) << t;
    }
}

TEST(TbemDecodeCache, TimeTextAppendsOrLeavesAlone)
{
    std::string out = "at ";
    BTML::DecoderBase::appendIso8601Time(1500000000, BTML::FORMAT_UTC32, out);
    EXPECT_EQ(out, "at 2017-07-14T02:40:00.000+00:00");
    out = "kept";
    BTML::DecoderBase::appendIso8601Time(1500000000, BTML::FORMAT_UINT8, out);
    EXPECT_EQ(out, "kept");
    EXPECT_EQ(BTML::DecoderBase::iso8601TimeConversion(1500000000, BTML::FORMAT_UINT8), "");
}

// A differential value whose base is a text kept from an earlier chunk, with a higher id seen
// in between: the text written straight and the tree built from kept records agree.
TEST(TbemDecodeCache, TextBaseSurvivesLaterIds)
{
    Bytes m = header();
    descriptor(m, 1, {"<PTH>Log.A+r", "<FRM>utf8"});
    descriptor(m, 2, {"<REF>1", "<FRM>duint8"});
    descriptor(m, 9, {"<PTH>Log.B", "<FRM>uint8"});
    descriptor(m, 300, {"<PTH>Log.C", "<FRM>uint8"});
    chunk(m, 1, text("12"));
    chunk(m, 9, u8(1));
    chunk(m, 300, u8(2));
    chunk(m, 2, u8(3));
    chunk(m, 1, text("a text longer than a short string keeps"));
    chunk(m, 300, u8(4));
    chunk(m, 2, u8(5));
    BTML::TmlParser parser;
    const std::string direct = tml(parser, m);
    BTML::TmlParser again;
    const std::string viaTree =
        BTML::TmlDecoder::treeToStr(again.decode(m.data(), static_cast<std::uint32_t>(m.size())));
    EXPECT_EQ(direct, viaTree);
    EXPECT_NE(direct.find("<B>1</B>"), std::string::npos) << direct;
}
