// The ring logger over a writable memory backend: area header, slice walks, records, the
// bounds that keep a damaged ring from looping, and the guarded backend.
#include "Device/Logging/PMEM/PMemEventLogParser.h"
#include "Device/Logging/PMEM/PMemExerciseParser.h"
#include "Device/Logging/PMEM/PMemLogger.h"
#include "PMemTestUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

using namespace Logging::PMEM;

namespace
{

// IPMem extended with the memory it serves; the callbacks below cast the IPMem pointer back to
// RamBackend, so they may only be installed on a RamBackend.
struct RamBackend : IPMem {
    std::vector<uint8_t> mem;
};

// Copies length bytes from mem starting at address and always reports success; the caller must
// keep address plus length within mem.
int ramRead(const IPMem* p, void* dst, uint32_t address, uint32_t length)
{
    const auto* self = static_cast<const RamBackend*>(p);
    std::memcpy(dst, self->mem.data() + address, length);
    return 0;
}

// The callback receives a const IPMem pointer, so const is cast away to write into the vector the
// backend owns.
int ramWrite(const IPMem* p, uint32_t address, const void* src, uint32_t length)
{
    auto* self = const_cast<RamBackend*>(static_cast<const RamBackend*>(p));
    std::memcpy(self->mem.data() + address, src, length);
    return 0;
}

// Each test gets its own memory: an 18-byte area header at offset 0, followed directly by a ring
// of ringSize bytes.
class Ring : public ::testing::Test
{
  protected:
    void SetUp() override { setUpRing(200); }

    // Can be called again inside a test to start over: memory is refilled, the backend is
    // reinstalled and the logger is reset to an empty ring.
    void setUpRing(uint32_t ringSize)
    {
        ram.read = &ramRead;
        ram.write = &ramWrite;
        ram.flush = nullptr;
        // The header and the ring, all set to 0xFF; with the default of 200 this gives 218 bytes.
        ram.mem.assign(18 + ringSize, 0xFF);
        // Set after the resize so the backend reports the real length of mem.
        ram.size = static_cast<uint32_t>(ram.mem.size());
        ASSERT_EQ(PMem_Initialize(&ram), kPMemOk);
        logger.ratAddr = 0;
        // The ring starts right after the 18 header bytes, so writes to the ring cannot reach the
        // header.
        logger.ringStart = 18;
        logger.ringSize = ringSize;
        logger.pRat = &rat;
        ASSERT_EQ(PMemLogger_Reset(&logger), kPMemOk);
    }

    // Uninstalls the backend so no later test reaches this fixture's freed memory through the
    // global PMem functions.
    void TearDown() override { PMem_Initialize(nullptr); }

    // The record length is narrowed to uint16_t. An ASSERT failure here returns only from this
    // helper, not from the test.
    void push(const std::vector<uint8_t>& rec)
    {
        ASSERT_EQ(PMemLogger_PushFront(&logger, rec.data(), static_cast<uint16_t>(rec.size())), kPMemOk);
    }

    // A closed slice is what Back walks can see; while a slice is open the walks see only that
    // slice.
    void writeSlice(std::initializer_list<std::vector<uint8_t>> records)
    {
        ASSERT_EQ(PMemLogger_OpenNewSlice(&logger), kPMemOk);
        for (const auto& r : records)
            push(r);
        ASSERT_EQ(PMemLogger_CloseNewSlice(&logger), kPMemOk);
    }

    // The first byte of every record of every slice, slice by slice, in walk order.
    std::vector<std::vector<uint8_t>> walk(bool fromFront)
    {
        std::vector<std::vector<uint8_t>> out;
        PMemSliceIterator it;
        // Back starts at the oldest slice and Front at the newest; any code other than kPMemOk,
        // such as kPMemEnd, means there is no slice to visit.
        int rc = fromFront ? PMemLogger_Front(&logger, &it) : PMemLogger_Back(&logger, &it);
        while (rc == kPMemOk) {
            out.emplace_back();
            PMemDataIterator data;
            PMemSliceIterator_Begin(&it, &data);
            // A zero length marks the end of the current slice's records.
            while (data.length) {
                std::vector<uint8_t> rec(data.length);
                // Each record is read whole from offset 0, and only its first byte is kept as its
                // tag.
                EXPECT_EQ(PMemDataIterator_Read(&data, rec.data(), data.length, 0), kPMemOk);
                out.back().push_back(rec[0]);
                PMemDataIterator_Next(&data);
            }
            rc = PMemSliceIterator_Next(&it);
        }
        return out;
    }

    RamBackend ram;
    // The in-memory copy of the area header; the logger works on it through pRat.
    PMemRat rat;
    PMemLogger logger;
};

} // namespace

// With no backend installed every access reports kPMemNoBackend. Once a 10-byte image is
// installed, reads are range-checked: one byte at 10 is out of range, but zero bytes at 10 and one
// byte at 9 are in range.
TEST(PMemBackend, RangeAndInstallation)
{
    PMem_Initialize(nullptr);
    uint8_t byte = 0;
    EXPECT_EQ(PMem_Read(&byte, 0, 1), kPMemNoBackend);
    std::vector<uint8_t> image(10, 7);
    PMemImageBackend b = makeImageBackend(image.data(), 10);
    // With no flush callback, PMem_Flush still succeeds.
    b.flush = nullptr;
    ASSERT_EQ(PMem_Initialize(&b), kPMemOk);
    EXPECT_EQ(PMem_Flush(), kPMemOk);
    EXPECT_EQ(PMem_Read(&byte, 10, 1), kPMemStorageRange);
    EXPECT_EQ(PMem_Read(&byte, 10, 0), kPMemOk);
    EXPECT_EQ(PMem_Read(&byte, 9, 1), kPMemOk);
    EXPECT_EQ(byte, 7);
    // A zero-length write is refused, although a zero-length read is accepted.
    EXPECT_EQ(PMem_Write(0, &byte, 0), kPMemInvalidArgument);
    EXPECT_EQ(PMem_Write(0, &byte, 1), kPMemOk);
    EXPECT_EQ(image[0], 7) << "the image backend discards writes";
    PMemImageBackend empty = makeImageBackend(image.data(), 0);
    // A zero-sized image cannot be installed, and afterwards the size reads as 0.
    EXPECT_EQ(PMem_Initialize(&empty), kPMemStorageRange);
    EXPECT_EQ(PMem_Size(), 0u);
}

TEST(PMemBackend, ZeroHeaderFailsTheChecksumWithBothLines)
{
    TestSupport::LogCapture capture;
    std::vector<uint8_t> image(100, 0);
    PMemImageBackend b = makeImageBackend(image.data(), 100);
    PMem_Initialize(&b);
    PMemRat rat;
    // ratAddr 0, ringStart 18 and ringSize 82, so the header and the ring fill the 100 bytes
    // exactly.
    PMemLogger l{0, 18, 82, &rat, nullptr, 0};
    EXPECT_EQ(PMemLogger_Initialize(&l), kPMemChecksum);
    EXPECT_TRUE(capture.contains("PMemLogger_Initialize checks= 0"));
    EXPECT_TRUE(capture.contains("PMemLogger_Initialize, 111"));
    // The checksum of 17 zero bytes is 0x11, not 0, so the zero checksum byte stored at offset 17
    // does not match.
    EXPECT_EQ(lrcChkSizeSum(image.data(), 17), 0x11);
    PMem_Initialize(nullptr);
}

// Opening the first slice writes a 12-byte slice header at the ring start: "PMEM" at 18, the next
// link at 22 and the prev link at 26. The write position then moves to 30.
TEST_F(Ring, FirstSliceOnAnEmptyArea)
{
    ASSERT_EQ(PMemLogger_OpenNewSlice(&logger), kPMemOk);
    EXPECT_EQ(rat.front, 18u);
    EXPECT_EQ(rat.writePos, 30u);
    EXPECT_EQ(rat.count, 1u);
    EXPECT_EQ(rat.open, 1);
    EXPECT_EQ(std::memcmp(ram.mem.data() + 18, "PMEM", 4), 0);
    uint32_t next, prev;
    std::memcpy(&next, ram.mem.data() + 22, 4);
    std::memcpy(&prev, ram.mem.data() + 26, 4);
    // The only slice is linked to itself in both directions.
    EXPECT_EQ(next, 18u);
    EXPECT_EQ(prev, 18u);
    // The saved header reloads with a good checksum.
    PMemRat loaded;
    // Using a copy with its own RAT makes Initialize read the header back from memory instead of
    // reusing the fixture's rat; a count of 1 shows the header was saved when the slice opened.
    PMemLogger again = logger;
    again.pRat = &loaded;
    EXPECT_EQ(PMemLogger_Initialize(&again), kPMemOk);
    EXPECT_EQ(loaded.count, 1u);
}

TEST_F(Ring, WalksVisitSlicesInBothDirections)
{
    writeSlice({{1, 1}, {2}});
    writeSlice({{3}, {4, 4, 4}});
    // A walk from the back gives the oldest slice first and one from the front the newest first;
    // inside a slice, records keep their push order in both directions.
    EXPECT_EQ(walk(false), (std::vector<std::vector<uint8_t>>{{1, 2}, {3, 4}}));
    EXPECT_EQ(walk(true), (std::vector<std::vector<uint8_t>>{{3, 4}, {1, 2}}));
}

TEST_F(Ring, OpenSliceRestrictsTheWalks)
{
    writeSlice({{1}});
    ASSERT_EQ(PMemLogger_OpenNewSlice(&logger), kPMemOk);
    push({9});
    PMemSliceIterator it;
    // While a slice is open, Back has no slice to give, even though a closed slice exists.
    EXPECT_EQ(PMemLogger_Back(&logger, &it), kPMemEnd);
    EXPECT_EQ(walk(true), (std::vector<std::vector<uint8_t>>{{9}}));
}

TEST_F(Ring, RecordAcrossTheRingEndReadsBackWhole)
{
    // Fill until the write position is near the end, then write a record that straddles it.
    writeSlice({std::vector<uint8_t>(150, 5)});
    std::vector<uint8_t> big(60);
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(PMemLogger_OpenNewSlice(&logger), kPMemOk);
    push(big);
    ASSERT_EQ(PMemLogger_CloseNewSlice(&logger), kPMemOk);
    PMemSliceIterator it;
    ASSERT_EQ(PMemLogger_Front(&logger, &it), kPMemOk);
    PMemDataIterator data;
    ASSERT_EQ(PMemSliceIterator_Begin(&it, &data), kPMemOk);
    // length counts only the record's own bytes, not its 2-byte length prefix.
    ASSERT_EQ(data.length, 60);
    std::vector<uint8_t> back(60);
    ASSERT_EQ(PMemDataIterator_Read(&data, back.data(), 60, 0), kPMemOk);
    // Equal bytes show that the two pieces on either side of the ring end are joined in order.
    EXPECT_EQ(back, big);
    // Both slices need at least 2 × 12 + 2 × 2 + 150 + 60 = 238 bytes, more than the ring holds,
    // so the older slice is dropped.
    EXPECT_EQ(rat.count, 1u) << "the older slice was dropped to make room";
}

TEST_F(Ring, PushLargerThanTheRingFailsAndKeepsThePosition)
{
    ASSERT_EQ(PMemLogger_OpenNewSlice(&logger), kPMemOk);
    const uint32_t before = rat.writePos;
    std::vector<uint8_t> huge(300, 1);
    // 300 bytes cannot fit in a 200-byte ring at all, and a failed push must leave the write
    // position unchanged.
    EXPECT_EQ(PMemLogger_PushFront(&logger, huge.data(), 300), kPMemNoRoom);
    EXPECT_EQ(rat.writePos, before);
}

TEST_F(Ring, ReadHonoursOffsetAndLength)
{
    writeSlice({std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}});
    PMemSliceIterator it;
    ASSERT_EQ(PMemLogger_Front(&logger, &it), kPMemOk);
    PMemDataIterator data;
    ASSERT_EQ(PMemSliceIterator_Begin(&it, &data), kPMemOk);
    uint8_t buf[100] = {};
    // An offset equal to the record's 10-byte length leaves nothing to read.
    EXPECT_EQ(PMemDataIterator_Read(&data, buf, 100, 10), kPMemEnd);
    // From offset 4 only 6 bytes remain, so the read stops there even though the buffer holds 100.
    EXPECT_EQ(PMemDataIterator_Read(&data, buf, 100, 4), kPMemOk);
    EXPECT_EQ(buf[0], 4);
    EXPECT_EQ(buf[5], 9);
    EXPECT_EQ(buf[6], 0) << "only 6 bytes are read";
}

// A length of 0xFFFE made a zero step in 16 bits and 0xFFFF (erased flash) a crawl: both now
// end the slice.
TEST_F(Ring, ErasedOrHugeLengthsEndTheSlice)
{
    // The third value, 150, is larger than what is left of the slice, so it is rejected like the
    // two 16-bit extremes.
    for (uint16_t bad : {uint16_t(0xFFFE), uint16_t(0xFFFF), uint16_t(150)}) {
        SCOPED_TRACE(bad);
        setUpRing(200);
        writeSlice({{1, 1}, {2, 2}, {3}});
        // Overwrite the second record's length.
        const uint32_t second = 18 + 12 + 4;
        // Stored little-endian: low byte first.
        ram.mem[second] = static_cast<uint8_t>(bad & 0xFF);
        ram.mem[second + 1] = static_cast<uint8_t>(bad >> 8);
        // Only the record before the damaged length is returned; the walk ends there instead of
        // stepping by the bad length.
        EXPECT_EQ(walk(false), (std::vector<std::vector<uint8_t>>{{1}}));
    }
}

TEST_F(Ring, CorruptedChainEndsAfterTheSliceCount)
{
    writeSlice({{1}});
    writeSlice({{2}});
    writeSlice({{3}});
    // The oldest slice's next points at itself and the header claims many slices.
    const uint32_t oldest = rat.back;
    // The next link is 4 bytes after the slice's "PMEM" mark; pointing it at the slice itself
    // makes a loop.
    std::memcpy(ram.mem.data() + oldest + 4, &oldest, 4);
    rat.count = 0x7FFFFFFF;
    const auto slices = walk(false);
    // Even with a huge claimed count, the walk is bounded by the ring size: 200 / 14 + 1 = 15
    // visits at most.
    EXPECT_LE(slices.size(), 200u / 14 + 1);
    // A count of 3 bounds it to three visits.
    rat.count = 3;
    // With a count of 3, the self-loop is walked no more than three times.
    EXPECT_EQ(walk(false).size(), 3u);
}

// One thread parses an event-log area 30 times while the other parses a three-exercise dump 3
// times. If either thread's parse read the other's image, its slice or log count would be wrong.
TEST(PMemBackendGuard, WalksOnTwoThreadsKeepTheirOwnImages)
{
    if (!PMemTest::havePython())
        GTEST_SKIP() << "python3 is needed for the image generator";
    const auto events = PMemTest::generate("eventlog 0x100000");
    const auto dump = PMemTest::generate("dump 3 1100000");
    ASSERT_FALSE(events.empty());
    ASSERT_FALSE(dump.empty());
    const auto schema = PMemTest::schema();
    // Both threads update the counter, so it is atomic; it is read only after both joins.
    std::atomic<int> failures{0};
    std::thread a([&] {
        for (int i = 0; i < 30; ++i) {
            boost::property_tree::ptree log;
            if (!Logging::PMemEventLogParser::parseArea(log, 0x100000, events.data(),
                                                        static_cast<uint32_t>(events.size()), "") ||
                log.get_child("EventLog").count("Slice") != 3)
                ++failures;
        }
    });
    std::thread b([&] {
        for (int i = 0; i < 3; ++i) {
            boost::property_tree::ptree logs;
            try {
                Logging::PMemExerciseParser::parseDump(logs, dump.data(), 1000000, 1100000, 100000, schema,
                                                       "");
                if (logs.count("log") != 3)
                    ++failures;
            } catch (...) {
                ++failures;
            }
        }
    });
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
}
