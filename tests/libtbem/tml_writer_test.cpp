// Writing the TML element tree as text: exact texts of small trees, values of every kind, times
// in and out of order, deep nesting, long names and texts, and output past the writer's buffer.
#include "libtbem/src/TmlDescriptor.h"
#include "libtbem/src/TmlTextTree.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace tmlwritertest
{
namespace
{

using BTML::TmlTextTree;
using Node = TmlTextTree::Node;

// Every written text starts with this line, even for an empty tree (see the case "nothing").
const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

std::string textOf(const TmlTextTree& tree)
{
    std::ostringstream os;
    tree.write(os);
    return os.str();
}

// A case's description as a test name: what is not a letter or digit becomes '_'.
template <class Case> std::string caseName(const testing::TestParamInfo<Case>& info)
{
    // Test names take only letters, digits and '_', so "short number" becomes short_number.
    std::string name;
    for (const char ch : std::string(info.param.what))
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
}

// Samples/Sample/V, then a number leaf after it.
std::string sampleText(const std::string& valueLine)
{
    // The N leaf after the value checks that the writer goes on correctly after each kind of value
    // line.
    return kDeclaration + "<Samples>\n\t<Sample>\n\t\t" + valueLine +
           "\n\t\t<N>1</N>\n\t</Sample>\n</Samples>\n";
}

struct ValueCase {
    const char* what;
    std::function<void(TmlTextTree&, Node)> set;
    std::string line;
};

class TmlWriterValues : public testing::TestWithParam<ValueCase>
{
};

TEST_P(TmlWriterValues, WritesTheValueLine)
{
    const ValueCase& c = GetParam();
    TmlTextTree tree;
    // Samples/Sample puts the value two tabs deep, as sampleText expects.
    const Node sample = tree.appendChild(tree.appendChild(tree.root(), "Samples"), "Sample");
    c.set(tree, tree.appendLeaf(sample, "V"));
    tree.setPlainText(tree.appendLeaf(sample, "N"), "1");
    EXPECT_EQ(textOf(tree), sampleText(c.line));
}

// A plain text is written as given; the cases using it hold only digits, signs and points.
auto plain(std::string text)
{
    return [text](TmlTextTree& t, Node n) { t.setPlainText(n, text); };
}
// An escaped text; a nonzero format reads the text as a time, so "12" with utc32 prints 00:00:12.
auto text(std::string text, std::uint8_t format = 0)
{
    return [text, format](TmlTextTree& t, Node n) { t.setText(n, text, format); };
}
// In the time cases, utc32 counts seconds and writes years past 9999 with five digits, while a
// count with the top bit set writes <V/>. utc64 counts microseconds and cuts them to milliseconds.
// time64 and local64 print the clock of the low count unchanged and take only the offset from the
// upper bits: a top byte of 4 gives +01:00.
auto count(std::uint64_t value, std::uint8_t format)
{
    return [value, format](TmlTextTree& t, Node n) { t.setCount(n, value, format); };
}

// Markup characters become entities. A text of only spaces gets its first space as &#32;, while
// spaces around other text stay as they are. Tab, line end, carriage return and delete are kept;
// other control bytes and broken UTF-8 become the three-byte replacement sequence, one per bad
// byte, so an overlong pair gives two and a surrogate three. An empty text writes <V/>.
const ValueCase kValueCases[] = {
    {"short number", plain("42"), "<V>42</V>"},
    {"number of eight bytes", plain("-1234.56"), "<V>-1234.56</V>"},
    {"long number", plain("123456789012345678"), "<V>123456789012345678</V>"},
    {"short text", text("ab c"), "<V>ab c</V>"},
    {"entities", text("a<b>&\"'"), "<V>a&lt;b&gt;&amp;&quot;&apos;</V>"},
    {"long text with entities", text("a long text with <tags> & 'quotes'"),
     "<V>a long text with &lt;tags&gt; &amp; &apos;quotes&apos;</V>"},
    {"one space", text(" "), "<V>&#32;</V>"},
    {"spaces only", text("    "), "<V>&#32;   </V>"},
    {"spaces around text", text("  x  "), "<V>  x  </V>"},
    {"control character", text("a\x01z"), "<V>a\xEF\xBF\xBDz</V>"},
    {"broken utf8", text("ok\xFF"), "<V>ok\xEF\xBF\xBD</V>"},
    {"utf8", text("caf\xC3\xA9 <1>"), "<V>caf\xC3\xA9 &lt;1&gt;</V>"},
    {"tab, line end and delete kept", text("a\tb\nc\rd\x7F"), "<V>a\tb\nc\rd\x7F</V>"},
    {"three and four byte utf8", text("\xE2\x82\xAC & \xF0\x9F\x98\x80"),
     "<V>\xE2\x82\xAC &amp; \xF0\x9F\x98\x80</V>"},
    {"two byte utf8 cut off", text("<\xC3"), "<V>&lt;\xEF\xBF\xBD</V>"},
    {"overlong utf8", text("&\xC0\x80"), "<V>&amp;\xEF\xBF\xBD\xEF\xBF\xBD</V>"},
    {"surrogate", text("\xED\xA0\x80'"), "<V>\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD&apos;</V>"},
    {"not a character", text("\xEF\xBF\xBE\"x"), "<V>\xEF\xBF\xBD&quot;x</V>"},
    {"long text of every kind of character",
     text(std::string(600, 'a') + "\xC3\x9F<\xE2\x82\xAC>\t" + std::string(20, ' ')),
     "<V>" + std::string(600, 'a') + "\xC3\x9F&lt;\xE2\x82\xAC&gt;\t" + std::string(20, ' ') + "</V>"},
    {"long text with a control character", text(std::string(600, 'b') + "&\x02"),
     "<V>" + std::string(600, 'b') + "&amp;\xEF\xBF\xBD</V>"},
    {"empty text", text(""), "<V/>"},
    {"nil", [](TmlTextTree& t, Node n) { t.setNil(n); }, "<V xsi:nil=\"true\"/>"},
    {"nil after a text",
     [](TmlTextTree& t, Node n) {
         t.setPlainText(n, "7");
         // makeNil drops the text set just before it, so only the nil attribute is written.
         t.makeNil(n);
     },
     "<V xsi:nil=\"true\"/>"},
    {"utc32", count(1500000000, BTML::FORMAT_UTC32), "<V>2017-07-14T02:40:00.000+00:00</V>"},
    {"utc32 text", text("12", BTML::FORMAT_UTC32), "<V>1970-01-01T00:00:12.000+00:00</V>"},
    {"utc32 last second", count(253402300799, BTML::FORMAT_UTC32), "<V>9999-12-31T23:59:59.000+00:00</V>"},
    {"utc32 past the year 9999", count(253402300800, BTML::FORMAT_UTC32),
     "<V>10000-01-01T00:00:00.000+00:00</V>"},
    {"utc32 negative", count(std::uint64_t(1) << 63, BTML::FORMAT_UTC32), "<V/>"},
    {"utc64", count(1500000000123456, BTML::FORMAT_UTC64), "<V>2017-07-14T02:40:00.123+00:00</V>"},
    {"utc64 largest", count(~std::uint64_t(0), BTML::FORMAT_UTC64), "<V>586524-01-19T08:01:49.551+00:00</V>"},
    {"time64 with a zone",
     count((std::uint64_t(2) << 48) | (std::uint64_t(30) << 32) | 1500000000, BTML::FORMAT_TIME64),
     "<V>2017-07-14T02:40:00.000+02:30</V>"},
    {"local64", count((std::uint64_t(4) << 56) | 1500000000250, BTML::FORMAT_LOCAL64),
     "<V>2017-07-14T02:40:00.250+01:00</V>"},
};

INSTANTIATE_TEST_SUITE_P(Kinds, TmlWriterValues, testing::ValuesIn(kValueCases), caseName<ValueCase>);

// Times one after the other under one element: the same minute, the next minute, the next day,
// back in time, and UTC32 and UTC64 mixed.
TEST(TmlWriter, TimesInAndOutOfOrder)
{
    struct Time {
        std::uint64_t count;
        std::uint8_t format;
        const char* text;
    };
    // The times move forward by a second, across a minute and a day, then back to 30 s, so any
    // part of a previous time carried over would show. 1500000061000999 prints .000 because digits
    // below a millisecond are dropped. The out-of-range count sits between two normal times, so
    // the time after it must still print in full.
    const Time times[] = {
        {59, BTML::FORMAT_UTC32, "1970-01-01T00:00:59.000"},
        {60, BTML::FORMAT_UTC32, "1970-01-01T00:01:00.000"},
        {61, BTML::FORMAT_UTC32, "1970-01-01T00:01:01.000"},
        {86399, BTML::FORMAT_UTC32, "1970-01-01T23:59:59.000"},
        {86400, BTML::FORMAT_UTC32, "1970-01-02T00:00:00.000"},
        {86401, BTML::FORMAT_UTC32, "1970-01-02T00:00:01.000"},
        {30, BTML::FORMAT_UTC32, "1970-01-01T00:00:30.000"},
        {1500000000, BTML::FORMAT_UTC32, "2017-07-14T02:40:00.000"},
        {1500000059, BTML::FORMAT_UTC32, "2017-07-14T02:40:59.000"},
        {1500000060, BTML::FORMAT_UTC32, "2017-07-14T02:41:00.000"},
        {1500000059999000, BTML::FORMAT_UTC64, "2017-07-14T02:40:59.999"},
        {1500000060001000, BTML::FORMAT_UTC64, "2017-07-14T02:41:00.001"},
        {1500000061000999, BTML::FORMAT_UTC64, "2017-07-14T02:41:01.000"},
        {1500000062, BTML::FORMAT_UTC32, "2017-07-14T02:41:02.000"},
        {253402300800, BTML::FORMAT_UTC32, "10000-01-01T00:00:00.000"},
        {std::uint64_t(1) << 63, BTML::FORMAT_UTC32, nullptr},
        {1500000063, BTML::FORMAT_UTC32, "2017-07-14T02:41:03.000"},
        {0, BTML::FORMAT_UTC32, "1970-01-01T00:00:00.000"},
    };
    TmlTextTree tree;
    const Node parent = tree.appendChild(tree.root(), "T");
    std::string expected = kDeclaration + "<T>\n";
    for (const Time& t : times) {
        tree.setCount(tree.appendLeaf(parent, "At"), t.count, t.format);
        // A null text means an empty element, with no offset.
        expected += t.text ? std::string("\t<At>") + t.text + "+00:00</At>\n" : std::string("\t<At/>\n");
    }
    expected += "</T>\n";
    EXPECT_EQ(textOf(tree), expected);
}

struct TreeCase {
    const char* what;
    std::function<void(TmlTextTree&)> build;
    std::string text; // after the declaration
};

class TmlWriterTrees : public testing::TestWithParam<TreeCase>
{
};

TEST_P(TmlWriterTrees, WritesTheText)
{
    TmlTextTree tree;
    GetParam().build(tree);
    EXPECT_EQ(textOf(tree), kDeclaration + GetParam().text);
}

const std::string kLongName(60, 'n');

// Each case builds a tree, and the text after the declaration must match exactly.
const TreeCase kTreeCases[] = {
    {"nothing", [](TmlTextTree&) {}, ""},
    {"empty element", [](TmlTextTree& t) { t.appendChild(t.root(), "E"); }, "<E/>\n"},
    {"nil element that had children",
     [](TmlTextTree& t) {
         const Node e = t.appendChild(t.root(), "E");
         t.setPlainText(t.appendLeaf(e, "C"), "1");
         // makeNil on an element that has a child hides the child.
         t.makeNil(e);
     },
     "<E xsi:nil=\"true\"/>\n"},
    {"nil element with children after",
     [](TmlTextTree& t) {
         const Node e = t.appendChild(t.root(), "E");
         // setNil before a child is added writes both the nil attribute and the child.
         t.setNil(e);
         t.setPlainText(t.appendLeaf(e, "C"), "1");
     },
     "<E xsi:nil=\"true\">\n\t<C>1</C>\n</E>\n"},
    {"text and children",
     [](TmlTextTree& t) {
         const Node e = t.appendChild(t.root(), "E");
         // An element's own text goes on its own indented line, before its children.
         t.setText(e, "a&b", 0);
         t.setPlainText(t.appendLeaf(e, "C"), "1");
     },
     "<E>\n\ta&amp;b\n\t<C>1</C>\n</E>\n"},
    {"element with a text only",
     [](TmlTextTree& t) {
         const Node e = t.appendChild(t.root(), "E");
         t.setPlainText(t.appendChild(e, "F"), "5");
         // F has a text and is written on one line; G has neither text nor children and closes
         // itself.
         t.appendChild(e, "G");
     },
     "<E>\n\t<F>5</F>\n\t<G/>\n</E>\n"},
    {"marker element",
     [](TmlTextTree& t) {
         const Node e = t.appendChild(t.root(), "E");
         // The explicit tag writes no tags of its own. Its line keeps only the indent, and its
         // children sit one level deeper.
         const Node m = t.appendChild(e, BTML::TmlDescriptor::TML_EXPLICIT_TAG);
         t.setPlainText(t.appendLeaf(m, "C"), "1");
         // A leaf on the explicit tag writes its bare text on an indented line.
         t.setPlainText(t.appendLeaf(e, BTML::TmlDescriptor::TML_EXPLICIT_TAG), "2");
     },
     "<E>\n\t\n\t\t<C>1</C>\n\t\n\t2\n</E>\n"},
    {"long names",
     [](TmlTextTree& t) {
         const Node e = t.appendChild(t.root(), kLongName);
         t.setPlainText(t.appendLeaf(e, kLongName), "1");
         t.setCount(t.appendLeaf(e, kLongName), 60, BTML::FORMAT_UTC32);
         t.setPlainText(t.appendLeaf(e, "C"), "2");
     },
     "<" + kLongName + ">\n\t<" + kLongName + ">1</" + kLongName + ">\n\t<" + kLongName +
         ">1970-01-01T00:01:00.000+00:00</" + kLongName + ">\n\t<C>2</C>\n</" + kLongName + ">\n"},
    {"name of 47 bytes",
     [](TmlTextTree& t) {
         // A name of 45 bytes plus '<' and '>' makes an opening tag of 47 bytes.
         const std::string name(45, 'm');
         const Node e = t.appendChild(t.root(), name);
         t.setPlainText(t.appendLeaf(t.appendChild(e, name), name), "12345678");
     },
     "<" + std::string(45, 'm') + ">\n\t<" + std::string(45, 'm') + ">\n\t\t<" + std::string(45, 'm') +
         ">12345678</" + std::string(45, 'm') + ">\n\t</" + std::string(45, 'm') + ">\n</" +
         std::string(45, 'm') + ">\n"},
    {"one name at two levels",
     [](TmlTextTree& t) {
         const Node a = t.appendChild(t.root(), "A");
         t.setPlainText(t.appendLeaf(a, "V"), "1");
         // The same name at two levels: the inner A must close before the outer A's third V.
         const Node b = t.appendChild(a, "A");
         t.setPlainText(t.appendLeaf(b, "V"), "2");
         t.setPlainText(t.appendLeaf(a, "V"), "3");
     },
     "<A>\n\t<V>1</V>\n\t<A>\n\t\t<V>2</V>\n\t</A>\n\t<V>3</V>\n</A>\n"},
};

INSTANTIATE_TEST_SUITE_P(Shapes, TmlWriterTrees, testing::ValuesIn(kTreeCases), caseName<TreeCase>);

// Elements 20 deep, past the 16 levels the writer indents by fixed-size copies: a value and
// an element at every level, closed in order.
TEST(TmlWriter, DeepNesting)
{
    TmlTextTree tree;
    Node parent = tree.root();
    std::string open, close;
    for (int level = 0; level < 20; ++level) {
        // The indent is one tab per level; the opening lines are built forward.
        const std::string tabs(static_cast<std::size_t>(level), '\t');
        const Node e = tree.appendChild(parent, "E");
        tree.setPlainText(tree.appendLeaf(e, "V"), std::to_string(level));
        tree.setCount(tree.appendLeaf(e, "T"), 1500000000 + level, BTML::FORMAT_UTC32);
        open += tabs + "<E>\n" + tabs + "\t<V>" + std::to_string(level) + "</V>\n" + tabs +
                "\t<T>2017-07-14T02:40:" + (level < 10 ? "0" : "") + std::to_string(level) +
                ".000+00:00</T>\n";
        // Each closing tag is put in front, so the innermost closes first.
        close = tabs + "</E>\n" + close;
        parent = e;
    }
    EXPECT_EQ(textOf(tree), kDeclaration + open + close);
}

// Thousands of values under one element, and elements between them: siblings across the
// tree's blocks of nodes.
TEST(TmlWriter, ManySiblings)
{
    TmlTextTree tree;
    const Node parent = tree.appendChild(tree.root(), "P");
    std::string want = kDeclaration + "<P>\n";
    for (int i = 0; i < 2500; ++i) {
        tree.setPlainText(tree.appendLeaf(parent, "V"), std::to_string(i));
        want += "\t<V>" + std::to_string(i) + "</V>\n";
        // i = 0, 700, 1400 and 2100 add four E elements among the 2500 values.
        if (i % 700 == 0) {
            tree.setPlainText(tree.appendLeaf(tree.appendChild(parent, "E"), "W"), "w");
            want += "\t<E>\n\t\t<W>w</W>\n\t</E>\n";
        }
    }
    want += "</P>\n";
    EXPECT_EQ(textOf(tree), want);
}

// Far more text than the writer buffers at once, with a text of 200 KB in the middle: every line
// arrives once and in order.
TEST(TmlWriter, TextPastTheBuffer)
{
    TmlTextTree tree;
    const Node samples = tree.appendChild(tree.root(), "Samples");
    const std::string longText(200000, 'x');
    for (int i = 0; i < 6000; ++i) {
        const Node s = tree.appendChild(samples, "Sample");
        tree.setCount(tree.appendLeaf(s, "Time"), 1500000000 + i, BTML::FORMAT_UTC32);
        tree.setPlainText(tree.appendLeaf(s, "Hr"), std::to_string(60 + i % 100));
        if (i == 3000)
            tree.setText(tree.appendLeaf(s, "Note"), longText, 0);
    }
    const std::string text = textOf(tree);
    std::string want = kDeclaration + "<Samples>\n";
    for (int i = 0; i < 6000; ++i) {
        const int second = 1500000000 + i;
        // 1500000000 is 02:40:00 on 2017-07-14, and adding at most 5999 seconds reaches 04:19:59,
        // so the date stays fixed and only the clock is computed.
        const int s = second % 60, m = second / 60 % 60, h = second / 3600 % 24;
        char clock[16];
        std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", h, m, s);
        want += "\t<Sample>\n\t\t<Time>2017-07-14T" + std::string(clock) + ".000+00:00</Time>\n\t\t<Hr>" +
                std::to_string(60 + i % 100) + "</Hr>\n";
        // The 200000-character note follows Hr, in sample 3000 only.
        if (i == 3000)
            want += "\t\t<Note>" + longText + "</Note>\n";
        want += "\t</Sample>\n";
    }
    want += "</Samples>\n";
    EXPECT_EQ(text, want);
}

} // namespace
} // namespace tmlwritertest
