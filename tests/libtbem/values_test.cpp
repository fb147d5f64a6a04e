// Chunk values: formats, precision, modifiers, enumerations, differential sums, nil values,
// closers and block paths.
#include "TbemTestUtil.h"

#include "libtbem/src/TmlDecoder.h"
#include "tests/libtbem/TmlDecoderTestSeam.h"

#include <clocale>
#include <locale>
#include <sstream>

using namespace tbemtest;
using BTML::ChunkData;
using BTML::TmlDecoder;

namespace
{

// A nil record carries an attribute key, so values() shows every record with a non-empty key as
// "nil" instead of its value text.
struct Decoded {
    std::vector<ChunkData> chunks;
    std::vector<std::string> values() const
    {
        std::vector<std::string> v;
        for (const auto& c : chunks)
            v.push_back(c.mAttributeKey.empty() ? c.mValue : "nil");
        return v;
    }
};

// Descriptors (id, entries), then data chunks (id, payload), decoded into records.
Decoded decodeRecords(const std::vector<std::pair<std::uint16_t, std::vector<std::string>>>& descriptors,
                      const std::vector<std::pair<std::uint16_t, Bytes>>& chunks)
{
    Bytes m = header();
    for (const auto& [id, entries] : descriptors)
        descriptor(m, id, entries);
    for (const auto& [id, payload] : chunks)
        chunk(m, id, payload);
    // The parser and the decoder share the descriptor set. Records are then read back by index
    // from the decoder.
    auto set = std::make_shared<BTML::TmlDescriptor>();
    BTML::TmlParser parser(set);
    TmlDecoder decoder(set);
    BTML::DataBuffer buffer(m.data(), static_cast<std::uint32_t>(m.size()));
    parser.parse(decoder, buffer);
    Decoded d;
    for (std::uint32_t i = 0; i < decoder.getChunkCount(); ++i)
        d.chunks.push_back(decoder.getChunkData(i));
    // Every decode also checks that reading at index getChunkCount() throws std::out_of_range
    // instead of returning stale data.
    EXPECT_THROW(decoder.getChunkData(static_cast<std::uint32_t>(decoder.getChunkCount())),
                 std::out_of_range);
    return d;
}

// Prefixes the format entries with the path A.v. Any record count other than one is returned as
// "(n records)", so a skipped chunk compares as a readable mismatch rather than indexing out of
// range.
std::string one(const std::vector<std::string>& frm, const Bytes& payload)
{
    std::vector<std::string> entries{"<PTH>A.v"};
    entries.insert(entries.end(), frm.begin(), frm.end());
    const Decoded d = decodeRecords({{1, entries}}, {{1, payload}});
    if (d.chunks.size() != 1)
        return "(" + std::to_string(d.chunks.size()) + " records)";
    return d.values()[0];
}

} // namespace

TEST(TbemValues, FormatsTable)
{
    struct Case {
        std::vector<std::string> entries;
        Bytes payload;
        const char* value;
    } cases[] = {
        {{"<FRM>uint16"}, {0x01, 0x02}, "513"},
        {{"<FRM>int16"}, {0xFF, 0xFF}, "-1"},
        {{"<FRM>int16"}, {0xFF}, "255"},
        {{"<FRM>int8"}, {0xFF}, "-1"},
        {{"<FRM>uint32"}, {1, 0, 0, 0, 9, 9}, "1"},
        {{"<FRM>uint64"}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "18446744073709551615"},
        {{"<FRM>int64"}, {0, 0, 0, 0, 0, 0, 0, 0x80}, "-9223372036854775808"},
        {{"<FRM>int32"}, {0xFE, 0xFF, 0xFF, 0xFF}, "-2"},
        {{"<FRM>bool"}, {0x00}, "false"},
        {{"<FRM>bool"}, {0x02}, "true"},
        {{"<FRM>bool,prec=2", "<MOD>x*10,y/10"}, {0x01}, "true"},
        {{"<FRM>float32"}, {0x00, 0x00, 0xC0, 0x7F}, "nan"},
        {{"<FRM>float32"}, {0x00, 0x00, 0xC0, 0xFF}, "-nan"},
        {{"<FRM>float32"}, {0x00, 0x00, 0x80, 0x7F}, "inf"},
        {{"<FRM>float32"}, {0x00, 0x00, 0x80, 0xFF}, "-inf"},
        {{"<FRM>float32"}, {0x00, 0x00, 0x80, 0x3F}, "1"},
        {{"<FRM>float32"}, {0xCD, 0xCC, 0xCC, 0x3D}, "0.100000001"},
        {{"<FRM>float64"}, {0x9A, 0x99, 0x99, 0x99, 0x99, 0x99, 0xB9, 0x3F}, "0.10000000000000001"},
        {{"<FRM>float64"}, {0, 0, 0, 0, 0, 0x6A, 0xF8, 0x40}, "100000"},
        {{"<FRM>float64"}, {0, 0, 0, 0, 0, 0, 0xF0, 0x43}, "1.8446744073709552e+19"},
        {{"<FRM>float32,prec=2"}, {0xCD, 0xCC, 0xCC, 0x3D}, "0.10"},
        {{"<FRM>uint8,prec=2"}, {5}, "5"},
        {{"<FRM>uint8,prec=2", "<MOD>x/10,y*10"}, {5}, "0.50"},
        {{"<FRM>uint8", "<MOD>x/10,y*10"}, {5}, "0.5"},
        {{"<FRM>uint8", "<MOD>x/3,y*3"}, {2}, "0.66666666666666663"},
        {{"<FRM>uint8,prec=3", "<MOD>x/3,y*3"}, {2}, "0.667"},
        {{"<FRM>uint8,prec=0", "<MOD>x/4,y*4"}, {10}, "2"}, // 2.5 rounds to even
        {{"<FRM>int16", "<MOD>x*0.5,y*2"}, {0xFF, 0xFF}, "-0.5"},
        {{"<FRM>enum:0=Off,1=On"}, {1}, "On"},
        {{"<FRM>utf8"}, text("h\xC3\xA9llo"), "h\xC3\xA9llo"},
        {{"<FRM>none"}, {1, 2}, ""},
        {{}, {1, 2}, ""},
        {{"<FRM>utc32"}, {0x10, 0, 0, 0}, "16"}, // converted when the tree is built
        {{"<FRM>utc32", "<MOD>x+1,y-1"}, {0x10, 0, 0, 0}, "17"},
    };
    // Worked rows: {0x01,0x02} reads little-endian as 0x0201 = 513. A one-byte int16 gives 255, so
    // a short payload is not sign-extended, and uint32 ignores the extra bytes. float32 prints 9
    // significant digits and float64 17. With x/10, 5 gives 0.5; prec=2 then pads it to "0.50" but
    // leaves a plain integer alone. A utc32 record keeps the raw count 16, and x+1 makes it 17.
    for (const auto& c : cases)
        EXPECT_EQ(one(c.entries, c.payload), c.value) << (c.entries.empty() ? "" : c.entries[0]);
}

namespace
{
// A numpunct facet with a decimal comma and '.' grouping by threes. A stream using it would print
// 1000000 as "1.000.000" and 1.25 as "1,25".
struct CommaPoint : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    std::string do_grouping() const override { return "\3"; }
    char do_thousands_sep() const override { return '.'; }
};
} // namespace

TEST(TbemValues, NumberTextIgnoresTheProcessLocale)
{
    // A global C++ locale with a decimal comma and digit grouping must not leak into the texts,
    // and neither must a C locale with a decimal comma where one is installed.
    const std::locale saved = std::locale::global(std::locale(std::locale::classic(), new CommaPoint));
    // setlocale returns null when a locale is not installed. Two comma locales are tried, and the
    // result only records whether one was found.
    const bool cLocale =
        std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr || std::setlocale(LC_ALL, "fr_FR.UTF-8") != nullptr;
    // 5 with x/4 is 1.25, and prec=1 must give "1.2" with a decimal point.
    const std::string v = one({"<FRM>uint8,prec=1", "<MOD>x/4,y*4"}, {5});
    const std::string f = one({"<FRM>float64"}, {0x9A, 0x99, 0x99, 0x99, 0x99, 0x99, 0xB9, 0x3F});
    // The bytes read little-endian as 1000000, which must print without group separators.
    const std::string big = one({"<FRM>uint32"}, {0x40, 0x42, 0x0F, 0x00});
    // 0x2710 is 10000, and 10000/8 = 1250. The difference 4 adds 4/8 = 0.5, giving 1250.50 at
    // prec=2.
    const std::string sum = decodeRecords({{1, {"<PTH>A+v", "<FRM>dint16,prec=2", "<MOD>x/8,y*8"}}},
                                          {{1, {0x10, 0x27}}, {1, {4, 0}}})
                                .values()
                                .back();
    // Both locales are restored before the checks, so the tests that follow run under the classic
    // C and C++ locales.
    std::setlocale(LC_ALL, "C");
    std::locale::global(saved);
    EXPECT_EQ(v, "1.2");
    EXPECT_EQ(f, "0.10000000000000001");
    EXPECT_EQ(big, "1000000");
    EXPECT_EQ(sum, "1250.50");
    // The property records that only the C++ facet was exercised when no comma C locale exists.
    if (!cLocale)
        RecordProperty("c_locale", "none with a decimal comma installed; C++ locale checked");
}

TEST(TbemValues, UnnamedEnumeration)
{
    LogCapture log;
    // An unnamed byte gives a nil record. The log shows the byte 200 read as signed, 200 - 256 =
    // -56.
    EXPECT_EQ(one({"<FRM>enum:0=Off"}, {200}), "nil");
    EXPECT_EQ(log.count("[DEBUG] TmlDecoder::readValue: unknown enum (-56) in descriptor with id 1"), 1);
    const Decoded d = decodeRecords({{1, {"<PTH>A.v", "<FRM>enum:0=Off,nill"}}}, {{1, {7}}});
    // "enum:..." takes no options, so this descriptor is not nillable either.
    EXPECT_EQ(d.values(), (std::vector<std::string>{"nil"}));
    // A nillable enumeration is never nil, not even for a byte without a name.
    const Decoded n = decodeRecords({{1, {"<PTH>A.v", "<FRM>enum,nill=0"}}}, {{1, {7}}});
    EXPECT_EQ(n.values(), (std::vector<std::string>{""}));
}

TEST(TbemValues, UtfTextsBackToBackInOneChunk)
{
    // Two texts in one chunk produce two records in order, because the decoder keeps reading until
    // the payload is used up.
    const Decoded d = decodeRecords({{1, {"<PTH>A+v", "<FRM>utf8"}}}, {{1, cat({text("abc"), text("de")})}});
    EXPECT_EQ(d.values(), (std::vector<std::string>{"abc", "de"}));
}

TEST(TbemValues, UnknownFormatCodeSkipsOnlyThatChunk)
{
    auto set = std::make_shared<BTML::TmlDescriptor>();
    const Bytes p = descriptorPayload(1, {"<PTH>A.v", "<FRM>uint8"});
    set->parseDescriptor(p.data(), static_cast<std::uint32_t>(p.size()));
    // Copies descriptor 1 and forces a format code with no name, leaving the shared set unchanged.
    auto odd = std::make_shared<BTML::PathDescriptor>(*set->getDescriptor(std::uint16_t(1)));
    odd->mFormat = static_cast<BTML::TmlFormat>(3);
    TmlDecoder decoder(set);
    const Bytes payload{1, 2, 3};
    // handleChunk reports all 3 bytes as consumed but adds no record, so only this chunk is lost.
    EXPECT_EQ(decoder.handleChunk(odd.get(), payload.data(), 3), 3u);
    EXPECT_EQ(decoder.getChunkCount(), 0u);
    // The ordinary descriptor still decodes afterwards, which shows the failed chunk left no
    // broken state.
    EXPECT_EQ(decoder.handleChunk(set->getDescriptor(std::uint16_t(1)), payload.data(), 1), 1u);
    EXPECT_EQ(decoder.getChunkCount(), 1u);
    std::string raw;
    std::uint32_t size = 0;
    double number = 0;
    bool hasNumber = false;
    bool failed = false;
    // Reading a value directly with the unknown format throws instead of returning a value.
    EXPECT_THROW(decoder.readValue(payload.data(), size, -1, 3, *odd, raw, number, hasNumber, failed),
                 TbemException);
}

TEST(TbemValues, DifferentialSums)
{
    struct Case {
        std::vector<std::string> entries;
        std::vector<Bytes> chunks;
        std::vector<std::string> values;
    } cases[] = {
        {{"<FRM>dint8"}, {{10}, {0xFD}, {5}}, {"10", "7", "12"}},
        {{"<FRM>dint8,prec=1"}, {{10}, {0xFD}, {5}}, {"10", "7.0", "12.0"}},
        {{"<FRM>duint16"}, {{0xFF, 0xFF}, {1, 0}}, {"65535", "65536"}},
    };
    // Worked sums: 0xFD is -3, so 10, 7, 12. With prec=1, the first value stays "10" and later
    // sums get one decimal. duint16 65535 + 1 gives 65536, so a sum can exceed its 16-bit width.
    for (const auto& c : cases) {
        std::vector<std::string> entries{"<PTH>A+v"};
        entries.insert(entries.end(), c.entries.begin(), c.entries.end());
        std::vector<std::pair<std::uint16_t, Bytes>> chunks;
        for (const auto& b : c.chunks)
            chunks.emplace_back(1, b);
        EXPECT_EQ(decodeRecords({{1, entries}}, chunks).values(), c.values) << c.entries[0];
    }

    // Against a referenced descriptor: each difference adds to R's newest value.
    const Decoded r = decodeRecords({{1, {"<PTH>A+r", "<FRM>uint8"}}, {2, {"<REF>1", "<FRM>duint8"}}},
                                    {{1, {100}}, {2, {5}}, {2, {7}}});
    EXPECT_EQ(r.values(), (std::vector<std::string>{"100", "105", "107"}));
    EXPECT_EQ(r.chunks[1].mId, 2);
    // mRawValue keeps the difference as it arrived, while mValue holds the sum.
    EXPECT_EQ(r.chunks[1].mRawValue, "5");
}

TEST(TbemValues, LongDifferentialRunsDoNotDrift)
{
    // Each difference is 1/3 shown with 1 decimal: summing rounded texts would give 0.3 per step.
    std::vector<std::pair<std::uint16_t, Bytes>> chunks(3000, {1, {1}});
    const Decoded d = decodeRecords({{1, {"<PTH>A+v", "<FRM>dint8,prec=1", "<MOD>x/3,y*3"}}}, chunks);
    ASSERT_EQ(d.chunks.size(), 3000u);
    // Exact summing gives 3000/3 = 1000.0; adding rounded 0.3 steps would give 900.0.
    EXPECT_EQ(d.chunks.back().mValue, "1000.0");
}

TEST(TbemValues, NilValues)
{
    struct Case {
        std::vector<std::string> entries;
        Bytes payload;
        const char* value;
    } cases[] = {
        {{"<FRM>uint16,nill=65535"}, {0xFF, 0xFF}, "nil"},
        {{"<FRM>uint16,nill=65535,prec=1", "<MOD>x/10,y*10"}, {0xFF, 0xFF}, "nil"},
        {{"<FRM>uint16,nill=65535,prec=1", "<MOD>x/10,y*10"}, {0xFE, 0xFF}, "6553.4"},
        {{"<FRM>float32,nill=12"}, {0x00, 0x00, 0xC0, 0x7F}, "nil"},
        {{"<FRM>float32,nill=1"}, {0x00, 0x00, 0x80, 0x3F}, "nil"},
        {{"<FRM>float32,nill=1.0000001"}, {0x00, 0x00, 0x80, 0x3F}, "nil"},
        {{"<FRM>float32,nill=1.0000003"}, {0x00, 0x00, 0x80, 0x3F}, "1"},
        {{"<FRM>float64,nill=1"}, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}, "nil"},
        {{"<FRM>float64,nill=1.0000000000000002"}, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}, "1"},
        {{"<FRM>utf8,nill=--"}, text("--"), "nil"},
        {{"<FRM>bool,nill=true"}, {1}, "true"},
        {{"<FRM>int8,nill=-1"}, {0xFF}, "nil"},
        {{"<FRM>utc32,nill=0"}, {0, 0, 0, 0}, "nil"},
    };
    // The 65535 rows show that nil is compared before the modifier: 0xFFFF is nil, while 0xFFFE
    // scaled by x/10 shows 6553.4. A NaN payload is nil even with nill=12, and a bool never
    // becomes nil through its nil text.
    for (const auto& c : cases)
        EXPECT_EQ(one(c.entries, c.payload), c.value) << c.entries[0];
}

TEST(TbemValues, UnreadableNilTextSkipsOnlyThatChunk)
{
    LogCapture log;
    // A nil text that does not parse as a number drops only chunk 1; chunk 2 still yields "4".
    const Decoded d =
        decodeRecords({{1, {"<PTH>A.v", "<FRM>float32,nill=abc"}}, {2, {"<PTH>A.w", "<FRM>uint8"}}},
                      {{1, {0x00, 0x00, 0x80, 0x3F}}, {2, {4}}});
    EXPECT_EQ(d.values(), (std::vector<std::string>{"4"}));
    EXPECT_EQ(log.count("nil text of id 1 is not a number, chunk skipped"), 1);
}

TEST(TbemValues, FailedModifierMarksTheValueMissing)
{
    LogCapture log;
    const Decoded d =
        decodeRecords({{1, {"<PTH>A+v", "<FRM>dint8", "<MOD>10/x,y"}}}, {{1, {5}}, {1, {0}}, {1, {10}}});
    // 10/5 = 2; 10/0 fails (missing, not 0); the next difference adds to the last good value.
    EXPECT_EQ(d.values(), (std::vector<std::string>{"2", "nil", "3"}));
    EXPECT_TRUE(log.has("TmlExpression::eval: failed to eval res=10/x, where x=0"));
}

TEST(TbemValues, ClosersAndBlockPaths)
{
    // "A.B{P" binds the name P to A.B, so paths starting with P. are rewritten while the block is
    // open. A "}" chunk closes as many blocks as its value.
    const std::vector<std::pair<std::uint16_t, std::vector<std::string>>> descriptors{
        {1, {"<PTH>A.B{P"}},
        {2, {"<PTH>P.C", "<FRM>uint8"}},
        {3, {"<PTH>PX.C", "<FRM>uint8"}},
        {4, {"<PTH>P.C+D", "<FRM>uint8"}},
        {5, {"<PTH>+P.D", "<FRM>uint8"}},
        {6, {"<PTH>}", "<FRM>uint8"}},
        {7, {"<PTH>+Q.D", "<FRM>uint8"}},
        {8, {"<PTH>P.C{Q"}},
        {9, {"<PTH>Q.D", "<FRM>uint8"}},
    };
    const Decoded d = decodeRecords(descriptors, {{7, {1}},
                                                  {1, {}},
                                                  {2, {1}},
                                                  {3, {1}},
                                                  {4, {1}},
                                                  {5, {1}},
                                                  {7, {1}},
                                                  {8, {}},
                                                  {9, {1}},
                                                  {6, {2}},
                                                  {2, {1}}});
    std::vector<std::pair<std::string, std::size_t>> paths;
    for (const auto& c : d.chunks)
        paths.emplace_back(c.mPath + (c.mRepeat ? "+" : ""), c.mRepeatPos);
    const std::vector<std::pair<std::string, std::size_t>> expected{
        {"Q.D+", 0},     // no block open: the leading mark stays
        {"A.B", 0},      // the block opener
        {"A.B.C", 0},    // P.C inside the block
        {"PX.C", 0},     // not the block path
        {"A.B.C.D+", 5}, // repeat mark moved with the replaced prefix
        {"A.B.D", 0},    // a leading mark is dropped while a block is open
        {"Q.D", 0},      // ... even when no block path matches
        {"A.B.C", 0},    // inner opener P.C resolved through the outer block
        {"A.B.C.D", 0},  // Q.D -> P.C.D -> A.B.C.D
        {"", 0},         // closer 2
        {"P.C", 0},      // both blocks closed
    };
    EXPECT_EQ(paths, expected);
}

TEST(TbemValues, CloserCountsAndBadCloser)
{
    LogCapture log;
    const std::vector<std::pair<std::uint16_t, std::vector<std::string>>> descriptors{
        {1, {"<PTH>A.B{P"}},
        {2, {"<PTH>P.C", "<FRM>uint8"}},
        {3, {"<PTH>}", "<FRM>uint16"}},
        {4, {"<PTH>}", "<FRM>utf8"}}};
    struct Case {
        Bytes closer;
        std::uint16_t id;
        const char* path;
    } cases[] = {
        {{0, 0}, 3, "A.B.C"},    // 0 closes nothing
        {{1, 1}, 3, "A.B.C"},    // 257 closes one of two
        {{2, 0}, 3, "P.C"},      // 2 closes both
        {{0, 1}, 3, "A.B.C"},    // 256 closes nothing
        {text("x"), 4, "A.B.C"}, // not a number: skipped with a log line
    };
    for (const auto& c : cases) {
        // Each case opens the block twice, sends its closer, then P.C. The final path shows
        // whether any block stayed open: A.B.C means yes, P.C means no.
        const Decoded d = decodeRecords(descriptors, {{1, {}}, {1, {}}, {c.id, c.closer}, {2, {9}}});
        EXPECT_EQ(d.chunks.back().mPath, c.path);
    }
    EXPECT_EQ(log.count("closer value of id 4 is not a decimal number, chunk skipped"), 1);
}

TEST(TbemValues, InvalidElementNamesAreRefused)
{
    LogCapture log;
    // Names starting with a digit, holding a space or a colon, or holding invalid UTF-8 are
    // refused. "ok-1" and the accented UTF-8 name pass, so four refusals are logged.
    const Decoded d = decodeRecords({{1, {"<PTH>A.1x", "<FRM>uint8"}},
                                     {2, {"<PTH>A.x y", "<FRM>uint8"}},
                                     {3, {"<PTH>A.ns:x", "<FRM>uint8"}},
                                     {4, {"<PTH>A.ok-1", "<FRM>uint8"}},
                                     {5, {"<PTH>A.\xC3\xA9t\xC3\xA9", "<FRM>uint8"}},
                                     {6, {"<PTH>A.\xFF", "<FRM>uint8"}}},
                                    {{1, {1}}, {2, {2}}, {3, {3}}, {4, {4}}, {5, {5}}, {6, {6}}});
    EXPECT_EQ(d.values(), (std::vector<std::string>{"4", "5"}));
    EXPECT_EQ(log.count("is not a valid XML name, chunk skipped"), 4);
}

TEST(TbemValues, TimeValueThatIsNoWholeCountIsSkipped)
{
    LogCapture log;
    const Decoded d = decodeRecords({{1, {"<PTH>A.t", "<FRM>utc32,prec=2"}}, {2, {"<PTH>A.u", "<FRM>utc32"}}},
                                    {{1, {1, 0, 0, 0}}, {2, {1, 0, 0, 0}}});
    // Without a modifier the precision leaves integers alone; both stay.
    EXPECT_EQ(d.values(), (std::vector<std::string>{"1", "1"}));
    // With a modifier, the same utc32 value with prec=2 is refused as not a whole count and leaves
    // no record.
    const Decoded m =
        decodeRecords({{1, {"<PTH>A.t", "<FRM>utc32,prec=2", "<MOD>x,y"}}}, {{1, {1, 0, 0, 0}}});
    EXPECT_TRUE(m.chunks.empty());
    EXPECT_EQ(log.count("time value of id 1 is not a whole number of units, chunk skipped"), 1);
}

TEST(TbemValues, InputDrivenDepthIsBounded)
{
    LogCapture log;
    // More open blocks than the decoder keeps: the extra openers are skipped.
    std::vector<std::pair<std::uint16_t, Bytes>> opens(TmlDecoder::kMaxOpenBlocks + 2, {1, {}});
    opens.push_back({2, {5}});
    const Decoded d = decodeRecords({{1, {"<PTH>A{A"}}, {2, {"<PTH>A.v", "<FRM>uint8"}}}, opens);
    EXPECT_EQ(d.chunks.size(), TmlDecoder::kMaxOpenBlocks + 1);
    EXPECT_EQ(log.count("blocks open, chunk of id 1 skipped"), 2);
    EXPECT_EQ(d.chunks.back().mPath, "A.v");

    // A path deeper than the limit is refused.
    std::string deep = "R";
    // The path holds R plus kMaxPathDepth elements, one more than the limit allows.
    for (std::size_t i = 0; i < TmlDecoder::kMaxPathDepth; ++i)
        deep += ".e";
    const Decoded p = decodeRecords({{1, {"<PTH>" + deep, "<FRM>uint8"}}}, {{1, {1}}});
    EXPECT_TRUE(p.chunks.empty());
    EXPECT_EQ(log.count("element path of id 1 is too deep, chunk skipped"), 1);
}

namespace
{
// The TML text of a message: 0 placed straight into the text tree with every shortcut, 1 the
// same placing every chunk from scratch, 2 kept as records and written afterwards.
std::string placedText(const Bytes& m, int mode)
{
    auto set = std::make_shared<BTML::TmlDescriptor>();
    BTML::TmlParser parser(set);
    TmlDecoder decoder(set);
    // Modes 0 and 1 build the text tree while decoding. Mode 1 additionally disables the
    // per-descriptor shortcut through the test seam.
    if (mode != 2)
        decoder.keepTextOnly();
    if (mode == 1)
        BTML::TmlDecoderTestSeam::resolveEveryChunk(decoder);
    BTML::DataBuffer buffer(m.data(), static_cast<std::uint32_t>(m.size()));
    parser.parse(decoder, buffer);
    std::ostringstream os;
    decoder.get(os);
    return os.str();
}
} // namespace

// Numbers of a descriptor whose placement is known take a short way into the text tree from
// their second chunk on; it must give the text of the general way for every number shape.
TEST(TbemValues, NumberShortcutMatchesTheGeneralWay)
{
    struct Case {
        const char* name;
        Bytes message;
        const char* expected; // a piece of the text
    };
    std::vector<Case> cases;
    {
        Bytes m = header();
        descriptor(m, 1, {"<PTH>S+s.t", "<FRM>utc32"});
        descriptor(m, 2, {"<PTH>S.s.hr", "<FRM>uint8"});
        descriptor(m, 3, {"<PTH>S.s.v", "<FRM>uint16,prec=1"});
        descriptor(m, 4, {"<PTH>S.s.f", "<FRM>float32,prec=2"});
        descriptor(m, 5, {"<PTH>S.s.g", "<FRM>float64"});
        descriptor(m, 6, {"<PTH>S.s.i", "<FRM>int16"});
        descriptor(m, 7, {"<PTH>S.s.u", "<FRM>utc64"});
        descriptor(m, 8, {"<PTH>S.s.l", "<FRM>int64"});
        // Three rounds give every descriptor a second and third chunk, where the shortcut applies.
        for (int round = 0; round < 3; ++round) {
            chunk(m, 1, le(1500000000u + round, 4));
            chunk(m, 2, u8(static_cast<std::uint8_t>(250 + round)));
            chunk(m, 3, round == 2 ? Bytes{7, 0, 9} : le(12345, 2));    // longer than its width
            chunk(m, 4, le(round == 1 ? 0x7FC00000u : 0x3FC00000u, 4)); // nan, 1.5
            chunk(m, 5, le(0x3FB999999999999Aull, 8));                  // 0.1
            chunk(m, 6, round == 1 ? Bytes{0xFF} : le(0xFF85, 2));      // one byte: no sign
            chunk(m, 7, le(1500000000123456ull, 8));
            chunk(m, 8, le(0x8000000000000000ull, 8));
        }
        cases.push_back({"plain values", m, "<i>255</i>"});
    }
    {
        Bytes m = header();
        descriptor(m, 1, {"<PTH>D+d.a", "<FRM>dint8,prec=1", "<MOD>x/3,y*3"});
        descriptor(m, 2, {"<PTH>D.d.b", "<FRM>duint16"});
        descriptor(m, 3, {"<PTH>D.d.c", "<FRM>uint8"});
        descriptor(m, 4, {"<REF>3", "<FRM>dint8"});
        descriptor(m, 5, {"<PTH>D.d.e", "<FRM>dint8", "<MOD>x*0.5,y*2"});
        // The steps include 0x80 and 0x7F, the signed 8-bit extremes -128 and 127.
        const std::uint8_t steps[] = {1, 0xFE, 1, 0x80, 0x7F, 3};
        for (std::uint8_t step : steps) {
            chunk(m, 1, u8(step));
            // 65535 per round: after two rounds the sum is 131070, the expected piece.
            chunk(m, 2, le(0xFFFF, 2));
            chunk(m, 3, u8(step));
            chunk(m, 4, u8(step));
            chunk(m, 5, u8(step));
        }
        cases.push_back({"differential sums", m, "<b>131070</b>"});
    }
    {
        Bytes m = header();
        descriptor(m, 1, {"<PTH>M+m.a", "<FRM>uint8", "<MOD>x*2,y/2"});
        descriptor(m, 2, {"<PTH>M.m.b", "<FRM>uint8", "<MOD>5-x,5-y"});
        descriptor(m, 3, {"<PTH>M.m.c", "<FRM>uint8", "<MOD>x*0.5,y*2"});
        // x*1e20 turns a uint32 into a number that needs exponent notation.
        descriptor(m, 4, {"<PTH>M.m.d", "<FRM>uint32", "<MOD>x*1e20,y/1e20"});
        descriptor(m, 5, {"<PTH>M.m.e", "<FRM>float64,prec=3", "<MOD>x/3,y*3"});
        for (std::uint8_t v : {std::uint8_t(5), std::uint8_t(3), std::uint8_t(0)}) {
            chunk(m, 1, u8(v));
            chunk(m, 2, u8(v));
            chunk(m, 3, u8(v));
            chunk(m, 4, le(v, 4));
            chunk(m, 5, le(0x4000000000000000ull, 8));
        }
        cases.push_back({"modifiers", m, "<b>0</b>"});
    }
    {
        // Texts too long to be kept in place in the newest record, and shorter ones after them:
        // each sum must start from the text and number of the one before.
        Bytes m = header();
        descriptor(m, 1, {"<PTH>W+w.a", "<FRM>dint16,prec=20"});
        descriptor(m, 2, {"<PTH>W.w.b", "<FRM>uint16,prec=20", "<MOD>x/3,y*3"});
        for (std::uint16_t v : {30000, 0x8AD1 /* -29999 */, 30000, 1}) {
            chunk(m, 1, le(v, 2));
            chunk(m, 2, le(v, 2));
        }
        cases.push_back({"long texts", m, "<a>30002.00000000000000000000</a>"});
    }
    {
        // Group records, the last one cut inside a member; then a member redefined mid-stream.
        Bytes m = header();
        descriptor(m, 1, {"<PTH>G+g.t", "<FRM>utc32"});
        descriptor(m, 2, {"<PTH>G.g.hr", "<FRM>uint8"});
        descriptor(m, 3, {"<PTH>G.g.alt", "<FRM>dint16"});
        descriptor(m, 9, {"<GRP>1,2,3"});
        Bytes records;
        for (std::uint32_t k = 0; k < 4; ++k) {
            for (const Bytes& b :
                 {le(1500000000u + k, 4), u8(static_cast<std::uint8_t>(60 + k)), le(0xFFF0, 2)})
                records.insert(records.end(), b.begin(), b.end());
        }
        // Dropping the last byte cuts the final record inside its alt member.
        records.pop_back();
        chunk(m, 9, records);
        // After id 2 is redefined as int8, the group bytes 0xFF and 0xFE read as -1 and -2, giving
        // the expected "<hr>-2</hr>".
        descriptor(m, 2, {"<PTH>G.g.hr", "<FRM>int8"});
        chunk(m, 9, Bytes{0, 0, 0, 0, 0xFF, 1, 0});
        chunk(m, 9, Bytes{0, 0, 0, 0, 0xFE, 1, 0});
        cases.push_back({"groups", m, "<hr>-2</hr>"});
    }
    {
        // Where a number goes: a new element per repeat, a single element's text replaced, an
        // explicit tag appended every time, a new parent element per chunk, and a parent that
        // got a text of its own or became nil while it had no keys below it.
        Bytes m = header();
        descriptor(m, 1, {"<PTH>P+p.t", "<FRM>uint8"});
        descriptor(m, 2, {"<PTH>P.p.a", "<FRM>uint8"});
        descriptor(m, 3, {"<PTH>P.p.x.b", "<FRM>uint8"});
        descriptor(m, 4, {"<PTH>P.p." + BTML::TmlDescriptor::TML_EXPLICIT_TAG, "<FRM>uint8"});
        descriptor(m, 5, {"<PTH>P.p.n", "<FRM>uint8,nill=255"});
        descriptor(m, 6, {"<PTH>P.p.n.c", "<FRM>uint8"});
        for (std::uint8_t round = 0; round < 3; ++round) {
            chunk(m, 1, u8(round));
            for (std::uint8_t v : {std::uint8_t(10 + round), std::uint8_t(20 + round)}) {
                chunk(m, 2, u8(v));
                chunk(m, 3, u8(v));
                chunk(m, 4, u8(v));
            }
            chunk(m, 6, u8(30));
            // In round 1, n becomes nil between the n.c chunks, so the later c values must go
            // under a parent whose children were dropped.
            chunk(m, 5, u8(round == 1 ? 255 : 40));
            chunk(m, 6, u8(31));
            chunk(m, 6, u8(32));
        }
        cases.push_back({"placements", m, "<a>22</a>"});
    }
    // Each message must contain its expected piece, and all three modes must produce identical
    // text.
    for (const Case& c : cases) {
        const std::string shortcut = placedText(c.message, 0);
        EXPECT_NE(shortcut.find(c.expected), std::string::npos) << c.name << "\n" << shortcut;
        EXPECT_EQ(shortcut, placedText(c.message, 1)) << c.name;
        EXPECT_EQ(shortcut, placedText(c.message, 2)) << c.name;
    }
}
