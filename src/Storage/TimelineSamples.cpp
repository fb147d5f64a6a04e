/*
 * Turns sample time texts into comparable microsecond counts for TimelineSamplesTimeOrder. It also
 * splits a samples stream into separate Sample children, using Util::streamNodeSlice and the XML
 * reader.
 */
#include "Storage/TimelineSamples.h"

#include "Common/DateTime.h"
#include "Common/FileUtil.h"
#include "Storage/LibraryFiles.h"

#include <boost/date_time/gregorian/gregorian.hpp>

#include <cctype>
#include <stdexcept>

namespace Vermila
{

using boost::property_tree::ptree;

namespace TimelineDetail
{

long long compactIsoTime(const std::string& text)
{
    const std::string compact = Util::ISO8601NonDashed(text);
    // Reads n digits at pos as a number, throwing on a text too short or on any non-digit.
    auto digits = [&](std::size_t pos, std::size_t n) {
        if (pos + n > compact.size())
            throw std::invalid_argument("unreadable time: " + text);
        int v = 0;
        for (std::size_t i = pos; i < pos + n; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(compact[i])))
                throw std::invalid_argument("unreadable time: " + text);
            v = v * 10 + (compact[i] - '0');
        }
        return v;
    };
    if (compact.size() < 15 || compact[8] != 'T')
        throw std::invalid_argument("unreadable time: " + text);
    const int year = digits(0, 4), month = digits(4, 2), day = digits(6, 2);
    const int hour = digits(9, 2), minute = digits(11, 2), second = digits(13, 2);
    // The day's upper bound and the calendar's own limits are left to the date constructor below,
    // whose error becomes invalid_argument. A second of 60 is accepted and counts like the next
    // minute's first second.
    if (year < 1400 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 60)
        throw std::invalid_argument("unreadable time: " + text);
    long long days = 0;
    try {
        boost::gregorian::date d(static_cast<unsigned short>(year), static_cast<unsigned short>(month),
                                 static_cast<unsigned short>(day));
        days = (d - boost::gregorian::date(1970, 1, 1)).days();
    } catch (const std::exception&) {
        throw std::invalid_argument("unreadable time: " + text);
    }
    // Digits right after the seconds are the fraction (its separator was removed).
    long long micros = 0;
    // Fraction digits are weighted from tenths down: "25" gives 2·100000 + 5·10000 = 250000 µs.
    // From the seventh digit on the scale is 0, so those digits add nothing.
    long long scale = 100000;
    for (std::size_t i = 15; i < compact.size() && std::isdigit(static_cast<unsigned char>(compact[i]));
         ++i) {
        micros += (compact[i] - '0') * scale;
        scale /= 10;
    }
    // For example, one day after the epoch at 00:00:00 gives 1·24·60·60000000 = 86400000000.
    return ((days * 24 + hour) * 60 + minute) * 60000000LL + second * 1000000LL + micros;
}

} // namespace TimelineDetail

bool TimelineSamplesTimeOrder::operator()(const ptree::value_type& a, const ptree::value_type& b) const
{
    // Each comparison parses both texts again; nothing is cached between calls.
    return TimelineDetail::compactIsoTime(a.second.get<std::string>("TimeISO8601")) <
           TimelineDetail::compactIsoTime(b.second.get<std::string>("TimeISO8601"));
}

void shredSamples(std::istream& input, ptree& output)
{
    std::stringstream discarded;
    while (input.good()) {
        std::stringstream sample;
        Util::streamNodeSlice("Sample", input, discarded, sample, true);
        if (!input.good())
            break; // the input ended inside the cut: no complete sample
        ptree doc = StorageFiles::readXmlText(sample.str(), true);
        // add_child always adds a new node, so every sample becomes another Samples.Sample child,
        // in input order.
        output.add_child("Samples.Sample", doc.get_child("Sample"));
    }
}

} // namespace Vermila
