// The ACW command tasks against the ACW simulator on a pseudo-terminal, through the real serial
// port, ACW layer and host: chunked reads (RAM too), the write behind its enable, the profile
// reads and the injected faults.
#include "Tasks/AcwTask.h"
#include "tests/TestSupport.h"
#include "tests/sim/DiveSimRig.h"

#include <gtest/gtest.h>

using namespace Task;
using namespace Task::ACW;
using Sim::AcwRig;
using Sim::parseDiveFaultScript;
using Bytes = std::vector<std::uint8_t>;

namespace
{

// Percentage of the nominal time-outs. For example, the connection time-out of 4000 becomes 4000 *
// 5 / 100 = 200.
constexpr std::uint32_t kShort = 5;

Bytes slice(const Bytes& b, std::size_t at, std::size_t n)
{
    // Callers keep at + n within b.
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(at),
                 b.begin() + static_cast<std::ptrdiff_t>(at + n));
}

// The {address, count} of every read request the simulator received.
std::vector<std::pair<unsigned, unsigned>> readRequests(const Sim::AcwSimDevice& sim, std::uint8_t command)
{
    std::vector<std::pair<unsigned, unsigned>> out;
    for (const auto& r : sim.requests())
        if (r[0] == command)
            out.emplace_back(r[1] * 256u + r[2], r[3]);
    return out;
}

} // namespace

// Chunks of at most 27 bytes: 0x10 + 27 = 0x2B, 0x2B + 27 = 0x46, and 60 - 54 = 6 are left.
TEST(AcwMemory, SixtyBytesFrom0x0010GoOutAs27And27And6)
{
    AcwRig rig;
    ReadEeprom task(0x0010, 60, rig.device.get());
    ASSERT_EQ(task.runTask(), TASK_RESULT_OK);
    const auto reqs = readRequests(rig.sim, 5);
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0], std::make_pair(0x10u, 27u));
    EXPECT_EQ(reqs[1], std::make_pair(0x2Bu, 27u));
    EXPECT_EQ(reqs[2], std::make_pair(0x46u, 6u));
    Bytes out(60);
    EXPECT_EQ(task.getData(out.data(), 60), 60u);
    EXPECT_EQ(out, slice(rig.sim.eeprom(), 0x10, 60));
}

TEST(AcwMemory, RamReadsWork)
{
    AcwRig rig;
    ReadRam task(0x0100, 100, rig.device.get());
    ASSERT_EQ(task.runTask(), TASK_RESULT_OK);
    Bytes out(100);
    task.getData(out.data(), 100);
    EXPECT_EQ(out, slice(rig.sim.ram(), 0x100, 100));
    // RAM reads use command 2 with the same 27-byte chunks: 100 = 27 + 27 + 27 + 19, so four
    // requests.
    EXPECT_EQ(readRequests(rig.sim, 2).size(), 4u);
}

TEST(AcwMemory, ShortAnswersAdvanceByWhatArrived)
{
    AcwRig rig;
    // Only the first answer is cut to 10 bytes. The next request starts at 0x100 + 10 = 0x10A and
    // again asks for the full 27.
    rig.sim.setFaults(parseDiveFaultScript("cmd=5 n=1 short=10"));
    ReadEeprom task(0x0100, 40, rig.device.get());
    ASSERT_EQ(task.runTask(), TASK_RESULT_OK);
    const auto reqs = readRequests(rig.sim, 5);
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[1], std::make_pair(0x10Au, 27u));
    Bytes out(40);
    task.getData(out.data(), 40);
    EXPECT_EQ(out, slice(rig.sim.eeprom(), 0x100, 40));
}

TEST(AcwMemory, FaultsEndInTheirResults)
{
    const struct {
        const char* script;
        TaskResult result;
        std::uint32_t address;
        std::uint32_t size;
        // Rows whose first answers must arrive keep the nominal time-outs (see below).
        std::optional<std::uint32_t> timeoutPercent = kShort;
    } table[] = {
        {"cmd=5 silence", TASK_RESULT_ERROR_TIMEOUT, 0, 60},
        {"cmd=5 badsum", TASK_RESULT_ERROR_TIMEOUT, 0, 60},
        {"cmd=5 truncate=3", TASK_RESULT_ERROR_TIMEOUT, 0, 60},
        // Over the data area: refused by the layer, the task times out.
        {"cmd=5 long=20", TASK_RESULT_ERROR_TIMEOUT, 0, 60},
        // More bytes than remain: the task fails without copying them.
        {"cmd=5 n=3 long=5", TASK_RESULT_ERROR, 0, 60, std::nullopt},
        {"cmd=5 portloss", TASK_RESULT_PORT_ERROR, 0, 60},
        // 16-bit addresses never wrap.
        {"", TASK_RESULT_ERROR, 0xFFF0, 0x20},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.script);
        // A short time-out would also cover the answered exchanges, which a loaded machine
        // may deliver late; it is kept for the rows that end in silence or refusal.
        AcwRig rig({}, row.timeoutPercent);
        rig.sim.setFaults(parseDiveFaultScript(row.script));
        ReadEeprom task(row.address, row.size, rig.device.get());
        EXPECT_EQ(task.runTask(), row.result);
        Bytes out(row.size);
        // Whatever the outcome, getData reports at most the buffer size.
        EXPECT_LE(task.getData(out.data(), row.size), row.size);
    }
}

TEST(AcwWrite, ThirtyBytesGoOutAs27And3BehindTheEnable)
{
    AcwRig rig;
    WriteEnable enable(rig.device.get());
    // The enable runs with the rig's nominal time-outs; the short ones are switched on only after
    // it.
    ASSERT_EQ(enable.runTask(), TASK_RESULT_OK);
    EXPECT_TRUE(rig.sim.writeEnabled());
    Bytes data(30);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(0xC0 + i);
    WriteEeprom task(0x0200, data.data(), 30, rig.device.get());
    ASSERT_EQ(task.runTask(), TASK_RESULT_OK);
    EXPECT_EQ(slice(rig.sim.eeprom(), 0x200, 30), data);
    const auto reqs = readRequests(rig.sim, 6);
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0], std::make_pair(0x200u, 27u));
    // 0x200 + 27 = 0x21B, where the remaining 3 of the 30 bytes go.
    EXPECT_EQ(reqs[1], std::make_pair(0x21Bu, 3u));
    // The enable command is the first request on the wire, ahead of both writes.
    EXPECT_EQ(rig.sim.requests().front(), Bytes({0x07, 0xA5, 0xA2}));
}

TEST(AcwWrite, AnAcknowledgementWithAnotherCountDoesNotCount)
{
    AcwRig rig;
    WriteEnable enable(rig.device.get());
    ASSERT_EQ(enable.runTask(), TASK_RESULT_OK);
    rig.timing.use(kShort);
    // Every write acknowledgement reports 26 instead of the 27 bytes sent.
    rig.sim.setFaults(parseDiveFaultScript("cmd=6 status=26 times=0"));
    Bytes data(27, 0x11);
    WriteEeprom task(0x0300, data.data(), 27, rig.device.get());
    EXPECT_EQ(task.runTask(), TASK_RESULT_ERROR_TIMEOUT);
    // Without the enable the device answers empty, which does not count either.
    AcwRig locked({}, kShort);
    WriteEeprom refused(0x0300, data.data(), 27, locked.device.get());
    EXPECT_EQ(refused.runTask(), TASK_RESULT_ERROR_TIMEOUT);
    // The refused write leaves the device's EEPROM without the data.
    EXPECT_NE(slice(locked.sim.eeprom(), 0x300, 27), data);
}

TEST(AcwProfile, ProfilesEndAtTheFirstShortPieceNotAtTheEndOfAPoll)
{
    AcwRig rig;
    const auto profiles = rig.sim.profiles();
    ASSERT_EQ(profiles.size(), 3u);
    int ref = 0;
    std::vector<Bytes> got;
    // Four reads for three profiles; the fourth asks past the last one.
    for (int i = 0; i < 4; ++i) {
        std::unique_ptr<ReadProfile> task;
        if (i == 0)
            task = std::make_unique<ReadFirstProfile>(ref, rig.device.get());
        else
            task = std::make_unique<ReadNextProfile>(ref, rig.device.get());
        ASSERT_EQ(task->runTask(), TASK_RESULT_OK);
        Bytes buffer(ReadProfile::kProfileSize);
        // getData with length 0 returns the profile's length, which trims the buffer to what
        // arrived.
        buffer.resize(task->getData(buffer.data(), 0));
        got.push_back(buffer);
        // Each profile read leaves the host's connection time-out at its nominal 4000.
        EXPECT_EQ(rig.host->getConnectionTimeout(), 4000u);
    }
    EXPECT_EQ(got[0], profiles[0]); // 32 + 32 + 6
    EXPECT_EQ(got[1], profiles[1]); // 32 + 32, then the empty answer
    EXPECT_EQ(got[2], profiles[2]);
    EXPECT_TRUE(got[3].empty()) << "past the last profile";
}

TEST(AcwProfile, SilenceRepeatsTheRequestAndRestoresTheConnectionTimeout)
{
    AcwRig rig({}, kShort);
    rig.sim.setFaults(parseDiveFaultScript("cmd=8 silence times=0"));
    int ref = 0;
    ReadFirstProfile task(ref, rig.device.get());
    EXPECT_EQ(task.runTask(), TASK_RESULT_ERROR_TIMEOUT);
    // Repeated requests may still be arriving after the task returns, so the test polls for up to
    // two seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (rig.sim.requestCount(8) < 4 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(rig.sim.requestCount(8), 4u);
    // The task restores the time-out the rig set: 4000 * kShort / 100.
    EXPECT_EQ(rig.host->getConnectionTimeout(), 4000u * kShort / 100);
}

TEST(AcwProfile, AProfileLongerThanTheBufferFails)
{
    Sim::AcwSimConfig config;
    // A single profile longer than ReadProfile::kProfileSize.
    config.profileSizes = {8192 + 64};
    AcwRig rig(config);
    int ref = 0;
    ReadFirstProfile task(ref, rig.device.get());
    EXPECT_EQ(task.runTask(), TASK_RESULT_ERROR);
    Bytes out(ReadProfile::kProfileSize);
    // After the failure, getData still reports the full buffer size.
    EXPECT_EQ(task.getData(out.data(), 0), ReadProfile::kProfileSize);
}
