// Event records of the exercise log: laps, R-R intervals, activity changes, firmware version,
// sensor sources, shot and catch marks, interval and performance marks.
#include "Device/Logging/PMEM/PMemExerciseParser.h"
#include "Device/Logging/PMEM/PMemInternal.h"
#include "Device/Logging/PMEM/PMemTables.h"

#include "Common/ByteReader.h"
#include "Common/Exceptions.h"
#include "Common/SportTypes.h"
#include "Common/UnitConv.h"
#include "Common/debug.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <vector>

using boost::property_tree::ptree;

namespace Logging
{

using namespace PMEM;

namespace
{
// Lap mark payload, 26 bytes: u8 type, u16 year, u8 month, day, hour, minute, second,
// u32 duration (1/10 s), u32 distance, 10 bytes unused.
constexpr StructMap kLoggedLapInformationMap[] = {
    {"Type", 0, kU8, 1, Unit::UNKNOWN},
    {"Duration", 8, kU32, 4, Unit::SECOND_TENTH},
    {"Distance", 12, kU32, 4, Unit::UNKNOWN},
};
// This is the full byte count of the lap layout above; a shorter payload is skipped instead of
// being read past its end.
constexpr unsigned kLapSize = 26;

// Linear search of the table; the first row with a matching type wins, and null means the type is
// unknown.
const LapTypeRow* lapType(int type)
{
    for (const LapTypeRow& row : lapTypeTable())
        if (row.type == type)
            return &row;
    return nullptr;
}
} // namespace

std::span<const StructMap> loggedLapInformationMap()
{
    return kLoggedLapInformationMap;
}

void PMemExerciseParser::processEpisodicLapMark(unsigned timestamp, const unsigned char* payload,
                                                unsigned size)
{
    if (size < kLapSize) {
        DBG_ERROR("[%s] PMemExerciseParser::%s: Skipping a lap because of incompatible structs, size %d vs "
                  "%d bytes",
                  mName.c_str(), "processEpisodicLapMark", size, kLapSize);
        return;
    }
    const Util::ByteReader r(payload, size);
    // The map fills Type, Duration and Distance from their offsets. Type keeps its number unless a
    // table row replaces it with text below.
    ptree lap = structToTree(kLoggedLapInformationMap, {payload, size});
    ptree sample;
    Date date{r.peekAt<uint16_t>(1, Util::Endian::Little), r.peekAt<uint8_t>(3, Util::Endian::Little),
              r.peekAt<uint8_t>(4, Util::Endian::Little)};
    TimeHMS time{r.peekAt<uint8_t>(5, Util::Endian::Little), r.peekAt<uint8_t>(6, Util::Endian::Little),
                 r.peekAt<uint8_t>(7, Util::Endian::Little)};
    validateDeviceDateTime(date, time);
    std::string utc;
    deviceDateTimeText(utc, date, time);
    sample.put("UTC", utc);

    const int type = r.peekAt<uint8_t>(0, Util::Endian::Little);
    const LapTypeRow* row = lapType(type);
    std::string event = "Lap";
    // An unknown type keeps the numeric Type and still logs the sample as a "Lap" event.
    if (!row) {
        DBG_ERROR("[%s] PMemExerciseParser::%s: Unknown lap type/name %d", mName.c_str(),
                  "processEpisodicLapMark", type);
    } else {
        if (row->typeText)
            lap.put("Type", row->typeText);
        if (row->state)
            lap.put("State", row->state);
        event = row->event;
    }
    double t = eventTime(timestamp);
    // For type 31 only, a time under one second is snapped to 0; 0.4 s becomes 0.
    if (type == 31 && t < 1.0) {
        DBG_DEBUG("[%s] PMemExerciseParser::%s: changed timestamp to 0 from %f", mName.c_str(),
                  "processEpisodicLapMark", t);
        t = 0;
    }
    // Type 2 and 30 marks with zero duration are dropped only after the first second; at 1.0 s or
    // earlier they are kept.
    if ((type == 2 || type == 30) && r.peekAt<uint32_t>(8, Util::Endian::Little) == 0 && t > 1.0) {
        DBG_DEBUG("[%s] PMemExerciseParser::%s: discarding Pause mark with duration == 0 at %fs",
                  mName.c_str(), "processEpisodicLapMark", t);
        return;
    }
    sample.add("Time", t);
    if (mHasFixRef)
        putFixRefUtc(sample, t);
    // The dot makes a nested path, so event "Lap" lands as child Lap under a new Events node of
    // the sample.
    sample.add_child("Events." + event, lap);
    appendSample(std::move(sample));
}

void PMemExerciseParser::processEpisodicIBI(const unsigned char* payload, unsigned size)
{
    // Each pair of bytes is one little-endian interval, appended to mIbi in payload order; with an
    // odd size, size / 2 drops the last byte.
    PMEM_ASSERT_TEXT((size & 1) == 0, "(size&1) == 0");
    Util::ByteReader r(payload, size);
    for (unsigned i = 0; i < size / 2; ++i)
        mIbi.push_back(r.u16le());
}

// Activity change payload: u16 activity id, u32 custom mode id.
void PMemExerciseParser::processMultiSportActChange(unsigned timestamp, const unsigned char* payload,
                                                    unsigned size)
{
    // Six bytes are the u16 activity id plus the u32 custom mode id, read in that order.
    if (size < 6) {
        DBG_ERROR("[%s] PMemExerciseParser::%s: invalid data size %d", mName.c_str(),
                  "processMultiSportActChange", size);
        return;
    }
    Util::ByteReader r(payload, size);
    const unsigned activityId = r.u16le();
    const uint32_t customMode = r.u32le();
    ptree activity;
    ptree sample;
    activity.put("CustomModeId", customMode);
    const Sports::SportType sports;
    const std::string name = sports.getActivityStrById(static_cast<int>(activityId));
    DBG_DEBUG("[%s] PMemExerciseParser::%s: CustomModeID:(%d) ActivityID:(%d) %s", mName.c_str(),
              "processMultiSportActChange", static_cast<int>(customMode), static_cast<int>(activityId),
              name.c_str());
    activity.put("Type", name);
    double t = eventTime(timestamp);
    // Every activity change under one second is snapped to 0, whatever its type.
    if (t < 1.0) {
        DBG_DEBUG("[%s] PMemExerciseParser::%s: changed timestamp to 0 from %f", mName.c_str(),
                  "processMultiSportActChange", t);
        t = 0;
    }
    // Set on every activity change, before the sample is appended.
    mFirstPoolLength = true;
    sample.add("Time", t);
    if (mHasFixRef)
        putFixRefUtc(sample, t);
    sample.add_child("Events.Activity", activity);
    appendSample(std::move(sample));
}

// Firmware version payload: u8 x3 version, u8 unused, u16 build year, u8 month, day, hour,
// minute, 2 bytes unused.
void PMemExerciseParser::processEpisodicFwVersion(const unsigned char* payload, unsigned size)
{
    // Twelve bytes cover the version, build date and time, and trailing unused bytes.
    if (size < 12) {
        DBG_ERROR("[%s] PMemExerciseParser::%s: invalid data size %d", mName.c_str(),
                  "processEpisodicFwVersion", size);
        return;
    }
    const Util::ByteReader r(payload, size);
    char sw[32];
    // Bytes 2, 5 and 10 give "2.5.10".
    std::snprintf(sw, sizeof sw, "%u.%u.%u", r.peekAt<uint8_t>(0, Util::Endian::Little),
                  r.peekAt<uint8_t>(1, Util::Endian::Little), r.peekAt<uint8_t>(2, Util::Endian::Little));
    char build[48];
    // The seconds are always written as 00, because the payload carries no seconds.
    std::snprintf(build, sizeof build, "%04u-%02u-%02uT%02u:%02u:00",
                  r.peekAt<uint16_t>(4, Util::Endian::Little), r.peekAt<uint8_t>(6, Util::Endian::Little),
                  r.peekAt<uint8_t>(7, Util::Endian::Little), r.peekAt<uint8_t>(8, Util::Endian::Little),
                  r.peekAt<uint8_t>(9, Util::Endian::Little));
    // These keys go on the whole log rather than a sample, so a later version record overwrites
    // them.
    mpLog->put("Device.Info.SW", sw);
    mpLog->put("Device.Info.SWBuildDateTime", build);
}

void PMemExerciseParser::processEpisodicCadenceSource(unsigned timestamp, const unsigned char* payload,
                                                      unsigned size)
{
    // The payload must be exactly one byte, the source code.
    if (size != 1) {
        DBG_ERROR("[%s] PMemExerciseParser::%s: invalid data size %d", mName.c_str(),
                  "processEpisodicCadenceSource", size);
        return;
    }
    const double t = eventTime(timestamp);
    ptree event;
    // A code not in the table is written as "Invalid".
    const char* text = textOf(cadenceSourceTable(), payload[0]);
    event.put("Source", text ? text : "Invalid");
    ptree sample;
    sample.add("Time", t);
    // Here the fix-reference time goes on the event tree, so it ends up under Events.Cadence
    // rather than directly on the sample.
    if (mHasFixRef)
        putFixRefUtc(event, t);
    sample.add_child("Events.Cadence", event);
    appendSample(std::move(sample));
}

void PMemExerciseParser::processEpisodicDistanceSource(unsigned timestamp, const unsigned char* payload,
                                                       unsigned size)
{
    if (size != 1) {
        DBG_ERROR("[%s] PMemExerciseParser::%s: invalid data size %d", mName.c_str(),
                  "processEpisodicDistanceSource", size);
        return;
    }
    const double t = eventTime(timestamp);
    ptree event;
    event.put("Source", getDistanceSourceStr(payload[0]));
    ptree sample;
    sample.add("Time", t);
    if (mHasFixRef)
        putFixRefUtc(event, t);
    sample.add_child("Events.Distance", event);
    appendSample(std::move(sample));
}

// Altitude source payload, 5 bytes: u8 source (0 GPS), s16 altitude offset (m), s16 pressure
// offset (daPa).
void PMemExerciseParser::processEpisodicAltitudeSource(unsigned timestamp, const unsigned char* payload,
                                                       unsigned size)
{
    if (size < 5) {
        DBG_ERROR("[%s] PMemExerciseParser::%s: invalid data size %d", mName.c_str(),
                  "processEpisodicAltitudeSource", size);
        return;
    }
    Util::ByteReader r(payload, size);
    const uint8_t source = r.u8();
    const int altitudeOffset = r.i16le();
    // The raw s16 is treated as pascals and converted to decapascals, then truncated toward zero;
    // 125 becomes 12.
    const int pressureOffset =
        static_cast<int>(Unit::Convert(Unit::PASCAL, Unit::DECAPASCAL, static_cast<double>(r.i16le())));
    const double t = eventTime(timestamp);
    ptree event;
    // Only 0 means GPS; every other code is written as "Pressure".
    event.put("Source", source == 0 ? "Gps" : "Pressure");
    event.put("AltitudeOffset", altitudeOffset);
    event.put("PressureOffset", static_cast<int16_t>(pressureOffset));
    ptree sample;
    sample.add("Time", t);
    if (mHasFixRef)
        putFixRefUtc(event, t);
    sample.add_child("Events.Altitude", event);

    // Earlier samples move to the new reference; values that are not whole numbers stay. The
    // move of a record after no sample moves nothing.
    if (!mTrack.valid)
        shiftAltitudes(altitudeOffset, pressureOffset);
    else if (mTrack.appended != 0)
        mTrack.shifts.push_back({mTrack.appended, altitudeOffset, pressureOffset});
    // The shift runs before this sample is appended, and its own offsets sit under
    // Events.Altitude, so it is never moved by its own record.
    appendSample(std::move(sample));
}

void PMemExerciseParser::shiftAltitudes(int altitudeOffset, int pressureOffset)
{
    // Only the direct Altitude and SeaLevelPressure keys of each sample move. The sum is widened
    // to 64 bits, so it cannot overflow. A value that no longer reads as an int is skipped by
    // later shifts.
    if (auto samples = mpLog->get_child_optional("Samples")) {
        for (auto& child : *samples) {
            if (auto alt = child.second.get_optional<int>("Altitude"))
                child.second.put("Altitude", static_cast<int64_t>(*alt) + altitudeOffset);
            if (auto slp = child.second.get_optional<int>("SeaLevelPressure"))
                child.second.put("SeaLevelPressure", static_cast<int64_t>(*slp) + pressureOffset);
        }
    }
}

namespace
{
// The running sums of one offset of the held-back altitude-source records, and where a value
// moved by them leaves the int range: there the record-by-record walk puts a number that no
// longer reads as an int, and the value moves no further.
class ShiftSums
{
  public:
    // mSums[j] is the total of the first j offsets; offsets 5, -3 and 10 give 0, 5, 2, 12.
    template <typename Offset> ShiftSums(std::size_t count, Offset offset) : mSums(count + 1, 0)
    {
        for (std::size_t j = 1; j <= count; ++j)
            mSums[j] = mSums[j - 1] + offset(j - 1);
        // mSuffixMin[j] and mSuffixMax[j] are the least and greatest of sums j through count, for
        // j of 1 or more. With the sums above, index 1 holds 2 and 12.
        mSuffixMin = mSuffixMax = mSums;
        for (std::size_t j = count; j-- > 1;) {
            mSuffixMin[j] = std::min(mSuffixMin[j], mSuffixMin[j + 1]);
            mSuffixMax[j] = std::max(mSuffixMax[j], mSuffixMax[j + 1]);
        }
    }

    // `value` as the records `first` (counted from 0) to the last leave it.
    int64_t apply(int value, std::size_t first) const
    {
        // After the records first to k have moved it, the value is value + mSums[k+1] - base. It
        // stays an int exactly while that sum lies in [lo, hi]. The caller must pass first below
        // the record count.
        const int64_t base = mSums[first];
        // The sums from the first record's on that keep the value in range.
        const int64_t lo = int64_t{std::numeric_limits<int>::min()} - value + base;
        const int64_t hi = int64_t{std::numeric_limits<int>::max()} - value + base;
        const std::size_t from = first + 1;
        // When every later sum is in range, all the records apply; value 10 from first 1 gives 10
        // + 12 - 5 = 17.
        if (mSuffixMin[from] >= lo && mSuffixMax[from] <= hi)
            return value + mSums.back() - base;
        // Otherwise the record that pushes the value out still applies, and none after it do. For
        // value INT_MAX - 3 and offsets 5 and -3, hi is 3, sum 5 is outside, and the result is
        // INT_MAX + 2.
        return value + mSums[firstOutside(from, lo, hi)] - base;
    }

  private:
    // The first j >= from whose sum lies outside [lo, hi] (one exists), by a tree of the
    // minima and maxima of the sums 1 to count, built when first needed.
    std::size_t firstOutside(std::size_t from, int64_t lo, int64_t hi) const
    {
        const std::size_t count = mSums.size() - 1;
        // The tree is built once, on the first out-of-range value, and reused. The members are
        // mutable because apply is const.
        if (mLeaves == 0) {
            mLeaves = 1;
            // The leaf count is rounded up to a power of two; three sums give four leaves and
            // nodes 1 to 7.
            while (mLeaves < count)
                mLeaves *= 2;
            // Padding leaves keep the extreme fill values, which always count as in range, so they
            // are never returned.
            mMin.assign(2 * mLeaves, std::numeric_limits<int64_t>::max());
            mMax.assign(2 * mLeaves, std::numeric_limits<int64_t>::min());
            for (std::size_t j = 1; j <= count; ++j)
                mMin[mLeaves + j - 1] = mMax[mLeaves + j - 1] = mSums[j];
            for (std::size_t n = mLeaves; n-- > 1;) {
                mMin[n] = std::min(mMin[2 * n], mMin[2 * n + 1]);
                mMax[n] = std::max(mMax[2 * n], mMax[2 * n + 1]);
            }
        }
        // Node 1 covers sums 1 to mLeaves.
        return find(1, 1, mLeaves, from, lo, hi);
    }
    // In the subtree `node` over the sums first to last; 0 when none.
    std::size_t find(std::size_t node, std::size_t first, std::size_t last, std::size_t from, int64_t lo,
                     int64_t hi) const
    {
        // A subtree is skipped when it lies wholly before `from` or all its sums are in range.
        if (last < from || (mMin[node] >= lo && mMax[node] <= hi))
            return 0;
        if (first == last)
            return first;
        const std::size_t mid = first + (last - first) / 2;
        // The left half is searched first, so the smallest such j is found.
        if (const std::size_t j = find(2 * node, first, mid, from, lo, hi))
            return j;
        return find(2 * node + 1, mid + 1, last, from, lo, hi);
    }

    std::vector<int64_t> mSums;
    std::vector<int64_t> mSuffixMin;
    std::vector<int64_t> mSuffixMax;
    mutable std::size_t mLeaves = 0;
    mutable std::vector<int64_t> mMin;
    mutable std::vector<int64_t> mMax;
};

const std::string kAltitudeKey = "Altitude";
const std::string kSeaLevelPressureKey = "SeaLevelPressure";
} // namespace

void PMemExerciseParser::endTrack() const
{
    // Only a tracked run has held-back shifts; valid is cleared first, and the whole track is
    // reset at the end.
    if (!mTrack.valid)
        return;
    mTrack.valid = false;
    const std::deque<AltitudeShift>& shifts = mTrack.shifts;
    ptree* samples = childOf(*mpLog, TreeKey::Samples);
    // With no samples or no shifts, only the reset happens.
    if (samples && !shifts.empty()) {
        const std::size_t count = shifts.size();
        // Altitude and pressure are summed apart, because a value can leave the int range under
        // one offset and not the other.
        const ShiftSums altitude(count, [&](std::size_t j) { return shifts[j].altitude; });
        const ShiftSums pressure(count, [&](std::size_t j) { return shifts[j].pressure; });
        // The samples in order are those appended, less the deleted ones; a sample is moved by
        // the records that came after it.
        uint64_t serial = 0;
        auto removed = mTrack.removed.begin();
        std::size_t first = 0;
        for (auto& child : *samples) {
            // Serials of deleted samples are stepped over. With removed {1}, the children appended
            // as 0, 2 and 3 get serials 0, 2 and 3.
            while (removed != mTrack.removed.end() && *removed <= serial) {
                if (*removed == serial)
                    ++serial;
                ++removed;
            }
            // A record whose `before` is at most the sample's serial came before that sample, so
            // it does not move it. With `before` values 2 and 5, samples 0–1 take both, samples
            // 2–4 take only the second, and samples from 5 on take none.
            while (first < count && shifts[first].before <= serial)
                ++first;
            // Later samples have larger serials, so none of them would move either.
            if (first == count)
                break;
            ++serial;
            ptree& s = child.second;
            // The 64-bit result is written as text, so values beyond the int range are kept
            // exactly.
            if (auto alt = treeGet<int>(s, kAltitudeKey))
                putText(s, kAltitudeKey, treeText(altitude.apply(*alt, first)));
            if (auto slp = treeGet<int>(s, kSeaLevelPressureKey))
                putText(s, kSeaLevelPressureKey, treeText(pressure.apply(*slp, first)));
        }
    }
    mTrack = SampleTrack{};
}

void PMemExerciseParser::processEpisodicShotMark(unsigned timestamp, const unsigned char* payload,
                                                 unsigned size)
{
    if (size < 8) {
        DBG_ERROR("[%s] PMemExerciseParser::%s: invalid data size %d", mName.c_str(),
                  "processEpisodicShotMark", size);
        return;
    }
    // The location layout comes from the episodic descriptor with id 32; without it the mark is
    // dropped.
    const ptree* descriptor = getEpisodicSampleDescriptor(32u);
    if (!descriptor) {
        DBG_ERROR("[%s] PMemExerciseParser::%s: no descriptor found for episodic data id %d", mName.c_str(),
                  "processEpisodicShotMark", 32);
        return;
    }
    ptree shot;
    try {
        // A failed location read is only logged; the sample is still appended with whatever fields
        // were filled.
        parseEpisodicLocation(descriptor, payload, shot);
    } catch (const std::exception& e) {
        DBG_ERROR("[%s] PMemExerciseParser::%s: parseEpisodicLocation threw exception (%s)", mName.c_str(),
                  "processEpisodicShotMark", e.what());
    }
    ptree sample = makeSample(timestamp);
    sample.add_child("Events.Shot", shot);
    appendSample(std::move(sample));
}

// Catch payload, 16 bytes: s16 catch type, s16 count, 4 bytes unused, 8-byte location.
void PMemExerciseParser::processEpisodicCatchMark(unsigned timestamp, const unsigned char* payload,
                                                  unsigned size)
{
    if (size < 16) {
        DBG_ERROR("[%s] PMemExerciseParser::%s: invalid data size %d", mName.c_str(),
                  "processEpisodicCatchMark", size);
        return;
    }
    const ptree* descriptor = getEpisodicSampleDescriptor(33u);
    if (!descriptor) {
        DBG_ERROR("[%s] PMemExerciseParser::%s: no descriptor found for episodic data id %d", mName.c_str(),
                  "processEpisodicCatchMark", 33);
        return;
    }
    Util::ByteReader r(payload, size);
    // Type at byte 0 and count at byte 2; the location is read from byte 8, after the 4 unused
    // bytes.
    const int type = r.i16le();
    const int count = r.i16le();
    ptree mark;
    mark.put("Type", type);
    // Description appears only for types the table knows; Type is always written as a number.
    if (const char* text = textOf(catchTypeTable(), type))
        mark.put("Description", text);
    mark.put("Count", count);
    try {
        parseEpisodicLocation(descriptor, payload + 8, mark);
    } catch (const std::exception& e) {
        DBG_ERROR("[%s] PMemExerciseParser::%s: parseEpisodicLocation threw exception (%s)", mName.c_str(),
                  "processEpisodicCatchMark", e.what());
    }
    ptree sample = makeSample(timestamp);
    sample.add_child("Events.Catch", mark);
    appendSample(std::move(sample));
}

// Interval mark payload, 82 bytes: f32 min, f32 max, 4 unused, u16 duration value kind,
// u16 phase, u16 target, u16 duration kind, 2 unused, 60-byte text.
void PMemExerciseParser::processEpisodicAppRuleIntervalMark(unsigned timestamp, const unsigned char* payload,
                                                            unsigned size)
{
    if (size < 82) {
        DBG_ERROR("[%s] PMemExerciseParser::%s: invalid data size %d", mName.c_str(),
                  "processEpisodicAppRuleIntervalMark", size);
        return;
    }
    const Util::ByteReader r(payload, size);
    const float minValue = r.peekAt<float>(0, Util::Endian::Little);
    const float maxValue = r.peekAt<float>(4, Util::Endian::Little);
    // Offsets 8 to 11 are the unused bytes between max and the value kind.
    const int valueKind = r.peekAt<uint16_t>(12, Util::Endian::Little);
    const int phase = r.peekAt<uint16_t>(14, Util::Endian::Little);
    const int target = r.peekAt<uint16_t>(16, Util::Endian::Little);
    const int duration = r.peekAt<uint16_t>(18, Util::Endian::Little);
    ptree event;
    if (const char* text = textOf(intervalPhaseTable(), phase))
        event.put("Type", text);
    else
        DBG_ERROR("[%s] PMemExerciseParser::%s: Unknown interval type %d", mName.c_str(),
                  "processEpisodicAppRuleIntervalMark", phase);
    if (const char* text = textOf(intervalTargetTable(), target))
        event.put("Target", text);
    else
        DBG_ERROR("[%s] PMemExerciseParser::%s: Unknown target type %d", mName.c_str(),
                  "processEpisodicAppRuleIntervalMark", target);
    if (const char* text = textOf(intervalDurationTable(), duration))
        event.put("Duration", text);
    else
        DBG_ERROR("[%s] PMemExerciseParser::%s: Unknown duration type %d", mName.c_str(),
                  "processEpisodicAppRuleIntervalMark", duration);
    // An unsupported value kind is only logged; the event is still written.
    if (duration == 0 && valueKind != 0 && valueKind != 1)
        DBG_INFO("[%s] PMemExerciseParser::%s: Not supported duration value type %d", mName.c_str(),
                 "processEpisodicAppRuleIntervalMark", valueKind);
    event.put("MinValue", minValue);
    event.put("MaxValue", maxValue);
    std::string text;
    // The text runs from byte 22 up to a zero byte or the end of the payload.
    for (unsigned i = 22; i < size && payload[i] != 0; ++i)
        text.push_back(static_cast<char>(payload[i]));
    event.put("TextValue", text);
    const double t = eventTime(timestamp);
    ptree sample;
    sample.add("Time", t);
    if (mHasFixRef)
        putFixRefUtc(sample, t);
    sample.add_child("Events.Interval", event);
    appendSample(std::move(sample));
}

// Performance payload, 16 bytes: u32 level (16.16 fixed point, x3.5; all ones: none),
// 9 unused, s8 average in hundredths from 1.00 (-127: none), 2 unused.
void PMemExerciseParser::processEpisodicPerformanceSportMark(unsigned timestamp, const unsigned char* payload,
                                                             unsigned size)
{
    if (size < 16) {
        DBG_ERROR("[%s] PMemExerciseParser::%s: invalid data size %d", mName.c_str(),
                  "processEpisodicPerformanceSportMark", size);
        return;
    }
    const Util::ByteReader r(payload, size);
    const uint32_t level = r.peekAt<uint32_t>(0, Util::Endian::Little);
    const int average = r.peekAt<int8_t>(13, Util::Endian::Little);
    ptree event;
    // All ones means no level, and the key is left out. Otherwise 65536 gives 1.0 × 3.5 = 3.5.
    if (level != 0xFFFFFFFFu) {
        const float value = static_cast<float>(level) / 65536.0f * 3.5f;
        event.put("PerformanceLevel", value);
    }
    if (average != -127) {
        // The byte counts hundredths from 1.00; 5 gives "1.05" and -20 gives "0.80", written with
        // two decimals.
        const float value = static_cast<float>(average + 100) / 100.0f;
        event.put("AvgPerformanceLevel", fixedText(static_cast<double>(value), 2));
    }
    // Algorithm and activity are fixed texts, whatever the payload holds.
    event.put("Algorithm", "FirstBeat");
    event.put("Activity", "Run");
    ptree sample = makeSample(timestamp);
    sample.add_child("Events.ActivityPerformanceEstimated", event);
    appendSample(std::move(sample));
}

} // namespace Logging
