// The OXML encoder and the "vuelith.xml" rewrite.
#include "Common/DebugUtil.h"
#include "Device/Kestiva/CustomMode/OXmlConverter.h"
#include "tests/TestSupport.h"

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <vector>

using namespace Duraridev::Ostrel;
namespace pt = boost::property_tree;

namespace
{

struct Encoder {
    OXmlTagMapping tags;
    OXmlIdMapping ids;
    // Declared after tags and ids so both tables are built before the converter is constructed
    // from them.
    OXmlConverter converter{tags, ids};

    // Encodes into a guarded buffer and returns only the bytes the converter reports as written;
    // result receives that count and overflow the converter's flag.
    std::vector<std::uint8_t> encode(const pt::ptree& tree, std::uint32_t limit, bool utf8,
                                     std::uint32_t* result, bool* overflow = nullptr)
    {
        // Eight bytes past the limit are prefilled with 0xEE as sentinels, so the loop below fails
        // if the converter writes anywhere from the limit on.
        std::vector<std::uint8_t> buffer(limit + 8, 0xEE);
        *result = converter.convertTreeToBinary(tree, buffer.data(), limit, utf8, overflow);
        // Nothing at or beyond the limit is touched.
        for (std::size_t i = limit; i < buffer.size(); ++i)
            EXPECT_EQ(buffer[i], 0xEE) << i;
        // The return value is the byte count written, so the resize leaves exactly the image.
        buffer.resize(*result);
        return buffer;
    }
};

// The tree of the 40-byte example.
pt::ptree workedExample()
{
    pt::ptree setting;
    // Leaf order follows INDEX: the 16-byte name comes first and the uint16 activity id second.
    addDataLeaf(setting, 0, "EXERCISENAME", "string16", "Default");
    addDataLeaf(setting, 1, "ACTIVITYID", "uint16", "3");
    pt::ptree tree;
    // put creates the intermediate DEVICE_CUSTOM and EXERCISE_MODES nodes, and add_child below
    // reuses them.
    tree.put("DEVICE_CUSTOM.EXERCISE_MODES.EXERCISE_MODES_TYPE", "MT_EXERCISE");
    tree.add_child("DEVICE_CUSTOM.EXERCISE_MODES.EXERCISE_MODES_MODE.EXERCISE_MODES_SETTING", setting);
    return tree;
}

pt::ptree leafNode(const std::string& type, const std::string& value)
{
    pt::ptree tree;
    pt::ptree element;
    addDataLeaf(element, 0, "X", type, value);
    tree.add_child("EXERCISE_MODES_SETTING", element);
    return tree;
}

} // namespace

TEST(OXmlEncoder, WorkedExampleGivesFortyBytes)
{
    Encoder e;
    std::uint32_t n = 0;
    bool overflow = true;
    const auto image = e.encode(workedExample(), 10240, false, &n, &overflow);
    // Each element is a little-endian 2-byte tag and 2-byte payload length, then its payload:
    // DEVICE_CUSTOM 3 holds 36 bytes, EXERCISE_MODES 256 holds 32, TYPE 267 holds 2 with id 2 for
    // MT_EXERCISE, MODE 257 holds 22, and SETTING 258 holds 18, which is the zero-padded 16-byte
    // "Default" plus uint16 3; 4+4+6+4+4+18 = 40.
    const std::vector<std::uint8_t> expected = {0x03, 0x00, 0x24, 0x00, 0x00, 0x01, 0x20, 0x00, 0x0B, 0x01,
                                                0x02, 0x00, 0x02, 0x00, 0x01, 0x01, 0x16, 0x00, 0x02, 0x01,
                                                0x12, 0x00, 'D',  'e',  'f',  'a',  'u',  'l',  't',  0,
                                                0,    0,    0,    0,    0,    0,    0,    0,    0x03, 0x00};
    EXPECT_EQ(n, 40u);
    EXPECT_FALSE(overflow);
    EXPECT_EQ(image, expected);
}

TEST(OXmlEncoder, ExactFitAndOverflowAreToldApart)
{
    Encoder e;
    std::uint32_t n = 0;
    bool overflow = true;
    // A limit equal to the image size still fits, so there is no overflow.
    e.encode(workedExample(), 40, false, &n, &overflow);
    EXPECT_EQ(n, 40u);
    EXPECT_FALSE(overflow);

    std::vector<std::uint8_t> buffer(39, 0);
    // One byte short, the encoder fills the whole 39-byte window and flags overflow instead of
    // returning the 40 it needed.
    n = e.converter.convertTreeToBinary(workedExample(), buffer.data(), 39, false, &overflow);
    EXPECT_EQ(n, 39u);
    EXPECT_TRUE(overflow);
    // Every enclosing element reports its own window size.
    EXPECT_EQ(buffer[2], 35);
    // Trace at limit 39: the outer length is 39-4 = 35, EXERCISE_MODES gets 35-4 = 31, MODE's
    // header at offset 14 gets 39-18 = 21, and SETTING's header at 18 gets 39-22 = 17.
    EXPECT_EQ(buffer[6], 31);
    EXPECT_EQ(buffer[16], 21);
    EXPECT_EQ(buffer[20], 17);

    for (std::uint32_t limit = 0; limit < 40; ++limit) {
        // One spare byte keeps data() pointing at storage even when the limit is 0.
        std::vector<std::uint8_t> b(limit + 1, 0);
        // Every limit below the image size writes exactly that many bytes and sets overflow.
        EXPECT_EQ(e.converter.convertTreeToBinary(workedExample(), b.data(), limit, false, &overflow), limit);
        EXPECT_TRUE(overflow) << limit;
    }
}

TEST(OXmlEncoder, ValueFieldsAndElements)
{
    struct Case {
        const char* type;
        const char* value;
        bool utf8;
        std::vector<std::uint8_t> payload;
    };
    // Traces: uint8 "300" keeps 300 mod 256 = 44 = 0x2C, uint16 "-1" wraps to 0xFFFF, a non-number
    // gives 0, and 305419896 = 0x12345678 goes in little-endian. Without utf8 the UTF-8 pair C3 AB
    // becomes the single byte EB. The number after "string" sets the field width. A type with no
    // usable width, or an unknown type, gives an empty payload, though the header is still
    // written.
    const std::vector<Case> cases = {
        {"uint8", "300", false, {0x2C}},
        {"uint16", "-1", false, {0xFF, 0xFF}},
        {"uint16", "abc", false, {0x00, 0x00}},
        {"uint32", "305419896", false, {0x78, 0x56, 0x34, 0x12}},
        {"string16", "Zo\xC3\xAB", false, {0x5A, 0x6F, 0xEB, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"string16", "Zo\xC3\xAB", true, {0x5A, 0x6F, 0xC3, 0xAB, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"string16",
         "0123456789abcdefXYZ",
         false,
         {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'}},
        // A character that straddles the cut is left out whole.
        {"string16",
         "0123456789abcde\xC3\xAB",
         true,
         {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 0}},
        {"string5", "", false, {0, 0, 0, 0, 0}},
        {"string-5", "x", false, {}},
        {"string", "x", false, {}},
        {"int8", "1", false, {}},
        {"", "1", false, {}},
    };
    Encoder e;
    for (const Case& c : cases) {
        std::uint32_t n = 0;
        const auto image = e.encode(leafNode(c.type, c.value), 200, c.utf8, &n);
        // 0x02,0x01 is tag 258 (EXERCISE_MODES_SETTING); a one-byte length is enough because every
        // payload here is under 256 bytes.
        std::vector<std::uint8_t> expected = {0x02, 0x01, static_cast<std::uint8_t>(c.payload.size()), 0x00};
        expected.insert(expected.end(), c.payload.begin(), c.payload.end());
        EXPECT_EQ(image, expected) << c.type << " " << c.value;
    }

    std::uint32_t n = 0;
    // An empty tree yields no bytes at all.
    EXPECT_TRUE(e.encode(pt::ptree(), 100, false, &n).empty());
    pt::ptree empty;
    empty.add_child("SPORT_MODES", pt::ptree());
    // A known tag with no children still gets a 4-byte header with length 0; 512 is written as
    // 0x00,0x02.
    EXPECT_EQ(e.encode(empty, 100, false, &n), (std::vector<std::uint8_t>{0x00, 0x02, 0x00, 0x00}));
    // A value word stands alone: children add nothing; a word the table lacks adds nothing.
    pt::ptree word;
    word.put("EXERCISE_MODES_TYPE", "MT_EXERCISE");
    word.add_child("EXERCISE_MODES_TYPE.EXERCISE_MODES_RULE", pt::ptree());
    // MT_EXERCISE becomes id 2 as a two-byte payload, and the RULE child is not emitted.
    EXPECT_EQ(e.encode(word, 100, false, &n),
              (std::vector<std::uint8_t>{0x0B, 0x01, 0x02, 0x00, 0x02, 0x00}));
    pt::ptree drill;
    drill.put("EXERCISE_MODES_DISP_SETTING", "PID_RUNNER_GPS_TEMPLATE_23_DRILL");
    // The id table does not hold the drill word (see the tables test), so only the tag 263 header
    // is written, with length 0.
    EXPECT_EQ(e.encode(drill, 100, false, &n), (std::vector<std::uint8_t>{0x07, 0x01, 0x00, 0x00}));
}

// NAME is not a tag, so its parent SETTING is written with length 0, the SPORT_MODES sibling is
// still encoded, and one log line is produced.
TEST(OXmlEncoder, UnknownKeysAreLoggedAndSkipped)
{
    TestSupport::LogCapture log;
    pt::ptree tree;
    tree.put("EXERCISE_MODES_SETTING.NAME", "x");
    tree.add_child("SPORT_MODES", pt::ptree());
    Encoder e;
    std::uint32_t n = 0;
    EXPECT_EQ(e.encode(tree, 100, false, &n),
              (std::vector<std::uint8_t>{0x02, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00}));
    EXPECT_EQ(log.count("Unknown node <NAME> in oxml conversion tree"), 1u);
}

TEST(OXmlVuelith, WorkedExampleFile)
{
    pt::ptree tree;
    tree.put("DEVICE_CUSTOM.EXERCISE_MODES.EXERCISE_MODES_TYPE", "MT_EXERCISE");
    pt::ptree mode, name, setting;
    addDataLeaf(name, 0, "EXERCISENAME", "string64", "Trail run");
    addDataLeaf(setting, 0, "A", "uint8", "1");
    addDataLeaf(setting, 1, "B", "uint8", "2");
    addDataLeaf(setting, 2, "C", "uint16", "300");
    addDataLeaf(setting, 3, "D", "uint32", "70000");
    addDataLeaf(setting, 4, "E", "uint8", "5");
    mode.add_child("EXERCISE_MODES_SETTING_NAME_LEN64", name);
    mode.add_child("EXERCISE_MODES_SETTING", setting);
    tree.add_child("DEVICE_CUSTOM.EXERCISE_MODES.EXERCISE_MODES_MODE", mode);
    Encoder e;
    // The rewrite packs values into 16-bit words: A=1 and B=2 share one word, 1+2*256 = 513; C=300
    // fills a word; D=70000 = 0x00011170 splits into low 4464 and high 1; E=5 has no partner and
    // stands alone.
    e.converter.convertTreeToVuelithXml(tree, false);
    EXPECT_EQ(Util::dumpTree(tree),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
              "<DEVICE_CUSTOM>\n"
              "\t<EXERCISE_MODES>\n"
              "\t\t<EXERCISE_MODES_TYPE>MT_EXERCISE</EXERCISE_MODES_TYPE>\n"
              "\t\t<EXERCISE_MODES_MODE>\n"
              "\t\t\t<EXERCISE_MODES_SETTING_NAME_LEN64>OXML_STRING_64:&quot;Trail "
              "run&quot;;</EXERCISE_MODES_SETTING_NAME_LEN64>\n"
              "\t\t\t<EXERCISE_MODES_SETTING>513; 300; 4464; 1; 5;</EXERCISE_MODES_SETTING>\n"
              "\t\t</EXERCISE_MODES_MODE>\n"
              "\t</EXERCISE_MODES>\n"
              "</DEVICE_CUSTOM>\n");
    // This skip only drops the xmllint check; the text comparison above has already run.
    if (!TestSupport::haveTool("xmllint"))
        GTEST_SKIP() << "xmllint is not installed";
    // The file passes xmllint, also with a name from the watch's one-byte set, which goes in as
    // UTF-8; the bare Latin-1 byte would not.
    tree.put("DEVICE_CUSTOM.EXERCISE_MODES.EXERCISE_MODES_MODE.EXERCISE_MODES_SETTING_NAME_LEN64",
             "OXML_STRING_64:\"Zo\xC3\xAB\";");
    // The dumped tree holds ë as C3 AB with no 0xEB byte, so xmllint must accept it; the
    // hand-written text has a bare 0xEB and must be rejected.
    for (const std::string& text : {Util::dumpTree(tree), std::string("<a>\xEB</a>")}) {
        const std::string path = ::testing::TempDir() + "vuelith_check.xml";
        // The temporary ofstream is flushed and closed at the end of this statement, before
        // xmllint reads the file.
        std::ofstream(path) << text;
        int status = -1;
        TestSupport::runCommand("xmllint --noout " + path + " 2>/dev/null", &status);
        EXPECT_EQ(status == 0, text.find('\xEB') == std::string::npos) << text;
    }
}

TEST(OXmlVuelith, NodeTexts)
{
    struct Leaf {
        const char* type;
        const char* value; // nullptr: no VALUE
    };
    struct Case {
        std::vector<Leaf> leaves;
        bool utf8;
        const char* text; // nullptr: the node stays as it was
    };
    // Traces: three uint8s give 513 and then 3 alone; a uint8 followed by a uint16 is not paired;
    // 0x12345678 splits into 0x5678 = 22136 and 0x1234 = 4660; 300000 mod 65536 = 37856; a second
    // uint8 of 513 keeps 1, giving 44+256 = 300; -1 and -2 wrap to 65535 and 254. The long name is
    // cut to 16 watch bytes with ë counted as one byte. A byte that is invalid in UTF-8 becomes
    // U+FFFD.
    const std::vector<Case> cases = {
        {{{"uint8", "1"}, {"uint8", "2"}, {"uint8", "3"}}, false, "513; 3;"},
        {{{"uint8", "7"}, {"uint16", "9"}}, false, "7; 9;"},
        {{{"uint8", "7"}, {"uint8", nullptr}}, false, "7;"},
        {{{"uint32", "305419896"}}, false, "22136; 4660;"},
        {{{"uint32", "0"}}, false, "0; 0;"},
        // Numbers as the image holds them, cut to their fields.
        {{{"uint16", "300000"}}, false, "37856;"},
        {{{"uint8", "300"}}, false, "44;"},
        {{{"uint8", "300"}, {"uint8", "513"}}, false, "300;"},
        {{{"uint16", "-1"}, {"uint8", "-2"}}, false, "65535; 254;"},
        {{{"string16", ""}}, false, "OXML_STRING_16:\"\";"},
        // As the watch gets it: cut to the field, Latin-1 shown as UTF-8.
        {{{"string16", "Zo\xC3\xAB and a much longer name"}},
         false,
         "OXML_STRING_16:\"Zo\xC3\xAB and a much l\";"},
        {{{"string16", "Zo\xC3\xAB"}}, true, "OXML_STRING_16:\"Zo\xC3\xAB\";"},
        {{{"string16", "bad \xFF byte"}}, true, "OXML_STRING_16:\"bad \xEF\xBF\xBD byte\";"},
        {{{"int8", "1"}}, false, nullptr},
        {{{"string", "1"}}, false, nullptr},
        {{{"string-5", "1"}}, false, nullptr},
    };
    Encoder e;
    for (const Case& c : cases) {
        pt::ptree element;
        int i = 0;
        for (const Leaf& l : c.leaves) {
            pt::ptree leaf;
            // INDEX counts from 0 in the order the leaves are listed.
            leaf.put("INDEX", i++);
            leaf.put("TYPE", l.type);
            if (l.value)
                leaf.put("VALUE", l.value);
            element.add_child("DATA", leaf);
        }
        pt::ptree tree;
        tree.add_child("EXERCISE_MODES_SETTING", element);
        // Kept so that unsupported types can be checked as leaving the tree untouched.
        const pt::ptree before = tree;
        e.converter.convertTreeToVuelithXml(tree, c.utf8);
        if (c.text)
            EXPECT_EQ(tree.get<std::string>("EXERCISE_MODES_SETTING"), c.text);
        else
            EXPECT_EQ(tree, before);
        // After a rewrite the DATA children are gone and only the node's text remains.
        EXPECT_TRUE(c.text == nullptr || tree.get_child("EXERCISE_MODES_SETTING").empty());
    }
}
