// The whole move document and its file under the data directory.
#include "Device/Logging/JSON/JSONHelper.h"

#include "MoveJsonTestUtil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace
{

namespace fs = std::filesystem;
using boost::property_tree::ptree;

ptree rawLog()
{
    ptree log;
    log.put("header.DateTime", "2014-05-01T10:11:12");
    log.put("header.Duration", "3600.5");
    log.put("header.Activity", "Run");
    log.put("Samples.Sample.Time", "1");
    log.put("Samples.Sample.HR", "2");
    log.put("IBI", "812 830,815");
    log.put("R-R.Data", "1 2 3");
    log.put("Apps.App.AppId", "7");
    log.put("Apps.App.Logged", "True");
    return log;
}

class MoveDocument : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        MoveJsonTest::loadAdapters();
        // The process id keeps test processes that run in parallel apart, and removing the parent
        // first clears anything left by an earlier run with the same id, so each test starts from
        // an empty "data" directory.
        data = fs::temp_directory_path() / ("zib_movejson_" + std::to_string(::getpid())) / "data";
        fs::remove_all(data.parent_path());
        fs::create_directories(data);
        // A copy is captured by value so the provider does not reach the fixture through this; it
        // is converted through its string because the provider returns a boost path.
        const fs::path d = data;
        Logging::JSONHelper::setDataDirectoryProvider([d] { return boost::filesystem::path(d.string()); });
    }
    void TearDown() override
    {
        // The provider is set on the class, not on one helper, so it is reset before the directory
        // it points to is removed on the next line.
        Logging::JSONHelper::setDataDirectoryProvider(nullptr);
        fs::remove_all(data.parent_path());
    }
    // Reads the file as raw bytes, so the trailing newline check sees exactly what was written.
    static std::string read(const fs::path& file)
    {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    fs::path data;
};

// serializeMove gets a copy of the log and must leave it unchanged; the name argument is
// overwritten from the start time, with colons turned into underscores.
TEST_F(MoveDocument, WholeMoveParsesAndKeepsTheCallersLog)
{
    const ptree log = rawLog();
    ptree copy = log;
    Logging::JSONHelper helper;
    std::string name = "ignored";
    const std::string text = helper.serializeMove(copy, name, "Ostrel", "1234567890", "", false, false);
    EXPECT_EQ(copy, log); // a retried upload sends the same move
    EXPECT_EQ(name, "2014-05-01T10_11_12");

    // pythonJson runs the text through an outside parser and reports "<error>" if it is not valid
    // JSON; the text is streamed on failure to show what was produced.
    ASSERT_NE(TestSupport::pythonJson(text), "<error>") << text;
    const Util::Json::Value move = Util::Json::parse(text);
    EXPECT_EQ(move.at("StartTime"), "2014-05-01T10:11:12");
    EXPECT_EQ(move.at("DeviceName"), "Ostrel");
    EXPECT_EQ(move.at("DeviceSerialNumber"), "1234567890");
    // The one app in rawLog has Logged "True", so its AppId 7 is the only logged rule id.
    EXPECT_EQ(move.at("LoggedRuleIDs"), Util::Json::parse("[7]"));
    EXPECT_TRUE(move.contains("Samples"));
    // The skip comes after the plain member checks so that they still run without the tools; only
    // the compressed IBI value needs them.
    if (!TestSupport::haveTool("gzip") || !TestSupport::haveTool("base64"))
        GTEST_SKIP() << "gzip or base64 missing";
    // "IBI" wins over "R-R.Data"; separators never reach the numbers.
    EXPECT_EQ(MoveJsonTest::decompress(move.at("IBIData").at("CompressedValues").get<std::string>()),
              "[812,830,815]");
}

// Only "R-R.Data" is set here, so these cases show its own forms: an empty value writes no
// IBIData, whitespace gives an empty array, and "-" works as a separator, so "5-6" gives [5,6].
TEST_F(MoveDocument, IbiForms)
{
    struct Case {
        const char* ibi;
        const char* expected; // nullptr: no IBIData
    };
    const Case cases[] = {{"", nullptr}, {"   ", "[]"}, {"5-6", "[5,6]"}, {"1 2 3", "[1,2,3]"}};
    Logging::JSONHelper helper;
    for (const Case& c : cases) {
        ptree log;
        log.put("header.DateTime", "2014-05-01T10:11:12");
        log.put("R-R.Data", c.ibi);
        std::string name;
        const Util::Json::Value move =
            Util::Json::parse(helper.serializeMove(log, name, "", "", "", false, false));
        if (!c.expected) {
            EXPECT_FALSE(move.contains("IBIData")) << c.ibi;
            continue;
        }
        if (!TestSupport::haveTool("gzip"))
            GTEST_SKIP() << "gzip missing";
        EXPECT_EQ(MoveJsonTest::decompress(move.at("IBIData").at("CompressedValues").get<std::string>()),
                  c.expected);
    }
    // A second IBI number that the conversion rejects makes the whole call throw instead of
    // dropping that number.
    ptree bad;
    bad.put("header.DateTime", "2014-05-01T10:11:12");
    bad.put("IBI", "1 99999999999");
    std::string name;
    EXPECT_ANY_THROW(helper.serializeMove(bad, name, "", "", "", false, false));
}

// The capitalized "Header" key with "up" and the last flag set is expected to give a name inside
// the data directory with a "log-" prefix, and text holding only the "move" adapter members in key
// order, with absent values written as null.
TEST_F(MoveDocument, NamesAndForms)
{
    Logging::JSONHelper helper;
    ptree tml;
    tml.put("Header.DateTime", "2014-05-01T10:11:12");
    std::string name;
    const std::string text = helper.serializeMove(tml, name, "", "", "up", false, true);
    EXPECT_EQ(name, data.string() + "/log-2014-05-01T10_11_12");
    // Only the "move" members, nulls kept.
    EXPECT_EQ(text, "{\"Activity\":null,\"DeviceName\":\"\",\"DeviceSerialNumber\":\"\",\"Duration\":null,"
                    "\"StartTime\":\"2014-05-01T10:11:12\"}");
    EXPECT_ANY_THROW(helper.serializeMove(tml, name, "", "", "", false, false)); // no "header"
    // A DateTime that is no timestamp also throws, so no name is built from it.
    ptree badDate;
    badDate.put("header.DateTime", "yesterday");
    EXPECT_ANY_THROW(helper.serializeMove(badDate, name, "", "", "", false, false));
}

// The file is expected at data/<serial>/moves/<start time>.json, readable and writable by the
// owner only, in a directory open to the owner only, ending in a newline and still valid JSON.
TEST_F(MoveDocument, SaveAsJsonWritesTheMovesFile)
{
    ptree device;
    device.put("serial", "1234567890");
    device.put("model", "Ostrel");
    ptree log = rawLog();
    const ptree before = log;
    Logging::JSONHelper helper;
    std::string name;
    ASSERT_TRUE(helper.saveAsJson(name, device, ptree(), log));
    EXPECT_EQ(name, "2014-05-01T10_11_12.json");
    EXPECT_EQ(log, before);
    const fs::path file = data / "1234567890" / "moves" / name;
    ASSERT_TRUE(fs::exists(file));
    // Masking with perms::all compares only the permission bits and drops any other status bits.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(data / "1234567890").permissions() & fs::perms::all, fs::perms::owner_all);
    const std::string text = read(file);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(TestSupport::pythonJson(text), "<error>");

    // The TML form and the logs wrapper are found as well.
    ptree tml;
    // The second move starts one second later so its file name differs and the existence check
    // cannot be met by the first file.
    tml.put_child("tml.DeviceLog.Header", before.get_child("header"));
    tml.put("tml.DeviceLog.Header.DateTime", "2014-05-01T10:11:13");
    ASSERT_TRUE(helper.saveAsJson(name, device, ptree(), tml));
    EXPECT_TRUE(fs::exists(data / "1234567890" / "moves" / "2014-05-01T10_11_13.json"));
}

TEST_F(MoveDocument, HostileSerialsStayInTheDataDirectory)
{
    // The length constructor keeps the embedded NUL, where a plain literal would end at it.
    const std::string serials[] = {"../../x", "a/b", std::string("ab\0cd", 5), "..", "/etc"};
    Logging::JSONHelper helper;
    for (const std::string& serial : serials) {
        ptree device;
        device.put("serial", serial);
        std::string name;
        // Every save uses the same log and so the same file name; five files at the end therefore
        // means five different serial directories.
        ASSERT_TRUE(helper.saveAsJson(name, device, ptree(), rawLog())) << serial;
    }
    std::size_t files = 0;
    // The scan starts above data, so a file that escaped through ".." would still be found and
    // fail the path checks.
    for (const auto& entry : fs::recursive_directory_iterator(data.parent_path())) {
        if (!entry.is_regular_file())
            continue;
        ++files;
        EXPECT_EQ(entry.path().parent_path().filename(), "moves") << entry.path();
        // Three steps up from a file lead past "moves" and the serial directory, so this pins each
        // file to exactly one directory level below data.
        EXPECT_EQ(entry.path().parent_path().parent_path().parent_path(), data) << entry.path();
    }
    EXPECT_EQ(files, std::size(serials));
}

TEST_F(MoveDocument, SaveAsJsonFailuresWriteNothing)
{
    TestSupport::LogCapture capture;
    Logging::JSONHelper helper;
    ptree device;
    device.put("serial", "1234567890");
    std::string name = "keep";

    ptree noHeader;
    noHeader.put("Samples.Sample.Time", "1");
    EXPECT_FALSE(helper.saveAsJson(name, device, ptree(), noHeader));
    EXPECT_FALSE(helper.saveAsJson(name, ptree(), ptree(), rawLog())); // no serial
    fs::create_directories(data / "1234567890");
    // A regular file named "moves" blocks the creation of the directory the move would be written
    // into.
    std::ofstream(data / "1234567890" / "moves") << "a file where the folder belongs";
    EXPECT_FALSE(helper.saveAsJson(name, device, ptree(), rawLog()));
    Logging::JSONHelper::setDataDirectoryProvider(nullptr);
    EXPECT_FALSE(helper.saveAsJson(name, device, ptree(), rawLog()));
    EXPECT_EQ(name, "keep");
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(data))
        files += entry.is_regular_file() && entry.path().extension() == ".json";
    EXPECT_EQ(files, 0u);
    // With no provider, nothing may be written at the file system root either.
    EXPECT_FALSE(fs::exists("/.json"));
}

} // namespace
