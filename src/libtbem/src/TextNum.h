// Number <-> text for the codec, independent of the process locale.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace BTML::TextNum
{

// White space as isspace sees it in the C locale.
inline bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// printf's %.<precision>g in the C locale: nan, -nan, inf, -inf for the special values.
std::string general(double value, int precision);
// printf's %.<precision>f in the C locale, correctly rounded.
std::string fixed(double value, int precision);
// The same texts written into `out` (replacing what it held; its capacity is kept).
void general(double value, int precision, std::string& out);
void fixed(double value, int precision, std::string& out);
// Decimal text of an integer into `out`, as std::to_string writes it.
void integer(std::uint64_t value, std::string& out);
void integer(std::int64_t value, std::string& out);
// The same text into `out` (room for 20 bytes; bytes past the text may be overwritten);
// returns its length.
std::size_t integerTo(std::uint64_t value, char* out);
std::size_t integerTo(std::int64_t value, char* out);
// When fixed(value, precision) finds its text the short way (a finite value that, scaled by
// 10^precision, lies below 2^40 and clearly away from a half step, precision 0 to 9), that
// text into `out` (room for 24 bytes; bytes past the text may be overwritten) and its length;
// otherwise 0 and nothing meaningful written.
std::size_t fixedTo(double value, int precision, char* out);
// When general(value, precision) writes a whole number as integer text, that text into `out`
// (room for 20 bytes, as integerTo) and its length; otherwise 0 and nothing written.
std::size_t generalIntegerTo(double value, int precision, char* out);
// Optional leading white space, optional sign, decimal digits; anything after the digits is
// ignored, no digits read as 0. Wraps modulo 2^64 (callers cut the result to their width).
std::uint64_t leadingInteger(std::string_view text);
// As atof in the C locale: the leading decimal number of the text, 0 when there is none.
double leadingDouble(std::string_view text);
// The whole text must be one number (an optional sign, then digits / a decimal number).
bool wholeInt32(std::string_view text, std::int32_t& out);
bool wholeUint64(std::string_view text, std::uint64_t& out);
bool wholeDouble(std::string_view text, double& out);

} // namespace BTML::TextNum
