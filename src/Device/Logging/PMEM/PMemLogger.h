// The persistent-memory ring logger: areas of length-prefixed records in a ring of slices, read
// and written through one installed storage backend.
//
// Area layout (little-endian, addresses are backend addresses):
//   area header (PMemRat), 18 bytes at ratAddr:
//     0 u32 front     header of the newest slice
//     4 u32 back      header of the oldest slice
//     8 u32 count     number of slices
//    12 u32 writePos  where the next byte goes
//    16 u8  open      1 while a slice is open for writing
//    17 u8  lrc       17 XOR bytes 0..16
//   ring: ringSize bytes from ringStart; positions wrap once at the end.
//   slice header (PMemRingHeader), 12 bytes: "PMEM", u32 next (newer; the newest points to
//   itself), u32 prev (older); then records: u16 length + payload, a length of 0 ends the slice.
//
// Addresses stored in the area may be absolute device addresses: addrBase is subtracted when
// the result lies inside the ring.
//
// Threading: the installed backend is process-wide. A walk or write sequence holds
// PMem_Lock() from installing its backend to its last transfer, so two walks on two threads
// never read through each other's backend. The logger functions themselves take no lock.
#pragma once

#include <cstdint>
#include <mutex>

namespace Logging
{
namespace PMEM
{

enum PMemResult : int {
    kPMemOk = 0,
    kPMemInvalidArgument = 1,
    kPMemStorageRange = 3,
    kPMemNoBackend = 4,
    kPMemChecksum = 5,
    kPMemNoRoom = 6,
    kPMemEnd = 7,
    kPMemWrongState = 8,
};

// The in-memory copy of the area header.
struct PMemRat {
    uint32_t front = 0;
    uint32_t back = 0;
    uint32_t count = 0;
    uint32_t writePos = 0;
    uint8_t open = 0;
    uint8_t lrc = 0;
};
inline constexpr uint32_t kPMemRatSize = 18;
inline constexpr uint32_t kPMemRingHeaderSize = 12;

struct PMemRingHeader {
    uint8_t magic[4] = {'P', 'M', 'E', 'M'};
    uint32_t next = 0;
    uint32_t prev = 0;
};

struct PMemLogger {
    uint32_t ratAddr = 0;
    uint32_t ringStart = 0;
    uint32_t ringSize = 0;
    PMemRat* pRat = nullptr;
    void* reserved = nullptr;
    uint32_t addrBase = 0;
};

struct PMemSliceIterator {
    const PMemLogger* pLogger = nullptr;
    uint32_t current = 0;
    uint32_t last = 0;
    uint8_t forward = 0;
    uint8_t done = 0;
    // Slices visited so far; a walk ends after as many steps as the area can hold slices, so a
    // corrupted next/prev cycle cannot run forever.
    uint32_t steps = 0;
};

struct PMemDataIterator {
    const PMemLogger* pLogger = nullptr;
    uint32_t pos = 0;
    uint16_t length = 0;
    uint32_t sliceStart = 0;
    uint32_t sliceEnd = 0;
};

struct IPMem;
using PMemReadFn = int (*)(const IPMem*, void* destination, uint32_t address, uint32_t length);
using PMemWriteFn = int (*)(const IPMem*, uint32_t address, const void* source, uint32_t length);
using PMemFlushFn = int (*)(const IPMem*);

struct IPMem {
    PMemReadFn read = nullptr;
    PMemWriteFn write = nullptr;
    PMemFlushFn flush = nullptr;
    uint32_t size = 0;
};

// The memory-image backend: reads come from `image`, writes and flushes are accepted and
// discarded (the image never changes). `size` must not exceed the bytes the image holds.
struct PMemImageBackend : IPMem {
    const uint8_t* image = nullptr;
};
int m_read(const IPMem* pmem, void* destination, uint32_t address, uint32_t length);
int m_write(const IPMem* pmem, uint32_t address, const void* source, uint32_t length);
int m_flush(const IPMem* pmem);
PMemImageBackend makeImageBackend(const uint8_t* image, uint32_t size);

// Held by every walk over the installed backend (see above).
std::unique_lock<std::mutex> PMem_Lock();

int PMem_Initialize(IPMem* pmem);
int PMem_Read(void* destination, uint32_t address, uint32_t length);
int PMem_Write(uint32_t address, const void* source, uint32_t length);
int PMem_Flush();
uint32_t PMem_Size();

uint8_t lrcChkSizeSum(const uint8_t* data, uint8_t n);

int PMemLogger_Initialize(const PMemLogger* logger);
int PMemLogger_Reset(const PMemLogger* logger);
int PMemLogger_OpenNewSlice(const PMemLogger* logger);
int PMemLogger_PushFront(const PMemLogger* logger, const void* data, uint16_t length);
int PMemLogger_PushFront2(const PMemLogger* logger, const void* data1, uint16_t length1, const void* data2,
                          uint16_t length2);
int PMemLogger_Flush(const PMemLogger* logger);
int PMemLogger_CloseNewSlice(const PMemLogger* logger);
int PMemLogger_PopFront(const PMemLogger* logger);
int PMemLogger_Subscribe(const PMemLogger* logger, void* subscriber);
int PMemLogger_Unsubscribe(const PMemLogger* logger, void* subscriber);
int PMemLogger_Front(const PMemLogger* logger, PMemSliceIterator* it);
int PMemLogger_Back(const PMemLogger* logger, PMemSliceIterator* it);
int PMemLogger_Mark(const PMemLogger* logger, PMemDataIterator* it);

int PMemSliceIterator_Next(PMemSliceIterator* it);
int PMemSliceIterator_Begin(const PMemSliceIterator* it, PMemDataIterator* data);

int PMemDataIterator_Next(PMemDataIterator* it);
int PMemDataIterator_Reset(PMemDataIterator* it);
int PMemDataIterator_Read(const PMemDataIterator* it, void* destination, uint16_t length, uint16_t offset);
int PMemDataIterator_Write(const PMemDataIterator* it, const void* source, uint16_t length, uint16_t offset);

} // namespace PMEM
} // namespace Logging
