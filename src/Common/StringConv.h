// Conversions between text, numbers and byte buffers, and one-line JSON text of property trees.
//
// Hexadecimal text comes in three shapes:
//   - one number with an optional 0x/0X prefix ("1a", "0x1A"): StringToHex;
//   - a list of such numbers separated by ',', '|' or ':' ("0x00,0x01|2:ff"): StringToHexBuffer;
//   - a plain run of digits, two per byte, high nibble first ("1A2b"): asciiStringToHexBuffer
//     and its reverse hexBufferToAsciiString.
// None of the functions keeps state; all may run on any number of threads at once, except that
// JSON parsing is serialised by one process-wide mutex (read_json_thread_safe).
//
// The single-byte device text conversions are in Common/ConvertISO8859.h, the date and time
// conversions in Common/DateTime.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include <boost/property_tree/ptree_fwd.hpp>

namespace Util
{

// "0x" and the value in lower-case hexadecimal, at least four digits: 10 -> "0x000a",
// 0x12345 -> "0x12345".
std::string HexToString(uint32_t value);

// Exactly one hexadecimal number of at most 32 bits, with an optional 0x or 0X prefix and
// nothing before or after it (no blanks, no sign). Throws boost::bad_lexical_cast otherwise.
uint32_t StringToHex(const std::string& text);

// Stores the low eight bits of each number of a ','/'|'/':'-separated list (empty tokens are
// skipped) and returns how many were stored. Returns -1 when the list has more numbers than
// `capacity` (the first `capacity` bytes are stored). A token that is not one hexadecimal number
// throws boost::bad_lexical_cast; the bytes of the tokens before it are already stored.
int StringToHexBuffer(const std::string& text, unsigned char* buffer, uint32_t capacity);

// "ab 01": two lower-case digits per byte, one blank between bytes; "" for no bytes.
std::string BufferToHexString(const unsigned char* data, uint32_t length);

// Packs hexadecimal digits two per byte, the first of a pair in the high nibble, taking
// characters while they fit into `bufferLength` bytes. Returns the bytes written; a last
// unpaired digit counts as one byte with the digit in its high nibble and a zero low nibble.
// When any character it would take is not a hexadecimal digit it writes nothing and returns 0.
uint32_t asciiStringToHexBuffer(unsigned char* buffer, uint32_t bufferLength, const char* text,
                                std::size_t textLength);

// Writes two upper-case digits per byte while both fit into `outLength` (rounded down to even)
// and returns the characters written. No terminating zero is written.
uint32_t hexBufferToAsciiString(char* out, uint32_t outLength, const unsigned char* data, std::size_t length);

// Each byte becomes one wide character of the byte's value taken as a signed 8-bit number
// (0x80..0xFF become -128..-1). No UTF-8 decoding.
std::wstring StringToWString(const std::string& text);

// printf-style formatting into a string of any length. The format must not come from outside;
// the compiler checks the arguments against it.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Replaces every "\uXXXX" (exactly four hexadecimal digits, value not 0) by one byte holding the
// low eight bits of the value: "Gr\u00fcn" -> "Gr" 0xFC "n". For a "\u" followed by four
// characters that are not four hexadecimal digits, or by "0000", the "\u" is dropped and the four
// characters are kept as text. A "\u" with fewer than four characters after it is kept as it is.
// No other escape is touched.
std::string convertUnicodeEscapes(const std::string& text);

// Decimal text of an integer, without grouping or padding, whatever the process locale.
template <typename T> std::string toString(const T& value)
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << value;
    return out.str();
}

// ---- JSON text of property trees (Boost.PropertyTree's reader and writer) ----
//
// Written form: one line, no blanks; the root always an object; below the root a node without
// children is its value as a JSON string, a node whose children all have empty keys an array.

// The compact JSON text of `tree` without a trailing line end; "{}" for an empty tree. Throws
// boost::property_tree::json_parser::json_parser_error (boost/property_tree/json_parser/error.hpp)
// for a tree JSON cannot hold (a root with a value, a node with both a value and children).
std::string toJsonString(const boost::property_tree::ptree& tree);

// The tree of a JSON text: members as children in document order, array elements as children
// with empty keys, scalars as their text. The empty text gives an empty tree without parsing.
// Malformed text throws VermilaException with the reader's message
// ("<unspecified file>(1): expected value").
boost::property_tree::ptree jsonStringToTree(const std::string& text);

// Parses JSON from the stream's current position into `tree` under the process-wide JSON parse
// mutex (held only while the reader runs). On a parse error `tree` keeps its content and
// VermilaException carries the reader's message.
void read_json_thread_safe(std::stringstream& stream, boost::property_tree::ptree& tree);

} // namespace Util
