// Text dumps for people to read: property trees as tab-indented XML, byte ranges as hex.
#pragma once

#include <iosfwd>
#include <string>

#include <boost/property_tree/ptree_fwd.hpp>

namespace Util
{

// XML (declaration with encoding "utf-8", one tab per level) written to `fileName`, created or
// replaced. Throws the property tree's xml_parser_error when the file cannot be written.
void dumpTree(const boost::property_tree::ptree& tree, const std::string& fileName);
// The same XML as a string.
std::string dumpTree(const boost::property_tree::ptree& tree);
// The same XML written to `stream`; errors stay in the stream's state.
void streamDumpTree(std::ostream& stream, const boost::property_tree::ptree& tree);

// "0a ff 00": two lowercase digits per byte, one blank between bytes, no line end.
std::string dumpHex(const unsigned char* data, unsigned int size);

// Offset / hex / characters listing, 16 bytes a row, on standard output (front-end use).
void dumpHex16(const char* title, const unsigned char* data, unsigned int size);

// "00001000: 41 42 ...  " rows of 16 columns (missing bytes as three blanks), addresses from
// `baseAddress` wrapping at 32 bits; each row ends in a line end and a flush.
void streamDumpHex(std::ostream& stream, const unsigned char* data, unsigned int size,
                   unsigned int baseAddress);

} // namespace Util
