// DiveAbs, the base of every ZAR dive computer model: a copy of the whole device memory (the
// memory image), the walk of the dive-log ring that the image holds, and the decoders of the
// blocks of one dive log, which turn each dive into one dive log tree.
//
// Memory image: byte a is the device's memory byte at address a; only the first `memorySize`
// bytes of the model's configuration are used. The model's log loader fills it (from the
// device or from a memory dump) and then calls ParseLogs; the base only reads it.
//
// Log ring (every multi-byte value little-endian, offsets are absolute image addresses):
//   P = fartAddress            pointer block `Fart`, 10 bytes
//     0 u16 last               offset of the newest log
//     2 u16 logs               number of logs
//     4 u16 head               the device's head offset, logged only
//     6 u16 tail               offset of the oldest log
//     8 u16 crc                sum of image[P + i] + P + i for i = 0..7, modulo 65536
//   logStart = P + 10, logEnd = P + logAreaLength (exclusive); reading on from logEnd - 1
//   continues at logStart. Each log starts with its link header `SliceHeader`:
//     0 u16 prev               offset of the older log
//     2 u16 next               offset of the newer log; this log ends right before it
//   followed by its body, a stream of blocks, each led by a one-byte block id (0 header,
//   1 samples, 2 state, 3 alarm, 4 bookmark, 5 oxygen change, 6 gas change, 7 variable size).
//
// Failures while dives are read go to the debug log and are never thrown: the dive concerned
// is left out and the walk goes on. The decoding state of the log being read lives in the
// object, so one thread at a time decodes with one object; there is no lock.
#pragma once

#include "Device/DiveZar/DiveImage.h"
#include "Device/DiveZar/DiveModel.h"
#include "Device/ZarEndDevice.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

class DiveAbs : public DiveImage<ZarEndDevice, 65536>
{
  public:
    using ptree = boost::property_tree::ptree;

    using Image = DiveImage<ZarEndDevice, 65536>;

    // The log pointer block at fartAddress (layout above).
    struct Fart {
        std::uint16_t last = 0;
        std::uint16_t logs = 0;
        std::uint16_t head = 0;
        std::uint16_t tail = 0;
        std::uint16_t crc = 0;
    };
    // The link header that starts every log.
    struct SliceHeader {
        std::uint16_t prev = 0;
        std::uint16_t next = 0;
    };
    using ParameterInfoRecord = DiveParameterInfo;
    // State entry, 2 bytes: 0 state bits (0-3 named), 1 seconds after the last sample.
    struct StateRecord {
        std::uint8_t state = 0;
        std::uint8_t timeOffset = 0;
    };
    // Alarm entry, 2 bytes: 0 bits 0-6 alarm id, bit 7 off edge; 1 seconds after the last sample.
    struct AlarmRecord {
        std::uint8_t alarmId = 0;
        bool isOff = false;
        std::uint8_t timeOffset = 0;
    };

    // No device traffic; the serial text is "xxxxxxxx".
    explicit DiveAbs(std::shared_ptr<Duraridev::ZarHost> host);
    // From known identification, no traffic; empty serial text.
    DiveAbs(const NspExtendedDeviceInfo& info, std::shared_ptr<Duraridev::ZarHost> host);
    // Through the identity cache (queries the device only when the cache holds nothing valid).
    DiveAbs(std::shared_ptr<Duraridev::ZarHost> host, DeviceInfoCache& cache);
    ~DiveAbs() override;

    // Copies the first memorySize bytes (the source's configuration) of the image, all 32
    // parameter records, the serial text, the version and the decoding counters; neither the
    // ZAR device part nor the alarm table.
    virtual DiveAbs& operator=(const DiveAbs& other);
    // Appends one "log" per decoded dive to `tree` (not cleared first): oldest first; when the
    // forward chain breaks, the remaining logs newest first. The walks stop at an offset
    // already visited and never read more log bytes than the log area holds, so a damaged
    // ring cannot repeat dives. True only when a broken forward walk was completed backwards.
    virtual bool ParseLogs(ptree& tree);
    // Decodes one log body of `size` bytes from `offset`; false when a block id is invalid or
    // a handler consumed nothing or more than the body held.
    virtual bool ParseLog(std::uint16_t offset, std::uint16_t size, ptree& log);
    virtual bool IsCrcOk(const unsigned char* data, int n) const;
    // Low byte of n, exclusive-or each byte.
    virtual unsigned char CalcCRC(const unsigned char* data, int n) const;
    // Advances within the ring; an offset outside the log area is logged and left unchanged.
    virtual void AddLogOffset(std::uint16_t& offset, std::uint16_t add) const;
    virtual bool IsValidLogOffset(std::uint16_t offset) const;
    // Distance from start to end in ring order, 16 bits.
    virtual std::uint16_t CalculateLogSize(std::uint16_t start, std::uint16_t end) const;
    // The pointer block once its checksum holds.
    virtual std::optional<Fart> GetFart() const;
    // Copies `length` bytes of the ring from `address`, wrapping at logEnd.
    virtual void ReadLog(void* destination, int address, int length) const;

    // Block handlers: `offset` is the byte after the block id, `size` the body bytes left from
    // there; each returns the bytes it consumed, 0 when the block does not fit or is invalid.
    // The handler of block 0, each model's own (see DiveModel.h).
    virtual std::uint16_t ParseLogHeader(std::uint16_t offset, std::uint16_t size, ptree& log) = 0;
    // The start state and the alarms in force when the dive began, as the header reports
    // them: the state, then for each set bit b of flag byte p an off edge of alarm 8p + b.
    virtual void SetStartFlags(unsigned char state, const unsigned char* flags, int count, ptree& log);
    // Reads mRecordCount parameter records; returns their bytes, 0 on failure (also for a
    // count of 0 or 32 and more).
    virtual std::uint16_t ParseRecordConfig(std::uint16_t offset, std::uint16_t bytesLeft);
    virtual std::uint16_t ParseParam(std::uint16_t offset, std::uint16_t bytesLeft, ptree& log);
    virtual bool ParseRecord(std::uint16_t offset, const ParameterInfoRecord& parameter, ptree& sample);
    virtual std::uint16_t ParseState(std::uint16_t offset, std::uint16_t bytesLeft, ptree& log);
    virtual void ConvertState(StateRecord& entry, ptree& log);
    virtual std::uint16_t ParseAlarm(std::uint16_t offset, std::uint16_t bytesLeft, ptree& log) const;
    virtual void ConvertAlarm(const AlarmRecord& entry, ptree& log) const;
    virtual std::uint16_t ParseBookmark(std::uint16_t offset, std::uint16_t bytesLeft, ptree& log) const;
    virtual std::uint16_t ParseO2Change(std::uint16_t gasNumber, std::uint16_t offset,
                                        std::uint16_t bytesLeft, ptree& log) const;
    virtual std::uint16_t ParseGasChange(std::uint16_t offset, std::uint16_t bytesLeft, ptree& log) const;
    virtual std::uint16_t ParseVarSizeBlock(std::uint16_t offset, std::uint16_t bytesLeft, ptree& log) const;
    // Nine tissue words to a "Nitrogen" list of nine "Pressure" values in pascal.
    virtual void SetOldTissuePressures(const unsigned short* raw, ptree& node);

    // Walks backward from `offset` for at most `count` logs; true when all were walked.
    bool ReverseParseLogs(int count, std::uint16_t offset, ptree& tree);
    // Position of the first alarm table entry equal to `alarm`, -1 when none.
    int toDeviceAlarm(int alarm) const;

    // Places an event node at time `time`: under the last sample when its "Time" equals it,
    // else under a new sample appended with that time. `path` is "Events.<kind>" (the node
    // joins the sample's first "Events"). A non-zero `heading` (radians) is put into the
    // sample itself before the event. Dropped silently when the log has no sample with a time.
    static void placeEvent(ptree& log, int time, const char* path, const ptree& event, double heading = 0.0);
    // The same, taking the event's nodes over instead of copying them (`event` is left empty).
    static void placeEvent(ptree& log, int time, const char* path, ptree&& event, double heading = 0.0);

  protected:
    std::uint16_t logStart() const;
    std::uint32_t logEnd() const;
    // Reads a little-endian u16 of the ring at `offset` (wrapping).
    std::uint16_t readLogU16(std::uint16_t offset) const;

    std::vector<int> mAlarmTable;

  private:
    // The walks share the offsets they have visited and the log bytes they have read.
    struct WalkGuard;
    bool forwardWalk(const Fart& fart, ptree& tree);
    bool reverseWalk(int count, std::uint16_t offset, ptree& tree, WalkGuard& guard);
    // ParseLog + append, shared by both walks.
    void decodeAndAppend(std::uint16_t offset, std::uint16_t size, ptree& scratch, ptree& tree);
    // Samples decoded in the current log (see ParseParam).
    std::uint32_t mLogSamples = 0;
    // Samples decoded since the last ParseLogs or ReverseParseLogs began.
    std::uint32_t mWalkSamples = 0;
};
