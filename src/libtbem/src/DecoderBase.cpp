/*
 * Turns decoded wire values into text and walks group chunks for the decoders built on this base.
 * Time formats become ISO-8601 text: a pure arithmetic path covers 1970 to 9999, gmtime_r and
 * strftime cover the rest, and the milliseconds and zone are appended after. Descriptors are
 * fetched through a per-decoder cache keyed by the set object and its generation. Cache entries
 * retired by a change stay alive until no group walk is running. Group walks decode members one
 * after another with addChunk, bounded by the bytes left and by a visit budget fixed at the
 * outermost walk.
 */
#include "libtbem/src/DecoderBase.h"

#include "libtbem/src/BtmlLog.h"

#include <cstdio>
#include <ctime>

namespace BTML
{

namespace
{
const char* const kDecoderBaseUnit = "libtbem/src/DecoderBase";

// Years 1970 to 9999 by arithmetic alone; the same text gmtime_r and strftime give for them.
bool fastIsoText(std::int64_t seconds, std::string& out)
{
    // isoSecondsText writes no terminator, so the whole buffer is appended by its size.
    char b[DecoderBase::kIsoSecondsSize];
    if (!DecoderBase::isoSecondsText(seconds, b))
        return false;
    out.append(b, sizeof b);
    return true;
}

// Appends "%FT%T" of the seconds as UTC calendar time; nothing (false) when they cannot be
// broken down. gmtime_r keeps no shared state, so conversions may run on several threads.
bool appendIsoSeconds(std::int64_t seconds, std::string& out)
{
    if (fastIsoText(seconds, out))
        return true;
    // Zeroed so that a failed gmtime_r leaves buffer[0] as '\0': nothing is appended and false is
    // returned.
    char buffer[25] = {};
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    if (gmtime_r(&t, &parts) != nullptr)
        std::strftime(buffer, sizeof buffer, "%FT%T", &parts);
    out += buffer;
    return buffer[0] != '\0';
}

// Appends "%+03d:%02d" of the zone, with the sign forced to '-' when `negative`.
void appendZone(std::int16_t hours, std::int16_t minutes, bool negative, std::string& out)
{
    char buffer[16];
    // Gives the sign and at least two hour digits, e.g. hours 5, minutes 30 give "+05:30". Forcing
    // '-' turns hours 0 into "-00:30", which "%+03d" cannot print for zero. Even int16 extremes
    // fit the 16 bytes.
    const int n = std::snprintf(buffer, sizeof buffer, "%+03d:%02d", static_cast<int>(hours),
                                static_cast<int>(minutes));
    if (negative)
        buffer[0] = '-';
    out.append(buffer, static_cast<std::size_t>(n));
}

// Appends the three digits of milliseconds (0..999).
void appendThreeDigits(std::uint64_t ms, std::string& out)
{
    // Each digit is taken modulo 10, e.g. 45 gives "045".
    const char b[3] = {static_cast<char>('0' + ms / 100 % 10), static_cast<char>('0' + ms / 10 % 10),
                       static_cast<char>('0' + ms % 10)};
    out.append(b, 3);
}
} // namespace

bool DecoderBase::isoSecondsText(std::int64_t seconds, char* out)
{
    // Outside this range the year would not be four digits, so the caller falls back to gmtime_r.
    if (seconds < 0 || seconds >= 253402300800LL) // 10000-01-01T00:00:00
        return false;
    // Days to civil date in the proleptic Gregorian calendar.
    const std::int64_t days = seconds / 86400;
    const auto secondOfDay = static_cast<int>(seconds % 86400);
    // Shifts the count so day 0 is 0000-03-01, and splits it into 400-year eras of 146097 days.
    // Example: seconds 0 give z 719468, era 4, dayOfEra 135080, yearOfEra 369, dayOfYear 306, mp
    // 10, day 1, month 1, year 1970.
    const std::int64_t z = days + 719468;
    const std::int64_t era = z / 146097;
    const auto dayOfEra = static_cast<unsigned>(z - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months are counted from March (mp 0) so a leap day falls at the end of the counted year.
    const unsigned mp = (5 * dayOfYear + 2) / 153;
    const unsigned day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    // January and February (mp 10 and 11) belong to the next civil year.
    const auto year = static_cast<unsigned>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
    auto two = [out](int at, unsigned v) {
        out[at] = static_cast<char>('0' + v / 10);
        out[at + 1] = static_cast<char>('0' + v % 10);
    };
    // The year is below 10000 here, so two two-digit halves cover it.
    two(0, year / 100);
    two(2, year % 100);
    out[4] = '-';
    two(5, month);
    out[7] = '-';
    two(8, day);
    out[10] = 'T';
    two(11, static_cast<unsigned>(secondOfDay / 3600));
    out[13] = ':';
    two(14, static_cast<unsigned>(secondOfDay / 60 % 60));
    out[16] = ':';
    two(17, static_cast<unsigned>(secondOfDay % 60));
    return true;
}

// Only a weak reference is kept, so the set can be destroyed while the decoder lives.
DecoderBase::DecoderBase(std::weak_ptr<TmlDescriptor> descriptorSet)
    : mDescriptorSet(std::move(descriptorSet))
{
}

DecoderBase::~DecoderBase() = default;

// Saves the outer hold, then pins a strong reference to the set for this scope. The destructor
// restores the outer hold, so nested holds unwind in order. lock() yields null if the set is
// already gone.
DecoderBase::SetHold::SetHold(DecoderBase& decoder)
    : mDecoder(decoder), mOuterSet(std::move(decoder.mHeldSet)), mOuterHeld(decoder.mSetHeld)
{
    mDecoder.mHeldSet = mDecoder.mDescriptorSet.lock();
    mDecoder.mSetHeld = true;
}

DecoderBase::SetHold::~SetHold()
{
    mDecoder.mHeldSet = std::move(mOuterSet);
    mDecoder.mSetHeld = mOuterHeld;
}

bool DecoderBase::handleDescriptor(const std::uint8_t* data, std::uint32_t size)
{
    // A set that no longer exists parses nothing and reports false.
    auto set = mDescriptorSet.lock();
    if (!set)
        return false;
    return set->parseDescriptor(data, size);
}

const PathDescriptor* DecoderBase::findDescriptor(const TmlDescriptor& set, std::uint16_t id)
{
    // Outside a group walk no caller holds a descriptor this decoder handed out.
    if (mGroupDepth == 0 && !mRetiredDescriptors.empty())
        mRetiredDescriptors.clear();
    // The generation is read before the look-up: a change racing with it drops the cache on
    // the next call.
    const std::uint64_t generation = set.generation();
    // On a new set object or generation, cached descriptors are moved to the retired list rather
    // than destroyed. Pointers already handed to a running group walk therefore stay valid. The
    // epoch bump makes every cached member list stale.
    if (&set != mCachedSet || generation != mCachedGeneration) {
        for (auto& d : mCachedDescriptors)
            if (d)
                mRetiredDescriptors.push_back(std::move(d));
        mCachedDescriptors.clear();
        mCachedSet = &set;
        mCachedGeneration = generation;
        ++mDescriptorEpoch;
    }
    // The cache is indexed by id and grows to id+1 entries, e.g. id 300 needs 301. Ids the set
    // lacks are not cached and are looked up again each time.
    if (id < mCachedDescriptors.size() && mCachedDescriptors[id])
        return mCachedDescriptors[id].get();
    auto d = set.getDescriptorShared(id);
    if (!d)
        return nullptr;
    if (id >= mCachedDescriptors.size())
        mCachedDescriptors.resize(std::size_t(id) + 1);
    mCachedDescriptors[id] = std::move(d);
    return mCachedDescriptors[id].get();
}

std::uint32_t DecoderBase::handleChunk(const PathDescriptor* descriptor, const std::uint8_t* data,
                                       std::uint32_t length)
{
    // A chunk with no descriptor is skipped whole.
    if (descriptor == nullptr)
        return length;
    std::uint32_t n;
    if (length != 0 && !descriptor->mGroupIds.empty())
        n = handleGroupChunk(descriptor, data, length);
    else
        n = addChunk(descriptor, data, static_cast<std::int32_t>(length), length);
    // A result of 0 counts as the whole chunk, so the caller always moves forward.
    return n == 0 ? length : n;
}

std::uint32_t DecoderBase::handleGroupChunk(const PathDescriptor* descriptor, const std::uint8_t* data,
                                            std::uint32_t length)
{
    std::shared_ptr<TmlDescriptor> local;
    const TmlDescriptor* set = walkSet(local);
    // With no set nothing is consumed, which handleChunk turns into skipping the chunk.
    if (set == nullptr)
        return 0;
    // Only the outermost walk sets the budget; nested walks share it.
    startGroupWalk(length);
    GroupScope scope(*this);
    std::uint32_t offset = 0;
    for (const PathDescriptor* member : groupMembers(*set, *descriptor)) {
        if (!groupWalkAllowed())
            return length;
        // Members are bounded by what is left of the chunk, never by an unknown end.
        const std::uint32_t n = addChunk(member, data + offset, -1, length - offset);
        offset += n;
        // A member that consumes nothing would repeat at the same offset forever, so the rest of
        // the chunk is claimed. Example: length 10 with members taking 4 and 6 ends at offset 10
        // and returns 10.
        if (n == 0 || offset >= length)
            return length;
    }
    return offset;
}

const std::vector<const PathDescriptor*>& DecoderBase::groupMembers(const TmlDescriptor& set,
                                                                    const PathDescriptor& group)
{
    // Member lists are indexed by group id, one per group.
    if (group.mId >= mMemberLists.size())
        mMemberLists.resize(std::size_t(group.mId) + 1);
    MemberList& list = mMemberLists[group.mId];
    // While the set keeps its generation, findDescriptor answers every id as before: its cache
    // (which keeps the descriptors alive) is the same one.
    if (list.epoch != 0 && list.epoch == mDescriptorEpoch && &set == mCachedSet &&
        set.generation() == mCachedGeneration && list.ids == group.mGroupIds)
        return list.members;
    // Read before the look-ups. A change that lands between two of them retires the members
    // fetched before it: they stay alive for this walk only, so such a list is not kept.
    const std::uint64_t generation = set.generation();
    list.ids = group.mGroupIds;
    list.members.clear();
    for (std::uint16_t memberId : group.mGroupIds)
        list.members.push_back(findDescriptor(set, memberId));
    list.epoch = mDescriptorEpoch;
    // A list is kept only if the set stayed the same during the look-ups. Epoch 0 forces a rebuild
    // on the next call.
    if (&set != mCachedSet || set.generation() != generation)
        list.epoch = 0;
    return list.members;
}

std::uint32_t DecoderBase::addGroup(const PathDescriptor& descriptor, const std::uint8_t* data,
                                    std::int32_t length, std::uint32_t available)
{
    // A length of -1 means the end is unknown, and members are then bounded only by `available`.
    if (length == 0)
        return 0;
    std::shared_ptr<TmlDescriptor> local;
    const TmlDescriptor* set = walkSet(local);
    if (set == nullptr)
        return 0;
    startGroupWalk(available);
    GroupScope scope(*this);
    std::uint32_t offset = 0;
    for (std::uint16_t memberId : descriptor.mGroupIds) {
        if (!groupWalkAllowed())
            return available;
        const PathDescriptor* member = findDescriptor(*set, memberId);
        // Once offset passes `available`, left is clamped to 0 instead of wrapping around as an
        // unsigned value.
        const std::uint32_t left = offset < available ? available - offset : 0;
        offset += addChunk(member, data != nullptr ? data + offset : nullptr, -1, left);
        // Overrunning a known length reports exactly that length as consumed.
        if (length != -1 && offset > static_cast<std::uint32_t>(length))
            return static_cast<std::uint32_t>(length);
    }
    return offset;
}

void DecoderBase::startGroupWalk(std::uint32_t length)
{
    if (mGroupDepth != 0)
        return;
    mGroupVisits = 0;
    // The budget grows with the chunk, e.g. a 100-byte chunk allows kGroupVisitsBase + 100 *
    // kGroupVisitsPerByte member visits across all nesting levels.
    mGroupVisitLimit = kGroupVisitsBase + std::uint64_t(kGroupVisitsPerByte) * length;
    mGroupLimitLogged = false;
}

bool DecoderBase::groupWalkAllowed()
{
    // Too deep a nesting or too many visits stops the walk. The message is logged once per
    // outermost walk.
    if (mGroupDepth <= kMaxGroupDepth && ++mGroupVisits <= mGroupVisitLimit)
        return true;
    if (!mGroupLimitLogged) {
        mGroupLimitLogged = true;
        btmlDebugOut(BTML_LOG_INFO, kDecoderBaseUnit, __LINE__,
                     "DecoderBase::handleGroupChunk: group nesting too deep or too many members, rest of "
                     "chunk skipped");
    }
    return false;
}

// Byte width of each fixed-size format; any other format gives 0.
std::uint8_t DecoderBase::getFormatSize(TmlFormat format)
{
    switch (format) {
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

std::string DecoderBase::iso8601TimeConversion(std::uint64_t value, TmlFormat format)
{
    std::string text;
    appendIso8601Time(value, format, text);
    return text;
}

void DecoderBase::appendIso8601Time(std::uint64_t value, TmlFormat format, std::string& out)
{
    // Recorded so that a failed conversion truncates out back to what it held before.
    const std::size_t start = out.size();
    switch (format) {
    case FORMAT_TIME64: {
        // Low 32 bits hold the seconds, bits 32..47 the signed minutes, and bits 48..63 the signed
        // hours.
        const auto seconds = static_cast<std::uint32_t>(value & 0xFFFFFFFFu);
        const auto hours = static_cast<std::int16_t>(static_cast<std::uint16_t>(value >> 48));
        auto minutes = static_cast<std::int16_t>(static_cast<std::uint16_t>(value >> 32));
        // Negative minutes carry the sign of a zone between -00:59 and -00:01 (hours 0); with
        // other hours they count as 0.
        const bool negativeZero = hours == 0 && minutes < 0 && minutes >= -59;
        if (negativeZero)
            minutes = static_cast<std::int16_t>(-minutes);
        else if (minutes < 0)
            minutes = 0;
        if (!appendIsoSeconds(seconds, out))
            break;
        out += ".000";
        appendZone(hours, minutes, negativeZero, out);
        return;
    }
    case FORMAT_UTC32:
        if (!appendIsoSeconds(static_cast<std::int64_t>(value), out))
            break;
        out += ".000+00:00";
        return;
    case FORMAT_UTC64:
        // The value counts microseconds, and the milliseconds are truncated, e.g. 1500123456 gives
        // second 1500 and ".123".
        if (!appendIsoSeconds(static_cast<std::int64_t>(value / 1000000u), out))
            break;
        out += '.';
        appendThreeDigits((value % 1000000u) / 1000u, out);
        out += "+00:00";
        return;
    case FORMAT_LOCAL64: {
        // The top byte holds signed quarter hours and the low 56 bits hold milliseconds. Example:
        // q -14 gives hours -3 and remainder -2, i.e. 30 minutes, printed as "-03:30". q -2 gives
        // "-00:30" through the forced sign.
        const auto q = static_cast<std::int8_t>(static_cast<std::uint8_t>(value >> 56));
        const std::uint64_t count = value & 0x00FFFFFFFFFFFFFFull;
        if (!appendIsoSeconds(static_cast<std::int64_t>(count / 1000u), out))
            break;
        out += '.';
        appendThreeDigits(count % 1000u, out);
        const int rem = q % 4;
        appendZone(static_cast<std::int16_t>(q / 4), static_cast<std::int16_t>((rem < 0 ? -rem : rem) * 15),
                   q < 0, out);
        return;
    }
    default:
        break;
    }
    // Reached on an unknown format or unconvertible seconds, leaving an empty result.
    out.resize(start);
}

} // namespace BTML
