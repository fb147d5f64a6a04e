// Device waiting and the found and lost callbacks, with in-memory devices.
#include "tests/zib/ZibTestUtil.h"

#include <csignal>
#include <thread>

using namespace ZibTest;

namespace
{

class DeviceWaitTest : public FrontEndTest
{
};

// Builds an in-memory device with the given serial. Protocol 4 prints as PROTOCOL_NSP, and the
// family defaults to "Test".
std::shared_ptr<MemoryDevice> makeDevice(const std::string& serial, int protocol = 4,
                                         const std::string& family = "Test")
{
    auto d = std::make_shared<MemoryDevice>(family, protocol);
    d->serial = serial;
    return d;
}

// Counts calls of the cancel action that the SIGINT test installs.
std::atomic<int> s_cancels{0};
void recordCancel()
{
    ++s_cancels;
}

TEST_F(DeviceWaitTest, CurrentDeviceReturnsAtOnceWithoutMessageOrProtocolCheck)
{
    makeCurrent(makeDevice("A", 4));
    testing::internal::CaptureStdout();
    // 5 asks for PROTOCOL_ZAR and the device uses 4, yet the current device is returned with no
    // check and no message.
    EXPECT_TRUE(waitForEndDevice(5));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(DeviceWaitTest, OldestFoundDeviceBecomesCurrentAndTheOtherStaysListed)
{
    auto a = makeDevice("A");
    auto b = makeDevice("B");
    deviceFoundCB(nullptr, a);
    deviceFoundCB(nullptr, b);
    testing::internal::CaptureStdout();
    // With 0 the protocol-4 device is accepted. The first-found device is taken and the second
    // stays listed.
    EXPECT_TRUE(waitForEndDevice(0));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Waiting for device connect...\n");
    EXPECT_EQ(currentDevice(), a);
    ASSERT_EQ(mFoundDevices.size(), 1u);
    EXPECT_EQ(mFoundDevices.front(), b);
    // The current device goes away; the next wait takes the listed one.
    deviceLostCB(nullptr, a);
    // Losing the current device clears it. B is still listed, so the next wait takes it without
    // waiting.
    EXPECT_EQ(currentDevice(), nullptr);
    quiet = 1;
    EXPECT_TRUE(waitForEndDevice(0));
    EXPECT_EQ(currentDevice(), b);
}

TEST_F(DeviceWaitTest, ProtocolMismatchIsReportedAndTheDeviceStaysCurrent)
{
    auto nsp = makeDevice("A", 4);
    deviceFoundCB(nullptr, nsp);
    testing::internal::CaptureStdout();
    // The found device becomes current before the protocol check fails, and it stays current
    // afterwards.
    EXPECT_FALSE(waitForEndDevice(5));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Waiting for device connect...\n"
              "Failed: command requires device protocol PROTOCOL_ZAR, device uses PROTOCOL_NSP\n");
    EXPECT_EQ(currentDevice(), nsp);
}

TEST_F(DeviceWaitTest, WaitForSerialTakesTheMatchAndClearsItsFlagOnReturn)
{
    auto a = makeDevice("AAA");
    auto b = makeDevice("BBB");
    auto current = makeDevice("CUR");
    makeCurrent(current);
    deviceFoundCB(nullptr, a);
    deviceFoundCB(nullptr, b);
    testing::internal::CaptureStdout();
    std::string serial = "BBB";
    // The match is taken from the list ahead of the older A and replaces the current device.
    EXPECT_TRUE(waitForEndDevice(serial));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Waiting for device BBB to connect...\n");
    EXPECT_EQ(currentDevice(), b);
    ASSERT_EQ(mFoundDevices.size(), 1u);
    EXPECT_EQ(mFoundDevices.front(), a);
    // Once the wait has returned, the loss of the device it found is seen again.
    EXPECT_FALSE(waitForSpecific.load());
    // Because the flag is down again, this loss clears the current device.
    deviceLostCB(nullptr, b);
    EXPECT_EQ(currentDevice(), nullptr);
}

TEST_F(DeviceWaitTest, LossesDuringTheSerialWaitAreIgnored)
{
    auto other = makeDevice("OTHER");
    auto wanted = makeDevice("WANTED");
    makeCurrent(other);
    std::thread discovery([&] {
        // The flag is set before the wait's first poll.
        while (!waitForSpecific)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        deviceLostCB(nullptr, other); // ignored: the wait is running
        deviceFoundCB(nullptr, wanted);
    });
    quiet = 1;
    std::string serial = "WANTED";
    // Returns only once the wanted serial appears. The loss of the current device meanwhile has no
    // effect.
    EXPECT_TRUE(waitForEndDevice(serial));
    discovery.join();
    EXPECT_EQ(currentDevice(), wanted);
}

TEST_F(DeviceWaitTest, CurrentDeviceStaysAliveForTheCommandAfterItIsLost)
{
    auto d = makeDevice("A");
    std::weak_ptr<MemoryDevice> watch = d;
    deviceFoundCB(nullptr, d);
    // From here on, the found list holds the only reference.
    d.reset();
    quiet = 1;
    ASSERT_TRUE(waitForEndDevice(0));
    std::shared_ptr<EndDevice> held = currentDevice();
    // Lost while a command still holds it: currentDevice() becomes null, but the held pointer
    // keeps the device alive and usable.
    deviceLostCB(nullptr, held);
    EXPECT_EQ(currentDevice(), nullptr);
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(held->getSerialNumber(), "A");
    held.reset();
    // Releasing the last holder frees the device, so neither the list nor the current-device slot
    // kept a reference.
    EXPECT_TRUE(watch.expired());
}

TEST_F(DeviceWaitTest, UnknownLossChangesNothing)
{
    auto a = makeDevice("A");
    auto b = makeDevice("B");
    makeCurrent(a);
    deviceFoundCB(nullptr, b);
    // A device that is neither current nor listed.
    deviceLostCB(nullptr, makeDevice("X"));
    EXPECT_EQ(currentDevice(), a);
    EXPECT_EQ(mFoundDevices.size(), 1u);
}

TEST_F(DeviceWaitTest, DeviceChecksPrintTheirMessages)
{
    struct Case {
        bool family;
        std::string wanted;
        std::string command;
        bool ok;
        std::string output;
    };
    // "MemWatch" is the name the in-memory device matches. An empty command name is simply left
    // out of the message.
    const Case cases[] = {
        {false, "MemWatch", "cmd", true, ""},
        {false, "Other", "cmd", false, "Error: cmd supported only for device Other\n"},
        {false, "Other", "", false, "Error: supported only for device Other\n"},
        {true, "Test", "x", true, ""},
        {true, "Kestiva", "getRamValue", false,
         "Error: getRamValue supported only for device family Kestiva\n"},
    };
    makeCurrent(makeDevice("A"));
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        const bool ok =
            c.family ? requireDeviceFamily(c.wanted, c.command) : requireDevice(c.wanted, c.command);
        EXPECT_EQ(ok, c.ok) << c.wanted;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output) << c.wanted;
    }
    // With no current device, even the matching family fails and prints its message.
    releaseDevices();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(requireDeviceFamily("Test", "x"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: x supported only for device family Test\n");
}

TEST_F(DeviceWaitTest, ProtocolNames)
{
    EXPECT_STREQ(getProtocolName(4), "PROTOCOL_NSP");
    EXPECT_STREQ(getProtocolName(5), "PROTOCOL_ZAR");
    EXPECT_STREQ(getProtocolName(6), "Unknown");
    EXPECT_STREQ(getProtocolName(0), "Unknown");
}

TEST_F(DeviceWaitTest, FakeSerialIsAppliedOrRefusedAndTheDeviceListedEitherWay)
{
    fakeDeviceSerial = "FAKE123";
    testing::internal::CaptureStdout();
    deviceFoundCB(nullptr, makeDevice("A"));
    // 17 characters are refused and 7 are accepted. The refused device keeps its own serial and is
    // listed anyway.
    fakeDeviceSerial = std::string(17, 'F');
    deviceFoundCB(nullptr, makeDevice("B"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Fake serial used: FAKE123\n"
              "Error: fake serial too long or not supported by end device type.\n");
    ASSERT_EQ(mFoundDevices.size(), 2u);
    EXPECT_EQ(mFoundDevices.front()->getSerialNumber(), "FAKE123");
    EXPECT_EQ(mFoundDevices.back()->getSerialNumber(), "B");
}

// SIGINT during a wait only sets the flag; the waiting thread runs the cancel action (here a
// recorder instead of the process exit) and the default signal action is back afterwards.
TEST_F(DeviceWaitTest, SigintCancelsTheWaitFromTheWaitingThread)
{
    // The recorder replaces the process exit so the test can continue after the signal.
    setCancelAction(&recordCancel);
    std::thread interrupter([] {
        awaitSigintHandler();
        std::raise(SIGINT);
    });
    testing::internal::CaptureStdout();
    // The cancelled wait returns false and sets userCancelled.
    EXPECT_FALSE(waitForEndDevice(0));
    interrupter.join();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(s_cancels.load(), 1);
    EXPECT_TRUE(userCancelled.load());
    struct sigaction action {
    };
    // Reading the SIGINT action shows the default is back once the wait has ended.
    sigaction(SIGINT, nullptr, &action);
    EXPECT_EQ(action.sa_handler, SIG_DFL);
}

TEST_F(DeviceWaitTest, DefaultCancelPrintsCancelledAndExitsWithMinusOne)
{
    // The wait runs in a child process because the default action exits. 255 is -1 as an 8-bit
    // exit status.
    EXPECT_EXIT(
        {
            std::thread interrupter([] {
                awaitSigintHandler();
                std::raise(SIGINT);
            });
            interrupter.detach();
            waitForEndDevice(0);
        },
        testing::ExitedWithCode(255), "");
}

TEST_F(DeviceWaitTest, DisconnectWaitEndsWhenTheCurrentDeviceIsLost)
{
    // With no current device, the disconnect wait returns at once.
    EXPECT_TRUE(waitForDeviceDisconnect());
    auto d = makeDevice("A");
    makeCurrent(d);
    // The loss arrives from another thread 30 ms later and ends the wait.
    std::thread discovery([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        deviceLostCB(nullptr, d);
    });
    EXPECT_TRUE(waitForDeviceDisconnect());
    discovery.join();
}

} // namespace
