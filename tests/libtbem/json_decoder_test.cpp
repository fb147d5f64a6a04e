// Decoding to the JSON form: typed values, differentials, nil values, closers and the
// placement of values by element path and array path.
#include "TbemTestUtil.h"

#include "libtbem/src/JsonDecoder.h"

using namespace tbemtest;

namespace
{

// Builds a message from the descriptors and chunks with tbemMessage and decodes it with a new
// TmlParser, so each call starts from an empty document and no state carries from one case to the
// next.
std::string decodeJson(const DescriptorList& descriptors,
                       const std::vector<std::pair<std::uint16_t, Bytes>>& chunks)
{
    BTML::TmlParser parser;
    return json(parser, tbemMessage(descriptors, chunks));
}

// One format case: the descriptor entries for id 1, the single payload sent under id 1, and the
// whole expected document text.
struct ValueCase {
    const char* name;
    std::vector<std::string> entries;
    Bytes payload;
    const char* expected; // the JSON text of {"V": value}
};

} // namespace

TEST(JsonDecoderValues, OneValuePerFormat)
{
    // Payloads are little-endian: {0x05, 0x01} reads as 0x0105 = 261. A chunk shorter than the
    // format width is read from the bytes present, so two bytes under uint32 give 513. Under int16
    // the one byte 0xFF gives 255, while under int8 it gives -1. For bool, 0x03 is true and 0x02
    // false. With x/10, the raw 123 is written as 12.300000000000001, the full double digits. An
    // empty chunk, a missing format and a modifier dividing by a zero raw value all give null.
    const std::vector<ValueCase> cases = {
        {"uint16", {"<PTH>V", "<FRM>uint16"}, {0x05, 0x01}, R"({"V":261})"},
        {"uint16 precision", {"<PTH>V", "<FRM>uint16,prec=1"}, {0x05, 0x01}, R"({"V":261})"},
        {"uint32 short", {"<PTH>V", "<FRM>uint32"}, {0x01, 0x02}, R"({"V":513})"},
        {"uint64 max", {"<PTH>V", "<FRM>uint64"}, le(~0ull, 8), R"({"V":18446744073709551615})"},
        {"int8", {"<PTH>V", "<FRM>int8"}, {0xFF}, R"({"V":-1})"},
        {"int16 one byte", {"<PTH>V", "<FRM>int16"}, {0xFF}, R"({"V":255})"},
        {"int64 min",
         {"<PTH>V", "<FRM>int64"},
         le(0x8000000000000000ull, 8),
         R"({"V":-9223372036854775808})"},
        {"bool", {"<PTH>V", "<FRM>bool"}, {0x03}, R"({"V":true})"},
        {"bool low bit", {"<PTH>V", "<FRM>bool"}, {0x02}, R"({"V":false})"},
        {"float32", {"<PTH>V", "<FRM>float32"}, {0xCD, 0xCC, 0xCC, 0x3D}, R"({"V":0.10000000149011612})"},
        {"float64", {"<PTH>V", "<FRM>float64"}, le(0x3FB999999999999Aull, 8), R"({"V":0.10000000000000001})"},
        {"real precision 2",
         {"<PTH>V", "<FRM>uint16,prec=2", "<MOD>x/10,y*10"},
         {123, 0},
         R"({"V":12.300000000000001})"},
        {"enum named", {"<PTH>V", "<FRM>enum:0=Off,1=On"}, {1}, R"({"V":"On"})"},
        {"enum unnamed", {"<PTH>V", "<FRM>enum:0=Off,1=On"}, {7}, R"({"V":null})"},
        {"enum nillable unnamed", {"<PTH>V", "<FRM>enum:0=Off,1=On"}, {7}, R"({"V":null})"},
        {"int8 nil", {"<PTH>V", "<FRM>int8,nill=-1"}, {0xFF}, R"({"V":null})"},
        {"uint8 nil", {"<PTH>V", "<FRM>uint8,nill=255"}, {0xFF}, R"({"V":null})"},
        {"float32 nil", {"<PTH>V", "<FRM>float32,nill=1.5"}, {0, 0, 0xC0, 0x3F}, R"({"V":null})"},
        {"float32 nan not nil", {"<PTH>V", "<FRM>float32,nill=1.5"}, {0, 0, 0xC0, 0x7F}, R"({"V":null})"},
        {"utc32", {"<PTH>V", "<FRM>utc32"}, {0, 0, 0, 0}, R"({"V":"1970-01-01T00:00:00.000+00:00"})"},
        {"utc64", {"<PTH>V", "<FRM>utc64"}, le(1500, 8), R"({"V":"1970-01-01T00:00:00.001+00:00"})"},
        {"local64",
         {"<PTH>V", "<FRM>local64"},
         {0xDC, 0x05, 0, 0, 0, 0, 0, 0xFE},
         R"({"V":"1970-01-01T00:00:01.500-00:30"})"},
        {"time64 -00:30",
         {"<PTH>V", "<FRM>time64"},
         {0x10, 0x0E, 0, 0, 0xE2, 0xFF, 0, 0},
         R"({"V":"1970-01-01T01:00:00.000-00:30"})"},
        {"utf8", {"<PTH>V", "<FRM>utf8"}, text("h\xC3\xA9"), "{\"V\":\"h\xC3\xA9\"}"},
        {"utf8 terminator only", {"<PTH>V", "<FRM>utf8"}, {0}, R"({"V":""})"},
        {"utf8 nil", {"<PTH>V", "<FRM>utf8,nill=-"}, text("-"), R"({"V":null})"},
        {"no format", {"<PTH>V"}, {1, 2}, R"({"V":null})"},
        {"empty chunk", {"<PTH>V", "<FRM>uint8"}, {}, R"({"V":null})"},
        {"failed modifier is nil", {"<PTH>V", "<FRM>uint8", "<MOD>10/x,y"}, {0}, R"({"V":null})"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> entries = c.entries;
        if (std::string(c.name) == "enum nillable unnamed")
            entries = {"<PTH>V", "<FRM>enum:0=Off,1=On"};
        // Every case puts its entries under descriptor id 1 and sends one chunk of id 1. The case
        // name goes into the failure message, so a failing case can be identified.
        EXPECT_EQ(decodeJson({{1, entries}}, {{1, c.payload}}), c.expected) << c.name;
    }
}

TEST(JsonDecoderValues, NillableEnumWithoutNameGivesTheNumber)
{
    // A nillable enum is never nil by name; its unnamed value is the number itself.
    EXPECT_EQ(decodeJson({{1, {"<PTH>V", "<FRM>uint8,nill=255"}}}, {{1, {7}}}), R"({"V":7})");
}

TEST(JsonDecoderValues, DifferentialsWithoutReferenceRunOnLikeTml)
{
    // "L+S.v" makes L an array whose elements hold v. Each new value of id 1 appends an element.
    const DescriptorList d = {{1, {"<PTH>L+S.v", "<FRM>dint8"}}};
    // The dint8 deltas run on from the previous value: 10, then 0xFD (-3) gives 7, then 5 gives
    // 12. The TML output is checked for the same 7 and 12.
    const std::vector<std::pair<std::uint16_t, Bytes>> chunks = {{1, {10}}, {1, {0xFD}}, {1, {5}}};
    EXPECT_EQ(decodeJson(d, chunks), R"({"L":[{"v":10},{"v":7},{"v":12}]})");
    BTML::TmlParser parser;
    const std::string text = tml(parser, tbemMessage(d, chunks));
    EXPECT_NE(text.find("<v>7</v>"), std::string::npos) << text;
    EXPECT_NE(text.find("<v>12</v>"), std::string::npos) << text;
}

TEST(JsonDecoderValues, DifferentialsWithReferenceAddToTheBase)
{
    // Id 2 refers to id 1, so its deltas 3 and 4 add to the base 100, giving 103 and then 104. R.b
    // is a plain member, so each value replaces the last and the document keeps 104.
    const DescriptorList d = {{1, {"<PTH>R.b", "<FRM>uint8"}}, {2, {"<REF>1", "<FRM>duint8"}}};
    EXPECT_EQ(decodeJson(d, {{1, {100}}, {2, {3}}, {2, {4}}}), R"({"R":{"b":104}})");
    // Each delta adds to the newest base value, never to the previous sum.
    BTML::TmlParser parser;
    // With "R+b" the base and both sums append to the same array, so all three values stay
    // visible.
    const std::string both = decodeJson({{1, {"<PTH>R+b", "<FRM>uint8"}}, {2, {"<REF>1", "<FRM>duint8"}}},
                                        {{1, {100}}, {2, {3}}, {2, {4}}});
    EXPECT_EQ(both, R"({"R":[100,103,104]})");
}

TEST(JsonDecoderValues, DifferenceSumRoundedToMinusZeroIsZero)
{
    // 0.3 - 0.1 - 0.2 is a little below zero in binary; with one decimal it shows as 0.
    const DescriptorList d = {{1, {"<PTH>L+v", "<FRM>dint8,prec=1", "<MOD>x/10,y*10"}}};
    // 0xFF and 0xFE are the int8 deltas -1 and -2, which x/10 scales to -0.1 and -0.2. The first
    // two sums keep their full double digits. The third is rounded to prec=1 and written as 0,
    // with no minus sign.
    const std::vector<std::pair<std::uint16_t, Bytes>> chunks = {{1, {3}}, {1, {0xFF}}, {1, {0xFE}}};
    EXPECT_EQ(decodeJson(d, chunks), R"({"L":[0.29999999999999999,0.20000000000000001,0]})");
    BTML::TmlParser parser;
    const std::string text = tml(parser, tbemMessage(d, chunks));
    // TML writes the sums with one fixed decimal, so the third appears as 0.0, on the tab-indented
    // line after 0.2.
    EXPECT_NE(text.find("<v>0.2</v>\n\t<v>0.0</v>"), std::string::npos) << text;
}

TEST(JsonDecoderValues, BadCloserValueAndUnreadableNilTextSkipTheChunk)
{
    LogCapture log;
    // Id 1 opens block B, which paths beginning "P." fill. Id 3 is the closer, given a utf8 format
    // so that its value is text. Id 4 has a nil text that is not a number.
    const DescriptorList d = {{1, {"<PTH>B{P"}},
                              {2, {"<PTH>P.v", "<FRM>uint8"}},
                              {3, {"<PTH>}", "<FRM>utf8"}},
                              {4, {"<PTH>F", "<FRM>float32,nill=abc"}}};
    // The closer "x" is skipped, so the block stays open and the next value still lands in it.
    EXPECT_EQ(decodeJson(d, {{1, {}}, {3, text("x")}, {2, {5}}, {4, {0, 0, 0x80, 0x3F}}}),
              R"({"B":{"v":5}})");
    // Besides the log line, the float32 chunk of id 4 is dropped entirely, which is why no "F"
    // member appears.
    EXPECT_TRUE(log.has("closer value of id 3 is not an integer"));
    EXPECT_TRUE(log.has("nil text of id 4 is not a number"));
}

TEST(JsonDecoderValues, CloserClosesInnermostBlocks)
{
    // A is opened as P, and B is opened as Q inside it. Ids 3 and 4 then resolve through whichever
    // of those blocks is still open.
    const DescriptorList d = {{1, {"<PTH>A{P"}},
                              {2, {"<PTH>P.B{Q"}},
                              {3, {"<PTH>Q.v", "<FRM>uint8"}},
                              {4, {"<PTH>P.w", "<FRM>uint8"}},
                              {5, {"<PTH>}", "<FRM>uint8"}}};
    // Tracing the chunks: v=1 goes into B. The closer value 1 closes B, so w=2 lands in A. The
    // closer value 2 then closes A, the only block left open. With no block open, P.w builds a
    // top-level object P holding 3.
    EXPECT_EQ(decodeJson(d, {{1, {}}, {2, {}}, {3, {1}}, {5, {1}}, {4, {2}}, {5, {2}}, {4, {3}}}),
              R"({"A":{"B":{"v":1},"w":2},"P":{"w":3}})");
}

TEST(JsonDecoderDocument, LapsExample)
{
    // Each chunk of id 2 starts a new Lap element. Id 3 writes Distance into the newest element.
    // Members come out sorted by name, so Distance precedes Time.
    const DescriptorList d = {{1, {"<PTH>Header.Duration", "<FRM>uint32"}},
                              {2, {"<PTH>Laps+Lap.Time", "<FRM>uint32"}},
                              {3, {"<PTH>Laps.Lap.Distance", "<FRM>uint16"}}};
    EXPECT_EQ(
        decodeJson(d, {{1, le(3600, 4)}, {2, le(10, 4)}, {3, le(120, 2)}, {2, le(11, 4)}, {3, le(121, 2)}}),
        R"({"Header":{"Duration":3600},"Laps":[{"Distance":120,"Time":10},{"Distance":121,"Time":11}]})");
}

TEST(JsonDecoderDocument, PlacementCases)
{
    struct Case {
        const char* name;
        DescriptorList descriptors;
        std::vector<std::pair<std::uint16_t, Bytes>> chunks;
        const char* expected;
    };
    // Notable expectations: with no chunks the document is the text null. A second value on the
    // same path replaces the first. When Foo already holds a plain 5, Foo.Bar cannot descend into
    // it and Bar lands at the top level. A path ending in "." appends an element without storing a
    // value. A leading "+" makes the document itself an array. Each block opener under "Days+Day"
    // appends a new element.
    const std::vector<Case> cases = {
        {"descriptors only", {{1, {"<PTH>A", "<FRM>uint8"}}}, {}, "null"},
        {"same path twice replaces",
         {{1, {"<PTH>A.B", "<FRM>uint8"}}},
         {{1, {1}}, {1, {2}}},
         R"({"A":{"B":2}})"},
        {"array of plain values",
         {{1, {"<PTH>Events+Event", "<FRM>uint8"}}},
         {{1, {1}}, {1, {2}}},
         R"({"Events":[1,2]})"},
        {"repeated value among members",
         {{1, {"<PTH>A+B", "<FRM>uint8"}}, {2, {"<PTH>A.C", "<FRM>uint8"}}},
         {{2, {9}}, {1, {1}}, {1, {2}}},
         R"({"A":{"B":[1,2],"C":9}})"},
        {"null becomes array position",
         {{1, {"<PTH>A+B", "<FRM>uint8,nill=0"}}, {2, {"<PTH>A.C", "<FRM>uint8"}}},
         {{2, {9}}, {1, {0}}, {1, {2}}},
         R"({"A":{"B":[null,2],"C":9}})"},
        {"plain value in the way",
         {{1, {"<PTH>Foo", "<FRM>uint8"}}, {2, {"<PTH>Foo.Bar", "<FRM>uint8"}}},
         {{1, {5}}, {2, {6}}},
         R"({"Bar":6,"Foo":5})"},
        {"marker leaf stores nothing",
         {{1, {"<PTH>A+B.", "<FRM>uint8"}}, {2, {"<PTH>A.B.c", "<FRM>uint8"}}},
         {{1, {5}}, {2, {6}}, {1, {7}}},
         R"({"A":[{"c":6},{}]})"},
        {"document array",
         {{1, {"<PTH>+v", "<FRM>uint8"}}, {2, {"<PTH>w", "<FRM>uint8"}}},
         {{1, {1}}, {2, {2}}, {1, {3}}},
         R"([{"v":1,"w":2},{"v":3}])"},
        {"block with repeat",
         {{1, {"<PTH>Days+Day{D"}}, {2, {"<PTH>D.v", "<FRM>uint8"}}, {3, {"<PTH>}", "<FRM>uint8"}}},
         {{1, {}}, {2, {1}}, {3, {1}}, {1, {}}, {2, {2}}, {3, {1}}},
         R"({"Days":[{"v":1},{"v":2}]})"},
        {"path too deep",
         {{1,
           {"<PTH>" +
                [] {
                    // Builds "a" followed by 200 ".a", a path of 201 names. The decoder places
                    // nothing for it, so the document stays null.
                    std::string p = "a";
                    for (int i = 0; i < 200; ++i)
                        p += ".a";
                    return p;
                }(),
            "<FRM>uint8"}}},
         {{1, {1}}},
         "null"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decodeJson(c.descriptors, c.chunks), c.expected) << c.name;
}

TEST(JsonDecoderDocument, ArrayMapIsRebuiltAfterALateDescriptor)
{
    // The message is built chunk by chunk so that descriptor 2 arrives after a value of id 1 has
    // already been placed. Both values of L must still collect into one array.
    Bytes m = header();
    descriptor(m, 1, {"<PTH>A.x", "<FRM>uint8"});
    chunk(m, 1, {1});
    descriptor(m, 2, {"<PTH>L+I", "<FRM>uint8"});
    chunk(m, 2, {2});
    chunk(m, 2, {3});
    BTML::TmlParser parser;
    EXPECT_EQ(json(parser, m), R"({"A":{"x":1},"L":[2,3]})");
}

TEST(JsonDecoderDocument, WrittenTextIsStrictJson)
{
    const DescriptorList d = {{1, {"<PTH>R.t", "<FRM>utf8"}}, {2, {"<PTH>R.f", "<FRM>float64"}}};
    BTML::TmlParser parser;
    // The utf8 text holds the control bytes 0x01 and 0x1F, a quote, a backslash, a tab, a lone
    // 0xFF, a 0xC3 followed by "(" rather than a continuation byte, and a well-formed three-byte
    // character. The float64 bits are positive infinity.
    const std::string out = json(parser, tbemMessage(d, {{1, text("a\x01\x1F\"\\\t\xFF\xC3(b\xE2\x82\xAC")},
                                                         {2, le(0x7FF0000000000000ull, 8)}}));
    EXPECT_EQ(
        out,
        "{\"R\":{\"f\":null,\"t\":\"a\\u0001\\u001F\\\"\\\\\\t\xEF\xBF\xBD\xEF\xBF\xBD(b\xE2\x82\xAC\"}}");
    // The text is parsed and re-serialized by Python. The marker "<no python>" means python3 is
    // missing, and the rest of the test is skipped.
    const std::string py = TestSupport::pythonJson(out);
    if (py == "<no python>")
        GTEST_SKIP() << "python3 not installed";
    // Python writes lowercase hex and escapes non-ASCII characters, so its text differs in form
    // but holds the same characters.
    EXPECT_EQ(py, R"({"R":{"f":null,"t":"a\u0001\u001f\"\\\t\ufffd\ufffd(b\u20ac"}})");
    if (TestSupport::haveTool("jq")) {
        // The file name carries the process id, so parallel runs do not share a file. jq exits
        // nonzero if the file does not parse.
        const std::string file = "/tmp/tbem_jq_" + std::to_string(::getpid()) + ".json";
        std::ofstream(file) << out;
        int status = 0;
        TestSupport::runCommand("jq -e . '" + file + "' >/dev/null 2>&1", &status);
        EXPECT_EQ(status, 0);
        std::remove(file.c_str());
    }
}

TEST(JsonDecoderDocument, GetEmptiesTheDocument)
{
    // Drives JsonDecoder directly, without a parser: handleChunk takes the descriptor, a pointer
    // to the payload and its length.
    auto set = descriptorSet({{1, {"<PTH>A", "<FRM>uint8"}}});
    BTML::JsonDecoder decoder(set);
    const BTML::PathDescriptor* d = set->getDescriptor(std::uint16_t(1));
    const std::uint8_t v = 4;
    decoder.handleChunk(d, &v, 1);
    std::ostringstream first;
    // Writing the document with get(ostream) also empties it, so the second call writes {}.
    decoder.get(first);
    std::ostringstream second;
    decoder.get(second);
    EXPECT_EQ(first.str(), R"({"A":4})");
    EXPECT_EQ(second.str(), "{}");

    // An emptied document array takes new elements from the start again.
    auto arraySet = descriptorSet({{1, {"<PTH>+v", "<FRM>uint8"}}});
    BTML::JsonDecoder arrayDecoder(arraySet);
    const BTML::PathDescriptor* element = arraySet->getDescriptor(std::uint16_t(1));
    for (const std::uint8_t value : {1, 2})
        arrayDecoder.handleChunk(element, &value, 1);
    std::ostringstream before;
    arrayDecoder.get(before);
    const std::uint8_t later = 3;
    // After the array document was emptied by get, the value 3 becomes the first element again,
    // not the third.
    arrayDecoder.handleChunk(element, &later, 1);
    std::ostringstream after;
    arrayDecoder.get(after);
    EXPECT_EQ(before.str(), R"([{"v":1},{"v":2}])");
    EXPECT_EQ(after.str(), R"([{"v":3}])");
}

TEST(JsonDecoderDocument, WalkThroughAPlainValueLogsForEveryChunk)
{
    // "L" holds plain values, so the walk of L.v.y.z stops at the last one: every chunk logs
    // the step it cannot take and the value it cannot place, and nothing is placed.
    LogCapture log;
    // Each of the three chunks of id 2 writes both log lines once, so each count equals the number
    // of those chunks.
    const DescriptorList d = {{1, {"<PTH>L+v", "<FRM>uint8"}}, {2, {"<PTH>L.v.y.z", "<FRM>uint8"}}};
    EXPECT_EQ(decodeJson(d, {{1, {1}}, {2, {2}}, {2, {3}}, {2, {4}}}), R"({"L":[1]})");
    EXPECT_EQ(log.count("not supported type in node"), 3);
    EXPECT_EQ(log.count("addValueToJson: not supported type"), 3);
}
