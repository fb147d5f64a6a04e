// Reading date and time texts that may well not be times (stored log times, fields of outside
// files) without an exception per refused text.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>

#include <optional>
#include <string_view>

namespace Util
{

// Util::StringToTime (Common/DateTime.h) without the throw: the same point in time where
// StringToTime reads one, none where it throws. The text is checked before it is converted.
std::optional<boost::posix_time::ptime> TryStringToTime(std::string_view text);

} // namespace Util
