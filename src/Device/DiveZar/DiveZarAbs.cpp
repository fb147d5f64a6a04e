// DiveAbs: construction, the memory image, and the walks along the dive-log ring.
#include "Device/DiveZar/DiveZarAbs.h"

#include "Common/ByteReader.h"
#include "Common/Exceptions.h"
#include "Common/debug.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <bitset>
#include <cstdio>
#include <cstring>

namespace
{
// The record at fartAddress is five u16 little-endian fields (last, logs, head, tail, checksum),
// and the log area begins right after it.
constexpr std::uint16_t kFartSize = 10;
// Each slice starts with two u16 little-endian links, first the previous slice's offset and then
// the next slice's offset. The log body follows them.
constexpr std::uint16_t kSliceHeaderSize = 4;
} // namespace

// Offsets the walks of one ParseLogs call have decoded (a ring holds no log twice), and the
// log bytes each walk has taken (the logs of a ring never add up to more than its area).
struct DiveAbs::WalkGuard {
    // Indexed by slice start offset, so there is one bit for each image byte.
    std::bitset<kMemorySize> visited;
    // Running sum of slice sizes. It is compared with the area length so that a looping chain is
    // stopped.
    std::uint32_t bytes = 0;
};

DiveAbs::DiveAbs(std::shared_ptr<Duraridev::ZarHost> host) : Image(std::move(host), false)
{
    mSerialText = "xxxxxxxx";
}

DiveAbs::DiveAbs(const NspExtendedDeviceInfo& info, std::shared_ptr<Duraridev::ZarHost> host)
    : Image(info, std::move(host))
{
}

DiveAbs::DiveAbs(std::shared_ptr<Duraridev::ZarHost> host, DeviceInfoCache& cache)
    : Image(std::move(host), cache)
{
}

DiveAbs::~DiveAbs() = default;

DiveAbs& DiveAbs::operator=(const DiveAbs& other)
{
    copyImage(other);
    return *this;
}

std::uint16_t DiveAbs::logStart() const
{
    return static_cast<std::uint16_t>(GetDeviceConfig()->fartAddress + kFartSize);
}

std::uint32_t DiveAbs::logEnd() const
{
    // Clamped to the image size, so a configured length that reaches past the image never yields
    // offsets beyond mMemory.
    const DiveDeviceConfig* config = GetDeviceConfig();
    return std::min<std::uint32_t>(std::uint32_t(config->fartAddress) + config->logAreaLength, kMemorySize);
}

bool DiveAbs::IsValidLogOffset(std::uint16_t offset) const
{
    if (offset >= logStart() && offset < logEnd())
        return true;
    DBG_DEBUG("Invalid log offset %d <= %d < %d", int(logStart()), int(offset), int(logEnd()));
    return false;
}

void DiveAbs::AddLogOffset(std::uint16_t& offset, std::uint16_t add) const
{
    const std::uint32_t start = logStart();
    const std::uint32_t end = logEnd();
    if (offset < start || offset >= end) {
        DBG_DEBUG("Invalid log offset %d <= %d < %d", int(start), int(offset), int(end));
        return;
    }
    // Example with start 10 and end 100: offset 98 plus 4 gives 102, which wraps to 10 + 2 % 90 =
    // 12. An offset outside the area is left unchanged.
    std::uint32_t n = std::uint32_t(offset) + add;
    if (n >= end) {
        DBG_DEBUG("Log end -> start");
        // Callers add less than the area's length; the modulo only keeps a larger add inside.
        n = start + (n - end) % (end - start);
    }
    VERMILA_ASSERT(n >= start);
    offset = static_cast<std::uint16_t>(n);
}

std::uint16_t DiveAbs::CalculateLogSize(std::uint16_t start, std::uint16_t end) const
{
    // A slice whose next link lies below its start wraps past the area end. With area 10..100,
    // start 90 and end 20 give (100 - 90) + (20 - 10) = 20.
    if (start <= end)
        return static_cast<std::uint16_t>(end - start);
    return static_cast<std::uint16_t>((logEnd() - start) + (std::uint32_t(end) - logStart()));
}

void DiveAbs::ReadLog(void* destination, int address, int length) const
{
    const int start = logStart();
    const int end = static_cast<int>(logEnd());
    VERMILA_ASSERT(address >= start);
    VERMILA_ASSERT(address < end);
    auto* out = static_cast<unsigned char*>(destination);
    // An address outside the area (only a caller's mistake) still reads inside the image.
    std::uint32_t a = static_cast<std::uint32_t>(address) & (kMemorySize - 1);
    // Reading wraps from the area end back to its start, so a log that crosses the end comes out
    // contiguous.
    for (int i = 0; i < length; ++i) {
        out[i] = mMemory[a];
        ++a;
        if (a == std::uint32_t(end))
            a = start;
        a &= kMemorySize - 1;
    }
}

std::uint16_t DiveAbs::readLogU16(std::uint16_t offset) const
{
    std::array<std::uint8_t, 2> b{};
    ReadLog(b.data(), offset, 2);
    return Util::ByteReader(b).u16le();
}

// The checksum starts from the low byte of the count and XORs each data byte in.
unsigned char DiveAbs::CalcCRC(const unsigned char* data, int n) const
{
    auto crc = static_cast<unsigned char>(n & 0xFF);
    for (int i = 0; i < n; ++i)
        crc ^= data[i];
    return crc;
}

bool DiveAbs::IsCrcOk(const unsigned char* data, int n) const
{
    // The stored checksum sits in the byte just after the n data bytes, so data must hold n + 1
    // bytes.
    return CalcCRC(data, n) == data[n];
}

std::optional<DiveAbs::Fart> DiveAbs::GetFart() const
{
    const std::uint32_t p = GetDeviceConfig()->fartAddress;
    // If the record would run past the image, no record is returned and nothing is read out of
    // bounds.
    if (p + kFartSize > kMemorySize)
        return std::nullopt;
    Util::ByteReader in(std::span<const std::uint8_t>(mMemory.data() + p, kFartSize));
    Fart fart;
    fart.last = in.u16le();
    fart.logs = in.u16le();
    fart.head = in.u16le();
    fart.tail = in.u16le();
    fart.crc = in.u16le();
    DBG_DEBUG("Fart Last: %u", unsigned(fart.last));
    DBG_DEBUG("Fart Logs: %u", unsigned(fart.logs));
    DBG_DEBUG("Fart Head: %u", unsigned(fart.head));
    DBG_DEBUG("Fart Tail: %u", unsigned(fart.tail));
    // The checksum adds each of the first eight bytes plus its own address, kept to 16 bits. With
    // all-zero bytes at address 0x100 it is 8 × 0x100 + 28 = 0x081C.
    std::uint32_t sum = 0;
    for (std::uint32_t i = 0; i < 8; ++i)
        sum += mMemory[p + i] + p + i;
    const auto crc = static_cast<std::uint16_t>(sum & 0xFFFF);
    if (crc != fart.crc) {
        DBG_DEBUG("Fart CRC failed %04x/%04x", unsigned(crc), unsigned(fart.crc));
        return std::nullopt;
    }
    return fart;
}

bool DiveAbs::ParseLogs(ptree& tree)
{
    const std::optional<Fart> fart = GetFart();
    if (!fart)
        return false;
    // The sample counter restarts at zero for each top-level walk.
    mWalkSamples = 0;
    return forwardWalk(*fart, tree);
}

void DiveAbs::decodeAndAppend(std::uint16_t offset, std::uint16_t size, ptree& scratch, ptree& tree)
{
    std::uint16_t body = offset;
    AddLogOffset(body, kSliceHeaderSize);
    // The decoded log moves into its new "log" child; the scratch tree is left empty.
    if (ParseLog(body, static_cast<std::uint16_t>(size - kSliceHeaderSize), scratch))
        tree.push_back({"log", ptree()})->second.swap(scratch);
    // Clearing also after a failed parse drops any partial output, so the next slice decodes into
    // an empty tree.
    scratch.clear();
}

// Starts at the tail and follows each slice's next link for up to logs slices. It checks that each
// slice's previous link names the slice decoded just before.
bool DiveAbs::forwardWalk(const Fart& fart, ptree& tree)
{
    WalkGuard guard;
    const std::uint32_t area = logEnd() - logStart();
    std::uint16_t offset = fart.tail;
    std::uint16_t previous = 0;
    ptree scratch;
    int i = 0;
    for (; i < int(fart.logs); ++i) {
        if (!IsValidLogOffset(offset)) {
            DBG_ERROR("Invalid next slice offset %d", int(offset));
            break;
        }
        if (guard.visited.test(offset)) {
            DBG_ERROR("Slice offset %d already read", int(offset));
            break;
        }
        const std::uint16_t prev = readLogU16(offset);
        std::uint16_t nextAt = offset;
        AddLogOffset(nextAt, 2);
        const std::uint16_t next = readLogU16(nextAt);
        if (i > 0 && prev != previous) {
            DBG_ERROR("Invalid previous slice offset %d/%d", int(previous), int(prev));
            break;
        }
        // The size runs from this slice's start to the next slice's start, header included. Size 0
        // means the next link points at the slice itself.
        const std::uint16_t size = CalculateLogSize(offset, next);
        DBG_DEBUG("Log: %d, Offset: %u, Size: %d", i + 1, unsigned(offset), int(size));
        // A log shorter than its own link header cannot be; it breaks the chain like size 0.
        if (size < kSliceHeaderSize) {
            DBG_ERROR("Corrupted log chain (battery died middle of dive)");
            break;
        }
        guard.bytes += size;
        if (guard.bytes > area) {
            DBG_ERROR("Log chain longer than the log area at offset %d", int(offset));
            break;
        }
        // A slice is marked only after every check passes, so a rejected slice can still be
        // reached by the backward walk.
        guard.visited.set(offset);
        decodeAndAppend(offset, size, scratch, tree);
        previous = offset;
        offset = next;
    }
    if (i == int(fart.logs))
        return false;
    // When the chain breaks early, the remaining count is read backward from the last slice.
    // Copying the visited bits makes the backward walk stop at any slice the forward walk already
    // decoded, while its byte sum starts again from zero.
    WalkGuard backward;
    backward.visited = guard.visited;
    return reverseWalk(int(fart.logs) - i, fart.last, tree, backward);
}

// Walks count slices backward from the given offset with a fresh guard, independent of the fart
// record.
bool DiveAbs::ReverseParseLogs(int count, std::uint16_t offset, ptree& tree)
{
    WalkGuard guard;
    mWalkSamples = 0;
    return reverseWalk(count, offset, tree, guard);
}

bool DiveAbs::reverseWalk(int count, std::uint16_t offset, ptree& tree, WalkGuard& guard)
{
    const std::uint32_t area = logEnd() - logStart();
    std::uint16_t previous = 0;
    ptree scratch;
    for (int i = 0; i < count; ++i) {
        if (!IsValidLogOffset(offset)) {
            DBG_ERROR("Invalid next slice offset %d", int(offset));
            return false;
        }
        if (guard.visited.test(offset)) {
            DBG_ERROR("Slice offset %d already read", int(offset));
            return false;
        }
        const std::uint16_t prev = readLogU16(offset);
        std::uint16_t nextAt = offset;
        AddLogOffset(nextAt, 2);
        const std::uint16_t next = readLogU16(nextAt);
        // Going backward, each slice's next link must name the slice decoded just before it. The
        // walk then follows the slice's previous link.
        if (i > 0 && next != previous) {
            DBG_ERROR("Invalid next slice offset %d/%d", int(previous), int(next));
            return false;
        }
        const std::uint16_t size = CalculateLogSize(offset, next);
        DBG_ERROR("ReverseLog: %d, Offset: %u, Size: %d", i + 1, unsigned(offset), int(size));
        if (size < kSliceHeaderSize) {
            DBG_ERROR("Reverse log parse stop from chain corruption");
            return false;
        }
        guard.bytes += size;
        if (guard.bytes > area) {
            DBG_ERROR("Log chain longer than the log area at offset %d", int(offset));
            return false;
        }
        guard.visited.set(offset);
        decodeAndAppend(offset, size, scratch, tree);
        previous = offset;
        offset = prev;
    }
    return true;
}

int DiveAbs::toDeviceAlarm(int alarm) const
{
    // The device alarm index is the position of alarm in mAlarmTable. An alarm absent from the
    // table gives -1.
    const auto it = std::find(mAlarmTable.begin(), mAlarmTable.end(), alarm);
    return it == mAlarmTable.end() ? -1 : static_cast<int>(it - mAlarmTable.begin());
}
