// DiveAbs: the block stream of one log, the start flags, the sample records, the
// variable-size block and the start tissue pressures.
#include "Device/DiveZar/DiveZarAbs.h"

#include "Common/ByteReader.h"
#include "Common/debug.h"
#include "Device/DiveZar/DiveTree.h"

#include <boost/property_tree/ptree.hpp>

#include <cstdio>
#include <string>

namespace
{

// A device byte as log text: itself when printable ASCII, else "\xNN".
std::string byteText(std::uint8_t c)
{
    // Bytes 0x20 to 0x7E come back as themselves; any other byte becomes the four characters
    // backslash, x and two hex digits, which fit the 8-byte buffer with the terminator.
    if (c >= 0x20 && c < 0x7F)
        return std::string(1, static_cast<char>(c));
    char text[8];
    std::snprintf(text, sizeof(text), "\\x%02x", unsigned(c));
    return text;
}

// Puts `text` at the single-level key: replaces the first child of that name in place, or
// appends one. The tree's own put does the same through a string stream per value, which is
// most of the cost of a sample.
void putText(boost::property_tree::ptree& node, const char* key, const std::string& text)
{
    // Only the first child with this key is changed; any later duplicates stay as they are.
    auto it = node.find(key);
    if (it != node.not_found())
        it->second.data() = text;
    else
        node.push_back({key, boost::property_tree::ptree(text)});
}

// Indexed by bits 2-6 of a record's format byte; ParseRecord rejects codes above 7. For example,
// code 4 divides a raw 253 down to 25.3.
constexpr double kDivisors[8] = {1, 2, 4, 5, 10, 50, 100, 1000};
// One right shift per tissue index, applied after multiplying by 100. For example, raw 800 at
// index 0 gives (80000 >> 3) + 79000 = 89000.
constexpr unsigned kShiftTable[9] = {3, 3, 3, 4, 4, 4, 5, 6, 6};
// The sample indices of a log are 16 bits wide, so a log never holds more samples than this;
// a stream that claims more is damaged (and would otherwise grow the tree without bound).
constexpr std::uint32_t kMaxSamplesPerLog = 65536;
// Every sample a device writes carries at least its depth, so a ring never holds more samples
// than bytes; one walk decodes at most this many per byte of its area.
constexpr std::uint32_t kSamplesPerAreaByte = 2;

} // namespace

bool DiveAbs::ParseLog(std::uint16_t offset, std::uint16_t size, ptree& log)
{
    // With an add of 0 this only checks the start offset: an offset outside the log area is logged
    // and left as it is.
    AddLogOffset(offset, 0);
    // The time, state and sample counters are reset for each log, so event times and state edges
    // never carry over from the log decoded before.
    mSampleTime = 0;
    mLastState = 0;
    mLogSamples = 0;
    // Each oxygen-change block increments this before it is used, so the first block 5 of a log
    // reports gas 2.
    std::uint16_t gasNumber = 1;
    while (size > 0) {
        std::uint8_t id = 0;
        ReadLog(&id, offset, 1);
        AddLogOffset(offset, 1);
        --size;
        std::uint16_t used = 0;
        switch (id) {
        case 0:
            used = ParseLogHeader(offset, size, log);
            break;
        case 1:
            used = ParseParam(offset, size, log);
            break;
        case 2:
            used = ParseState(offset, size, log);
            break;
        case 3:
            used = ParseAlarm(offset, size, log);
            break;
        case 4:
            used = ParseBookmark(offset, size, log);
            break;
        case 5:
            ++gasNumber;
            used = ParseO2Change(gasNumber, offset, size, log);
            break;
        case 6:
            used = ParseGasChange(offset, size, log);
            break;
        case 7:
            used = ParseVarSizeBlock(offset, size, log);
            break;
        default:
            DBG_ERROR("Invalid log block ID %d", int(id));
            return false;
        }
        if (used == 0) {
            DBG_ERROR("Log too small for log block ID %d", int(id));
            return false;
        }
        // Besides catching a damaged handler, this check keeps the 16-bit subtraction below from
        // wrapping around to a huge size.
        if (used > size) {
            DBG_ERROR("Log block ID %d took %u of %u bytes left", int(id), unsigned(used), unsigned(size));
            return false;
        }
        AddLogOffset(offset, used);
        size = static_cast<std::uint16_t>(size - used);
    }
    return true;
}

// mLastState is 0 after ParseLog's reset, so ConvertState emits one "Active true" event per set
// bit 0-3. State 0x05 gives events for bits 0 and 2. Alarm events appear only for rows whose
// reportFlags allow off edges.
void DiveAbs::SetStartFlags(unsigned char state, const unsigned char* flags, int count, ptree& log)
{
    StateRecord entry;
    entry.state = state;
    entry.timeOffset = 0;
    ConvertState(entry, log);
    for (int p = 0; p < count; ++p) {
        for (int b = 0; b < 8; ++b) {
            if (!(flags[p] & (1u << b)))
                continue;
            AlarmRecord alarm;
            // For example, flag byte 1 with bit 3 set gives alarm id 11.
            alarm.alarmId = static_cast<std::uint8_t>((8 * p + b) % 128);
            alarm.isOff = true;
            alarm.timeOffset = 0;
            ConvertAlarm(alarm, log);
        }
    }
}

// Reads three bytes per record, assigned in the member order of the record type. A count of 0
// passes every check and returns 0, which callers read as failure.
std::uint16_t DiveAbs::ParseRecordConfig(std::uint16_t offset, std::uint16_t bytesLeft)
{
    const auto count = static_cast<unsigned>(mRecordCount);
    if (count >= kRecordConfigSize)
        return 0;
    if (bytesLeft < count * 3)
        return 0;
    std::array<std::uint8_t, kRecordConfigSize * 3> raw{};
    ReadLog(raw.data(), offset, static_cast<int>(count * 3));
    for (unsigned i = 0; i < count; ++i)
        mRecordConfig[i] = {raw[3 * i], raw[3 * i + 1], raw[3 * i + 2]};
    // All records are copied before this check, so a rejected configuration still leaves its
    // entries in mRecordConfig.
    for (unsigned i = 0; i < count; ++i) {
        if (mRecordConfig[i].rate == 0) {
            DBG_ERROR("Invalid log parameter '%s' rate %d", byteText(mRecordConfig[i].code).c_str(), 0);
            return 0;
        }
    }
    return static_cast<std::uint16_t>(count * 3);
}

// The 4-byte head holds the index of the first sample and the sample count. Sample k has time
// mSampleInterval * k. Record r is read only at indices divisible by its rate: with rate 2, first
// 10 and count 3, it is read at 10 and 12.
std::uint16_t DiveAbs::ParseParam(std::uint16_t offset, std::uint16_t bytesLeft, ptree& log)
{
    if (bytesLeft < 4)
        return 0;
    std::array<std::uint8_t, 4> head{};
    ReadLog(head.data(), offset, 4);
    Util::ByteReader in(head);
    const std::uint16_t first = in.u16le();
    const std::uint16_t count = in.u16le();
    AddLogOffset(offset, 4);
    bytesLeft = static_cast<std::uint16_t>(bytesLeft - 4);
    std::uint32_t consumed = 0;
    // An out-of-range mRecordCount is treated as no records, so mRecordConfig is never indexed
    // past its end.
    const auto records = static_cast<unsigned>(mRecordCount) < kRecordConfigSize ? mRecordCount : 0;
    boost::optional<ptree&> samples = log.get_child_optional("Samples");
    // Both counters grow before the check and keep the rejected count. With a 1000-byte log area,
    // one walk accepts at most 2000 samples.
    mLogSamples += count;
    mWalkSamples += count;
    if (mLogSamples > kMaxSamplesPerLog || mWalkSamples > kSamplesPerAreaByte * (logEnd() - logStart())) {
        DBG_ERROR("Log holds more samples than its ring can (%u)", unsigned(count));
        return 0;
    }
    if (!samples && records == 0) {
        // Nothing to read and nowhere to write: only the time moves on.
        if (count > 0)
            mSampleTime = mSampleInterval * (int(first) + int(count) - 1);
        return 4;
    }
    ptree scratch;
    for (std::uint32_t i = 0; i < count; ++i) {
        const int k = int(first) + int(i);
        mSampleTime = mSampleInterval * k;
        // Built in place at the end of "Samples" and taken out again when a value fails.
        scratch.clear();
        // Without a "Samples" node, values go to a scratch tree that is discarded. The record
        // bytes are still consumed, so the offset stays on the block stream.
        ptree& sample = samples ? samples->push_back({"Sample", ptree()})->second : scratch;
        if (samples)
            sample.push_back({"Time", ptree(std::to_string(mSampleTime))});
        bool ok = true;
        for (int r = 0; ok && r < records; ++r) {
            const ParameterInfoRecord& parameter = mRecordConfig[r];
            if (parameter.rate == 0 || k % parameter.rate != 0)
                continue;
            // Size codes 2 and 3 give widths of 3 and 4 here, but ParseRecord rejects them before
            // anything is consumed.
            const std::uint16_t width = (parameter.format & 0x03) + 1;
            if (bytesLeft < width) {
                DBG_ERROR("Log size too small for record");
                ok = false;
            } else if (!ParseRecord(offset, parameter, sample)) {
                ok = false;
            } else {
                AddLogOffset(offset, width);
                bytesLeft = static_cast<std::uint16_t>(bytesLeft - width);
                consumed += width;
            }
        }
        // Only the partly built sample is removed; earlier samples of this block stay in the tree.
        // Returning 0 ends the whole log in ParseLog.
        if (!ok) {
            if (samples)
                samples->pop_back();
            return 0;
        }
    }
    return static_cast<std::uint16_t>(consumed + 4);
}

bool DiveAbs::ParseRecord(std::uint16_t offset, const ParameterInfoRecord& parameter, ptree& sample)
{
    // The format byte holds the size code in bits 0-1, the divisor code in bits 2-6 and the signed
    // flag in bit 7.
    const unsigned sizeCode = parameter.format & 0x03;
    const unsigned divisorCode = (parameter.format >> 2) & 0x1F;
    const bool isSigned = (parameter.format & 0x80) != 0;
    long value = 0;
    if (sizeCode == 0) {
        std::uint8_t b = 0;
        ReadLog(&b, offset, 1);
        // An all-ones unsigned byte, or 0x80 when signed, marks no value. The method returns true
        // without writing anything, and the caller still consumes the byte.
        if (b == (isSigned ? 0x80 : 0xFF))
            return true;
        value = isSigned ? long(static_cast<std::int8_t>(b)) : long(b);
    } else if (sizeCode == 1) {
        const std::uint16_t w = readLogU16(offset);
        if (w == (isSigned ? 0x8000 : 0xFFFF))
            return true;
        value = isSigned ? long(static_cast<std::int16_t>(w)) : long(w);
    } else {
        DBG_ERROR("Invalid record size %d", int(sizeCode));
        return false;
    }
    if (divisorCode > 7) {
        DBG_ERROR("Invalid record divisor %d", int(divisorCode));
        return false;
    }
    // For example, a signed word 0xFFF6 (-10) with divisor code 4 gives -1.0; as 't' this becomes
    // 272.15.
    const double v = double(value) / kDivisors[divisorCode];
    switch (parameter.code) {
    case 'd':
        putText(sample, "Depth", DiveTree::text(v));
        break;
    case 't':
        // 273.15 is added to temperatures; tank pressure is scaled by 100000 and both minute
        // values by 60.
        putText(sample, "Temperature", DiveTree::text(v + 273.15));
        break;
    case 'h':
        putText(sample, "TankPressure", DiveTree::text(v * 100000));
        break;
    case 'c':
        putText(sample, "Ceiling", DiveTree::text(v));
        break;
    case 'a':
        putText(sample, "TimeToSurface", DiveTree::text(v * 60));
        break;
    case 'n':
        putText(sample, "NoDecTime", DiveTree::text(v * 60));
        break;
    default:
        DBG_ERROR("Unknown record '%s'", byteText(parameter.code).c_str());
        return false;
    }
    return true;
}

// head[0] is the payload length and head[1] the seconds, which are only logged. The payload is
// skipped unread: a length of 5 consumes 7 bytes, and at most 257 are consumed.
std::uint16_t DiveAbs::ParseVarSizeBlock(std::uint16_t offset, std::uint16_t bytesLeft, ptree&) const
{
    if (bytesLeft < 2)
        return 0;
    std::array<std::uint8_t, 2> head{};
    ReadLog(head.data(), offset, 2);
    DBG_DEBUG("Variable size block %d bytes and %d seconds from prev", int(head[0]), int(head[1]));
    const unsigned total = unsigned(head[0]) + 2;
    if (total > bytesLeft)
        return 0;
    return static_cast<std::uint16_t>(total);
}

void DiveAbs::SetOldTissuePressures(const unsigned short* raw, ptree& node)
{
    ptree& nitrogen = node.add_child("Nitrogen", ptree());
    for (int i = 0; i < 9; ++i) {
        // Reads exactly nine entries from raw, one shift from kShiftTable each.
        const std::uint32_t pressure = ((std::uint32_t(raw[i]) * 100u) >> kShiftTable[i]) + 79000u;
        nitrogen.push_back({"Pressure", ptree(std::to_string(pressure))});
    }
}
