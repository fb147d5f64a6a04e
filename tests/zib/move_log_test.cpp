// Sending one move: the file form against the service stand-in (the move it stored), the shapes
// of the upload tree, the refusals, and the failure count of a log-library move that persists
// in the library's index between runs.
#include "tests/zib/QoveloTestUtil.h"

#include "zib/MoveLog.h"

#include "Storage/LogLibrary.h"
#include "tests/REST/SettingsTestSupport.h"

#include <boost/property_tree/ptree.hpp>

#include <fstream>

using namespace ZibTest;
namespace pt = boost::property_tree;

namespace
{

// The %EXTRA% marker lets a test add elements inside DeviceLog after Samples. tmlMove swaps it
// out.
const char kTmlMove[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                        "<tml><DeviceLog>\n"
                        "  <Header><DateTime>2016-05-01T10:11:12</DateTime><Duration>3600.5</Duration>"
                        "<Activity>Run</Activity></Header>\n"
                        "  <Samples><Sample><Time>1</Time><HR>2</HR></Sample></Samples>\n"
                        "  %EXTRA%\n"
                        "</DeviceLog></tml>\n";

std::string tmlMove(const std::string& extra)
{
    std::string text = kTmlMove;
    // Only the first marker is replaced, and 7 is the length of "%EXTRA%". An empty extra leaves a
    // blank line in the XML.
    text.replace(text.find("%EXTRA%"), 7, extra);
    return text;
}

class MoveLogTest : public ServiceCommandTest
{
  protected:
    void SetUp() override
    {
        ServiceCommandTest::SetUp();
        auto* library = Vermila::LogLibrary::appInstance();
        // The library is pointed at this test's temp directory and loaded, so its index shares a
        // directory with the files write() creates. The library test relies on this when it writes
        // its move file by bare name.
        library->setOptions(Vermila::LogLibrary::LIBRARY_NO_TML_CONVERSION);
        library->setDataPath(boost::filesystem::path(data.path().string()));
        library->load();
        // These settings are reset here and again in TearDown, so one test's values can't carry
        // into the next.
        movexml.clear();
        fakeDeviceModel.clear();
        fakeDeviceSerial.clear();
        ignoreFailingLogs = false;
    }
    void TearDown() override
    {
        movexml.clear();
        fakeDeviceModel.clear();
        fakeDeviceSerial.clear();
        ignoreFailingLogs = false;
        ServiceCommandTest::TearDown();
    }
    std::string write(const std::string& name, const std::string& text) const
    {
        const std::string path = (data.path() / name).string();
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before its path is returned.
        std::ofstream(path) << text;
        return path;
    }

    TestSupport::TempDir data{"zib_movelog_"};
};

TEST_F(MoveLogTest, FileMoveReachesTheStandin)
{
    zibtest::loadAdapters();
    if (!startStandin(false))
        GTEST_SKIP() << "python3 is needed for the service stand-in";
    movexml = write("move.tml", tmlMove(""));
    fakeDeviceModel = "Ostrel";
    fakeDeviceSerial = "DATA0001";
    const CapturedBoth c = runCapturedBoth([] { return movelog(); });
    EXPECT_EQ(c.result, 0) << c.out << c.err;
    EXPECT_EQ(c.out, "Sending move from log: " + movexml + "\nDone.\n");
    EXPECT_EQ(standin->requestLines(), std::vector<std::string>{"POST /moves/"});
    EXPECT_EQ(standin->state()["moves"].size(), 1u);
    expectNoSecrets(c);

    // The same move again: the service holds it already, which is no failure of the upload.
    const CapturedBoth again = runCapturedBoth([] { return movelog(); });
    EXPECT_EQ(again.result, 0) << again.out;
}

// Each case names one key that must be in the sent tree and one that must not. With samples, the
// header is reshaped under logs.Log.header. R-R and Apps come along as their own children. A log
// without samples goes whole under logs.Log.tml.
TEST_F(MoveLogTest, UploadTreeShapes)
{
    const struct {
        const char* what;
        std::string text;
        const char* present;
        const char* absent;
    } cases[] = {
        {"header and samples are reshaped", tmlMove(""), "logs.Log.header.Activity", "logs.Log.R-R"},
        {"R-R and Apps come along", tmlMove("<R-R><Data>1</Data></R-R><Apps><App>x</App></Apps>"),
         "logs.Log.R-R.Data", "logs.Log.tml"},
        {"a header without samples goes whole",
         "<tml><DeviceLog><Header><Activity>Run</Activity></Header></DeviceLog></tml>",
         "logs.Log.tml.DeviceLog.Header.Activity", "logs.Log.header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ServiceScript& s = script();
        // The script answers the move call with ServiceOk, and lastTree keeps the tree that call
        // sent.
        s.moveCodes = {Vivoda::ServiceOk};
        movexml = write("shape.tml", c.text);
        fakeDeviceModel = "Ostrel";
        fakeDeviceSerial = "S1";
        // quiet suppresses the progress lines, so a successful send prints nothing.
        quiet = 1;
        const CapturedBoth out = runCapturedBoth([] { return movelog(); });
        EXPECT_EQ(out.result, 0);
        EXPECT_EQ(out.out, "");
        EXPECT_EQ(s.lastTree.get<std::string>("device.serial", ""), "S1");
        EXPECT_EQ(s.lastTree.get<std::string>("device.model", ""), "Ostrel");
        EXPECT_TRUE(s.lastTree.get_optional<std::string>(c.present).has_value());
        EXPECT_FALSE(s.lastTree.get_child_optional(c.absent).has_value());
    }
}

TEST_F(MoveLogTest, RefusalsSendNothing)
{
    ServiceScript& s = script();
    // No --fakemodel / --fakeserial.
    movexml = write("move.tml", tmlMove(""));
    CapturedBoth c = runCapturedBoth([] { return movelog(); });
    EXPECT_EQ(c.result, -1);
    // This refusal goes to stderr, spelt exactly as the command prints it.
    EXPECT_EQ(c.err, "Error: provide device serial and modelto initiate move transfer.\n");
    // An empty --movelog opens the data directory itself.
    fakeDeviceModel = "Ostrel";
    fakeDeviceSerial = "S1";
    movexml.clear();
    c = runCapturedBoth([] { return movelog(); });
    EXPECT_EQ(c.result, -1);
    // The failure shows in the log, not as a printed message.
    EXPECT_TRUE(log.contains("Reading of log " + data.path().string()));
    // A file that is no XML.
    movexml = write("broken.tml", "<tml><DeviceLog>");
    c = runCapturedBoth([] { return movelog(); });
    EXPECT_EQ(c.result, -1);
    EXPECT_TRUE(log.contains("Reading of log " + movexml + " failed."));
    // None of the three refusals reached the service.
    EXPECT_EQ(s.moveCalls, 0);
}

TEST_F(MoveLogTest, RefusedFileMoveChangesNothingInTheInfo)
{
    ServiceScript& s = script();
    // The service answers ServiceInvalidData, and the command prints the code's name on stdout.
    s.moveCodes = {Vivoda::ServiceInvalidData};
    pt::ptree info;
    info.put("device.model", "Ostrel");
    info.put("device.serial", "S1");
    const pt::ptree before = info;
    auto service = createQoveloService();
    const std::string file = write("move.tml", tmlMove(""));
    const CapturedBoth c = runCapturedBoth([&] { return do_send_log(file, info, *service); });
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.out, "Failed syncing move: error code ServiceInvalidData\n");
    // A file move records no failure count or ignore time in info, unlike the library moves below.
    EXPECT_EQ(info, before);
}

// A log-library move: its failures are counted in the index, which is saved and read back.
TEST_F(MoveLogTest, LibraryMoveFailuresPersistBetweenRuns)
{
    auto* library = Vermila::LogLibrary::appInstance();
    pt::ptree device;
    device.put("serial", "LIB0001");
    device.put("name", "Ostrel");
    device.put("model", "Ostrel");
    device.put("version.software", "1.5.4");
    device.put("version.hardware", "B");
    pt::ptree entry;
    entry.put("LogTime", "2016-05-01T10:11:12");
    entry.put("Filename", "lib-move.tml");
    write("lib-move.tml", tmlMove(""));
    library->addDeviceLog(device, entry);
    // The entry is saved before the runs, because each run reloads the index from disk.
    ASSERT_TRUE(library->save());
    fakeDeviceSerial = "LIB0001";

    const struct {
        bool ignore;
        const char* out;
    } runs[] = {
        {false,
         "Syncing move 2016-05-01T10:11:12...Failed syncing move: error code ServiceFailed\n"
         "Move 2016-05-01T10:11:12 has failed 1 times in Qovelo sync. Use --ignore-failing to ignore it "
         "permanently.\n"},
        {false,
         "Syncing move 2016-05-01T10:11:12...Failed syncing move: error code ServiceFailed\n"
         "Move 2016-05-01T10:11:12 has failed 2 times in Qovelo sync. Use --ignore-failing to ignore it "
         "permanently.\n"},
        {true, "Syncing move 2016-05-01T10:11:12...Failed syncing move: error code ServiceFailed\n"
               "Ignoring move 2016-05-01T10:11:12 permanently.\n"},
    };
    int n = 0;
    pt::ptree info;
    // The first two runs count failures 1 and 2 and print the hint. The third, with
    // ignoreFailingLogs set, still fails and counts, but marks the move as ignored.
    for (const auto& r : runs) {
        ++n;
        SCOPED_TRACE(n);
        // Each run starts from the index on disk, as a new process would.
        library->load();
        ignoreFailingLogs = r.ignore;
        ServiceScript& s = script();
        s.moveCodes = {Vivoda::ServiceFailed};
        // info is taken fresh from the reloaded index, so it carries the failure count saved by
        // the previous run.
        info = library->getDeviceLog("LIB0001", "2016-05-01T10:11:12");
        auto service = createQoveloService();
        // An empty file name makes do_send_log send the library entry described by info.
        const CapturedBoth c = runCapturedBoth([&] { return do_send_log("", info, *service); });
        EXPECT_EQ(c.result, -1);
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ(s.lastTree.get<std::string>("device.serial", ""), "LIB0001");
        EXPECT_TRUE(s.lastTree.get_child_optional("logs.Log").has_value());
    }
    library->load();
    const pt::ptree stored = library->getDeviceLog("LIB0001", "2016-05-01T10:11:12");
    // All three runs are counted, the ignoring one included.
    EXPECT_EQ(stored.get<int>("QVSyncFailures", 0), 3);
    // Set in the entry with the milliseconds "000"; the index keeps the time.
    const std::string ignored = info.get<std::string>("QVSyncIgnoreTime", "");
    // info still holds the third run's entry, the one the ignore time was set in: 19 characters of
    // date and time plus ".000".
    ASSERT_EQ(ignored.size(), 23u) << ignored;
    EXPECT_EQ(ignored.substr(19), ".000");
    EXPECT_EQ(stored.get<std::string>("QVSyncIgnoreTime", "").substr(0, 19), ignored.substr(0, 19));
}

// The entry carries no device block and no fake serial is set, so the send is refused before any
// service call, with "no current device" in the log.
TEST_F(MoveLogTest, LibraryMoveWithoutSerialOrDeviceIsRefused)
{
    ServiceScript& s = script();
    pt::ptree info;
    info.put("LogTime", "2016-05-01T10:11:12");
    info.put("Filename", "x.tml");
    auto service = createQoveloService();
    const CapturedBoth c = runCapturedBoth([&] { return do_send_log("", info, *service); });
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(s.moveCalls, 0);
    EXPECT_TRUE(log.contains("no current device"));
}

} // namespace
