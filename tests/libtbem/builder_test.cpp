// The message builder: headers and their escapes, the maximum chunk size, values by format
// from tree text and JSON, time texts, and values refused instead of wrapped.
#include "TbemTestUtil.h"

#include "libtbem/src/BTmlBuilder.h"
#include "libtbem/src/TmlEncoder.h"

#include <boost/property_tree/ptree.hpp>

using namespace tbemtest;
using boost::property_tree::ptree;
using BTML::BTmlBuilder;
using Json = Util::Json::Value;

namespace
{
// Spaced upper-case hex of every byte the builder holds so far, headers included.
std::string hexOf(const BTmlBuilder& b)
{
    return hex(b.getDataRef());
}

// Every case registers its descriptor under id 7, which is why each expected chunk starts with 07.
const BTML::PathDescriptor* one(const std::shared_ptr<BTML::TmlDescriptor>& set)
{
    return set->getDescriptor(std::uint16_t(7));
}
} // namespace

// Both header words go out lowest byte first, giving the same eight bytes as header(). A chunk's
// size is its id bytes, plus its length bytes, plus its payload. An id of 255 or more takes 3
// bytes and a length of 255 or more takes 5. So 300/3 gives 3+1+3=7, and 255/255 gives
// 3+5+255=263.
TEST(TbemBuilder, MessageHeaderAndChunkSizes)
{
    BTmlBuilder b;
    b.addMsgHeader(0x4D454254u, 0x32303130u);
    EXPECT_EQ(hexOf(b), "54 42 45 4D 30 31 30 32");
    const std::vector<std::tuple<int, int, int>> sizes = {{5, 3, 5},       {300, 3, 7},     {5, 300, 306},
                                                          {300, 300, 308}, {254, 254, 256}, {255, 255, 263},
                                                          {256, 256, 264}};
    for (auto [id, length, size] : sizes)
        EXPECT_EQ(
            BTmlBuilder::calcChunkSize(static_cast<std::uint16_t>(id), static_cast<std::size_t>(length)),
            static_cast<std::size_t>(size))
            << id << "/" << length;
}

TEST(TbemBuilder, HeaderEscapesAt254To256)
{
    // The escape starts at 255, as in chunk(), because 0xFF is the escape mark. 300 is 0x012C and
    // is written 2C 01.
    const std::vector<std::tuple<int, int, const char*>> cases = {
        {254, 0, "FE 00"},
        {255, 0, "FF FF 00 00"},
        {256, 0, "FF 00 01 00"},
        {1, 254, "01 FE"},
        {1, 255, "01 FF FF 00 00 00"},
        {1, 256, "01 FF 00 01 00 00"},
        {300, 300, "FF 2C 01 FF 2C 01 00 00"},
    };
    for (auto [id, length, bytes] : cases) {
        BTmlBuilder b;
        EXPECT_TRUE(b.addChunkHeader(static_cast<std::uint16_t>(id), static_cast<std::size_t>(length)));
        EXPECT_EQ(hexOf(b), bytes) << id << "/" << length;
    }
}

TEST(TbemBuilder, MaximumChunkSizeRefusesAndCounts)
{
    LogCapture log;
    BTmlBuilder b;
    // The limit counts the whole chunk. Id 5 with a 4-byte value is 1+1+4=6 and fits. Id 300 is
    // 3+1+4=8, so it is refused: add returns 0, logs the sizes and counts one loss.
    b.setMaxChunkSize(6);
    EXPECT_EQ(b.addValueChunk(5, 4, 1, BTmlBuilder::kAppend), 6);
    EXPECT_EQ(b.addValueChunk(300, 4, 1, BTmlBuilder::kAppend), 0);
    EXPECT_EQ(hexOf(b), "05 04 01 00 00 00");
    EXPECT_TRUE(log.has("TmlEncoder::BTmlBuilder: Chunk (300) size (8) exceeds max (6)"));
    EXPECT_EQ(b.state().losses, 1u);
    BTmlBuilder payloadOnly;
    // Without headers, a limit of 1 does not stop a 2-byte payload, and only the payload bytes are
    // written.
    payloadOnly.setHeaders(false);
    payloadOnly.setMaxChunkSize(1);
    EXPECT_EQ(payloadOnly.addValueChunk(7, 2, 0x1234, BTmlBuilder::kAppend), 2);
    EXPECT_EQ(hexOf(payloadOnly), "34 12");
}

TEST(TbemBuilder, InsertionKeepsChunksContiguous)
{
    BTmlBuilder b;
    b.addMsgHeader(0x4D454254u, 0x32303130u);
    // Offset 0 places the string chunk before the header already written, with its terminating
    // zero counted in the length of 3.
    b.addStringChunk(9, "ab", 0);
    EXPECT_EQ(hexOf(b), "09 03 61 62 00 54 42 45 4D 30 31 30 32");
}

// Texts round half away from zero (2.5 gives 3, and -2.5 gives -3 as FD FF). Spaces are trimmed,
// and text that is not a number reads as 0. An empty text gives a zero-length chunk, or just the
// terminator for utf8, and the placeholder text writes nothing.
TEST(TbemBuilder, TreeValuesByFormat)
{
    struct Case {
        const char* format;
        const char* text;
        const char* bytes; // "" when nothing is written
    };
    // time64 writes whole seconds in 4 bytes, then offset minutes and hours as signed 16-bit
    // values. So -05:30 gives 1E 00 FB FF; +15:00, or an offset without a colon, writes no offset.
    // utc64 counts microseconds with the offset unapplied and the fraction cut to milliseconds
    // (1.5 s is 0x16E360). local64 counts milliseconds (1500 is DC 05), with quarter hours in the
    // last byte (+02:00 is 08, -05:30 is EA).
    const std::vector<Case> cases = {
        {"uint16", "2.5", "07 02 03 00"},
        {"int16", "-2.5", "07 02 FD FF"},
        {"uint16", "abc", "07 02 00 00"},
        {"uint16", " 12 ", "07 02 0C 00"},
        {"uint8", "", "07 00"},
        {"utf8", "", "07 01 00"},
        {"utf8", "abc", "07 04 61 62 63 00"},
        {"float32", "0.1", "07 04 CD CC CC 3D"},
        {"float64", "1.0", "07 08 00 00 00 00 00 00 F0 3F"},
        {"float32", "nan", "07 04 00 00 C0 7F"},
        {"bool", "true", "07 01 01"},
        {"bool", "no", "07 01 00"},
        {"enum:0=Off,7=Seven", "Seven", "07 01 07"},
        {"enum:0=Off", "7", "07 01 07"},
        {"uint64", "18446744073709551615", "07 08 FF FF FF FF FF FF FF FF"},
        {"int64", "-9223372036854775808", "07 08 00 00 00 00 00 00 00 80"},
        {"dint8", "-5", "07 01 FB"},
        {"uint8", "___PLACEHOLDER____", ""},
        {"utc32", "2017-02-21T10:03:48", "07 04 84 10 AC 58"},
        {"utc32", "2017/02/21T10:03:48", "07 04 84 10 AC 58"},
        {"utc32", "2017-02-21T10:03", "07 04 00 00 00 00"},
        {"utc32", "2017-02-21T10:03:48+0200", "07 04 84 10 AC 58"},
        {"time64", "2017-02-21T10:03:48+0200", "07 08 00 00 00 00 00 00 00 00"},
        {"time64", "1970-01-01T00:00:01.5+02:00", "07 08 01 00 00 00 00 00 02 00"},
        {"time64", "1970-01-01T00:00:01-05:30", "07 08 01 00 00 00 1E 00 FB FF"},
        {"time64", "1970-01-01T00:00:01-00:30", "07 08 01 00 00 00 E2 FF 00 00"},
        {"time64", "1970-01-01T00:00:01+15:00", "07 08 01 00 00 00 00 00 00 00"},
        {"time64", "1970-01-01T00:00:01+05:75", "07 08 01 00 00 00 00 00 05 00"},
        {"utc64", "1970-01-01T00:00:01.5+02:00", "07 08 60 E3 16 00 00 00 00 00"},
        {"utc64", "1970-01-01T00:00:01.123456", "07 08 B8 22 11 00 00 00 00 00"},
        {"local64", "1970-01-01T00:00:01.5+02:00", "07 08 DC 05 00 00 00 00 00 08"},
        {"local64", "1970-01-01T00:00:01.5-05:30", "07 08 DC 05 00 00 00 00 00 EA"},
        {"local64", "1970-01-01T00:00:01.5-00:30", "07 08 DC 05 00 00 00 00 00 FE"},
        {"utc64", "2040-01-01T00:00:00", "07 08 00 A0 BC 48 10 D9 07 00"},
    };
    for (const auto& c : cases) {
        auto set = descriptorSet({{7, {"<PTH>V", std::string("<FRM>") + c.format}}});
        BTmlBuilder b;
        b.add(one(set), ptree(c.text));
        EXPECT_EQ(hexOf(b), c.bytes) << c.format << " " << c.text;
        // No case counts a loss, not even the placeholder that writes nothing or texts read as 0.
        EXPECT_EQ(b.state().losses, 0u) << c.format << " " << c.text;
    }
}

TEST(TbemBuilder, JsonValuesByFormat)
{
    struct Case {
        const char* format;
        Json value;
        const char* bytes;
    };
    // JSON strings differ from tree text. For an enum, "7" writes the character 0x37, and for
    // bool, "no" writes 1 while "false" and "0" write 0. Format none accepts only null, and
    // objects or arrays write nothing.
    const std::vector<Case> cases = {
        {"enum:0=Off", Json("7"), "07 01 37"},
        {"enum:0=Off,1=On", Json("On"), "07 01 01"},
        {"bool", Json("false"), "07 01 00"},
        {"bool", Json("0"), "07 01 00"},
        {"bool", Json("no"), "07 01 01"},
        {"bool", Json(true), "07 01 01"},
        {"uint16", Json(2.5), "07 02 03 00"},
        {"uint16", Json("261"), "07 02 05 01"},
        {"uint64", Json(18446744073709551615ull), "07 08 FF FF FF FF FF FF FF FF"},
        {"utf8", Json(12), "07 03 31 32 00"},
        {"utf8", Json(nullptr), "07 05 6E 75 6C 6C 00"},
        {"none", Json(nullptr), "07 00"},
        {"none", Json(1), ""},
        {"uint8", Json::object(), ""},
        {"uint8", Json::array(), ""},
    };
    for (const auto& c : cases) {
        auto set = descriptorSet({{7, {"<PTH>V", std::string("<FRM>") + c.format}}});
        BTmlBuilder b;
        b.add(one(set), c.value);
        EXPECT_EQ(hexOf(b), c.bytes) << c.format << " " << c.value.dump();
    }
}

TEST(TbemBuilder, NilValuesAndModifiers)
{
    struct Case {
        std::vector<std::string> entries;
        const char* text;
        Json json;
        const char* treeBytes;
        const char* jsonBytes;
    };
    // The nil marker and JSON null both write the nill value unscaled by the modifier. Without a
    // nill entry, 1.25 goes through y*10 to 12.5 and rounds to 13. For bool and utf8 the two ways
    // part: the marker gives 1 or an empty text, and null gives 0 or the text null.
    const std::vector<Case> cases = {
        {{"<PTH>V", "<FRM>uint16,nill=65535"}, "___NILVALUE___", Json(), "07 02 FF FF", "07 02 FF FF"},
        {{"<PTH>V", "<FRM>uint16,nill=65535", "<MOD>x/10,y*10"},
         "___NILVALUE___",
         Json(),
         "07 02 FF FF",
         "07 02 FF FF"},
        {{"<PTH>V", "<FRM>uint16", "<MOD>x/10,y*10"}, "1.25", Json(1.25), "07 02 0D 00", "07 02 0D 00"},
        {{"<PTH>V", "<FRM>bool,nill=1"}, "___NILVALUE___", Json(), "07 01 01", "07 01 00"},
        {{"<PTH>V", "<FRM>utf8"}, "___NILVALUE___", Json(), "07 01 00", "07 05 6E 75 6C 6C 00"},
    };
    for (const auto& c : cases) {
        auto set = descriptorSet({{7, c.entries}});
        BTmlBuilder tree;
        tree.add(one(set), ptree(c.text));
        EXPECT_EQ(hexOf(tree), c.treeBytes) << c.entries[1];
        BTmlBuilder json;
        json.add(one(set), c.json);
        EXPECT_EQ(hexOf(json), c.jsonBytes) << c.entries[1];
    }
}

TEST(TbemBuilder, ValuesOutsideTheFormatAreRefusedNotWrapped)
{
    struct Case {
        const char* format;
        const char* text;
    };
    // Each text lies outside what its format holds, including an impossible date and a bad offset.
    // Each is refused whole: nothing written, add returning 0, one loss, and an error or refused
    // line in the log.
    const std::vector<Case> cases = {
        {"uint8", "300"},
        {"uint8", "-1"},
        {"int8", "128"},
        {"uint16", "65536"},
        {"int16", "70000"},
        {"uint32", "4294967296"},
        {"uint64", "-1"},
        {"int64", "9223372036854775808"},
        {"uint8", "1e300"},
        {"uint8", "nan"},
        {"enum:0=Off", "300"},
        {"float32", "1e39"},
        {"utc32", "2200-01-01T00:00:00"},
        {"utc32", "1960-01-01T00:00:00"},
        {"utc32", "2017-13-45T10:03:48"},
        {"time64", "2017-02-21T10:03:48+ab:00"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        auto set = descriptorSet({{7, {"<PTH>V", std::string("<FRM>") + c.format}}});
        BTmlBuilder b;
        EXPECT_EQ(b.add(one(set), ptree(c.text)), 0u) << c.format << " " << c.text;
        EXPECT_EQ(hexOf(b), "") << c.format << " " << c.text;
        EXPECT_EQ(b.state().losses, 1u) << c.format << " " << c.text;
        EXPECT_TRUE(log.has("[ERROR]") || log.count("refused") > 0) << c.format << " " << c.text;
    }
    // With 0 as input, the 100/y side of the modifier has no finite result, so it is refused like
    // the range cases. JSON 300 for uint8 is refused the same way.
    auto set = descriptorSet({{7, {"<PTH>V", "<FRM>uint8", "<MOD>x,100/y"}}});
    BTmlBuilder b;
    EXPECT_EQ(b.add(one(set), ptree("0")), 0u);
    EXPECT_EQ(b.state().losses, 1u);
    BTmlBuilder json;
    EXPECT_EQ(json.add(one(descriptorSet({{7, {"<PTH>V", "<FRM>uint8"}}})), Json(300)), 0u);
    EXPECT_EQ(json.state().losses, 1u);
}

TEST(TbemBuilder, DifferencesAreWrittenRelativeToTheLastValue)
{
    auto set = descriptorSet(
        {{1, {"<PTH>B", "<FRM>uint8"}}, {2, {"<REF>1", "<FRM>duint8"}}, {3, {"<PTH>D", "<FRM>dint8"}}});
    BTML::EncodeState state;
    // With differences on, a duint8 that refers to id 1 writes each value less the last one for
    // that base: 103 after 100 gives 03, then 104 gives 01. A dint8 of its own starts from 0: 10,
    // then 7-10=-3 (FD), then 12-7=5.
    state.differences = true;
    BTmlBuilder b;
    b.setState(&state);
    const auto* base = set->getDescriptor(std::uint16_t(1));
    const auto* ref = set->getDescriptor(std::uint16_t(2));
    const auto* own = set->getDescriptor(std::uint16_t(3));
    b.add(base, ptree("100"));
    b.add(ref, ptree("103"));
    b.add(ref, ptree("104"));
    b.add(own, ptree("10"));
    b.add(own, ptree("7"));
    b.add(own, ptree("12"));
    EXPECT_EQ(hexOf(b), "01 01 64 02 01 03 02 01 04 03 01 0A 03 01 FD 03 01 05");
}
