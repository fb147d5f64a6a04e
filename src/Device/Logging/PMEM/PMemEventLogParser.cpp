/*
 * Turns the image of one persistent-memory area into an "EventLog" tree of slices and their
 * entries. parseArea takes the backend lock, points the backend at the image and loads the area
 * header into a logger. It then walks each slice and each record in it, feeding every record
 * payload to a fresh parser. For each slice, newSlice opens a slice tree, processDataBuffer
 * appends entries to it, and closeSlice commits it to mLog. An entry's time is its tick counted
 * from the latest start entry's tick and added to that entry's start time. The backend is reset to
 * null on each return path.
 */
#include "Device/Logging/PMEM/PMemEventLogParser.h"

#include "Common/ByteReader.h"
#include "Common/DateTime.h"
#include "Common/debug.h"
#include "Device/Logging/PMEM/PMemLogger.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdio>
#include <stdexcept>
#include <vector>

namespace pt = boost::posix_time;
using boost::property_tree::ptree;

namespace Logging
{

using namespace PMEM;

namespace
{
// The zero-ended text at `offset`, or up to the end of the entry.
std::string textAt(const Util::ByteReader& r, std::size_t offset)
{
    std::string out;
    // The bound is the entry's size, so text with no zero byte stops at the last byte and never
    // reads past the entry.
    for (std::size_t i = offset; i < r.size(); ++i) {
        const uint8_t c = r.peekAt<uint8_t>(i, Util::Endian::Little);
        if (c == 0)
            break;
        out.push_back(static_cast<char>(c));
    }
    return out;
}
} // namespace

PMemEventLogParser::PMemEventLogParser() = default;
PMemEventLogParser::~PMemEventLogParser() = default;

std::string PMemEventLogParser::TimeToString(const pt::ptime& time)
{
    // Special times (not-a-date-time, infinities) have no date or time of day to split, so they go
    // to the library text; entries before any start entry land here, because mStartTime starts as
    // not-a-date-time.
    if (time.is_special())
        return Util::TimeToString(time, true);
    const pt::time_duration tod = time.time_of_day();
    const auto day = time.date();
    // Converts the sub-second ticks to whole milliseconds, truncating; at one million ticks per
    // second, 250000 ticks give 250 ms.
    const long ms =
        static_cast<long>(tod.fractional_seconds() * 1000 / pt::time_duration::ticks_per_second());
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03ld", static_cast<int>(day.year()),
                  static_cast<int>(day.month().as_number()), static_cast<int>(day.day()),
                  static_cast<int>(tod.hours()), static_cast<int>(tod.minutes()),
                  static_cast<int>(tod.seconds()), ms);
    return buf;
}

ptree PMemEventLogParser::getLog() const
{
    ptree out;
    // Only committed slices are in mLog; the slice still being built is left out until closeSlice
    // runs.
    out.add_child("EventLog", mLog);
    return out;
}

void PMemEventLogParser::closeSlice()
{
    // The slice is empty only before the first newSlice or after it has been cleared, since
    // newSlice always writes SliceNumber.
    if (!mSlice.empty())
        mLog.add_child("Slice", mSlice);
}

void PMemEventLogParser::newSlice(unsigned number)
{
    // mStartTime is not reset, so entries before this slice's start entry are timed from tick 0
    // against the previous slice's start time.
    mStartTick = 0;
    closeSlice();
    mSlice.clear();
    mSlice.put("SliceNumber", number);
}

void PMemEventLogParser::processDataBuffer(const void* data, unsigned size)
{
    // Five bytes are the smallest entry: the type byte plus the four-byte tick.
    if (size < 5 || !data)
        return;
    const Util::ByteReader r(data, size);
    const uint8_t type = r.peekAt<uint8_t>(0, Util::Endian::Little);
    const uint32_t tick = r.peekAt<uint32_t>(1, Util::Endian::Little);
    // The subtraction wraps in 32 bits, so a tick that rolled over after the start still counts
    // forward; start 0xFFFFFF00 and tick 0x100 give 512 ticks.
    const uint64_t elapsed = static_cast<uint32_t>(tick - mStartTick);
    // The product is computed in 64 bits so it cannot overflow; 512 ticks give 512000 / 32768 = 15
    // ms, with 15.625 truncated.
    const uint32_t ms = static_cast<uint32_t>(elapsed * 1000 / 32768);
    const std::string stamp = TimeToString(mStartTime + pt::milliseconds(ms));
    auto u8At = [&](std::size_t o) { return r.peekAt<uint8_t>(o, Util::Endian::Little); };
    auto u16At = [&](std::size_t o) { return r.peekAt<uint16_t>(o, Util::Endian::Little); };

    switch (type) {
    case 2: {
        // The tick is taken even when the date turns out short or invalid, so later entries count
        // from it against the previous start time.
        mStartTick = tick;
        if (size < 9)
            return;
        const Date date{u16At(5), u8At(7), u8At(8)};
        // A missing hour, minute or second reads as 0.
        const TimeHMS time{size > 9 ? u8At(9) : uint8_t(0), size > 10 ? u8At(10) : uint8_t(0),
                           size > 11 ? u8At(11) : uint8_t(0)};
        try {
            mStartTime = Util::DeviceTimeToTime(date, time);
        } catch (const std::exception& e) {
            // A start entry whose date the calendar refuses is skipped; the walk goes on.
            DBG_ERROR("PMemEventLogParser::%s: invalid start time %04d-%02d-%02d (%s)", "processDataBuffer",
                      date.year, date.month, date.day, e.what());
            return;
        }
        // The "*" marks a start entry with exactly nine bytes, which has no time of day at all.
        mSlice.add("StartTime", TimeToString(mStartTime) + (size == 9 ? "*" : ""));
        return;
    }
    case 3: {
        ptree entry;
        entry.add("TimeStamp", stamp);
        if (size >= 7)
            entry.add("Count", u16At(5));
        mSlice.add_child("InternalBufferFull", entry);
        return;
    }
    case 4:
    case 5: {
        ptree entry;
        entry.add("TimeStamp", stamp);
        if (size >= 7)
            entry.add("LineNumber", u16At(5));
        if (size >= 9)
            entry.add("FileNumber", u16At(7));
        if (type == 4) {
            if (size >= 10)
                entry.add("FileName", textAt(r, 9));
            mSlice.add_child("Assert", entry);
            return;
        }
        // Trace layout: with ten bytes, there is only a value at byte 9; with more, a name at byte
        // 9 comes first and is followed by the value.
        if (size >= 10) {
            std::size_t cursor = 9;
            if (size >= 11) {
                const std::string fileName = textAt(r, 9);
                entry.add("FileName", fileName);
                // The cursor now sits on the name's zero byte. It is stepped past that byte only
                // when another byte follows. For "a.c\0v\0" at byte 9 with size 15, the cursor
                // goes 12 to 13 and the value is "v".
                cursor = 9 + fileName.size();
                if (cursor + 1 < size)
                    ++cursor;
            }
            // An empty value, or one that would start past the entry, adds no key.
            if (cursor < size && u8At(cursor) != 0)
                entry.add("Value", textAt(r, cursor));
        }
        mSlice.add_child("Trace", entry);
        return;
    }
    case 6:
    case 7: {
        ptree entry;
        entry.add("TimeStamp", stamp);
        mSlice.add_child(type == 6 ? "AntError" : "AntNotify", entry);
        return;
    }
    // Type 1 and unknown types add nothing.
    default:
        return;
    }
}

bool PMemEventLogParser::parseArea(ptree& log, uint32_t address, const uint8_t* image, uint32_t size,
                                   const std::string& name)
{
    // The lock is held for the rest of the call, since the backend is process-wide and is pointed
    // at this image.
    auto lock = PMem_Lock();
    // With a null image, the backend gets size 0.
    PMemImageBackend backend = makeImageBackend(image, image ? size : 0);
    PMem_Initialize(&backend);
    PMemRat rat;
    PMemLogger logger;
    logger.ratAddr = 0;
    // The area header sits at byte 0 and the ring right after it. Device addresses stored in the
    // area are read relative to addrBase.
    logger.ringStart = kPMemRatSize;
    // An image no bigger than the header leaves an empty ring, which is reported as a failed load.
    logger.ringSize = size > kPMemRatSize ? size - kPMemRatSize : 0;
    logger.pRat = &rat;
    logger.addrBase = address;
    if (logger.ringSize == 0 || PMemLogger_Initialize(&logger) != kPMemOk) {
        DBG_ERROR("[%s] PMemEventLogParser::%s: Invalid PMem dump (checksum failed)", name.c_str(),
                  "parseArea");
        PMem_Initialize(nullptr);
        return false;
    }
    DBG_DEBUG("[%s] PMemEventLogParser::%s: Number of log entries %d", name.c_str(), "parseArea",
              static_cast<int>(rat.count));
    // With no entries, the call succeeds but leaves the caller's tree as it was.
    if (rat.count == 0) {
        PMem_Initialize(nullptr);
        return true;
    }
    if (rat.open)
        PMemLogger_CloseNewSlice(&logger);

    // A fresh parser per area, so no start tick, time or slice carries over from another call.
    PMemEventLogParser parser;
    std::vector<uint8_t> buffer;
    unsigned sliceNumber = 0;
    int readResult = kPMemOk;
    PMemSliceIterator slices;
    PMemLogger_Front(&logger, &slices);
    while (!slices.done) {
        parser.newSlice(sliceNumber++);
        PMemDataIterator records;
        PMemSliceIterator_Begin(&slices, &records);
        // readResult is never reset. After one failed read, the rest of this slice and all later
        // slices yield no entries, but each later slice still gets a tree holding only its
        // SliceNumber.
        while (records.length != 0 && readResult == kPMemOk) {
            // The buffer only grows, and it is reused for every record.
            if (buffer.size() < records.length)
                buffer.resize(records.length);
            readResult = PMemDataIterator_Read(&records, buffer.data(), records.length, 0);
            if (readResult != kPMemOk)
                DBG_DEBUG(
                    "[%s] PMemEventLogParser::%s: PMemDataIterator_Read returned ERROR #%d, data size = %d.",
                    name.c_str(), "parseArea", readResult, static_cast<int>(records.length));
            else
                parser.processDataBuffer(buffer.data(), records.length);
            PMemDataIterator_Next(&records);
        }
        PMemSliceIterator_Next(&slices);
    }
    // Commits the last slice, which no later newSlice would close.
    parser.closeSlice();
    parser.mSlice.clear();
    // Replaces the caller's tree with the single "EventLog" child.
    log = parser.getLog();
    PMem_Initialize(nullptr);
    return true;
}

} // namespace Logging
