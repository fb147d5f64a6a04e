// The ISO-8601 and date parsers on arbitrary text: a point in time or a standard exception,
// never a crash, a hang or undefined behaviour; what they accept formats again. Byte 0 chooses
// where the text is split into two date texts for DateOffset.
#include "Common/DateTime.h"
#include "Common/TimeText.h"

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    // The non-throwing form reads exactly what the throwing one reads.
    const auto tried = Util::TryStringToTime(text);
    try {
        const auto t = Util::StringToTime(text);
        if (!tried || *tried != t)
            std::abort();
        const std::string back = Util::TimeToString(t, true);
        if (back.size() < 19)
            std::abort();
        (void)Util::ISO8601ExtendedLocalTime(t, t);
    } catch (const std::exception&) {
        if (tried)
            std::abort();
    }

    Date date{};
    TimeHMMSec ms{};
    if (Util::StringToDateTime(text, date, ms)) {
        if (ms.hour > 23 || ms.minute > 59 || ms.milliseconds > 59000 || ms.milliseconds % 1000 != 0)
            std::abort();
        std::string out;
        if (!Util::DateTimeToString(out, date, ms))
            std::abort();
    } else if (date.year != 1980 || date.month != 1 || date.day != 1) {
        std::abort();
    }
    TimeHMS hms{};
    TimeHM hm{};
    (void)Util::StringToDateTime(text, date, hms);
    (void)Util::StringToDateTime(text, date, hm);

    try {
        (void)Util::StringToDeviceDate(text);
    } catch (const std::exception&) {
    }
    const std::size_t cut = data[0] % (text.size() + 1);
    try {
        (void)Util::DateOffset(text.substr(0, cut), text.substr(cut));
    } catch (const std::exception&) {
    }

    const std::string compact = Util::ISO8601NonDashed(text);
    if (compact.size() > text.size())
        std::abort();
    return 0;
}
