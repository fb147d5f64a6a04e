/*
 * Checks the debug helpers in Util. dumpHex returns bytes as lowercase hex separated by spaces.
 * dumpHex16 prints a 16-byte-per-row listing with offsets and a character column to stdout.
 * streamDumpHex writes address-prefixed rows to any ostream. dumpTree renders a property tree as
 * tab-indented XML, as a string or into a file. Stdout is captured through gtest so listings
 * compare as text, and the file form of dumpTree is checked against its string form.
 */
#include "Common/DebugUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

namespace fs = std::filesystem;
using boost::property_tree::ptree;

namespace
{

// Each int is cast to unsigned char, keeping its low 8 bits, so table rows can be written as plain
// int literals.
std::vector<unsigned char> bytes(std::initializer_list<int> values)
{
    std::vector<unsigned char> out;
    for (int v : values)
        out.push_back(static_cast<unsigned char>(v));
    return out;
}

TEST(DebugUtilTest, DumpHexTable)
{
    const struct {
        std::vector<unsigned char> data;
        const char* expected;
    } table[] = {
        {{}, ""},
        {bytes({0x05}), "05"},
        {bytes({0x0a, 0xff, 0x00}), "0a ff 00"},
        {bytes({0xAB, 0x10, 0x7f, 0x80}), "ab 10 7f 80"},
    };
    for (const auto& row : table)
        EXPECT_EQ(Util::dumpHex(row.data.data(), static_cast<unsigned>(row.data.size())), row.expected);
    // A null pointer with zero length must give an empty string, the same as the empty vector
    // above.
    EXPECT_EQ(Util::dumpHex(nullptr, 0), "");
}

std::string captureDumpHex16(const char* title, const std::vector<unsigned char>& data)
{
    ::testing::internal::CaptureStdout();
    Util::dumpHex16(title, data.data(), static_cast<unsigned>(data.size()));
    // The flush makes C stdio output still buffered after the call reach the capture before it is
    // read back.
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

TEST(DebugUtilTest, DumpHex16Listing)
{
    std::vector<unsigned char> letters;
    for (char c = 'A'; c <= 'T'; ++c)
        letters.push_back(static_cast<unsigned char>(c));
    const std::string out = captureDumpHex16("Mem", letters);
    const std::string row1 = "  0000  41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  ABCDEFGHIJKLMNOP\n";
    // The second row lacks 12 of 16 bytes, so it gets three spaces per missing byte and its
    // character column starts where the first row's does.
    const std::string row2 = "  0010  51 52 53 54" + std::string(12 * 3, ' ') + "  QRST\n";
    EXPECT_EQ(out, "Mem:\n" + row1 + row2);
    EXPECT_EQ(row1.find("ABCD"), row2.find("QRST")) << "character columns must line up";

    // A full row has no padding; no title gives no title line; non-printables show as ".".
    std::vector<unsigned char> full;
    for (int i = 0; i < 16; ++i)
        full.push_back(
            static_cast<unsigned char>(i == 0 ? 0x7f : (i == 1 ? 0x80 : (i == 2 ? 0x1f : 0x20 + i))));
    EXPECT_EQ(captureDumpHex16(nullptr, full),
              "  0000  7f 80 1f 23 24 25 26 27 28 29 2a 2b 2c 2d 2e 2f  ...#$%&'()*+,-./\n");
    std::vector<unsigned char> high(1, 0xff);
    EXPECT_EQ(captureDumpHex16(nullptr, high), "  0000  ff" + std::string(15 * 3, ' ') + "  .\n");

    EXPECT_EQ(captureDumpHex16("Empty", {}), "Empty:\n  \n");
    EXPECT_EQ(captureDumpHex16(nullptr, {}), "  \n");
}

TEST(DebugUtilTest, DumpHex16OffsetsGrowPastFourDigits)
{
    // 0x10010 bytes make 4097 rows, and the last offset, 0x10000, needs five hex digits; the
    // offset field must widen instead of being cut to four.
    std::vector<unsigned char> big(0x10010, 0x41);
    const std::string out = captureDumpHex16(nullptr, big);
    EXPECT_NE(out.find("\n  fff0  41"), std::string::npos);
    EXPECT_NE(out.find("\n  10000  41"), std::string::npos);
}

TEST(DebugUtilTest, StreamDumpHexRowsAndAddresses)
{
    std::vector<unsigned char> data;
    for (int i = 0; i < 17; ++i)
        data.push_back(static_cast<unsigned char>(0xf0 + i));
    std::ostringstream out;
    // Each byte is followed by a space, so even the full row ends with one. The 17th byte is 0xf0
    // + 16, which wraps to 0x00, and it sits alone on a second row at address 0x1000 + 16.
    Util::streamDumpHex(out, data.data(), 17, 0x1000);
    EXPECT_EQ(out.str(), "00001000: f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 fa fb fc fd fe ff \n"
                         "00001010: 00 " +
                             std::string(15 * 3, ' ') + "\n");
    // Back to decimal afterwards; the fill character stays "0".
    out.str("");
    // Writing a number afterwards shows that the stream's base was put back to decimal, while the
    // fill character the dump set stays.
    out << 10;
    EXPECT_EQ(out.str(), "10");
    EXPECT_EQ(out.fill(), '0');

    // Addresses wrap at 32 bits.
    std::ostringstream wrapped;
    // From 0xfffffff8, the second row's address 0xfffffff8 + 16 passes 2^32 and prints as
    // 00000008.
    Util::streamDumpHex(wrapped, data.data(), 17, 0xfffffff8u);
    EXPECT_EQ(wrapped.str().substr(0, 10), "fffffff8: ");
    EXPECT_EQ(wrapped.str().substr(wrapped.str().find('\n') + 1, 10), "00000008: ");

    std::ostringstream empty;
    Util::streamDumpHex(empty, data.data(), 0, 0);
    EXPECT_EQ(empty.str(), "");
}

ptree sampleTree()
{
    ptree tree;
    tree.put("device.name", "Watch & <Co>");
    tree.put("device.serial", "1234");
    ptree log;
    log.put("<xmlattr>.id", "7");
    log.put_value("d\xc3\xa9j\xc3\xa0");
    tree.add_child("device.logs.log", log);
    return tree;
}

TEST(DebugUtilTest, TreeAsTabIndentedXml)
{
    EXPECT_EQ(Util::dumpTree(sampleTree()), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                                            "<device>\n"
                                            "\t<name>Watch &amp; &lt;Co&gt;</name>\n"
                                            "\t<serial>1234</serial>\n"
                                            "\t<logs>\n"
                                            "\t\t<log id=\"7\">d\xc3\xa9j\xc3\xa0</log>\n"
                                            "\t</logs>\n"
                                            "</device>\n");
}

TEST(DebugUtilTest, TreeFileIsWellFormedAndReadsBack)
{
    char templ[] = "/tmp/zib-dumptree-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    const fs::path file = fs::path(templ) / "tree.xml";
    // The old content is longer than the new document, so any bytes left untruncated would show up
    // as a trailing run of dots in the comparison below.
    std::ofstream(file) << "old content that must be replaced, longer than the new document....."
                           "..........................................................................."
                           "...........................................................................";
    Util::dumpTree(sampleTree(), file.string());

    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), Util::dumpTree(sampleTree()));

    if (std::system("command -v xmllint >/dev/null 2>&1") == 0) {
        const std::string cmd = "xmllint --noout " + file.string();
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    ptree back;
    boost::property_tree::read_xml(file.string(), back);
    EXPECT_EQ(back.get<std::string>("device.name"), "Watch & <Co>");

    EXPECT_THROW(Util::dumpTree(sampleTree(), (fs::path(templ) / "missing" / "t.xml").string()),
                 boost::property_tree::xml_parser_error);
    fs::remove_all(templ);
}

} // namespace
