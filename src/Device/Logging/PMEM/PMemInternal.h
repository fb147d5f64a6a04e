// Helpers shared by the exercise-log parser's source files.
#pragma once

#include "Common/DateTime.h"
#include "Common/debug.h"

#include <string>

namespace Logging
{

// "%Y-%m-%dT%H:%M:%S.000", or "1980-01-01T00:00:00" and false for a date the calendar refuses.
bool deviceDateTimeText(std::string& out, const Date& date, const TimeHMS& time);
// An impossible date becomes 1980-01-01, an impossible time 01:00:00.
void validateDeviceDateTime(Date& date, TimeHMS& time);

} // namespace Logging

namespace Logging
{
// `value` in fixed notation with `decimals` decimals, independent of the locale.
std::string fixedText(double value, int decimals);
} // namespace Logging

#include <boost/date_time/posix_time/ptime.hpp>

#include <cstdint>
#include <optional>

namespace Logging
{
// Seconds whose milliseconds the date library can add to an instant (about 300 years).
bool msInRange(double seconds);
// `base` + `ms` milliseconds as "%Y-%m-%dT%H:%M:%S[.mmm]Z"; nothing when the result is no
// valid instant.
std::optional<std::string> utcAt(const boost::posix_time::ptime& base, int64_t ms);
} // namespace Logging

// The logging assertion with the expression text fixed (the formatter may respace the code).
#define PMEM_ASSERT_TEXT(expr, text)                                                                         \
    do {                                                                                                     \
        if (!(expr))                                                                                         \
            DBG_ERROR("Assert failed: %s(%d) '%s'", __FILE__, __LINE__, text);                               \
    } while (0)
