// The ZAR command tasks against the ZAR simulator on a pseudo-terminal, through the real serial
// port, ZAR layer and host: the query's model table, chunked memory transfers, the clock, the
// status answers, the dive settings and the injected faults.
#include "Tasks/ZarTask.h"
#include "Tasks/ZarTaskSettings.h"
#include "tests/TestSupport.h"
#include "tests/sim/DiveSimRig.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Task;
using namespace Task::ZAR;
using Sim::parseDiveFaultScript;
using Sim::ZarRig;
using Bytes = std::vector<std::uint8_t>;

namespace
{

// Time-outs at 5 % of nominal, for the tests whose exchange is meant to fail.
constexpr std::uint32_t kShort = 5;

// Copies n bytes of b starting at `at`. The caller keeps at + n within b; nothing checks it.
Bytes slice(const Bytes& b, std::size_t at, std::size_t n)
{
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(at),
                 b.begin() + static_cast<std::ptrdiff_t>(at + n));
}

// The simulator's count of `command` requests once it reached `want` (or after two seconds): a
// request sent just before a task gave up may still be on its way.
std::size_t countOnceArrived(const Sim::ZarSimDevice& sim, std::uint8_t command, std::size_t want)
{
    // Polls every 5 ms until the count reaches `want` or two seconds pass, then returns the count
    // as it stands. The result may be below `want` after the deadline, or above it if more
    // requests arrived.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (sim.requestCount(command) < want && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return sim.requestCount(command);
}

} // namespace

// Each id of the table is queried in turn on one rig. The answer must give the model name,
// software version 1.4.2, the offset column as the serial's first byte with 0 as its second, and
// the length column as the packet data length. Ids 14 to 21 give 35 and 120; id 0 and ids 25 to 32
// give 36 and 240.
TEST(ZarQuery, EveryModelOfTheTable)
{
    const struct {
        std::uint8_t id;
        const char* name;
        std::uint8_t offset;
        std::uint32_t length;
    } table[] = {
        {0, "VeDudu", 36, 240},       {14, "Vk7", 35, 120},
        {15, "Vk5", 35, 120},         {16, "Brenth3", 35, 120},
        {17, "Brenth3", 35, 120},     {18, "Vk2", 35, 120},
        {19, "Brenth3", 35, 120},     {20, "Brenth3", 35, 120},
        {21, "Zantro", 35, 120},      {25, "Vk2e", 36, 240},
        {26, "Vk5e", 36, 240},        {27, "Vk7m", 36, 240},
        {28, "VK", 36, 240},          {29, "TesselKrest", 36, 240},
        {30, "PindelKrest", 36, 240}, {31, "PindelKrestRenta", 36, 240},
        {32, "Vk2r", 36, 240},
    };
    ZarRig rig;
    TestSupport::LogCapture log;
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        rig.sim.setDeviceId(row.id);
        QueryDevice task(rig.device.get());
        ASSERT_EQ(task.runTask(), TASK_RESULT_OK);
        NspExtendedDeviceInfo info;
        task.getDeviceInfo(info);
        EXPECT_EQ(info.getName(), row.name);
        EXPECT_EQ(info.swVersion, NspVersion(1, 4, 2));
        EXPECT_EQ(info.serial[0], row.offset);
        EXPECT_EQ(info.serial[1], 0);
        EXPECT_EQ(info.maxPacketDataLength, row.length);
        // Only ids 16, 17, 19 and 20 report their id as the hardware major; all other ids report
        // 0.
        const bool brenth = row.id == 16 || row.id == 17 || row.id == 19 || row.id == 20;
        EXPECT_EQ(info.hwVersion.major, brenth ? row.id : 0);
        EXPECT_EQ(info.bslVersion, NspVersion());
    }
    EXPECT_TRUE(log.contains("taskQueryDevice: found a Brenth2/3 or Tessel2/Lumo "));
    EXPECT_TRUE(log.contains("taskQueryDevice: found a PindelKrestRental"));
}

// Ids 9, 1 and 33 never give a result, whether answered plainly or under the short-answer fault
// script. Each query ends in a time-out after exactly four command 15 requests.
TEST(ZarQuery, UnknownIdsShortAnswersAndTheX7qNeverSucceed)
{
    // kShort keeps the eight failing queries quick.
    ZarRig rig({}, kShort);
    TestSupport::LogCapture log;
    for (const char* script : {"", "cmd=15 short=3 times=0"}) {
        rig.sim.setFaults(parseDiveFaultScript(script));
        for (std::uint8_t id : {9, 1, 33}) {
            rig.sim.setDeviceId(id);
            QueryDevice task(rig.device.get());
            const auto before = rig.sim.requestCount(15);
            EXPECT_EQ(task.runTask(), TASK_RESULT_ERROR_TIMEOUT) << int(id);
            // The fourth request of a given-up query may still be in flight, hence the wait before
            // counting.
            EXPECT_EQ(countOnceArrived(rig.sim, 15, before + 4) - before, 4u) << "four transmissions";
        }
    }
    EXPECT_TRUE(log.contains("taskQueryDevice: found a x7q"));
    EXPECT_TRUE(log.contains("Unknow device ID 33"));
}

// With a 240-byte limit, 0x0100 + 240 = 0x01F0 and 0x01F0 + 240 = 0x02E0, and 500 - 480 = 20 bytes
// remain. The log names the last address, 0x0100 + 499 = 0x02F3.
TEST(ZarMemory, A500ByteReadAt0x0100GoesOutIn240And240And20)
{
    ZarRig rig;
    rig.device->setMaxPacketDataLength(240);
    TestSupport::LogCapture log;
    ReadEeprom task(0x0100, 500, rig.device.get());
    ASSERT_EQ(task.runTask(), TASK_RESULT_OK);
    const auto reads = rig.sim.reads();
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(reads[0], std::make_pair(0x0100u, 240u));
    EXPECT_EQ(reads[1], std::make_pair(0x01F0u, 240u));
    EXPECT_EQ(reads[2], std::make_pair(0x02E0u, 20u));
    Bytes out(500);
    EXPECT_EQ(task.getData(out.data(), 500), 500u);
    EXPECT_EQ(out, slice(rig.sim.eeprom(), 0x100, 500));
    EXPECT_TRUE(log.contains("ZAR::ReadEeprom: Read 500 bytes from 0x0100 - 0x02f3"));

    // A 300-byte RAM read is checked only against the simulator's RAM contents.
    ReadRam ram(0x10, 300, rig.device.get());
    ASSERT_EQ(ram.runTask(), TASK_RESULT_OK);
    ram.getData(out.data(), 300);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 300), slice(rig.sim.ram(), 0x10, 300));
}

// The first answer is cut short and the next read begins at 0x004A, so only 10 bytes were
// accepted. 120 more follow, and the last read asks for 200 - 10 - 120 = 70 bytes at 0x004A + 120
// = 0x00C2.
TEST(ZarMemory, ShortAnswersContinueWhereTheDeviceStopped)
{
    ZarRig rig;
    rig.device->setMaxPacketDataLength(120);
    rig.sim.setFaults(parseDiveFaultScript("cmd=5 n=1 short=13"));
    ReadEeprom task(0x0040, 200, rig.device.get());
    ASSERT_EQ(task.runTask(), TASK_RESULT_OK);
    const auto reads = rig.sim.reads();
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(reads[1], std::make_pair(0x004Au, 120u));
    EXPECT_EQ(reads[2], std::make_pair(0x00C2u, 70u));
    Bytes out(200);
    task.getData(out.data(), 200);
    EXPECT_EQ(out, slice(rig.sim.eeprom(), 0x40, 200));
}

// The second answer is longer than asked, so the task fails and keeps only the first chunk's 240
// bytes. Ranges ending past 0xFFFF, 0xFFF0 + 0x20 and 0xFFFE + 4, fail before any read or command
// 6 request reaches the device.
TEST(ZarMemory, OverLongAnswersAndRangesPast0xFFFFAreRefused)
{
    ZarRig rig;
    rig.device->setMaxPacketDataLength(240);
    rig.sim.setFaults(parseDiveFaultScript("cmd=5 n=2 long=30"));
    ReadEeprom task(0, 250, rig.device.get());
    EXPECT_EQ(task.runTask(), TASK_RESULT_ERROR);
    Bytes out(250, 0xAA);
    EXPECT_EQ(task.getData(out.data(), 250), 240u) << "only what was accepted";

    const auto before = rig.sim.reads().size();
    ReadEeprom past(0xFFF0, 0x20, rig.device.get());
    EXPECT_EQ(past.runTask(), TASK_RESULT_ERROR);
    const std::uint8_t data[4] = {1, 2, 3, 4};
    WriteEeprom wpast(0xFFFE, data, 4, rig.device.get());
    EXPECT_EQ(wpast.runTask(), TASK_RESULT_ERROR);
    EXPECT_EQ(rig.sim.reads().size(), before);
    EXPECT_EQ(rig.sim.requestCount(6), 0u);
}

TEST(ZarMemory, AnyThreeByteAcknowledgementCountsTheChunk)
{
    // Whatever the three bytes of the acknowledgement say, the chunk counts; an answer that does
    // not echo the chunk is only logged. Another size is no acknowledgement.
    const struct {
        const char* script;
        TaskResult result;
        std::size_t debugLines;
    } table[] = {
        {"", TASK_RESULT_OK, 0},
        {"cmd=6 noecho times=0", TASK_RESULT_OK, 3},
        {"cmd=6 n=2 status=0x77", TASK_RESULT_OK, 1},
        {"cmd=6 long=1 times=0", TASK_RESULT_ERROR_TIMEOUT, 0},
        {"cmd=6 short=2 times=0", TASK_RESULT_ERROR_TIMEOUT, 0},
    };
    // 300 bytes in 120-byte chunks take three command 6 requests when every chunk is acknowledged.
    Bytes data(300);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 3);
    TestSupport::LogCapture log;
    for (const auto& row : table) {
        SCOPED_TRACE(row.script);
        log.clear();
        // Rows that succeed keep the nominal time-out; only the rows meant to time out use kShort.
        const bool ok = row.result == TASK_RESULT_OK;
        ZarRig rig({}, ok ? std::optional<std::uint32_t>() : kShort);
        rig.device->setMaxPacketDataLength(120);
        rig.sim.setFaults(parseDiveFaultScript(row.script));
        WriteEeprom task(0x0200, data.data(), 300, rig.device.get());
        ASSERT_EQ(task.runTask(), row.result);
        // noecho is logged once for each of the three chunks; the 0x77 status on the second answer
        // is logged once and still counts.
        EXPECT_EQ(log.count("does not echo the chunk"), row.debugLines);
        if (ok) {
            EXPECT_EQ(slice(rig.sim.eeprom(), 0x200, 300), data);
            EXPECT_EQ(rig.sim.requestCount(6), 3u);
        } else {
            // A chunk without an acknowledgement is sent four times in all before the time-out
            // result.
            EXPECT_EQ(countOnceArrived(rig.sim, 6, 4), 4u);
        }
    }
}

// Each field of the date and time set is read back from the simulator unchanged.
TEST(ZarCommands, ClockAndStatusAnswers)
{
    ZarRig rig;
    SetDateAndTime task(boost::gregorian::date(2016, 12, 31), boost::posix_time::time_duration(23, 59, 58),
                        rig.device.get());
    ASSERT_EQ(task.runTask(), TASK_RESULT_OK);
    const auto clock = rig.sim.clock();
    EXPECT_EQ(clock.year, 2016);
    EXPECT_EQ(clock.month, 12);
    EXPECT_EQ(clock.day, 31);
    EXPECT_EQ(clock.hour, 23);
    EXPECT_EQ(clock.minute, 59);
    EXPECT_EQ(clock.second, 58);

    // Sleep and update mode take any answer; the others need status 1.
    rig.sim.setFaults(parseDiveFaultScript("status=0 times=0"));
    SystemSleep sleep(rig.device.get());
    EXPECT_EQ(sleep.runTask(), TASK_RESULT_OK);
    SystemUpdateMode update(rig.device.get());
    EXPECT_EQ(update.runTask(), TASK_RESULT_OK);
}

// Under each bad status, ClearHistMaxDep sends command 32 four times and then returns a time-out.
// Each status is reported by its own log line.
TEST(ZarCommands, BadStatusesRepeatTheRequestUntilTheRetriesRunOut)
{
    // A quarter of the nominal second per try: the answers must come back within a try.
    ZarRig rig({}, 25);
    TestSupport::LogCapture log;
    const struct {
        const char* script;
        const char* line;
    } table[] = {
        {"cmd=32 status=0 times=0", "ZAR_ERROR_UNKNOWN "},
        {"cmd=32 status=2 times=0", "ZAR ERROR QUERY SIZE"},
        {"cmd=32 status=4 times=0", "ZAR ERROR CHECKSUM"},
        {"cmd=32 status=5 times=0", "ZAR Timeout error"},
        {"cmd=32 status=6 times=0", "ZAR Communication layer error"},
        {"cmd=32 status=9 times=0", "ZAR_ERROR_UNKNOWN, bad command? "},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.script);
        log.clear();
        rig.sim.setFaults(parseDiveFaultScript(row.script));
        const auto before = rig.sim.requestCount(32);
        ClearHistMaxDep task(rig.device.get());
        EXPECT_EQ(task.runTask(), TASK_RESULT_ERROR_TIMEOUT);
        EXPECT_EQ(countOnceArrived(rig.sim, 32, before + 4) - before, 4u);
        // One line per answer judged; on a loaded machine an answer may come after its try.
        EXPECT_GE(log.count(row.line), 1u);
        EXPECT_LE(log.count(row.line), 4u);
    }
}

// Each fault on command 5 ends a 600-byte read in the listed result. However the read ended,
// getData hands back at most 600 bytes.
TEST(ZarFaults, EveryInjectedFaultEndsInATimeoutOrALostDevice)
{
    // Rows whose answered exchanges must succeed keep the nominal time-outs: a short one would
    // also cover the answers, which a loaded machine may deliver late.
    const struct {
        const char* script;
        TaskResult result;
        std::optional<std::uint32_t> timeoutPercent;
    } table[] = {
        {"cmd=5 silence times=0", TASK_RESULT_ERROR_TIMEOUT, kShort},
        {"cmd=5 badsum times=0", TASK_RESULT_ERROR_TIMEOUT, kShort},
        {"cmd=5 truncate=5 times=0", TASK_RESULT_ERROR_TIMEOUT, kShort},
        {"cmd=5 short=2 times=0", TASK_RESULT_ERROR_TIMEOUT, kShort},
        {"cmd=5 portloss", TASK_RESULT_PORT_ERROR, kShort},
        // One lost answer costs one time-out; the chunk is asked for again.
        {"cmd=5 n=2 silence", TASK_RESULT_OK, std::nullopt},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.script);
        // A fresh rig per row keeps one row's fault script and time-outs from reaching the next.
        ZarRig rig({}, row.timeoutPercent);
        rig.device->setMaxPacketDataLength(240);
        rig.sim.setFaults(parseDiveFaultScript(row.script));
        ReadEeprom task(0, 600, rig.device.get());
        EXPECT_EQ(task.runTask(), row.result);
        Bytes out(600);
        EXPECT_LE(task.getData(out.data(), 600), 600u);
    }
}

// Settings blocks go through the simulator in both directions. The Oc table read is changed with
// XOR 0x5A, so the write shows in the simulator. Diluents, alarm 3, tissue setting 0 and the set
// point are written and read back or compared in place.
TEST(ZarSettings, BlocksWrittenAndReadBack)
{
    ZarRig rig;
    auto* dev = rig.device.get();
    Bytes table(48);
    ReadOcMixtures readOc(48, dev);
    ASSERT_EQ(readOc.runTask(), TASK_RESULT_OK);
    EXPECT_EQ(readOc.getData(table.data(), 48), 48u);
    EXPECT_EQ(table, rig.sim.mixtures(false));
    for (auto& b : table)
        b = static_cast<std::uint8_t>(b ^ 0x5A);
    WriteOcMixtures writeOc(table.data(), 48, dev);
    ASSERT_EQ(writeOc.runTask(), TASK_RESULT_OK);
    EXPECT_EQ(rig.sim.mixtures(false), table);

    Bytes diluents(18, 0x21);
    WriteCcMixtures writeCc(diluents.data(), 18, dev);
    ASSERT_EQ(writeCc.runTask(), TASK_RESULT_OK);
    ReadCcMixtures readCc(18, dev);
    ASSERT_EQ(readCc.runTask(), TASK_RESULT_OK);
    Bytes back(18);
    readCc.getData(back.data(), 18);
    EXPECT_EQ(back, diluents);

    std::uint8_t alarm[4];
    ReadAlarms readAlarm(3, 4, dev);
    ASSERT_EQ(readAlarm.runTask(), TASK_RESULT_OK);
    readAlarm.getData(alarm, 4);
    // Alarm 3 holds these four bytes in the simulator before the write.
    EXPECT_EQ(Bytes(alarm, alarm + 4), Bytes({3, 13, 0x20, 0x30}));
    const std::uint8_t newAlarm[4] = {9, 8, 7, 6};
    WriteAlarms writeAlarm(3, newAlarm, 4, dev);
    ASSERT_EQ(writeAlarm.runTask(), TASK_RESULT_OK);
    EXPECT_EQ(rig.sim.alarm(3), (std::array<std::uint8_t, 4>{9, 8, 7, 6}));

    const std::uint8_t tissue[3] = {4, 5, 6};
    ReadTissueCalcSetting readTissue(0, 3, dev);
    ASSERT_EQ(readTissue.runTask(), TASK_RESULT_OK);
    WriteTissueCalcSetting writeTissue(0, tissue, 3, dev);
    ASSERT_EQ(writeTissue.runTask(), TASK_RESULT_OK);
    EXPECT_EQ(rig.sim.tissue(0), (std::array<std::uint8_t, 3>{4, 5, 6}));

    const std::uint8_t point[8] = {8, 7, 6, 5, 4, 3, 2, 1};
    WriteSetPoint writePoint(point, 8, dev);
    ASSERT_EQ(writePoint.runTask(), TASK_RESULT_OK);
    std::uint8_t pointBack[8] = {};
    ReadSetPoint readPoint(8, dev);
    ASSERT_EQ(readPoint.runTask(), TASK_RESULT_OK);
    readPoint.getData(pointBack, 8);
    EXPECT_EQ(0, std::memcmp(point, pointBack, 8));

    WriteDiveMode mode(2, dev);
    ASSERT_EQ(mode.runTask(), TASK_RESULT_OK);
    EXPECT_EQ(rig.sim.diveMode(), 2);
    // The second argument sets the payload length: 1 gives {15} and 4 gives {15, 0, 0, 0}.
    ClearHistFreeDive one(15, 1, dev);
    ASSERT_EQ(one.runTask(), TASK_RESULT_OK);
    EXPECT_EQ(rig.sim.lastFreeDiveClear(), Bytes({15}));
    ClearHistFreeDive four(15, 4, dev);
    ASSERT_EQ(four.runTask(), TASK_RESULT_OK);
    EXPECT_EQ(rig.sim.lastFreeDiveClear(), Bytes({15, 0, 0, 0}));
}

// A mixture table answer of the wrong length fails at once with ERROR. Alarm, set-point and
// mixture-write answers of the wrong shape are not taken, so each of those tasks ends in a
// time-out.
TEST(ZarSettings, AnswersOfTheWrongShapeAreNotTaken)
{
    ZarRig rig;
    auto* dev = rig.device.get();
    // A mixture table of the wrong length fails at once, and nothing is copied.
    rig.sim.setFaults(parseDiveFaultScript("cmd=48 short=10"));
    ReadOcMixtures shortTable(48, dev);
    EXPECT_EQ(shortTable.runTask(), TASK_RESULT_ERROR);
    Bytes out(48, 0xAA);
    // Zero from getData means none of the refused answer reached the buffer.
    EXPECT_EQ(shortTable.getData(out.data(), 48), 0u);
    rig.sim.setFaults(parseDiveFaultScript("cmd=48 long=300"));
    ReadOcMixtures longTable(48, dev);
    EXPECT_EQ(longTable.runTask(), TASK_RESULT_ERROR);

    const struct {
        const char* script;
        std::uint8_t command;
    } table[] = {
        {"cmd=50 long=1 times=0", 50},   // alarm read of 5 bytes
        {"cmd=55 long=3 times=0", 55},   // set-point write answered with 4 bytes
        {"cmd=49 status=0 times=0", 49}, // mixture write answered 0
    };
    const std::uint8_t block[48] = {};
    // Switches the same rig to short time-outs for the rows that end in silence.
    rig.timing.use(kShort); // every row below ends in silence
    for (const auto& row : table) {
        SCOPED_TRACE(row.script);
        rig.sim.setFaults(parseDiveFaultScript(row.script));
        TaskResult r = TASK_RESULT_OK;
        if (row.command == 50) {
            ReadAlarms t(0, 4, dev);
            r = t.runTask();
        } else if (row.command == 55) {
            WriteSetPoint t(block, 8, dev);
            r = t.runTask();
        } else {
            WriteOcMixtures t(block, 48, dev);
            r = t.runTask();
        }
        EXPECT_EQ(r, TASK_RESULT_ERROR_TIMEOUT);
    }
    // A table longer than one packet is refused before anything is sent.
    Bytes huge(300);
    const auto before = rig.sim.requestCount(49);
    WriteOcMixtures tooLong(huge.data(), 300, dev);
    EXPECT_EQ(tooLong.runTask(), TASK_RESULT_ERROR);
    EXPECT_EQ(rig.sim.requestCount(49), before);
}
