// The library's one JSON value type, its reader and its compact writer.
//
// Values are nlohmann::json with its default std::map objects: an object holds each member name
// once, and members are kept and written in ascending byte order of their names whatever order
// they were added in. Scalars are string, boolean, signed 64-bit integer, unsigned 64-bit
// integer, real (double) and null.
//
// The writer's text (stored files and the web service depend on it byte for byte):
//   - one line, no blanks or line breaks between tokens, no line end at the end;
//   - object members in ascending byte order of their names;
//   - integers in decimal; booleans true/false; null as null;
//   - reals in general notation with 17 significant digits, independent of the process locale:
//     5.0 -> 5, 0.1 -> 0.10000000000000001, 12.5 -> 12.5, 1e20 -> 1e+20. A real that is not
//     finite (NaN, infinity) has no JSON form and is written as null;
//   - strings as raw UTF-8: the quotation mark, the backslash, backspace, form feed, line feed,
//     carriage return and tab become \" \\ \b \f \n \r \t; every other byte below 0x20 becomes
//     \u00XX (upper-case digits); every well-formed UTF-8 sequence passes unchanged; each
//     ill-formed sequence (stray continuation byte, cut sequence, overlong form, surrogate, code
//     point above U+10FFFF) becomes U+FFFD, one per maximal ill-formed subpart.
// So every text the writer produces is valid JSON. Member names are written like strings.
//
// Threading: values are plain data; the functions share no state and may run on any thread.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace Util::Json
{

using Value = nlohmann::json;
using Object = Value::object_t;
using Array = Value::array_t;

// Deepest nesting of arrays and objects the reader accepts; deeper input is malformed.
inline constexpr std::size_t kMaxDepth = 512;

// Asking a value for a kind it does not hold. A std::runtime_error, as callers expect of the
// JSON library's type error. what(): "value type is <actual> not <wanted>".
class TypeError : public std::runtime_error
{
  public:
    explicit TypeError(const std::string& message) : std::runtime_error(message) {}
};

// ---- Reading ----

// Reads the first JSON value of `text` (white space before it allowed, whatever follows it
// ignored) into `value`. Returns false and leaves `value` null when no complete value starts
// the text (malformed JSON, ill-formed UTF-8 in a string, nesting deeper than kMaxDepth).
bool read(const std::string& text, Value& value);

// The same from the current position of `in`; the stream is left somewhere behind the value.
bool read(std::istream& in, Value& value);

// The whole of `text` as one JSON value (white space around it allowed). Throws
// VermilaException "JSON parse error at line L, column C: <reason>" otherwise.
Value parse(const std::string& text);

// ---- Writing ----

// The compact text of `value` (form above).
std::string write(const Value& value);
// The same text appended to `out`.
void write(const Value& value, std::string& out);
// The same text written to `out`; stream errors stay in the stream's state.
void write(const Value& value, std::ostream& out);

// ---- Checked access ----

// "null", "object", "array", "string", "boolean", "integer", "real" (the unsigned and the
// signed integer are both "integer").
const char* typeName(const Value& value);

// Each returns the value's content or throws TypeError when the value is of another kind.
// Integers: getInt64 takes a signed integer or an unsigned one up to INT64_MAX; getUInt64 an
// unsigned integer or a non-negative signed one. getReal also takes an integer.
Object& getObject(Value& value);
const Object& getObject(const Value& value);
Array& getArray(Value& value);
const Array& getArray(const Value& value);
const std::string& getStr(const Value& value);
bool getBool(const Value& value);
int64_t getInt64(const Value& value);
uint64_t getUInt64(const Value& value);
double getReal(const Value& value);

} // namespace Util::Json
