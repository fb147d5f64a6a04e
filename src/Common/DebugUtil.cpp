/*
 * Debug output helpers: property trees are written as tab-indented UTF-8 XML to a file, a stream
 * or a string, and byte buffers as hex, either as one line, as a stdout dump with offsets and
 * printable characters, or to a stream with addresses. The string form of a tree goes through the
 * stream form, so all tree output shares one set of writer settings. No function keeps state.
 */
#include "Common/DebugUtil.h"

#include <cstdio>
#include <ios>
#include <locale>
#include <ostream>
#include <sstream>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

namespace Util
{

using boost::property_tree::ptree;

namespace
{

// One tab per nesting level and a UTF-8 encoding declaration, used by every tree writer so file,
// stream and string output match.
boost::property_tree::xml_writer_settings<std::string> treeSettings()
{
    return boost::property_tree::xml_writer_make_settings<std::string>('\t', 1, "utf-8");
}

const char kHexDigits[] = "0123456789abcdef";

} // namespace

void dumpTree(const ptree& tree, const std::string& fileName)
{
    boost::property_tree::write_xml(fileName, tree, std::locale(), treeSettings());
}

std::string dumpTree(const ptree& tree)
{
    std::ostringstream stream;
    streamDumpTree(stream, tree);
    return stream.str();
}

void streamDumpTree(std::ostream& stream, const ptree& tree)
{
    boost::property_tree::write_xml(stream, tree, treeSettings());
}

std::string dumpHex(const unsigned char* data, unsigned int size)
{
    std::string text;
    // Null data or a zero size gives an empty string.
    if (!data || size == 0)
        return text;
    text.reserve(static_cast<std::size_t>(size) * 3);
    for (unsigned int i = 0; i < size; ++i) {
        // A space goes only between bytes, so {0x0A, 0xFF} gives "0a ff" with no trailing space.
        if (i)
            text += ' ';
        text += kHexDigits[data[i] >> 4];
        text += kHexDigits[data[i] & 0x0f];
    }
    return text;
}

void dumpHex16(const char* title, const unsigned char* data, unsigned int size)
{
    if (title)
        std::printf("%s:\n", title);
    if (!data || size == 0) {
        std::printf("  \n");
        return;
    }
    // Room for the sixteen characters of one row plus the terminating zero.
    char chars[17];
    for (unsigned int row = 0; row < size; row += 16) {
        std::printf("  %04x ", row);
        unsigned int col = 0;
        for (; col < 16 && row + col < size; ++col) {
            const unsigned char c = data[row + col];
            std::printf(" %02x", c);
            chars[col] = (c >= 0x20 && c <= 0x7e) ? static_cast<char>(c) : '.';
        }
        chars[col] = '\0';
        // A short last row gets three spaces per missing byte so its character column lines up
        // with full rows.
        for (unsigned int pad = col; pad < 16; ++pad)
            std::printf("   ");
        std::printf("  %s\n", chars);
    }
}

void streamDumpHex(std::ostream& stream, const unsigned char* data, unsigned int size,
                   unsigned int baseAddress)
{
    if (!data || size == 0)
        return;
    stream << std::hex << std::nouppercase;
    stream.fill('0');
    for (unsigned int i = 0; i < size; i += 16) {
        const unsigned int address = baseAddress + i; // wraps at 32 bits
        // A stream width applies to the next output only, so it is set again before every address
        // and every byte.
        stream.width(8);
        stream << address << ": ";
        for (unsigned int col = 0; col < 16; ++col) {
            if (i + col < size) {
                stream.width(2);
                stream << static_cast<unsigned int>(data[i + col]) << ' ';
            } else {
                stream << "   ";
            }
        }
        stream << '\n';
        stream.flush();
    }
    // Later integer output on the stream is decimal again.
    stream << std::dec;
}

} // namespace Util
