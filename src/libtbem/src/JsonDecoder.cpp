// JSON decoder, first half: one value chunk (or group member) becomes one typed JSON value.
#include "libtbem/src/JsonDecoder.h"

#include "libtbem/src/BTML.h"
#include "libtbem/src/BtmlLog.h"
#include "libtbem/src/TextNum.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

namespace BTML
{

namespace
{
const char* const kJsonDecoderUnit = "libtbem/src/JsonDecoder";

using Util::Json::Value;

bool isBaseNumerical(TmlFormat f)
{
    switch (f) {
    case FORMAT_UINT8:
    case FORMAT_UINT16:
    case FORMAT_UINT32:
    case FORMAT_UINT64:
    case FORMAT_INT8:
    case FORMAT_INT16:
    case FORMAT_INT32:
    case FORMAT_INT64:
    case FORMAT_FLOAT32:
    case FORMAT_FLOAT64:
        return true;
    default:
        return isTimeFormat(f);
    }
}

// A double as an unsigned 64-bit count without an out-of-range conversion.
std::uint64_t toCount(double v)
{
    if (!(v > 0))
        return 0;
    if (v >= 18446744073709551615.0)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

std::int64_t toInt64(double v)
{
    if (std::isnan(v))
        return 0;
    if (v >= 9223372036854775807.0)
        return std::numeric_limits<std::int64_t>::max();
    if (v <= -9223372036854775808.0)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// Rounds to `precision` decimals the way a fixed-notation text of the value reads back.
double roundTo(double v, std::uint8_t precision)
{
    const std::string text = TextNum::fixed(v, precision);
    double out = v;
    if (!TextNum::wholeDouble(text, out))
        return v;
    return out;
}

template <typename T> Value toJsonValue(T v)
{
    if constexpr (std::is_same_v<T, bool>)
        return Value(v);
    else if constexpr (std::is_floating_point_v<T>)
        return Value(static_cast<double>(v));
    else if constexpr (std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>)
        return Value(static_cast<std::uint64_t>(v));
    else
        return Value(static_cast<std::int64_t>(v));
}

template <typename T> std::string nilText(T v)
{
    if constexpr (std::is_same_v<T, bool>)
        return v ? "1" : "0";
    else
        return std::to_string(
            static_cast<std::conditional_t<std::is_signed_v<T>, long long, unsigned long long>>(v));
}

class NilTextUnreadable
{
};
} // namespace

JsonDecoder::JsonDecoder(std::weak_ptr<TmlDescriptor> descriptorSet) : DecoderBase(std::move(descriptorSet))
{
    TmlParser::findArrays(mDescriptorSet, mArrays);
}

JsonDecoder::~JsonDecoder() = default;

bool JsonDecoder::handleDescriptor(const std::uint8_t* data, std::uint32_t size)
{
    auto set = mDescriptorSet.lock();
    if (!set)
        return false;
    if (!set->parseDescriptor(data, size))
        return false;
    mArraysStale = true;
    return true;
}

std::uint32_t JsonDecoder::addGroup(const PathDescriptor& descriptor, const std::uint8_t* data,
                                    std::int32_t length, std::uint32_t available)
{
    if (length == 0)
        return 0;
    auto set = mDescriptorSet.lock();
    if (!set)
        return 0;
    startGroupWalk(available);
    GroupScope scope(*this);
    std::uint32_t offset = 0;
    for (std::uint16_t memberId : descriptor.mGroupIds) {
        if (!groupWalkAllowed())
            return available;
        auto member = set->getDescriptorShared(memberId);
        const std::uint32_t left = offset < available ? available - offset : 0;
        offset += addChunk(member.get(), data != nullptr ? data + offset : nullptr, -1, left);
        if (length != -1 && offset > static_cast<std::uint32_t>(length))
            return static_cast<std::uint32_t>(length);
    }
    return offset;
}

std::uint32_t JsonDecoder::addChunk(const PathDescriptor* descriptor, const std::uint8_t* data,
                                    std::int32_t length, std::uint32_t available)
{
    if (mArraysStale) {
        TmlParser::findArrays(mDescriptorSet, mArrays);
        mArraysStale = false;
    }
    if (descriptor == nullptr)
        return 0;
    if (!descriptor->mGroupIds.empty())
        return addGroup(*descriptor, data, length, available);

    const PathDescriptor* placed = descriptor->mpReference != nullptr ? descriptor->mpReference : descriptor;
    bool repeat = placed->mRepeat;
    std::size_t repeatPos = placed->mRepeatPos;

    // The descriptor's own path unless an open block path has to be replaced in a copy.
    const std::string* pathRef = &placed->mPath;
    std::string resolved;
    if (!descriptor->mTagCloser && !mOpenBlocks.empty()) {
        resolved = placed->mPath;
        pathRef = &resolved;
        std::string& path = resolved;
        for (auto it = mOpenBlocks.rbegin(); it != mOpenBlocks.rend(); ++it) {
            const std::string& full = it->first;
            const std::string& prefix = it->second;
            if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0 ||
                path[prefix.size()] != '.')
                break;
            if (path.size() - prefix.size() + full.size() > 8192)
                break;
            path.replace(0, prefix.size(), full);
            if (repeat) {
                if (repeatPos < prefix.size()) {
                    repeat = false;
                    repeatPos = 0;
                } else {
                    repeatPos += full.size() - prefix.size();
                }
            }
        }
    }
    const bool tooManyBlocks = descriptor->mBlockOpen && mOpenBlocks.size() >= kMaxOpenBlocks;
    if (descriptor->mBlockOpen && !tooManyBlocks)
        mOpenBlocks.emplace_back(placed->mPath, placed->mBlockPath);

    std::uint32_t used = 0;
    bool skip = false;
    Value value = getValueFromChunk(*descriptor, data, length, available, used, skip);
    if (skip)
        return used;
    if (tooManyBlocks) {
        btmlDebugOut(BTML_LOG_INFO, kJsonDecoderUnit, __LINE__,
                     "JsonDecoder::addChunk: more than %u blocks open, chunk of id %d skipped",
                     static_cast<unsigned>(kMaxOpenBlocks), static_cast<int>(descriptor->mId));
        return used;
    }

    if (descriptor->mTagCloser) {
        if (mOpenBlocks.empty())
            return used;
        std::uint64_t raw = 0;
        if (value.is_number_unsigned())
            raw = value.get<std::uint64_t>();
        else if (value.is_number_integer())
            raw = static_cast<std::uint64_t>(value.get<std::int64_t>());
        else {
            btmlDebugOut(BTML_LOG_INFO, kJsonDecoderUnit, __LINE__,
                         "JsonDecoder::addChunk: closer value of id %d is not an integer, chunk skipped",
                         static_cast<int>(descriptor->mId));
            return used;
        }
        for (unsigned n = static_cast<std::uint16_t>(raw); n > 0 && !mOpenBlocks.empty(); --n)
            mOpenBlocks.pop_back();
        return used;
    }

    const std::string& path = *pathRef;
    std::size_t depth = 0;
    for (std::size_t i = 0; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '.')
            ++depth;
    if (depth > kMaxPathDepth) {
        btmlDebugOut(BTML_LOG_INFO, kJsonDecoderUnit, __LINE__,
                     "JsonDecoder::addChunk: element path of id %d is too deep, chunk skipped",
                     static_cast<int>(descriptor->mId));
        return used;
    }
    place(std::move(value), path, repeat, repeatPos, descriptor->mBlockOpen);
    return used;
}

Value JsonDecoder::getValueFromChunk(const PathDescriptor& d, const std::uint8_t* data, std::int32_t length,
                                     std::uint32_t available, std::uint32_t& used, bool& skip)
{
    const PathDescriptor& nilSource = d.mpReference != nullptr ? *d.mpReference : d;

    auto numeric = [&](auto typeTag) -> Value {
        using T = decltype(typeTag);
        if (data == nullptr)
            return Value();
        const std::uint32_t count =
            length == -1 ? getFormatSize(d.mFormat) : static_cast<std::uint32_t>(length);
        used = count;
        if (length == -1 && available < count) {
            // A group member cut off by the end of the chunk: nothing more is read.
            used = available;
            skip = true;
            return Value();
        }
        const std::uint32_t n =
            std::min<std::uint32_t>({count, static_cast<std::uint32_t>(sizeof(T)), available});
        std::uint64_t bits = 0;
        for (std::uint32_t i = n; i-- > 0;)
            bits = (bits << 8) | data[i];
        T v{};
        if constexpr (std::is_same_v<T, bool>) {
            v = (bits & 1u) != 0;
        } else if constexpr (std::is_same_v<T, float>) {
            const auto b32 = static_cast<std::uint32_t>(bits);
            std::memcpy(&v, &b32, sizeof v);
        } else if constexpr (std::is_same_v<T, double>) {
            std::memcpy(&v, &bits, sizeof v);
        } else if constexpr (std::is_signed_v<T>) {
            // Only bytes actually read carry a sign.
            if (n == sizeof(T))
                v = static_cast<T>(static_cast<std::make_unsigned_t<T>>(bits));
            else
                v = static_cast<T>(bits);
        } else {
            v = static_cast<T>(bits);
        }

        const double raw = static_cast<double>(v);
        double x = raw;
        bool modified = false;
        bool haveWorking = false;
        Value working;
        if (d.mDecodeModifier.isInitialized()) {
            if (!d.mDecodeModifier.tryEval(raw, x))
                return Value(); // a failed modifier leaves the value missing
            modified = true;
        }
        if (d.mPrecision != 255) {
            x = roundTo(x, d.mPrecision);
            modified = true;
        }
        if (modified) {
            working = Value(x);
            haveWorking = true;
        }
        const double number = modified ? x : raw;
        if (isTimeFormat(d.mFormat)) {
            const std::uint64_t c = modified ? toCount(x) : static_cast<std::uint64_t>(bits);
            working = Value(DecoderBase::iso8601TimeConversion(c, d.mFormat));
            haveWorking = true;
        }
        std::uint8_t enumKey = 0;
        if (d.mFormat == FORMAT_ENUM) {
            enumKey = static_cast<std::uint8_t>(toInt64(number));
            auto it = d.mEnumNames.find(enumKey);
            if (it != d.mEnumNames.end()) {
                working = Value(it->second);
                haveWorking = true;
            }
        }
        double recorded = number;
        if (isDifferentialFormat(d.mFormat)) {
            const PathDescriptor& base = d.mpReference != nullptr ? *d.mpReference : d;
            auto last = mLastValues.find(base.mId);
            if (last != mLastValues.end()) {
                double sum = last->second + number;
                std::uint8_t precision = 255;
                if (auto set = mDescriptorSet.lock()) {
                    if (auto registered = set->getDescriptorShared(base.mId))
                        precision = registered->mPrecision;
                }
                if (precision != 255)
                    sum = roundTo(sum, precision);
                if (sum == 0)
                    sum = 0.0; // a rounded sum of -0.0 shows as 0
                if (isTimeFormat(base.mFormat))
                    working = Value(DecoderBase::iso8601TimeConversion(toCount(sum), base.mFormat));
                else
                    working = Value(sum);
                haveWorking = true;
                // Without a reference the sum runs on: each delta adds to the previous value.
                if (d.mpReference == nullptr)
                    recorded = sum;
            }
        }
        if (isBaseNumerical(d.mFormat) || isDifferentialFormat(d.mFormat))
            mLastValues[d.mId] = recorded;

        bool nil = false;
        if (nilSource.mNillable) {
            if constexpr (std::is_same_v<T, float>) {
                double nilNumber = 0;
                if (!TextNum::wholeDouble(nilSource.mNilValue, nilNumber))
                    throw NilTextUnreadable();
                const float nf = static_cast<float>(std::fabs(nilNumber) > 3.4e38 ? 0 : nilNumber);
                nil = std::fabs(static_cast<double>(v) - static_cast<double>(nf)) <= 1.1920929e-7;
            } else if constexpr (std::is_same_v<T, double>) {
                double nilNumber = 0;
                if (!TextNum::wholeDouble(nilSource.mNilValue, nilNumber))
                    throw NilTextUnreadable();
                nil = std::fabs(v - nilNumber) < 2.220446049250313e-16;
            } else {
                nil = nilText(v) == nilSource.mNilValue;
            }
        } else if (d.mFormat == FORMAT_ENUM) {
            nil = d.mEnumNames.find(enumKey) == d.mEnumNames.end();
        }
        if (nil)
            return Value();
        if (haveWorking)
            return working;
        return toJsonValue(v);
    };

    try {
        switch (d.mFormat) {
        case FORMAT_BOOL:
            return numeric(bool{});
        case FORMAT_UINT8:
        case FORMAT_DUINT8:
        case FORMAT_ENUM:
            return numeric(std::uint8_t{});
        case FORMAT_UINT16:
        case FORMAT_DUINT16:
            return numeric(std::uint16_t{});
        case FORMAT_UINT32:
        case FORMAT_UTC32:
            return numeric(std::uint32_t{});
        case FORMAT_UINT64:
        case FORMAT_TIME64:
        case FORMAT_UTC64:
        case FORMAT_LOCAL64:
            return numeric(std::uint64_t{});
        case FORMAT_INT8:
        case FORMAT_DINT8:
            return numeric(std::int8_t{});
        case FORMAT_INT16:
        case FORMAT_DINT16:
            return numeric(std::int16_t{});
        case FORMAT_INT32:
            return numeric(std::int32_t{});
        case FORMAT_INT64:
            return numeric(std::int64_t{});
        case FORMAT_FLOAT32:
            return numeric(float{});
        case FORMAT_FLOAT64:
            return numeric(double{});
        case FORMAT_UTF8: {
            if (data == nullptr || length == 0) {
                used = 0;
                return Value();
            }
            std::string text;
            if (length == -1) {
                const void* zero = std::memchr(data, 0, available);
                const std::size_t len =
                    zero != nullptr ? static_cast<const std::uint8_t*>(zero) - data : available;
                text.assign(reinterpret_cast<const char*>(data), len);
                used = static_cast<std::uint32_t>(zero != nullptr ? len + 1 : len);
            } else {
                const std::uint32_t len = std::min(static_cast<std::uint32_t>(length) - 1, available);
                text.assign(reinterpret_cast<const char*>(data), len);
                used = len + 1;
            }
            if (nilSource.mNillable && text == nilSource.mNilValue)
                return Value();
            return Value(std::move(text));
        }
        default:
            return Value();
        }
    } catch (const NilTextUnreadable&) {
        btmlDebugOut(BTML_LOG_INFO, kJsonDecoderUnit, __LINE__,
                     "JsonDecoder::getValueFromChunk: nil text of id %d is not a number, chunk skipped",
                     static_cast<int>(nilSource.mId));
        skip = true;
        return Value();
    } catch (...) {
        btmlDebugOut(BTML_LOG_DEBUG, kJsonDecoderUnit, __LINE__,
                     "JsonDecoder::getValueFromChunk: Failed to get value for path %s", d.mPath.c_str());
        return Value();
    }
}

} // namespace BTML
