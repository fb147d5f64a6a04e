// TML decoder, first half: one value chunk (or group member) becomes one ChunkData record.
#include "libtbem/src/TmlDecoder.h"

#include "libtbem/src/BtmlLog.h"
#include "libtbem/src/TextNum.h"
#include "libtbem/src/XmlText.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace BTML
{

namespace
{
const char* const kTmlDecoderUnit = "libtbem/src/TmlDecoder";

// Assembles the first n bytes at data as a little-endian unsigned number. On a little-endian host
// the widths 1, 2, 4 and 8 are read with memcpy, which needs no alignment. Any other n, such as 3
// bytes left in a cut chunk, and every width on a big-endian host, go through the byte loop. n of
// 0 gives 0.
std::uint64_t readLittle(const std::uint8_t* data, std::size_t n)
{
    if constexpr (std::endian::native == std::endian::little) {
        switch (n) {
        case 1:
            return data[0];
        case 2: {
            std::uint16_t v;
            std::memcpy(&v, data, sizeof v);
            return v;
        }
        case 4: {
            std::uint32_t v;
            std::memcpy(&v, data, sizeof v);
            return v;
        }
        case 8: {
            std::uint64_t v;
            std::memcpy(&v, data, sizeof v);
            return v;
        }
        default:
            break;
        }
    }
    std::uint64_t v = 0;
    // The loop starts at the last byte, so the first byte ends lowest: bytes 01 02 03 give
    // 0x030201.
    for (std::size_t i = n; i-- > 0;)
        v = (v << 8) | data[i];
    return v;
}

// Reads the low width bytes of v as a two's-complement number. For width 2 and v 0xFFFE, sign is
// 0x8000 and mask is 0xFFFF; the sign bit is set, so every bit above the mask is set and the
// result is -2. A width of 8 or more is a plain reinterpretation.
std::int64_t signExtend(std::uint64_t v, std::size_t width)
{
    if (width >= 8)
        return static_cast<std::int64_t>(v);
    const std::uint64_t sign = std::uint64_t(1) << (width * 8 - 1);
    const std::uint64_t mask = (sign << 1) - 1;
    v &= mask;
    return (v & sign) ? static_cast<std::int64_t>(v | ~mask) : static_cast<std::int64_t>(v);
}

// memcpy of at most 32 bytes as at most two fixed-size copies, with no library call.
void copyShort(char* to, const char* from, std::size_t n)
{
    // The two copies overlap whenever n is not exactly the block size. For n 20, bytes 0 to 15 are
    // copied, then bytes 4 to 19, so every byte is covered.
    if (n >= 16) {
        std::memcpy(to, from, 16);
        std::memcpy(to + n - 16, from + n - 16, 16);
    } else if (n >= 8) {
        std::memcpy(to, from, 8);
        std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + n - 4, from + n - 4, 4);
    } else {
        // Below 4 bytes the copy is byte by byte; n of 0 copies nothing.
        for (std::size_t i = 0; i < n; ++i)
            to[i] = from[i];
    }
}

// isTimeFormat, here where the compiler can inline it.
bool isTime(TmlFormat f)
{
    return f == FORMAT_TIME64 || f == FORMAT_UTC32 || f == FORMAT_UTC64 || f == FORMAT_LOCAL64;
}

// isDifferentialFormat, the same.
bool isDifferential(TmlFormat f)
{
    return f == FORMAT_DUINT8 || f == FORMAT_DUINT16 || f == FORMAT_DINT8 || f == FORMAT_DINT16;
}

// Time formats count as unsigned, so a time value is read as an unsigned count of units. The
// unsigned differential formats count as well.
bool isUnsignedFormat(TmlFormat f)
{
    return f == FORMAT_UINT8 || f == FORMAT_UINT16 || f == FORMAT_UINT32 || f == FORMAT_UINT64 ||
           f == FORMAT_DUINT8 || f == FORMAT_DUINT16 || isTime(f);
}

// The signed differential formats are included, so their bytes are sign-extended like plain signed
// integers.
bool isSignedFormat(TmlFormat f)
{
    return f == FORMAT_INT8 || f == FORMAT_INT16 || f == FORMAT_INT32 || f == FORMAT_INT64 ||
           f == FORMAT_DINT8 || f == FORMAT_DINT16;
}

// double to float without an out-of-range conversion: beyond the float range gives infinity.
float toFloat(double v)
{
    // NaN fails both comparisons and is cast unchanged, so it stays NaN.
    if (v > 3.4028234663852886e+38)
        return HUGE_VALF;
    if (v < -3.4028234663852886e+38)
        return -HUGE_VALF;
    return static_cast<float>(v);
}

// Thrown when the readable bytes cannot hold the value. Each thrower first sets size to the bytes
// that were there, and addAnyChunk catches it and returns that size.
class CutValue : public TbemException
{
  public:
    CutValue() : TbemException("TmlDecoder::readValue: value cut off by the end of the chunk") {}
};
} // namespace

// markNil sets this key, with the value "true", on a chunk's attribute. keepRecord flags any chunk
// with a non-empty attribute key as kNil.
const char* const TmlDecoder::NIL_ATTRIBUTE_KEY = "<xmlattr>.xsi:nil";

ChunkData::ChunkData(const PathDescriptor* d)
{
    reset(d);
}

// The path comes from the referenced descriptor when there is one, otherwise from the descriptor
// itself. A null descriptor leaves every field cleared.
void ChunkData::reset(const PathDescriptor* d)
{
    resetWithoutPath(d);
    if (d != nullptr)
        mPath = d->mpReference != nullptr ? d->mpReference->mPath : d->mPath;
}

// The path is cleared here as well and is not set again. A caller that already knows the chunk's
// placement never reads it. Id, format and precision come from the descriptor itself. Repeat,
// block-open and closer settings come from the referenced descriptor when there is one. A
// precision of 255 means no fixed number of decimals.
void ChunkData::resetWithoutPath(const PathDescriptor* d)
{
    mId = 0;
    mFormat = FORMAT_UNDEFINED;
    mPrecision = 255;
    mRepeat = false;
    mRepeatPos = 0;
    mPath.clear();
    mValue.clear();
    mRawValue.clear();
    mAttributeKey.clear();
    mAttributeValue.clear();
    mBlockOpen = false;
    mTagCloser = false;
    mIsReference = false;
    mReferenceFormat = FORMAT_UNDEFINED;
    mNumber = 0;
    mHasNumber = false;
    mModifierFailed = false;
    if (d == nullptr)
        return;
    mId = d->mId;
    mFormat = d->mFormat;
    mPrecision = d->mPrecision;
    const PathDescriptor* placed = d;
    if (d->mpReference != nullptr) {
        mIsReference = true;
        mReferenceFormat = d->mpReference->mFormat;
        placed = d->mpReference;
    }
    mRepeat = placed->mRepeat;
    mRepeatPos = placed->mRepeatPos;
    mBlockOpen = placed->mBlockOpen;
    mTagCloser = placed->mTagCloser;
}

// Walks the open blocks from innermost to outermost. Each block is a pair: its full path, then the
// short prefix its members start with. While the path begins with a block's prefix followed by a
// dot, that prefix is replaced by the full path. The first block that does not match ends the
// walk. Example: with the block ("a.b.c", "c") open, "c.d" with repeat position 1 becomes
// "a.b.c.d" with position 1 + 5 - 1 = 5, again the dot before "d".
void TmlDecoder::resolveBlockPath(ChunkData& chunk) const
{
    std::string text = chunk.mPath;
    std::size_t pos = chunk.mRepeatPos;
    for (auto it = mOpenBlocks.rbegin(); it != mOpenBlocks.rend(); ++it) {
        const std::string& full = it->first;
        const std::string& prefix = it->second;
        if (text.size() <= prefix.size() || text.compare(0, prefix.size(), prefix) != 0 ||
            text[prefix.size()] != '.')
            break;
        if (text.size() - prefix.size() + full.size() > kMaxPathLength)
            break; // refused as too long once resolved (pathProblem)
        text.replace(0, prefix.size(), full);
        // A repeat position inside the replaced prefix no longer points at a dot of its own, so it
        // drops to 0. A position after the prefix moves right by the growth of the text.
        if (chunk.mRepeat) {
            if (pos < prefix.size())
                pos = 0;
            else
                pos += full.size() - prefix.size();
        }
    }
    chunk.mPath = std::move(text);
    chunk.mRepeatPos = pos;
    // Repetition survives only if the final position still marks a dot inside the path; otherwise
    // the chunk is placed as not repeating.
    if (chunk.mRepeat && (pos >= chunk.mPath.size() || chunk.mPath[pos] != '.')) {
        chunk.mRepeat = false;
        chunk.mRepeatPos = 0;
    }
}

// Returns a fixed message for the first rule the path breaks, or null when it keeps them all.
// Empty segments from leading, trailing or doubled dots are skipped and not counted, so "a..b" has
// depth 2. A path with no segments at all passes.
const char* TmlDecoder::pathProblem(const std::string& path)
{
    if (path.size() > kMaxPathLength)
        return "too long";
    std::size_t depth = 0;
    std::size_t start = 0;
    // The bound includes size() so that the last segment, which has no dot after it, is checked.
    // After it, start becomes size() + 1 and the loop ends.
    while (start <= path.size()) {
        std::size_t dot = path.find('.', start);
        if (dot == std::string::npos)
            dot = path.size();
        if (dot > start) {
            if (++depth > kMaxPathDepth)
                return "too deep";
            if (!XmlText::isName(std::string_view(path).substr(start, dot - start)))
                return "not a valid XML name";
        }
        start = dot + 1;
    }
    return nullptr;
}

// Returns the number of bytes the chunk's value took; a null descriptor takes none. A length of -1
// means the value is as wide as its format. The number lane is taken only when no block is open,
// data and length are present, and the id's cached placement was set up as a lane. That placement
// must belong to this same descriptor in the current descriptor epoch.
std::uint32_t TmlDecoder::addChunk(const PathDescriptor* descriptor, const std::uint8_t* data,
                                   std::int32_t length, std::uint32_t available)
{
    if (descriptor == nullptr)
        return 0;
    // (A descriptor with group members never takes the lane.)
    if (mOpenBlocks.empty() && descriptor->mId < mDescriptorPlacements.size() && data != nullptr &&
        length != 0) {
        const DescriptorPlacement& lane = mDescriptorPlacements[descriptor->mId];
        if (lane.numberLane && lane.descriptor == descriptor && lane.epoch == descriptorEpoch())
            return addNumber(*descriptor, lane, data, length, available);
    }
    return addAnyChunk(descriptor, data, length, available);
}

// Out of line: the lane above does without its frame.
[[gnu::noinline]] std::uint32_t TmlDecoder::addAnyChunk(const PathDescriptor* descriptor,
                                                        const std::uint8_t* data, std::int32_t length,
                                                        std::uint32_t available)
{
    // A descriptor with group members is read by addGroup, not as a single value.
    if (!descriptor->mGroupIds.empty())
        return addGroup(*descriptor, data, length, available);

    // One scratch record for every chunk: its strings keep their capacity. A chunk whose path
    // no open block changes takes its descriptor's placement, kept from its first chunk, and
    // its path is not copied.
    ChunkData& chunk = mScratch;
    const PathDescriptor& placed =
        descriptor->mpReference != nullptr ? *descriptor->mpReference : *descriptor;
    DescriptorPlacement* known = nullptr;
    bool placementKnown = false;
    // A placement is cached only for closers, or while no block is open, because an open block can
    // rewrite the path. The table grows to cover the id, with new entries empty.
    if (mReuseResolutions && (placed.mTagCloser || mOpenBlocks.empty())) {
        if (descriptor->mId >= mDescriptorPlacements.size())
            mDescriptorPlacements.resize(std::size_t(descriptor->mId) + 1);
        known = &mDescriptorPlacements[descriptor->mId];
        // A cached entry counts only if it was made for this very descriptor in the current epoch,
        // so a replaced descriptor set never reuses stale placements.
        placementKnown = known->descriptor == descriptor && known->epoch == descriptorEpoch();
    }
    if (placementKnown) {
        chunk.resetWithoutPath(descriptor);
    } else {
        // Without a cached placement the path is filled in and, unless this is a closer, rewritten
        // through the open blocks.
        chunk.reset(descriptor);
        if (!chunk.mTagCloser && !mOpenBlocks.empty())
            resolveBlockPath(chunk);
    }
    // Past kMaxOpenBlocks an opener is not pushed. Its value is still read below, so the right
    // size is returned before the chunk is skipped.
    const bool tooManyBlocks = chunk.mBlockOpen && mOpenBlocks.size() >= kMaxOpenBlocks;
    if (chunk.mBlockOpen && !tooManyBlocks) {
        const PathDescriptor* opener =
            descriptor->mpReference != nullptr ? descriptor->mpReference : descriptor;
        // Each open block is pushed as its full path and its block prefix, the pair
        // resolveBlockPath reads.
        mOpenBlocks.emplace_back(opener->mPath, opener->mBlockPath);
    }

    std::uint32_t size = 0;
    // Read straight into the scratch chunk: a differential value is read from there before its
    // sum replaces it.
    std::string& value = chunk.mValue;
    bool isCount = false;
    std::uint64_t valueCount = 0;
    double number = 0;
    bool hasNumber = false;
    bool modifierFailed = false;
    // The base does not depend on the value read (only on whether a modifier failed).
    const Record* base = baseRecord(descriptor);
    const PathDescriptor& nilSource =
        descriptor->mpReference != nullptr ? *descriptor->mpReference : *descriptor;
    try {
        // Placed straight into the text tree, a number's raw text serves only the nil test.
        const bool needRaw = !mTextBuild || placed.mNillable;
        // Texts nobody reads: a number's when a differential sum replaces it, and in the text
        // tree a time count's, which goes there as a number (a closer reads its text; the nil
        // test may read the text of a value as its referenced format).
        NumberText numberText = NumberText::kAlways;
        // With a base, the number's text is never read, because sumText writes the sum's text over
        // it.
        if (base != nullptr)
            numberText = NumberText::kNotNumbers;
        else if (mTextBuild && mReuseResolutions && isTime(descriptor->mFormat) && !chunk.mTagCloser &&
                 !nilSource.mNillable)
            numberText = NumberText::kNotCounts;
        // Fills the scratch chunk's value and raw text, and reports the number and whether the
        // modifier failed. When the value read is an unsigned count it reports that count too.
        readValueInto(data, size, length, available, *descriptor, value, chunk.mRawValue, number, hasNumber,
                      modifierFailed, needRaw, isCount, valueCount, numberText);
    } catch (...) {
        return size;
    }
    if (tooManyBlocks) {
        btmlDebugOut(BTML_LOG_INFO, kTmlDecoderUnit, __LINE__,
                     "TmlDecoder::addChunk: more than %u blocks open, chunk of id %d skipped",
                     static_cast<unsigned>(kMaxOpenBlocks), static_cast<int>(descriptor->mId));
        return size;
    }

    // A failed modifier gives no number to add, so no sum is made; acceptValue marks the chunk nil
    // instead.
    if (modifierFailed)
        base = nullptr;
    takeValue(chunk, base, number, hasNumber, modifierFailed);
    // A time value is a ready count only when it was read as one and no sum replaced it, since a
    // sum exists only as text.
    if (!acceptValue(chunk, *descriptor, nilSource, isCount && base == nullptr, valueCount))
        return size;
    std::uint32_t placement = 0;
    if (!placeChunk(chunk, descriptor, placed, known, placementKnown, placement))
        return size;

    // Outside the text tree, mNewest maps each id to the index of its newest record, where
    // baseRecord finds the next differential base. A chunk whose modifier failed never becomes a
    // base.
    if (!chunk.mModifierFailed && !mTextBuild)
        mNewest[chunk.mId] = mRecords.size();
    keepRecord(chunk, placement);
    return size;
}

// With a base, its number (or the leading number of its text) plus this chunk's difference becomes
// the value. Example: base 10 and difference 3 give 13, and its text comes from sumText. Without a
// base, the number read is kept as it is.
inline void TmlDecoder::takeValue(ChunkData& chunk, const Record* base, double number, bool hasNumber,
                                  bool modifierFailed)
{
    if (base == nullptr) {
        chunk.mNumber = number;
        chunk.mHasNumber = hasNumber;
    } else {
        // Sums are kept as numbers; only the text is rounded, so long runs do not drift.
        const double baseNumber =
            (base->flags & kHasNumber) != 0 ? base->number : TextNum::leadingDouble(base->valueText());
        const double difference = hasNumber ? number : TextNum::leadingDouble(chunk.mValue);
        const double sum = baseNumber + difference;
        sumText(*base, sum, chunk.mValue);
        chunk.mNumber = sum;
        chunk.mHasNumber = true;
    }
    chunk.mModifierFailed = modifierFailed;
}

// Returns false when the chunk must be skipped, after logging the reason.
inline bool TmlDecoder::acceptValue(ChunkData& chunk, const PathDescriptor& descriptor,
                                    const PathDescriptor& nilSource, bool ownCount, std::uint64_t valueCount)
{
    if (chunk.mTagCloser) {
        std::int32_t count = 0;
        if (!TextNum::wholeInt32(chunk.mValue, count)) {
            btmlDebugOut(BTML_LOG_INFO, kTmlDecoderUnit, __LINE__,
                         "TmlDecoder::addChunk: closer value of id %d is not a decimal number, chunk skipped",
                         static_cast<int>(descriptor.mId));
            return false;
        }
        // A closer's value is how many blocks to close. Only its low 8 bits count, and closing
        // stops once no block is open: 257 closes one, -1 up to 255.
        for (unsigned n = static_cast<std::uint8_t>(count); n > 0 && !mOpenBlocks.empty(); --n)
            mOpenBlocks.pop_back();
    }

    if (chunk.mModifierFailed) {
        markNil(chunk);
    } else if (nilSource.mNillable) {
        try {
            checkNillable(nilSource, chunk);
        } catch (const TbemException&) {
            btmlDebugOut(BTML_LOG_INFO, kTmlDecoderUnit, __LINE__,
                         "TmlDecoder::addChunk: nil text of id %d is not a number, chunk skipped",
                         static_cast<int>(nilSource.mId));
            return false;
        }
    } else if (descriptor.mFormat == FORMAT_ENUM && chunk.mValue.empty() && chunk.mRawValue.empty()) {
        markNil(chunk);
    }

    // Time values must be decimal counts to become ISO-8601 text when the tree is built. A
    // time format's own unsigned value is one already (a sum or a modifier's result is text).
    const TmlFormat timeFormat = isTime(chunk.mFormat) ? chunk.mFormat : chunk.mReferenceFormat;
    // The count and this flag are left for newestRecord to read while the record is kept.
    mTimeCountKnown = ownCount && isTime(chunk.mFormat);
    mTimeCount = valueCount;
    std::uint64_t whole = 0;
    // Nil chunks (attribute key set), empty values and known counts skip the check. Any other time
    // value must parse as a whole unsigned number: "1.5" is refused.
    if (isTime(timeFormat) && chunk.mAttributeKey.empty() && !chunk.mValue.empty() && !mTimeCountKnown &&
        !TextNum::wholeUint64(chunk.mValue, whole)) {
        btmlDebugOut(
            BTML_LOG_INFO, kTmlDecoderUnit, __LINE__,
            "TmlDecoder::addChunk: time value of id %d is not a whole number of units, chunk skipped",
            static_cast<int>(descriptor.mId));
        return false;
    }
    return true;
}

// Returns false when the chunk's path breaks a path rule and the chunk does not open a block.
inline bool TmlDecoder::placeChunk(ChunkData& chunk, const PathDescriptor* descriptor,
                                   const PathDescriptor& placed, DescriptorPlacement* known,
                                   bool placementKnown, std::uint32_t& placement)
{
    if (placementKnown) {
        placement = known->placement;
    } else {
        // The placement found is cached with the descriptor and the current epoch. The number lane
        // is set up only when building the text tree, the descriptor is not a closer,
        // takesNumberLane allows it and the path has no problem.
        placement = placementOf(chunk);
        if (known != nullptr) {
            *known = {descriptor, descriptorEpoch(), placement,
                      mTextBuild && !placed.mTagCloser && takesNumberLane(*descriptor) &&
                          mPlacements[placement].problem == nullptr};
            if (known->numberLane)
                setUpNumberLane(*known, *descriptor);
        }
    }
    if (const char* problem = mPlacements[placement].problem) {
        btmlDebugOut(BTML_LOG_INFO, kTmlDecoderUnit, __LINE__,
                     "TmlDecoder::addChunk: element path of id %d is %s, chunk skipped",
                     static_cast<int>(descriptor->mId), problem);
        if (!chunk.mBlockOpen)
            return false;
        // The block stays open so that its closer lines up; it creates no element.
        chunk.mPath.clear();
        placement = placementOf(chunk);
    }
    return true;
}

// Copies text into the arena with no terminator, so it is read only as pointer and size. Empty
// text gives null, which a record pairs with size 0.
const char* TmlDecoder::TextStore::add(std::string_view text)
{
    if (text.empty())
        return nullptr;
    char* at = static_cast<char*>(mArena.allocate(text.size(), 1));
    std::memcpy(at, text.data(), text.size());
    return at;
}

// kRawIsValue means the raw text equals the value text, so only the value was stored.
std::string_view TmlDecoder::Record::rawText() const
{
    return (flags & kRawIsValue) != 0 ? valueText() : std::string_view(raw, rawSize);
}

// mPlacementById holds the placement plus one, so 0 means no placement yet. The id's last
// placement is reused only if its path, repeat flag and repeat position all still match. Otherwise
// findPlacement's answer replaces it.
std::uint32_t TmlDecoder::placementOf(const ChunkData& chunk)
{
    const std::size_t repeatPos = chunk.mRepeatPos;
    // The placement this id took last time, if the path is still the same.
    if (chunk.mId < mPlacementById.size() && mPlacementById[chunk.mId] != 0) {
        const std::uint32_t k = mPlacementById[chunk.mId] - 1;
        const Placement& p = mPlacements[k];
        if (p.repeat == chunk.mRepeat && p.repeatPos == repeatPos && p.path == chunk.mPath)
            return k;
    }
    const std::uint32_t k = findPlacement(chunk);
    if (chunk.mId >= mPlacementById.size())
        mPlacementById.resize(std::size_t(chunk.mId) + 1);
    mPlacementById[chunk.mId] = k + 1;
    return k;
}

// The index maps a path to every placement with that path, which differ only in repeat settings. A
// placement that is new gets its path problem worked out once, here, and its index is kept for
// good.
std::uint32_t TmlDecoder::findPlacement(const ChunkData& chunk)
{
    const std::size_t repeatPos = chunk.mRepeatPos;
    auto it = mPlacementIndex.find(std::string_view(chunk.mPath));
    if (it != mPlacementIndex.end()) {
        for (std::uint32_t k : it->second)
            if (mPlacements[k].repeat == chunk.mRepeat && mPlacements[k].repeatPos == repeatPos)
                return k;
    } else {
        it = mPlacementIndex.emplace(chunk.mPath, std::vector<std::uint32_t>()).first;
    }
    const auto k = static_cast<std::uint32_t>(mPlacements.size());
    Placement p;
    p.path = chunk.mPath;
    p.repeat = chunk.mRepeat;
    p.repeatPos = repeatPos;
    p.problem = pathProblem(p.path);
    mPlacements.push_back(std::move(p));
    it->second.push_back(k);
    return k;
}

// Turns the scratch chunk into a record. In the text tree the record points into the scratch
// value, so buildText must use it before the next chunk reuses the buffer.
void TmlDecoder::keepRecord(const ChunkData& chunk, std::uint32_t placement)
{
    Record r;
    r.valueSize = static_cast<std::uint32_t>(chunk.mValue.size());
    // A value placed straight into the text tree is copied there; only the newest record of
    // each id keeps a copy of its own (a differential base).
    r.value = mTextBuild ? chunk.mValue.data() : mText.add(chunk.mValue);
    // Raw text is stored only when it differs from the value, as for an enum's number and its
    // name.
    if (mTextBuild || chunk.mRawValue == chunk.mValue) {
        r.flags |= kRawIsValue;
    } else {
        r.rawSize = static_cast<std::uint32_t>(chunk.mRawValue.size());
        r.raw = mText.add(chunk.mRawValue);
    }
    r.number = chunk.mNumber;
    r.placement = placement;
    r.id = chunk.mId;
    r.format = static_cast<std::uint8_t>(chunk.mFormat);
    r.precision = chunk.mPrecision;
    r.referenceFormat = static_cast<std::uint8_t>(chunk.mReferenceFormat);
    if (chunk.mBlockOpen)
        r.flags |= kBlockOpen;
    if (chunk.mTagCloser)
        r.flags |= kTagCloser;
    if (chunk.mIsReference)
        r.flags |= kIsReference;
    if (chunk.mHasNumber)
        r.flags |= kHasNumber;
    if (chunk.mModifierFailed)
        r.flags |= kModifierFailed;
    if (!chunk.mAttributeKey.empty())
        r.flags |= kNil;
    // A number format's value text comes from TextNum: digits, sign, point, exponent, nan, inf.
    if (isUnsignedFormat(chunk.mFormat) || isSignedFormat(chunk.mFormat) || chunk.mFormat == FORMAT_FLOAT32 ||
        chunk.mFormat == FORMAT_FLOAT64)
        r.flags |= kNumberText;
    if (mTextBuild) {
        if (!chunk.mModifierFailed) {
            // newestRecord copies the text into the id's slot and points the slot at it. Assigning
            // r over the slot would point it back at the scratch buffer, so the slot's own pointer
            // is restored.
            Record& newest = newestRecord(r.id, chunk.mValue);
            const char* text = newest.value;
            newest = r;
            newest.value = text;
        }
        buildText(r);
        return;
    }
    mRecords.push_back(r);
}

// Texts up to kShort bytes go into the slot's inline buffer, longer ones into its string. The slot
// is marked a bare time count when the count is known and no text was made for it.
TmlDecoder::Record& TmlDecoder::newestRecord(std::uint16_t id, std::string_view text)
{
    if (id >= mNewestRecord.size())
        growNewestRecords(id);
    NewestRecord& newest = mNewestRecord[id];
    if (text.size() <= NewestRecord::kShort) {
        copyShort(newest.shortText, text.data(), text.size());
        newest.record.value = newest.shortText;
    } else {
        newest.text.assign(text);
        newest.record.value = newest.text.data();
    }
    newest.record.valueSize = static_cast<std::uint32_t>(text.size());
    newest.present = true;
    newest.countOnly = mTimeCountKnown && text.empty();
    newest.count = mTimeCount;
    return newest.record;
}

// Resizing can move every slot, inline buffers and short strings included. Each record's pointer
// is therefore set again from its size.
void TmlDecoder::growNewestRecords(std::uint16_t id)
{
    mNewestRecord.resize(std::size_t(id) + 1);
    // The texts moved with their records.
    for (NewestRecord& moved : mNewestRecord)
        moved.record.value =
            moved.record.valueSize <= NewestRecord::kShort ? moved.shortText : moved.text.data();
}

// Precision 255 writes the sum in general form, at precision 6 for a float base and 17 otherwise.
// Any other precision writes that many decimals.
void TmlDecoder::sumText(const Record& base, double sum, std::string& out)
{
    const bool isFloat = base.format == FORMAT_FLOAT32 || base.format == FORMAT_FLOAT64;
    if (base.precision != 255)
        TextNum::fixed(sum, base.precision, out);
    else
        TextNum::general(sum, isFloat ? 6 : 17, out);
    // A sum that rounds to zero from below shows as 0, not -0 (0.3 - 0.1 - 0.2 with one
    // decimal), as a device shows it.
    if (out.size() > 1 && out[0] == '-' && out.find_first_not_of("0.", 1) == std::string::npos)
        out.erase(0, 1);
}

// Only plain numbers qualify. A lane value can never be nil, a reference, a group, a block opener
// or closer, or a modifier that cannot evaluate directly. A time value with any modifier is also
// refused, so that it still gets the whole-count check.
bool TmlDecoder::takesNumberLane(const PathDescriptor& d)
{
    const bool number = isUnsignedFormat(d.mFormat) || isSignedFormat(d.mFormat) ||
                        d.mFormat == FORMAT_FLOAT32 || d.mFormat == FORMAT_FLOAT64;
    // A time value with a modifier must be checked to be a whole count: not here.
    const bool modifierOk =
        !d.mDecodeModifier.isInitialized() || (d.mDecodeModifier.evaluatesDirectly() && !isTime(d.mFormat));
    return number && modifierOk && d.mGroupIds.empty() && d.mpReference == nullptr && !d.mBlockOpen &&
           !d.mTagCloser && !d.mNillable;
}

// Works out once what addNumber needs for each value: width, kind, time, differential and
// modifier. The newest-record slot is grown now because addNumber indexes it without a bounds
// check.
void TmlDecoder::setUpNumberLane(DescriptorPlacement& lane, const PathDescriptor& d)
{
    const TmlFormat format = d.mFormat;
    lane.width = getFormatSize(format);
    lane.kind = format == FORMAT_FLOAT32   ? NumberKind::kFloat32
                : format == FORMAT_FLOAT64 ? NumberKind::kFloat64
                : isUnsignedFormat(format) ? NumberKind::kUnsigned
                                           : NumberKind::kSigned;
    lane.time = isTime(format);
    lane.differential = isDifferential(format);
    lane.modifier = d.mDecodeModifier.isInitialized();
    // addNumber keeps the newest record of the id in place: its slot is there from now on.
    if (d.mId >= mNewestRecord.size())
        growNewestRecords(d.mId);
}

// A fixed-width value needs its whole width; when fewer bytes are there, the bytes there are
// returned and nothing is kept. With an explicit length, at most the smallest of width, length and
// available bytes is read. For example, length 2 on a 32-bit format reads 2 bytes, with no sign
// extension, and returns 2.
std::uint32_t TmlDecoder::addNumber(const PathDescriptor& d, const DescriptorPlacement& lane,
                                    const std::uint8_t* data, std::int32_t length, std::uint32_t available)
{
    // The steps of addChunk and readValueInto for such a value: it is never nil and never
    // skipped once read; a time value without modifier is always a count.
    const std::uint32_t width = lane.width;
    const std::uint32_t size = length == -1 ? width : static_cast<std::uint32_t>(length);
    const std::uint32_t readable = length == -1 ? available : std::min(size, available);
    if (length == -1 && readable < width)
        return readable; // cut off: addChunk skips it
    const std::uint32_t n = std::min({width, size, readable});
    const std::uint64_t bits = readLittle(data, n);

    // The id's newest record is filled in place (a record put together elsewhere and copied
    // whole stalls on reading back its small stores). A lane descriptor has no reference, so
    // for a differential format that record is the base too: what the sum needs of it is read
    // before anything is written. Integer texts are written straight into its short text.
    NewestRecord& newest = mNewestRecord[d.mId];
    Record& r = newest.record;
    // The base is the id's own newest record, present only after the first value; the first
    // differential value is taken as it is.
    const bool hasBase = lane.differential && newest.present;
    double baseNumber = 0;
    if (hasBase)
        baseNumber = (r.flags & kHasNumber) != 0 ? r.number : TextNum::leadingDouble(r.valueText());

    std::string& value = mScratch.mValue;
    char* const digits = newest.shortText;
    std::string_view text;
    double number = 0;
    bool isCount = false;
    std::uint64_t count = 0;
    const std::uint8_t p = d.mPrecision;
    const NumberKind kind = lane.kind;
    const bool isFloat = kind == NumberKind::kFloat32 || kind == NumberKind::kFloat64;
    const bool isUnsigned = kind == NumberKind::kUnsigned;
    double f = 0;
    std::int64_t s = 0;
    if (kind == NumberKind::kFloat32) {
        float v;
        const auto b32 = static_cast<std::uint32_t>(bits);
        std::memcpy(&v, &b32, sizeof v);
        f = v;
    } else if (kind == NumberKind::kFloat64) {
        std::memcpy(&f, &bits, sizeof f);
    } else if (!isUnsigned) {
        s = n == width ? signExtend(bits, width) : static_cast<std::int64_t>(bits);
    }
    const double x = isUnsigned ? static_cast<double>(bits) : !isFloat ? static_cast<double>(s) : f;
    if (lane.modifier) {
        // evalDirect has no failure result, unlike tryEval in readValueInto, so a lane value never
        // ends up nil.
        number = d.mDecodeModifier.evalDirect(x); // the lane's modifiers evaluate directly
        if (!hasBase) {
            if (p != 255) {
                if (const std::size_t k = TextNum::fixedTo(number, p, digits)) {
                    text = std::string_view(digits, k);
                } else {
                    TextNum::fixed(number, p, value);
                    text = value;
                }
            } else if (const std::size_t k = TextNum::generalIntegerTo(number, 17, digits)) {
                text = std::string_view(digits, k);
            } else {
                TextNum::general(number, 17, value);
                text = value;
            }
        }
    } else {
        number = x;
        if (isUnsigned) {
            isCount = true;
            count = bits;
        }
        // On a time lane without modifier the unsigned count goes to the tree as a number, so no
        // text is written.
        if (hasBase || lane.time) {
            // no text: a sum replaces it, or the count is placed as a number
        } else if (isFloat && p != 255) {
            if (const std::size_t k = TextNum::fixedTo(f, p, digits)) {
                text = std::string_view(digits, k);
            } else {
                TextNum::fixed(f, p, value);
                text = value;
            }
        } else if (isUnsigned) {
            text = std::string_view(digits, TextNum::integerTo(bits, digits));
        } else if (!isFloat) {
            text = std::string_view(digits, TextNum::integerTo(s, digits));
        } else {
            TextNum::general(f, kind == NumberKind::kFloat32 ? 9 : 17, value);
            text = value;
        }
    }
    // generalIntegerTo returns 0 when the sum is not whole or does not fit; a fixed precision also
    // gives 0. In both cases sumText writes the text into the scratch value.
    if (hasBase) {
        number = baseNumber + number; // in this order: which NaN wins is the first operand's
        const bool baseFloat = r.format == FORMAT_FLOAT32 || r.format == FORMAT_FLOAT64;
        // A whole sum is never a negative zero: sumText's text without its string.
        const std::size_t k =
            r.precision == 255 ? TextNum::generalIntegerTo(number, baseFloat ? 6 : 17, digits) : 0;
        if (k != 0) {
            text = std::string_view(digits, k);
        } else {
            sumText(r, number, value);
            text = value;
        }
    }
    // The count stands for the value only when it is a time lane's unsigned value with no sum
    // made.
    mTimeCountKnown = isCount && !hasBase && lane.time;
    mTimeCount = count;

    // As newestRecord keeps the text.
    if (text.data() == digits) {
        r.value = digits;
    } else if (text.size() <= NewestRecord::kShort) {
        copyShort(digits, text.data(), text.size());
        r.value = digits;
    } else {
        newest.text.assign(text);
        r.value = newest.text.data();
    }
    r.valueSize = static_cast<std::uint32_t>(text.size());
    newest.present = true;
    newest.countOnly = mTimeCountKnown && text.empty();
    newest.count = mTimeCount;
    r.raw = nullptr;
    r.rawSize = 0;
    r.number = number;
    r.placement = lane.placement;
    r.id = d.mId;
    r.format = static_cast<std::uint8_t>(d.mFormat);
    r.precision = p;
    r.referenceFormat = FORMAT_UNDEFINED;
    // Flags are set whole, which clears any nil, block or failed-modifier mark left by the slot's
    // earlier record.
    r.flags = kRawIsValue | kNumberText | kHasNumber;
    buildNumberText(r);
    return size;
}

void TmlDecoder::markNil(ChunkData& chunk) const
{
    chunk.mAttributeKey = NIL_ATTRIBUTE_KEY;
    chunk.mAttributeValue = "true";
}

// Returns the value text by value, always with raw text and every number's text.
std::string TmlDecoder::readValue(const std::uint8_t* data, std::uint32_t& size, std::int32_t length,
                                  std::uint32_t available, const PathDescriptor& descriptor,
                                  std::string& rawValue, double& number, bool& hasNumber,
                                  bool& modifierFailed) const
{
    std::string value;
    bool isCount = false;
    std::uint64_t count = 0;
    readValueInto(data, size, length, available, descriptor, value, rawValue, number, hasNumber,
                  modifierFailed, true, isCount, count);
    return value;
}

// Sets size first, to the format's width for length -1 or to the explicit length. Null data or a
// zero length returns with no value and no number, and size stays as set, e.g. the width.
void TmlDecoder::readValueInto(const std::uint8_t* data, std::uint32_t& size, std::int32_t length,
                               std::uint32_t available, const PathDescriptor& d, std::string& value,
                               std::string& rawValue, double& number, bool& hasNumber, bool& modifierFailed,
                               bool needRaw, bool& isCount, std::uint64_t& count, NumberText numberText)
{
    isCount = false;
    value.clear();
    const std::uint32_t width = getFormatSize(d.mFormat);
    size = length == -1 ? width : static_cast<std::uint32_t>(length);
    hasNumber = false;
    modifierFailed = false;
    if (data == nullptr || length == 0)
        return;
    // A group member must lie wholly inside the chunk; a value chunk reads what it has.
    std::uint32_t readable = length == -1 ? available : std::min(size, available);

    std::uint64_t u = 0;
    std::int64_t s = 0;
    double f = 0;
    enum { kNone, kUnsigned, kSigned, kFloat } kind = kNone;

    switch (d.mFormat) {
    case FORMAT_UNDEFINED:
    case FORMAT_NONE:
        return;
    // Any nonzero byte reads as "true".
    case FORMAT_BOOL:
        if (readable < 1) {
            size = readable;
            throw CutValue();
        }
        rawValue = data[0] != 0 ? "true" : "false";
        value = rawValue;
        return;
    // Raw text is the byte in decimal and the value is its name. An unknown byte leaves both
    // empty, so acceptValue marks the chunk nil. The log shows the byte as signed.
    case FORMAT_ENUM: {
        if (readable < 1) {
            size = readable;
            throw CutValue();
        }
        auto it = d.mEnumNames.find(data[0]);
        if (it == d.mEnumNames.end()) {
            btmlDebugOut(BTML_LOG_DEBUG, kTmlDecoderUnit, __LINE__,
                         "TmlDecoder::readValue: unknown enum (%d) in descriptor with id %d",
                         static_cast<int>(static_cast<std::int8_t>(data[0])), static_cast<int>(d.mId));
            rawValue.clear();
            return;
        }
        TextNum::integer(std::uint64_t(data[0]), rawValue);
        value = it->second;
        return;
    }
    // The size counts the terminator: bytes 'h', 'i', 0 give "hi" with size 3. Text with no
    // terminator keeps every readable byte.
    case FORMAT_UTF8: {
        const void* zero = std::memchr(data, 0, readable);
        if (zero == nullptr) {
            // No terminator before the end of the chunk: the text runs to the end.
            size = readable;
            value.assign(reinterpret_cast<const char*>(data), readable);
            return;
        }
        const auto len = static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(zero) - data);
        size = len + 1;
        value.assign(reinterpret_cast<const char*>(data), len);
        return;
    }
    default:
        break;
    }

    // The formats still left all have a fixed width, so width 0 means the format is not known.
    if (width == 0)
        throw TbemException("TmlDecoder::readValue: unknown format, descriptor corrupted");
    std::uint32_t n = std::min(width, size);
    // A value of its format's own width must fit whole. A value with an explicit length reads only
    // the bytes it has.
    if (length == -1 && readable < width) {
        size = readable;
        throw CutValue();
    }
    n = std::min(n, readable);
    const std::uint64_t bits = readLittle(data, n);
    if (d.mFormat == FORMAT_FLOAT32) {
        float v;
        const auto b32 = static_cast<std::uint32_t>(bits);
        std::memcpy(&v, &b32, sizeof v);
        f = v;
        kind = kFloat;
        if (needRaw)
            TextNum::general(f, 9, rawValue);
    } else if (d.mFormat == FORMAT_FLOAT64) {
        std::memcpy(&f, &bits, sizeof f);
        kind = kFloat;
        if (needRaw)
            TextNum::general(f, 17, rawValue);
    } else if (isUnsignedFormat(d.mFormat)) {
        u = bits;
        kind = kUnsigned;
        if (needRaw)
            TextNum::integer(u, rawValue);
    } else if (isSignedFormat(d.mFormat)) {
        // Only bytes actually read carry a sign: one byte FF as int16 is 255.
        s = n == width ? signExtend(bits, width) : static_cast<std::int64_t>(bits);
        kind = kSigned;
        if (needRaw)
            TextNum::integer(s, rawValue);
    } else {
        throw TbemException("TmlDecoder::readValue: unknown format, descriptor corrupted");
    }

    // Integer and float values meet as one double for the modifier and for sums.
    const double x = kind == kUnsigned ? static_cast<double>(u)
                     : kind == kSigned ? static_cast<double>(s)
                                       : f;
    const bool modifier = d.mDecodeModifier.isInitialized();
    const std::uint8_t p = d.mPrecision;
    if (modifier) {
        double m = 0;
        // A failed modifier leaves no number and no value text, only the flag.
        if (!d.mDecodeModifier.tryEval(x, m)) {
            modifierFailed = true;
            return;
        }
        number = m;
        hasNumber = true;
        // The text is skipped when a sum's text will replace it; the raw text was still written
        // above if needed.
        if (numberText == NumberText::kNotNumbers)
            return;
        if (p == 255)
            TextNum::general(m, 17, value);
        else
            TextNum::fixed(m, p, value);
        return;
    }
    number = x;
    hasNumber = true;
    // Every unsigned value is reported as a count, time formats included. When its text is not
    // wanted and no raw text is needed, nothing more is written.
    if (kind == kUnsigned) {
        isCount = true;
        count = u;
        if (numberText == NumberText::kNotCounts && !needRaw)
            return;
    }
    if (numberText == NumberText::kNotNumbers)
        return;
    // Floats with a precision are written with that many decimals. Otherwise the raw text is
    // reused when it exists, since it is the same text. Failing that, the text is written from the
    // number.
    if (kind == kFloat && p != 255)
        TextNum::fixed(f, p, value);
    else if (needRaw)
        value = rawValue;
    else if (kind == kUnsigned)
        TextNum::integer(u, value);
    else if (kind == kSigned)
        TextNum::integer(s, value);
    else
        TextNum::general(f, d.mFormat == FORMAT_FLOAT32 ? 9 : 17, value);
}

// Returns the record a differential value is added to, or null when there is none yet. In the text
// tree that is the id's newest-record slot. Otherwise it is the record at the index mNewest holds.
// The key is the referenced descriptor's id when there is one.
const TmlDecoder::Record* TmlDecoder::baseRecord(const PathDescriptor* descriptor) const
{
    if (descriptor == nullptr || !isDifferential(descriptor->mFormat))
        return nullptr;
    const std::uint16_t key =
        descriptor->mpReference != nullptr ? descriptor->mpReference->mId : descriptor->mId;
    if (mTextBuild) {
        return key < mNewestRecord.size() && mNewestRecord[key].present ? &mNewestRecord[key].record
                                                                        : nullptr;
    }
    if (mRecords.empty())
        return nullptr;
    auto it = mNewest.find(key);
    return it == mNewest.end() ? nullptr : &mRecords[it->second];
}

// Marks the chunk nil and returns true when its value matches the descriptor's nil text. Integer
// and time formats, and FORMAT_NONE, compare raw text exactly, so "255" matches "255" but not
// "0255". UTF8 compares the value text.
bool TmlDecoder::checkNillable(const PathDescriptor& d, ChunkData& chunk) const
{
    bool nil = false;
    switch (d.mFormat) {
    case FORMAT_NONE:
    case FORMAT_UINT8:
    case FORMAT_UINT16:
    case FORMAT_UINT32:
    case FORMAT_UINT64:
    case FORMAT_INT8:
    case FORMAT_INT16:
    case FORMAT_INT32:
    case FORMAT_INT64:
    case FORMAT_DUINT8:
    case FORMAT_DUINT16:
    case FORMAT_DINT8:
    case FORMAT_DINT16:
    case FORMAT_TIME64:
    case FORMAT_UTC32:
    case FORMAT_UTC64:
    case FORMAT_LOCAL64:
        nil = chunk.mRawValue == d.mNilValue;
        break;
    case FORMAT_FLOAT32:
    case FORMAT_FLOAT64: {
        // A NaN float is always nil, whatever the nil text.
        if (chunk.mValue == "nan") {
            nil = true;
            break;
        }
        double raw = 0;
        double nilNumber = 0;
        // Throws when either text does not parse whole as a number; acceptValue then skips the
        // chunk.
        if (!TextNum::wholeDouble(chunk.mRawValue, raw) || !TextNum::wholeDouble(d.mNilValue, nilNumber))
            throw TbemException("TmlDecoder::checkNillable: nil text is not a number");
        // Floats match within the float or double epsilon, compared as an absolute difference. A
        // float32 compares both numbers after rounding to float, out-of-range ones to infinity.
        // For float64, raw 1e-20 against nil 0 counts as nil.
        if (d.mFormat == FORMAT_FLOAT32) {
            const double diff = std::fabs(static_cast<double>(toFloat(raw) - toFloat(nilNumber)));
            nil = diff <= 1.1920928955078125e-07;
        } else {
            nil = std::fabs(raw - nilNumber) < 2.220446049250313e-16;
        }
        break;
    }
    case FORMAT_UTF8:
        nil = chunk.mValue == d.mNilValue;
        break;
    // Bool and enum values are never nil by their text here.
    default:
        break;
    }
    if (nil)
        markNil(chunk);
    return nil;
}

} // namespace BTML
