// Events of a sample as marks of the move: activity changes, swimming, laps and pauses, storm
// alarms, interval steps, performance estimates, shots and catches.
#include "Common/DateTime.h"

#include "Common/SportTypes.h"
#include "Common/UnitConv.h"
#include "Common/debug.h"
#include "Device/Logging/JSON/JSONHelper.h"
#include <boost/date_time/posix_time/posix_time.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <locale>
#include <optional>
#include <sstream>

namespace Logging
{

using boost::property_tree::ptree;
namespace pt = boost::posix_time;
using Object = JSONHelper::Object;
using Array = JSONHelper::Array;

namespace
{

Object attribute(const char* name, Util::Json::Value value)
{
    // Every Attributes array of a mark holds pairs of this Name/Value form.
    Object a;
    a["Name"] = name;
    a["Value"] = std::move(value);
    return a;
}

std::string lower(std::string text)
{
    // Only ASCII capitals are lowered. Other bytes, UTF-8 sequences included, pass through
    // unchanged whatever the locale.
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// A number read whole from the text (blanks around it allowed), in the classic locale.
template <class T> std::optional<T> readWhole(const std::string& text)
{
    std::istringstream in(text);
    // The classic locale fixes '.' as the decimal point whatever the global locale is.
    in.imbue(std::locale::classic());
    T value{};
    in >> value;
    if (in.fail())
        return std::nullopt;
    in >> std::ws;
    // Only whitespace may follow the number, so "1.5 " reads while "1.5x" and "" do not. Leading
    // blanks are skipped by operator>>.
    if (!in.eof())
        return std::nullopt;
    return value;
}

std::optional<long long> readInteger(const std::string& text)
{
    long long value = 0;
    // Base 10, without skipping blanks and without a leading '+', so " 5" and "+5" fail while "-5"
    // reads. A value outside long long's range gives an error code and fails.
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<std::uint16_t> readU16(const std::string& text)
{
    auto value = readInteger(text);
    // Accepts 0 to 65535: "65535" reads, while "65536" and "-1" give nullopt.
    if (!value || *value < 0 || *value > 0xFFFF)
        return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

} // namespace

bool JSONHelper::handleEvents(const ptree& events, const pt::ptime& eventTime, Array& marks, Object& sample,
                              double& previousLapTime, double sampleTime, const std::string& label,
                              bool& pauseFlag)
{
    bool appended = false;
    // Every mark appended in this call carries this same local-time text. Children are handled in
    // tree order, and previousLapTime and pauseFlag carry lap and pause state across samples.
    const std::string localTime = Util::TimeToString(eventTime, true);
    for (const auto& child : events) {
        const std::string& key = child.first;
        const ptree& event = child.second;
        Object mark;
        if (key == "Activity") {
            const int id = Sports::SportType().getActivityIdByStr(event.get<std::string>("Type", ""));
            // The looked-up activity id is stored as a 16-bit value.
            mark["NextActivityID"] = static_cast<std::uint16_t>(id);
            mark["Type"] = 8;
        } else if (key == "Swimming") {
            // A Stroke event adds no mark. It only sets SwimmingStrokeType 0 on the sample, and a
            // second Stroke in the same sample is logged and ignored.
            if (event.get<std::string>("Type", "") == "Stroke") {
                if (sample.find("SwimmingStrokeType") == sample.end())
                    sample["SwimmingStrokeType"] = 0;
                else
                    DBG_ERROR("[%s] %s got multiple Stroke -events inside single sample set.", label.c_str(),
                              "handleEvents");
                continue;
            }
            // An unknown swimming type, or a style change with a bad classification vector, adds
            // no mark.
            if (!handleSwimmingMarks(event, mark, label))
                continue;
        } else if (key == "Lap" || key == "Pause") {
            Object resume;
            // Lap and Pause share one handler. When it reports that a pause was pending, the
            // resume mark is appended before this event's own mark.
            if (handleLapMarks(event, mark, resume, previousLapTime, sampleTime, key == "Lap", label,
                               pauseFlag)) {
                resume["LocalTime"] = localTime;
                marks.emplace_back(std::move(resume));
                appended = true;
                // After a resume, a Pause whose State was not True adds nothing more. A Pause with
                // State True has set pauseFlag again, and its mark follows.
                if (key == "Pause" && !pauseFlag)
                    continue;
            }
        } else if (key == "StormAlarm") {
            mark["Attributes"] = Array{attribute("type", "stormalarm")};
            mark["Type"] = 6;
        } else if (key == "Interval") {
            handleAppRuleIntervalMarks(event, mark);
        } else if (key == "ActivityPerformanceEstimated") {
            // An estimate whose levels are no numbers is dropped; the other marks stay.
            if (!handlePerformanceSportMarks(event, mark))
                continue;
        } else if (key == "Shot") {
            handleShotMarks(event, mark);
        } else if (key == "Catch") {
            handleCatchMarks(event, mark);
        } else if (key == "AppStatus" || key == "Distance" || key == "Altitude") {
            // These kinds are passed over without a mark and without the debug message that
            // unknown keys get.
            continue;
        } else {
            DBG_DEBUG("[%s] %s:  Could not determine event: %s ", label.c_str(), "handleEvents", key.c_str());
            continue;
        }
        // Each branch that reaches here appends its mark with whatever its handler left in it.
        mark["LocalTime"] = localTime;
        marks.emplace_back(std::move(mark));
        appended = true;
    }
    return appended;
}

bool JSONHelper::handleSwimmingMarks(const ptree& event, Object& mark, const std::string& label)
{
    const std::string type = event.get<std::string>("Type", "");
    // Only Turn (Type 5) and StyleChange (Type 7) produce a mark; any other type is logged and
    // rejected.
    if (type == "Turn") {
        mark["Attributes"] = Array{attribute("type", "swimmingturn")};
        mark["Type"] = 5;
        return true;
    }
    if (type == "StyleChange") {
        const std::uint16_t strokes =
            readU16(event.get<std::string>("PrevPoolLengthStrokes", "")).value_or(0);
        const int style =
            Sports::SportType().getSwimmingIdByStr(event.get<std::string>("PrevPoolLengthStyle", ""));
        // A style change without a readable classification vector is dropped on its own.
        auto vector = event.get_child_optional("ClassificationVector");
        if (!vector) {
            DBG_ERROR("[%s] %s style change without ClassificationVector, mark dropped", label.c_str(),
                      "handleSwimmingMarks");
            return false;
        }
        Array calibration;
        // Each vector value must be a whole number from 0 to 65535. The first bad value drops the
        // whole mark, so "12", "7", "x" gives no mark.
        for (const auto& value : *vector) {
            auto number = readU16(value.second.data());
            if (!number) {
                DBG_ERROR("[%s] %s bad ClassificationVector value \"%s\", mark dropped", label.c_str(),
                          "handleSwimmingMarks", value.second.data().c_str());
                return false;
            }
            calibration.emplace_back(*number);
        }
        mark["SwimmingStrokeCount"] = strokes;
        // The looked-up style id is narrowed to 8 bits.
        mark["SwimmingStyle"] = static_cast<std::uint8_t>(style);
        mark["SwimmingStyleCalibration"] = std::move(calibration);
        mark["Type"] = 7;
        return true;
    }
    DBG_ERROR("[%s] %s swimming mark \"%s\"", label.c_str(), "handleSwimmingMarks", type.c_str());
    return false;
}

bool JSONHelper::handleLapMarks(const ptree& event, Object& mark, Object& resumeMark, double& previousLapTime,
                                double sampleTime, bool isLap, const std::string& label, bool& pauseFlag)
{
    // A missing, unreadable or non-finite Duration counts as 0.
    double duration = readWhole<double>(event.get<std::string>("Duration", "")).value_or(0.0);
    if (!std::isfinite(duration))
        duration = 0.0;
    bool result = false;
    if (pauseFlag) {
        // This closes a pending pause: the time from the last lap to this sample, less this
        // event's duration, clamped at 0. With sampleTime 100, previousLapTime 40 and duration 20,
        // startLap is 40 and the resume mark gets Type 1.
        double startLap = (sampleTime - previousLapTime) - duration;
        if (startLap < 0) {
            DBG_DEBUG("[%s] %s, Using start lap length 0.0", label.c_str(), "handleLapMarks");
            startLap = 0.0;
        }
        resumeMark["Type"] = 1;
        previousLapTime += startLap;
        result = true;
        pauseFlag = false;
    }
    const std::string type = event.get<std::string>("Type", "");
    DBG_TRACE("[%s] %s: Found lap: %s at %f (previous %f), duration %f", label.c_str(), "handleLapMarks",
              type.c_str(), sampleTime, previousLapTime, duration);
    // Whatever happened above, previousLapTime ends as this sample's time for the next lap or
    // pause.
    previousLapTime = sampleTime;
    if (isLap) {
        // Types are compared case-insensitively: manual and interval give 0, distance gives 5, and
        // high or low interval gives 3. Any other type empties the mark.
        const std::string lapType = lower(type);
        if (lapType == "manual" || lapType == "interval")
            mark["Type"] = 0;
        else if (lapType == "distance")
            mark["Type"] = 5;
        else if (lapType == "high interval" || lapType == "low interval")
            mark["Type"] = 3;
        else {
            mark.clear();
            DBG_ERROR("[%s] %s Unknown Lap mark \"%s\"", label.c_str(), "handleLapMarks", type.c_str());
        }
    } else if (event.get<std::string>("State", "") == "True") {
        mark["Type"] = 2;
        pauseFlag = true;
    }
    return result;
}

bool JSONHelper::handleAppRuleIntervalMarks(const ptree& event, Object& mark)
{
    mark["Type"] = 10;
    Array attributes;
    // Type and Target are lowered. Min and max are kept only when the whole text reads as a float,
    // so "12.5" gives 12.5 and "abc" is left out.
    if (auto type = event.get_child_optional("Type"))
        attributes.emplace_back(attribute("guidancetype", lower(type->data())));
    if (auto target = event.get_child_optional("Target"))
        attributes.emplace_back(attribute("guidancetargettype", lower(target->data())));
    // The device's limits are single-precision: written as the float's own value.
    if (auto min = event.get_child_optional("MinValue"))
        if (auto value = readWhole<float>(min->data()))
            attributes.emplace_back(attribute("minvalue", static_cast<double>(*value)));
    if (auto max = event.get_child_optional("MaxValue"))
        if (auto value = readWhole<float>(max->data()))
            attributes.emplace_back(attribute("maxvalue", static_cast<double>(*value)));
    if (auto text = event.get_child_optional("TextValue"))
        attributes.emplace_back(attribute("textvalue", text->data()));
    mark["Attributes"] = std::move(attributes);
    return true;
}

bool JSONHelper::handlePerformanceSportMarks(const ptree& event, Object& mark)
{
    // Type is always the first attribute; activityid follows only when Activity is present.
    Array attributes{attribute("type", "activityperformanceestimate")};
    if (auto activity = event.get_child_optional("Activity"))
        attributes.emplace_back(
            attribute("activityid", Sports::SportType().getActivityIdByStr(activity->data())));
    for (const char* key : {"PerformanceLevel", "AvgPerformanceLevel"}) {
        if (auto node = event.get_child_optional(key)) {
            // An absent level is simply left out. A present one must read whole as a finite
            // number, or the mark is cleared and handleEvents adds nothing.
            auto value = readWhole<double>(node->data());
            if (!value || !std::isfinite(*value)) {
                DBG_ERROR("%s %s is no number: \"%s\", mark dropped", "handlePerformanceSportMarks", key,
                          node->data().c_str());
                mark.clear();
                return false;
            }
            mark[key] = *value;
        }
    }
    mark["Type"] = 6;
    mark["Attributes"] = std::move(attributes);
    return true;
}

bool JSONHelper::handleShotMarks(const ptree& event, Object& mark)
{
    // A location that fails to parse only loses its coordinates; the mark is still made.
    mark["Type"] = 11;
    Array attributes;
    if (auto location = event.get_child_optional("Location")) {
        try {
            parseLocation(*location, attributes);
        } catch (const std::exception& e) {
            DBG_ERROR("%s Could not parse location \"%s\"", "handleShotMarks", e.what());
        }
    }
    mark["Attributes"] = std::move(attributes);
    return true;
}

bool JSONHelper::handleCatchMarks(const ptree& event, Object& mark)
{
    mark["Type"] = 12;
    Array attributes;
    // Type and Count become attributes only when they read whole as base-10 integers.
    if (auto type = event.get_child_optional("Type"))
        if (auto value = readInteger(type->data()))
            attributes.emplace_back(attribute("type", *value));
    if (auto count = event.get_child_optional("Count"))
        if (auto value = readInteger(count->data()))
            attributes.emplace_back(attribute("count", *value));
    if (auto location = event.get_child_optional("Location")) {
        try {
            parseLocation(*location, attributes);
        } catch (const std::exception& e) {
            DBG_ERROR("%s Could not parse location \"%s\"", "handleCatchMarks", e.what());
        }
    }
    mark["Attributes"] = std::move(attributes);
    return true;
}

void JSONHelper::parseLocation(const ptree& location, Array& attributes)
{
    // Both coordinates are needed, or nothing is added.
    if (!location.count("Latitude") || !location.count("Longitude"))
        return;
    // A present coordinate that is not a number makes get<double> throw, and the callers catch it.
    const double latitude = location.get<double>("Latitude");
    const double longitude = location.get<double>("Longitude");
    // Stored in radians, so a latitude of 90 degrees becomes about 1.5708.
    attributes.emplace_back(attribute("latitude", Unit::Convert(Unit::DEGREE, Unit::RADIAN, latitude)));
    attributes.emplace_back(attribute("longitude", Unit::Convert(Unit::DEGREE, Unit::RADIAN, longitude)));
}

} // namespace Logging
