// The session, system and clock commands: requests on the wire, answers kept, refusals.
#include "TaskTestUtil.h"

#include "Tasks/NspTaskQuery.h"
#include "Tasks/NspTaskSession.h"

#include "Common/ByteReader.h"

#include <gtest/gtest.h>

#include <functional>

using namespace Task;
using namespace Task::NSP;
using namespace TaskTest;
namespace bg = boost::gregorian;
namespace bp = boost::posix_time;

namespace
{

// Sets the data size first and then copies the bytes in, returning the changed copy; the caller's
// packet is taken by value and left untouched.
NspPacket withData(NspPacket a, std::vector<std::uint8_t> bytes)
{
    a.setDataSize(static_cast<std::uint32_t>(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), a.data().begin());
    return a;
}

} // namespace

// Each row builds a task, runs it against a port that acknowledges, and checks the single
// request's ids, payload size and flags. A second rig then answers with the failed error flag, and
// the same task must end in error.
TEST(NspSessionCommands, AcknowledgedCommandsSendTheirIdsAndFlagsAndFailOnErrors)
{
    // Only the first 8 bytes of this 16-byte block go on the wire, matching the Login row's data
    // size of 8.
    const std::uint8_t login[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const struct {
        const char* name;
        std::function<std::unique_ptr<NspTask>(TaskDevice*)> make;
        std::uint8_t id, subId;
        std::uint32_t dataSize;
    } table[] = {
        {"NSP::Login", [&](TaskDevice* d) { return std::make_unique<Login>(login, d); }, 1, 0, 8},
        {"NSP::Logout", [](TaskDevice* d) { return std::make_unique<Logout>(d); }, 1, 1, 0},
        {"NSP::SystemReset", [](TaskDevice* d) { return std::make_unique<SystemReset>(d); }, 2, 0, 0},
        {"NSP::SystemUpdateMode", [](TaskDevice* d) { return std::make_unique<SystemUpdateMode>(d); }, 2, 2,
         0},
        {"NSP::SystemStartApp", [](TaskDevice* d) { return std::make_unique<SystemStartApp>(d); }, 2, 3, 0},
        {"NSP::PowerOff", [](TaskDevice* d) { return std::make_unique<PowerOff>(d); }, 2, 4, 0},
        {"NSP::SetTime",
         [](TaskDevice* d) { return std::make_unique<SetTime>(bp::time_duration(1, 2, 3), d); }, 3, 0, 8},
        {"NSP::SetDate", [](TaskDevice* d) { return std::make_unique<SetDate>(bg::date(2024, 2, 29), d); }, 3,
         2, 8},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        {
            NspRig rig;
            rig.port->setScript(ack);
            auto task = row.make(rig.device.get());
            EXPECT_STREQ(task->getName(), row.name);
            EXPECT_EQ(task->runTask(), TASK_RESULT_OK);
            auto reqs = rig.port->requests();
            ASSERT_EQ(reqs.size(), 1u);
            EXPECT_EQ(reqs[0].getId(), row.id);
            EXPECT_EQ(reqs[0].getSubId(), row.subId);
            EXPECT_EQ(reqs[0].getDataSize(), row.dataSize);
            // Every command in the table asks for an acknowledgement from the PC side, with no
            // other flag set.
            EXPECT_EQ(reqs[0].header().Flags, NSP_FLAG_PC | NSP_FLAG_REQUIRE_ACK);
        }
        {
            NspRig rig;
            rig.port->setScript([](const NspPacket& r) {
                // Here the answer does arrive; its error flag alone is what must turn each command
                // into TASK_RESULT_ERROR.
                NspPacket a = answerTo(r, false);
                a.header().ErrorFlags = NSP_ERROR_FLAG_FAILED;
                return std::vector<NspPacket>{a};
            });
            EXPECT_EQ(row.make(rig.device.get())->runTask(), TASK_RESULT_ERROR);
        }
    }
}

TEST(NspSessionCommands, LoginSendsEightBytesAndKeepsTheBlockOutOfTheLog)
{
    // The last 8 bytes differ from the first 8, so the exact match below against an 8-byte payload
    // shows only the first half was sent.
    const std::uint8_t login[16] = {0xC0, 0xFF, 0xEE, 0x11, 0x22, 0x33, 0x44, 0x55, 9, 9, 9, 9, 9, 9, 9, 9};
    NspRig rig;
    rig.port->setScript(ack);
    LogCapture log;
    Login task(login, rig.device.get());
    EXPECT_EQ(task.runTask(), TASK_RESULT_OK);
    auto reqs = rig.port->requests();
    ASSERT_EQ(reqs.size(), 1u);
    ASSERT_EQ(reqs[0].getDataSize(), 8u);
    EXPECT_TRUE(std::equal(login, login + 8, reqs[0].payload().begin()));
    // The task log gives only the block's size, and the port's write dump replaces all 20 bytes it
    // wrote with a withheld note.
    EXPECT_TRUE(log.contains("sending the login block (8 bytes)"));
    EXPECT_TRUE(log.contains("ScriptedNspPort: write <20 bytes withheld>"));
    // Neither the spaced hex form nor the 0x-prefixed form of the block's first bytes may appear
    // on any log line.
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.find("c0 ff ee"), std::string::npos) << line;
        EXPECT_EQ(line.find("0xc0 0xff 0xee"), std::string::npos) << line;
    }
}

TEST(NspSessionCommands, SetTimeSendsWholeSecondsWithinTheMinute)
{
    NspRig rig;
    rig.port->setScript(ack);
    // 13:45:30.750 goes out as hour 13, minute 45 and 30000 ms: the seconds are sent in
    // milliseconds and the 750 ms fraction is dropped.
    SetTime task(bp::time_duration(13, 45, 30) + bp::milliseconds(750), rig.device.get());
    ASSERT_EQ(task.runTask(), TASK_RESULT_OK);
    const NspDateTime sent = rig.port->requests().at(0).getData<NspDateTime>();
    EXPECT_EQ(sent.hour, 13);
    EXPECT_EQ(sent.minute, 45);
    EXPECT_EQ(sent.millisecond, 30000);
}

TEST(NspSessionCommands, SetDateSendsTheCalendarFields)
{
    NspRig rig;
    rig.port->setScript(ack);
    SetDate task(bg::date(2031, 12, 24), rig.device.get());
    ASSERT_EQ(task.runTask(), TASK_RESULT_OK);
    const NspDateTime sent = rig.port->requests().at(0).getData<NspDateTime>();
    EXPECT_EQ(sent.year, 2031);
    EXPECT_EQ(sent.month, 12);
    EXPECT_EQ(sent.day, 24);
}

TEST(NspSessionCommands, GetTimeAnswersAndInvalidTimes)
{
    // Answers are hour, minute and a little-endian millisecond count. 0x5F, 0xEA is 0xEA5F = 59999
    // ms, read as 59 whole seconds. 60000 ms, hour 24, minute 60 or a 2-byte answer must fail.
    const struct {
        std::vector<std::uint8_t> answer;
        TaskResult result;
        int h, m, s;
    } table[] = {
        {{23, 59, 0x5F, 0xEA}, TASK_RESULT_OK, 23, 59, 59}, // 59999 ms: 59 whole seconds
        {{7, 5, 0, 0}, TASK_RESULT_OK, 7, 5, 0},
        {{24, 0, 0, 0}, TASK_RESULT_ERROR, 0, 0, 0},
        {{12, 60, 0, 0}, TASK_RESULT_ERROR, 0, 0, 0},
        {{12, 0, 0x60, 0xEA}, TASK_RESULT_ERROR, 0, 0, 0}, // 60000 ms
        {{12, 0}, TASK_RESULT_ERROR, 0, 0, 0},             // too short
    };
    for (const auto& row : table) {
        NspRig rig;
        rig.port->setScript([&row](const NspPacket& r) {
            return std::vector<NspPacket>{withData(answerTo(r, false), row.answer)};
        });
        GetTime task(rig.device.get());
        ASSERT_EQ(task.runTask(), row.result);
        if (row.result == TASK_RESULT_OK) {
            // getTime is only read for rows that succeed.
            bp::time_duration t;
            task.getTime(t);
            EXPECT_EQ(t, bp::time_duration(row.h, row.m, row.s));
        }
    }
}

TEST(NspSessionCommands, GetDateAnswersAndInvalidDates)
{
    // The answer is a little-endian year, then month and day. 29 February outside a leap year,
    // month 0 or 13, day 0, year 0 and year 65535 are all refused.
    const struct {
        std::uint16_t year;
        std::uint8_t month, day;
        TaskResult result;
    } table[] = {
        {2024, 2, 29, TASK_RESULT_OK},    {2023, 2, 29, TASK_RESULT_ERROR}, {2024, 0, 1, TASK_RESULT_ERROR},
        {2024, 13, 1, TASK_RESULT_ERROR}, {2024, 1, 0, TASK_RESULT_ERROR},  {0, 1, 1, TASK_RESULT_ERROR},
        {65535, 1, 1, TASK_RESULT_ERROR},
    };
    for (const auto& row : table) {
        NspRig rig;
        rig.port->setScript([&row](const NspPacket& r) {
            // The year's low byte goes first, then its high byte.
            return std::vector<NspPacket>{
                withData(answerTo(r, false), {static_cast<std::uint8_t>(row.year & 0xFF),
                                              static_cast<std::uint8_t>(row.year >> 8), row.month, row.day})};
        });
        GetDate task(rig.device.get());
        ASSERT_EQ(task.runTask(), row.result) << row.year << "-" << int(row.month) << "-" << int(row.day);
        if (row.result == TASK_RESULT_OK) {
            bg::date d;
            task.getDate(d);
            EXPECT_EQ(d, bg::date(row.year, row.month, row.day));
        }
    }
}

TEST(NspSessionCommands, BatteryLevelIsCappedAndFlagsRead)
{
    NspRig rig;
    rig.port->setScript([](const NspPacket& r) {
        // Byte 0 holds flags, with 0x03 setting both full and charging. Byte 1 is the level 120,
        // which must be capped to 100. The last two bytes are a little-endian cycle count of
        // 0x1234.
        return std::vector<NspPacket>{withData(answerTo(r), {0x03, 120, 0x34, 0x12})};
    });
    GetBatteryStatus task(rig.device.get());
    ASSERT_EQ(task.runTask(), TASK_RESULT_OK);
    EXPECT_EQ(task.getChargeLevel(), 100);
    EXPECT_TRUE(task.isFull());
    EXPECT_TRUE(task.isCharging());
    EXPECT_EQ(task.getChargeCycles(), 0x1234);
}

TEST(NspSessionCommands, ShortBatteryAndAppStatusAnswersAreErrors)
{
    {
        NspRig rig;
        rig.port->setScript(
            [](const NspPacket& r) { return std::vector<NspPacket>{withData(answerTo(r), {50})}; });
        EXPECT_EQ(GetBatteryStatus(rig.device.get()).runTask(), TASK_RESULT_ERROR);
    }
    {
        NspRig rig;
        rig.port->setScript([](const NspPacket& r) {
            return std::vector<NspPacket>{withData(answerTo(r), {1, 0})};
        });
        EXPECT_EQ(AppStatus(NSP_MSG_ID_APP_CUSTOM, static_cast<NspMsgSubId>(38), rig.device.get()).runTask(),
                  TASK_RESULT_ERROR);
    }
}

TEST(NspSessionCommands, AppStatusKeepsStateAndErrorCode)
{
    NspRig rig;
    rig.port->setScript([](const NspPacket& r) {
        // The first four bytes read back as the little-endian error code 0x12345678, and with 2 in
        // the byte after them the task reports not ok.
        return std::vector<NspPacket>{withData(answerTo(r), {0x78, 0x56, 0x34, 0x12, 2, 0, 0, 0})};
    });
    AppStatus task(NSP_MSG_ID_APP_CUSTOM, static_cast<NspMsgSubId>(38), rig.device.get());
    ASSERT_EQ(task.runTask(), TASK_RESULT_OK);
    EXPECT_FALSE(task.isOk());
    EXPECT_EQ(task.errorCode(), 0x12345678u);
    // The sub-id given to the constructor goes out unchanged.
    EXPECT_EQ(rig.port->requests().at(0).getSubId(), 38);
}

TEST(NspSessionCommands, IsAliveEndsOnlyOnTheAliveAnswer)
{
    NspRig rig;
    rig.port->setScript([](const NspPacket& r) {
        // The first answer keeps the request's sub-id and must be passed over; only the second,
        // carrying the alive sub-id, ends the wait.
        NspPacket wrong = answerTo(r, false);
        NspPacket right = answerTo(r, false);
        right.setSubId(NSP_MSG_SUBID_ALIVE);
        return std::vector<NspPacket>{wrong, right};
    });
    IsAlive task(rig.device.get());
    EXPECT_EQ(task.runTask(), TASK_RESULT_OK);
    auto reqs = rig.port->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].getSubId(), NSP_MSG_SUBID_IS_ALIVE);
    // Unlike the acknowledged commands, the alive probe carries only the PC flag.
    EXPECT_EQ(reqs[0].header().Flags, NSP_FLAG_PC);

    NspRig silent(10);
    // When only the echoing answer arrives, the task waits out its timeout instead of taking that
    // answer as alive.
    silent.port->setScript([](const NspPacket& r) { return std::vector<NspPacket>{answerTo(r, false)}; });
    EXPECT_EQ(IsAlive(silent.device.get()).runTask(), TASK_RESULT_ERROR_TIMEOUT);
}

TEST(NspSessionCommands, SystemUpdateModeTakesItsOwnRetryCount)
{
    // No script is set, so nothing answers; with a retry count of 2 the port still sees just one
    // request before the timeout result.
    NspRig rig(10);
    SystemUpdateMode task(rig.device.get());
    task.setRetryCount(2);
    EXPECT_EQ(task.runTask(), TASK_RESULT_ERROR_TIMEOUT);
    EXPECT_EQ(rig.port->requests().size(), 1u);
}

namespace
{

// A query answer of `subId` carrying `record` (40 or 48 bytes) with connection id 0x4242.
NspPacket queryAnswer(const NspPacket& r, std::uint8_t subId, const NspExtendedDeviceInfo& info,
                      std::uint32_t size)
{
    NspPacket a = answerTo(r, false);
    a.setSubId(static_cast<NspMsgSubId>(subId));
    a.header().ConnectionId = 0x4242;
    // The whole record is encoded first and the size is cut afterwards, so a smaller size drops
    // the record's tail bytes.
    info.encode(a.data());
    a.setDataSize(size);
    return a;
}

NspExtendedDeviceInfo sampleInfo()
{
    NspExtendedDeviceInfo info;
    const char name[] = "SixteenCharName!"; // 16 characters, no terminator on the wire
    std::copy(name, name + 16, info.name.begin());
    const char serial[] = "SN-77";
    std::copy(serial, serial + 5, info.serial.begin());
    info.swVersion = NspVersion(2, 4, 17);
    info.hwVersion = NspVersion(1, 3, 0);
    info.bslVersion = NspVersion(1, 1, 5);
    // 512 differs from the 1024 the basic answer is expected to yield, so the check below shows
    // which record was read.
    info.maxPacketDataLength = 512;
    return info;
}

} // namespace

TEST(NspQuery, ExtendedAndBasicAnswersAndTheAdoptedConnection)
{
    const NspExtendedDeviceInfo info = sampleInfo();
    for (bool extended : {true, false}) {
        SCOPED_TRACE(extended);
        NspRig rig;
        rig.port->setScript([&](const NspPacket& r) {
            // Sub-id 2 with 48 bytes is the extended answer, and sub-id 1 with 40 bytes is the
            // basic one.
            return std::vector<NspPacket>{extended ? queryAnswer(r, 2, info, 48)
                                                   : queryAnswer(r, 1, info, 40)};
        });
        LogCapture log;
        QueryDevice task(rig.device.get());
        ASSERT_EQ(task.runTask(), TASK_RESULT_OK);
        const NspPacket req = rig.port->requests().at(0);
        EXPECT_EQ(req.getId(), NSP_MSG_ID_QUERY);
        EXPECT_EQ(req.getSubId(), NSP_MSG_SUBID_QUERY);
        EXPECT_EQ(req.getDataSize(), 4u);
        EXPECT_EQ(req.header().Flags, NSP_FLAG_PC);
        // The query carries the library's own version as its 4-byte payload.
        EXPECT_EQ(req.getData<NspVersion>(), QueryDevice::libraryVersion());

        NspExtendedDeviceInfo got;
        task.getDeviceInfo(got);
        EXPECT_EQ(got.getName(), "SixteenCharName!");
        EXPECT_EQ(got.getSerial(), "SN-77");
        EXPECT_EQ(got.swVersion, info.swVersion);
        // A basic answer must leave bslVersion at zero and the packet length at 1024, because its
        // 40 bytes stop before those fields.
        EXPECT_EQ(got.bslVersion, extended ? info.bslVersion : NspVersion(0, 0, 0));
        EXPECT_EQ(got.maxPacketDataLength, extended ? 512u : 1024u);
        // The answer's connection id 0x4242 is adopted by the host for later packets.
        EXPECT_EQ(rig.host->getConnectionId(), 0x4242);
        EXPECT_TRUE(
            log.contains("device: 'SixteenCharName!', serial: 'SN-77', hw version 1.3.0, sw version 2.4.17"));
    }
}

TEST(NspQuery, ForeignConnectionAnswerAfterTheQueryIsDropped)
{
    NspRig rig(10000);
    const NspExtendedDeviceInfo info = sampleInfo();
    rig.port->setScript([&](const NspPacket& r) {
        if (r.getId() == NSP_MSG_ID_QUERY)
            return std::vector<NspPacket>{queryAnswer(r, 2, info, 48)};
        // After the query, the logout goes out under the adopted id 0x4242. Its answer names
        // connection 1 and is dropped, so the logout ends in a timeout.
        EXPECT_EQ(r.getConnectionId(), 0x4242);
        NspPacket foreign = answerTo(r);
        foreign.header().ConnectionId = 0x0001;
        return std::vector<NspPacket>{foreign};
    });
    ASSERT_EQ(QueryDevice(rig.device.get()).runTask(), TASK_RESULT_OK);
    rig.setTimeoutMs(30); // only the dropped answers are waited for briefly
    EXPECT_EQ(Logout(rig.device.get()).runTask(), TASK_RESULT_ERROR_TIMEOUT);
}

TEST(NspQuery, ShortAnswersAreErrorsAndLeaveTheRecordZeroed)
{
    const NspExtendedDeviceInfo info = sampleInfo();
    // 47 and 39 bytes are one short of the extended and basic records, and 0 carries nothing. Each
    // must fail, leave a default record, and keep connection id 0.
    for (auto [subId, size] : {std::pair<int, std::uint32_t>{2, 47}, {1, 39}, {2, 0}}) {
        NspRig rig;
        rig.port->setScript([&, subId = subId, size = size](const NspPacket& r) {
            return std::vector<NspPacket>{queryAnswer(r, static_cast<std::uint8_t>(subId), info, size)};
        });
        QueryDevice task(rig.device.get());
        EXPECT_EQ(task.runTask(), TASK_RESULT_ERROR) << subId << "/" << size;
        NspExtendedDeviceInfo got;
        task.getDeviceInfo(got);
        EXPECT_EQ(got, NspExtendedDeviceInfo());
        EXPECT_EQ(rig.host->getConnectionId(), 0);
    }
}

TEST(NspQuery, UnsupportedQueryEndsNotSupported)
{
    NspRig rig;
    rig.port->setScript([](const NspPacket& r) {
        NspPacket a = answerTo(r, false);
        // The not-supported error flag maps to its own result, separate from a plain error.
        a.header().ErrorFlags = NSP_ERROR_FLAG_NOT_SUPPORTED;
        return std::vector<NspPacket>{a};
    });
    EXPECT_EQ(QueryDevice(rig.device.get()).runTask(), TASK_RESULT_NOT_SUPPORTED);
}
