// The watches' single-byte text against the library's UTF-8.
//
// The watches keep texts (waypoint and route names, log header texts, custom-mode names) in an
// 8-bit code that is ISO 8859-1 except at 0xBC, 0xBD and 0xBE, which hold U+0152, U+0153 and
// U+0178 (the ISO 8859-15 letters Œ, œ, Ÿ). The other positions where ISO 8859-15 differs from
// ISO 8859-1 get no special treatment. Both functions accept any bytes and never fail.
#pragma once

#include <string>

namespace Util
{

// Device text to UTF-8. Every byte is converted, zero bytes included: 0xBC/0xBD/0xBE become
// U+0152/U+0153/U+0178, any other byte of 0x80 or above the two-byte UTF-8 form of the same
// code point, bytes below 0x80 stay.
std::string ConvertFromISO8859(std::string text);

// UTF-8 to device text, up to the first zero byte:
//  - 0x20..0x7A and 0xA1..0xBF are copied;
//  - a lead byte 0xC0..0xDF takes the next byte with it, whatever it is: C5 92 / C5 93 / C5 B8
//    give 0xBC / 0xBD / 0xBE, any other pair the low eight bits of its code point (C5 81 gives
//    'A'), except that a pair whose low eight bits are zero (C4 80) is dropped, so the result
//    never holds a zero byte; a lead byte that is the last byte or stands before a zero byte
//    pairs with a zero and ends the text (a lone C3 at the end gives 0xC0, a lone C4 nothing);
//  - everything else is dropped: control bytes (tab and line feed too), '{' '|' '}' '~', 0x7F,
//    0x80..0xA0 and the lead bytes 0xE0..0xFF of longer sequences, whose continuation bytes are
//    then taken one by one under these same rules (so the euro sign E2 82 AC gives 0xAC).
std::string ConvertToISO8859(std::string text);

} // namespace Util
