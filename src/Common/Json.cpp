/*
 * Reads and writes JSON text for the nlohmann json Value type and gives typed access to its
 * contents. Reading drives nlohmann's SAX parser into DomBuilder, which builds the tree through a
 * stack of pointers to open containers and enforces a nesting limit. Writing walks the tree
 * recursively through writeValue, which uses its own escaping, number formatting and optional
 * chunked output to a stream. The get functions check a Value's type and throw TypeError with
 * typeName's wording when it does not match.
 */
#include "Common/Json.h"
#include "Common/JsonEscape.h"

#include "Common/Exceptions.h"

#include <charconv>
#include <cmath>
#include <istream>
#include <limits>
#include <ostream>
#include <string_view>
#include <utility>
#include <vector>

namespace Util::Json
{

namespace
{

void appendUnicodeEscape(unsigned char c, std::string& out)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += "\\u00";
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
}

// Length of the well-formed UTF-8 sequence at s[i] (2 to 4), or, when it is ill-formed, minus the
// length of its maximal ill-formed subpart (-1 to -3): the bytes that one U+FFFD replaces.
int utf8Sequence(std::string_view s, std::size_t i)
{
    // Examples: E2 82 AC gives 3. E0 80 gives -1, because 0x80 is below E0's lowest allowed second
    // byte. E2 82 at the end of the text gives -2.
    const auto b0 = static_cast<unsigned char>(s[i]);
    int length = 0;
    // Only the second byte gets the narrowed range; from the third byte on the loop resets it to
    // 80..BF.
    unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        if (b0 == 0xE0)
            lo = 0xA0; // overlong below U+0800
        else if (b0 == 0xED)
            hi = 0x9F; // surrogates U+D800..U+DFFF
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        if (b0 == 0xF0)
            lo = 0x90; // overlong below U+10000
        else if (b0 == 0xF4)
            hi = 0x8F; // above U+10FFFF
    } else {
        return -1; // continuation byte without a lead, C0, C1, F5..FF
    }
    for (int k = 1; k < length; ++k) {
        if (i + static_cast<std::size_t>(k) >= s.size())
            return -k;
        const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
        if (b < lo || b > hi)
            return -k;
        lo = 0x80;
        hi = 0xBF;
    }
    return length;
}

// Appends `text` as the inside of a JSON string (form in Json.h).
void appendJsonEscaped(std::string_view text, std::string& out)
{
    std::size_t i = 0;
    while (i < text.size()) {
        // Bytes that pass unchanged are copied as one run.
        std::size_t run = i;
        while (run < text.size()) {
            const auto b = static_cast<unsigned char>(text[run]);
            // 0x7F passes unchanged. Bytes of 0x80 and above stop the run for the UTF-8 check, and
            // controls, quotes and backslashes stop it for escaping.
            if (b < 0x20 || b == '"' || b == '\\' || b >= 0x80)
                break;
            ++run;
        }
        if (run > i) {
            out.append(text.data() + i, run - i);
            i = run;
            // After a run the byte at i is one that stopped it, unless the run reached the end.
            if (i == text.size())
                break;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20)
                    appendUnicodeEscape(c, out);
                else
                    out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        // Each ill-formed stretch becomes one U+FFFD and is skipped whole. For example, E2 82 58
        // gives U+FFFD followed by "X".
        const int n = utf8Sequence(text, i);
        if (n > 0) {
            out.append(text.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        } else {
            out += "\xEF\xBF\xBD"; // U+FFFD REPLACEMENT CHARACTER
            i += static_cast<std::size_t>(-n);
        }
    }
}

// Builds a Value from the parser's events, refusing nesting deeper than kMaxDepth before the
// parser goes deeper (so hostile input cannot make a value that is expensive to tear down).
// Duplicate member names: the last one wins.
class DomBuilder
{
  public:
    // Only the innermost open container ever grows, so the pointers held on mStack stay valid
    // until they are popped.
    explicit DomBuilder(Value& root) : mRoot(root) {}

    // store never returns null, so scalar events never stop the parse; only open and parse_error
    // can.
    bool null() { return store(Value(nullptr)) != nullptr; }
    bool boolean(bool v) { return store(Value(v)) != nullptr; }
    bool number_integer(Value::number_integer_t v) { return store(Value(v)) != nullptr; }
    bool number_unsigned(Value::number_unsigned_t v) { return store(Value(v)) != nullptr; }
    bool number_float(Value::number_float_t v, const Value::string_t&) { return store(Value(v)) != nullptr; }
    bool string(Value::string_t& v) { return store(Value(std::move(v))) != nullptr; }
    bool binary(Value::binary_t& v) { return store(Value::binary(std::move(v))) != nullptr; }

    bool start_object(std::size_t) { return open(Value::value_t::object); }
    bool key(Value::string_t& name)
    {
        // operator[] creates the member as null, or finds an existing one, which the next value
        // then overwrites.
        mMember = &(*mStack.back())[name];
        return true;
    }
    bool end_object()
    {
        // The parser only reports a matching end, so the stack is not empty here.
        mStack.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return open(Value::value_t::array); }
    bool end_array()
    {
        mStack.pop_back();
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e)
    {
        // Returning false makes sax_parse stop and return false.
        mError = e.what();
        return false;
    }

    // The parser's reason without nlohmann's "[json.exception.parse_error.101] " prefix.
    std::string error() const
    {
        // When a depth refusal stops the parse, the parser calls no parse_error, so mTooDeep is
        // checked first.
        if (mTooDeep)
            return "parse error: nesting deeper than " + std::to_string(kMaxDepth) + " levels";
        std::string_view text(mError);
        if (!text.empty() && text.front() == '[') {
            const auto close = text.find("] ");
            if (close != std::string_view::npos)
                text.remove_prefix(close + 2);
        }
        return std::string(text);
    }

  private:
    Value* store(Value&& v)
    {
        // With no container open, the value is the whole document.
        if (mStack.empty()) {
            mRoot = std::move(v);
            return &mRoot;
        }
        Value& parent = *mStack.back();
        // Arrays get the value appended; objects fill the member slot that the preceding key event
        // made.
        if (parent.is_array()) {
            parent.get_ref<Array&>().push_back(std::move(v));
            return &parent.get_ref<Array&>().back();
        }
        *mMember = std::move(v);
        return mMember;
    }

    bool open(Value::value_t kind)
    {
        // A document already kMaxDepth containers deep is refused its next container before
        // anything is stored.
        if (mStack.size() >= kMaxDepth) {
            mTooDeep = true;
            return false;
        }
        // The empty container is stored in its parent first, so its children are built in place
        // rather than copied in later.
        mStack.push_back(store(Value(kind)));
        return true;
    }

    Value& mRoot;
    std::vector<Value*> mStack;
    Value* mMember = nullptr;
    bool mTooDeep = false;
    std::string mError;
};

template <typename Input> bool readInto(Input&& input, Value& value, bool strict, std::string* error)
{
    // The tree is built in a separate Value, so on failure the caller's value becomes null instead
    // of a partial tree.
    Value result;
    DomBuilder builder(result);
    const bool ok =
        Value::sax_parse(std::forward<Input>(input), &builder, nlohmann::json::input_format_t::json, strict);
    if (!ok) {
        if (error)
            *error = builder.error();
        value = nullptr;
        return false;
    }
    value = std::move(result);
    return true;
}

void writeReal(double d, std::string& out)
{
    // JSON has no literal for NaN or infinity, so they are written as null.
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    // printf's %.17g, but never with the process locale's decimal point.
    char buf[64];
    // 0.1 is written as "0.10000000000000001". 2.0 is written as "2", which reads back as an
    // integer.
    const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, 17);
    out.append(buf, r.ptr);
}

template <typename T> void writeInteger(T v, std::string& out)
{
    // 24 bytes hold the 20 characters of the longest 64-bit values, such as INT64_MIN.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// With a stream, the text is handed on in pieces of about kFlushAt bytes as it is made.
constexpr std::size_t kFlushAt = 64 * 1024;

void writeValue(const Value& v, std::string& out, std::ostream* to = nullptr)
{
    // The check runs only when a value starts, so a piece can run past kFlushAt by the text of a
    // single long string.
    if (to != nullptr && out.size() >= kFlushAt) {
        to->write(out.data(), static_cast<std::streamsize>(out.size()));
        out.clear();
    }
    switch (v.type()) {
    case Value::value_t::object: {
        out += '{';
        bool first = true;
        for (const auto& [name, member] : v.get_ref<const Object&>()) {
            if (!first)
                out += ',';
            first = false;
            out += '"';
            appendJsonEscaped(name, out);
            out += "\":";
            writeValue(member, out, to);
        }
        out += '}';
        break;
    }
    case Value::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& element : v.get_ref<const Array&>()) {
            if (!first)
                out += ',';
            first = false;
            writeValue(element, out, to);
        }
        out += ']';
        break;
    }
    case Value::value_t::string:
        out += '"';
        appendJsonEscaped(v.get_ref<const std::string&>(), out);
        out += '"';
        break;
    case Value::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        break;
    case Value::value_t::number_integer:
        writeInteger(v.get<int64_t>(), out);
        break;
    case Value::value_t::number_unsigned:
        writeInteger(v.get<uint64_t>(), out);
        break;
    case Value::value_t::number_float:
        writeReal(v.get<double>(), out);
        break;
    case Value::value_t::binary: {
        // Not made by the reader; written as the array of its bytes so the text stays JSON.
        out += '[';
        bool first = true;
        for (const auto byte : v.get_binary()) {
            if (!first)
                out += ',';
            first = false;
            // Bytes {1, 255} are written as [1,255].
            writeInteger(static_cast<unsigned>(byte), out);
        }
        out += ']';
        break;
    }
    case Value::value_t::null:
    case Value::value_t::discarded:
        out += "null";
        break;
    }
}

[[noreturn]] void typeError(const Value& value, const char* wanted)
{
    throw TypeError(std::string("value type is ") + typeName(value) + " not " + wanted);
}

} // namespace

bool read(const std::string& text, Value& value)
{
    // Non-strict, so text after the first value is not rejected. No reason is kept; on failure
    // value becomes null.
    return readInto(text, value, false, nullptr);
}

bool read(std::istream& in, Value& value)
{
    return readInto(in, value, false, nullptr);
}

Value parse(const std::string& text)
{
    Value value;
    std::string error;
    // Strict mode also rejects text after the value. The message reads, for example, "JSON parse
    // error: nesting deeper than … levels".
    if (!readInto(text, value, true, &error))
        throw VermilaException("JSON " + error);
    return value;
}

std::string write(const Value& value)
{
    std::string out;
    writeValue(value, out);
    return out;
}

void write(const Value& value, std::string& out)
{
    writeValue(value, out);
}

void appendEscaped(std::string_view text, std::string& out)
{
    appendJsonEscaped(text, out);
}

void write(const Value& value, std::ostream& out)
{
    std::string text;
    // The extra 4096 bytes let the buffer pass kFlushAt before a flush without growing in most
    // cases.
    text.reserve(kFlushAt + 4096);
    writeValue(value, text, &out);
    // Writes whatever is left after the last flush inside writeValue.
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

const char* typeName(const Value& value)
{
    switch (value.type()) {
    case Value::value_t::object:
        return "object";
    case Value::value_t::array:
        return "array";
    case Value::value_t::string:
        return "string";
    case Value::value_t::boolean:
        return "boolean";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
        // Both integer kinds get one name. getInt64 and getUInt64 do the range checks.
        return "integer";
    case Value::value_t::number_float:
        return "real";
    case Value::value_t::binary:
        return "binary";
    case Value::value_t::null:
    case Value::value_t::discarded:
        break;
    }
    return "null";
}

Object& getObject(Value& value)
{
    if (!value.is_object())
        typeError(value, "object");
    return value.get_ref<Object&>();
}

const Object& getObject(const Value& value)
{
    if (!value.is_object())
        typeError(value, "object");
    return value.get_ref<const Object&>();
}

Array& getArray(Value& value)
{
    if (!value.is_array())
        typeError(value, "array");
    return value.get_ref<Array&>();
}

const Array& getArray(const Value& value)
{
    if (!value.is_array())
        typeError(value, "array");
    return value.get_ref<const Array&>();
}

const std::string& getStr(const Value& value)
{
    if (!value.is_string())
        typeError(value, "string");
    return value.get_ref<const std::string&>();
}

bool getBool(const Value& value)
{
    if (!value.is_boolean())
        typeError(value, "boolean");
    return value.get<bool>();
}

int64_t getInt64(const Value& value)
{
    if (value.is_number_unsigned()) {
        const uint64_t u = value.get<uint64_t>();
        // Only values above INT64_MAX, such as 9223372036854775808, are stored as unsigned and
        // fail here.
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            throw TypeError("integer " + std::to_string(u) + " does not fit a signed 64-bit integer");
        return static_cast<int64_t>(u);
    }
    if (!value.is_number_integer())
        typeError(value, "integer");
    return value.get<int64_t>();
}

uint64_t getUInt64(const Value& value)
{
    if (value.is_number_unsigned())
        return value.get<uint64_t>();
    if (!value.is_number_integer())
        typeError(value, "integer");
    const int64_t i = value.get<int64_t>();
    // A negative integer such as -1 has no unsigned value and is refused instead of wrapping.
    if (i < 0)
        throw TypeError("integer " + std::to_string(i) + " does not fit an unsigned 64-bit integer");
    return static_cast<uint64_t>(i);
}

double getReal(const Value& value)
{
    if (value.is_number_float())
        return value.get<double>();
    // Integers above 2^53 may round: 9007199254740993 becomes 9007199254740992.0.
    if (value.is_number_unsigned())
        return static_cast<double>(value.get<uint64_t>());
    if (value.is_number_integer())
        return static_cast<double>(value.get<int64_t>());
    // typeError never returns, so no return statement is needed after it.
    typeError(value, "real");
}

} // namespace Util::Json
