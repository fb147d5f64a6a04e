// Building the TML tree and writing TML text.
#include "TbemTestUtil.h"

#include "libtbem/src/TmlDecoder.h"

#include <boost/property_tree/ptree.hpp>

using namespace tbemtest;
using boost::property_tree::ptree;

namespace
{

using Descriptors = std::vector<std::pair<std::uint16_t, std::vector<std::string>>>;
using Chunks = std::vector<std::pair<std::uint16_t, Bytes>>;

// Writes all descriptors before any chunk, so every chunk id already has its descriptor when the
// parser reaches it. Within each group, the given order is kept.
Bytes message(const Descriptors& descriptors, const Chunks& chunks)
{
    Bytes m = header();
    for (const auto& [id, entries] : descriptors)
        descriptor(m, id, entries);
    for (const auto& [id, payload] : chunks)
        chunk(m, id, payload);
    return m;
}

// Uses a fresh parser per call, so no descriptor or tree state carries over from one message to
// the next.
std::string tmlOf(const Descriptors& descriptors, const Chunks& chunks)
{
    BTML::TmlParser parser;
    return tml(parser, message(descriptors, chunks));
}

// Returns the property tree itself rather than text, so tests can check its structure with
// shape().
ptree treeOf(const Descriptors& descriptors, const Chunks& chunks)
{
    BTML::TmlParser parser;
    const Bytes m = message(descriptors, chunks);
    return parser.decode(m.data(), static_cast<std::uint32_t>(m.size()));
}

// Compact text of a tree: name(text)[children] for each node.
std::string shape(const ptree& t)
{
    std::string s;
    // Children are visited in tree order. A leaf with text prints as name=text, a parent prints
    // name[...], and siblings are joined by one space, as in "A[B[x=3 y=2]]".
    for (const auto& [name, child] : t) {
        s += name;
        // An empty text is left out, so an element with only children, or with nothing, shows its
        // name alone.
        if (!child.data().empty())
            s += "=" + child.data();
        if (!child.empty())
            s += "[" + shape(child) + "]";
        s += " ";
    }
    // Drops the trailing separator; a tree with no children gives the empty string.
    if (!s.empty())
        s.pop_back();
    return s;
}

} // namespace

// The '+' before Sample in id 2's path starts a new Sample for each chunk of id 2. Id 3's path
// uses a plain dot, so each Hr lands in the newest Sample. The chunk order 2,3,2,3 therefore gives
// two Sample elements, each holding one Speed and one Hr.
TEST(TbemTree, WorkedExample)
{
    const Descriptors d{{1, {"<PTH>Header.Duration", "<FRM>uint8"}},
                        {2, {"<PTH>Samples+Sample.Speed", "<FRM>uint8"}},
                        {3, {"<PTH>Samples.Sample.Hr", "<FRM>uint8"}}};
    // Trace: 60 fills Duration; 3 opens the first Sample; 80 joins it as Hr; 4 opens a second
    // Sample; 82 goes into that second one.
    const Chunks c{{1, {60}}, {2, {3}}, {3, {80}}, {2, {4}}, {3, {82}}};
    EXPECT_EQ(tmlOf(d, c),
              kDecl + "<Header>\n\t<Duration>60</Duration>\n</Header>\n"
                      "<Samples>\n\t<Sample>\n\t\t<Speed>3</Speed>\n\t\t<Hr>80</Hr>\n\t</Sample>\n"
                      "\t<Sample>\n\t\t<Speed>4</Speed>\n\t\t<Hr>82</Hr>\n\t</Sample>\n</Samples>\n");
}

TEST(TbemTree, ShapesTable)
{
    // Each row names the behaviour, gives its own descriptors and chunks, and gives the expected
    // shape() text of the decoded tree.
    struct Case {
        const char* what;
        Descriptors descriptors;
        Chunks chunks;
        const char* shape;
    } cases[] = {
        {"same parent gathers, second value replaces in place",
         {{1, {"<PTH>A.B.x", "<FRM>uint8"}}, {2, {"<PTH>A.B.y", "<FRM>uint8"}}},
         {{1, {1}}, {2, {2}}, {1, {3}}},
         "A[B[x=3 y=2]]"},
        {"repeated element with a value below",
         {{1, {"<PTH>Samples+Sample.Time", "<FRM>uint8"}}},
         {{1, {1}}, {1, {2}}, {1, {3}}},
         "Samples[Sample[Time=1] Sample[Time=2] Sample[Time=3]]"},
        {"repeated value right after the mark",
         {{1, {"<PTH>List+Item", "<FRM>uint8"}}},
         {{1, {1}}, {1, {2}}},
         "List[Item=1 Item=2]"},
        {"mark at the start",
         {{1, {"<PTH>+Lap.Time", "<FRM>uint8"}}},
         {{1, {1}}, {1, {2}}},
         "Lap[Time=1] Lap[Time=2]"},
        {"path without a dot", {{1, {"<PTH>Mode", "<FRM>uint8"}}}, {{1, {1}}, {1, {2}}}, "Mode=2"},
        {"empty path stores nothing", {{1, {"<FRM>uint8"}}}, {{1, {1}}}, ""},
        {"nil value, repeated nil appends",
         {{1, {"<PTH>S.Time", "<FRM>uint8,nill=0"}}, {2, {"<PTH>L+Time", "<FRM>uint8,nill=0"}}},
         {{1, {0}}, {2, {0}}, {2, {0}}},
         "S[Time[<xmlattr>[xsi:nil=true]]] L[Time[<xmlattr>[xsi:nil=true]] Time[<xmlattr>[xsi:nil=true]]]"},
        {"time converted with the referenced format",
         {{1, {"<PTH>T.t", "<FRM>utc32"}}, {2, {"<REF>1", "<FRM>uint32"}}},
         {{2, {0, 0, 0, 0}}},
         "T[t=1970-01-01T00:00:00.000+00:00]"},
        {"closer 2 of three nested blocks",
         {{1, {"<PTH>A{P"}},
          {2, {"<PTH>P.B{Q"}},
          {3, {"<PTH>Q.C{R"}},
          {4, {"<PTH>}", "<FRM>uint8"}},
          {5, {"<PTH>P.v", "<FRM>uint8"}}},
         {{1, {}}, {2, {}}, {3, {}}, {4, {2}}, {5, {7}}},
         "A[B[C] v=7]"},
        {"block opened twice reuses its element",
         {{1, {"<PTH>A{P"}}, {2, {"<PTH>P.v", "<FRM>uint8"}}, {3, {"<PTH>P.x.y", "<FRM>uint8"}}},
         {{1, {}}, {2, {1}}, {3, {1}}, {1, {}}, {2, {2}}, {3, {2}}},
         "A[v=2 x[y=1] x[y=2]]"},
        {"closed block starts a new sibling",
         {{1, {"<PTH>D.Day{P"}}, {2, {"<PTH>P.v", "<FRM>uint8"}}, {3, {"<PTH>}", "<FRM>uint8"}}},
         {{1, {}}, {2, {1}}, {3, {1}}, {1, {}}, {2, {2}}, {3, {1}}},
         "D[Day[v=1] Day[v=2]]"},
    };
    // Each case is decoded by a new parser, so cases cannot affect one another; the what text
    // labels any failure.
    for (const auto& c : cases)
        EXPECT_EQ(shape(treeOf(c.descriptors, c.chunks)), c.shape) << c.what;
}

TEST(TbemTree, NilReplacingAnElementForgetsItsChildren)
{
    // A.B gets children, then a nil value replaces B; a later A.B.c must not land in the
    // discarded element but in a new one.
    const Descriptors d{{1, {"<PTH>A.B.c", "<FRM>uint8"}},
                        {2, {"<PTH>A.B", "<FRM>uint8,nill=0"}},
                        {3, {"<PTH>A.B.c.d", "<FRM>uint8"}}};
    // Chunk order: id 3 creates A.B.c.d=1; the nil on A.B then drops c; id 3 again must build a
    // new c under the nil B. The expected shape keeps the nil attribute and shows only d=2.
    const ptree t = treeOf(d, {{3, {1}}, {2, {0}}, {3, {2}}});
    EXPECT_EQ(shape(t), "A[B[<xmlattr>[xsi:nil=true] c[d=2]]]");
}

TEST(TbemTree, NilParentWithManyChildrenFindsItsNewChildrenByName)
{
    // Parents with many children (more than 16) find a child by name through an index. P gets
    // 20 y children, turns nil (losing them all), gets 17 z children (a new index), then one
    // y; the single value A.P.y must replace that y's text, not add a second y.
    const Descriptors d{{1, {"<PTH>A.P+y", "<FRM>uint8"}},
                        {2, {"<PTH>A.P+z", "<FRM>uint8"}},
                        {3, {"<PTH>A.P", "<FRM>uint8,nill=0"}},
                        {4, {"<PTH>A.P.y", "<FRM>uint8"}}};
    // 20 repeated y children, so the parent passes the 16-child threshold named above before it
    // turns nil.
    Chunks c;
    for (int k = 0; k < 20; ++k)
        c.push_back({1, {1}});
    c.push_back({3, {0}});
    for (int k = 0; k < 17; ++k)
        c.push_back({2, {2}});
    // The repeat mark appends y=5. The single path of id 4 must then overwrite that same y, which
    // is why 5 must vanish and 7 appear once.
    c.push_back({1, {5}});
    c.push_back({4, {7}});
    const std::string text = tmlOf(d, c);
    EXPECT_EQ(text.find("<y>5</y>"), std::string::npos) << text;
    const std::size_t y = text.find("<y>7</y>");
    ASSERT_NE(y, std::string::npos) << text;
    // Searching again from just past the found y proves no second y element exists anywhere after
    // it.
    EXPECT_EQ(text.find("<y>", y + 1), std::string::npos) << text;
    // The decoder's own text must match treeToStr of the decoded tree, so both writers agree even
    // after nil and index rebuilding.
    EXPECT_EQ(text, BTML::TmlDecoder::treeToStr(treeOf(d, c))); // the property tree's own writer
}

TEST(TbemTree, MarkerElementText)
{
    // A path ending in a dot stores the value as the text of Sample itself. The expected output
    // puts 5 on its own line inside Sample, before the Hr child that id 2 adds to the same Sample.
    const Descriptors d{{1, {"<PTH>Samples+Sample.", "<FRM>uint8"}},
                        {2, {"<PTH>Samples.Sample.Hr", "<FRM>uint8"}}};
    EXPECT_EQ(tmlOf(d, {{1, {5}}, {2, {60}}}),
              kDecl + "<Samples>\n\t<Sample>\n\t\t5\n\t\t<Hr>60</Hr>\n\t</Sample>\n</Samples>\n");
}

TEST(TbemTree, TreeToStr)
{
    ptree t;
    t.put("a", "1");
    EXPECT_EQ(BTML::TmlDecoder::treeToStr(t), kDecl + "<a>1</a>\n");
    // An empty tree writes only the declaration, with no root element.
    EXPECT_EQ(BTML::TmlDecoder::treeToStr(ptree()), kDecl);
    // Characters XML cannot carry become U+FFFD; markup characters are escaped.
    ptree odd;
    // A control byte 0x01 and a lone 0xFF each become EF BF BD, the UTF-8 form of U+FFFD. The
    // characters <, & and > become entities.
    odd.put("a", std::string("x\x01y\xFFz<&>", 8));
    EXPECT_EQ(BTML::TmlDecoder::treeToStr(odd), kDecl + "<a>x\xEF\xBF\xBDy\xEF\xBF\xBDz&lt;&amp;&gt;</a>\n");
}

// Value texts as the TML writer escapes them must read as the property-tree writer gives
// them: markup characters, multi-byte characters, control characters and white space, and
// bytes XML cannot carry anywhere in a text that also needs escaping.
TEST(TbemTree, TextEscapingMatchesTheTreeWriter)
{
    // The split after "Stra\xC3\x9F" stops the hex escape from swallowing the following 'e'. Later
    // entries hold a truncated lead byte, an encoded surrogate, a noncharacter, an overlong form
    // and a code point above U+10FFFF.
    const std::string texts[] = {"plain",
                                 "   ",
                                 " a ",
                                 " <",
                                 "Stra\xC3\x9F"
                                 "e & <Weg> \"km\" 'x'",
                                 "tab\there\nline\rend",
                                 "del\x7F and \xF0\x9F\x98\x80 and \xE2\x82\xAC",
                                 "a<b\xC3\x9F&c\xFF",
                                 "&\x01<",
                                 "\xC3",
                                 "ok \xED\xA0\x80 surrogate",
                                 "\xEF\xBF\xBE>\xC0\xAF",
                                 "\xF4\x90\x80\x80 beyond"};
    for (const std::string& t : texts) {
        const Descriptors d{{1, {"<PTH>S.Note", "<FRM>utf8"}}};
        ptree expected;
        expected.put("S.Note", t);
        // The expected text comes from putting the same string into a tree and writing it with
        // treeToStr. The TML writer must therefore match it byte for byte.
        EXPECT_EQ(tmlOf(d, {{1, text(t)}}), BTML::TmlDecoder::treeToStr(expected)) << t;
    }
}

TEST(TbemTree, NilElementInText)
{
    const Descriptors d{{1, {"<PTH>S.Time", "<FRM>uint8,nill=0"}}};
    // A nil value is written as a self-closed element carrying only the xsi:nil attribute.
    EXPECT_EQ(tmlOf(d, {{1, {0}}}), kDecl + "<S>\n\t<Time xsi:nil=\"true\"/>\n</S>\n");
}

TEST(TbemTree, EveryTimeFormatAndZoneInText)
{
    const Descriptors d{{1, {"<PTH>T.a", "<FRM>time64"}},
                        {2, {"<PTH>T.b", "<FRM>utc32"}},
                        {3, {"<PTH>T.c", "<FRM>utc64"}},
                        {4, {"<PTH>T.d", "<FRM>local64"}},
                        {5, {"<PTH>T.e", "<FRM>local64"}}};
    // The expected texts show that the same count 1500 reads as 1.5 ms for utc64 and 1.5 s for
    // local64. For local64, the top byte sets the zone: 9 gives +02:15 and 0xFE gives -00:30, both
    // multiples of 15 minutes.
    const Chunks c{{1, le(3600ull | (0x001Eull << 32) | (0xFFFDull << 48), 8)},
                   {2, le(86400, 4)},
                   {3, le(1500, 8)},
                   {4, le(1500ull | (9ull << 56), 8)},
                   {5, le(1500ull | (0xFEull << 56), 8)}};
    EXPECT_EQ(tmlOf(d, c),
              kDecl + "<T>\n\t<a>1970-01-01T01:00:00.000-03:30</a>\n\t<b>1970-01-02T00:00:00.000+00:00</b>\n"
                      "\t<c>1970-01-01T00:00:00.001+00:00</c>\n\t<d>1970-01-01T00:00:01.500+02:15</d>\n"
                      "\t<e>1970-01-01T00:00:01.500-00:30</e>\n</T>\n");
}

TEST(TbemTree, TimeChunkWithoutPayloadStaysEmpty)
{
    const Descriptors d{{1, {"<PTH>T.a", "<FRM>utc32"}}, {2, {"<PTH>T.b", "<FRM>uint8"}}};
    // An empty time payload leaves an empty element, and decoding goes on to the next chunk.
    EXPECT_EQ(tmlOf(d, {{1, {}}, {2, {3}}}), kDecl + "<T>\n\t<a/>\n\t<b>3</b>\n</T>\n");
}

TEST(TbemTree, GetDataTwiceGivesTheSameTree)
{
    const Bytes m = message({{1, {"<PTH>A+B.c", "<FRM>uint8"}}}, {{1, {1}}, {1, {2}}});
    // The parser and the decoder share one descriptor set, so descriptors the parser reads are the
    // ones the decoder resolves.
    auto set = std::make_shared<BTML::TmlDescriptor>();
    BTML::TmlParser parser(set);
    BTML::TmlDecoder decoder(set);
    BTML::DataBuffer buffer(m.data(), static_cast<std::uint32_t>(m.size()));
    parser.parse(decoder, buffer);
    const ptree first = decoder.getData();
    // Calling getData a second time must return an equal tree, so reading the result does not
    // consume or alter it.
    EXPECT_EQ(decoder.getData(), first);
    EXPECT_EQ(shape(first), "A[B[c=1] B[c=2]]");
    EXPECT_NE(decoder.getNodeForPath("A.B"), nullptr);
    // getNodeForPath returns null for a path that was never created.
    EXPECT_EQ(decoder.getNodeForPath("A.X"), nullptr);
}
