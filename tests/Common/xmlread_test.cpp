/*
 * Checks the depth guard around XML reading. It covers a text scan that counts element nesting, a
 * bounded read that refuses documents deeper than kMaxXmlDepth before building a tree, and a depth
 * count over a parsed property tree. Expected depths are cross-checked against the plain boost
 * reader, so the scan and the reader must agree on what counts as an element.
 */
#include "Common/XmlRead.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace pt = boost::property_tree;

namespace
{

// Builds levels copies of open followed by levels copies of close. An empty close leaves every
// element unclosed.
std::string nested(std::size_t levels, const std::string& open = "<a>", const std::string& close = "</a>")
{
    std::string text;
    for (std::size_t i = 0; i < levels; ++i)
        text += open;
    for (std::size_t i = 0; i < levels; ++i)
        text += close;
    return text;
}

// Parses with the plain reader (only for documents shallow enough for it).
std::size_t readerDepth(const std::string& text)
{
    std::istringstream in(text);
    pt::ptree tree;
    pt::read_xml(in, tree);
    return Util::xmlTreeDepth(tree);
}

} // namespace

// The scan counts what the reader builds: markup inside attribute values, comments, CDATA,
// processing instructions and DOCTYPE subsets neither opens nor closes an element.
TEST(XmlRead, ScanAgreesWithTheReader)
{
    struct Case {
        const char* name;
        std::string text;
        std::size_t depth;
    };
    const Case cases[] = {
        {"empty element", "<a/>", 1},
        {"one level", "<a>x</a>", 1},
        {"attribute holding />", "<a x=\"/>\"><b y='/>'>t</b></a>", 2},
        {"closing tag in a comment", "<a><!-- </a></a> --><b><c/></b></a>", 3},
        {"markup in CDATA", "<a><![CDATA[<b><c>]]></a>", 1},
        {"processing instruction", "<?xml version=\"1.0\"?><?pi <b>?><a><b/></a>", 2},
        {"doctype subset", "<!DOCTYPE a [<!ELEMENT a ANY>]><a><b>t</b></a>", 2},
        {"closing tag with blanks", "<a><b></b ></a >", 2},
        {"greater-than in text", "<a>1 > 0<b>x</b></a>", 2},
        {"siblings", "<r><a><b/></a><a><b><c/></b></a></r>", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The second argument, 100, is above every depth in the table.
        EXPECT_EQ(Util::xmlNestingDepth(c.text, 100), c.depth);
        EXPECT_EQ(readerDepth(c.text), c.depth);
    }
}

// The bound holds exactly, and the tricks that fooled a text scan do not hide levels.
TEST(XmlRead, RefusesDeeperThanTheBoundWithAClearError)
{
    const std::size_t max = Util::kMaxXmlDepth;
    // A document exactly at the bound passes, and one level more must fail.
    EXPECT_NO_THROW(Util::checkXmlDepth(nested(max)));
    struct Case {
        const char* name;
        std::string text;
    };
    // A scan that ignored quoting would read the attribute value "/>" as a self-closing tag, and
    // one that ignored comments would read the "</a>" inside them as a close. Either would hide
    // the real depth.
    const Case cases[] = {
        {"one level too deep", nested(max + 1)},
        {"25,000 levels behind attributes", nested(25000, "<a x=\"/>\">", "</a>")},
        {"25,000 levels behind comments", "<r>" + nested(25000, "<a><!-- </a> -->", "</a>") + "</r>"},
        {"100,000 levels, never closed", nested(100000, "<a>", "")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream in(c.text);
        pt::ptree tree;
        try {
            Util::readXml(in, tree);
            ADD_FAILURE() << "accepted";
        } catch (const Util::XmlDepthError& e) {
            EXPECT_EQ(
                std::string(e.what()).rfind("XML nested deeper than " + std::to_string(max) + " levels", 0),
                0u)
                << e.what();
        }
        // The tree must stay empty, so a refused document leaves no partial result.
        EXPECT_TRUE(tree.empty());
    }
}

// Malformed text is left to the reader, which reports its own error.
TEST(XmlRead, MalformedTextGetsTheReadersError)
{
    // The last text is built with an explicit length so that its NUL byte stays in the input.
    const std::vector<std::string> texts{"<a", "<a x=1></a>", "<a><!-- x", "<>", std::string("<a>\0<b>", 7)};
    for (const std::string& text : texts) {
        std::istringstream in(text);
        pt::ptree tree;
        EXPECT_THROW(Util::readXml(in, tree), pt::xml_parser_error) << text;
    }
}

TEST(XmlRead, TreeDepthCountsElementsOnly)
{
    pt::ptree tree;
    tree.put("a.b.c", "x");
    tree.put("a.b.<xmlattr>.k", "v");
    tree.put("a.<xmlcomment>", "note");
    // The deepest path, a.b.<xmlattr>.k, is four keys long, but attribute and comment nodes are
    // not elements, so the depth stays 3.
    EXPECT_EQ(Util::xmlTreeDepth(tree), 3u);
    EXPECT_EQ(Util::xmlTreeDepth(pt::ptree()), 0u);
}
