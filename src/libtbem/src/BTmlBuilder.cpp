/*
 * Builds TBEM bytes in mData: message header words, chunk headers with a short or extended id and
 * size, and typed payloads converted from property-tree nodes or JSON values by one template
 * addValue. Every writer takes a position, either kAppend or an index where bytes are inserted,
 * and returns how many bytes it wrote so the next bytes can be placed after them. Refused values
 * are logged and counted in the losses of the state mState points to, which also keeps the last
 * value per id for differential formats.
 */
#include "libtbem/src/BTmlBuilder.h"

#include "libtbem/src/BtmlLog.h"
#include "libtbem/src/TextNum.h"
#include "libtbem/src/TmlEncoder.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/ptree.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace BTML
{

namespace
{
const char* const kBTmlBuilderUnit = "libtbem/src/BTmlBuilder";

using boost::property_tree::ptree;
using Util::Json::Value;
using Int = __int128;

// Offsets within one written item: position 10 with a 2-byte header puts the value at 12, while
// kAppend stays kAppend so every byte goes to the end.
std::uint32_t toPosition(std::uint32_t position, std::uint32_t offset)
{
    return position == BTmlBuilder::kAppend ? position : position + offset;
}

// Payload width in bytes; 0 for formats without a fixed-width number, such as text.
std::uint8_t getTypeSize(const PathDescriptor* d)
{
    if (d == nullptr)
        return 0;
    switch (d->mFormat) {
    case FORMAT_BOOL:
    case FORMAT_UINT8:
    case FORMAT_INT8:
    case FORMAT_DUINT8:
    case FORMAT_DINT8:
    case FORMAT_ENUM:
        return 1;
    case FORMAT_UINT16:
    case FORMAT_INT16:
    case FORMAT_DUINT16:
    case FORMAT_DINT16:
        return 2;
    case FORMAT_UINT32:
    case FORMAT_INT32:
    case FORMAT_FLOAT32:
    case FORMAT_UTC32:
        return 4;
    case FORMAT_UINT64:
    case FORMAT_INT64:
    case FORMAT_FLOAT64:
    case FORMAT_TIME64:
    case FORMAT_UTC64:
    case FORMAT_LOCAL64:
        return 8;
    default:
        return 0;
    }
}

bool isFloat(TmlFormat f)
{
    return f == FORMAT_FLOAT32 || f == FORMAT_FLOAT64;
}

std::string_view trimmed(std::string_view t)
{
    while (!t.empty() && TextNum::isSpace(t.front()))
        t.remove_prefix(1);
    while (!t.empty() && TextNum::isSpace(t.back()))
        t.remove_suffix(1);
    return t;
}

// A whole decimal integer (optional sign) of up to 64 bits of magnitude.
bool wholeInteger(std::string_view t, Int& out)
{
    bool negative = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        negative = t[0] == '-';
        t.remove_prefix(1);
    }
    // from_chars for an unsigned type takes no sign, so the sign is stripped by hand and a second
    // sign or leading space fails here; callers trim first. A magnitude above 64 bits fails in
    // from_chars, so results lie in -(2^64-1)..2^64-1 of the 128-bit Int.
    if (t.empty() || t[0] < '0' || t[0] > '9')
        return false;
    std::uint64_t magnitude = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), magnitude);
    if (r.ec != std::errc() || r.ptr != t.data() + t.size())
        return false;
    out = negative ? -Int(magnitude) : Int(magnitude);
    return true;
}

// A number read from a value: exact when it is an integer, else a double.
struct Number {
    bool exact = false;
    Int integer = 0;
    double real = 0;
    double asDouble() const { return exact ? static_cast<double>(integer) : real; }
};

// ---- tree node conversions ----
std::string toString(const ptree& node)
{
    return node.data();
}

bool toBool(const ptree& node)
{
    const auto t = trimmed(node.data());
    // Only "1" and "true" after trimming are true; "TRUE" or "yes" give false.
    return t == "1" || t == "true";
}

Number toNumber(const ptree& node)
{
    Number n;
    const auto t = trimmed(node.data());
    // An exact integer is tried first, so "12" stays exact while "12.5" goes to wholeDouble; text
    // that is neither gives a non-exact 0.
    if (wholeInteger(t, n.integer)) {
        n.exact = true;
        return n;
    }
    double d = 0;
    if (TextNum::wholeDouble(t, d))
        n.real = d;
    return n;
}

// ---- JSON conversions ----
std::string toString(const Value& v)
{
    switch (v.type()) {
    case Value::value_t::string:
        return v.get<std::string>();
    case Value::value_t::boolean:
        return v.get<bool>() ? "true" : "false";
    case Value::value_t::number_unsigned:
        return std::to_string(v.get<std::uint64_t>());
    case Value::value_t::number_integer:
        return std::to_string(v.get<std::int64_t>());
    case Value::value_t::number_float:
        // 17 significant digits, enough for a double to read back unchanged.
        return TextNum::general(v.get<double>(), 17);
    case Value::value_t::null:
        return "null";
    default:
        return std::string();
    }
}

bool toBool(const Value& v)
{
    switch (v.type()) {
    case Value::value_t::string: {
        const auto& s = v.get_ref<const std::string&>();
        // Any string other than exactly "false" or "0" is true, the empty string included.
        return !(s == "false" || s == "0");
    }
    case Value::value_t::boolean:
        return v.get<bool>();
    case Value::value_t::number_unsigned:
        // Only the low 32 bits count, so 4294967296 gives false.
        return static_cast<std::uint32_t>(v.get<std::uint64_t>()) != 0;
    case Value::value_t::number_integer:
        return static_cast<std::uint32_t>(v.get<std::int64_t>()) != 0;
    case Value::value_t::number_float:
        return v.get<double>() != 0;
    default:
        return false;
    }
}

Number toNumber(const Value& v)
{
    Number n;
    // Booleans and both integer kinds come out exact; floats, unreadable strings and other types
    // do not, the last two as real 0.
    switch (v.type()) {
    case Value::value_t::string: {
        const auto& s = v.get_ref<const std::string&>();
        if (wholeInteger(s, n.integer)) {
            n.exact = true;
        } else {
            double d = 0;
            if (TextNum::wholeDouble(s, d))
                n.real = d;
        }
        break;
    }
    case Value::value_t::boolean:
        n.exact = true;
        n.integer = v.get<bool>() ? 1 : 0;
        break;
    case Value::value_t::number_unsigned:
        n.exact = true;
        n.integer = v.get<std::uint64_t>();
        break;
    case Value::value_t::number_integer:
        n.exact = true;
        n.integer = v.get<std::int64_t>();
        break;
    case Value::value_t::number_float:
        n.real = v.get<double>();
        break;
    default:
        break;
    }
    return n;
}

// The byte of an enumeration value given as a number; false when its number does not fit.
bool toByte(const ptree& node, std::uint8_t& out)
{
    Int i = 0;
    out = 0;
    if (!wholeInteger(trimmed(node.data()), i))
        return true; // unreadable text: 0
    if (i < 0 || i > 255)
        return false;
    out = static_cast<std::uint8_t>(i);
    return true;
}

bool toByte(const Value& v, std::uint8_t& out)
{
    out = 0;
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        // A one-character string gives that character's code; an empty or longer string gives 0.
        if (s.size() == 1)
            out = static_cast<std::uint8_t>(s[0]);
        return true;
    }
    if (v.is_boolean()) {
        out = v.get<bool>() ? 1 : 0;
        return true;
    }
    if (v.is_number()) {
        const Number n = toNumber(v);
        // Fractions truncate toward zero, so 255.9 gives 255 and -0.5 gives 0; infinities, NaN and
        // magnitudes from 1e30 up map to -1 and are refused.
        const double d = n.exact ? 0 : std::trunc(n.real);
        const Int i = n.exact ? n.integer : (std::isfinite(d) && std::fabs(d) < 1e30 ? Int(d) : Int(-1));
        if (i < 0 || i > 255)
            return false;
        out = static_cast<std::uint8_t>(i);
    }
    return true;
}

// Inclusive bounds of the integer formats, each differential format sharing its base type's range;
// any other format returns false and leaves lo and hi as they were.
bool rangeOf(TmlFormat f, Int& lo, Int& hi)
{
    switch (f) {
    case FORMAT_UINT8:
    case FORMAT_DUINT8:
        lo = 0, hi = 255;
        return true;
    case FORMAT_INT8:
    case FORMAT_DINT8:
        lo = -128, hi = 127;
        return true;
    case FORMAT_UINT16:
    case FORMAT_DUINT16:
        lo = 0, hi = 65535;
        return true;
    case FORMAT_INT16:
    case FORMAT_DINT16:
        lo = -32768, hi = 32767;
        return true;
    case FORMAT_UINT32:
        lo = 0, hi = 0xFFFFFFFFll;
        return true;
    case FORMAT_INT32:
        lo = -2147483648ll, hi = 2147483647ll;
        return true;
    case FORMAT_UINT64:
        lo = 0, hi = Int(std::numeric_limits<std::uint64_t>::max());
        return true;
    case FORMAT_INT64:
        lo = Int(std::numeric_limits<std::int64_t>::min()),
        hi = Int(std::numeric_limits<std::int64_t>::max());
        return true;
    default:
        return false;
    }
}

// d rounded half away from zero; false when it is not finite or beyond any 64-bit format.
bool roundHalfAway(double d, Int& out)
{
    // 3.0e19 lies above the largest uint64 (about 1.8e19), so values that pass here still meet the
    // exact lo/hi check in addValue. Example: 2.5 gives 3 and -2.5 gives -3.
    if (!std::isfinite(d) || std::fabs(d) >= 3.0e19)
        return false;
    const double r = d >= 0 ? std::trunc(d + 0.5) : std::trunc(d - 0.5);
    out = static_cast<Int>(r);
    return true;
}

const boost::posix_time::ptime& epoch()
{
    static const boost::posix_time::ptime e(boost::gregorian::date(1970, 1, 1));
    return e;
}

bool readZone(const std::string& zone, int& hours, int& minutes, bool& negative)
{
    std::vector<std::string> pieces;
    std::size_t s = 0;
    // Splits on ':' and drops empty pieces, so "+05:30" gives "+05" and "30"; anything other than
    // two pieces returns false and the caller encodes 0.
    while (s <= zone.size()) {
        std::size_t e = zone.find(':', s);
        if (e == std::string::npos)
            e = zone.size();
        if (e > s)
            pieces.push_back(zone.substr(s, e - s));
        s = e + 1;
    }
    if (pieces.size() != 2)
        return false;
    std::string h = pieces[0];
    negative = !h.empty() && h[0] == '-';
    // from_chars for int takes '-' but not '+', so only a plus is stripped; "-00" parses as 0 and
    // negative keeps its sign.
    if (!h.empty() && h[0] == '+')
        h.erase(0, 1);
    auto r1 = std::from_chars(h.data(), h.data() + h.size(), hours);
    auto r2 = std::from_chars(pieces[1].data(), pieces[1].data() + pieces[1].size(), minutes);
    if (r1.ec != std::errc() || r1.ptr != h.data() + h.size() || r2.ec != std::errc() ||
        r2.ptr != pieces[1].data() + pieces[1].size())
        throw TbemException("BTmlBuilder: time zone is not a number");
    // Hours or minutes out of range become 0 instead of failing.
    if (hours < -12 || hours > 14)
        hours = 0;
    if (minutes < 0 || minutes > 59)
        minutes = 0;
    return true;
}
} // namespace

BTmlBuilder::BTmlBuilder() = default;

// mState points at this object's own state or at one held elsewhere; a copy of the former must
// point at its own copy, or it would write losses and last values into the original.
BTmlBuilder::BTmlBuilder(const BTmlBuilder& other)
    : mData(other.mData), mHeaders(other.mHeaders), mMaxChunkSize(other.mMaxChunkSize),
      mOwnState(other.mOwnState), mState(other.mState == &other.mOwnState ? &mOwnState : other.mState)
{
}

BTmlBuilder& BTmlBuilder::operator=(const BTmlBuilder& other)
{
    if (this != &other) {
        mData = other.mData;
        mHeaders = other.mHeaders;
        mMaxChunkSize = other.mMaxChunkSize;
        mOwnState = other.mOwnState;
        mState = other.mState == &other.mOwnState ? &mOwnState : other.mState;
    }
    return *this;
}

BTmlBuilder::~BTmlBuilder() = default;

void BTmlBuilder::addMsgHeader(std::uint32_t word1, std::uint32_t word2)
{
    // Both words go out little-endian, four bytes each.
    addValue(word1, 4, kAppend);
    addValue(word2, 4, kAppend);
}

std::size_t BTmlBuilder::calcChunkSize(std::uint16_t id, std::size_t length)
{
    // Example: id 300 with length 1000 needs 1000 + 2 + 2 + 4 = 1008 bytes; id 10 with length 3
    // needs 5.
    return length + 2 + (id >= 255 ? 2 : 0) + (length >= 255 ? 4 : 0);
}

bool BTmlBuilder::addChunkHeader(std::uint16_t id, std::size_t length, std::uint8_t& written,
                                 std::uint32_t position)
{
    written = 0;
    // Without headers only payloads are written, and written stays 0 so the payload starts at
    // position itself.
    if (!mHeaders)
        return true;
    const std::size_t size = calcChunkSize(id, length);
    // An oversized chunk writes nothing and counts one loss; the callers then write no payload
    // either.
    if (mMaxChunkSize != 0 && size > mMaxChunkSize) {
        btmlDebugOut(BTML_LOG_ERROR, kBTmlBuilderUnit, __LINE__,
                     "TmlEncoder::BTmlBuilder: Chunk (%i) size (%i) exceeds max (%i)", static_cast<int>(id),
                     static_cast<int>(size), static_cast<int>(mMaxChunkSize));
        ++mState->losses;
        return false;
    }
    // Each byte lands after the previous one, and written ends as the header length that callers
    // add to position.
    auto put = [&](std::uint8_t b) { written += addByte(b, toPosition(position, written)); };
    if (id >= 255) {
        put(0xFF);
        put(static_cast<std::uint8_t>(id & 0xFF));
        put(static_cast<std::uint8_t>(id >> 8));
    } else {
        put(static_cast<std::uint8_t>(id));
    }
    // 255 itself takes the long form, since a size byte of 0xFF announces a four-byte size.
    if (length >= 255) {
        put(0xFF);
        for (int i = 0; i < 4; ++i)
            put(static_cast<std::uint8_t>(static_cast<std::uint64_t>(length) >> (8 * i)));
    } else {
        put(static_cast<std::uint8_t>(length));
    }
    return true;
}

bool BTmlBuilder::addChunkHeader(std::uint16_t id, std::size_t length)
{
    std::uint8_t written = 0;
    return addChunkHeader(id, length, written, kAppend);
}

std::uint8_t BTmlBuilder::addValue(std::uint64_t value, std::uint8_t width, std::uint32_t position)
{
    // Little-endian: 0x0102 with width 2 writes 02 then 01; bits beyond width are dropped.
    for (std::uint8_t i = 0; i < width; ++i)
        addByte(static_cast<std::uint8_t>(value >> (8 * i)), toPosition(position, i));
    return width;
}

std::uint8_t BTmlBuilder::addByte(std::uint8_t byte, std::uint32_t position)
{
    // Any position at or past the end appends; otherwise the later bytes shift right by one.
    if (position >= mData.size())
        mData.push_back(byte);
    else
        mData.insert(mData.begin() + position, byte);
    return 1;
}

std::uint8_t BTmlBuilder::addByteChunk(std::uint16_t id, std::uint8_t byte, std::uint32_t position)
{
    std::uint8_t header = 0;
    if (!addChunkHeader(id, 1, header, position))
        return 0;
    return static_cast<std::uint8_t>(header + addByte(byte, toPosition(position, header)));
}

std::uint8_t BTmlBuilder::addValueChunk(std::uint16_t id, std::uint8_t width, std::uint64_t value,
                                        std::uint32_t position)
{
    std::uint8_t header = 0;
    if (!addChunkHeader(id, width, header, position))
        return 0;
    return static_cast<std::uint8_t>(header + addValue(value, width, toPosition(position, header)));
}

std::uint8_t BTmlBuilder::addFloatChunk(std::uint16_t id, std::uint8_t width, double value,
                                        std::uint32_t position)
{
    std::uint8_t header = 0;
    if (!addChunkHeader(id, width, header, position))
        return 0;
    std::uint64_t bits = 0;
    if (width == 4) {
        const float f = static_cast<float>(value);
        std::uint32_t b32 = 0;
        std::memcpy(&b32, &f, sizeof b32);
        bits = b32;
    } else {
        std::memcpy(&bits, &value, sizeof bits);
    }
    return static_cast<std::uint8_t>(header + addValue(bits, width, toPosition(position, header)));
}

std::uint32_t BTmlBuilder::addStringChunk(std::uint16_t id, const std::string& text, std::uint32_t position)
{
    std::uint8_t header = 0;
    // The length counts a terminating zero byte, so "ab" writes 3 payload bytes.
    if (!addChunkHeader(id, text.size() + 1, header, position))
        return 0;
    const std::uint32_t at = toPosition(position, header);
    if (at >= mData.size()) {
        mData.insert(mData.end(), text.begin(), text.end());
        mData.push_back(0);
    } else {
        mData.insert(mData.begin() + at, text.begin(), text.end());
        mData.insert(mData.begin() + at + static_cast<std::ptrdiff_t>(text.size()), std::uint8_t(0));
    }
    return header + static_cast<std::uint32_t>(text.size()) + 1;
}

void BTmlBuilder::addData(const std::vector<std::uint8_t>& bytes)
{
    mData.insert(mData.end(), bytes.begin(), bytes.end());
}

void BTmlBuilder::refuse(const PathDescriptor& d, const char* why)
{
    btmlDebugOut(BTML_LOG_ERROR, kBTmlBuilderUnit, __LINE__,
                 "TmlEncoder::BTmlBuilder: value for chunk (%i) refused: %s", static_cast<int>(d.mId), why);
    ++mState->losses;
}

// Returns bytes written, 0 when nothing was written or the header was refused. A query descriptor
// without a format gets an empty chunk; with headers, the placeholder writes nothing, and empty
// text for non-text formats or the nil marker for FORMAT_NONE writes an empty chunk.
std::size_t BTmlBuilder::add(const PathDescriptor* d, const ptree& node, std::uint32_t position)
{
    if (d == nullptr)
        return 0;
    std::uint8_t header = 0;
    if (d->mQuery && d->mFormat == FORMAT_UNDEFINED)
        return addChunkHeader(d->mId, 0, header, position) ? header : 0;
    const std::string& text = node.data();
    if (mHeaders) {
        if (text == TmlEncoder::PLACEHOLDER)
            return 0;
        if ((d->mFormat != FORMAT_UTF8 && text.empty()) ||
            (d->mFormat == FORMAT_NONE && text == TmlEncoder::NILVALUE))
            return addChunkHeader(d->mId, 0, header, position) ? header : 0;
    }
    return addValue(*d, node, position);
}

std::size_t BTmlBuilder::add(const PathDescriptor* d, const Value& value, std::uint32_t position)
{
    if (d == nullptr)
        return 0;
    std::uint8_t header = 0;
    if (d->mQuery && d->mFormat == FORMAT_UNDEFINED)
        return addChunkHeader(d->mId, 0, header, position) ? header : 0;
    // With headers a FORMAT_NONE item has no payload: null writes an empty chunk, any other value
    // nothing.
    if (mHeaders && d->mFormat == FORMAT_NONE) {
        if (value.is_null())
            return addChunkHeader(d->mId, 0, header, position) ? header : 0;
        return 0;
    }
    // Objects and arrays have no scalar payload and are skipped.
    if (value.is_object() || value.is_array())
        return 0;
    return addValue(*d, value, position);
}

bool BTmlBuilder::isNil(const ptree& node) const
{
    return node.data() == TmlEncoder::NILVALUE;
}

bool BTmlBuilder::isNil(const Value& value) const
{
    return value.is_null();
}

// A non-nillable item, or one with empty nil text outside UTF8, gets an empty node, which converts
// to "", false or 0.
ptree BTmlBuilder::getNilValue(const PathDescriptor& d, const ptree&) const
{
    if (d.mNillable && (!d.mNilValue.empty() || d.mFormat == FORMAT_UTF8))
        return ptree(d.mNilValue);
    return ptree();
}

// A non-nillable item keeps the value itself. Otherwise the nil text becomes a value of the item's
// type; a float32 nil beyond 3.4e38 becomes 0, and an integer nil that is unreadable or outside
// int64 becomes null, which converts to 0.
Value BTmlBuilder::getNilValue(const PathDescriptor& d, const Value& value) const
{
    if (!d.mNillable)
        return value;
    if (d.mFormat == FORMAT_UTF8)
        return Value(d.mNilValue);
    if (d.mNilValue.empty())
        return Value();
    if (d.mFormat == FORMAT_BOOL)
        return Value(d.mNilValue == "true");
    if (isFloat(d.mFormat)) {
        double v = 0;
        if (!TextNum::wholeDouble(d.mNilValue, v))
            return Value();
        return Value(d.mFormat == FORMAT_FLOAT32
                         ? static_cast<double>(static_cast<float>(std::fabs(v) > 3.4e38 ? 0 : v))
                         : v);
    }
    Int i = 0;
    if (!wholeInteger(d.mNilValue, i) || i < Int(std::numeric_limits<std::int64_t>::min()) ||
        i > Int(std::numeric_limits<std::int64_t>::max()))
        return Value();
    return Value(static_cast<std::int64_t>(i));
}

template <typename V>
std::uint32_t BTmlBuilder::addValue(const PathDescriptor& d, const V& original, std::uint32_t position)
{
    // A nil value is swapped for the descriptor's nil value before conversion; the encode modifier
    // and the last-value record apply to real values only.
    const bool nil = isNil(original);
    const V value = nil ? getNilValue(d, original) : original;
    const std::uint8_t width = getTypeSize(&d);
    const bool modifier = !nil && d.mEncodeModifier.isInitialized();

    switch (d.mFormat) {
    case FORMAT_UTF8:
        return addStringChunk(d.mId, toString(value), position);
    case FORMAT_BOOL:
        return addByteChunk(d.mId, toBool(value) ? 1 : 0, position);
    case FORMAT_ENUM: {
        // Enumeration names are looked up first; only text that is no name is read as a byte
        // number.
        auto it = d.mEnumValues.find(toString(value));
        if (it != d.mEnumValues.end())
            return addByteChunk(d.mId, it->second, position);
        std::uint8_t byte = 0;
        if (!toByte(value, byte)) {
            refuse(d, "outside the range of an enumeration byte");
            return 0;
        }
        return addByteChunk(d.mId, byte, position);
    }
    case FORMAT_FLOAT32:
    case FORMAT_FLOAT64: {
        double v = toNumber(value).asDouble();
        // Recorded before the modifier runs, so differences against this id use the unmodified
        // value.
        if (!nil)
            mState->lastValues[d.mId] = v;
        if (modifier && !d.mEncodeModifier.tryEval(v, v)) {
            refuse(d, "the encoding modifier failed");
            return 0;
        }
        // Only finite values are range-checked; infinity and NaN are written as they are.
        if (d.mFormat == FORMAT_FLOAT32 && std::isfinite(v) && std::fabs(v) > 3.4028234663852886e+38) {
            refuse(d, "outside the range of float32");
            return 0;
        }
        return addFloatChunk(d.mId, width, v, position);
    }
    case FORMAT_TIME64:
    case FORMAT_UTC32:
    case FORMAT_UTC64:
    case FORMAT_LOCAL64: {
        std::uint64_t t = 0;
        // Conversion errors, an out-of-range time among them, become a refusal instead of leaving
        // this call.
        try {
            t = iso8601TimeConversion(toString(value), d.mFormat);
        } catch (const std::exception& e) {
            refuse(d, e.what());
            return 0;
        }
        if (!nil)
            mState->lastValues[d.mId] = static_cast<double>(t);
        return addValueChunk(d.mId, width, t, position);
    }
    default:
        break;
    }
    // The remaining formats without a width write nothing.
    if (width == 0)
        return 0;

    Int lo = 0;
    Int hi = 0;
    rangeOf(d.mFormat, lo, hi);
    Number n = toNumber(value);
    const PathDescriptor* reference = d.mpReference;
    // For a differential item whose reference is a time, a value that is neither an exact integer
    // nor a nonzero number, such as time text, is parsed as a time in the reference's format.
    if (isDifferentialFormat(d.mFormat) && reference != nullptr && isTimeFormat(reference->mFormat) &&
        !n.exact && n.real == 0) {
        // A difference to a time is given as the time itself.
        try {
            n.exact = true;
            n.integer = iso8601TimeConversion(toString(value), reference->mFormat);
        } catch (const std::exception& e) {
            refuse(d, e.what());
            return 0;
        }
    }
    // When differences are on, last value 1000 under the reference id and current value 1015
    // encode 15; with no earlier value the absolute value is written. The absolute value is then
    // stored under this item's own id.
    if (!nil && isDifferentialFormat(d.mFormat) && mState->differences) {
        const double absolute = n.asDouble();
        const std::uint16_t key = reference != nullptr ? reference->mId : d.mId;
        auto base = mState->lastValues.find(key);
        if (base != mState->lastValues.end()) {
            // The subtraction stays exact only when the base is itself integral and well within 64
            // bits; otherwise it is done in doubles.
            if (n.exact && base->second == std::trunc(base->second) && std::fabs(base->second) < 9.0e18)
                n.integer -= static_cast<Int>(base->second);
            else {
                n.exact = false;
                n.real = absolute - base->second;
            }
        }
        mState->lastValues[d.mId] = absolute;
    } else if (!nil) {
        mState->lastValues[d.mId] = n.asDouble();
    }
    Int r = 0;
    if (modifier) {
        double v = n.asDouble();
        if (!d.mEncodeModifier.tryEval(v, v)) {
            refuse(d, "the encoding modifier failed");
            return 0;
        }
        if (!roundHalfAway(v, r)) {
            refuse(d, "outside the range of its format");
            return 0;
        }
    } else if (n.exact) {
        r = n.integer;
    } else if (!roundHalfAway(n.real, r)) {
        refuse(d, "outside the range of its format");
        return 0;
    }
    // Example: UINT8 with 256 is refused; INT8 with -1.4 rounds to -1 and is written as byte 0xFF.
    if (r < lo || r > hi) {
        refuse(d, "outside the range of its format");
        return 0;
    }
    // Negative values go out in two's complement: INT16 -2 writes FE FF.
    return addValueChunk(d.mId, width, static_cast<std::uint64_t>(r), position);
}

// Instantiated for tree nodes and JSON values, the two input kinds the add overloads pass.
template std::uint32_t BTmlBuilder::addValue<ptree>(const PathDescriptor&, const ptree&, std::uint32_t);
template std::uint32_t BTmlBuilder::addValue<Value>(const PathDescriptor&, const Value&, std::uint32_t);

// Splits the text into date and time, an optional fraction and a zone; the clock part is read as
// seconds since the Unix epoch, and the format decides how zone and milliseconds are packed.
std::uint64_t BTmlBuilder::iso8601TimeConversion(const std::string& text, TmlFormat format) const
{
    // A '+' anywhere starts the zone; a '-' does so only from index 19 on, past the dashes of the
    // date. Without either the zone is "+00:00".
    std::size_t sign = text.find('+');
    if (sign == std::string::npos && text.size() > 19)
        sign = text.find('-', 19);
    std::string dateTime = sign != std::string::npos ? text.substr(0, sign) : text;
    const std::string zone = sign != std::string::npos ? text.substr(sign) : "+00:00";

    std::uint64_t ms = 0;
    const std::size_t dot = dateTime.find('.');
    if (dot != std::string::npos) {
        // Milliseconds: the first three digits of the fraction, scaled; further digits are cut.
        const std::string fraction = dateTime.substr(dot + 1);
        std::size_t digits = 0;
        while (digits < fraction.size() && digits < 3 && fraction[digits] >= '0' && fraction[digits] <= '9')
            ++digits;
        // Only an all-digit fraction counts: ".5" gives 500 ms, ".1234" gives 123 and ".5x" gives
        // 0.
        bool allDigits = !fraction.empty();
        for (char c : fraction)
            allDigits = allDigits && c >= '0' && c <= '9';
        if (allDigits) {
            for (std::size_t i = 0; i < 3; ++i)
                ms = ms * 10 + (i < digits ? static_cast<std::uint64_t>(fraction[i] - '0') : 0);
        }
        dateTime.erase(dot);
    }
    // Text shorter than a full date and time encodes as 0 without a refusal.
    if (dateTime.size() < 19)
        return 0;
    // Dropping '-', ':' and '/' turns the extended form into the basic ISO form that
    // from_iso_string reads.
    std::string basic;
    for (char c : dateTime)
        if (c != '-' && c != ':' && c != '/')
            basic += c;
    const boost::posix_time::ptime t = boost::posix_time::from_iso_string(basic);
    if (t.is_special())
        throw TbemException("time text is not a date and time");
    const std::int64_t seconds = (t - epoch()).total_seconds();

    int hours = 0;
    int minutes = 0;
    bool negative = false;
    switch (format) {
    // The zone does not shift the seconds; it is stored beside them: hours in bits 48-63, minutes
    // in 32-47, seconds in the low 32.
    case FORMAT_TIME64: {
        if (!readZone(zone, hours, minutes, negative))
            return 0;
        if (seconds < 0 || seconds > 0xFFFFFFFFll)
            throw TbemException("time outside the range of time64");
        // A zone between -00:59 and -00:01 keeps its sign in the minutes.
        const int signedMinutes = (hours == 0 && negative) ? -minutes : minutes;
        return (static_cast<std::uint64_t>(static_cast<std::uint16_t>(hours)) << 48) |
               (static_cast<std::uint64_t>(static_cast<std::uint16_t>(signedMinutes)) << 32) |
               static_cast<std::uint32_t>(seconds);
    }
    // UTC32 and UTC64 ignore the zone; UTC64 counts microseconds, the milliseconds adding
    // thousands.
    case FORMAT_UTC32:
        if (seconds < 0 || seconds > 0xFFFFFFFFll)
            throw TbemException("time outside the range of utc32");
        return static_cast<std::uint64_t>(seconds);
    case FORMAT_UTC64:
        if (seconds < 0 || seconds > 18000000000000ll)
            throw TbemException("time outside the range of utc64");
        return static_cast<std::uint64_t>(seconds) * 1000000u + ms * 1000u;
    case FORMAT_LOCAL64: {
        if (!readZone(zone, hours, minutes, negative))
            return 0;
        if (seconds < 0 || seconds > 72000000000000ll)
            throw TbemException("time outside the range of local64");
        // The zone in quarter hours: "+05:30" gives 22, "-03:30" gives -14 and "-00:30" gives -2,
        // stored as a signed top byte.
        const int quarter = minutes / 15;
        const int zoneQuarters =
            (hours > 0 || (hours == 0 && !negative)) ? hours * 4 + quarter : hours * 4 - quarter;
        // The seconds bound keeps the millisecond count below 2^56, so the mask drops nothing.
        const std::uint64_t count =
            (static_cast<std::uint64_t>(seconds) * 1000u + ms) & 0x00FFFFFFFFFFFFFFull;
        return (static_cast<std::uint64_t>(static_cast<std::uint8_t>(static_cast<std::int8_t>(zoneQuarters)))
                << 56) |
               count;
    }
    default:
        return 0;
    }
}

} // namespace BTML
