// The firmware event log of a watch: an area of the persistent-memory ring whose slices hold
// event entries, turned into an "EventLog" tree.
//
// Event entry, one record payload (little-endian):
//   0 u8  type: 2 start, 3 internal buffer full, 4 assert, 5 trace, 6 AntError, 7 AntNotify
//   1 u32 tick of the device clock, 1/32768 s
//   5 ... fields of the type (start: u16 year, u8 month, day, hour, minute, second;
//         buffer full: u16 count; assert/trace: u16 line, u16 file, zero-ended file name, and
//         for a trace a zero-ended value after the name)
// A field is taken only when the entry holds all of its bytes.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <string>

namespace Logging
{

class PMemEventLogParser
{
  public:
    PMemEventLogParser();
    virtual ~PMemEventLogParser();

    // Parses the image of one area (header at byte 0, ring after it) whose stored addresses
    // are device addresses based at `address`. On success the caller's tree is replaced by the
    // event log (an area without slices leaves it as it was); false only when the area header
    // cannot be loaded. Holds the process-wide backend lock for the walk.
    static bool parseArea(boost::property_tree::ptree& log, uint32_t address, const uint8_t* image,
                          uint32_t size, const std::string& name);

    virtual boost::property_tree::ptree getLog() const;
    virtual void processDataBuffer(const void* data, unsigned size);
    virtual void newSlice(unsigned number);

    // "YYYY-MM-DD HH:MM:SS.mmm"; the text of a special time as the date library writes it.
    static std::string TimeToString(const boost::posix_time::ptime& time);

  private:
    void closeSlice();

    boost::property_tree::ptree mLog;
    boost::property_tree::ptree mSlice;
    uint32_t mStartTick = 0;
    boost::posix_time::ptime mStartTime;
};

} // namespace Logging
