// Handle generator, callback records, BLE port descriptions and the port's forwarding.
#include "Duraridev/Port/BLE/BleHandles.h"
#include "Duraridev/Port/BLE/BtPort.h"

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <set>
#include <thread>
#include <vector>

using namespace Duraridev;

// The test expects the shared generator's first two calls to give 1 and 2, so it depends on
// nothing else in this process having drawn from it before.
TEST(BleHandleGenerator, StartsAtOneAndCounts)
{
    auto& gen = HandleGenerator::sharedInstance();
    EXPECT_EQ(&gen, &HandleGenerator::sharedInstance());
    EXPECT_EQ(gen.generate(), 1);
    EXPECT_EQ(gen.generate(), 2);
}

TEST(BleHandleGenerator, WrapsToOneAfterLargestIntWithoutOverflow)
{
    HandleGenerator gen;
    // With INT_MAX as the next value, that value is handed out once and the next handle becomes 1
    // rather than running past the largest int.
    gen.setNextHandle(INT_MAX);
    EXPECT_EQ(gen.generate(), INT_MAX);
    EXPECT_EQ(gen.nextHandle(), 1);
    EXPECT_EQ(gen.generate(), 1);
    // A value that is no handle is never handed out.
    gen.setNextHandle(-5);
    // After the -5 seed, the generator restarts at 1 and counts on to 2.
    EXPECT_EQ(gen.generate(), 1);
    EXPECT_EQ(gen.generate(), 2);
}

TEST(BleHandleGenerator, ConcurrentCallersGetDistinctHandlesWithoutGaps)
{
    HandleGenerator gen;
    // There are 4 threads of 500 calls each. The set of all 2000 results must hold 2000 distinct
    // values running from 1 to 2000, and only a sequence with no duplicates and no gaps satisfies
    // all three checks.
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::vector<int>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                got[t].push_back(gen.generate());
        });
    for (auto& t : threads)
        t.join();
    std::set<int> all;
    for (const auto& v : got)
        all.insert(v.begin(), v.end());
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_EQ(*all.begin(), 1);
    EXPECT_EQ(*all.rbegin(), kThreads * kEach);
}

namespace
{
// These do-nothing functions only have to match the signatures of the plain and device callback
// records, so that the records see a non-null callback.
void noop(void*) {}
void noopDevice(void*, int, const std::string&, const std::string&, int, const std::vector<std::uint8_t>&) {}
} // namespace

TEST(BleCallbackRecords, ValidOnlyWithACallback)
{
    // A default record is invalid. Setting the callback alone makes it valid.
    CallbackData data;
    EXPECT_FALSE(data.isValid());
    data.setCallback(&noop);
    EXPECT_TRUE(data.isValid()); // user data may stay none
    EXPECT_EQ(data.udata(), nullptr);
    CallbackDevice device;
    EXPECT_FALSE(device.isValid());
    device.setCallback(&noopDevice);
    EXPECT_TRUE(device.isValid());
}

TEST(BtPortInfo, ComparesTypeAndHandle)
{
    // Two port descriptions compare equal only when both port type and handle match. copyTo copies
    // both, so the copy then compares equal to the source and reports handle 3.
    BtPortInfo a(PORT_TYPE_BLE_CENTRAL, 3);
    EXPECT_TRUE(a.compare(&a));
    BtPortInfo otherType(PORT_TYPE_BLE_PERIPHERAL, 3);
    BtPortInfo otherHandle(PORT_TYPE_BLE_CENTRAL, 4);
    EXPECT_FALSE(a.compare(&otherType));
    EXPECT_FALSE(a.compare(&otherHandle));
    EXPECT_FALSE(a == otherHandle);
    BtPortInfo copy(PORT_TYPE_UNKNOWN, -1);
    a.copyTo(copy);
    EXPECT_TRUE(copy.compare(&a));
    EXPECT_EQ(copy.getDeviceHandle(), 3);
}

TEST(BtPortInfo, MatchTreeNamesTheRole)
{
    // The "type" key of the match tree is "central" for the central type and also for the serial
    // type, and "peripheral" only for the peripheral type.
    for (auto [type, expected] :
         {std::pair{PORT_TYPE_BLE_CENTRAL, "central"}, std::pair{PORT_TYPE_BLE_PERIPHERAL, "peripheral"},
          std::pair{PORT_TYPE_SERIAL, "central"}}) {
        boost::property_tree::ptree tree;
        BtPortInfo(type, 1).createMatchTree(tree);
        EXPECT_EQ(tree.get<std::string>("type"), expected);
    }
}

namespace
{
// Records what the port forwards.
class RecordingHost : public BtPortHost
{
  public:
    // This host logs the handle of every call the port forwards. read and isAlive report failure
    // and write reports the full length, so the test can see those results reach the caller
    // unchanged.
    RecordingHost() : BtPortHost(PORT_TYPE_BLE_CENTRAL) {}
    void getAvailablePorts(PortInfoArray&) override {}
    bool openDevice(int handle) override
    {
        opened.push_back(handle);
        return openResult;
    }
    void closeDevice(int handle) override { closed.push_back(handle); }
    bool write(int handle, const std::uint8_t*, std::uint32_t length, std::uint32_t* written) override
    {
        lastHandle = handle;
        if (written)
            *written = length;
        return true;
    }
    bool read(int handle, std::uint8_t*, std::uint32_t, std::uint32_t* received) override
    {
        lastHandle = handle;
        *received = 0;
        return false;
    }
    bool isAlive(int handle) override
    {
        lastHandle = handle;
        return false;
    }
    void setDataAvailableCallback(int handle, void (*cb)(void*), void* user) override
    {
        // Each entry stores whether a callback was given rather than the pointer. A later clearing
        // call therefore shows up as an entry with set false.
        callbacks.push_back({handle, cb != nullptr, user});
    }

    struct Cb {
        int handle;
        bool set;
        void* user;
    };
    std::vector<int> opened, closed;
    std::vector<Cb> callbacks;
    int lastHandle = 0;
    // openResult lets a test make openDevice fail; the tests shown leave it true.
    bool openResult = true;
};
} // namespace

TEST(BtPort, ForwardsEveryOperationWithItsHandle)
{
    RecordingHost host;
    BtPortInfo info(PORT_TYPE_BLE_CENTRAL, 9);
    // The port is built from the description with handle 9. Every later call on it is expected to
    // reach the host with that handle.
    auto port = host.createPort(&info);
    ASSERT_TRUE(port);
    EXPECT_STREQ(port->getName(), "Bluetooth (LE)");
    EXPECT_TRUE(port->isDataEventingSupported());
    EXPECT_TRUE(port->configure());
    EXPECT_TRUE(port->open());
    EXPECT_EQ(host.opened, std::vector<int>{9});
    std::uint8_t byte = 1;
    std::uint32_t n = 0;
    EXPECT_TRUE(port->write(&byte, 1, &n));
    EXPECT_EQ(n, 1u);
    EXPECT_FALSE(port->read(&byte, 1, &n));
    EXPECT_FALSE(port->isAlive());
    EXPECT_EQ(host.lastHandle, 9);
    int user = 0;
    port->setDataAvailableCallback(&noop, &user);
    // deletePort closes handle 9 once. Dropping the last reference then runs the port's
    // destructor, which registers a null callback for the handle and produces the second callbacks
    // entry.
    host.deletePort(port);
    EXPECT_EQ(host.closed, std::vector<int>{9}); // exactly once
    port.reset();
    ASSERT_EQ(host.callbacks.size(), 2u);
    EXPECT_TRUE(host.callbacks[0].set);
    EXPECT_EQ(host.callbacks[0].user, &user);
    EXPECT_FALSE(host.callbacks[1].set); // the destructor drops the handle's callback
    EXPECT_EQ(host.callbacks[1].user, nullptr);
}

TEST(BtPort, DestroyingAPortWithoutCallbackStillClearsIt)
{
    RecordingHost host;
    BtPortInfo info(PORT_TYPE_BLE_PERIPHERAL, 4);
    // A port destroyed without ever having a callback set still clears one, giving a single entry
    // with set false for handle 4.
    host.createPort(&info).reset();
    ASSERT_EQ(host.callbacks.size(), 1u);
    EXPECT_EQ(host.callbacks[0].handle, 4);
    EXPECT_FALSE(host.callbacks[0].set);
    EXPECT_TRUE(host.isEventingSupported());
}
