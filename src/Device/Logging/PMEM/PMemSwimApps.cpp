// Pool-swimming records and the rule and app-data records of the exercise log.
#include "Device/Logging/PMEM/PMemExerciseParser.h"
#include "Device/Logging/PMEM/PMemInternal.h"

#include "Common/ByteReader.h"
#include "Common/SportTypes.h"
#include "Common/UnitConv.h"
#include "Common/debug.h"

#include <cctype>
#include <cmath>
#include <deque>

using boost::property_tree::ptree;

namespace Logging
{

using namespace PMEM;

namespace
{
// Swimming turn record, 42 bytes: u8 version, u8 delay (1/10 s, versions 0-5), u16 delay
// (versions 6+), u32 distance (cm), u16 total lengths, 18 unused, 4 x u16 classification
// vector, u8 style, 1 unused, u32 distance of the turn event (cm).
enum TurnField : std::size_t {
    kVersion = 0,
    kDelay8 = 1,
    kDelay16 = 2,
    kDistance = 4,
    kTotalLengths = 8,
    kVector = 28,
    kStyle = 36,
    kEventDistance = 38,
};

// Reads a little-endian field of a turn record at the given offset, bounded by kSwimTurnSize, so
// `turn` must hold at least that many bytes; both incoming payloads (after the size check) and
// mPrevTurn are read this way.
template <typename T> T turnGet(const unsigned char* turn, std::size_t offset)
{
    return Util::ByteReader(turn, kSwimTurnSize).peekAt<T>(offset, Util::Endian::Little);
}

// Converts centimetres to the internal distance unit, so that distances put into samples and
// distances compared when deleting are in the same unit.
double cmToInternal(double cm)
{
    return Unit::Convert(Unit::InternalTypeForUnit(Unit::CENTIMETER), Unit::CENTIMETER, cm);
}

// A style id is turned into its swimming-style text. The same text is written as
// PrevPoolLengthStyle and later matched when a style change is deleted.
std::string styleName(int id)
{
    const Sports::SportType sports;
    return sports.getSwimmingStrById(id);
}

// A text of the app-data record: up to `n` bytes, ending at the first zero byte.
std::string boundedText(const Util::ByteReader& r, std::size_t offset, std::size_t n)
{
    // bytesAt gives at most `n` bytes, and the text ends at the first zero byte; when there is no
    // zero byte, all `n` bytes are kept.
    auto bytes = r.bytesAt(offset, n);
    std::size_t len = 0;
    while (len < bytes.size() && bytes[len] != 0)
        ++len;
    return std::string(reinterpret_cast<const char*>(bytes.data()), len);
}

// An empty string counts as all space, so an empty prefix or postfix stays empty.
bool allSpace(const std::string& s)
{
    for (char c : s)
        if (!std::isspace(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// The keys of a swimming event: "Events.Swimming.Type" and ".PrevPoolLengthStyle".
const std::string kSwimmingKey = "Swimming";
const std::string kSwimTypeKey = "Type";
const std::string kSwimStyleKey = "PrevPoolLengthStyle";
const std::string kTurnType = "Turn";
const std::string kStyleChangeType = "StyleChange";

// Minimum payload sizes; a shorter rule or app-data record is logged and dropped.
constexpr unsigned kRuleSize = 9;
constexpr unsigned kAppDataSize = 68;
// The limit is 255 because storeAppData returns 0 for failure, leaving app numbers 1 to 255.
constexpr std::size_t kMaxApps = 255;
} // namespace

// Each turn record may add, or delete, a Turn sample and then a StyleChange sample, comparing it
// with the previous record kept in mPrevTurn. The order of these steps matters: the deletions look
// back from the newest sample, so they must run before this record's own samples are appended.
void PMemExerciseParser::processSwimmingTurn(unsigned timestamp, const unsigned char* payload, unsigned size)
{
    const char* fn = "processSwimmingTurn";
    if (size < kSwimTurnSize) {
        DBG_ERROR("[%s] PMemExerciseParser::%s: incompatible turn data, version %d, size %d vs %d",
                  mName.c_str(), fn, size > 0 ? static_cast<int>(payload[0]) : 0, size, kSwimTurnSize);
        return;
    }
    const unsigned version = turnGet<uint8_t>(payload, kVersion);
    // The delay is in tenths of a second and is taken back from the event time. For example, at an
    // event time of 100.0 s a delay of 25 gives a turn time of 97.5 s; a result below zero is
    // clamped to 0.
    const unsigned delay =
        version >= 6 ? turnGet<uint16_t>(payload, kDelay16) : turnGet<uint8_t>(payload, kDelay8);
    double turnTime = eventTime(timestamp) - delay / 10.0;
    if (turnTime < 0)
        turnTime = 0;
    const uint32_t distance = turnGet<uint32_t>(payload, kDistance);
    const unsigned style = turnGet<uint8_t>(payload, kStyle);
    // Before any turn has been copied in, these fields come from mPrevTurn's initial contents.
    const uint32_t prevDistance = turnGet<uint32_t>(mPrevTurn.data(), kDistance);
    const unsigned prevStyle = turnGet<uint8_t>(mPrevTurn.data(), kStyle);
    DBG_DEBUG("[%s] PMemExerciseParser::%s: received turn at %f s, distance %d cm, style %d (prev %d, %d)",
              mName.c_str(), fn, turnTime, static_cast<int>(distance), static_cast<int>(style),
              static_cast<int>(prevDistance), static_cast<int>(prevStyle));
    // A changed total distance means a length was swum, so a Turn sample is stored at this
    // record's event distance.
    if (distance != prevDistance) {
        DBG_DEBUG("[%s] PMemExerciseParser::%s: this is a turn candidate because distance differs (%d -> %d)",
                  mName.c_str(), fn, static_cast<int>(prevDistance), static_cast<int>(distance));
        storeSwimmingData(SWIMMING_TURN, turnTime, payload);
    } else if (style != 0) {
        DBG_DEBUG(
            "[%s] PMemExerciseParser::%s: previous turn was actually false turn (just style change) because "
            "distance matches (%d), delete it",
            mName.c_str(), fn, static_cast<int>(distance));
        deletePreviousSwimEventAtDistance("Turn", cmToInternal(prevDistance), "");
    } else if (mFirstPoolLength) {
        DBG_DEBUG("[%s] PMemExerciseParser::%s: this is the first pool lenght, adding a turn mark",
                  mName.c_str(), fn);
        storeSwimmingData(SWIMMING_TURN, turnTime, payload);
    } else if (prevStyle == 0) {
        DBG_DEBUG(
            "[%s] PMemExerciseParser::%s: previous turn was rest and this turn is also rest, delete previous "
            "(distance %d)",
            mName.c_str(), fn, static_cast<int>(distance));
        deletePreviousSwimEventAtDistance("Turn", cmToInternal(prevDistance), "");
    } else {
        DBG_DEBUG("[%s] PMemExerciseParser::%s: previous pool length was rest, save turn with unchanged "
                  "distance so "
                  "that speed can be calculated",
                  mName.c_str(), fn);
        storeSwimmingData(SWIMMING_TURN, turnTime, payload);
    }
    // With an unchanged style, the latest StyleChange of that style is deleted. Its distance of 0
    // skips the distance check in deletePreviousSwimEventAtDistance. mFirstPoolLength is cleared
    // only when the style differs from the previous one.
    if (style == prevStyle) {
        DBG_DEBUG("[%s] PMemExerciseParser::%s: style not changed (%d), last change can be removed",
                  mName.c_str(), fn, static_cast<int>(prevStyle));
        deletePreviousSwimEventAtDistance("StyleChange", 0, styleName(static_cast<int>(prevStyle)));
    } else if (mFirstPoolLength) {
        mFirstPoolLength = false;
    }
    // A StyleChange sample is stored for every accepted record, after any deletions, so the next
    // record can delete it again.
    storeSwimmingData(SWIMMING_STYLE_CHANGE, turnTime, payload);
    // This record becomes the reference for the next turn.
    std::copy(payload, payload + kSwimTurnSize, mPrevTurn.begin());
}

// Builds one "swimming" sample: a Turn with its distance and total lengths, or a StyleChange with
// its style text. Either kind carries the four-item classification vector. An unknown kind is
// logged but still appended, with the vector and no Type.
void PMemExerciseParser::storeSwimmingData(SwimmingTurnType kind, double time, const unsigned char* turn)
{
    ptree sample;
    ptree event;
    if (kind == SWIMMING_TURN) {
        // The sample distance comes from the turn-event distance field, not from the running total
        // used for comparisons in processSwimmingTurn.
        sample.put("Distance", cmToInternal(turnGet<uint32_t>(turn, kEventDistance)));
        event.put("Type", "Turn");
        event.put("TotalLengths", turnGet<uint16_t>(turn, kTotalLengths));
    } else if (kind == SWIMMING_STYLE_CHANGE) {
        event.put("Type", "StyleChange");
        event.put("PrevPoolLengthStyle", styleName(turnGet<uint8_t>(turn, kStyle)));
    } else {
        DBG_ERROR("[%s] PMemExerciseParser::%s: unknown type %d", mName.c_str(), "storeSwimmingData",
                  static_cast<int>(kind));
    }
    ptree vector;
    // The four u16 items sit at offsets 28, 30, 32 and 34.
    for (std::size_t i = 0; i < 4; ++i)
        vector.add("Item", turnGet<uint16_t>(turn, kVector + 2 * i));
    event.add_child("ClassificationVector", vector);
    sample.add("Time", time);
    if (mHasFixRef)
        putFixRefUtc(sample, time);
    sample.put("SampleType", "swimming");
    sample.add_child("Events.Swimming", event);
    appendSample(std::move(sample));
}

// Indexes the newest sample in `samples`, so that deletePreviousSwimEventAtDistance can skip its
// backward walk. Every call gives the sample the next serial number, even when nothing is recorded
// for it. Activity samples go to mTrack.activities, and only Turn and StyleChange samples are put
// in the by-type and by-type-and-style deques.
void PMemExerciseParser::trackSample(ptree& samples)
{
    if (!mTrack.valid)
        return;
    const uint64_t serial = mTrack.appended++;
    // The tree iterator stored in the marks is what is later erased. A missing style is keyed as
    // the empty string.
    const auto it = std::prev(samples.end());
    // As the walk of deletePreviousSwimEventAtDistance reads them.
    const ptree* events = childOf(it->second, TreeKey::Events);
    if (!events)
        return;
    if (childOf(*events, TreeKey::Activity))
        mTrack.activities.push_back(serial);
    const ptree* swimming = childOf(*events, kSwimmingKey);
    const ptree* type = swimming ? childOf(*swimming, kSwimTypeKey) : nullptr;
    if (!type || (type->data() != kTurnType && type->data() != kStyleChangeType))
        return;
    const ptree* style = childOf(*swimming, kSwimStyleKey);
    mTrack.swimByType[type->data()].push_back({serial, it});
    mTrack.swimByTypeStyle[{type->data(), style ? style->data() : std::string()}].push_back({serial, it});
}

// Deletes the newest sample of `type` (and `style`, when it is not empty), unless an Activity
// sample comes after it. When `distance` is above 1, the sample's Distance must also lie within 1
// unit of it. For example, with a distance of 25.0 and a sample at 24.5, the sample is deleted; a
// sample at 23.5 is kept.
void PMemExerciseParser::deletePreviousSwimEventAtDistance(std::string type, double distance,
                                                           std::string style)
{
    const char* fn = "deletePreviousSwimEventAtDistance";
    auto samples = mpLog->get_child_optional("Samples");
    if (!samples)
        return;
    // The walk back from the last sample stops at an activity change or at the latest sample
    // of the type (and style, when given); the others are passed over.
    enum class Stop { None, Activity, Event } stop = Stop::None;
    ptree::iterator at = samples->end();
    std::deque<SwimMark>* marks = nullptr;
    // In the tracked path, the last mark of the matching deque stands in for the backward walk of
    // the untracked path.
    if (mTrack.valid) {
        if (style.empty()) {
            const auto found = mTrack.swimByType.find(type);
            marks = found == mTrack.swimByType.end() ? nullptr : &found->second;
        } else {
            const auto found = mTrack.swimByTypeStyle.find({type, style});
            marks = found == mTrack.swimByTypeStyle.end() ? nullptr : &found->second;
        }
        // One sample can sit in both the by-type and the by-type-and-style deques. Serials erased
        // through the other deque are in mTrack.removed and are dropped here before the latest one
        // is read.
        while (marks && !marks->empty() && mTrack.removed.count(marks->back().serial))
            marks->pop_back();
        const SwimMark* mark = marks && !marks->empty() ? &marks->back() : nullptr;
        // An activity whose serial is at or after the mark's serial (or any activity when there is
        // no mark) stops the search, as the walk below would. With neither a mark nor an activity,
        // nothing is deleted.
        if (!mTrack.activities.empty() && (!mark || mTrack.activities.back() >= mark->serial)) {
            stop = Stop::Activity;
        } else if (mark) {
            stop = Stop::Event;
            at = mark->it;
        }
    } else {
        // The untracked path walks from the last sample back to the first, passing over samples of
        // other types or styles.
        for (auto it = samples->end(); it != samples->begin();) {
            --it;
            const ptree& s = it->second;
            if (s.get_child_optional("Events.Activity")) {
                stop = Stop::Activity;
                break;
            }
            if (s.get<std::string>("Events.Swimming.Type", "") != type)
                continue;
            if (!style.empty() && s.get<std::string>("Events.Swimming.PrevPoolLengthStyle", "") != style)
                continue;
            stop = Stop::Event;
            at = it;
            break;
        }
    }
    if (stop == Stop::Activity) {
        DBG_DEBUG("[%s] PMemExerciseParser::%s: found activity change before event to delete, not "
                  "continuing to "
                  "previous activity",
                  mName.c_str(), fn);
    } else if (stop == Stop::Event) {
        const double sampleDistance = at->second.get<double>("Distance", 0.0);
        // A distance of 1 or less turns off the distance match, as StyleChange deletions do with
        // 0.
        if (distance > 1.0 && !(std::fabs(sampleDistance - distance) < 1.0)) {
            DBG_DEBUG("[%s] PMemExerciseParser::%s: previous swimming event <%s> does not match: %f m != %f "
                      "m. won't "
                      "delete.",
                      mName.c_str(), fn, type.c_str(), sampleDistance, distance);
        } else {
            DBG_DEBUG("[%s] PMemExerciseParser::%s: found matching swimming event <%s> at %f m (%f m), "
                      "deleting it",
                      mName.c_str(), fn, type.c_str(), sampleDistance, distance);
            samples->erase(at);
            // Erasing a sample invalidates mSampleNotes.
            mSampleNotes.valid = false;
            // marks is set only in the tracked path, where at came from marks->back(); its serial
            // is recorded so the other deque skips it later.
            if (marks) {
                mTrack.removed.insert(marks->back().serial);
                marks->pop_back();
            }
            return;
        }
    }
    DBG_DEBUG("[%s] PMemExerciseParser::%s: did not find swimming event to delete", mName.c_str(), fn);
}

// Stroke samples carry only a type and a time, with a negative time clamped to 0.
void PMemExerciseParser::storeStroke(double time)
{
    if (time < 0)
        time = 0;
    ptree sample;
    sample.put("Events.Swimming.Type", "Stroke");
    sample.add("Time", time);
    if (mHasFixRef)
        putFixRefUtc(sample, time);
    appendSample(std::move(sample));
}

void PMemExerciseParser::processSwimmingStroke(unsigned timestamp, const unsigned char* payload,
                                               unsigned size)
{
    if (size < 1) {
        DBG_ERROR("[%s] PMemExerciseParser::%s: invalid data size %d", mName.c_str(), "processSwimmingStroke",
                  size);
        return;
    }
    // The one-byte delay is in tenths of a second; for example, 12 puts the stroke 1.2 s before
    // the event time.
    storeStroke(eventTime(timestamp) - payload[0] / 10.0);
}

void PMemExerciseParser::processSwimmingStroke2(unsigned timestamp, const unsigned char* payload,
                                                unsigned size)
{
    if (size < 2) {
        DBG_ERROR("[%s] PMemExerciseParser::%s: invalid data size %d", mName.c_str(),
                  "processSwimmingStroke2", size);
        return;
    }
    // This is the same as the other stroke record, with a two-byte little-endian delay.
    storeStroke(eventTime(timestamp) - Util::ByteReader(payload, size).u16le() / 10.0);
}

// Sets mAppDataIt as a side effect; callers read it after a lookup.
PMemExerciseParser::AppData* PMemExerciseParser::getAppDataById(unsigned ruleId)
{
    mAppDataIt = mAppData.find(ruleId);
    return mAppDataIt == mAppData.end() ? nullptr : mAppDataIt->second.get();
}

// On success, takes ownership of `app` (leaving it empty) and returns its app number. Numbers are
// handed out in order of storing: the first app gets 1, the second 2. It returns 0 for a rule id
// that is already stored or when 255 apps exist, and in that case `app` stays with the caller.
uint8_t PMemExerciseParser::storeAppData(std::unique_ptr<AppData>& app)
{
    mAppDataIt = mAppData.find(app->ruleId);
    if (mAppDataIt != mAppData.end()) {
        DBG_ERROR("[%s] PMemExerciseParser::%s: ruleId %d is already stored!", mName.c_str(), "storeAppData",
                  static_cast<int>(app->ruleId));
        return 0;
    }
    // App numbers are 8 bits: the 256th app is refused before it is stored.
    if (mAppData.size() >= kMaxApps) {
        DBG_ERROR("[%s] PMemExerciseParser::%s: too many apps, ruleId %d refused", mName.c_str(),
                  "storeAppData", static_cast<int>(app->ruleId));
        return 0;
    }
    app->appNumber = static_cast<uint8_t>(mAppData.size() + 1);
    DBG_DEBUG("[%s] PMemExerciseParser::%s: adding ruleId: %d as appNumber: %d (%s)", mName.c_str(),
              "storeAppData", static_cast<int>(app->ruleId), static_cast<int>(app->appNumber),
              app->name.c_str());
    const uint8_t number = app->appNumber;
    // mAppDataIt is left on the new entry, which processEpisodicRule and processEpisodicAppData
    // use right after a nonzero return.
    mAppDataIt = mAppData.emplace(app->ruleId, std::move(app)).first;
    return number;
}

// Appends an AppStatus event with the flags written as "True" or "False".
void PMemExerciseParser::appendAppStatus(double time, uint8_t appNumber, bool running, bool displayed,
                                         bool logged)
{
    ptree sample;
    sample.add("Time", time);
    if (mHasFixRef)
        putFixRefUtc(sample, time);
    ptree event;
    event.put("AppNumber", static_cast<unsigned>(appNumber));
    event.put("Running", running ? "True" : "False");
    event.put("Displayed", displayed ? "True" : "False");
    event.put("Logged", logged ? "True" : "False");
    sample.add_child("Events.AppStatus", event);
    appendSample(std::move(sample));
}

// Rule record, 9 bytes: 2 unused, u16 rule-output slot (1-5, 0: not logged), u32 rule id,
// u8 format code.
void PMemExerciseParser::processEpisodicRule(unsigned timestamp, const unsigned char* payload, unsigned size)
{
    const char* fn = "processEpisodicRule";
    if (size < kRuleSize) {
        DBG_ERROR("[%s] PMemExerciseParser::%s: invalid data size %d", mName.c_str(), fn, size);
        return;
    }
    const Util::ByteReader r(payload, size);
    const unsigned slot = r.peekAt<uint16_t>(2, Util::Endian::Little);
    const uint32_t ruleId = r.peekAt<uint32_t>(4, Util::Endian::Little);
    if (getAppDataById(ruleId)) {
        DBG_ERROR("[%s] PMemExerciseParser::%s: discarding subsequent episodic data for ruleId %d",
                  mName.c_str(), fn, static_cast<int>(ruleId));
        return;
    }
    // Only the first rule record of a rule id creates an app. It is marked as running and
    // displayed, and as logged when the slot is not 0.
    auto app = std::make_unique<AppData>();
    app->name = "Ferrox app";
    app->displayed = true;
    app->logged = slot != 0;
    app->running = true;
    app->ruleId = ruleId;
    app->format = r.peekAt<uint8_t>(8, Util::Endian::Little);
    const uint8_t number = storeAppData(app);
    if (number == 0) {
        DBG_ERROR("[%s] PMemExerciseParser::%s: duplicate instance of ruleId %d", mName.c_str(), fn,
                  static_cast<int>(ruleId));
        return;
    }
    DBG_INFO("[%s] PMemExerciseParser::%s: put rule %d to slot %d app %d", mName.c_str(), fn,
             static_cast<int>(ruleId), static_cast<int>(slot), static_cast<int>(number));
    // Slot n fills mRuleSlots[n - 1]. Slot 0 fills no entry and logs nothing, and a slot past the
    // table is only logged.
    if (slot >= 1 && slot <= mRuleSlots.size())
        mRuleSlots[slot - 1] = mAppDataIt->second.get();
    else if (slot > mRuleSlots.size())
        DBG_DEBUG("[%s] PMemExerciseParser::%s: rule slot %d of ruleId %d is outside the slot table",
                  mName.c_str(), fn, static_cast<int>(slot), static_cast<int>(ruleId));
    // The status time here is the event time, unlike app-data records, which count from
    // mLastPeriodicTime.
    appendAppStatus(eventTime(timestamp), number, true, true, slot != 0);
}

// App-data record, 68 bytes: 2 unused, u16 slot, u32 rule id, 8-byte prefix, 8-byte postfix,
// 40-byte name, u8 format, u8 running (bit 0), u8 displayed (bit 0), u8 logged (bit 0).
void PMemExerciseParser::processEpisodicAppData(unsigned timestamp, const unsigned char* payload,
                                                unsigned size)
{
    const char* fn = "processEpisodicAppData";
    if (size < kAppDataSize) {
        DBG_ERROR("[%s] PMemExerciseParser::%s: invalid data size %d", mName.c_str(), fn, size);
        return;
    }
    const Util::ByteReader r(payload, size);
    const unsigned slot = r.peekAt<uint16_t>(2, Util::Endian::Little);
    const uint32_t ruleId = r.peekAt<uint32_t>(4, Util::Endian::Little);
    // Only bit 0 of each flag byte counts.
    const bool running = r.peekAt<uint8_t>(65, Util::Endian::Little) & 1;
    const bool displayed = r.peekAt<uint8_t>(66, Util::Endian::Little) & 1;
    const bool logged = r.peekAt<uint8_t>(67, Util::Endian::Little) & 1;
    // The timestamp is used as milliseconds after mLastPeriodicTime. For example, 60 s and 250
    // give 60.25 s; for a running app that was already stored, 251 gives 60.251 s.
    double offsetMs = timestamp;
    AppData* app = getAppDataById(ruleId);
    if (!app) {
        auto created = std::make_unique<AppData>();
        created->displayed = displayed;
        created->logged = logged;
        created->running = running;
        // The name, prefix and postfix are bounded texts at offsets 24, 8 and 16; a prefix or
        // postfix of only blanks is emptied.
        created->name = boundedText(r, 24, 40);
        created->prefix = boundedText(r, 8, 8);
        created->postfix = boundedText(r, 16, 8);
        if (allSpace(created->prefix))
            created->prefix.clear();
        if (allSpace(created->postfix))
            created->postfix.clear();
        created->ruleId = ruleId;
        created->format = r.peekAt<uint8_t>(64, Util::Endian::Little);
        if (storeAppData(created) == 0) {
            DBG_ERROR("[%s] PMemExerciseParser::%s: duplicate instance of ruleId %d", mName.c_str(), fn,
                      static_cast<int>(ruleId));
            return;
        }
        // The new entry's pointer comes from mAppDataIt, because `created` was moved out by
        // storeAppData.
        app = mAppDataIt->second.get();
    } else if (running) {
        offsetMs = static_cast<double>(timestamp) + 1;
    }
    // Slot 0 falls back to entry 0 of the slot table.
    std::size_t index = 0;
    if (slot >= 1)
        index = slot - 1;
    else
        DBG_INFO(
            "[%s] PMemExerciseParser::%s: Old incompatible version detected, ruleoutputs could be logged as "
            "wrong rules.",
            mName.c_str(), fn);
    // The slot entry points to the app only while it is logged and running; otherwise it is
    // cleared.
    if (index < mRuleSlots.size())
        mRuleSlots[index] = (logged && running) ? app : nullptr;
    else
        DBG_DEBUG("[%s] PMemExerciseParser::%s: rule slot %d of ruleId %d is outside the slot table",
                  mName.c_str(), fn, static_cast<int>(slot), static_cast<int>(ruleId));
    appendAppStatus(mLastPeriodicTime + offsetMs / 1000.0, app->appNumber, running, displayed, logged);
}

} // namespace Logging
