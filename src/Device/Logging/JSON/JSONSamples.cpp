// Sample sets, their times on the 10-millisecond grid, and the GPS track of a move.
#include "Adapter/JSONAdapter.h"
#include "Adapter/ServiceAdapter.h"
#include "Common/DateTime.h"

#include "Common/Exceptions.h"
#include "Common/UnitConv.h"
#include "Common/debug.h"
#include "Device/Logging/JSON/JSONHelper.h"
#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <stdexcept>

namespace Logging
{

using boost::property_tree::ptree;
namespace pt = boost::posix_time;

namespace
{

// Offsets from the start time, whole milliseconds.
using Millis = std::int64_t;
// Sample-set times are multiples of 10 ms; lastSet and lastMark start at minus one step, so a
// sample at offset 0 keeps its time.
constexpr Millis kGridStep = 10;

// The value of the longest leading part of the text that reads as a decimal number (blanks
// before it skipped), 0 when there is none.
double leadingNumber(const std::string& text)
{
    // A single '+' is skipped because from_chars rejects it; trailing text is ignored, so "12.5km"
    // gives 12.5 and "abc" gives 0.
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
        ++i;
    if (i < text.size() && text[i] == '+')
        ++i;
    double value = 0;
    const auto [ptr, ec] = std::from_chars(text.data() + i, text.data() + text.size(), value);
    if (ec != std::errc())
        return 0;
    (void)ptr;
    return value;
}

double realOr(const ptree& node, const char* key, double fallback)
{
    // A missing, non-numeric, infinite or NaN value yields the fallback.
    auto value = node.get_optional<double>(key);
    return value && std::isfinite(*value) ? *value : fallback;
}

// A sample's "Time" in seconds; refused when it is not finite or lies beyond kMaxSeconds,
// which no log reaches and which keeps every offset within the date-time library's range.
constexpr double kMaxSeconds = 1e9;
double sampleSeconds(const ptree& sample)
{
    // get throws when "Time" is missing or not numeric.
    const double t = sample.get<double>("Time");
    if (!std::isfinite(t) || std::fabs(t) > kMaxSeconds)
        throw std::out_of_range("sample time out of range: " + sample.get<std::string>("Time"));
    return t;
}

// t is cut down to the 10 ms grid: 1.237 s gives 1230 ms. With lastSet 1230 and lastMark -10, it
// moves to 1240. With lastSet 1230 and lastMark 1255, which is beyond 1240, it moves to
// 1255/10*10+10 = 1260.
Millis retime(double t, Millis lastSet, Millis lastMark)
{
    const double r = std::floor(t * 100) / 100;
    Millis candidate = static_cast<Millis>(r * 1000);
    if (candidate <= lastSet || candidate <= lastMark) {
        if (lastMark <= lastSet + kGridStep)
            candidate = lastSet + kGridStep;
        else
            candidate = lastMark / kGridStep * kGridStep + kGridStep;
    }
    return candidate;
}

// Samples with any of these keys feed only the track and never become sample sets.
bool isGps(const ptree& sample)
{
    return sample.count("Latitude") || sample.count("GPSRawMessage") || sample.count("Satellites");
}

} // namespace

bool TrackSampleTimeOrder::operator()(const Util::Json::Value& a, const Util::Json::Value& b) const
{
    const auto& aObj = Util::Json::getObject(a);
    const auto& bObj = Util::Json::getObject(b);
    const auto ta = aObj.find("LocalTime");
    const auto tb = bObj.find("LocalTime");
    // handleSamples erases points without "LocalTime" before sorting, so this throw is not reached
    // there.
    if (ta == aObj.end() || tb == bObj.end())
        throw Util::Json::TypeError("value type is null not string");
    return Util::Json::getStr(ta->second) < Util::Json::getStr(tb->second);
}

bool TrackSampleTimeMatch(const Util::Json::Value& a, const Util::Json::Value& b)
{
    const auto& a_obj = Util::Json::getObject(a);
    const auto& b_obj = Util::Json::getObject(b);
    // A point without "LocalTime" never matches, so std::unique keeps it.
    if (!(a_obj.find("LocalTime") != a_obj.end() && b_obj.find("LocalTime") != b_obj.end())) {
        DBG_ERROR("Assert failed: %s(%d) '%s'", __FILE__, __LINE__,
                  "a_obj.find(\"LocalTime\") != a_obj.end() && b_obj.find(\"LocalTime\") != b_obj.end()");
        return false;
    }
    return Util::Json::getStr(a_obj.at("LocalTime")) == Util::Json::getStr(b_obj.at("LocalTime"));
}

void JSONHelper::formatTrackPoints(const std::string& label, const pt::ptime& startTime, const ptree& samples,
                                   Array& trackPoints, std::string& utcStartTime)
{
    bool firstFix = true;
    pt::time_duration localOffset = pt::milliseconds(0);
    for (const auto& child : samples) {
        const ptree& sample = child.second;
        // Only samples with latitude, longitude and time become track points; altitude and EHPE
        // fall back to 0.
        if (!sample.count("Latitude") || !sample.count("Longitude") || !sample.count("Time"))
            continue;
        Object point;
        point["Latitude"] = Unit::Convert(Unit::DEGREE, Unit::RADIAN, sample.get<double>("Latitude"));
        point["Longitude"] = Unit::Convert(Unit::DEGREE, Unit::RADIAN, sample.get<double>("Longitude"));
        point["Altitude"] = realOr(sample, "GPSAltitude", 0.0);
        point["EHPE"] = realOr(sample, "EHPE", 0.0);
        if (auto utcNode = sample.get_child_optional("UTC")) {
            try {
                // The last character of the UTC text is dropped before parsing.
                std::string text = utcNode->data();
                if (!text.empty())
                    text.pop_back();
                const pt::ptime utc = Util::StringToTime(text);
                // The first parsed fix fixes the offset between the log's clock and UTC: start
                // 10:00:00, sample time 5 s and UTC 08:00:05 give an offset of 2 h and a
                // UTCStartTime of 08:00:00; every later point's LocalTime is its UTC plus 2 h.
                if (firstFix) {
                    const Millis d = static_cast<Millis>(sampleSeconds(sample) * 1000);
                    firstFix = false;
                    localOffset = (startTime + pt::milliseconds(d)) - utc;
                    utcStartTime = Util::TimeToString(utc - pt::milliseconds(d), true);
                }
                point["LocalTime"] = Util::TimeToString(utc + localOffset, true);
            } catch (const std::exception& e) {
                DBG_ERROR("[%s] %s Could not parse UTC \"%s\"", label.c_str(), "formatTrackPoints", e.what());
            }
        } else {
            DBG_ERROR("[%s] %s UTC element not found", label.c_str(), "formatTrackPoints");
        }
        trackPoints.emplace_back(std::move(point));
    }
}

bool JSONHelper::handleSamples(TreeAdapter* sampleAdapter, Object& members, ptree& log,
                               const AppSlots& appSlots, pt::ptime& startTime, const std::string& label,
                               bool& pauseFlag)
{
    auto samplesNode = log.get_child_optional("Samples");
    // A log without samples adds no member and still counts as success.
    if (!samplesNode)
        return true;
    ptree& samples = *samplesNode;

    Array trackPoints;
    std::string utcStartTime;
    // The track is built from all samples before the loop below erases them.
    formatTrackPoints(label, startTime, samples, trackPoints, utcStartTime);
    if (!utcStartTime.empty())
        members["UTCStartTime"] = utcStartTime;

    Millis lastSet = -kGridStep;
    Millis lastMark = -kGridStep;
    double previousLapTime = 0.0;
    Array sampleSets;
    Array marks;

    // Each iteration erases the sample it visited, skipped ones included, so the loop leaves
    // "Samples" empty.
    for (auto it = samples.begin(); it != samples.end(); it = samples.erase(it)) {
        ptree& sample = it->second;
        if (isGps(sample) || !sample.count("Time"))
            continue;
        const double t = sampleSeconds(sample);
        const Millis offset = retime(t, lastSet, lastMark);
        // The retimed offset replaces "Time" as an absolute time text before the sample adapter
        // converts the sample.
        sample.put("Time", Util::TimeToString(startTime + pt::milliseconds(offset), true));

        ptree shaped;
        sampleAdapter->convert(shaped, sample, false, label);
        Object set = Vivoda::JSONAdapter::convert(shaped, sampleAdapter->getSchema(), nullptr, false);

        if (auto events = sample.get_child_optional("Events")) {
            Millis eventOffset;
            // Marks on a kept sample set share its retimed offset. Otherwise the raw time is
            // clamped: with lastSet 1230, lastMark 1260 and a raw time of 1240, the marks go to
            // 1260.
            if (set.size() > 1) {
                eventOffset = offset;
            } else {
                const auto raw = static_cast<Millis>(t * 1000);
                if (raw <= lastSet)
                    eventOffset = lastSet;
                else if (raw < lastMark)
                    eventOffset = lastMark;
                else
                    eventOffset = raw;
            }
            const pt::ptime eventTime = startTime + pt::milliseconds(eventOffset);
            // lastMark moves only when handleEvents appended a mark.
            if (handleEvents(*events, eventTime, marks, set, previousLapTime, t, label, pauseFlag))
                lastMark = eventOffset;
        }

        if (auto appsData = sample.get_child_optional("AppsData")) {
            // RuleOutputs has one entry per logged app, null until filled; an app number of 0, one
            // not in appSlots or a slot out of range is skipped.
            Array outputs(appSlots.size(), Util::Json::Value());
            for (const auto& entry : *appsData) {
                const int appNumber = entry.second.get<int>("AppNumber", 0);
                const std::string value = entry.second.get<std::string>("Value", "");
                if (appNumber == 0)
                    continue;
                auto slot = appSlots.find(static_cast<std::uint8_t>(appNumber));
                if (slot == appSlots.end() || slot->second >= outputs.size())
                    continue;
                outputs[slot->second] = leadingNumber(value);
            }
            set["RuleOutputs"] = std::move(outputs);
        }

        // Only a set with more than one member is kept, and lastSet moves only then.
        if (set.size() > 1) {
            sampleSets.emplace_back(std::move(set));
            lastSet = offset;
        }
    }

    if (!marks.empty())
        members["Marks"] = std::move(marks);
    if (!sampleSets.empty()) {
        Object compressed;
        compressed["CompressedSampleSets"] = compress(Vivoda::JSONAdapter::serialize(sampleSets));
        members["Samples"] = std::move(compressed);
    }

    // A fix whose date could not be read has no local time to place it by: it is left out
    // rather than ending the whole move.
    std::erase_if(trackPoints, [](const Util::Json::Value& point) { return !point.contains("LocalTime"); });
    // Sorting by LocalTime text lets std::unique drop later points with the same time; std::sort
    // is not stable, so which of two equal-time points survives is not fixed.
    std::sort(trackPoints.begin(), trackPoints.end(), TrackSampleTimeOrder());
    trackPoints.erase(std::unique(trackPoints.begin(), trackPoints.end(), TrackSampleTimeMatch),
                      trackPoints.end());
    if (!trackPoints.empty()) {
        Object track;
        track["CompressedTrackPoints"] = compress(Vivoda::JSONAdapter::serialize(trackPoints));
        members["Track"] = std::move(track);
    }
    // Failures surface as exceptions, so reaching the end always means success.
    return true;
}

} // namespace Logging
