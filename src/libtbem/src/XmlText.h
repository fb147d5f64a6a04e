// What XML 1.0 can carry: element names (without namespace colons) and character data.
#pragma once

#include <string>
#include <string_view>

namespace BTML::XmlText
{

// A non-empty XML Name without ':' (so namespace-aware readers accept it too).
bool isName(std::string_view name);
// Valid UTF-8 made only of XML Char code points.
bool isText(std::string_view text);
// The length of the UTF-8 sequence at text[i] when it is valid and an XML Char, else 0.
std::size_t charLength(std::string_view text, std::size_t i);
// `text` with every invalid UTF-8 sequence and every code point XML cannot carry replaced by
// U+FFFD.
std::string fixText(std::string_view text);

} // namespace BTML::XmlText
