// The TML and JSON encoders: round trips over every format, explicit tags, blocks and
// closers, groups, and input that is refused or cannot be encoded whole.
#include "RoundTripFixture.h"

#include "libtbem/src/TmlEncoder.h"

#include <boost/property_tree/ptree.hpp>

#include <filesystem>
#include <fstream>

using namespace tbemtest;

// From reference_test.cpp: what xmllint says of a TML text beyond the undeclared xsi prefix.
std::string xmllintProblems(const std::string& text, const std::filesystem::path& file);

namespace
{

// encode returns the message size, or 0 when it refuses the input. max is passed on as a size
// limit, and 0 is the default used throughout these tests.
std::string encodedTml(BTML::TmlParser& parser, const std::string& xml, std::size_t max = 0)
{
    if (parser.encode(xml, "", max) == 0)
        return "<refused>";
    return body(parser);
}

std::string encodedJson(BTML::TmlParser& parser, const std::string& text, std::size_t max = 0)
{
    if (parser.encodeJson(text, max) == 0)
        return "<refused>";
    return body(parser);
}

// Copies the encoded message so later encodes on the same parser cannot change it.
Bytes encodedBytes(const BTML::TmlParser& parser)
{
    return Bytes(parser.getEncodedData(), parser.getEncodedData() + parser.getEncodedSize());
}

} // namespace

TEST(TbemRoundTrip, TmlToTbemToTmlIsIdentical)
{
    BTML::TmlParser parser(descriptorSet(roundTripDescriptors()));
    const std::string first = tml(parser, roundTripMessage());
    // The first decode must escape markup characters and keep UTF-8 text, and the checks below
    // cover the negative zones. Checking this first means the round trip tests real content.
    ASSERT_NE(first.find("r\xC3\xA9sum\xC3\xA9 &lt;&amp;&gt;"), std::string::npos) << first;
    ASSERT_NE(first.find("2017-02-21T10:03:48.000-00:30"), std::string::npos) << first;
    ASSERT_NE(first.find("2017-02-21T10:03:48.123-05:30"), std::string::npos) << first;
    ASSERT_NE(first.find("<Alt>97</Alt>"), std::string::npos) << first;
    // More than 8 bytes means at least one chunk follows the header; an empty document gives
    // exactly 8.
    ASSERT_GT(parser.encode(first, "", 0), 8u);
    const std::string second = tml(parser, encodedBytes(parser));
    EXPECT_EQ(second, first);
    if (TestSupport::haveTool("xmllint")) {
        const auto file =
            std::filesystem::temp_directory_path() / ("tbem_rt_" + std::to_string(::getpid()) + ".xml");
        EXPECT_EQ(xmllintProblems(second, file), "");
        std::filesystem::remove(file);
    }
}

TEST(TbemRoundTrip, JsonToTbemToJsonIsIdentical)
{
    BTML::TmlParser parser(descriptorSet(roundTripDescriptors()));
    const std::string first = json(parser, roundTripMessage());
    ASSERT_NE(first.find(R"("Alt":97)"), std::string::npos) << first;
    ASSERT_GT(parser.encodeJson(first, 0), 8u);
    const std::string second = json(parser, encodedBytes(parser));
    EXPECT_EQ(second, first);
    // A "<no python>" result skips the test, while "<error>" means the JSON text did not parse.
    const std::string py = TestSupport::pythonJson(second);
    if (py == "<no python>")
        GTEST_SKIP() << "python3 not installed";
    EXPECT_NE(py, "<error>");
}

TEST(TbemRoundTrip, TreeAndTextEncodeAlike)
{
    BTML::TmlParser parser(descriptorSet(roundTripDescriptors()));
    const auto tree =
        parser.decode(roundTripMessage().data(), static_cast<std::uint32_t>(roundTripMessage().size()));
    ASSERT_GT(parser.encode(tree, "", 0), 8u);
    const Bytes fromTree = encodedBytes(parser);
    // The tree still holds the marker element, so both forms carry the same chunks.
    parser.encode(tml(parser, roundTripMessage()), "", 0);
    EXPECT_EQ(hex(encodedBytes(parser)), hex(fromTree));
    // With a path, only that subtree is encoded. A path absent from the tree gives just the 8-byte
    // header.
    EXPECT_EQ(parser.encode(tree, "Log.Laps", 0), 34u);
    EXPECT_EQ(parser.encode(tree, "Log.Missing", 0), 8u);
}

TEST(TbemTmlEncoder, ExplicitTagsTable)
{
    const std::string m = "__VERMILA_EXPLICIT_TAG__";
    // Text beside child elements is wrapped in the marker element, with its surrounding whitespace
    // included. Whitespace-only text before the closing tag is left as it is. Text in an element
    // with no children stays unwrapped.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"<a>x</a>", "<a>x</a>"},
        {"<a><b>1</b></a>", "<a><b>1</b></a>"},
        {"<a>x<b>1</b>y</a>", "<a><" + m + ">x</" + m + "><b>1</b><" + m + ">y</" + m + "></a>"},
        {"<a><b/>y</a>", "<a><b/><" + m + ">y</" + m + "></a>"},
        {"<a>\n\t5\n\t<b>1</b>\n</a>", "<a><" + m + ">\n\t5\n\t</" + m + "><b>1</b>\n</a>"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(BTML::TmlEncoder::addExplicitTags(in), out) << in;
}

TEST(TbemTmlEncoder, ShapesTable)
{
    struct Case {
        const char* name;
        DescriptorList descriptors;
        std::string xml;
        const char* bytes;
    };
    // Text inside a Sample matches the first path, which ends with the marker, and Hr matches the
    // second.
    const DescriptorList samples = {{1, {"<PTH>S+Sample.", "<FRM>uint8"}},
                                    {2, {"<PTH>S.Sample.Hr", "<FRM>uint8"}}};
    const DescriptorList blocks = {{1, {"<PTH>A{P"}},
                                   {2, {"<PTH>P.B{Q"}},
                                   {3, {"<PTH>Q.v", "<FRM>uint8"}},
                                   {4, {"<PTH>A2", "<FRM>uint8"}},
                                   {5, {"<PTH>}", "<FRM>uint8"}}};
    // Each chunk reads as id, length, then value bytes. In the first case, the text 5 of the first
    // Sample is written before its Hr, so the repeat member comes first. In the nil case, c is
    // empty and not nillable, so it becomes a zero-length chunk.
    const std::vector<Case> cases = {
        {"text beside child, first repeat moved", samples,
         "<S><Sample><Hr>60</Hr>5</Sample><Sample>6<Hr>61</Hr></Sample></S>",
         "01 01 05 02 01 3C 01 01 06 02 01 3D"},
        {"nil attribute and empty nillable leaf",
         {{1, {"<PTH>R.a", "<FRM>uint16,nill=65535"}},
          {2, {"<PTH>R.b", "<FRM>uint8,nill=7"}},
          {3, {"<PTH>R.c", "<FRM>uint8"}}},
         "<R><a xsi:nil=\"true\"/><b></b><c/></R>",
         "01 02 FF FF 02 01 07 03 00"},
        {"nested blocks end together", blocks, "<A><B><v>1</v></B></A><A2>9</A2>",
         "01 00 02 00 03 01 01 05 01 02 04 01 09"},
        {"unknown elements dropped",
         {{1, {"<PTH>R.a", "<FRM>uint8"}}},
         "<R><x>1</x><a>2</a><!-- c --><y><a>3</a></y></R>",
         "01 01 02"},
        {"only the first descriptor of a path",
         {{1, {"<PTH>R.a", "<FRM>uint8"}}, {2, {"<PTH>R.a", "<FRM>uint16"}}},
         "<R><a>2</a></R>",
         "01 01 02"},
    };
    for (const auto& c : cases) {
        BTML::TmlParser parser(descriptorSet(c.descriptors));
        EXPECT_EQ(encodedTml(parser, c.xml), c.bytes) << c.name;
    }
}

TEST(TbemTmlEncoder, GroupIsFlushedBeforeTheCloserOfItsBlock)
{
    const DescriptorList d = {{1, {"<PTH>Days+Day{D"}},
                              {2, {"<PTH>D.a", "<FRM>uint8"}},
                              {3, {"<PTH>D.b", "<FRM>uint8"}},
                              {4, {"<GRP>2,3"}},
                              {5, {"<PTH>}", "<FRM>uint8"}}};
    BTML::TmlParser parser(descriptorSet(d));
    const std::string xml = "<Days><Day><a>1</a><b>2</b></Day><Day><a>3</a><b>4</b></Day></Days>";
    // Day opens a block (01 00). Its a and b go out as one group chunk (04 02 a b). That chunk is
    // written before the closer 05 01 01 for the block, so the decoded text keeps a and b inside
    // Day.
    EXPECT_EQ(encodedTml(parser, xml), "01 00 04 02 01 02 05 01 01 01 00 04 02 03 04 05 01 01");
    const std::string back = tml(parser, encodedBytes(parser));
    EXPECT_NE(back.find("<Day>\n\t\t<a>1</a>\n\t\t<b>2</b>\n\t</Day>\n\t<Day>\n\t\t<a>3</a>"),
              std::string::npos)
        << back;
}

TEST(TbemTmlEncoder, ManyOpenBlocksAreClosedInPiecesOf255)
{
    BTML::TmlParser parser(
        descriptorSet({{1, {"<PTH>N{"}}, {2, {"<PTH>v", "<FRM>uint8"}}, {3, {"<PTH>}", "<FRM>uint16"}}}));
    boost::property_tree::ptree tree;
    std::string path = "N";
    // The path ends up as 300 N elements: one from the start plus 299 appended.
    for (int i = 1; i < 300; ++i)
        path += ".N";
    tree.put(path + ".v", "7");
    ASSERT_GT(parser.encode(tree, "", 0), 8u);
    const Bytes b = encodedBytes(parser);
    // ... 300 block-open chunks, the value, then closers of 255 and 45.
    EXPECT_EQ(hex(Bytes(b.end() - 11, b.end())), "02 01 07 03 02 FF 00 03 02 2D 00");
}

TEST(TbemTmlEncoder, RefusedInputAndLossesGiveZero)
{
    LogCapture log;
    BTML::TmlParser parser(descriptorSet({{1, {"<PTH>R.a", "<FRM>uint8"}}, {2, {"<PTH>R.s", "<FRM>utf8"}}}));
    ASSERT_GT(parser.encode("<R><a>1</a></R>", "", 0), 0u);
    // Malformed XML is refused with the result cleared. The log gives only the document length,
    // never its text.
    EXPECT_EQ(parser.encode("<R><a>secret-password</a><broken></R>", "", 0), 0u);
    EXPECT_EQ(parser.getEncodedSize(), 0u);
    EXPECT_TRUE(log.has("TmlEncoder::encode: Failed to parse a document of 37 bytes"));
    for (const auto& line : log.all())
        EXPECT_EQ(line.find("secret-password"), std::string::npos) << line;
    // 300 does not fit uint8, so the document is refused.
    EXPECT_EQ(parser.encode("<R><a>300</a></R>", "", 0), 0u);
    EXPECT_EQ(parser.encode("<R><s>" + std::string(300, 'x') + "</s></R>", "", 100), 0u);
    EXPECT_TRUE(log.has("exceeds max (100)"));
    EXPECT_EQ(parser.encode("", "", 0), 8u); // an empty document

    // Nesting beyond the bound is refused before the recursive reader sees it.
    std::string deep;
    for (int i = 0; i < 100000; ++i)
        deep += "<R>";
    // A hundred thousand unclosed <R> tags would otherwise drive the recursive reader that deep.
    EXPECT_EQ(parser.encode(deep, "", 0), 0u);
    EXPECT_TRUE(log.has("XML nested deeper than 128 levels"));
}

TEST(TbemTmlEncoder, OversizedOrIncompleteGroupInstancesAreReported)
{
    LogCapture log;
    const DescriptorList d = {{1, {"<PTH>G.a", "<FRM>uint16"}},
                              {2, {"<PTH>G.b", "<FRM>uint16"}},
                              {3, {"<GRP>1,2"}},
                              {4, {"<PTH>G.c", "<FRM>uint8"}}};
    BTML::TmlParser parser(descriptorSet(d));
    // Header 8 plus group chunk 03, length 04, then two uint16 values: 8 + 2 + 4 = 14.
    EXPECT_EQ(parser.encode("<G><a>1</a><b>2</b></G>", "", 0), 14u);
    EXPECT_EQ(parser.encode("<G><a>1</a><b>2</b></G>", "", 4), 0u);
    EXPECT_TRUE(log.has("larger than the maximum chunk size"));
    // c belongs to no group, so the instance of group 3 holding only a is incomplete. The whole
    // encode is refused.
    EXPECT_EQ(parser.encode("<G><a>1</a><c>2</c></G>", "", 0), 0u);
    EXPECT_TRUE(log.has("incomplete instance of group (3) dropped"));
}

TEST(TbemJsonEncoder, ShapesTable)
{
    struct Case {
        const char* name;
        DescriptorList descriptors;
        std::string json;
        const char* bytes;
    };
    const DescriptorList blocks = {{1, {"<PTH>A{P"}},
                                   {2, {"<PTH>P.B{Q"}},
                                   {3, {"<PTH>Q.v", "<FRM>uint8"}},
                                   {4, {"<PTH>Z", "<FRM>uint8"}},
                                   {5, {"<PTH>}", "<FRM>uint8"}}};
    // JSON members are written in document key order. A null value selects the nillable descriptor
    // and writes its nil value (02 01 09), while a number selects the first (01 01 03). An empty
    // object and an empty array become zero-length chunks.
    const std::vector<Case> cases = {
        {"key order",
         {{1, {"<PTH>R.b", "<FRM>uint8"}}, {2, {"<PTH>R.a", "<FRM>uint8"}}},
         R"({"R":{"b":1,"a":2}})",
         "02 01 02 01 01 01"},
        {"null picks the nillable descriptor",
         {{1, {"<PTH>R.a", "<FRM>uint8"}}, {2, {"<PTH>R.a", "<FRM>uint8,nill=9"}}},
         R"([{"R":{"a":null}},{"R":{"a":3}}])",
         "02 01 09 01 01 03"},
        {"empty object and array are null",
         {{1, {"<PTH>R.o", "<FRM>none"}}, {2, {"<PTH>R.l", "<FRM>none"}}},
         R"({"R":{"o":{},"l":[]}})",
         "02 00 01 00"},
        {"array element path", {{1, {"<PTH>L+I", "<FRM>uint8"}}}, R"({"L":[1,2]})", "01 01 01 01 01 02"},
        {"nested blocks close with 2", blocks, R"({"A":{"B":{"v":1}},"Z":9})",
         "01 00 02 00 03 01 01 05 01 02 04 01 09"},
        {"first repeat member first",
         {{1, {"<PTH>S+T.b", "<FRM>uint8"}}, {2, {"<PTH>S.T.a", "<FRM>uint8"}}},
         R"({"S":[{"a":1,"b":2}]})",
         "01 01 02 02 01 01"},
    };
    for (const auto& c : cases) {
        BTML::TmlParser parser(descriptorSet(c.descriptors));
        EXPECT_EQ(encodedJson(parser, c.json), c.bytes) << c.name;
    }
}

TEST(TbemJsonEncoder, GroupCandidates)
{
    const DescriptorList d = {{3, {"<PTH>G.a", "<FRM>uint8"}},
                              {4, {"<PTH>G.b", "<FRM>uint8"}},
                              {5, {"<PTH>G.c", "<FRM>uint8"}},
                              {40, {"<GRP>3,4"}},
                              {41, {"<GRP>4,5"}},
                              {6, {"<PTH>X", "<FRM>uint8"}}};
    BTML::TmlParser parser(descriptorSet(d));
    // b is offered to both groups; a completes group 40 first.
    EXPECT_EQ(encodedJson(parser, R"({"G":{"a":1,"b":2}})"), "28 02 01 02");
    EXPECT_EQ(encodedJson(parser, R"({"G":{"b":2,"c":3}})"), "29 02 02 03");
    LogCapture log;
    // Group 40 is left with only a when X ends the object, so the encode is refused.
    EXPECT_EQ(encodedJson(parser, R"({"G":{"a":1},"X":5})"), "<refused>");
    EXPECT_TRUE(log.has("value(s) of group (40) dropped"));
}

TEST(TbemJsonEncoder, RefusedInputGivesZeroWithoutTheDocument)
{
    LogCapture log;
    BTML::TmlParser parser(descriptorSet({{1, {"<PTH>a", "<FRM>uint8"}}}));
    // Header 8 plus 01 01 01 gives 11.
    EXPECT_EQ(parser.encodeJson(R"({"a":1})", 0), 11u);
    EXPECT_EQ(parser.encodeJson(R"({"a":"secret-token",)", 0), 0u);
    EXPECT_EQ(parser.getEncodedSize(), 0u);
    // Only the length of the broken document is logged, so its content does not leak into the log.
    EXPECT_TRUE(log.has("JsonEncoder::encode: Failed to parse a document of 20 bytes"));
    for (const auto& line : log.all())
        EXPECT_EQ(line.find("secret-token"), std::string::npos) << line;
    EXPECT_EQ(parser.encodeJson("not json", 0), 0u);
    EXPECT_EQ(parser.encodeJson(R"({"a":300})", 0), 0u);
}

TEST(TbemRoundTrip, IndependentReaderDecodesTheEncodersOutputAlike)
{
    if (!TestSupport::haveTool("python3"))
        GTEST_SKIP() << "python3 not installed";
    const auto dir = std::filesystem::temp_directory_path() / ("tbem_pyref_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    Bytes descriptors = header();
    for (const auto& [id, entries] : roundTripDescriptors())
        descriptor(descriptors, id, entries);
    // The descriptors are written as a separate message of descriptor chunks, which the reference
    // reader takes as its second file.
    std::ofstream(dir / "descriptors.tbem", std::ios::binary)
        .write(reinterpret_cast<const char*>(descriptors.data()),
               static_cast<std::streamsize>(descriptors.size()));

    BTML::TmlParser parser(descriptorSet(roundTripDescriptors()));
    const std::string expected = tml(parser, roundTripMessage());
    for (const char* form : {"tml", "json"}) {
        const std::uint32_t size = std::string(form) == "tml"
                                       ? parser.encode(expected, "", 0)
                                       : parser.encodeJson(json(parser, roundTripMessage()), 0);
        ASSERT_GT(size, 8u) << form;
        const auto file = dir / (std::string(form) + ".tbem");
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(parser.getEncodedData()), parser.getEncodedSize());
        int status = 0;
        // Paths are wrapped in single quotes so the shell treats each one as a single argument.
        const std::string out = TestSupport::runCommand(
            "python3 '" + std::string(ZIB_SOURCE_DIR) + "/tests/libtbem/tbem_decode_reference.py' tml '" +
                file.string() + "' '" + (dir / "descriptors.tbem").string() + "'",
            &status);
        EXPECT_EQ(status, 0) << form;
        // The JSON encoder writes members in key order, so its message decodes to another
        // element order; both readers must agree on it.
        EXPECT_EQ(out, tml(parser, encodedBytes(parser))) << form;
        if (std::string(form) == "tml") {
            // Only the TML-encoded message must reproduce the original element order exactly.
            EXPECT_EQ(out, expected);
        }
    }
    std::filesystem::remove_all(dir);
}
