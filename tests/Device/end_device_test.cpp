// The end-device base: result texts and mappings, defaults of a fresh device, options, the
// summary tree, progress, and the answers of every operation a family does not provide.

#include "Device/EndDevice.h"
#include "Tasks/DeviceTask.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/property_tree/ptree.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace
{

// A device that relies on the base for everything but the abstract operations.
class PlainDevice : public EndDevice
{
  public:
    using EndDevice::EndDevice;
    // Only these five members are overridden; every other answer below comes from the EndDevice
    // base.
    bool queryDevice() override { return true; }
    std::string getName() override { return "PlainName"; }
    std::string getSerialNumber() override { return "SER1"; }
    std::string getClassName() override { return "PlainDevice"; }
    std::string getDeviceFamily() override { return "Plain"; }
};

// A device with a real serial of its own and version getters.
class VersionedDevice : public PlainDevice
{
  public:
    using PlainDevice::PlainDevice;
    bool getSoftwareVersion(int* a, int* b, int* c) override { return set(a, b, c, 2, 4, 17); }
    bool getHardwareVersion(int* a, int* b, int* c) override { return set(a, b, c, 1, 3, 0); }

  protected:
    // A value here makes the summary tree carry "realserial"; PlainDevice has none, and the key is
    // then absent.
    std::optional<std::string> getInfoTreeRealSerial() override { return std::string("REAL42"); }

  private:
    // Writes all three outputs and returns true. All three pointers must be non-null.
    static bool set(int* a, int* b, int* c, int x, int y, int z)
    {
        *a = x;
        *b = y;
        *c = z;
        return true;
    }
};

// Only values 0 to -10 have names; -11 and 1 fall to "UNKNOWN" with status 500. NOT_SUPPORTED and
// NOT_IMPLEMENTED share 501, and three distinct errors share 500.
TEST(DeviceResultTest, TextsAndStatusNumbers)
{
    struct Row {
        int value;
        const char* text;
        std::uint16_t status;
    };
    const std::vector<Row> rows = {
        {0, "DEVICE_RESULT_OK", 200},
        {-1, "DEVICE_RESULT_NOT_SUPPORTED", 501},
        {-2, "DEVICE_RESULT_ERROR_INVALID_LOGIN", 401},
        {-3, "DEVICE_RESULT_ERROR_TIMEOUT", 408},
        {-4, "DEVICE_RESULT_ERROR", 500},
        {-5, "DEVICE_RESULT_DEVICE_LOST", 503},
        {-6, "DEVICE_RESULT_NOT_IMPLEMENTED", 501},
        {-7, "DEVICE_RESULT_NOT_VALID_DATA", 400},
        {-8, "DEVICE_RESULT_NOT_DONE", 500},
        {-9, "DEVICE_RESULT_PROTOCOL_ERROR", 500},
        {-10, "DEVICE_RESULT_PORT_ERROR", 500},
        {-11, "UNKNOWN", 500},
        {1, "UNKNOWN", 500},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value);
        const auto result = static_cast<DeviceResult>(row.value);
        EXPECT_STREQ(EndDevice::getResultStr(result), row.text);
        EXPECT_EQ(EndDevice::deviceResultToStatusCode(result), row.status);
    }
}

// The status follows the mapped device result, for example task -2 gives TIMEOUT and then 408.
// Task values outside 0 to -8, such as 7 and -9, become DEVICE_RESULT_ERROR and 500.
TEST(DeviceResultTest, TaskResultMapping)
{
    struct Row {
        int task;
        DeviceResult device;
        std::uint16_t status;
    };
    const std::vector<Row> rows = {
        {0, DEVICE_RESULT_OK, 200},
        {-1, DEVICE_RESULT_ERROR, 500},
        {-2, DEVICE_RESULT_ERROR_TIMEOUT, 408},
        {-3, DEVICE_RESULT_DEVICE_LOST, 503},
        {-4, DEVICE_RESULT_PROTOCOL_ERROR, 500},
        {-5, DEVICE_RESULT_NOT_DONE, 500},
        {-6, DEVICE_RESULT_NOT_SUPPORTED, 501},
        // The port was lost while the task waited: a lost port is a lost device.
        {-7, DEVICE_RESULT_DEVICE_LOST, 503},
        {-8, DEVICE_RESULT_NOT_IMPLEMENTED, 501},
        {7, DEVICE_RESULT_ERROR, 500},
        {-9, DEVICE_RESULT_ERROR, 500},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.task);
        const auto task = static_cast<Task::TaskResult>(row.task);
        EXPECT_EQ(EndDevice::taskResultToDeviceResult(task), row.device);
        EXPECT_EQ(EndDevice::taskResultToStatusCode(task), row.status);
    }
}

// The constructor given nullptr reports "unknown device" as its friendly name, while the default
// constructor leaves it empty. Both fall back to getName for the model and both use a packet
// length of 1024. A fresh device counts as valid and real but not alive.
TEST(EndDeviceTest, FreshDeviceDefaults)
{
    PlainDevice device(nullptr);
    EXPECT_EQ(device.getFriendlyName(), "unknown device");
    EXPECT_EQ(device.getModel(), "PlainName");
    EXPECT_EQ(device.getProgress(), 0.0f);
    EXPECT_EQ(device.getMaxPacketDataLength(), 1024u);
    EXPECT_TRUE(device.getOptionBlock().empty());
    EXPECT_TRUE(device.getDeviceTree().empty());
    EXPECT_EQ(device.getProtocol(), 0);
    EXPECT_TRUE(device.isValid());
    EXPECT_FALSE(device.isAlive());
    EXPECT_TRUE(device.isRealDevice());

    PlainDevice offline;
    EXPECT_EQ(offline.getFriendlyName(), "");
    EXPECT_EQ(offline.getModel(), "PlainName");
    EXPECT_EQ(offline.getMaxPacketDataLength(), 1024u);
    EXPECT_FALSE(offline.getHost());
}

// An empty model is treated as unset, so getModel goes back to getName.
TEST(EndDeviceTest, ModelFallsBackToNameWhenEmpty)
{
    PlainDevice device(nullptr);
    device.setModel("Model X");
    EXPECT_EQ(device.getModel(), "Model X");
    device.setModel("");
    EXPECT_EQ(device.getModel(), "PlainName");
}

TEST(EndDeviceTest, Options)
{
    PlainDevice device(nullptr);
    EXPECT_FALSE(device.hasOption("legacy"));
    EXPECT_EQ(device.getOption("legacy"), "");

    boost::property_tree::ptree options;
    options.put("legacy.use_dump_read", "true");
    options.put("custommodeconfig.rulestoresize", "4096");
    device.setOptionBlock(options);
    options.put("later", "x"); // the device keeps its own copy

    // hasOption is true for an inner node such as "legacy", whose own value is empty. Missing
    // paths give false and "". "later" shows that setOptionBlock stored a copy.
    struct Row {
        const char* path;
        bool has;
        const char* value;
    };
    const std::vector<Row> rows = {
        {"legacy.use_dump_read", true, "true"},
        {"legacy", true, ""}, // a subtree counts
        {"custommodeconfig.rulestoresize", true, "4096"},
        {"missing", false, ""},
        {"legacy.missing", false, ""},
        {"later", false, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(device.hasOption(row.path), row.has);
        EXPECT_EQ(device.getOption(row.path), row.value);
    }
}

// Getters that return false yield "0.0.0" for each version entry. Without a real serial the key is
// left out entirely, and the order of the top-level keys is fixed.
TEST(EndDeviceTest, SummaryTree)
{
    PlainDevice plain(nullptr);
    plain.setFriendlyName("Watch on USB");
    const auto tree = plain.getDeviceInfoTree();
    EXPECT_EQ(tree.get<std::string>("name"), "Watch on USB");
    EXPECT_EQ(tree.get<std::string>("model"), "PlainName");
    EXPECT_EQ(tree.get<std::string>("serial"), "SER1");
    EXPECT_EQ(tree.get<std::string>("realname"), "PlainName");
    EXPECT_FALSE(tree.get_child_optional("realserial"));
    EXPECT_EQ(tree.get<std::string>("version.software"), "0.0.0");
    EXPECT_EQ(tree.get<std::string>("version.hardware"), "0.0.0");
    EXPECT_EQ(tree.get<std::string>("version.bsl"), "0.0.0");
    // Keys in the order the library's index expects them.
    std::vector<std::string> keys;
    for (const auto& child : tree)
        keys.push_back(child.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "model", "serial", "realname", "version"}));

    // The three getters share one set of integers: the boot-loader getter, which writes
    // nothing here, repeats the hardware version.
    VersionedDevice versioned(nullptr);
    // Software and hardware come from VersionedDevice's own getters.
    const auto vtree = versioned.getDeviceInfoTree();
    EXPECT_EQ(vtree.get<std::string>("realserial"), "REAL42");
    EXPECT_EQ(vtree.get<std::string>("version.software"), "2.4.17");
    EXPECT_EQ(vtree.get<std::string>("version.hardware"), "1.3.0");
    EXPECT_EQ(vtree.get<std::string>("version.bsl"), "1.3.0");
}

// Counts calls to the client callback. It stays 0 below, which shows progressCB does not forward
// to it.
int s_clientCalls = 0;
void clientCallback(void*, Task::DeviceTask*, float)
{
    ++s_clientCalls;
}

// progressCB takes the device as its context and sets the progress on that device alone; b keeps
// 0.
TEST(EndDeviceTest, ProgressCallbackChangesOnlyItsDevice)
{
    PlainDevice a(nullptr);
    PlainDevice b(nullptr);
    a.setProgressCB(&clientCallback, nullptr);
    EndDevice::progressCB(&a, nullptr, 0.25f);
    EXPECT_FLOAT_EQ(a.getProgress(), 0.25f);
    EXPECT_FLOAT_EQ(b.getProgress(), 0.0f);
    EXPECT_EQ(s_clientCalls, 0);
    // resetProgress puts the progress back to 0.
    a.resetProgress();
    EXPECT_FLOAT_EQ(a.getProgress(), 0.0f);
}

// Clock, memory, display and login operations answer NOT_SUPPORTED, while load, save, plan and
// history operations answer NOT_IMPLEMENTED. Each answers without writing to its arguments.
TEST(EndDeviceTest, UnprovidedOperationsAnswerAtOnceAndTouchNothing)
{
    PlainDevice d(nullptr);
    std::uint8_t buffer[4] = {1, 2, 3, 4};
    boost::property_tree::ptree tree;
    tree.put("keep", "me");
    boost::gregorian::date date(2020, 1, 2);
    boost::posix_time::time_duration time(1, 2, 3);
    const boost::posix_time::ptime now(date, time);
    bool ok = true;
    std::uint32_t code = 77;

    struct Row {
        const char* name;
        std::function<DeviceResult()> call;
        DeviceResult expected;
    };
    const std::vector<Row> rows = {
        {"getDate", [&] { return d.getDate(date); }, DEVICE_RESULT_NOT_SUPPORTED},
        {"setDate", [&] { return d.setDate(date); }, DEVICE_RESULT_NOT_SUPPORTED},
        {"getTime", [&] { return d.getTime(time); }, DEVICE_RESULT_NOT_SUPPORTED},
        {"setTime", [&] { return d.setTime(time); }, DEVICE_RESULT_NOT_SUPPORTED},
        {"setDateAndTime", [&] { return d.setDateAndTime(date, time); }, DEVICE_RESULT_NOT_SUPPORTED},
        {"setDateAndTime(ptime)", [&] { return d.setDateAndTime(now, now); }, DEVICE_RESULT_NOT_SUPPORTED},
        {"login", [&] { return d.login(); }, DEVICE_RESULT_NOT_SUPPORTED},
        {"logout", [&] { return d.logout(); }, DEVICE_RESULT_NOT_SUPPORTED},
        {"readRam", [&] { return d.readRam(0, buffer, 4); }, DEVICE_RESULT_NOT_SUPPORTED},
        {"readFlash", [&] { return d.readFlash(0, buffer, 4); }, DEVICE_RESULT_NOT_SUPPORTED},
        {"readExtFlash", [&] { return d.readExtFlash(0, buffer, 4); }, DEVICE_RESULT_NOT_SUPPORTED},
        {"readEeprom", [&] { return d.readEeprom(0, buffer, 4); }, DEVICE_RESULT_NOT_SUPPORTED},
        {"writeEeprom", [&] { return d.writeEeprom(0, buffer, 4); }, DEVICE_RESULT_NOT_SUPPORTED},
        {"writeExtFlash", [&] { return d.writeExtFlash(0, buffer, 4); }, DEVICE_RESULT_NOT_SUPPORTED},
        {"eraseExtFlash", [&] { return d.eraseExtFlash(0, 4); }, DEVICE_RESULT_NOT_SUPPORTED},
        {"setExtFlash", [&] { return d.setExtFlash(buffer, 4); }, DEVICE_RESULT_NOT_SUPPORTED},
        {"captureDisplay", [&] { return d.captureDisplay(); }, DEVICE_RESULT_NOT_SUPPORTED},
        {"releaseDisplay", [&] { return d.releaseDisplay(); }, DEVICE_RESULT_NOT_SUPPORTED},
        {"setDisplay", [&] { return d.setDisplay(0, 0, 2, 2, buffer); }, DEVICE_RESULT_NOT_SUPPORTED},
        {"reverseDisplay", [&] { return d.reverseDisplay(); }, DEVICE_RESULT_NOT_SUPPORTED},
        {"loadSettings", [&] { return d.loadSettings(tree); }, DEVICE_RESULT_NOT_IMPLEMENTED},
        {"saveSettings", [&] { return d.saveSettings(tree); }, DEVICE_RESULT_NOT_IMPLEMENTED},
        {"loadDevice", [&] { return d.loadDevice(); }, DEVICE_RESULT_NOT_IMPLEMENTED},
        {"loadEventLogs", [&] { return d.loadEventLogs(); }, DEVICE_RESULT_NOT_IMPLEMENTED},
        {"loadRndLogs", [&] { return d.loadRndLogs(); }, DEVICE_RESULT_NOT_IMPLEMENTED},
        {"loadDiveLogs", [&] { return d.loadDiveLogs(); }, DEVICE_RESULT_NOT_IMPLEMENTED},
        {"saveDevice", [&] { return d.saveDevice(); }, DEVICE_RESULT_NOT_IMPLEMENTED},
        {"appStatus", [&] { return d.appStatus(ok, code); }, DEVICE_RESULT_NOT_IMPLEMENTED},
        {"loadPlans", [&] { return d.loadPlans(tree); }, DEVICE_RESULT_NOT_IMPLEMENTED},
        {"savePlans", [&] { return d.savePlans(tree); }, DEVICE_RESULT_NOT_IMPLEMENTED},
        {"loadHistory", [&] { return d.loadHistory(tree); }, DEVICE_RESULT_NOT_IMPLEMENTED},
        {"resetHistory", [&] { return d.resetHistory(); }, DEVICE_RESULT_NOT_IMPLEMENTED},
        {"clearFreeDiveHistory", [&] { return d.clearFreeDiveHistory(); }, DEVICE_RESULT_NOT_IMPLEMENTED},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.call(), row.expected);
    }
    // The first and last buffer bytes, the tree size, the date, the time, ok and code all still
    // hold their starting values after every call.
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[3], 4);
    EXPECT_EQ(tree.size(), 1u);
    EXPECT_EQ(date, boost::gregorian::date(2020, 1, 2));
    EXPECT_EQ(time, boost::posix_time::time_duration(1, 2, 3));
    EXPECT_TRUE(ok);
    EXPECT_EQ(code, 77u);

    // The three version getters return false and leave the outputs alone, so major is still -1.
    int major = -1, minor = -1, patch = -1;
    EXPECT_FALSE(d.getSoftwareVersion(&major, &minor, &patch));
    EXPECT_FALSE(d.getHardwareVersion(&major, &minor, &patch));
    EXPECT_FALSE(d.getBootstrapVersion(&major, &minor, &patch));
    EXPECT_EQ(major, -1);
    // setFakeSerial and createMatchTree both refuse; the tree keeps its single "keep" entry.
    EXPECT_FALSE(d.setFakeSerial("X"));
    EXPECT_FALSE(d.createMatchTree(tree));
    EXPECT_EQ(tree.size(), 1u);
    EXPECT_EQ(d.getBatteryLevel(), 0);
    // The four memory sizes add up to zero.
    EXPECT_EQ(d.getRamSize() + d.getFlashSize() + d.getExtFlashSize() + d.getEepromSize(), 0u);
    // A plain device never reports a timeout and takes no part in matching: both canMatchDevice
    // and matchDevice are false.
    EXPECT_FALSE(d.isTimeouted());
    EXPECT_FALSE(d.canMatchDevice());
    EXPECT_FALSE(d.matchDevice());
}

} // namespace
