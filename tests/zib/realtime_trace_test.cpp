// The real-time trace of the watch's debug event log against the simulated watch through the
// family's watch class. The idle wait is replaced by a hook that counts the waits and changes
// the watch between reads, so no case depends on the clock.
#include "zib/RamCommands.h"

#include "tests/zib/ZibTestUtil.h"

#include "Common/DebugUtil.h"
#include "Device/Kestiva/Ostrel/OstrelDevice.h"
#include "tests/Device/NspDeviceRig.h"
#include "tests/sim/NspSimFaults.h"

#include <functional>
#include <sstream>

using namespace ZibTest;

namespace
{

class TraceTest : public FrontEndTest
{
  protected:
    DeviceTest::NspDeviceRig rig;
    std::shared_ptr<EndDevice> device;
    // Idle waits so far, and what the test does at each (by its number, from 1).
    int waits = 0;
    std::function<void(int)> onWait;

    void SetUp() override
    {
        FrontEndTest::SetUp();
        device = std::make_shared<OstrelDevice>(rig.host);
        makeCurrent(device);
        verbose_level = 0;
        setRealtimeTraceIdleWait([this](std::chrono::milliseconds wait) {
            EXPECT_EQ(wait, std::chrono::milliseconds(1000));
            ++waits;
            if (onWait)
                onWait(waits);
        });
    }
    void TearDown() override
    {
        setRealtimeTraceIdleWait({});
        verbose_level = 0;
        releaseDevices();
        device.reset();
        FrontEndTest::TearDown();
    }
    Sim::NspSimWatch& watch() { return rig.sim.device().watch(); }
    // The watch stops answering from the next read on: the port goes away.
    void loseWatch() { rig.sim.device().setFaults(Sim::parseFaultScript("id=10 sub=5 portloss times=0")); }
    int run(std::string& out)
    {
        testing::internal::CaptureStdout();
        const int r = realtimeTrace();
        out = testing::internal::GetCapturedStdout();
        return r;
    }
    static std::string framed(const Bytes& record)
    {
        std::string s{static_cast<char>(record.size() & 0xFF), static_cast<char>(record.size() >> 8)};
        return s + std::string(record.begin(), record.end());
    }
};

// Records come out in order, each as {u16 length, bytes}; silent reads print nothing and are
// each followed by one idle wait; a record that arrives after silence follows at once; the
// lost watch ends the trace with 0.
TEST_F(TraceTest, StreamsRecordsInOrderAndNothingWhileSilent)
{
    const Bytes first = pattern(5, 1), second = pattern(300, 2), third = pattern(1024, 3);
    watch().queueEventLogRecords({first, second});
    std::vector<std::size_t> readsAtWait;
    onWait = [&](int n) {
        readsAtWait.push_back(watch().eventLogRequests());
        if (n == 2)
            watch().queueEventLogRecords({third});
        if (n == 4)
            loseWatch();
    };
    std::string out;
    EXPECT_EQ(run(out), 0);
    EXPECT_EQ(out, framed(first) + framed(second) + framed(third));
    // Reads: first, second, silent (wait 1), silent (wait 2), third, silent (3), silent (4), lost.
    EXPECT_EQ(readsAtWait, (std::vector<std::size_t>{3, 4, 6, 7}));
    EXPECT_EQ(waits, 4);
}

TEST_F(TraceTest, VerboseWritesADumpUnlessQuiet)
{
    const Bytes record = pattern(20, 4);
    std::ostringstream dump;
    Util::streamDumpHex(dump, record.data(), 20, 0);
    struct Case {
        int quiet;
        std::string want;
    } cases[] = {{0, "Received 20 bytes of event log data: \n" + dump.str()}, {1, ""}};
    for (const Case& c : cases) {
        quiet = c.quiet;
        verbose_level = 1;
        watch().queueEventLogRecords({record});
        onWait = [&](int) { rig.sim.device().setFaults(Sim::parseFaultScript("id=10 sub=5 error=failed")); };
        std::string out;
        EXPECT_EQ(run(out), 0);
        EXPECT_EQ(out, c.want) << c.quiet;
        rig.sim.device().setFaults({});
    }
}

TEST_F(TraceTest, DeviceOfAnotherFamilyIsRefused)
{
    makeCurrent(std::make_shared<DeviceTest::TestNspDevice>(rig.host, false));
    std::string out;
    EXPECT_EQ(run(out), -1);
    EXPECT_EQ(watch().eventLogRequests(), 0u);
    EXPECT_EQ(waits, 0);
}

} // namespace
