// The simulated device as a watch of the NSP watch platform: the application commands of
// message 11 and the debug event-log read (10/5).
//
// What it answers (records little-endian; see src/Device/Kestiva/KestivaTasks.h):
//   11/0  settings read      the settings record (once one is set), as it is
//   11/1  settings write     the request's data become the record (once one is set)
//   11/2  waypoint count     u32 count (the device routes it here only once waypoints
//                            were set; NspSimFiles answers it otherwise)
//   11/3  get waypoint       request u32 index; answer u32 0 + the record (FAILED past the end)
//   11/5  set waypoint       request u32 0 + record: appended; 11/4 erases them all
//   11/6  slice count        {u8 0, u8 status, u16 slices}
//   11/7  slice begin        {0, status}: status 0x01 when there is no slice
//   11/8  slice next         status 0x08 past the last slice
//   11/9  data count         {0, status, u16 records of the current slice}
//   11/10 data begin         status 0x01 when no slice is current
//   11/11 data next          {0, status, u16 0, u32 n, n bytes}: the next record, split into
//                            pieces of at most `pieceSize` bytes, every packet but the last
//                            flagged DATA_CONTINUE (packet numbers go up by one per packet);
//                            status 0x01 after the last record
//   11/13 mode flags, 11/26 run-time flags (u32 kept), 11/25 run-time flags read (u32)
//   11/4 11/15 11/17 11/20 11/27 11/31 11/34 11/35   acknowledged and counted
//   11/16 custom modes, 11/18 SGEE, 11/22 PMEM        NspPos {address, n} + n bytes, written
//                            into their images (PMEM writes out of range: FAILED)
//   11/23 PMEM raw read      NspPos {address, n}; answer NspPos + bytes (FAILED out of range)
//   11/24 finalize           {u32 address, u32 0, checksum text}; kept
//   11/38 app status         {u32 error code, u8 status, 3 zero bytes}
//   11/21 11/41 ages         the 9-byte sirfSgeeAge records
//   11/30 serial             read (byte 8 = 1): the serial record; write: serial kept
//   11/39 finalize array     the request's areas kept; the answer lists the areas whose
//                            address is marked failing (count 0: all taken)
//   11/40 self-test results  8 zero bytes + the text
//   10/5  event log          {u32 0, u32 n, min(n, 1036) bytes}: the next queued debug
//                            event-log record when one is queued (each is sent once),
//                            else the fixed event log (empty: n = 0, the watch is silent)
// Other message-11 sub-ids are left to NspSimFiles (2, 28, 33, 36, 37) or refused.
//
// Threading: every public member may be called from any thread; one mutex guards the state.
// NspSimDevice calls execute() while it holds its own mutex (device mutex, then this one).
#pragma once

#include "Duraridev/Protocol/NspPacket.h"

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Sim
{

using SimBytes = std::vector<std::uint8_t>;

struct SimWatchAnswer {
    std::uint8_t errorFlags = 0; // non-zero: refused, no ACK
    // Data of each answer packet: more than one means DATA_CONTINUE on all but the last.
    std::vector<SimBytes> packets;
};

struct SimFinalize {
    std::uint32_t address = 0;
    std::string checksum; // sub-id 24: the text as sent; sub-id 39: 64 hexadecimal digits
};

class NspSimWatch
{
  public:
    static constexpr std::size_t kAgeSize = 9;

    // The answer to one of the commands above; nothing for other requests.
    std::optional<SimWatchAnswer> execute(const NspPacket& request, std::uint32_t room);

    // Exercise logs: one list of records per slice, oldest first.
    void setSlices(std::vector<std::vector<SimBytes>> slices);
    // The records of a slice body as the logger writes it: {u16 length, record}... ending with
    // a zero length (or the end of the bytes). Throws std::invalid_argument on a record that
    // runs past the end.
    static std::vector<SimBytes> recordsOf(const SimBytes& sliceBody);
    // Largest record piece per data-next packet (default 1024). Up to 1036 (what a packet
    // carries) so that a test can make the watch announce more than the 1024 a piece may hold.
    void setPieceSize(std::uint32_t bytes);
    // The status byte of every answer of an iterator sub-id (6 to 11) from now on, whatever
    // the state; nothing restores the computed status.
    void setStatusOverride(std::uint8_t subId, std::optional<std::uint8_t> status);

    // The settings record of 11/0 and 11/1; without one both are refused.
    void setSettingsRecord(SimBytes record);
    std::optional<SimBytes> settingsRecord() const;
    std::size_t settingsWrites() const;
    // The waypoint records of 11/2, 11/3 and 11/5, in index order; setting them makes the
    // watch answer 11/2.
    void setWaypoints(std::vector<SimBytes> records);
    std::vector<SimBytes> waypoints() const;
    bool servesWaypoints() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mServesWaypoints;
    }

    // The persistent memory that 11/22 writes and 11/23 reads.
    void setPMem(SimBytes bytes);
    SimBytes pmem() const;

    void setAppStatus(std::uint32_t errorCode, std::uint8_t status);
    void setSgeeAge(const std::array<std::uint8_t, kAgeSize>& record);
    void setGlonassAge(const std::array<std::uint8_t, kAgeSize>& record);
    void setSerial(const std::string& serial);
    std::string serial() const;
    void setSelfTestResults(const std::string& text);
    // The fixed answer of 10/5 whenever no record is queued; empty by default.
    void setEventLog(SimBytes bytes);
    // Debug event-log records, sent one per 10/5 request in order ahead of the fixed answer.
    void queueEventLogRecords(std::vector<SimBytes> records);
    // 10/5 requests answered so far.
    std::size_t eventLogRequests() const;
    void setRunTimeFlags(std::uint32_t flags);
    std::uint32_t runTimeFlags() const;
    std::uint32_t modeFlags() const;
    // Areas that the finalize array reports as failed.
    void setFailingFinalize(std::set<std::uint32_t> addresses);
    // Message-11 sub-ids answered with NOT_SUPPORTED from now on (a watch without them).
    void setUnsupported(std::set<std::uint8_t> subIds);

    // What the host sent.
    std::vector<SimFinalize> finalizes() const;
    SimBytes customModes() const;
    SimBytes sgee() const;
    // Acknowledged commands without data (4, 15, 17, 20, 27, 31, 34, 35) by sub-id.
    std::size_t commandCount(std::uint8_t subId) const;

  private:
    SimWatchAnswer iteratorStep(std::uint8_t sub);
    SimWatchAnswer dataNext();
    static SimWatchAnswer writeInto(SimBytes& image, const NspPacket& request, bool grow);

    mutable std::mutex mMutex;
    std::vector<std::vector<SimBytes>> mSlices;
    std::optional<std::size_t> mSlice;
    std::optional<std::size_t> mRecord;
    std::uint32_t mPieceSize = 1024;
    std::map<std::uint8_t, std::uint8_t> mStatusOverride;
    SimBytes mPMem;
    std::uint32_t mAppError = 0;
    std::uint8_t mAppStatus = 0;
    std::array<std::uint8_t, kAgeSize> mSgeeAge{};
    std::array<std::uint8_t, kAgeSize> mGlonassAge{};
    std::string mSerial = "SIM0000012345";
    std::string mSelfTest;
    SimBytes mEventLog;
    std::deque<SimBytes> mEventLogQueue;
    std::size_t mEventLogRequests = 0;
    std::uint32_t mRunTimeFlags = 0;
    std::uint32_t mModeFlags = 0;
    std::set<std::uint32_t> mFailingFinalize;
    std::set<std::uint8_t> mUnsupported;
    std::vector<SimFinalize> mFinalizes;
    SimBytes mCustomModes;
    SimBytes mSgee;
    std::map<std::uint8_t, std::size_t> mCommands;
    std::optional<SimBytes> mSettingsRecord;
    std::size_t mSettingsWrites = 0;
    std::vector<SimBytes> mWaypoints;
    bool mServesWaypoints = false;
};

} // namespace Sim
