/*
 * Turns the records of an exercise log into a property tree. processDataBuffer reads each record's
 * first byte as its kind and passes the rest to the descriptor, header, periodic or episodic
 * handler; episodic records are dispatched again by their id byte. New samples go through
 * appendSample, which moves each one into "Samples" and updates the notes and track that finalize
 * and endTrack use later. The constructors choose where the tree is built: the caller's tree, a
 * fresh "tml.DeviceLog" child of it, or the parser's own. Each constructor ends with init, which
 * can switch off the notes and track set before it.
 */
#include "Device/Logging/PMEM/PMemExerciseParser.h"

#include "Common/ByteReader.h"
#include "Common/DateTime.h"
#include "Common/Exceptions.h"
#include "Common/debug.h"
#include "Device/Logging/PMEM/PMemInternal.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cmath>
#include <iterator>

namespace pt = boost::posix_time;
using boost::property_tree::ptree;

namespace Logging
{

using namespace PMEM;

// Copies the schema into mSchema and points mpSchema at that copy; the log is the caller's tree.
PMemParser::PMemParser(const ptree& schema, ptree& log) : mSchema(schema), mpSchema(&mSchema), mpLog(&log) {}

// Without a target, the log is built into mOwnLog.
PMemParser::PMemParser(const ptree& schema) : mSchema(schema), mpSchema(&mSchema), mpLog(&mOwnLog) {}

// The borrowed schema is read in place and mSchema stays empty, so the borrowed tree must outlive
// the parser; a null log falls back to mOwnLog.
PMemParser::PMemParser(BorrowedSchema schema, ptree* log)
    : mpSchema(&schema.schema), mpLog(log ? log : &mOwnLog)
{
}

PMemParser::~PMemParser() = default;
// The base parser ignores every buffer, and its finalize always reports success.
void PMemParser::processDataBuffer(const void*, unsigned) {}
bool PMemParser::finalize()
{
    return true;
}
const ptree& PMemParser::getLog() const
{
    return *mpLog;
}
const ptree& PMemParser::getSchema() const
{
    return *mpSchema;
}

namespace
{
// put_child replaces any existing "tml.DeviceLog" child with an empty tree and returns the stored
// child, so anything already at that path is discarded.
ptree& deviceLogChild(ptree& target)
{
    return target.put_child("tml.DeviceLog", ptree());
}
} // namespace

// This form never marks the sample notes or track valid, so a tree the caller holds is always
// walked directly by the record handlers.
PMemExerciseParser::PMemExerciseParser(const ptree& schema, ptree& target, bool deviceLogLayout,
                                       const std::string& name)
    : PMemParser(schema, deviceLogLayout ? deviceLogChild(target) : target),
      mDeviceLogLayout(deviceLogLayout), mName(name)
{
    init();
}

// Notes and track are enabled before init, because init can only switch them off.
PMemExerciseParser::PMemExerciseParser(const ptree& schema, const std::string& name)
    : PMemParser(schema), mName(name)
{
    mSampleNotes.valid = true;
    mTrack.valid = true;
    init();
}

// The device-log layout applies only when there is a target; without one, the log goes into the
// parser's own tree in the plain layout.
PMemExerciseParser::PMemExerciseParser(BorrowedSchema schema, ptree* target, bool deviceLogLayout,
                                       const std::string& name, std::shared_ptr<PeriodicSpecs> specs)
    : PMemParser(schema, target && deviceLogLayout ? &deviceLogChild(*target) : target),
      mDeviceLogLayout(target && deviceLogLayout), mName(name), mPeriodicSpecs(std::move(specs))
{
    mSampleNotes.valid = true;
    mTrack.valid = true;
    init();
}

PMemExerciseParser::~PMemExerciseParser() = default;

// An end iterator in mAppDataIt means no app is current yet. A new specs map is made only when
// none was shared by a walker.
void PMemExerciseParser::init()
{
    mPrevTurn.fill(0);
    mRuleSlots.fill(nullptr);
    mFirstPoolLength = true;
    mAppDataIt = mAppData.end();
    if (!mPeriodicSpecs)
        mPeriodicSpecs = std::make_shared<PeriodicSpecs>();
    // Samples that were there before are not noted.
    if (childOf(*mpLog, TreeKey::Samples)) {
        mSampleNotes.valid = false;
        mTrack.valid = false;
    }
}

// Held-back altitude shifts are applied before the tree is handed out, so the caller sees final
// values; after this, every record walks the samples itself.
const ptree& PMemExerciseParser::getLog() const
{
    endTrack();
    return PMemParser::getLog();
}

// The sample being noted must be the last child of `samples`.
void PMemExerciseParser::noteSample(ptree& samples, double time)
{
    if (!mSampleNotes.valid)
        return;
    const auto it = std::prev(samples.end());
    // As is_sorted over the times: a sample earlier than the one before breaks the order.
    if (mSampleNotes.count++ != 0 && time < mSampleNotes.lastTime)
        mSampleNotes.inOrder = false;
    mSampleNotes.lastTime = time;
    if (childOf(it->second, TreeKey::Events))
        mSampleNotes.eventSamples.push_back(it);
}

// The size argument is unused: exactly sizeof(T) bytes are read at `offset`, little-endian. The
// explicit instantiations below provide the types other files link against.
template <typename T> T PMemExerciseParser::get(const unsigned char* data, unsigned offset, unsigned)
{
    return Util::ByteReader(data + offset, sizeof(T)).read<T>(Util::Endian::Little);
}
template unsigned char PMemExerciseParser::get<unsigned char>(const unsigned char*, unsigned, unsigned);
template unsigned short PMemExerciseParser::get<unsigned short>(const unsigned char*, unsigned, unsigned);
template unsigned int PMemExerciseParser::get<unsigned int>(const unsigned char*, unsigned, unsigned);
template signed char PMemExerciseParser::get<signed char>(const unsigned char*, unsigned, unsigned);
template short PMemExerciseParser::get<short>(const unsigned char*, unsigned, unsigned);
template int PMemExerciseParser::get<int>(const unsigned char*, unsigned, unsigned);
template float PMemExerciseParser::get<float>(const unsigned char*, unsigned, unsigned);
template double PMemExerciseParser::get<double>(const unsigned char*, unsigned, unsigned);

void PMemExerciseParser::processDataBuffer(const void* data, unsigned size)
{
    // An empty or null buffer is ignored; otherwise the body passed on is the buffer without its
    // kind byte, size - 1 bytes.
    if (size == 0 || !data)
        return;
    const auto* bytes = static_cast<const unsigned char*>(data);
    switch (bytes[0]) {
    case 0:
        processDescriptors(bytes + 1, size - 1);
        break;
    case 1:
        processHeader(bytes + 1, size - 1);
        break;
    case 2:
        processPeriodic(bytes + 1, size - 1);
        break;
    case 3:
        processEpisodic(bytes + 1, size - 1);
        break;
    default:
        DBG_TRACE("[%s] PMemExerciseParser::%s: unhandled data block id %d", mName.c_str(),
                  "processDataBuffer", static_cast<int>(bytes[0]));
        break;
    }
}

// Sample-descriptor body: u16 count, then count x (u16 id, u16 offset, u16 size).
void PMemExerciseParser::processDescriptors(const unsigned char* body, unsigned size)
{
    // The list is cleared first, so a short or empty record leaves no descriptors at all.
    mDescriptors.clear();
    if (size == 0) {
        DBG_ERROR("[%s] PMemExerciseParser::%s: size == 0", mName.c_str(), "processDescriptors");
        return;
    }
    if (size < 2)
        return;
    Util::ByteReader r(body, size);
    unsigned count = r.u16le();
    // Reading stops at the count or when fewer than 6 bytes remain. A count of 3 with 14 bytes
    // after it yields 2 descriptors.
    while (count-- > 0 && r.remaining() >= 6) {
        ParamDescriptor d;
        d.id = r.u16le();
        d.offset = r.u16le();
        d.size = r.u16le();
        mDescriptors.push_back(d);
    }
}

const ptree* PMemExerciseParser::getSampleDescriptor(const ptree& group, unsigned id)
{
    // The first match wins. A child without a numeric "id" makes get throw.
    for (const auto& child : group)
        if (child.second.get<unsigned>("id") == id)
            return &child.second;
    return nullptr;
}

const ptree* PMemExerciseParser::getSampleDescriptor(const ptree& group, const std::string& name)
{
    for (const auto& child : group)
        if (child.second.get<std::string>("name") == name)
            return &child.second;
    return nullptr;
}

const ptree* PMemExerciseParser::getPeriodicSampleDescriptor(unsigned id) const
{
    // get_child throws when the schema has no "training.periodic" group.
    return getSampleDescriptor(getSchema().get_child("training.periodic"), id);
}
const ptree* PMemExerciseParser::getPeriodicSampleDescriptor(const std::string& name) const
{
    return getSampleDescriptor(getSchema().get_child("training.periodic"), name);
}
const ptree* PMemExerciseParser::getEpisodicSampleDescriptor(unsigned id) const
{
    return getSampleDescriptor(getSchema().get_child("training.episodic"), id);
}
const ptree* PMemExerciseParser::getEpisodicSampleDescriptor(const std::string& name) const
{
    return getSampleDescriptor(getSchema().get_child("training.episodic"), name);
}

void PMemExerciseParser::processEpisodic(const unsigned char* body, unsigned size)
{
    if (size == 0) {
        DBG_ERROR("[%s] PMemExerciseParser::%s: size == 0", mName.c_str(), "processEpisodic");
        return;
    }
    if (size < 5) {
        // Too short for the time stamp and id: nothing of it can be placed.
        DBG_ERROR("[%s] PMemExerciseParser::%s: short episodic record, size %u", mName.c_str(),
                  "processEpisodic", size);
        return;
    }
    Util::ByteReader r(body, size);
    const unsigned timestamp = r.u32le();
    const unsigned id = r.u8();
    // The payload starts after the 4-byte time stamp and the id byte, so a 5-byte record has an
    // empty payload.
    const unsigned char* payload = body + 5;
    const unsigned psize = size - 5;
    switch (id) {
    // These ids are accepted and dropped without a log line.
    case 1:
    case 3:
    case 4:
    case 5:
    case 7:
    case 18:
        break;
    case 2:
        processEpisodicRawGpsData(timestamp, payload, psize);
        break;
    case 6:
        processEpisodicIBI(payload, psize);
        break;
    case 8:
        processEpisodicDistanceSource(timestamp, payload, psize);
        break;
    case 9:
        processEpisodicLapMark(timestamp, payload, psize);
        break;
    case 10:
        processEpisodicGPS(payload, psize);
        break;
    case 11:
        processEpisodicGPSTestData(timestamp, payload, psize);
        break;
    case 12: {
        PMEM_ASSERT_TEXT(psize == kGpsTimeRefSize, "dataSize == sizeof(PMEM::GpsTimeRef)");
        // The payload is zero-padded to the reference size before reading, so a short payload
        // gives zero fields instead of reading past its end.
        const auto p = zeroPadded(payload, psize, kGpsTimeRefSize);
        Util::ByteReader g(p.data(), p.size());
        GpsTimeRef& t = mGpsTimeRef;
        t.year1 = g.u16le();
        t.month1 = g.u8();
        t.day1 = g.u8();
        t.hour1 = g.u8();
        t.minute1 = g.u8();
        t.second1 = g.u8();
        t.year2 = g.u16le();
        t.month2 = g.u8();
        t.day2 = g.u8();
        t.hour2 = g.u8();
        t.minute2 = g.u8();
        t.second2 = g.u8();
        DBG_DEBUG("[%s] PMemExerciseParser::%s: received GPS time reference for fix offsets: %04d-%02d-%02d "
                  "%02d:%02d:%02d",
                  mName.c_str(), "processEpisodic", t.year1, t.month1, t.day1, t.hour1, t.minute1, t.second1);
        // The flag records that mGpsTimeRef now holds a received reference.
        mHasGpsTimeRef = true;
        break;
    }
    case 13:
        processEpisodicAltitudeSource(timestamp, payload, psize);
        break;
    case 14:
        processEpisodicGPSDebugData(timestamp, payload, psize);
        break;
    case 15:
    case 16:
    case 17:
        processEpisodicGpsData(id, timestamp, payload, psize);
        break;
    case 19:
        processEpisodicRule(timestamp, payload, psize);
        break;
    case 20:
        processSwimmingTurn(timestamp, payload, psize);
        break;
    case 21:
        processSwimmingStroke(timestamp, payload, psize);
        break;
    case 24:
        processMultiSportActChange(timestamp, payload, psize);
        break;
    case 25:
        processEpisodicAppData(timestamp, payload, psize);
        break;
    case 26:
        processEpisodicCadenceSource(timestamp, payload, psize);
        break;
    case 27:
        DBG_DEBUG("[%s] PMemExerciseParser::%s: discarding EPISODIC_GPSBASE_2_DATA", mName.c_str(),
                  "processEpisodic");
        break;
    case 28:
        processEpisodicFwVersion(payload, psize);
        break;
    case 29:
        processSwimmingStroke2(timestamp, payload, psize);
        break;
    case 30:
        processEpisodicAppRuleIntervalMark(timestamp, payload, psize);
        break;
    case 31:
        processEpisodicPerformanceSportMark(timestamp, payload, psize);
        break;
    case 32:
        processEpisodicShotMark(timestamp, payload, psize);
        break;
    case 33:
        processEpisodicCatchMark(timestamp, payload, psize);
        break;
    default:
        DBG_ERROR("[%s] PMemExerciseParser::%s: Unknown or invalid episodic data id: %d", mName.c_str(),
                  "processEpisodic", static_cast<int>(id));
        break;
    }
}

void PMemExerciseParser::putFixRefUtc(ptree& node, double time) const
{
    if (!msInRange(time) || !msInRange(mFixRefTime))
        return;
    // Each time is truncated to whole milliseconds before subtracting. For time 12.3456 and fix
    // time 10.0, this gives 12345 - 10000 = 2345 ms after mFixRefUtc.
    const int64_t ms = static_cast<int64_t>(std::trunc(time * 1000.0)) -
                       static_cast<int64_t>(std::trunc(mFixRefTime * 1000.0));
    // utcAt gives nothing when the result is outside the calendar, and then no "UTC" is put.
    if (auto text = utcAt(mFixRefUtc, ms))
        putText(node, TreeKey::UTC, std::move(*text));
}

ptree PMemExerciseParser::makeSample(unsigned offsetMs) const
{
    // The time is the latest periodic time plus the offset: 100.0 s and 250 ms give 100.25.
    const double t = eventTime(offsetMs);
    ptree sample;
    appendChild(sample, TreeKey::Time).data() = treeText(t);
    // "UTC" is added only once a fix reference has been set.
    if (mHasFixRef)
        putFixRefUtc(sample, t);
    return sample;
}

void PMemExerciseParser::appendSample(ptree&& sample)
{
    // Swapped in rather than copied: a copy of every sample made the heap the bottleneck.
    ptree* samples = childOf(*mpLog, TreeKey::Samples);
    if (!samples)
        samples = &appendChild(*mpLog, TreeKey::Samples);
    // "Time" is read before the swap, because afterwards `sample` is empty; it is read only when
    // notes are kept.
    const double time = mSampleNotes.valid ? childDouble(sample, TreeKey::Time, 0.0) : 0.0;
    // After the swap, the new sample is the last child, which noteSample and trackSample both rely
    // on.
    appendChild(*samples, TreeKey::Sample).swap(sample);
    noteSample(*samples, time);
    trackSample(*samples);
}

std::string PMemExerciseParser::getDistanceSourceStr(uint8_t id) const
{
    std::string name = "Other";
    if (auto sources = getSchema().get_child_optional("distancesources")) {
        for (const auto& child : *sources) {
            // Only "source" children are checked. The loop does not stop at a match, so when ids
            // repeat the last matching entry names the source.
            if (child.first != "source")
                continue;
            const unsigned sourceId = child.second.get<unsigned>("id");
            // An id above 255 throws even when it is not the one being looked up.
            if (sourceId > 255)
                throw boost::property_tree::ptree_bad_data("source id out of range", sourceId);
            if (sourceId == id)
                name = child.second.get<std::string>("name", "Other");
        }
    }
    return name;
}

} // namespace Logging
