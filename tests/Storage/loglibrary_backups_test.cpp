// Settings backups and the confinement of every file name built from device data.
#include "StorageTestUtil.h"

using namespace StorageTest;
using Vermila::LogLibrary;

namespace
{

// Each test starts with device A1 registered under real serial R1, so lookups can go by either
// serial.
class BackupTest : public LibraryTest
{
  protected:
    void SetUp() override
    {
        LibraryTest::SetUp();
        lib.addDevice(info("A1", "1.0.0", "R1"));
    }
    const ptree settings = xml("<Units><Metric> yes </Metric></Units><Name>a  b</Name>");
};

TEST_F(BackupTest, SettingsBackupWriteAndRead)
{
    // An unknown serial fails before any file is written, so the data directory still holds only
    // the index.
    EXPECT_FALSE(lib.setFirmwareSettingsData("nope", settings));
    EXPECT_EQ(dataFiles(), (std::vector<std::string>{"library.xml"}));

    ASSERT_TRUE(lib.setFirmwareSettingsData("A1", settings));
    const fs::path file = mData / "firmware_device_settings_A1.xml";
    ASSERT_TRUE(fs::exists(file));
    const std::string text = readFile(file);
    // The backup starts with the XML declaration and wraps the settings in one
    // firmwareSavedSettings element, written with tab indentation.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<firmwareSavedSettings>\n\t<Units>", 0),
              0u)
        << text;
    // The index records the backup's full path, not only its file name.
    EXPECT_EQ(index().get<std::string>("Devices.Device.FirmwareUpdateSavings.DeviceSettings"), file.string());

    // Twice: one entry, same path.
    ASSERT_TRUE(lib.setFirmwareSettingsData("A1", settings));
    // Saving again overwrites the same entry instead of adding a second one.
    EXPECT_EQ(index().get_child("Devices.Device.FirmwareUpdateSavings").size(), 1u);

    ptree back = xml("<old/>");
    // The read finds the device by its real serial and replaces the tree's earlier content, so
    // "old" is gone afterwards.
    ASSERT_TRUE(lib.getFirmwareSettingsData("R1", back));
    EXPECT_EQ(back.get<std::string>("Units.Metric"), "yes");
    EXPECT_EQ(back.get<std::string>("Name"), "a b");
    EXPECT_EQ(back.count("old"), 0u);
    // The xmllint check is optional; the test skips only at its end, so the remaining checks still
    // run when the tool is absent.
    const bool lint = haveTool("xmllint");
    if (lint) {
        EXPECT_TRUE(xmllintAccepts(file, false));
    }

    // Wrong document element, then a removed file: false, tree unchanged.
    writeFile(file, "<other><x>1</x></other>");
    ptree keep = xml("<k/>");
    EXPECT_FALSE(lib.getFirmwareSettingsData("A1", keep));
    // A malformed file fails to parse, and the error is logged.
    writeFile(file, "<firmwareSavedSettings><x>");
    EXPECT_FALSE(lib.getFirmwareSettingsData("A1", keep));
    EXPECT_TRUE(logged("[ERROR] LogLibrary: exception catched when reading xml: "));
    fs::remove(file);
    EXPECT_FALSE(lib.getFirmwareSettingsData("A1", keep));
    // None of the three failed reads touched the caller's tree.
    EXPECT_EQ(keep.count("k"), 1u);
    if (!lint)
        GTEST_SKIP() << "xmllint not installed: the backup file was not checked with it";
}

TEST_F(BackupTest, FailedSettingsBackupKeepsTheEarlierOne)
{
    ASSERT_TRUE(lib.setFirmwareSettingsData("A1", settings));
    const fs::path file = mData / "firmware_device_settings_A1.xml";
    const std::string before = readFile(file);
    // A tree the XML writer cannot write (a key that is no element name) makes the write fail.
    ptree bad;
    // A key containing a space and '<' is not a valid element name, so writing this tree fails.
    bad.put("a b<", "x");
    lib.setFirmwareSettingsData("A1", bad);
    // The failed write left the earlier file's bytes and its index entry as they were.
    EXPECT_EQ(readFile(file), before);
    EXPECT_EQ(index().get<std::string>("Devices.Device.FirmwareUpdateSavings.DeviceSettings"), file.string());
}

TEST_F(BackupTest, NodeBackupsKeepEveryByte)
{
    // The explicit length keeps all 13 bytes, including the embedded zero bytes that a C-string
    // constructor would stop at.
    const std::string data("\x00\x01zero\x00inside\xff", 13);
    EXPECT_FALSE(lib.setFirmwareSettingsNode("nope", "TimelinePart", data));
    ASSERT_TRUE(lib.setFirmwareSettingsNode("A1", "TimelinePart", data));
    // Node backups are named firmware_<node>_node_settings_<serial>.bin and are indexed under the
    // node's name.
    const fs::path file = mData / "firmware_TimelinePart_node_settings_A1.bin";
    EXPECT_EQ(readFile(file), data);
    EXPECT_EQ(index().get<std::string>("Devices.Device.FirmwareUpdateSavings.TimelinePart"), file.string());

    std::string out = "prefix";
    ASSERT_TRUE(lib.getFirmwareSettingsNode("R1", "TimelinePart", out));
    // Reading appends to the string rather than replacing it.
    EXPECT_EQ(out, "prefix" + data);

    ASSERT_TRUE(lib.setFirmwareSettingsNode("A1", "DeviceHistory", ""));
    EXPECT_TRUE(fs::exists(mData / "firmware_DeviceHistory_node_settings_A1.bin"));
    std::string empty = "x";
    // An empty backup file still counts as found, and appending nothing leaves the string as it
    // was.
    EXPECT_TRUE(lib.getFirmwareSettingsNode("A1", "DeviceHistory", empty));
    EXPECT_EQ(empty, "x");
    // An unrecorded node name or an unknown serial gives false.
    EXPECT_FALSE(lib.getFirmwareSettingsNode("A1", "Unknown", empty));
    EXPECT_FALSE(lib.getFirmwareSettingsNode("nope", "DeviceHistory", empty));
    if (!haveTool("xmllint"))
        GTEST_SKIP() << "xmllint not installed: the index is not checked with it";
    // The index is checked with wrapping, in case it holds several top-level elements.
    EXPECT_TRUE(xmllintAccepts(mData / "library.xml", true));
}

// Serials differing only after a dot keep their own backups: the extension is appended, never
// put in place of the serial's tail.
TEST_F(BackupTest, SerialsWithDotsKeepTheirOwnFiles)
{
    ptree first, second;
    first.put("setting", "one");
    second.put("setting", "two");
    lib.addDevice(info("A.1"));
    lib.addDevice(info("A.2"));
    ASSERT_TRUE(lib.setFirmwareSettingsData("A.1", first));
    ASSERT_TRUE(lib.setFirmwareSettingsData("A.2", second));
    ASSERT_TRUE(lib.setFirmwareSettingsNode("A.1", "Node", "x1"));
    ASSERT_TRUE(lib.setFirmwareSettingsNode("A.2", "Node", "x2"));
    EXPECT_TRUE(fs::exists(mData / "firmware_device_settings_A.1.xml"));
    EXPECT_TRUE(fs::exists(mData / "firmware_device_settings_A.2.xml"));
    EXPECT_TRUE(fs::exists(mData / "firmware_Node_node_settings_A.1.bin"));
    EXPECT_TRUE(fs::exists(mData / "firmware_Node_node_settings_A.2.bin"));

    ptree restored;
    ASSERT_TRUE(lib.getFirmwareSettingsData("A.1", restored));
    EXPECT_EQ(restored.get<std::string>("setting"), "one");
    ASSERT_TRUE(lib.getFirmwareSettingsData("A.2", restored));
    EXPECT_EQ(restored.get<std::string>("setting"), "two");
    std::string first1, second2;
    ASSERT_TRUE(lib.getFirmwareSettingsNode("A.1", "Node", first1));
    EXPECT_EQ(first1, "x1");
    ASSERT_TRUE(lib.getFirmwareSettingsNode("A.2", "Node", second2));
    EXPECT_EQ(second2, "x2");
}

TEST_F(BackupTest, FailedNodeWriteIsReported)
{
    // The data path points at a directory that does not exist, so every file write fails.
    LogLibrary other;
    other.setDataPath(mData / "missing");
    other.addDevice(info("A1"));
    EXPECT_FALSE(other.setFirmwareSettingsNode("A1", "TimelinePart", "x"));
    EXPECT_FALSE(other.setFirmwareSettingsData("A1", settings));
    // A failed write records no FirmwareUpdateSavings entry for the device.
    EXPECT_EQ(other.getDeviceData("A1").count("FirmwareUpdateSavings"), 0u);
    // Clearing the path leaves nothing for the destructor's save to write.
    other.setDataPath(fs::path());
}

TEST_F(BackupTest, SettingsCopiesBySource)
{
    // Source 1 writes <serial>_device_settings.xml and source 2 writes
    // <serial>_server_settings.xml, as the loadSettings calls below confirm.
    ASSERT_TRUE(lib.saveSettings("A1", settings, LogLibrary::SETTINGS_SOURCE_DEVICE));
    ASSERT_TRUE(lib.saveSettings("A1", xml("<S>server</S>"), LogLibrary::SETTINGS_SOURCE_SERVER));
    EXPECT_TRUE(fs::exists(mData / "A1_device_settings.xml"));
    EXPECT_TRUE(fs::exists(mData / "A1_server_settings.xml"));
    EXPECT_TRUE(logged("[DEBUG] LogLibrary: saving settings data to "));
    const ptree device = lib.loadSettings("A1", 1);
    EXPECT_EQ(device.get<std::string>("Units.Metric"), "yes");
    // The loaded tree holds the two saved top-level elements directly.
    EXPECT_EQ(device.size(), 2u) << "no wrapping element";
    EXPECT_EQ(lib.loadSettings("A1", 2).get<std::string>("S"), "server");
    // These copies are not recorded in the index.
    EXPECT_EQ(index().get_child("Devices.Device").count("FirmwareUpdateSavings"), 0u);

    // Each failure path below returns false or an empty tree: an empty serial, a source other than
    // 1 or 2, a missing file and an unparsable file.
    EXPECT_FALSE(lib.saveSettings("", settings, 1));
    EXPECT_FALSE(lib.saveSettings("A1", settings, 3));
    EXPECT_TRUE(logged("[ERROR] LogLibrary::saveSettings: unknown settingsSourceType (3)"));
    EXPECT_TRUE(lib.loadSettings("", 1).empty());
    EXPECT_TRUE(lib.loadSettings("A1", 0).empty());
    EXPECT_TRUE(logged("[ERROR] LogLibrary::loadSettings: unknown settingsSourceType (0)"));
    EXPECT_TRUE(lib.loadSettings("B2", 1).empty());
    EXPECT_TRUE(logged("[DEBUG] LogLibrary: settings existing data not found."));
    writeFile(mData / "A1_device_settings.xml", "<a><b></a");
    EXPECT_TRUE(lib.loadSettings("A1", 1).empty());
    EXPECT_TRUE(logged("[ERROR] LogLibrary: exception catched when reading settings xml: "));
    if (!haveTool("xmllint"))
        GTEST_SKIP() << "xmllint not installed: the files are not checked with it";
    EXPECT_TRUE(xmllintAccepts(mData / "A1_server_settings.xml", false));
    ASSERT_TRUE(lib.saveSettings("A1", settings, LogLibrary::SETTINGS_SOURCE_DEVICE));
    // The device copy has two top-level elements, so it is checked inside a wrapping root element.
    EXPECT_TRUE(xmllintAccepts(mData / "A1_device_settings.xml", true)) << "two top-level elements";
}

// Serials, versions and node names from a device never make a path outside the data directory.
TEST_F(BackupTest, HostileNamesStayInsideTheDataDirectory)
{
    // The list covers parent and current directory names, both slash kinds, absolute paths, an
    // embedded zero byte, control characters, the empty string, percent escapes, a reserved
    // Windows device name, an overlong name and leading or trailing dots.
    const std::string hostile[] = {"../../x",
                                   "a/b",
                                   "..",
                                   ".",
                                   "/etc/passwd",
                                   "..\\..\\x",
                                   std::string("a\0b", 3),
                                   "a\nb",
                                   "\x01\x7f",
                                   "",
                                   "x/../../../y",
                                   "%2e%2e",
                                   "CON",
                                   std::string(300, 'z'),
                                   "a.",
                                   ".b"};
    const unsigned char bytes[] = {1, 2, 3};
    int n = 0;
    for (const std::string& s : hostile) {
        SCOPED_TRACE(::testing::PrintToString(s));
        // The empty string is still tried as a descriptor and node name, while the device itself
        // gets serial "e".
        const std::string serial = s.empty() ? "e" : s;
        lib.addDevice(info(serial, "1.0.0"));
        lib.setDeviceDescriptors(serial, s, sizeof bytes, bytes);
        lib.setFirmwareSettingsData(serial, settings);
        lib.setFirmwareSettingsNode(serial, s, "node");
        // A fixed node name must succeed whatever the serial, so the serial alone has to be made
        // safe.
        EXPECT_TRUE(lib.setFirmwareSettingsNode(serial, "TimelinePart", "node"));
        lib.saveSettings(serial, settings, 1);
        lib.saveSettings(serial, settings, 2);
        ptree p = xml("<tml><TimelinePart><Samples><Sample><TimeISO8601>2016-01-01T00:00:00</TimeISO8601>"
                      "</Sample></Samples></TimelinePart></tml>");
        lib.saveTimelinePart(p, info(serial));
        const std::string timelineName = lib.getTimelineFilename(serial);
        // The timeline file name contains no '/', so it cannot reach another directory.
        EXPECT_EQ(timelineName.find('/'), std::string::npos);
        ++n;
    }
    // Nothing was created outside the data directory, and inside it only plain files.
    std::vector<std::string> outside;
    for (const auto& e : fs::recursive_directory_iterator(mRoot)) {
        // Anything under the temporary root other than a regular file directly in the data
        // directory counts as escaped, including directories made inside it.
        if (e.path() != mData && (!fs::is_regular_file(e.path()) || e.path().parent_path() != mData))
            outside.push_back(e.path().string());
    }
    EXPECT_TRUE(outside.empty()) << ::testing::PrintToString(outside);
    // Also checks that no file was created at an absolute path starting with the serial.
    EXPECT_FALSE(fs::exists("/etc/passwd+1.0.0"));
    // Every recorded path lies in the data directory.
    const ptree devices = lib.getDevicesTree();
    for (const auto& d : devices) {
        for (const char* key : {"Descriptors.DescriptorsFilename", "FirmwareUpdateSavings.DeviceSettings"}) {
            const std::string path = d.second.get<std::string>(key, "");
            if (!path.empty()) {
                // Paths stored in the index also have the data directory as their parent.
                EXPECT_EQ(fs::path(path).parent_path(), mData) << path;
            }
        }
    }
    EXPECT_GT(n, 0);
    // And what was written can be read back under the same names.
    std::size_t size = 0;
    std::unique_ptr<unsigned char[]> data;
    // Data saved under hostile names reads back under the same names, so name cleaning maps a name
    // to the same file each time.
    EXPECT_TRUE(lib.getDeviceDescriptors("../../x", "../../x", size, data));
    std::string node;
    EXPECT_TRUE(lib.getFirmwareSettingsNode("a/b", "TimelinePart", node));
    EXPECT_EQ(node, "node");
}

} // namespace
