// Finalisation: turns the walk over an exercise log into one log tree.
#include "Device/Logging/PMEM/PMemExerciseParser.h"
#include "Device/Logging/PMEM/PMemInternal.h"
#include "Device/Logging/PMEM/PMemLogFilter.h"

#include "Common/DateTime.h"
#include "Common/debug.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <iterator>
#include <optional>
#include <vector>

namespace pt = boost::posix_time;
using boost::property_tree::ptree;

namespace Logging
{

using namespace PMEM;

namespace
{

struct Extreme {
    const char* key;
    const char* valuePath;
    const char* timePath;
};
constexpr Extreme kHeaderExtremes[] = {
    {"Speed", "Speed.Max", "Speed.MaxTime"},
    {"Altitude", "Altitude.Max", "Altitude.MaxTime"},
    {"Altitude", "Altitude.Min", "Altitude.MinTime"},
    {"HR", "HR.Max", "HR.MaxTime"},
    {"HR", "HR.Min", "HR.MinTime"},
    {"Temperature", "Temperature.Max", "Temperature.MaxTime"},
    {"Temperature", "Temperature.Min", "Temperature.MinTime"},
    {"Cadence", "Cadence.Max", "Cadence.MaxTime"},
};

// Puts each header extreme into the first periodic or min/max sample within 0.2 s of its time,
// or into a new min/max sample at the end, extreme by extreme: a later one may land in the
// sample an earlier one added. The samples before are read in one walk; what the extremes put
// there changes neither "Time" nor "SampleType", so each finds what a walk of its own would.
void injectMinMaxToSamples(ptree& log)
{
    auto samples = log.get_child_optional("Samples");
    auto header = log.get_child_optional("header");
    if (!samples || !header) {
        for (std::size_t k = 0; k < std::size(kHeaderExtremes); ++k)
            DBG_ERROR("PMem/injectMinMaxToSamples: Did not find samples or header from move, cannot insert "
                      "min/max value");
        return;
    }
    struct Target {
        const ptree* value = nullptr;
        double time = 0;
        ptree::iterator match;
        bool matched = false;
    };
    std::array<Target, std::size(kHeaderExtremes)> targets;
    // The extremes up to the first whose time is no number (it stops the finalisation there).
    std::size_t count = 0;
    std::exception_ptr error;
    for (; count < targets.size(); ++count) {
        const Extreme& e = kHeaderExtremes[count];
        auto value = header->get_child_optional(e.valuePath);
        if (!value || !header->get_child_optional(e.timePath))
            continue;
        try {
            targets[count].time = header->get<double>(e.timePath);
        } catch (...) {
            error = std::current_exception();
            break;
        }
        targets[count].value = &*value;
    }
    std::size_t open = 0;
    for (std::size_t k = 0; k < count; ++k)
        open += targets[k].value != nullptr;
    for (auto it = samples->begin(); open != 0 && it != samples->end(); ++it) {
        const ptree* type = childOf(it->second, TreeKey::SampleType);
        if (!type || (type->data() != "periodic" && type->data() != "minmax"))
            continue;
        const double time = childDouble(it->second, TreeKey::Time, 0.0);
        for (std::size_t k = 0; k < count; ++k) {
            Target& target = targets[k];
            if (target.value && !target.matched && std::fabs(time - target.time) <= 0.2) {
                target.match = it;
                target.matched = true;
                --open;
            }
        }
    }
    std::vector<ptree::iterator> added;
    for (std::size_t k = 0; k < count; ++k) {
        const Extreme& e = kHeaderExtremes[k];
        Target& target = targets[k];
        if (!target.value) {
            DBG_DEBUG("PMem/injectMinMaxToSamples: Did not find header value (%s) or header value timestamp "
                      "(%s), cannot "
                      "insert min/max value",
                      e.valuePath, e.timePath);
            continue;
        }
        const double t = target.time;
        for (std::size_t i = 0; !target.matched && i < added.size(); ++i) {
            if (PeriodicSampleTimeCloseEnough(*added[i], t)) {
                target.match = added[i];
                target.matched = true;
            }
        }
        if (target.matched) {
            DBG_DEBUG("PMem/injectMinMaxToSamples: found matching timestamp %f for %s at %f, changing",
                      target.match->second.get<double>("Time", 0.0), e.valuePath, t);
            target.match->second.put_child(e.key, *target.value);
            continue;
        }
        DBG_DEBUG("PMem/injectMinMaxToSamples: did not find matching timestamp for %s at %f, adding",
                  e.valuePath, t);
        ptree sample;
        sample.add_child(e.key, *target.value);
        sample.add("Time", t);
        sample.add("SampleType", "minmax");
        added.push_back(samples->push_back(std::make_pair("Sample", sample)));
    }
    if (error)
        std::rethrow_exception(error);
}

// What the walk over the samples notes of each: its time (missing counts as 0) and whether it
// has "Events" (only those matter to the lap filter).
struct SampleIndex {
    std::vector<double> times;
    std::vector<char> hasEvents;
    std::vector<ptree::iterator> eventSamples;
};

// The tree's own sort does not keep equal elements in order. The children are swapped out into
// a vector reserved up front, an index is sorted stably and the children are swapped back. The
// tree has no move constructor, so sorting the children themselves would copy every subtree at
// each step. The samples with events are noted again in their new order.
void stableSortSamples(ptree& samples, SampleIndex& index)
{
    const std::vector<double>& times = index.times;
    // The samples of a log mostly come in time order already; then there is nothing to move.
    if (std::is_sorted(times.begin(), times.end()))
        return;
    std::vector<std::string> keys;
    std::vector<ptree> trees(samples.size());
    keys.reserve(samples.size());
    std::size_t n = 0;
    for (auto& child : samples) {
        keys.push_back(child.first);
        trees[n++].swap(child.second);
    }
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&times](std::size_t a, std::size_t b) { return times[a] < times[b]; });
    samples.clear();
    index.eventSamples.clear();
    for (std::size_t i : order) {
        auto it = samples.push_back(std::make_pair(std::move(keys[i]), ptree()));
        it->second.swap(trees[i]);
        if (index.hasEvents[i])
            index.eventSamples.push_back(it);
    }
}

const std::string kGpsTimeOffsetKey = "GPSTimeOffset";

int64_t truncMs(double seconds)
{
    return static_cast<int64_t>(std::trunc(seconds * 1000.0));
}

} // namespace

std::span<const char* const> headerExtremeKeys()
{
    static const char* const s_keys[] = {"Speed", "Altitude",    "Altitude",    "HR",
                                         "HR",    "Temperature", "Temperature", "Cadence"};
    return s_keys;
}

bool PMemExerciseParser::finalize()
{
    const char* fn = "finalize";
    // The samples are read and changed here, and the caller may read the log from here on.
    endTrack();
    ptree& root = *mpLog;

    if (!mIbi.empty()) {
        std::string text;
        for (std::size_t i = 0; i < mIbi.size(); ++i) {
            if (i)
                text += ' ';
            text += std::to_string(mIbi[i]);
        }
        root.put(mDeviceLogLayout ? "R-R.Data" : "IBI", text);
    }

    if (!mAppData.empty()) {
        // Apps by number; a number that is 0, beyond the count or used twice is skipped.
        std::vector<const AppData*> byNumber(mAppData.size(), nullptr);
        for (const auto& [ruleId, app] : mAppData) {
            const unsigned n = app->appNumber;
            if (n == 0 || n > byNumber.size() || byNumber[n - 1]) {
                DBG_ERROR("[%s] PMemExerciseParser::%s: app of ruleId %d has an unusable app number %d",
                          mName.c_str(), fn, static_cast<int>(ruleId), static_cast<int>(n));
                continue;
            }
            byNumber[n - 1] = app.get();
        }
        ptree apps;
        for (const AppData* app : byNumber) {
            if (!app)
                continue;
            ptree a;
            a.add("Name", app->name);
            a.add("AppId", app->ruleId);
            a.add("Format", app->format == 1                             ? "Integer"
                            : (app->format == 254 || app->format == 255) ? "Time"
                                                                         : "Float");
            if (!app->postfix.empty())
                a.add("Postfix", app->postfix);
            if (!app->prefix.empty())
                a.add("Prefix", app->prefix);
            a.add("Logged", app->logged ? "True" : "False");
            a.add("Displayed", app->displayed ? "True" : "False");
            a.add("Running", app->running ? "True" : "False");
            apps.add_child("App", a);
        }
        root.put_child("Apps", apps);
    }

    // Set when the samples' times are corrected by the GPS time reference.
    std::optional<int64_t> gpsShiftMs;
    pt::ptime gpsUtcStart;
    if (mHasGpsTimeRef) {
        const GpsTimeRef& g = mGpsTimeRef;
        bool valid = true;
        pt::ptime gpsStart;
        pt::ptime second;
        try {
            gpsStart = Util::DeviceTimeToTime(Date{g.year1, g.month1, g.day1},
                                              TimeHMS{g.hour1, g.minute1, g.second1});
            second = Util::DeviceTimeToTime(Date{g.year2, g.month2, g.day2},
                                            TimeHMS{g.hour2, g.minute2, g.second2});
        } catch (const std::exception&) {
            DBG_ERROR(
                "[%s] PMemExerciseParser::%s: invalid gpsStartTime in log: %04d-%02d-%02d %02d:%02d:%02d",
                mName.c_str(), fn, g.year1, g.month1, g.day1, g.hour1, g.minute1, g.second1);
            valid = false;
        }
        // Without a valid reference or start time no time is made up: the compact fixes keep
        // their offsets and no sample gets a "UTC" from here.
        if (valid && mStartTime.is_special()) {
            DBG_ERROR("[%s] PMemExerciseParser::%s: no valid log start time, not correcting location sample "
                      "timestamps",
                      mName.c_str(), fn);
            valid = false;
        }
        if (mTimestampOverflow)
            DBG_ERROR(
                "[%s] PMemExerciseParser::%s: did not insert accurate min/max samples because of detected "
                "timestamp overflow",
                mName.c_str(), fn);
        else
            injectMinMaxToSamples(root);
        if (valid) {
            gpsShiftMs = (mStartTime - gpsStart).total_milliseconds();
            gpsUtcStart = second + pt::milliseconds(*gpsShiftMs);
        }
    } else {
        DBG_DEBUG(
            "[%s] PMemExerciseParser::%s: no episodic gps time reference, not correcting location sample "
            "timestamps",
            mName.c_str(), fn);
    }

    // One walk over the samples (a long log has some 70,000, and each visit waits on memory):
    // each is corrected by the GPS time reference, noted for the sort and the lap filter, and
    // gets its "UTC" by the fix reference. The corrections touch a sample alone and the sort
    // moves whole samples, so doing them here gives what a walk of its own after the sort did.
    ptree* samples = childOf(root, TreeKey::Samples);
    // Without a GPS time reference or a fix reference no sample changes here, and the notes
    // taken while parsing tell the rest (unless they are void or the samples need sorting).
    const SampleNotes& notes = mSampleNotes;
    if (samples && notes.valid && !mHasGpsTimeRef && !mHasFixRef && notes.count == samples->size() &&
        notes.inOrder) {
        PMemLogLapFilter filter(root, {notes.eventSamples.begin(), notes.eventSamples.end()});
        filter.process();
    } else if (!samples) {
        filterLog();
    } else {
        SampleIndex index;
        index.times.reserve(samples->size());
        index.hasEvents.reserve(samples->size());
        for (auto it = samples->begin(); it != samples->end(); ++it) {
            ptree& s = it->second;
            if (gpsShiftMs) {
                const ptree* offsetNode = childOf(s, kGpsTimeOffsetKey);
                if (auto offset = offsetNode ? offsetNode->get_value_optional<uint32_t>() : boost::none) {
                    putText(
                        s, TreeKey::Time,
                        treeText(static_cast<double>(static_cast<int64_t>(*offset) - *gpsShiftMs) / 1000.0));
                    s.erase(kGpsTimeOffsetKey);
                }
                if (childOf(s, TreeKey::Time) && !childOf(s, TreeKey::UTC)) {
                    const double t = childDouble(s, TreeKey::Time, 0.0);
                    if (msInRange(t))
                        if (auto text = utcAt(gpsUtcStart, truncMs(t)))
                            putText(s, TreeKey::UTC, std::move(*text));
                }
            }
            const ptree* time = childOf(s, TreeKey::Time);
            const double t = time ? treeDouble(time->data()).value_or(0.0) : 0.0;
            index.times.push_back(t);
            const bool hasEvents = childOf(s, TreeKey::Events) != nullptr;
            index.hasEvents.push_back(hasEvents);
            if (hasEvents)
                index.eventSamples.push_back(it);
            if (mHasFixRef && time && !childOf(s, TreeKey::Latitude) && msInRange(t))
                putFixRefUtc(s, t);
        }
        stableSortSamples(*samples, index);
        PMemLogLapFilter filter(root, std::move(index.eventSamples));
        filter.process();
    }

    if (mDeviceLogLayout) {
        if (auto header = root.get_child_optional("header")) {
            // Swapped rather than copied; put_child("Header") keeps its place when present.
            ptree moved;
            moved.swap(*header);
            root.put_child("Header", ptree()).swap(moved);
            root.erase("header");
        }
    }
    return PMemParser::finalize();
}

void PMemExerciseParser::filterLog()
{
    // The filter deletes samples.
    endTrack();
    PMemLogLapFilter filter(*mpLog);
    filter.process();
}

} // namespace Logging
