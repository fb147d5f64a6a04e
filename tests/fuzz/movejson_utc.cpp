// Fuzz target: the fixes' UTC texts and times of a move's track. The input's first line is
// the first fix's "Time", every further line the "UTC" text of one fix (at times 1, 2, ...).
// Invariant: every track point that got a local time has one of the writer's time forms.
#include "Common/Json.h"
#include "Common/debug.h"
#include "Device/Logging/JSON/JSONHelper.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool quiet = [] {
        Vermila::setDebugLevel(LOG_LEVEL_ERROR + 1);
        return true;
    }();
    (void)quiet;

    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    std::string line;
    boost::property_tree::ptree samples;
    std::getline(in, line);
    const std::string firstTime = line;
    for (int i = 0; std::getline(in, line) && i < 64; ++i) {
        boost::property_tree::ptree fix;
        fix.put("Time", i == 0 ? firstTime : std::to_string(i));
        fix.put("Latitude", "0.5");
        fix.put("Longitude", "0.25");
        fix.put("UTC", line);
        samples.push_back({"Sample", fix});
    }
    Logging::JSONHelper helper;
    Logging::JSONHelper::Array points;
    std::string utcStart;
    const auto start = boost::posix_time::time_from_string("2014-06-01 11:00:00");
    try {
        helper.formatTrackPoints("f", start, samples, points, utcStart);
    } catch (const std::exception&) {
        return 0;
    }
    for (const auto& point : points) {
        if (!point.contains("LocalTime"))
            continue;
        const std::string& text = point.at("LocalTime").get_ref<const std::string&>();
        if (text.size() != 19 && text.size() != 23)
            std::abort();
    }
    return 0;
}
