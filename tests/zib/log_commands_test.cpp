// The log commands against an in-memory device and a log library in a scratch directory.
#include "zib/LogCommands.h"
#include "zib/Options.h"

#include "tests/zib/ZibTestUtil.h"

#include "Device/Kestiva/Zunt/ZuntDevice.h"
#include "Storage/LogLibrary.h"
#include "tests/TestSupport.h"

#include <boost/property_tree/xml_parser.hpp>

#include <fstream>
#include <iterator>

using namespace ZibTest;
namespace fs = std::filesystem;
namespace pt = boost::property_tree;

namespace
{

// Event logs load as the test says; history is a fixed tree.
class LogDevice : public MemoryDevice
{
  public:
    // Returns whatever the test set, so each load outcome can be forced without hardware.
    DeviceResult loadEventLogs() override { return eventResult; }
    DeviceResult loadHistory(pt::ptree& history) override
    {
        // The tree is filled before historyResult is returned, so even a failed load has written
        // into it.
        history.put("history.dives", "12");
        return historyResult;
    }
    DeviceResult eventResult = DEVICE_RESULT_OK;
    DeviceResult historyResult = DEVICE_RESULT_OK;
};

class LogCommandsTest : public FrontEndTest
{
  protected:
    ScratchDir dir;
    std::shared_ptr<LogDevice> device = std::make_shared<LogDevice>();

    void SetUp() override
    {
        FrontEndTest::SetUp();
        fs::create_directories("data");
        // Stored-log names from the index resolve against this directory, and a name that climbs
        // out of it is handled as missing.
        Vermila::LogLibrary::appInstance()->setDataPath((dir.path() / "data").string());
        makeCurrent(device);
    }
    // Registers an index entry under the device's serial with one file key, either "Filename" or
    // "TmlFilename"; the file itself is written separately.
    void addLog(const std::string& key, const std::string& name)
    {
        pt::ptree info;
        info.put("serial", device->serial);
        info.put("version.software", "1.0.0");
        pt::ptree log;
        log.put(key, name);
        Vermila::LogLibrary::appInstance()->addDeviceLog(info, log);
    }
};

// Stored logs are collected into the device tree; unreadable, missing and escaping names are
// reported and skipped, and a name from the index never leaves the data directory.
TEST_F(LogCommandsTest, StoredLogsAreCollectedAndBadEntriesSkipped)
{
    // good.xml parses, bad.xml has an unclosed tag, and outside.xml sits one level above the data
    // directory.
    writeText("data/good.xml", "<log><header><id>1</id></header></log>");
    writeText("data/bad.xml", "<log><unclosed></log>");
    writeText("outside.xml", "<log><secret>1</secret></log>");
    addLog("Filename", "good.xml");
    addLog("Filename", "bad.xml");
    addLog("Filename", "missing.xml");
    addLog("Filename", "../outside.xml");
    // A stale child under "logs" shows that the command rebuilds the child rather than adding to
    // it.
    device->getDeviceTree().put("logs.stale", "x");

    testing::internal::CaptureStdout();
    EXPECT_EQ(save_event_logs(), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    const pt::ptree& logs = device->getDeviceTree().get_child("logs");
    // Only good.xml survives; the bad, missing and escaping entries each print a line instead.
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs.front().first, "log");
    EXPECT_EQ(logs.front().second.get<std::string>("log.header.id"), "1");
    EXPECT_TRUE(contains(out, "Loading event logs...")) << out;
    EXPECT_TRUE(contains(out, "\nReading xml: bad.xml resulted: ")) << out;
    EXPECT_TRUE(contains(out, "\nLog file missing.xml not found.\n")) << out;
    // The escaping name gets the same message as a missing file, so nothing outside the data
    // directory is read.
    EXPECT_TRUE(contains(out, "\nLog file ../outside.xml not found.\n")) << out;
}

// A stored log nested beyond the reader's bound is reported and skipped like any bad log.
TEST_F(LogCommandsTest, DeeplyNestedLogIsReportedNotFollowed)
{
    std::string deep = "<log>";
    for (int i = 0; i < 100000; ++i)
        deep += "<a x=\"/>\"><!-- </a> -->";
    writeText("data/deep.xml", deep);
    writeText("data/good.xml", "<log><header><id>1</id></header></log>");
    addLog("Filename", "deep.xml");
    addLog("Filename", "good.xml");

    testing::internal::CaptureStdout();
    EXPECT_EQ(save_event_logs(), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(contains(out, "\nReading xml: deep.xml resulted: XML nested deeper than 128 levels")) << out;
    // The deep file is skipped, and the good one after it is still collected.
    ASSERT_EQ(device->getDeviceTree().get_child("logs").size(), 1u);
}

TEST_F(LogCommandsTest, TmlFilenameWinsAndNoLogsGiveAnEmptyChild)
{
    testing::internal::CaptureStdout();
    // With no index entries the command still succeeds and leaves an empty "logs" child.
    EXPECT_EQ(get_logs_from_log_storage(), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(device->getDeviceTree().get_child("logs").empty());

    writeText("data/a.tml", "<log><v>tml</v></log>");
    writeText("data/a.bin.xml", "<log><v>bin</v></log>");
    pt::ptree info;
    info.put("serial", device->serial);
    info.put("version.software", "1.0.0");
    pt::ptree log;
    log.put("Filename", "a.bin.xml");
    // Both names point at real files with different contents, so the value read shows which name
    // wins.
    log.put("TmlFilename", "a.tml");
    Vermila::LogLibrary::appInstance()->addDeviceLog(info, log);
    EXPECT_EQ(get_logs_from_log_storage(), 0);
    // Each collected log is a "log" child holding the file's own root, hence the doubled "log" in
    // the path.
    EXPECT_EQ(device->getDeviceTree().get<std::string>("logs.log.log.v"), "tml");
}

TEST_F(LogCommandsTest, LoadFailuresAreReported)
{
    struct Case {
        int (*command)();
        DeviceResult result;
        const char* output;
    };
    const Case cases[] = {
        {&save_event_logs, DEVICE_RESULT_NOT_IMPLEMENTED,
         "Loading event logs...Failed: DEVICE_RESULT_NOT_IMPLEMENTED\n"},
        {&save_rnd_logs, DEVICE_RESULT_NOT_IMPLEMENTED,
         "Loading rnd logs...Failed: DEVICE_RESULT_NOT_IMPLEMENTED\n"},
        {&save_dive_logs, DEVICE_RESULT_NOT_IMPLEMENTED,
         "Loading dive logs...Failed: DEVICE_RESULT_NOT_IMPLEMENTED\n"},
    };
    // Set once for all three commands, and each reports the result under its own label.
    device->eventResult = DEVICE_RESULT_NOT_IMPLEMENTED;
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.command(), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);
    }
    // quiet silences the failure message but keeps the -1 result.
    quiet = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(save_event_logs(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(LogCommandsTest, HistoryIsWrittenAsXmlOrNotAtAll)
{
    testing::internal::CaptureStdout();
    ASSERT_EQ(save_device_history("history.xml"), 0);
    // The steps print on one line, and only the last step ends it with a newline.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Loading history ...Saving History to file history.xml...Done.\n");
    pt::ptree back;
    pt::read_xml("history.xml", back);
    EXPECT_EQ(back.get<std::string>("history.dives"), "12");
    // xmllint is optional; without it only the read_xml round trip is checked.
    if (std::system("command -v xmllint >/dev/null 2>&1") == 0) {
        EXPECT_EQ(std::system("xmllint --noout history.xml"), 0);
    }

    // A failed load and an unwritable file leave no file and no "Done.".
    device->historyResult = DEVICE_RESULT_ERROR_TIMEOUT;
    testing::internal::CaptureStdout();
    // The failed load stops before any file is created.
    EXPECT_EQ(save_device_history("other.xml"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Loading history ...Failed: DEVICE_RESULT_ERROR_TIMEOUT\n");
    EXPECT_FALSE(fs::exists("other.xml"));
    device->historyResult = DEVICE_RESULT_OK;
    testing::internal::CaptureStdout();
    // The target directory does not exist, so the write fails after a successful load.
    EXPECT_EQ(save_device_history("no/dir/h.xml"), -1);
    EXPECT_FALSE(contains(testing::internal::GetCapturedStdout(), "Done."));
}

TEST_F(LogCommandsTest, DeviceDataLoadReportsItsResult)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(save_device_logs(), -1);
    // Only the prefix of the failure code is matched.
    EXPECT_TRUE(contains(testing::internal::GetCapturedStdout(), "Failed: DEVICE_RESULT_NOT_"));
}

} // namespace

namespace
{

// A markup watch without a host whose event log is the test's tree.
class EventLogWatch : public ZuntDevice
{
  public:
    // Built with empty device info and no host; the test only touches the two overridden loaders.
    EventLogWatch() : ZuntDevice(NspExtendedDeviceInfo{}, nullptr) {}
    pt::ptree loadEventLog() override
    {
        // Counts reads so the test can tell that this path ran instead of the library load.
        ++reads;
        return log;
    }
    DeviceResult loadEventLogs() override
    {
        ++libraryLoads;
        return DEVICE_RESULT_OK;
    }
    pt::ptree log;
    int reads = 0;
    int libraryLoads = 0;
};

} // namespace

// For the markup watch the event logs are its one event-log tree, written as XML to the output
// file, or to standard output (even when quiet) without one; an empty tree is an error.
TEST_F(LogCommandsTest, MarkupWatchEventLogIsWrittenAsXml)
{
    auto watch = std::make_shared<EventLogWatch>();
    watch->log.put("EventLog.Slice.SliceNumber", "0");
    makeCurrent(watch);
    // With outputFile set, the tree is written to that file instead of standard output.
    outputFile = (dir.path() / "events.xml").string();
    testing::internal::CaptureStdout();
    EXPECT_EQ(save_event_logs(), 0);
    std::string out = testing::internal::GetCapturedStdout();
    // One device read and no library load: the markup watch bypasses the stored-log path.
    EXPECT_EQ(watch->reads, 1);
    EXPECT_EQ(watch->libraryLoads, 0);
    EXPECT_TRUE(contains(out, "Reading event log from device...Saving event log to file ")) << out;
    pt::ptree written;
    pt::read_xml(outputFile, written);
    EXPECT_EQ(written.get<std::string>("EventLog.Slice.SliceNumber"), "0");
    const std::string text = TestSupport::readFileText(outputFile);
    // The written file is indented rather than on one line, so the check looks for a nested
    // element starting its own line.
    EXPECT_TRUE(contains(text, "\n  <Slice>")) << "two blanks per level: " << text;

    outputFile.clear();
    quiet = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(save_event_logs(), 0);
    out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(contains(out, "<SliceNumber>0</SliceNumber>")) << out;

    // An empty tree counts as a failed read.
    watch->log.clear();
    testing::internal::CaptureStdout();
    EXPECT_EQ(save_event_logs(), -1);
    out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(contains(out, "\nError: event log was empty or there was problem reading it from device."))
        << out;
    // Reset so the next check prints its message.
    quiet = 0;

    // Any other device: "Not supported device.".
    makeCurrent(device);
    testing::internal::CaptureStdout();
    // With an empty name, a device other than the markup watch is refused before anything is read.
    EXPECT_EQ(load_event_log(""), -1);
    out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(contains(out, "Reading event log from device...Not supported device.")) << out;
}
