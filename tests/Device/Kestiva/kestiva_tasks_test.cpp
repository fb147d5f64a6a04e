// The watch application commands against the simulated watch: request layouts as the watch
// receives them, answer handling, split answers and the watch's refusals.
#include "WatchRig.h"

#include "Device/Kestiva/KestivaTasks.h"
#include "tests/TestSupport.h"
#include "tests/sim/NspSimFaults.h"

#include <gtest/gtest.h>

#include <numeric>

using namespace WatchTest;
using namespace Task;
using namespace Task::NSP;
using TestSupport::LogCapture;

namespace
{

// Byte i is seed + i*7 kept to 8 bits, so it wraps: pattern(3, 1) gives {1, 8, 15}, and byte 37 of
// seed 1 is 260 - 256 = 4; different seeds give different contents, so mixed-up data shows.
Sim::SimBytes pattern(std::size_t n, std::uint8_t seed)
{
    Sim::SimBytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

} // namespace

// The array takes 28 items; a 29th is refused and never reaches the watch.
TEST(KestivaTasks, FinalizeArrayHoldsTwentyEightItems)
{
    WatchRig r;
    NspTaskWritePmemRawFinalizeArray task(r.device.get());
    for (std::uint32_t i = 0; i < 28; ++i)
        EXPECT_TRUE(task.addItem(0x1000 * i, std::string(64, "0123456789abcdef"[i % 16])));
    EXPECT_FALSE(task.addItem(0xDEAD, "ff"));
    EXPECT_EQ(task.itemCount(), 28u);
    ASSERT_EQ(task.runTask(), TASK_RESULT_OK);
    // 1012 = 4 + 28 * 36: 4 bytes plus 36 per item, the same per-item size as the three-item
    // request in the next test.
    EXPECT_EQ(r.last(11, 39).header.DataSize, 1012u);
    EXPECT_TRUE(task.success());
    EXPECT_EQ(task.failedAddr(), 0u);

    const auto finals = r.watch().finalizes();
    ASSERT_EQ(finals.size(), 28u);
    // Item 27: address 0x1000 * 27 = 0x1B000, digit index 27 % 16 = 11, which is 'b'.
    EXPECT_EQ(finals[27].address, 0x1B000u);
    EXPECT_EQ(finals[27].checksum, std::string(64, 'b'));
    EXPECT_EQ(std::count_if(finals.begin(), finals.end(), [](const auto& f) { return f.address == 0xDEAD; }),
              0);
}

TEST(KestivaTasks, FinalizeArrayReportsTheFirstFailedArea)
{
    WatchRig r;
    // The watch refuses both 0x2000 and 0x3000; the task must name only the first of them.
    r.watch().setFailingFinalize({0x2000, 0x3000});
    NspTaskWritePmemRawFinalizeArray task(r.device.get());
    task.addItem(0x1000, "00");
    task.addItem(0x2000, "11");
    task.addItem(0x3000, "22");
    ASSERT_EQ(task.runTask(), TASK_RESULT_OK);
    // 4 + 3 * 36 = 112 bytes for three items.
    EXPECT_EQ(r.last(11, 39).header.DataSize, 4u + 3 * 36);
    EXPECT_FALSE(task.success());
    EXPECT_EQ(task.failedAddr(), 0x2000u);
    // itemCount after the run is 2, not the 3 added.
    EXPECT_EQ(task.itemCount(), 2u);

    // A refused array is neither a success nor a failed address.
    r.sim().setFaults(Sim::parseFaultScript("id=11 sub=39 error=failed"));
    NspTaskWritePmemRawFinalizeArray refused(r.device.get());
    refused.addItem(0x1000, "00");
    EXPECT_EQ(refused.runTask(), TASK_RESULT_ERROR);
    EXPECT_FALSE(refused.success());
    EXPECT_EQ(refused.failedAddr(), 0u);
}

// The write pads a shorter text with zeros to 15 bytes and cuts a longer one after 15: 20 letters
// keep "ABCDEFGHIJKLMNO", "12345" gains 10 zeros, the empty text sends 15 zeros.
TEST(KestivaTasks, SerialNumberTextsTravelAsFifteenBytes)
{
    struct Case {
        std::string text;
        std::string sent; // the 15 bytes after the operation byte
    } cases[] = {
        {"ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNO"},
        {"12345", std::string("12345") + std::string(10, '\0')},
        {"", std::string(15, '\0')},
    };
    for (const Case& c : cases) {
        WatchRig r;
        NspTaskWriteDevSerialNumber write(r.device.get());
        write.setDevSerial(c.text.data(), c.text.size());
        ASSERT_EQ(write.runTask(), TASK_RESULT_OK) << c.text;
        const Sim::SimRequest req = r.last(11, 30);
        // 24 = 9 bytes that are all zero for a write, then the 15 text bytes.
        ASSERT_EQ(req.header.DataSize, 24u);
        EXPECT_EQ(std::vector<std::uint8_t>(req.payload.begin(), req.payload.begin() + 9),
                  std::vector<std::uint8_t>(9, 0));
        EXPECT_EQ(std::string(req.payload.begin() + 9, req.payload.begin() + 24), c.sent) << c.text;

        NspTaskReadDevSerialNumber read(r.device.get());
        ASSERT_EQ(read.runTask(), TASK_RESULT_OK);
        const Sim::SimRequest rreq = r.last(11, 30);
        ASSERT_EQ(rreq.header.DataSize, 17u);
        // The read request is 17 bytes with byte 8 set to 1, where the write had a zero.
        EXPECT_EQ(rreq.payload[8], 1);
        char out[16];
        // getData writes 16 bytes: the 15 sent bytes plus a closing zero.
        EXPECT_EQ(read.getData(out), 16);
        EXPECT_EQ(std::string(out, 16), c.sent + std::string(1, '\0'));
    }
}

TEST(KestivaTasks, SerialReadKeepsFifteenBytesOfALongAnswer)
{
    WatchRig r;
    LogCapture log;
    r.watch().setSerial("WATCH0123456789");
    // oversize=10 makes the answer 10 bytes longer; the read still succeeds, keeps the 15 serial
    // bytes and logs the size check text.
    r.sim().setFaults(Sim::parseFaultScript("id=11 sub=30 oversize=10"));
    NspTaskReadDevSerialNumber read(r.device.get());
    ASSERT_EQ(read.runTask(), TASK_RESULT_OK);
    char out[16];
    read.getData(out);
    EXPECT_EQ(std::string(out, 16), std::string("WATCH0123456789") + '\0');
    EXPECT_TRUE(log.contains("'rPacket.getDataSize() <= sizeof(uint8)*25'"));
}

// The request size is 8 + min(text length, 1024): 0 gives 8, 64 gives 72, 1024 and 2000 both give
// 1032, and the watch stores only the first 1024 characters.
TEST(KestivaTasks, FinalizeChecksumTextIsCutAt1024)
{
    struct Case {
        std::size_t textLength;
        std::uint32_t dataSize;
    } cases[] = {{0, 8}, {64, 72}, {1024, 1032}, {2000, 1032}};
    for (const Case& c : cases) {
        WatchRig r;
        const std::string text(c.textLength, 'a');
        NspTaskWritePmemRawFinalizeWithChecksum task(0x12345678, text, r.device.get());
        ASSERT_EQ(task.runTask(), TASK_RESULT_OK) << c.textLength;
        const Sim::SimRequest req = r.last(11, 24);
        EXPECT_EQ(req.header.DataSize, c.dataSize);
        const auto finals = r.watch().finalizes();
        ASSERT_EQ(finals.size(), 1u);
        EXPECT_EQ(finals[0].address, 0x12345678u);
        EXPECT_EQ(finals[0].checksum, text.substr(0, 1024));
        // Payload bytes 4 to 7 are zero for every text length.
        EXPECT_EQ(std::vector<std::uint8_t>(req.payload.begin() + 4, req.payload.begin() + 8),
                  std::vector<std::uint8_t>(4, 0));
    }
    WatchRig r;
    NspTaskWritePmemRawFinalize plain(0x40, r.device.get());
    ASSERT_EQ(plain.runTask(), TASK_RESULT_OK);
    // A finalize without checksum sends just those 8 bytes.
    EXPECT_EQ(r.last(11, 24).header.DataSize, 8u);
}

TEST(KestivaTasks, DataNextCollectsASplitRecord)
{
    WatchRig r;
    const Sim::SimBytes record = pattern(2500, 3);
    // One slice holding one 2500-byte record; slices must be begun, then data begun, before
    // DataNext.
    r.watch().setSlices({{record}});
    r.watch().setPieceSize(1024); // 1024 + 1024 + 452, the first two flagged DATA_CONTINUE
    ASSERT_EQ(PMemSliceBeginTask(r.device.get()).runTask(), TASK_RESULT_OK);
    ASSERT_EQ(PMemDataBeginTask(r.device.get()).runTask(), TASK_RESULT_OK);
    PMemDataNextTask next(r.device.get());
    ASSERT_EQ(next.runTask(), TASK_RESULT_OK);
    EXPECT_EQ(r.count(11, 11), 1u); // one request, three answer packets
    ASSERT_EQ(next.getSize(), 2500u);
    std::vector<std::uint8_t> all(2500);
    // The three answer packets are joined into one 2500-byte record.
    EXPECT_EQ(next.getData(all.data(), 2500), 2500u);
    EXPECT_EQ(all, record);
    std::vector<std::uint8_t> part(1500, 0xEE);
    // A smaller request copies only 1000 bytes and leaves the rest of the buffer untouched, as
    // part[1000] still holding 0xEE shows.
    EXPECT_EQ(next.getData(part.data(), 1000), 1000u);
    EXPECT_EQ(std::vector<std::uint8_t>(part.begin(), part.begin() + 1000),
              std::vector<std::uint8_t>(record.begin(), record.begin() + 1000));
    EXPECT_EQ(part[1000], 0xEE);

    // Past the last record the watch reports a failed step.
    EXPECT_EQ(PMemDataNextTask(r.device.get()).runTask(), TASK_RESULT_ERROR);
}

TEST(KestivaTasks, DataNextRefusesPiecesAbove1024)
{
    WatchRig r(Sim::NspSimConfig{}, 300);
    LogCapture log;
    r.watch().setSlices({{pattern(1025, 1)}, {pattern(1024, 2)}});
    // With 1025-byte pieces the first record comes in a single piece above the 1024 limit.
    r.watch().setPieceSize(1025);
    ASSERT_EQ(PMemSliceBeginTask(r.device.get()).runTask(), TASK_RESULT_OK);
    ASSERT_EQ(PMemDataBeginTask(r.device.get()).runTask(), TASK_RESULT_OK);
    PMemDataNextTask next(r.device.get());
    EXPECT_EQ(next.runTask(), TASK_RESULT_ERROR);
    EXPECT_TRUE(
        log.contains("PMemDataNextTask::processResponsePacket size of data (1025) exceeds max size (1024)"));
    // A refused piece leaves no partial record behind.
    EXPECT_EQ(next.getSize(), 0u);

    // Exactly 1024 is a record.
    ASSERT_EQ(PMemSliceNextTask(r.device.get()).runTask(), TASK_RESULT_OK);
    ASSERT_EQ(PMemDataBeginTask(r.device.get()).runTask(), TASK_RESULT_OK);
    PMemDataNextTask ok(r.device.get());
    EXPECT_EQ(ok.runTask(), TASK_RESULT_OK);
    EXPECT_EQ(ok.getSize(), 1024u);
}

TEST(KestivaTasks, DataNextRefusesAnAnswerShorterThanItsLength)
{
    WatchRig r;
    r.watch().setSlices({{pattern(100, 1)}});
    ASSERT_EQ(PMemSliceBeginTask(r.device.get()).runTask(), TASK_RESULT_OK);
    ASSERT_EQ(PMemDataBeginTask(r.device.get()).runTask(), TASK_RESULT_OK);
    // short=50 cuts the answer to 50 bytes, fewer than its stated length, and the task drops the
    // record.
    r.sim().setFaults(Sim::parseFaultScript("id=11 sub=11 short=50"));
    PMemDataNextTask next(r.device.get());
    EXPECT_EQ(next.runTask(), TASK_RESULT_ERROR);
    EXPECT_EQ(next.getSize(), 0u);
}

// Each row forces one status byte on one step and expects a result: sub-id 7 is run through
// PMemSliceBeginTask, 8 through PMemSliceNextTask and 10 through PMemDataBeginTask.
TEST(KestivaTasks, IteratorStatusBitsDecideTheStep)
{
    struct Case {
        std::uint8_t sub;
        std::uint8_t status;
        TaskResult result;
    } cases[] = {
        {7, 0x08, TASK_RESULT_ERROR}, {7, 0x02, TASK_RESULT_OK}, {7, 0x01, TASK_RESULT_ERROR},
        {8, 0x09, TASK_RESULT_ERROR}, {8, 0x00, TASK_RESULT_OK}, {10, 0x08, TASK_RESULT_ERROR},
        {10, 0xF6, TASK_RESULT_OK},
    };
    for (const Case& c : cases) {
        WatchRig r;
        // Two slices, so SliceNext has a slice to move to when its status is not forced to fail.
        r.watch().setSlices({{pattern(4, 1)}, {pattern(4, 2)}});
        r.watch().setStatusOverride(c.sub, c.status);
        std::unique_ptr<NspTask> task;
        if (c.sub == 7)
            task = std::make_unique<PMemSliceBeginTask>(r.device.get());
        else if (c.sub == 8)
            task = std::make_unique<PMemSliceNextTask>(r.device.get());
        else
            task = std::make_unique<PMemDataBeginTask>(r.device.get());
        EXPECT_EQ(task->runTask(), c.result) << int(c.sub) << " " << int(c.status);
    }
}

TEST(KestivaTasks, CountsComeWithTheirOwnTimeout)
{
    WatchRig r;
    // The first slice has three records of 3, 5 and 7 bytes, the second none: two slices, three
    // records in the first.
    r.watch().setSlices({{pattern(3, 1), pattern(5, 2), pattern(7, 3)}, {}});
    PMemSliceCount slices(r.device.get());
    ASSERT_EQ(slices.runTask(), TASK_RESULT_OK);
    EXPECT_EQ(slices.getCount(), 2);
    // The slice count uses a timeout of 10000 instead of the 5000 default.
    EXPECT_EQ(slices.getTimeout(), 10000u);
    ASSERT_EQ(PMemSliceBeginTask(r.device.get()).runTask(), TASK_RESULT_OK);
    PMemDataCount records(r.device.get());
    ASSERT_EQ(records.runTask(), TASK_RESULT_OK);
    EXPECT_EQ(records.getCount(), 3);

    // An acknowledgement too short for its count is refused, not read past its end.
    r.sim().setFaults(Sim::parseFaultScript("id=11 sub=6 short=3"));
    PMemSliceCount shortAnswer(r.device.get());
    EXPECT_EQ(shortAnswer.runTask(), TASK_RESULT_ERROR);
}

TEST(KestivaTasks, WatchRefusalsBecomeTaskResults)
{
    struct Case {
        const char* fault;
        TaskResult result;
    } cases[] = {
        {"id=11 sub=27 error=failed", TASK_RESULT_ERROR},
        {"id=11 sub=27 error=notsupported", TASK_RESULT_NOT_SUPPORTED},
        {"id=11 sub=27 error=retry times=2", TASK_RESULT_OK},
        {"id=11 sub=27 drop times=0", TASK_RESULT_ERROR_TIMEOUT},
    };
    for (const Case& c : cases) {
        // A fresh rig per case, so one fault script never leaks into the next case.
        WatchRig r(Sim::NspSimConfig{}, 200);
        r.sim().setFaults(Sim::parseFaultScript(c.fault));
        NspTaskMarkLogsSynced task(r.device.get());
        // The wait between retries is cut to 10 only for the retry case; two retry answers then a
        // normal one give OK.
        if (std::string(c.fault).find("retry") != std::string::npos)
            task.setRetryFlagWaitTime(10);
        EXPECT_EQ(task.runTask(), c.result) << c.fault;
    }
    // The silent watch was asked four times (retry count 5).
    WatchRig r(Sim::NspSimConfig{}, 100);
    r.sim().setFaults(Sim::parseFaultScript("id=11 sub=27 drop times=0"));
    NspTaskMarkLogsSynced task(r.device.get());
    EXPECT_EQ(task.runTask(), TASK_RESULT_ERROR_TIMEOUT);
    EXPECT_EQ(r.count(11, 27), 4u);
}

TEST(KestivaTasks, FlagsTravelUnchanged)
{
    WatchRig r;
    // Mode flags arrive on the watch unchanged, in a 4-byte request.
    ASSERT_EQ(NspTaskSetModeFlags(0xA5A5F00F, r.device.get()).runTask(), TASK_RESULT_OK);
    EXPECT_EQ(r.watch().modeFlags(), 0xA5A5F00Fu);
    EXPECT_EQ(r.last(11, 13).header.DataSize, 4u);
    // 0x80000001 has the top and bottom bits set, and must come back the same through the read.
    ASSERT_EQ(NspTaskWriteRunTimeFlag(0x80000001, r.device.get()).runTask(), TASK_RESULT_OK);
    NspTaskReadRunTimeFlag read(r.device.get());
    ASSERT_EQ(read.runTask(), TASK_RESULT_OK);
    EXPECT_EQ(read.getRunTimeFlag(), 0x80000001u);

    // A refused read leaves the flags 0.
    r.sim().setFaults(Sim::parseFaultScript("id=11 sub=25 error=failed"));
    NspTaskReadRunTimeFlag refused(r.device.get());
    EXPECT_EQ(refused.runTask(), TASK_RESULT_ERROR);
    EXPECT_EQ(refused.getRunTimeFlag(), 0u);
}

// The text is read from byte 8 of the answer onward, so both an empty and a non-empty text must
// round-trip exactly.
TEST(KestivaTasks, SelfTestTextStartsAtByteEight)
{
    struct Case {
        std::string text;
    } cases[] = {{""}, {"display ok; flash ok"}};
    for (const Case& c : cases) {
        WatchRig r;
        r.watch().setSelfTestResults(c.text);
        NspTaskReadSelfTestResults task(r.device.get());
        ASSERT_EQ(task.runTask(), TASK_RESULT_OK);
        EXPECT_EQ(task.getResultsStr(), c.text);
    }
    // Fewer than 8 bytes: an empty text, nothing read past the answer.
    WatchRig r;
    r.watch().setSelfTestResults("abc");
    // short=5 leaves an answer shorter than 8 bytes; the task still succeeds, with an empty text.
    r.sim().setFaults(Sim::parseFaultScript("id=11 sub=40 short=5"));
    NspTaskReadSelfTestResults task(r.device.get());
    ASSERT_EQ(task.runTask(), TASK_RESULT_OK);
    EXPECT_EQ(task.getResultsStr(), "");
}

// The task keeps at most 1024 bytes: 0 keeps 0, 100 keeps 100, 1024 and 1500 both keep 1024.
TEST(KestivaTasks, EventLogKeepsAtMost1024Bytes)
{
    struct Case {
        std::size_t stored;
        std::uint32_t kept;
    } cases[] = {{0, 0}, {100, 100}, {1024, 1024}, {1500, 1024}};
    for (const Case& c : cases) {
        WatchRig r;
        const Sim::SimBytes log = pattern(c.stored, 9);
        r.watch().setEventLog(log);
        NspTaskDebugEventLogGet task(r.device.get());
        ASSERT_EQ(task.runTask(), TASK_RESULT_OK);
        std::vector<std::uint8_t> out(2000, 0);
        EXPECT_EQ(task.getData(out.data(), 2000), c.kept) << c.stored;
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + c.kept, log.begin()));
        // A 10-byte buffer gets min(10, kept) bytes: 0 for an empty log, 10 otherwise.
        EXPECT_EQ(task.getData(out.data(), 10), std::min<std::uint32_t>(10, c.kept));
    }
}

TEST(KestivaTasks, AgesKeepNineBytesAndZeroWhatIsMissing)
{
    WatchRig r;
    const std::array<std::uint8_t, 9> age{1, 0xE8, 0x07, 12, 24, 0x78, 0x56, 0x34, 0x12};
    r.watch().setSgeeAge(age);
    NspTaskAppGetSgeeAge full(r.device.get());
    ASSERT_EQ(full.runTask(), TASK_RESULT_OK);
    std::array<std::uint8_t, 9> out{};
    // getData returns all 9 bytes, unchanged.
    EXPECT_EQ(full.getData(out.data(), out.size()), 9);
    EXPECT_EQ(out, age);

    // short=4 leaves only the first 4 bytes; the task succeeds and getData fills the other 5 with
    // zeros.
    r.sim().setFaults(Sim::parseFaultScript("id=11 sub=21 short=4"));
    NspTaskAppGetSgeeAge shortAnswer(r.device.get());
    ASSERT_EQ(shortAnswer.runTask(), TASK_RESULT_OK);
    shortAnswer.getData(out.data(), out.size());
    EXPECT_EQ(out, (std::array<std::uint8_t, 9>{1, 0xE8, 0x07, 12, 0, 0, 0, 0, 0}));
}

TEST(KestivaTasks, WritesReachTheirImages)
{
    WatchRig r;
    // 8192 bytes of 0xFF, so the area write below has unwritten image around it.
    r.watch().setPMem(Sim::SimBytes(8192, 0xFF));
    const Sim::SimBytes sgee = pattern(3000, 5);
    const Sim::SimBytes modes = pattern(1500, 6);
    const Sim::SimBytes area = pattern(2100, 7);
    NspTaskWriteSgee writeSgee(sgee.data(), static_cast<std::uint32_t>(sgee.size()), r.device.get());
    ASSERT_EQ(writeSgee.runTask(), TASK_RESULT_OK);
    // The SGEE write carries its own timeout of 30000.
    EXPECT_EQ(writeSgee.getTimeout(), 30000u);
    EXPECT_EQ(r.watch().sgee(), sgee);
    // Custom modes are erased first, then written.
    ASSERT_EQ(NspTaskEraseCustomModes(r.device.get()).runTask(), TASK_RESULT_OK);
    ASSERT_EQ(NspTaskWriteCustomModes(modes.data(), static_cast<std::uint32_t>(modes.size()), r.device.get())
                  .runTask(),
              TASK_RESULT_OK);
    EXPECT_EQ(r.watch().customModes(), modes);
    NspTaskWritePmemRaw writeArea(4000, area.data(), static_cast<std::uint32_t>(area.size()), r.device.get());
    // An explicit setTimeout replaces the task's default, as the next check shows.
    writeArea.setTimeout(10000);
    ASSERT_EQ(writeArea.runTask(), TASK_RESULT_OK);
    EXPECT_EQ(writeArea.getTimeout(), 10000u);
    const Sim::SimBytes pmem = r.watch().pmem();
    // The 2100 bytes land at offset 4000 of the image.
    EXPECT_TRUE(std::equal(area.begin(), area.end(), pmem.begin() + 4000));
    EXPECT_EQ(r.count(11, 22), 3u); // 1024 + 1024 + 52

    // Reading the same 2100 bytes at 4000 back gives the written data.
    NspTaskReadPmemRaw read(4000, 2100, r.device.get());
    ASSERT_EQ(read.runTask(), TASK_RESULT_OK);
    std::vector<std::uint8_t> back(2100);
    EXPECT_EQ(read.getData(back.data(), 2100), 2100u);
    EXPECT_EQ(back, area);
}

TEST(KestivaTasks, NamesAreTheWatchFamilys)
{
    WatchRig r;
    TaskDevice* d = r.device.get();
    // Each task must report exactly the given name, with or without the "NSP::" prefix.
    const std::pair<std::unique_ptr<DeviceTask>, const char*> cases[] = {
        {std::make_unique<NspTaskEraseWaypoints>(d), "NspTaskEraseWaypoints"},
        {std::make_unique<PMemSliceCount>(d), "NSP::PMemSliceCount"},
        {std::make_unique<PMemDataNextTask>(d), "NSP::PMemDataNext"},
        {std::make_unique<NspTaskReadSelfTestResults>(d), "NspTaskReadSelfTestResult"},
        {std::make_unique<NspTaskAppGetGlonassAge>(d), "NspTaskAppGetGlonassAge"},
        {std::make_unique<NspTaskDebugEventLogGet>(d), "NSP::NspTaskDebugEventLogGet"},
        {std::make_unique<NspTaskWritePmemRawFinalizeWithChecksum>(0, "", d),
         "NspTaskWritePmemRawFinalizeWithChecksum"},
    };
    for (const auto& [task, name] : cases)
        EXPECT_STREQ(task->getName(), name);
    // Commands without data acknowledge and are counted by the watch.
    for (unsigned sub : {4u, 15u, 17u, 20u, 31u, 34u, 35u}) {
        // These sub-ids carry no data: the request has DataSize 0, the watch acknowledges, and it
        // counts each once.
        AppCommand c(sub, d);
        EXPECT_EQ(c.runTask(), TASK_RESULT_OK) << sub;
        EXPECT_EQ(r.watch().commandCount(static_cast<std::uint8_t>(sub)), 1u) << sub;
        EXPECT_EQ(r.last(11, static_cast<std::uint8_t>(sub)).header.DataSize, 0u);
    }
}
