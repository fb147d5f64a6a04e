// Settings backup and restore around a firmware update, against a fake watch whose binary data
// areas change with the new firmware.
#include "Firmware/FirmwareUpdate.h"

#include "Device/EndDevice.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include <memory>
#include <stdexcept>

using boost::property_tree::ptree;

namespace
{

ptree area(const std::string& name, unsigned size, unsigned address)
{
    ptree a;
    if (!name.empty())
        a.put("Name", name);
    a.put("Size", size);
    a.put("Address", address);
    return a;
}

// A watch with settings, binary data areas and markup texts, all in memory.
class FakeWatch : public EndDevice, public Util::BinaryAreaDevice, public Util::SettingsMarkupDevice
{
  public:
    bool queryDevice() override { return true; }
    std::string getName() override { return "Fake"; }
    std::string getSerialNumber() override { return "FW-1"; }
    std::string getClassName() override { return "FakeWatch"; }
    std::string getDeviceFamily() override { return "fake"; }
    ptree getDeviceInfoTree() override
    {
        ptree t;
        t.put("serial", "FW-1");
        t.put("version.software", firmware);
        return t;
    }
    // Puts the units and the current areas under "tml", replacing any BinaryDataAreas child the
    // tree already had.
    DeviceResult loadSettings(ptree& tree) override
    {
        tree.put("tml.DeviceSettings.Units", units);
        ptree& list = tree.put_child("tml.BinaryDataAreas", ptree());
        for (const auto& a : areas)
            list.push_back({"BinaryDataArea", a});
        return DEVICE_RESULT_OK;
    }
    // Counts every call and takes the units from the tree, a missing key giving empty text. The
    // result is settingsResult whatever was written.
    DeviceResult saveSettings(const ptree& tree) override
    {
        ++settingsWrites;
        units = tree.get<std::string>("tml.DeviceSettings.Units", "");
        return settingsResult;
    }
    // Keeps getDeviceTree() at save time in written, which the tests read as what a restore handed
    // to the device. With throwOnSave set it throws instead.
    DeviceResult saveDevice() override
    {
        if (throwOnSave)
            throw std::runtime_error("port went away");
        written = getDeviceTree();
        return DEVICE_RESULT_OK;
    }
    // Gives ERROR and leaves the tree alone when areasReadable is false.
    DeviceResult getBinaryAreas(ptree& tree) override
    {
        if (!areasReadable)
            return DEVICE_RESULT_ERROR;
        ptree& list = tree.put_child("tml.BinaryDataAreas", ptree());
        for (const auto& a : areas)
            list.push_back({"BinaryDataArea", a});
        return DEVICE_RESULT_OK;
    }
    DeviceResult getTmlData(const std::string& query, std::string& answer) override
    {
        lastQuery = query;
        answer = tmlAnswer;
        return DEVICE_RESULT_OK;
    }
    DeviceResult setTmlData(const std::string& text) override
    {
        markup.push_back(text);
        // Every text is recorded, including the one that then fails.
        return text == failingText ? DEVICE_RESULT_ERROR_TIMEOUT : DEVICE_RESULT_OK;
    }
    DeviceResult setDateAndTime(const boost::posix_time::ptime&, const boost::posix_time::ptime&) override
    {
        return clockResult;
    }

    std::string firmware = "1.0.0";
    std::string units = "metric";
    std::vector<ptree> areas; // "BinaryDataArea" children
    bool areasReadable = true;
    bool throwOnSave = false;
    DeviceResult settingsResult = DEVICE_RESULT_OK;
    DeviceResult clockResult = DEVICE_RESULT_OK;
    int settingsWrites = 0;
    ptree written;
    std::vector<std::string> markup;
    std::string failingText;
    std::string tmlAnswer;
    std::string lastQuery;
};

// A device of another family: no binary areas, no markup.
class PlainDevice : public EndDevice
{
  public:
    bool queryDevice() override { return true; }
    std::string getName() override { return "Plain"; }
    std::string getSerialNumber() override { return "P-1"; }
    std::string getClassName() override { return "PlainDevice"; }
    std::string getDeviceFamily() override { return "plain"; }
    DeviceResult saveDevice() override
    {
        written = getDeviceTree();
        return DEVICE_RESULT_OK;
    }
    ptree written;
};

std::vector<std::string> areaNames(const ptree& tree)
{
    std::vector<std::string> names;
    for (const auto& c : tree.get_child("tml.BinaryDataAreas"))
        names.push_back(c.second.get<std::string>("Name", "<none>"));
    return names;
}

} // namespace

TEST(FirmwareUpdate, BackupAndRestoreAroundAnUpdate)
{
    TestSupport::LogCapture log;
    auto watch = std::make_shared<FakeWatch>();
    watch->areas = {area("Logbook", 4096, 100), area("Sport", 512, 200), area("Gone", 256, 300),
                    area("", 64, 400)};
    ptree saved;
    saved.put("device.stale", "x");
    // saveSettings replaces saved wholesale: the stale key is gone, device info lands under
    // "device" and the settings under "tml".
    ASSERT_EQ(Util::saveSettings(watch, saved), DEVICE_RESULT_OK);
    EXPECT_EQ(saved.get<std::string>("device.version.software"), "1.0.0");
    EXPECT_FALSE(saved.get_child_optional("device.stale"));
    EXPECT_EQ(saved.get<std::string>("tml.DeviceSettings.Units"), "metric");

    // The update: new firmware, settings reset, areas resized, moved and dropped.
    watch->firmware = "2.0.0";
    watch->units = "";
    // Logbook doubles in size, Sport moves, Gone disappears and the unnamed area stays as it was.
    watch->areas = {area("Logbook", 8192, 100), area("Sport", 512, 900), area("", 64, 400)};

    ASSERT_EQ(Util::restoreBinaryAreas(watch, saved), DEVICE_RESULT_OK);
    // Logbook, whose size changed, and Gone, which is missing, are dropped. Sport stays, carrying
    // the device's new address 900 rather than the saved 200.
    EXPECT_EQ(areaNames(watch->written), (std::vector<std::string>{"Sport", "<none>"}));
    // This path reads the first child, which is Sport.
    EXPECT_EQ(watch->written.get<unsigned>("tml.BinaryDataAreas.BinaryDataArea.Address"), 900u);
    EXPECT_TRUE(log.contains("Size of the BinaryArea Logbook has changed (4096 -> 8192)"));
    EXPECT_TRUE(log.contains("Address of the BinaryArea Sport has changed (200 -> 900)"));
    EXPECT_TRUE(log.contains("BinaryArea Gone not available anymore"));

    // The timeline part fails to go in; the history is written all the same.
    watch->failingText = "<tml><TimelinePart/></tml>";
    // The saved units go back first, then the texts in the order given, each sent even if an
    // earlier one failed.
    Util::restoreSettings(watch, saved, "<tml><TimelinePart/></tml>", "<tml><DeviceHistory/></tml>");
    EXPECT_EQ(watch->units, "metric");
    EXPECT_EQ(watch->markup,
              (std::vector<std::string>{"<tml><TimelinePart/></tml>", "<tml><DeviceHistory/></tml>"}));
    // The log names the failing part and its numeric result; the history part succeeds and is not
    // logged.
    EXPECT_TRUE(log.contains("Failed to set 'tml.TimelinePart. Error(-3)"));
    EXPECT_FALSE(log.contains("Failed to set 'tml.DeviceHistory"));
}

TEST(FirmwareUpdate, FailureInTheMiddleIsReported)
{
    TestSupport::LogCapture log;
    auto watch = std::make_shared<FakeWatch>();
    watch->areas = {area("Logbook", 4096, 100)};
    ptree saved;
    ASSERT_EQ(Util::saveSettings(watch, saved), DEVICE_RESULT_OK);
    watch->throwOnSave = true;
    // The exception from saveDevice is caught, its message logged and ERROR returned.
    EXPECT_EQ(Util::restoreBinaryAreas(watch, saved), DEVICE_RESULT_ERROR);
    EXPECT_TRUE(log.contains("got exception during settings restore: port went away"));

    watch->throwOnSave = false;
    // Settings that the device refuses are logged; the rest goes on.
    watch->settingsResult = DEVICE_RESULT_ERROR_TIMEOUT;
    // A refused settings write does not stop the texts. The empty timeline text is not sent, so
    // only the history arrives.
    Util::restoreSettings(watch, saved, "", "<tml><DeviceHistory/></tml>");
    EXPECT_TRUE(log.contains("Failed to set 'tml.DeviceSettings. Error(-3)"));
    EXPECT_EQ(watch->markup.size(), 1u);
}

TEST(FirmwareUpdate, AreasStayWhenTheyCannotBeChecked)
{
    auto watch = std::make_shared<FakeWatch>();
    watch->areas = {area("Logbook", 4096, 100)};
    ptree saved;
    Util::saveSettings(watch, saved);
    watch->areas.clear();
    watch->areasReadable = false;
    // When the device's areas cannot be read, the saved list is written back unchanged and the
    // result is OK.
    EXPECT_EQ(Util::restoreBinaryAreas(watch, saved), DEVICE_RESULT_OK);
    EXPECT_EQ(areaNames(watch->written), (std::vector<std::string>{"Logbook"}));

    auto plain = std::make_shared<PlainDevice>();
    // A device without binary areas also gets the saved list as it was.
    EXPECT_EQ(Util::restoreBinaryAreas(plain, saved), DEVICE_RESULT_OK);
    EXPECT_EQ(areaNames(plain->written), (std::vector<std::string>{"Logbook"}));

    // Empty texts and an empty tree make no device calls; a device without markup stops there.
    TestSupport::LogCapture log;
    // An empty tree makes no saveSettings call and empty texts no setTmlData call.
    Util::restoreSettings(watch, ptree(), "", "");
    EXPECT_EQ(watch->settingsWrites, 0);
    EXPECT_TRUE(watch->markup.empty());
    // PlainDevice has no markup writing, which is logged with its class name.
    Util::restoreSettings(plain, ptree(), "<tml/>", "");
    EXPECT_TRUE(log.contains("device class type PlainDevice does not support tml Writing."));
}

TEST(FirmwareUpdate, ClockAndSettingsNode)
{
    TestSupport::LogCapture log;
    // A null device gives 404 and success 200. Not-supported and timeout both give 417 and differ
    // only in log level and text.
    EXPECT_EQ(Util::syncDeviceTime(nullptr), 404);
    auto watch = std::make_shared<FakeWatch>();
    EXPECT_EQ(Util::syncDeviceTime(watch), 200);
    EXPECT_TRUE(log.contains("Setting device time to "));
    watch->clockResult = DEVICE_RESULT_NOT_SUPPORTED;
    EXPECT_EQ(Util::syncDeviceTime(watch), 417);
    EXPECT_TRUE(
        log.contains("[INFO] SyncServiceImplementation: Device (FW-1) does not support time setting."));
    EXPECT_FALSE(log.contains("time setting failed"));
    watch->clockResult = DEVICE_RESULT_ERROR_TIMEOUT;
    EXPECT_EQ(Util::syncDeviceTime(watch), 417);
    EXPECT_TRUE(log.contains("[ERROR] SyncServiceImplementation: Device (FW-1) time setting failed."));

    watch->tmlAnswer = "<tml><DeviceSettings><Units>metric</Units></DeviceSettings></tml>";
    EXPECT_EQ(Util::getSettingsNode(watch, "DeviceSettings"),
              "<tml><DeviceSettings><Units>metric</Units></DeviceSettings></tml>");
    // The query is built as "<tml." plus the element name plus "/>".
    EXPECT_EQ(watch->lastQuery, "<tml.DeviceSettings/>");
    // A missing element gives empty text, not a lone open tag.
    EXPECT_EQ(Util::getSettingsNode(watch, "Other"), "");
    // A reply cut off before the closing tag also gives empty text.
    watch->tmlAnswer = "<tml><Other>cut off";
    EXPECT_EQ(Util::getSettingsNode(watch, "Other"), "");
    // A device without markup reading gives empty text and a log line.
    EXPECT_EQ(Util::getSettingsNode(std::make_shared<PlainDevice>(), "DeviceSettings"), "");
    EXPECT_TRUE(log.contains("does not support tml Reading."));
}
