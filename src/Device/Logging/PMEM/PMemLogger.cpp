/*
 * Keeps a log of slices in a ring inside persistent memory, reached through a pluggable backend of
 * read, write and flush functions. A control record at ratAddr (front = newest slice, back =
 * oldest, count, writePos, open flag, LRC) is cached in *pRat and saved on each state change. Each
 * slice starts with a 12-byte header linking it to its neighbours by next and prev. Its records
 * follow, each with a 16-bit little-endian length, up to a zero length. Writers call OpenNewSlice,
 * then PushFront repeatedly, Flush as needed, and CloseNewSlice. Readers walk slices with a slice
 * iterator and the records of one slice with a data iterator.
 */
#include "Device/Logging/PMEM/PMemLogger.h"

#include "Common/ByteReader.h"
#include "Common/debug.h"

#include <array>
#include <cstring>

namespace Logging
{
namespace PMEM
{

namespace
{

std::mutex& backendMutex()
{
    // Function-local static, so the mutex exists from its first use; PMem_Lock hands out locks on
    // it.
    static std::mutex s_mutex;
    return s_mutex;
}

// Only touched while PMem_Lock() is held (the walkers) or by single-threaded users.
const IPMem* s_pIPMem = nullptr;

bool inRing(const PMemLogger* l, uint32_t address)
{
    // Unsigned arithmetic: with ringStart 0x100 and ringSize 0x1000, 0x100 through 0x10FF are
    // inside; the first test keeps lower addresses from wrapping into range.
    return address >= l->ringStart && address - l->ringStart < l->ringSize;
}

uint32_t rebase(const PMemLogger* l, uint32_t address)
{
    // Accepts both stored forms: with addrBase 0x8000 and the ring at 0x100..0x10FF, 0x8200
    // becomes 0x200, while 0x200 minus 0x8000 wraps far outside the ring and is kept as 0x200.
    const uint32_t rebased = address - l->addrBase;
    return inRing(l, rebased) ? rebased : address;
}

// Offset of a ring address from `from`, going forward around the ring.
uint32_t ringDistance(const PMemLogger* l, uint32_t from, uint32_t to)
{
    const uint64_t a = from - l->ringStart;
    const uint64_t b = to - l->ringStart;
    // Computed in 64 bits so b + ringSize cannot wrap; with ringStart 0 and ringSize 100, the
    // distance from 90 to 10 is 10 + 100 - 90 = 20.
    return static_cast<uint32_t>(b >= a ? b - a : b + l->ringSize - a);
}

std::array<uint8_t, kPMemRatSize> encodeRat(const PMemRat& rat)
{
    Util::ByteWriter w;
    // 18 bytes in this order, which decodeRat reads back; the lrc written here is replaced by
    // saveRat with one computed over the first 17 bytes.
    w.u32le(rat.front).u32le(rat.back).u32le(rat.count).u32le(rat.writePos).u8(rat.open).u8(rat.lrc);
    std::array<uint8_t, kPMemRatSize> out{};
    std::memcpy(out.data(), w.buffer().data(), out.size());
    return out;
}

PMemRat decodeRat(const uint8_t* bytes)
{
    Util::ByteReader r(bytes, kPMemRatSize);
    PMemRat rat;
    rat.front = r.u32le();
    rat.back = r.u32le();
    rat.count = r.u32le();
    rat.writePos = r.u32le();
    rat.open = r.u8();
    rat.lrc = r.u8();
    return rat;
}

std::array<uint8_t, kPMemRingHeaderSize> encodeRingHeader(const PMemRingHeader& h)
{
    Util::ByteWriter w;
    for (uint8_t b : h.magic)
        w.u8(b);
    w.u32le(h.next).u32le(h.prev);
    std::array<uint8_t, kPMemRingHeaderSize> out{};
    std::memcpy(out.data(), w.buffer().data(), out.size());
    return out;
}

// Only the start address is checked against the ring, because the callers split a run that crosses
// the ring's end.
int boundsCheck(const PMemLogger* l, uint32_t address, uint32_t length)
{
    if (length == 0)
        return kPMemInvalidArgument;
    if (length > l->ringSize)
        return kPMemNoRoom;
    if (!inRing(l, address))
        return kPMemEnd;
    return kPMemOk;
}

int ringRead(const PMemLogger* l, void* destination, uint32_t address, uint32_t length)
{
    int rc = boundsCheck(l, address, length);
    if (rc != kPMemOk)
        return rc;
    // Bytes left before the ring's end; with ringStart 0x100, ringSize 0x100, address 0x1F0 and
    // length 0x20, 0x10 bytes are read at 0x1F0 and the other 0x10 at 0x100.
    const uint32_t toEnd = l->ringStart + l->ringSize - address;
    if (length <= toEnd)
        return PMem_Read(destination, address, length);
    rc = PMem_Read(destination, address, toEnd);
    if (rc != kPMemOk)
        return rc;
    return PMem_Read(static_cast<uint8_t*>(destination) + toEnd, l->ringStart, length - toEnd);
}

int ringWrite(const PMemLogger* l, uint32_t address, const void* source, uint32_t length)
{
    int rc = boundsCheck(l, address, length);
    if (rc != kPMemOk)
        return rc;
    // A null source passes the checks and writes nothing.
    if (!source)
        return kPMemOk;
    const uint32_t toEnd = l->ringStart + l->ringSize - address;
    if (length <= toEnd)
        return PMem_Write(address, source, length);
    rc = PMem_Write(address, source, toEnd);
    if (rc != kPMemOk)
        return rc;
    return PMem_Write(l->ringStart, static_cast<const uint8_t*>(source) + toEnd, length - toEnd);
}

uint32_t updatePos(const PMemLogger* l, uint32_t position, uint32_t n)
{
    // A single subtraction wraps the position, so `position` must lie in the ring and `n` be at
    // most ringSize.
    uint64_t p = static_cast<uint64_t>(position) + n;
    if (p >= static_cast<uint64_t>(l->ringStart) + l->ringSize)
        p -= l->ringSize;
    return static_cast<uint32_t>(p);
}

void updateRat(const PMemLogger* l, uint32_t n)
{
    l->pRat->writePos = updatePos(l, l->pRat->writePos, n);
}

uint32_t memAvailable(const PMemLogger* l)
{
    if (!l || !l->pRat)
        return 0;
    const PMemRat& r = *l->pRat;
    // Free bytes run forward from writePos up to back; when the two are equal this gives 0, which
    // is why an emptied ring gets kPMemNoRoom from reserve.
    if (r.writePos <= r.back)
        return r.back - r.writePos;
    return r.back + l->ringSize - r.writePos;
}

void resetRat(const PMemLogger* l)
{
    PMemRat& r = *l->pRat;
    r.front = r.back = r.writePos = l->ringStart;
    r.open = 0;
    r.count = 0;
}

int saveRat(const PMemLogger* l)
{
    auto bytes = encodeRat(*l->pRat);
    // The checksum leaves out its own last byte; the cached RAT gets the same value, so it matches
    // what is stored.
    l->pRat->lrc = lrcChkSizeSum(bytes.data(), kPMemRatSize - 1);
    bytes[kPMemRatSize - 1] = l->pRat->lrc;
    return PMem_Write(l->ratAddr, bytes.data(), kPMemRatSize);
}

void updateAddrs(const PMemLogger* l, PMemRat& rat)
{
    rat.front = rebase(l, rat.front);
    rat.back = rebase(l, rat.back);
    rat.writePos = rebase(l, rat.writePos);
}

int readRingHeader(const PMemLogger* l, uint32_t address, PMemRingHeader& header)
{
    std::array<uint8_t, kPMemRingHeaderSize> bytes{};
    const int rc = ringRead(l, bytes.data(), address, kPMemRingHeaderSize);
    if (rc != kPMemOk)
        return rc;
    Util::ByteReader r(bytes.data(), bytes.size());
    for (uint8_t& b : header.magic)
        b = r.u8();
    header.next = rebase(l, r.u32le());
    header.prev = rebase(l, r.u32le());
    return kPMemOk;
}

int readLength(const PMemLogger* l, uint32_t address, uint16_t& length)
{
    std::array<uint8_t, 2> bytes{};
    const int rc = ringRead(l, bytes.data(), address, 2);
    length = rc == kPMemOk ? static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)) : 0;
    return rc;
}

int reserve(const PMemLogger* l, uint32_t n)
{
    PMemRat& r = *l->pRat;
    // Each drop moves `back` to another slice; a ring holds at most ringSize / 14 slices, so a
    // corrupted chain ends here too.
    uint32_t drops = 0;
    // Drops the oldest slice at a time and never the newest one (back == front stops the loop), so
    // a single slice larger than the free space leaves kPMemNoRoom.
    while (memAvailable(l) < n && r.back != r.front && drops++ <= l->ringSize / 14) {
        PMemRingHeader h;
        const int rc = readRingHeader(l, r.back, h);
        if (rc != kPMemOk)
            return rc;
        r.back = h.next;
        --r.count;
    }
    return n <= memAvailable(l) ? kPMemOk : kPMemNoRoom;
}

// Slices a ring of this size can hold at most (12-byte header and a zero length each).
uint32_t maxSlices(const PMemLogger* l)
{
    // Each slice needs at least 12 + 2 bytes; a 4096-byte ring gives 4096 / 14 + 1 = 293.
    return l->ringSize / (kPMemRingHeaderSize + 2) + 1;
}

// Bytes of the slice's data from its header: the whole ring when start and end coincide.
uint32_t sliceSpan(const PMemLogger* l, uint32_t sliceStart, uint32_t sliceEnd)
{
    const uint32_t span = ringDistance(l, sliceStart, sliceEnd);
    // A distance of 0 means the slice's end came round to its start, i.e. it fills the whole ring.
    return span == 0 ? l->ringSize : span;
}

} // namespace

int m_read(const IPMem* pmem, void* destination, uint32_t address, uint32_t length)
{
    // No bounds check of its own; PMem_Read has already checked the range against `size`.
    const auto* self = static_cast<const PMemImageBackend*>(pmem);
    if (length)
        std::memcpy(destination, self->image + address, length);
    return kPMemOk;
}

// The image backend is read-only: writes and flushes do nothing and report success.
int m_write(const IPMem*, uint32_t, const void*, uint32_t)
{
    return kPMemOk;
}

int m_flush(const IPMem*)
{
    return kPMemOk;
}

PMemImageBackend makeImageBackend(const uint8_t* image, uint32_t size)
{
    // The image pointer is stored, not copied, so the image must outlive every use of the backend.
    PMemImageBackend b;
    b.read = &m_read;
    b.write = &m_write;
    b.flush = &m_flush;
    b.size = size;
    b.image = image;
    return b;
}

std::unique_lock<std::mutex> PMem_Lock()
{
    return std::unique_lock<std::mutex>(backendMutex());
}

int PMem_Initialize(IPMem* pmem)
{
    // Cleared first, so a failed call leaves no backend and the accessors return kPMemNoBackend.
    s_pIPMem = nullptr;
    if (!pmem || !pmem->read || !pmem->write)
        return kPMemInvalidArgument;
    if (pmem->size == 0)
        return kPMemStorageRange;
    s_pIPMem = pmem;
    return kPMemOk;
}

namespace
{
bool outOfRange(uint32_t address, uint32_t length)
{
    // In 64 bits, so with size 0x1000 an address of 0xFFFFFFF0 and a length of 0x20 cannot wrap to
    // 0x10 and pass.
    return address > s_pIPMem->size || static_cast<uint64_t>(address) + length > s_pIPMem->size;
}
} // namespace

int PMem_Read(void* destination, uint32_t address, uint32_t length)
{
    if (!s_pIPMem)
        return kPMemNoBackend;
    if (outOfRange(address, length))
        return kPMemStorageRange;
    // A zero length passes here and reaches the backend's read; PMem_Write below refuses it.
    if (!destination)
        return kPMemInvalidArgument;
    return s_pIPMem->read(s_pIPMem, destination, address, length);
}

int PMem_Write(uint32_t address, const void* source, uint32_t length)
{
    if (!s_pIPMem)
        return kPMemNoBackend;
    if (outOfRange(address, length))
        return kPMemStorageRange;
    if (!source || length == 0)
        return kPMemInvalidArgument;
    return s_pIPMem->write(s_pIPMem, address, source, length);
}

int PMem_Flush()
{
    if (!s_pIPMem)
        return kPMemNoBackend;
    if (!s_pIPMem->flush)
        return kPMemOk;
    return s_pIPMem->flush(s_pIPMem);
}

uint32_t PMem_Size()
{
    return s_pIPMem ? s_pIPMem->size : 0;
}

uint8_t lrcChkSizeSum(const uint8_t* data, uint8_t n)
{
    // Seeded with the count, so zero runs of different lengths differ: 17 zero bytes give 0x11;
    // `n` is a byte, so at most 255 bytes are covered.
    uint8_t sum = n;
    for (uint8_t i = 0; i < n; ++i)
        sum ^= data[i];
    return sum;
}

int PMemLogger_Initialize(const PMemLogger* logger)
{
    if (!logger || !logger->pRat)
        return kPMemInvalidArgument;
    std::array<uint8_t, kPMemRatSize> bytes{};
    int rc = PMem_Read(bytes.data(), logger->ratAddr, kPMemRatSize);
    if (rc == kPMemOk) {
        PMemRat rat = decodeRat(bytes.data());
        // On a checksum mismatch the decoded RAT is still rebased and cached, and the caller
        // receives kPMemChecksum with it; on a read failure *pRat is left unchanged.
        if (rat.lrc != lrcChkSizeSum(bytes.data(), kPMemRatSize - 1)) {
            DBG_DEBUG("%s checks= %x", "PMemLogger_Initialize", rat.lrc);
            rc = kPMemChecksum;
        }
        updateAddrs(logger, rat);
        *logger->pRat = rat;
    }
    if (rc != kPMemOk)
        DBG_ERROR("%s, %d", "PMemLogger_Initialize", 111);
    return rc;
}

int PMemLogger_Reset(const PMemLogger* logger)
{
    if (!logger || !logger->pRat)
        return kPMemInvalidArgument;
    resetRat(logger);
    return saveRat(logger);
}

int PMemLogger_OpenNewSlice(const PMemLogger* logger)
{
    if (!logger || !logger->pRat)
        return kPMemInvalidArgument;
    PMemRat& r = *logger->pRat;
    if (r.open)
        return kPMemWrongState;
    // An empty log restarts at ringStart instead of wherever the last slice was popped.
    if (r.count == 0)
        resetRat(logger);
    // Room for the header and the zero length that ends an empty slice; kPMemNoRoom discards every
    // slice and starts over at ringStart, which is also the path an emptied ring takes, since its
    // available space reads as 0.
    int rc = reserve(logger, kPMemRingHeaderSize + 2);
    if (rc == kPMemNoRoom)
        resetRat(logger);
    else if (rc != kPMemOk)
        return rc;
    PMemRingHeader h;
    // The new slice's next points to itself until a newer slice links in; prev points to the
    // current newest slice, which the backward walk of PMemLogger_Front follows.
    h.next = r.writePos;
    h.prev = r.front;
    std::array<uint8_t, kPMemRingHeaderSize + 2> bytes{};
    const auto hb = encodeRingHeader(h);
    std::memcpy(bytes.data(), hb.data(), hb.size());
    if ((rc = ringWrite(logger, r.writePos, bytes.data(), bytes.size())) != kPMemOk)
        return rc;
    // Links the previous newest slice forward to the new one, which the forward walk of
    // PMemLogger_Back follows.
    if (r.count != 0) {
        PMemRingHeader newest;
        if ((rc = readRingHeader(logger, r.front, newest)) != kPMemOk)
            return rc;
        newest.next = r.writePos;
        const auto nb = encodeRingHeader(newest);
        if ((rc = ringWrite(logger, r.front, nb.data(), nb.size())) != kPMemOk)
            return rc;
    }
    r.front = r.writePos;
    // writePos stops on the zero length after the header, so the first push overwrites it.
    updateRat(logger, kPMemRingHeaderSize);
    r.open = 1;
    ++r.count;
    return saveRat(logger);
}

int PMemLogger_PushFront(const PMemLogger* logger, const void* data, uint16_t length)
{
    return PMemLogger_PushFront2(logger, data, length, nullptr, 0);
}

int PMemLogger_PushFront2(const PMemLogger* logger, const void* data1, uint16_t length1, const void* data2,
                          uint16_t length2)
{
    if (!logger || !logger->pRat || !data1 || (length2 && !data2))
        return kPMemInvalidArgument;
    if (length1 == 0)
        return kPMemInvalidArgument;
    PMemRat& r = *logger->pRat;
    if (!r.open)
        return kPMemWrongState;
    // The length prefix is 16 bits: a longer payload cannot be stored.
    const uint32_t total = static_cast<uint32_t>(length1) + length2;
    if (total > 0xFFFF)
        return kPMemInvalidArgument;
    const uint32_t saved = r.writePos;
    // The 2-byte length, the payload and the 2-byte zero terminator; this may drop old slices, and
    // those stay dropped even when the push then fails.
    int rc = reserve(logger, total + 4);
    // On failure only writePos is put back, so a partly written record is overwritten by the next
    // push.
    auto fail = [&](int code) {
        r.writePos = saved;
        return code;
    };
    if (rc != kPMemOk)
        return fail(rc);
    const uint8_t len[2] = {static_cast<uint8_t>(total & 0xFF), static_cast<uint8_t>(total >> 8)};
    if ((rc = ringWrite(logger, r.writePos, len, 2)) != kPMemOk)
        return fail(rc);
    updateRat(logger, 2);
    if ((rc = ringWrite(logger, r.writePos, data1, length1)) != kPMemOk)
        return fail(rc);
    updateRat(logger, length1);
    if (length2) {
        if ((rc = ringWrite(logger, r.writePos, data2, length2)) != kPMemOk)
            return fail(rc);
        updateRat(logger, length2);
    }
    const uint8_t zero[2] = {0, 0};
    // The terminator is written but writePos stays on it, so the next push overwrites it and
    // CloseNewSlice steps past it; the RAT is saved only by Flush or CloseNewSlice.
    if ((rc = ringWrite(logger, r.writePos, zero, 2)) != kPMemOk)
        return fail(rc);
    return kPMemOk;
}

int PMemLogger_Flush(const PMemLogger* logger)
{
    if (!logger || !logger->pRat)
        return kPMemInvalidArgument;
    if (!logger->pRat->open)
        return kPMemWrongState;
    const int rc = saveRat(logger);
    return rc == kPMemOk ? PMem_Flush() : rc;
}

int PMemLogger_CloseNewSlice(const PMemLogger* logger)
{
    if (!logger || !logger->pRat)
        return kPMemInvalidArgument;
    if (!logger->pRat->open)
        return kPMemWrongState;
    logger->pRat->open = 0;
    // Steps over the zero terminator that the last push left at writePos, so the slice keeps its
    // end marker.
    updateRat(logger, 2);
    return saveRat(logger);
}

int PMemLogger_PopFront(const PMemLogger* logger)
{
    if (!logger || !logger->pRat)
        return kPMemInvalidArgument;
    PMemRat& r = *logger->pRat;
    if (r.open)
        return kPMemWrongState;
    if (r.count == 0)
        return kPMemEnd;
    PMemRingHeader h;
    const int rc = readRingHeader(logger, r.front, h);
    if (rc != kPMemOk)
        return rc;
    // Drops the newest slice: writing resumes at its header, and its prev becomes the front.
    r.writePos = r.front;
    r.front = h.prev;
    --r.count;
    return saveRat(logger);
}

int PMemLogger_Subscribe(const PMemLogger*, void*)
{
    // Accepts any argument and has no effect.
    return kPMemOk;
}
int PMemLogger_Unsubscribe(const PMemLogger*, void*)
{
    return kPMemOk;
}

int PMemLogger_Front(const PMemLogger* logger, PMemSliceIterator* it)
{
    if (!logger || !logger->pRat || !it)
        return kPMemInvalidArgument;
    it->pLogger = logger;
    it->current = logger->pRat->front;
    it->last = logger->pRat->back;
    it->forward = 0;
    // Walks from the newest slice backwards through prev until it reaches back.
    it->done = logger->pRat->count == 0;
    it->steps = 0;
    return it->done ? kPMemEnd : kPMemOk;
}

int PMemLogger_Back(const PMemLogger* logger, PMemSliceIterator* it)
{
    if (!logger || !logger->pRat || !it)
        return kPMemInvalidArgument;
    it->pLogger = logger;
    const PMemRat& r = *logger->pRat;
    // While a slice is open, only a log whose single slice is the open one can be walked from the
    // back.
    if ((r.open && r.back != r.front) || r.count == 0) {
        it->done = 1;
        return kPMemEnd;
    }
    it->current = r.back;
    it->last = r.front;
    it->forward = 1;
    it->done = 0;
    it->steps = 0;
    return kPMemOk;
}

int PMemLogger_Mark(const PMemLogger* logger, PMemDataIterator* it)
{
    if (!logger || !logger->pRat || !it)
        return kPMemInvalidArgument;
    it->pLogger = logger;
    // Points at the spot where the next PushFront writes its length, so PMemDataIterator_Reset
    // after a push reads that record's length; Read and Write need only pos and length.
    it->pos = logger->pRat->writePos;
    it->length = 0;
    return kPMemOk;
}

int PMemSliceIterator_Next(PMemSliceIterator* it)
{
    if (!it || !it->pLogger || !it->pLogger->pRat)
        return kPMemInvalidArgument;
    const PMemLogger* l = it->pLogger;
    if (it->done)
        return kPMemEnd;
    // Bounded by the slice count and by what the ring can hold: a next/prev cycle ends here.
    const uint32_t bound = l->pRat->count < maxSlices(l) ? l->pRat->count : maxSlices(l);
    // While a slice is open, no step is taken; with count 3, the third call ends the walk even if
    // the links never reach `last`.
    if (it->current == it->last || l->pRat->open || ++it->steps >= bound) {
        it->done = 1;
        return kPMemEnd;
    }
    PMemRingHeader h;
    const int rc = readRingHeader(l, it->current, h);
    if (rc != kPMemOk) {
        it->done = 1;
        return rc;
    }
    it->current = it->forward ? h.next : h.prev;
    return kPMemOk;
}

namespace
{
// A record at `pos` of `length` payload bytes lies wholly inside the slice.
bool recordInSlice(const PMemLogger* l, const PMemDataIterator* it, uint32_t pos, uint32_t length)
{
    // With the slice at 0x100 and its end at 0x140 (span 0x40), a record at 0x10C of length 0x30
    // ends at 0xC + 2 + 0x30 = 0x3E and fits, while length 0x33 reaches 0x41 and does not.
    const uint64_t end = static_cast<uint64_t>(ringDistance(l, it->sliceStart, pos)) + 2 + length;
    return end <= sliceSpan(l, it->sliceStart, it->sliceEnd);
}
} // namespace

int PMemSliceIterator_Begin(const PMemSliceIterator* it, PMemDataIterator* data)
{
    if (!it || !data || !it->pLogger || !it->pLogger->pRat)
        return kPMemInvalidArgument;
    const PMemLogger* l = it->pLogger;
    data->pLogger = l;
    data->pos = updatePos(l, it->current, kPMemRingHeaderSize);
    data->length = 0;
    data->sliceStart = it->current;
    if (!inRing(l, it->current))
        return kPMemEnd;
    if (l->pRat->open && it->current != l->pRat->front)
        return kPMemWrongState;
    // A first length of 0 means the slice is empty: the call succeeds with length 0, and
    // PMemDataIterator_Next then reports the end.
    int rc = readLength(l, data->pos, data->length);
    if (rc == kPMemOk) {
        if (it->current == l->pRat->front) {
            // The newest slice ends at writePos, whether it is open or closed; older slices end at
            // their header's next.
            data->sliceEnd = l->pRat->writePos;
        } else {
            PMemRingHeader h;
            rc = readRingHeader(l, it->current, h);
            data->sliceEnd = h.next;
        }
    }
    if (rc == kPMemOk &&
        (!inRing(l, data->sliceEnd) || (data->length && !recordInSlice(l, data, data->pos, data->length))))
        rc = kPMemEnd;
    if (rc != kPMemOk)
        data->length = 0;
    return rc;
}

int PMemDataIterator_Next(PMemDataIterator* it)
{
    if (!it || !it->pLogger || !it->pLogger->pRat)
        return kPMemInvalidArgument;
    const PMemLogger* l = it->pLogger;
    if (it->length == 0)
        return kPMemEnd;
    // The step is taken in 32 bits: 0xFFFE and 0xFFFF step past the record, never by zero, and a
    // record that reaches beyond the slice ends it.
    const uint32_t offset = ringDistance(l, it->sliceStart, it->pos) + 2 + static_cast<uint32_t>(it->length);
    const uint32_t span = sliceSpan(l, it->sliceStart, it->sliceEnd);
    if (offset >= span || offset == 0) {
        it->length = 0;
        return kPMemEnd;
    }
    it->pos = updatePos(l, it->sliceStart, offset);
    int rc = readLength(l, it->pos, it->length);
    if (rc == kPMemOk && it->length && !recordInSlice(l, it, it->pos, it->length)) {
        it->length = 0;
        rc = kPMemEnd;
    }
    return rc;
}

int PMemDataIterator_Reset(PMemDataIterator* it)
{
    if (!it || !it->pLogger || !it->pLogger->pRat)
        return kPMemInvalidArgument;
    // Refreshes the length at pos; this does not touch the slice bounds that PMemDataIterator_Next
    // needs.
    return readLength(it->pLogger, it->pos, it->length);
}

int PMemDataIterator_Read(const PMemDataIterator* it, void* destination, uint16_t length, uint16_t offset)
{
    if (!it || !it->pLogger || !it->pLogger->pRat || !destination)
        return kPMemInvalidArgument;
    if (it->length == 0 || offset >= it->length)
        return kPMemEnd;
    // Reads at most to the end of the payload: with a record length of 10, offset 8 and length 5,
    // 2 bytes are read, starting 2 + 8 bytes after pos.
    const uint32_t n = length < it->length - offset ? length : static_cast<uint32_t>(it->length - offset);
    const uint32_t address = updatePos(it->pLogger, it->pos, static_cast<uint32_t>(offset) + 2);
    return ringRead(it->pLogger, destination, address, n);
}

int PMemDataIterator_Write(const PMemDataIterator* it, const void* source, uint16_t length, uint16_t offset)
{
    if (!it || !it->pLogger || !it->pLogger->pRat || !source)
        return kPMemInvalidArgument;
    if (it->length == 0 || offset >= it->length)
        return kPMemEnd;
    // Overwrites the payload in place under the same clipping as PMemDataIterator_Read, and never
    // changes the record's length.
    const uint32_t n = length < it->length - offset ? length : static_cast<uint32_t>(it->length - offset);
    const uint32_t address = updatePos(it->pLogger, it->pos, static_cast<uint32_t>(offset) + 2);
    return ringWrite(it->pLogger, address, source, n);
}

} // namespace PMEM
} // namespace Logging
