// JSON decoder, first half: one value chunk (or group member) becomes one typed JSON value.
#include "libtbem/src/JsonDecoder.h"

#include "libtbem/src/BTML.h"
#include "libtbem/src/BtmlLog.h"
#include "libtbem/src/TextNum.h"

#include <array>
#include <bit>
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
// Unit name passed with each log line of this file.
const char* const kJsonDecoderUnit = "libtbem/src/JsonDecoder";

using Scalar = JsonPackedDocument::Scalar;
using Packed = JsonPackedDocument;

// Plain integer, float and time formats. traitsOf uses this, together with the differential check,
// to decide which values are recorded for later differentials.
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

// What the value reader asks of a format, looked up once per format instead of per value.
struct FormatTraits {
    // Bytes a group member of this format takes, from getFormatSize.
    std::uint8_t size = 0;
    bool time = false;
    bool differential = false;
    bool recorded = false; // its value is kept for differentials that add to it
};

// The table covers the format values 0 through FORMAT_UTF8; any larger value gets kUnknownFormat.
constexpr std::uint32_t kFormatCount = FORMAT_UTF8 + 1;

FormatTraits traitsOf(TmlFormat f)
{
    FormatTraits t;
    t.size = DecoderBase::getFormatSize(f);
    t.time = isTimeFormat(f);
    t.differential = isDifferentialFormat(f);
    t.recorded = isBaseNumerical(f) || t.differential;
    return t;
}

// Filled once during static initialisation, so each value read costs only an index.
const std::array<FormatTraits, kFormatCount> kFormatTraits = [] {
    std::array<FormatTraits, kFormatCount> all{};
    for (std::uint32_t i = 0; i < kFormatCount; ++i)
        all[i] = traitsOf(static_cast<TmlFormat>(i));
    return all;
}();

const FormatTraits kUnknownFormat{}; // no size, neither time nor differential

inline const FormatTraits& formatTraits(TmlFormat f)
{
    // An unknown format has size 0, so a group member of it reads zero bytes.
    return f < kFormatCount ? kFormatTraits[f] : kUnknownFormat;
}

// A double as an unsigned 64-bit count without an out-of-range conversion.
std::uint64_t toCount(double v)
{
    // The negated comparison also sends NaN to 0, along with zero and negatives.
    if (!(v > 0))
        return 0;
    // As a double this constant is 2^64, so every value below it converts without overflow.
    if (v >= 18446744073709551615.0)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

std::int64_t toInt64(double v)
{
    // NaN gives 0. The bounds are the doubles 2^63 and -2^63, so values between them convert in
    // range and values outside saturate.
    if (std::isnan(v))
        return 0;
    if (v >= 9223372036854775807.0)
        return std::numeric_limits<std::int64_t>::max();
    if (v <= -9223372036854775808.0)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// Rounds to `precision` decimals the way a fixed-notation text of the value reads back. A
// whole number below 2^53 reads back as itself.
double roundTo(double v, std::uint8_t precision)
{
    // Whole numbers below 2^53 are exact in a double, so rounding leaves them as they are. For
    // example, 42.0 returns at once, while 2.5 goes on.
    if (std::fabs(v) < 9007199254740992.0 && static_cast<double>(static_cast<std::int64_t>(v)) == v)
        return v;
    // Infinities and NaN go through the text form; when that text does not read back as a number,
    // v is kept.
    if (!std::isfinite(v)) {
        const std::string text = TextNum::fixed(v, precision);
        double out = v;
        if (!TextNum::wholeDouble(text, out))
            return v;
        return out;
    }
    double out = v;
    // fixedRounded is tried first. The fallback prints fixed-point text and reads it back, so
    // 1.005 at precision 2 prints as "1.00" (the stored binary value lies below 1.005) and becomes
    // 1.0. A failed print or read-back returns v.
    if (JsonPackedDocument::fixedRounded(v, precision, out))
        return out;
    // A double below 2^1024 has at most 309 integer digits; 255 decimals at most.
    char buf[330 + 256];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision);
    out = v;
    if (r.ec != std::errc() || !TextNum::wholeDouble(std::string_view(buf, r.ptr - buf), out))
        return v;
    return out;
}

template <typename T> Scalar toScalar(T v)
{
    // bool and floating types keep their kind. Only 32- and 64-bit unsigned values become
    // unsigned; 8- and 16-bit unsigned values fit the signed kind.
    if constexpr (std::is_same_v<T, bool>)
        return Packed::boolean(v);
    else if constexpr (std::is_floating_point_v<T>)
        return Packed::real(static_cast<double>(v));
    else if constexpr (std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>)
        return Packed::unsignedInteger(static_cast<std::uint64_t>(v));
    else
        return Packed::integer(static_cast<std::int64_t>(v));
}

// The decimal text of an integer (bool: 0 or 1) equals `nil`, without making the text.
template <typename T> bool equalsNilText(T v, const std::string& nil)
{
    // 24 bytes hold any 64-bit decimal with its sign; a bool needs one character.
    char buf[24];
    if constexpr (std::is_same_v<T, bool>) {
        buf[0] = v ? '1' : '0';
        return nil.size() == 1 && nil[0] == buf[0];
    } else {
        using Wide = std::conditional_t<std::is_signed_v<T>, long long, unsigned long long>;
        const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<Wide>(v));
        // The match is exact text, not numeric: -1 matches "-1" but not "-01" or " -1".
        return nil.size() == static_cast<std::size_t>(r.ptr - buf) &&
               nil.compare(0, nil.size(), buf, nil.size()) == 0;
    }
}

// Thrown by readNumber when a float nil text is not a number, so that valueFailed can skip the
// chunk instead of placing an empty value.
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
    // The caches are dropped before parsing, even when the parse fails. mArraysStale is set only
    // on success, so the next addChunk also refreshes the arrays.
    descriptorsChanged();
    if (!set->parseDescriptor(data, size))
        return false;
    mArraysStale = true;
    return true;
}

void JsonDecoder::descriptorsChanged()
{
    mPlacements.clear();
    mResolvedPlacements.clear();
    mPrecisions.clear();
}

std::uint8_t JsonDecoder::lookUpBasePrecision(std::uint16_t id)
{
    // 255 means no precision, which is also what an id absent from the set gets. The value stays
    // cached per id until descriptorsChanged.
    std::uint8_t precision = 255;
    if (auto set = mDescriptorSet.lock()) {
        if (auto registered = set->getDescriptorShared(id))
            precision = registered->mPrecision;
    }
    if (id >= mPrecisions.size())
        mPrecisions.resize(std::size_t(id) + 1, -1);
    mPrecisions[id] = precision;
    return precision;
}

std::uint32_t JsonDecoder::addChunk(const PathDescriptor* descriptor, const std::uint8_t* data,
                                    std::int32_t length, std::uint32_t available)
{
    // Arrays are refreshed on the first chunk after a successful descriptor chunk, and the
    // placement caches are dropped with them.
    if (mArraysStale) {
        TmlParser::findArrays(mDescriptorSet, mArrays);
        mArraysStale = false;
        descriptorsChanged();
    }
    if (descriptor == nullptr)
        return 0;
    // A descriptor with member ids is a group: its members are decoded in turn from this data.
    if (!descriptor->mGroupIds.empty())
        return addGroup(*descriptor, data, length, available);
    // Any open block may change the path, and openers and closers change the block stack, so these
    // chunks take the longer path.
    if (!mOpenBlocks.empty() || descriptor->mBlockOpen || descriptor->mTagCloser)
        return addChunkWithBlocks(descriptor, data, length, available);

    return addPlainChunk(*descriptor, data, length, available);
}

std::uint32_t JsonDecoder::addPlainChunk(const PathDescriptor& d, const std::uint8_t* data,
                                         std::int32_t length, std::uint32_t available)
{
    // No block is open and the chunk opens or closes none: the descriptor's own placement.
    std::uint32_t used = 0;
    bool skip = false;
    const Scalar value = getValueFromChunk(d, data, length, available, used, skip);
    if (skip)
        return used;
    return placeValue(d, value, used);
}

inline void JsonDecoder::place(const Scalar& value, const Placement& placement)
{
    std::uint32_t node = Packed::kRoot;
    bool created = false;
    // If the previous placement reached its node by the same walk with direct steps, and this one
    // opens no element, that node is reused without stepping from the root.
    if (placement.walk == mWalk && !placement.opensElements) {
        node = mWalkNode;
    } else {
        bool direct = true;
        for (const PlacementStep& step : placement.steps)
            node = getNode(node, step.name, step.arrayLevel, step.newElement, created, direct);
        // A step that was not direct turns reuse off for the next value.
        mWalk = direct ? placement.walk : 0;
        mWalkNode = node;
    }
    if (!placement.stores)
        return;
    Packed& doc = mPacked;
    // On an object node the leaf member is set in place, replacing an earlier value of the same
    // name.
    if (!placement.leafNewElement && doc.isObject(node)) {
        // What addValueToJson does here: the member is set; the node stays an object.
        const std::uint32_t member = doc.find(node, placement.leaf);
        if (member == Packed::kNone)
            doc.addMember(node, placement.leaf, value);
        else
            doc.set(member, value);
        return;
    }
    addValueToJson(value, node, placement.leaf, placement.leafArrayLevel, placement.leafNewElement, created);
    // Once the node is no longer an object, the reused node can no longer be trusted, so reuse is
    // turned off.
    if (!doc.isObject(node))
        mWalk = 0;
}

inline std::uint32_t JsonDecoder::placeValue(const PathDescriptor& d, const Scalar& value, std::uint32_t used)
{
    const PathDescriptor* descriptor = &d;
    // The cached entry counts only when it was made for this very descriptor; a descriptor
    // replaced under the same id misses and is placed again.
    const Placement& placement =
        descriptor->mId < mPlacements.size() && mPlacements[descriptor->mId].descriptor == descriptor
            ? mPlacements[descriptor->mId]
            : descriptorPlacement(*descriptor);
    // A path too deep is logged and skipped, but its bytes still count as used so the caller moves
    // past them.
    if (placement.tooDeep) {
        btmlDebugOut(BTML_LOG_INFO, kJsonDecoderUnit, __LINE__,
                     "JsonDecoder::addChunk: element path of id %d is too deep, chunk skipped",
                     static_cast<int>(descriptor->mId));
        return used;
    }
    place(value, placement);
    return used;
}

std::uint32_t JsonDecoder::handleGroupChunk(const PathDescriptor* descriptor, const std::uint8_t* data,
                                            std::uint32_t length)
{
    // The set stays the same for the decoder's life; whoever hands the chunks in holds it.
    if (mDescriptorSet.expired())
        return 0;
    GroupPlan* plan = descriptor->mId < mGroupPlans.size() ? &mGroupPlans[descriptor->mId] : nullptr;
    // The fast path needs a plan made for this group, set, epoch and set generation that has only
    // plain members, fresh arrays and no open block. Anything else takes the general walk.
    if (plan == nullptr || plan->group != descriptor || plan->epoch != descriptorEpoch() ||
        plan->generation != plan->set->generation() || !plan->usable || mArraysStale ||
        !mOpenBlocks.empty()) {
        auto set = mDescriptorSet.lock();
        if (!set)
            return 0;
        // The member walk as every decoder does it; the plan is made for the next record.
        const std::uint32_t n = DecoderBase::handleGroupChunk(descriptor, data, length);
        if (descriptor->mId >= mGroupPlans.size())
            mGroupPlans.resize(std::size_t(descriptor->mId) + 1);
        GroupPlan& fresh = mGroupPlans[descriptor->mId];
        // The plan is rebuilt only when what keys it has changed. A plan found unusable for the
        // same key is kept, so later records of that group stay on the general walk.
        if (fresh.group != descriptor || fresh.set != set.get() || fresh.epoch != descriptorEpoch() ||
            fresh.generation != set->generation())
            makeGroupPlan(*set, *descriptor, fresh);
        return n;
    }
    // What DecoderBase::handleGroupChunk and addChunk do for these members, without the
    // look-ups.
    startGroupWalk(length);
    GroupScope scope(*this);
    std::uint32_t offset = 0;
    for (const GroupMember& member : plan->members) {
        // When depth or visit budget runs out, the rest of the payload counts as used.
        if (!groupWalkAllowed())
            return length;
        // addPlainChunk of the member, its value read without the choice by format.
        std::uint32_t n = 0;
        bool skip = false;
        // Each member may read only up to the end of the payload.
        const Scalar value =
            readMember(member.as, *member.descriptor, data + offset, length - offset, n, skip);
        if (!skip)
            n = placeValue(*member.descriptor, value, n);
        offset += n;
        // A member that takes nothing, or reaching the end, ends the record with the whole payload
        // used. For example, three uint32 members in 10 bytes: the third sees 2 bytes, is skipped
        // with 2 used, and 10 is returned.
        if (n == 0 || offset >= length)
            return length;
    }
    // Bytes of one full record, so the caller goes on at the next record.
    return offset;
}

void JsonDecoder::makeGroupPlan(const TmlDescriptor& set, const PathDescriptor& group, GroupPlan& plan)
{
    // Looked up as inside a member walk, so that descriptors the caller still holds stay.
    GroupScope scope(*this);
    // The generation is read before the look-ups: a change meanwhile leaves the plan unused.
    plan.generation = set.generation();
    plan.group = &group;
    plan.set = &set;
    plan.members.clear();
    plan.usable = true;
    for (std::uint16_t id : group.mGroupIds) {
        const PathDescriptor* member = findDescriptor(set, id);
        // Nested groups, openers and closers need the general walk, so such a plan is marked
        // unusable.
        if (member == nullptr || !member->mGroupIds.empty() || member->mBlockOpen || member->mTagCloser) {
            plan.usable = false;
            break;
        }
        plan.members.push_back(GroupMember{member, readAs(member->mFormat)});
    }
    // The epoch is read after the look-ups because findDescriptor may drop its cache and change
    // it. The plan then carries the epoch its pointers belong to.
    plan.epoch = descriptorEpoch();
}

const JsonDecoder::Placement& JsonDecoder::descriptorPlacement(const PathDescriptor& descriptor)
{
    if (descriptor.mId >= mPlacements.size())
        mPlacements.resize(std::size_t(descriptor.mId) + 1);
    Placement& cached = mPlacements[descriptor.mId];
    if (cached.descriptor != &descriptor) {
        // A descriptor with a reference is placed by the referenced descriptor's path and repeat,
        // but uses its own block-open flag.
        const PathDescriptor& placed =
            descriptor.mpReference != nullptr ? *descriptor.mpReference : descriptor;
        makePlacement(placed.mPath, placed.mRepeat, placed.mRepeatPos, descriptor.mBlockOpen, cached);
        cached.descriptor = &descriptor;
    }
    return cached;
}

std::uint32_t JsonDecoder::addChunkWithBlocks(const PathDescriptor* descriptor, const std::uint8_t* data,
                                              std::int32_t length, std::uint32_t available)
{
    const PathDescriptor* placed = descriptor->mpReference != nullptr ? descriptor->mpReference : descriptor;
    bool repeat = placed->mRepeat;
    std::size_t repeatPos = placed->mRepeatPos;

    // The descriptor's own path unless an open block path has to be replaced in a copy.
    const std::string* pathRef = &placed->mPath;
    std::string resolved;
    bool replaced = false;
    // A replacement is made only when the path lies strictly below the innermost block path at a
    // '.' boundary and the result stays within 8192 characters.
    if (!descriptor->mTagCloser && !mOpenBlocks.empty() &&
        placed->mPath.size() > mOpenBlocks.back().second.size() &&
        placed->mPath.compare(0, mOpenBlocks.back().second.size(), mOpenBlocks.back().second) == 0 &&
        placed->mPath[mOpenBlocks.back().second.size()] == '.' &&
        placed->mPath.size() - mOpenBlocks.back().second.size() + mOpenBlocks.back().first.size() <= 8192) {
        replaced = true;
        resolved = placed->mPath;
        pathRef = &resolved;
        std::string& path = resolved;
        // From the innermost block outward, each block path at the front is replaced by its
        // opener's element path, and each outer block is tested against the new path; the first
        // that does not match stops the loop. For example, opener "doc.item" with block "blk"
        // turns "blk.x" into "doc.item.x" and moves repeat position 4 to 9. A repeat position
        // inside the replaced part drops the repeat.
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
    // Past the limit the opener is not pushed. Its value is still read so that the bytes it took
    // are known.
    const bool tooManyBlocks = descriptor->mBlockOpen && mOpenBlocks.size() >= kMaxOpenBlocks;
    // The opener is pushed after its own path was resolved, so it affects only later chunks.
    if (descriptor->mBlockOpen && !tooManyBlocks)
        mOpenBlocks.emplace_back(placed->mPath, placed->mBlockPath);

    std::uint32_t used = 0;
    bool skip = false;
    const Scalar value = getValueFromChunk(*descriptor, data, length, available, used, skip);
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
        if (value.kind == Packed::kUInt || value.kind == Packed::kInt)
            raw = value.bits;
        else {
            btmlDebugOut(BTML_LOG_INFO, kJsonDecoderUnit, __LINE__,
                         "JsonDecoder::addChunk: closer value of id %d is not an integer, chunk skipped",
                         static_cast<int>(descriptor->mId));
            return used;
        }
        // The closer's value counts how many blocks to close, taken from its low 16 bits. For
        // example, 2 pops two blocks, 0 pops none, and a count above the open blocks stops once
        // the stack is empty.
        for (unsigned n = static_cast<std::uint16_t>(raw); n > 0 && !mOpenBlocks.empty(); --n)
            mOpenBlocks.pop_back();
        return used;
    }

    // The placement is worked out once per descriptor unless an open block changes the path.
    const Placement* placement = nullptr;
    if (replaced) {
        // Keyed by the path the open blocks made and what else decides the placement.
        mResolvedKey.assign(*pathRef);
        mResolvedKey += '\0';
        mResolvedKey += std::to_string(repeat ? repeatPos : std::size_t(-1));
        mResolvedKey += descriptor->mBlockOpen ? 'o' : '-';
        auto it = mResolvedPlacements.find(mResolvedKey);
        if (it == mResolvedPlacements.end()) {
            if (mResolvedPlacements.size() >= kMaxResolvedPlacements)
                mResolvedPlacements.clear();
            it = mResolvedPlacements.emplace(mResolvedKey, Placement()).first;
            makePlacement(*pathRef, repeat, repeatPos, descriptor->mBlockOpen, it->second);
        }
        placement = &it->second;
    } else {
        placement = &descriptorPlacement(*descriptor);
    }
    if (placement->tooDeep) {
        btmlDebugOut(BTML_LOG_INFO, kJsonDecoderUnit, __LINE__,
                     "JsonDecoder::addChunk: element path of id %d is too deep, chunk skipped",
                     static_cast<int>(descriptor->mId));
        return used;
    }
    place(value, *placement);
    return used;
}

template <typename T>
inline Scalar JsonDecoder::readNumber(const PathDescriptor& d, const std::uint8_t* data, std::int32_t length,
                                      std::uint32_t available, std::uint32_t& used, bool& skip)
{
    const PathDescriptor& nilSource = d.mpReference != nullptr ? *d.mpReference : d;
    const FormatTraits& traits = formatTraits(d.mFormat);
    // No data gives an empty value and leaves used at 0.
    if (data == nullptr)
        return Scalar();
    // A value chunk uses its whole payload; a group member uses the width of its format.
    const std::uint32_t count = length == -1 ? traits.size : static_cast<std::uint32_t>(length);
    used = count;
    if (length == -1 && available < count) {
        // A group member cut off by the end of the chunk: nothing more is read.
        used = available;
        skip = true;
        return Scalar();
    }
    // At most the type's width and at most available bytes are read; further bytes of a longer
    // chunk count as used but are ignored. Bytes are little-endian, so 34 12 gives 0x1234.
    const std::uint32_t n = std::min(std::min(count, static_cast<std::uint32_t>(sizeof(T))), available);
    std::uint64_t bits = 0;
    // On little-endian hosts a full-width value is copied at once instead of assembled byte by
    // byte.
    if (std::endian::native == std::endian::little && n == sizeof(T)) {
        std::memcpy(&bits, data, sizeof(T)); // the low bytes: the value, least significant first
    } else {
        for (std::uint32_t i = n; i-- > 0;)
            bits = (bits << 8) | data[i];
    }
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
    Scalar working;
    // The decode modifier runs first and precision after it; either makes the result a real.
    if (d.mDecodeModifier.isInitialized()) {
        if (!d.mDecodeModifier.tryEval(raw, x))
            return Scalar(); // a failed modifier leaves the value missing
        modified = true;
    }
    if (d.mPrecision != 255) {
        x = roundTo(x, d.mPrecision);
        modified = true;
    }
    if (modified) {
        working = Packed::real(x);
        haveWorking = true;
    }
    const double number = modified ? x : raw;
    if (traits.time) {
        // An unmodified time keeps all 64 raw bits instead of passing through a double; a modified
        // one goes back through toCount.
        const std::uint64_t c = modified ? toCount(x) : static_cast<std::uint64_t>(bits);
        working = Packed::time(c, d.mFormat);
        haveWorking = true;
    }
    std::uint8_t enumKey = 0;
    // The enum key is the low 8 bits of the number. A listed key becomes its name; an unlisted one
    // reads as nil below unless the descriptor is nillable.
    if (d.mFormat == FORMAT_ENUM) {
        enumKey = static_cast<std::uint8_t>(toInt64(number));
        auto it = d.mEnumNames.find(enumKey);
        if (it != d.mEnumNames.end()) {
            working = mPacked.name(it->second);
            haveWorking = true;
        }
    }
    double recorded = number;
    // A differential adds its delta to the last value recorded for its base (the reference, or
    // itself), rounds with the base's precision and shows as a time when the base is a time.
    if (traits.differential) {
        const PathDescriptor& base = d.mpReference != nullptr ? *d.mpReference : d;
        if (base.mId < mLastValues.size() && mLastValues[base.mId].have) {
            double sum = mLastValues[base.mId].value + number;
            const std::uint8_t precision = basePrecision(base.mId);
            if (precision != 255)
                sum = roundTo(sum, precision);
            if (sum == 0)
                sum = 0.0; // a rounded sum of -0.0 shows as 0
            if (formatTraits(base.mFormat).time)
                working = Packed::time(toCount(sum), base.mFormat);
            else
                working = Packed::real(sum);
            haveWorking = true;
            // Without a reference the sum runs on: each delta adds to the previous value.
            if (d.mpReference == nullptr)
                recorded = sum;
        }
    }
    // The value is recorded under the descriptor's own id before the nil check, so a nil value
    // still becomes the last value.
    if (traits.recorded) {
        if (d.mId >= mLastValues.size())
            mLastValues.resize(std::size_t(d.mId) + 1);
        mLastValues[d.mId] = LastValue{recorded, true};
    }

    bool nil = false;
    if (nilSource.mNillable) {
        if constexpr (std::is_same_v<T, float>) {
            double nilNumber = 0;
            if (!TextNum::wholeDouble(nilSource.mNilValue, nilNumber))
                throw NilTextUnreadable();
            // A nil text beyond the float range compares as 0. Floats match within float epsilon,
            // doubles within double epsilon, both as absolute differences.
            const float nf = static_cast<float>(std::fabs(nilNumber) > 3.4e38 ? 0 : nilNumber);
            nil = std::fabs(static_cast<double>(v) - static_cast<double>(nf)) <= 1.1920929e-7;
        } else if constexpr (std::is_same_v<T, double>) {
            double nilNumber = 0;
            if (!TextNum::wholeDouble(nilSource.mNilValue, nilNumber))
                throw NilTextUnreadable();
            nil = std::fabs(v - nilNumber) < 2.220446049250313e-16;
        } else {
            nil = equalsNilText(v, nilSource.mNilValue);
        }
    } else if (d.mFormat == FORMAT_ENUM) {
        nil = d.mEnumNames.find(enumKey) == d.mEnumNames.end();
    }
    if (nil)
        return Scalar();
    // Each later rule that set the working value overrides the earlier ones (modifier or
    // precision, time, enum name, differential sum). With none of them the raw typed value is
    // used.
    if (haveWorking)
        return working;
    return toScalar(v);
}

Scalar JsonDecoder::getValueFromChunk(const PathDescriptor& d, const std::uint8_t* data, std::int32_t length,
                                      std::uint32_t available, std::uint32_t& used, bool& skip)
{
    const PathDescriptor& nilSource = d.mpReference != nullptr ? *d.mpReference : d;

    // Any exception while reading is turned by valueFailed into a skip or an empty value.
    try {
        switch (d.mFormat) {
        case FORMAT_BOOL:
            return readNumber<bool>(d, data, length, available, used, skip);
        case FORMAT_UINT8:
        case FORMAT_DUINT8:
        case FORMAT_ENUM:
            return readNumber<std::uint8_t>(d, data, length, available, used, skip);
        case FORMAT_UINT16:
        case FORMAT_DUINT16:
            return readNumber<std::uint16_t>(d, data, length, available, used, skip);
        case FORMAT_UINT32:
        case FORMAT_UTC32:
            return readNumber<std::uint32_t>(d, data, length, available, used, skip);
        case FORMAT_UINT64:
        case FORMAT_TIME64:
        case FORMAT_UTC64:
        case FORMAT_LOCAL64:
            return readNumber<std::uint64_t>(d, data, length, available, used, skip);
        case FORMAT_INT8:
        case FORMAT_DINT8:
            return readNumber<std::int8_t>(d, data, length, available, used, skip);
        case FORMAT_INT16:
        case FORMAT_DINT16:
            return readNumber<std::int16_t>(d, data, length, available, used, skip);
        case FORMAT_INT32:
            return readNumber<std::int32_t>(d, data, length, available, used, skip);
        case FORMAT_INT64:
            return readNumber<std::int64_t>(d, data, length, available, used, skip);
        case FORMAT_FLOAT32:
            return readNumber<float>(d, data, length, available, used, skip);
        case FORMAT_FLOAT64:
            return readNumber<double>(d, data, length, available, used, skip);
        case FORMAT_UTF8: {
            // An empty chunk or no data gives an empty value that takes no bytes.
            if (data == nullptr || length == 0) {
                used = 0;
                return Scalar();
            }
            std::string_view text;
            if (length == -1) {
                // A member's text runs to the first 0 byte within available, and the 0 counts as
                // used. For example, 'a','b',0,'c' gives "ab" with 3 used; without a 0 all
                // available bytes are taken.
                const void* zero = std::memchr(data, 0, available);
                const std::size_t len =
                    zero != nullptr ? static_cast<const std::uint8_t*>(zero) - data : available;
                text = std::string_view(reinterpret_cast<const char*>(data), len);
                used = static_cast<std::uint32_t>(zero != nullptr ? len + 1 : len);
            } else {
                // A value chunk's length includes the terminating 0 byte, so length 4 gives a
                // 3-character text with 4 used. The text is capped at available.
                const std::uint32_t len = std::min(static_cast<std::uint32_t>(length) - 1, available);
                text = std::string_view(reinterpret_cast<const char*>(data), len);
                used = len + 1;
            }
            if (nilSource.mNillable && text == nilSource.mNilValue)
                return Scalar();
            return mPacked.text(text);
        }
        default:
            return Scalar();
        }
    } catch (...) {
        return valueFailed(d, skip);
    }
}

Scalar JsonDecoder::valueFailed(const PathDescriptor& d, bool& skip)
{
    try {
        // Rethrowing the current exception sorts it by type, so this may only be called from
        // inside a catch handler.
        throw;
    } catch (const NilTextUnreadable&) {
        const PathDescriptor& nilSource = d.mpReference != nullptr ? *d.mpReference : d;
        btmlDebugOut(BTML_LOG_INFO, kJsonDecoderUnit, __LINE__,
                     "JsonDecoder::getValueFromChunk: nil text of id %d is not a number, chunk skipped",
                     static_cast<int>(nilSource.mId));
        // Only an unreadable nil text skips placing. Other failures place an empty value.
        skip = true;
        return Scalar();
    } catch (...) {
        btmlDebugOut(BTML_LOG_DEBUG, kJsonDecoderUnit, __LINE__,
                     "JsonDecoder::getValueFromChunk: Failed to get value for path %s", d.mPath.c_str());
        return Scalar();
    }
}

template <typename T>
inline Scalar JsonDecoder::readMember(const PathDescriptor& d, const std::uint8_t* data,
                                      std::uint32_t available, std::uint32_t& used, bool& skip)
{
    try {
        // Length -1 makes the member's width come from its format.
        return readNumber<T>(d, data, -1, available, used, skip);
    } catch (...) {
        return valueFailed(d, skip);
    }
}

Scalar JsonDecoder::readOther(const PathDescriptor& d, const std::uint8_t* data, std::uint32_t available,
                              std::uint32_t& used, bool& skip)
{
    // Formats without a fixed numeric reader go through the full format switch, as a member.
    return getValueFromChunk(d, data, -1, available, used, skip);
}

JsonDecoder::ReadAs JsonDecoder::readAs(TmlFormat format)
{
    // As getValueFromChunk chooses.
    switch (format) {
    case FORMAT_BOOL:
        return kReadBool;
    case FORMAT_UINT8:
    case FORMAT_DUINT8:
    case FORMAT_ENUM:
        return kReadU8;
    case FORMAT_UINT16:
    case FORMAT_DUINT16:
        return kReadU16;
    case FORMAT_UINT32:
    case FORMAT_UTC32:
        return kReadU32;
    case FORMAT_UINT64:
    case FORMAT_TIME64:
    case FORMAT_UTC64:
    case FORMAT_LOCAL64:
        return kReadU64;
    case FORMAT_INT8:
    case FORMAT_DINT8:
        return kReadI8;
    case FORMAT_INT16:
    case FORMAT_DINT16:
        return kReadI16;
    case FORMAT_INT32:
        return kReadI32;
    case FORMAT_INT64:
        return kReadI64;
    case FORMAT_FLOAT32:
        return kReadF32;
    case FORMAT_FLOAT64:
        return kReadF64;
    default:
        return kReadOther;
    }
}

inline Scalar JsonDecoder::readMember(ReadAs as, const PathDescriptor& d, const std::uint8_t* data,
                                      std::uint32_t available, std::uint32_t& used, bool& skip)
{
    switch (as) {
    case kReadBool:
        return readMember<bool>(d, data, available, used, skip);
    case kReadU8:
        return readMember<std::uint8_t>(d, data, available, used, skip);
    case kReadU16:
        return readMember<std::uint16_t>(d, data, available, used, skip);
    case kReadU32:
        return readMember<std::uint32_t>(d, data, available, used, skip);
    case kReadU64:
        return readMember<std::uint64_t>(d, data, available, used, skip);
    case kReadI8:
        return readMember<std::int8_t>(d, data, available, used, skip);
    case kReadI16:
        return readMember<std::int16_t>(d, data, available, used, skip);
    case kReadI32:
        return readMember<std::int32_t>(d, data, available, used, skip);
    case kReadI64:
        return readMember<std::int64_t>(d, data, available, used, skip);
    case kReadF32:
        return readMember<float>(d, data, available, used, skip);
    case kReadF64:
        return readMember<double>(d, data, available, used, skip);
    default:
        return readOther(d, data, available, used, skip);
    }
}

} // namespace BTML
