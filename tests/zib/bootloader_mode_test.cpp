// The boot-loader command against the NSP simulator (a plain device and the watch platform) and
// the ZAR simulator: the switch is repeated until the device is back in its boot loader, within
// the tries and the total time, on a clock the test controls.
#include "zib/BootloaderMode.h"

#include "tests/zib/CommandTestUtil.h"
#include "tests/zib/ZibTestUtil.h"

#include "tests/Device/Kestiva/WatchRig.h"
#include "tests/Device/NspDeviceRig.h"
#include "tests/sim/DiveSimRig.h"
#include "tests/sim/NspSimFaults.h"

#include <boost/property_tree/ptree.hpp>

using namespace ZibTest;

namespace
{

class BootloaderTest : public FrontEndTest
{
  protected:
    void SetUp() override
    {
        FrontEndTest::SetUp();
        setBslClock([this] { return now; });
    }
    void TearDown() override
    {
        setBslClock({});
        setBslDisconnectPause({});
        setBslPeripheralLink({});
        connectDeviceID.clear();
        FrontEndTest::TearDown();
    }
    // Lists `device` as found, as the device manager does when a device comes back.
    static void comesBack(std::shared_ptr<EndDevice> device)
    {
        std::lock_guard<std::mutex> lock(deviceMutex);
        mFoundDevices.push_back(std::move(device));
    }
    double now = 0;
};

TEST_F(BootloaderTest, NspDeviceBackAfterTheFirstSwitch)
{
    DeviceTest::NspDeviceRig rig;
    makeCurrent(std::shared_ptr<EndDevice>(rig.device()));
    auto back = std::shared_ptr<EndDevice>(rig.device());
    comesBack(back);
    const Captured c = runCaptured([] { return do_bsl(5, 120); });
    ASSERT_EQ(c.result, 0) << c.out;
    EXPECT_EQ(c.out,
              "Booting device to BSL mode...\nWaiting for device SIM0000012345 to connect...\nDone.\n");
    EXPECT_EQ(rig.sim.device().requestCount(2, 2), 1u);
    EXPECT_EQ(currentDevice(), back);
}

TEST_F(BootloaderTest, TriesAndTimeRunOut)
{
    DeviceTest::NspDeviceRig rig;
    makeCurrent(std::shared_ptr<EndDevice>(rig.device()));
    rig.sim.device().setFaults(Sim::parseFaultScript("id=2 sub=2 error=failed times=0"));
    Captured c = runCaptured([] { return do_bsl(5, 120); });
    EXPECT_EQ(c.result, -1);
    std::string expected = "Booting device to BSL mode...\n";
    for (int i = 1; i <= 5; ++i)
        expected += "Timeout. Tries: " + std::to_string(i) + " / 5 Total time: 0 s / 120 s\n";
    EXPECT_EQ(c.out, expected + "\nError: TASK_RESULT_ERROR\n\n");
    // Each try sends the switch once (the task's own retries aside, the device refuses at once).
    EXPECT_EQ(rig.sim.device().requestCount(2, 2), 5u);

    // The clock moves 40 s per reading: the second attempt would start at 120 s.
    rig.sim.device().clearRequests();
    setBslClock([this] { return now += 40; });
    c = runCaptured([] { return do_bsl(5, 120); });
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.out, "Booting device to BSL mode...\nTimeout. Tries: 1 / 5 Total time: 80 s / 120 s\n"
                     "\nError: TASK_RESULT_ERROR\n\n");
    EXPECT_EQ(rig.sim.device().requestCount(2, 2), 1u);

    // No try at all.
    quiet = 1;
    c = runCaptured([] { return do_bsl(0, 120); });
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.out, "");
    quiet = 0;
    c = runCaptured([] { return do_bsl(5, 0); });
    EXPECT_EQ(c.out, "Booting device to BSL mode...\n\nError: TASK_RESULT_NOT_DONE\n\n");
}

// A watch of the platform is in its boot loader only under an entry with "firmware.upload".
TEST_F(BootloaderTest, KestivaWatchBackWithoutTheUploadOptionIsSwitchedAgain)
{
    WatchTest::WatchRig watch;
    auto make = [&](bool upload) {
        auto device =
            std::make_shared<WatchTest::TestWatch>(watch.rig.host, 2 * KestivaDevice::kPMemAreaStart);
        boost::property_tree::ptree options;
        if (upload)
            options.put("firmware.upload", "");
        device->setOptionBlock(options);
        return device;
    };
    makeCurrent(make(false));
    comesBack(make(false));
    auto inBootLoader = make(true);
    comesBack(inBootLoader);
    watch.sim().clearRequests();
    const Captured c = runCaptured([] { return do_bsl(5, 120); });
    ASSERT_EQ(c.result, 0) << c.out;
    const std::string wait = "Waiting for device " + inBootLoader->getSerialNumber() + " to connect...\n";
    EXPECT_EQ(c.out, "Booting device to BSL mode...\n" + wait +
                         "Timeout. Tries: 1 / 5 Total time: 0 s / 120 s\n" + wait + "Done.\n");
    EXPECT_EQ(watch.sim().requestCount(2, 2), 2u);
    EXPECT_EQ(currentDevice(), inBootLoader);
}

TEST_F(BootloaderTest, PeripheralIsReconnectedBeforeTheWait)
{
    DeviceTest::NspDeviceRig rig;
    makeCurrent(std::shared_ptr<EndDevice>(rig.device()));
    connectDeviceID = "peripheral-7";
    int connectedChecks = 0, pauses = 0;
    std::vector<std::string> connects;
    setBslDisconnectPause([&] { ++pauses; });
    setBslPeripheralLink({[&] { return ++connectedChecks < 3; },
                          [&](const std::string& id, int seconds) {
                              connects.push_back(id + "/" + std::to_string(seconds));
                              comesBack(std::shared_ptr<EndDevice>(rig.device()));
                              return true;
                          }});
    const Captured c = runCaptured([] { return do_bsl(5, 120); });
    ASSERT_EQ(c.result, 0) << c.out;
    EXPECT_EQ(c.out, "Booting device to BSL mode...\nWaiting for peripheral to disconnect.\n"
                     "Reconnecting to peripheral peripheral-7\n"
                     "Waiting for device SIM0000012345 to connect...\nDone.\n");
    EXPECT_EQ(connectedChecks, 3);
    EXPECT_EQ(pauses, 2);
    EXPECT_EQ(connects, (std::vector<std::string>{"peripheral-7/0"}));

    // Without the device service the reconnection cannot happen: every attempt fails.
    setBslPeripheralLink({});
    const Captured d = runCaptured([] { return do_bsl(2, 120); });
    EXPECT_EQ(d.result, -1);
    EXPECT_EQ(d.out, "Booting device to BSL mode...\n"
                     "Error: no device service for peripheral peripheral-7\n"
                     "Timeout. Tries: 1 / 5 Total time: 0 s / 120 s\n"
                     "Error: no device service for peripheral peripheral-7\n"
                     "Timeout. Tries: 2 / 5 Total time: 0 s / 120 s\n"
                     "\nError: TASK_RESULT_ERROR_TIMEOUT\n\n");
}

TEST_F(BootloaderTest, DiveComputerGetsTheZarSwitchOnce)
{
    Sim::ZarRig rig;
    makeCurrent(borrowed(*rig.device));
    Captured c = runCaptured([] { return do_bsl(5, 120); });
    ASSERT_EQ(c.result, 0) << c.out;
    EXPECT_EQ(c.out, "Booting device to BSL mode...Done.\n");
    EXPECT_EQ(rig.sim.requestCount(17), 1u);

    // A device of another protocol gets no ZAR task.
    makeCurrent(std::make_shared<MemoryDevice>("Acw", 6));
    c = runCaptured([] { return do_bsl(5, 120); });
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(
        c.out,
        "Booting device to BSL mode...\nFailed: command requires device protocol PROTOCOL_ZAR, device uses "
        "Unknown\n");
}

} // namespace
