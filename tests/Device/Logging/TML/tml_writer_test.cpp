// The TML log writer against xmllint and Python's XML reader: names, order, personal data,
// the in-place completion of TML logs and the repair of device texts.
#include "Device/Logging/TML/TML.h"

#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/property_tree/xml_parser.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace
{

namespace fs = std::filesystem;
using boost::property_tree::ptree;

class TmlWriter : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The process id in the name keeps test processes running at the same time from sharing a
        // directory.
        dir = fs::temp_directory_path() / ("zib_tml_" + std::to_string(::getpid()));
        // Clearing first matters because tests count the directory's entries, and files left by an
        // earlier run with the same process id would spoil those counts.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // A minimal raw device log, keyed with lower-case "header" as saveLogs reads it. Its DateTime
    // goes into the file name, with colons turned into underscores: "10:11:12" gives "10_11_12".
    static ptree rawLog(const std::string& dateTime)
    {
        ptree log;
        log.put("header.DateTime", dateTime);
        log.put("header.Activity", "Run");
        return log;
    }
    // Device information as saveLogs reads it. The serial starts every file name, and the hardware
    // letter comes out as Device.Info.HW.
    ptree logsTree() const
    {
        ptree logs;
        logs.put("device.serial", "1234567890");
        logs.put("device.name", "Ostrel");
        logs.put("device.version.software", "1.2.3");
        logs.put("device.version.hardware", "B");
        return logs;
    }
    static std::string read(const fs::path& file)
    {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    static ptree parse(const fs::path& file)
    {
        ptree tree;
        // Trimming whitespace keeps the file's tab indentation out of the element values the tests
        // compare.
        boost::property_tree::read_xml(file.string(), tree,
                                       boost::property_tree::xml_parser::trim_whitespace);
        return tree;
    }
    // Keys in document order with duplicates kept, so that tests can check the order of elements
    // as well as which ones are present.
    static std::vector<std::string> childKeys(const ptree& node)
    {
        std::vector<std::string> keys;
        for (const auto& c : node)
            keys.push_back(c.first);
        return keys;
    }
    // xmllint accepts the file, and Python sees the declaration, tab indentation and the five
    // root attributes in order.
    static void checkIndependently(const fs::path& file)
    {
        if (!TestSupport::haveTool("xmllint") || !TestSupport::haveTool("python3"))
            GTEST_SKIP() << "xmllint or python3 missing";
        int status = 0;
        TestSupport::runCommand("xmllint --noout '" + file.string() + "' 2>&1", &status);
        EXPECT_EQ(status, 0) << file;
        // Python opens the file as bytes and decodes it as UTF-8, so any invalid byte left in the
        // file raises and the check fails. The regex collects the root's attribute names in the
        // order they were written, which xmllint does not check.
        const std::string script =
            "import re,sys\n"
            "t=open(sys.argv[1],'rb').read().decode('utf-8')\n"
            "assert t.startswith('<?xml version=\"1.0\" encoding=\"utf-8\"?>'), 'declaration'\n"
            "assert '\\n\\t<DeviceLog>' in t, 'tabs'\n"
            "m=re.search(r'<tml ([^>]*)>', t)\n"
            "names=re.findall(r'([\\w:]+)=\"', m.group(1))\n"
            "assert names==['SdkVersion','Modified','xmlns:xsi','xmlns:xsd','xmlns'], names\n"
            "print('ok')\n";
        // The script is written into the test directory and removed with it. It adds a file there,
        // so directory counts have to be taken before this check runs.
        const fs::path py = file.parent_path() / "check.py";
        std::ofstream(py) << script;
        EXPECT_EQ(TestSupport::runCommand("python3 '" + py.string() + "' '" + file.string() + "' 2>&1"),
                  "ok\n");
    }

    fs::path dir;
};

// Three entries go in. The first is numbered 0, the one without a header is skipped with one log
// message, and the third, keyed "entry", becomes 1. The index counts saved logs, not positions in
// the tree.
TEST_F(TmlWriter, NumbersLogsPastASkippedOneAndPassesIndependentChecks)
{
    // The capture has to exist before saveLogs runs, or the skip message would not be counted.
    TestSupport::LogCapture capture;
    ptree logs = logsTree();
    logs.add_child("logs.log", rawLog("2014-05-01T10:11:12"));
    ptree noHeader;
    noHeader.put("Samples.Sample.Time", "1");
    logs.get_child("logs").push_back({"log", noHeader});
    ptree other = rawLog("2014-05-01T10:20:00");
    logs.get_child("logs").push_back({"entry", other}); // any key is a log

    EXPECT_TRUE(Logging::TML().saveLogs(logs, dir.string()));
    EXPECT_EQ(capture.count("saveLogs: found invalid log without header, skipping"), 1u);
    const fs::path first = dir / "1234567890-2014-05-01T10_11_12-0.tml";
    const fs::path second = dir / "1234567890-2014-05-01T10_20_00-1.tml";
    ASSERT_TRUE(fs::exists(first));
    ASSERT_TRUE(fs::exists(second));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
    // Masking with perms::all drops bits outside the permission set, leaving only owner read and
    // write to compare.
    EXPECT_EQ(fs::status(first).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    const ptree doc = parse(first);
    EXPECT_EQ(doc.get<std::string>("tml.<xmlattr>.Modified"), Logging::kTmlModified);
    EXPECT_EQ(doc.get<std::string>("tml.DeviceLog.Device.SerialNumber"), "1234567890");
    EXPECT_EQ(doc.get<std::string>("tml.DeviceLog.Device.Info.HW"), "B");
    checkIndependently(first);
}

// Two logs with the same DateTime, milliseconds included, are told apart only by the index suffix,
// and the ".000" stays in the name.
TEST_F(TmlWriter, LogsOfOneSecondWithMillisecondsKeepTheirOwnFiles)
{
    ptree logs = logsTree();
    logs.add_child("logs.log", rawLog("2014-05-01T10:11:12.000"));
    logs.get_child("logs").push_back({"log", rawLog("2014-05-01T10:11:12.000")});
    EXPECT_TRUE(Logging::TML().saveLogs(logs, dir.string()));
    EXPECT_TRUE(fs::exists(dir / "1234567890-2014-05-01T10_11_12.000-0.tml"));
    EXPECT_TRUE(fs::exists(dir / "1234567890-2014-05-01T10_11_12.000-1.tml"));
}

// The raw log's parts arrive as header, Laps, IBI, Events, Device, Samples, Apps. They must come
// out as Header, Device, Apps, Samples, R-R, Laps, with IBI renamed to R-R.Data and Events
// dropped.
TEST_F(TmlWriter, RawLogPartsInOrderWithManualLapsAfterPersonal)
{
    ptree logs = logsTree();
    logs.put("settings.personal.birthyear", "1980");
    logs.put("settings.personal.gender", "0");
    logs.put("settings.personal.height", "1.80");
    logs.put("settings.personal.weight", "75");
    logs.put("settings.personal.heartrate.rest", "50");
    logs.put("settings.personal.heartrate.max", "190");
    logs.put("settings.personal.activitylevel", "0.5");
    ptree log = rawLog("2014-05-01T10:11:12");
    log.put("Laps.Lap.Time", "60");
    log.put("IBI", "812 830 815");
    log.put("Events.Lap", "x"); // not a raw-log part: left out
    log.put("Device.Info.SW", "9.9.9");
    log.put("Device.Info.SWBuildDateTime", "2014-01-01");
    ptree samples;
    samples.put("a.Time", "1");
    samples.put("b.Time", "2");
    samples.put("c.Time", "3");
    log.add_child("Samples", samples);
    log.put("Apps.App.AppId", "7");
    logs.add_child("logs.log", log);
    ASSERT_TRUE(Logging::TML().saveLogs(logs, dir.string()));

    const fs::path file = dir / "1234567890-2014-05-01T10_11_12-0.tml";
    const ptree doc = parse(file);
    const ptree& deviceLog = doc.get_child("tml.DeviceLog");
    EXPECT_EQ(childKeys(deviceLog),
              (std::vector<std::string>{"Header", "Device", "Apps", "Samples", "R-R", "Laps"}));
    EXPECT_EQ(childKeys(deviceLog.get_child("Header")),
              (std::vector<std::string>{"DateTime", "Activity", "Personal", "ManualLaps"}));
    EXPECT_EQ(deviceLog.get<std::string>("Header.ManualLaps"), "Yes");
    EXPECT_EQ(deviceLog.get<std::string>("Header.Personal.BirthDay"), "1980-01-01");
    EXPECT_EQ(deviceLog.get<std::string>("Header.Personal.Gender"), "Female");
    // Height 1.80 is written through single precision: the nearest float to 1.8 is about
    // 1.7999999523, which prints as 1.79999995 to nine significant digits.
    EXPECT_EQ(deviceLog.get<std::string>("Header.Personal.Length"), "1.79999995");
    EXPECT_EQ(deviceLog.get<std::string>("Header.Personal.Weight"), "75");
    EXPECT_EQ(deviceLog.get<std::string>("Header.Personal.ActivityLevel"), "0.5");
    EXPECT_EQ(deviceLog.get_child("Samples").count("Sample"), 3u);
    EXPECT_EQ(deviceLog.get<std::string>("R-R.Data"), "812 830 815");
    EXPECT_EQ(deviceLog.get<std::string>("Device.Info.SW"), "9.9.9");
    EXPECT_EQ(childKeys(deviceLog.get_child("Device.Info")),
              (std::vector<std::string>{"SW", "HW", "SWBuildDateTime"}));
    EXPECT_FALSE(deviceLog.count("Events"));
    checkIndependently(file);
}

// In these cases gender 0 gives Female and 2 or 255 give Male. A gender of 256, a non-number, or a
// missing activity level leaves out the whole Personal element and logs the skip.
TEST_F(TmlWriter, GenderAndMissingPersonalValues)
{
    struct Case {
        const char* gender;
        bool dropActivityLevel;
        const char* expected; // nullptr: no Personal element
    };
    const Case cases[] = {
        {"0", false, "Female"},  {"2", false, "Male"},  {"255", false, "Male"},
        {"256", false, nullptr}, {"M", false, nullptr}, {"1", true, nullptr},
    };
    for (const Case& c : cases) {
        // A fresh capture per case, so the message check sees only the current save.
        TestSupport::LogCapture capture;
        ptree logs = logsTree();
        logs.put("settings.personal.birthyear", "1980");
        logs.put("settings.personal.gender", c.gender);
        logs.put("settings.personal.height", "1.8");
        logs.put("settings.personal.weight", "75");
        logs.put("settings.personal.heartrate.rest", "50");
        logs.put("settings.personal.heartrate.max", "190");
        if (!c.dropActivityLevel)
            logs.put("settings.personal.activitylevel", "5");
        logs.add_child("logs.log", rawLog("2014-05-01T10:11:12"));
        // Every case writes the same file name into the same directory, so each save has to
        // replace the file from the case before.
        ASSERT_TRUE(Logging::TML().saveLogs(logs, dir.string()));
        const ptree doc = parse(dir / "1234567890-2014-05-01T10_11_12-0.tml");
        if (c.expected) {
            EXPECT_EQ(doc.get<std::string>("tml.DeviceLog.Header.Personal.Gender", ""), c.expected)
                << c.gender;
        } else {
            EXPECT_FALSE(doc.get_child_optional("tml.DeviceLog.Header.Personal")) << c.gender;
            EXPECT_TRUE(capture.contains("TML::saveLogs: skipping personal info because not available"))
                << c.gender;
        }
    }
}

// saveLog changes the passed tree itself. Children that arrive as Laps, Samples, Header, Events,
// Device end up as Header, Device, Samples, Laps, Events. Events is kept, unlike on the raw-log
// path, and stays after Laps as it was in the input.
TEST_F(TmlWriter, SaveLogCompletesATmlLogInPlaceInNodeOrder)
{
    ptree info;
    info.put("device.serial", "1234567890");
    info.put("device.version.software", "1.0");
    ptree log;
    ptree& deviceLog = log.put_child("tml.DeviceLog", ptree());
    deviceLog.put("Laps.Lap", "1");
    deviceLog.put("Samples.Sample.Time", "1");
    deviceLog.put("Header.DateTime", "2014-05-01T10:11:12");
    deviceLog.put("Events.Lap", "1");
    deviceLog.put("Device.Info.SW", "2.0");
    deviceLog.put("Device.Extra", "gone");
    ASSERT_TRUE(Logging::TML().saveLog("stored", info, log, dir.string()));

    EXPECT_EQ(childKeys(log.get_child("tml.DeviceLog")),
              (std::vector<std::string>{"Header", "Device", "Samples", "Laps", "Events"}));
    EXPECT_EQ(log.get<std::string>("tml.DeviceLog.Header.ManualLaps"), "Yes");
    // The log's SW 2.0 survives over the info's 1.0, while the unknown Device.Extra is removed.
    EXPECT_EQ(log.get<std::string>("tml.DeviceLog.Device.Info.SW"), "2.0");
    EXPECT_FALSE(log.get_child_optional("tml.DeviceLog.Device.Extra"));
    ASSERT_TRUE(fs::exists(dir / "stored")); // no extension added
    checkIndependently(dir / "stored");

    // A log without a Header is still saved, but gains no ManualLaps.
    ptree noHeader;
    noHeader.put("tml.DeviceLog.Laps.Lap", "1");
    ASSERT_TRUE(Logging::TML().saveLog("x.tml", info, noHeader, dir.string()));
    EXPECT_FALSE(noHeader.get_child_optional("tml.DeviceLog.Header.ManualLaps"));
}

TEST_F(TmlWriter, InvalidUtf8FromTheDeviceIsRepaired)
{
    ptree logs = logsTree();
    ptree log = rawLog("2014-05-01T10:11:12");
    // "\xff" can never start a UTF-8 sequence and "\xc3" is a lead byte cut off at the end. The
    // expected text has one three-byte replacement sequence for each of them.
    log.put("header.Activity", std::string("Run\xff\xc3", 5));
    // A control byte and a truncated three-byte sequence in another element. Only the independent
    // checks see these: XML 1.0 does not allow the control character, and Python rejects invalid
    // UTF-8.
    log.put("Apps.App.Name", std::string("A\x01pp\xe2\x82", 6));
    logs.add_child("logs.log", log);
    ASSERT_TRUE(Logging::TML().saveLogs(logs, dir.string()));
    const fs::path file = dir / "1234567890-2014-05-01T10_11_12-0.tml";
    EXPECT_EQ(parse(file).get<std::string>("tml.DeviceLog.Header.Activity"), "Run\xEF\xBF\xBD\xEF\xBF\xBD");
    checkIndependently(file);
}

TEST_F(TmlWriter, FailuresAndHostileNames)
{
    TestSupport::LogCapture capture;
    ptree logs = logsTree();
    // Path separators in the serial must not take the file out of the directory: exactly one
    // regular file appears in it.
    logs.put("device.serial", "../../x");
    logs.add_child("logs.log", rawLog("2014-05-01T10:11:12"));
    ASSERT_TRUE(Logging::TML().saveLogs(logs, dir.string()));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::is_regular_file(fs::directory_iterator(dir)->path()));

    // A missing directory, a log without DateTime, a name leaving the directory: false.
    ptree good = logsTree();
    good.add_child("logs.log", rawLog("2014-05-01T10:11:12"));
    EXPECT_FALSE(Logging::TML().saveLogs(good, (dir / "missing").string()));
    ptree noDate = logsTree();
    noDate.put("logs.log.header.Activity", "Run");
    // A log with a header but no DateTime makes the whole call fail, whereas a log with no header
    // at all is only skipped.
    EXPECT_FALSE(Logging::TML().saveLogs(noDate, dir.string()));
    ptree info;
    info.put("device.serial", "1");
    ptree tml;
    tml.put("tml.DeviceLog.Header.DateTime", "2014-05-01T10:11:12");
    EXPECT_FALSE(Logging::TML().saveLog("../outside.tml", info, tml, dir.string()));
    EXPECT_FALSE(fs::exists(dir.parent_path() / "outside.tml"));

    ptree headerless;
    // saveLog needs the tree rooted at tml.DeviceLog, so a tree rooted at "log" is refused.
    headerless.put("log.header.DateTime", "2014-05-01T10:11:12"); // header one level too deep
    EXPECT_FALSE(Logging::TML().saveLog("n", info, headerless, dir.string()));

    // Nothing to do is no failure.
    EXPECT_TRUE(Logging::TML().saveLogs(ptree(), dir.string()));
    EXPECT_TRUE(Logging::TML().saveLog("n", ptree(), tml, dir.string()));
}

TEST(LogNodeOrder, RanksKnownKeysFirst)
{
    const Logging::LogNodeOrder order;
    const auto node = [](const char* key) { return ptree::value_type(key, ptree()); };
    // The comparator takes ptree entries by key. Header ranks before Device and R-R before Laps.
    EXPECT_TRUE(order(node("Header"), node("Device")));
    EXPECT_TRUE(order(node("R-R"), node("Laps")));
    // Laps and unknown Events are equivalent under the order, since neither is less than the
    // other.
    EXPECT_FALSE(order(node("Laps"), node("Events")));
    EXPECT_FALSE(order(node("Events"), node("Laps")));
    EXPECT_FALSE(order(node("header"), node("Laps"))); // exact keys only
}

} // namespace
