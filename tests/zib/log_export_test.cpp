// Stored logs written as TML files: convert_log on a binary log made by the persistent-memory
// generator and decoded with log options from a scratch "Devices.xml", log_tree_to_xml_file on a
// device tree, and the markup watch's log collection and device data load against the simulated
// Zunt watch. TML files are checked with xmllint.
#include "zib/LogCommands.h"
#include "zib/Options.h"

#include "tests/zib/SimZuntWatch.h"
#include "tests/zib/ZibTestUtil.h"

#include "Main/Vermila.h"
#include "Storage/LogLibrary.h"
#include "tests/TestSupport.h"

#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

using namespace ZibTest;
namespace fs = std::filesystem;
namespace pt = boost::property_tree;

namespace
{

// Whitespace trimming lets text values compare without the indentation of the written file.
pt::ptree readTml(const fs::path& file)
{
    pt::ptree tree;
    pt::read_xml(file.string(), tree, pt::xml_parser::trim_whitespace);
    return tree;
}

// Returns silently when xmllint is absent. The path is single-quoted for the shell, and stderr is
// merged so that a rejection's reason reaches the failure message.
void expectXmllintAccepts(const fs::path& file)
{
    if (!TestSupport::haveTool("xmllint"))
        return;
    int status = 0;
    const std::string out = TestSupport::runCommand("xmllint --noout '" + file.string() + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << file << ": " << out;
}

class ConvertLogTest : public FrontEndTest
{
  protected:
    TestSupport::LogCapture log; // the debug log stays off standard output
    ScratchDir dir;
    std::string records;

    void SetUp() override
    {
        FrontEndTest::SetUp();
        // Both tools are needed, so the whole fixture is skipped rather than half run.
        if (!TestSupport::haveTool("python3"))
            GTEST_SKIP() << "python3 missing (makes the binary log)";
        if (!TestSupport::haveTool("xmllint"))
            GTEST_SKIP() << "xmllint missing (checks the TML files)";
        // The exercise parser's schema as the log options of the model "Model".
        const std::string schema =
            TestSupport::readFileText(fs::path(ZIB_SOURCE_DIR) / "tests/Device/Logging/PMEM/schema.xml");
        // The entry matches model "Model" and embeds the schema, from its first "<log" onward, as
        // that model's options. The file is written by a relative name and located below as
        // dir.path()/"Devices.xml".
        writeText("Devices.xml",
                  "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<devices><device model=\"Model\">"
                  "<host><match><device>Model</device></match></host><options>" +
                      schema.substr(schema.find("<log")) + "</options></device></devices>\n");
        const fs::path devices = dir.path() / "Devices.xml";
        // The library finds device definitions through this locator, so the conversion reads the
        // scratch file; TearDown clears it.
        Vermila::LogLibrary::appInstance()->setDevicesFileLocator([devices] { return devices.string(); });
        fs::create_directories("logs");
        const std::string cmd = "python3 '" + std::string(ZIB_SOURCE_DIR) +
                                "/tests/Device/Logging/PMEM/gen_pmem.py' full-log '" +
                                (dir.path() / "records.bin").string() + "'";
        // The generator writes a binary log, and its bytes become the content of every source file
        // in the tests.
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        records = TestSupport::readFileText(dir.path() / "records.bin");
        // convert_log takes model and version from these globals, and RefusalsSayWhy empties them
        // one at a time.
        deviceModel = "Model";
        swVersion = "1.2.3";
        outputFile.clear();
    }
    void TearDown() override
    {
        // Cleared so that no later test reads the scratch Devices.xml.
        Vermila::LogLibrary::appInstance()->setDevicesFileLocator({});
        deviceModel.clear();
        swVersion.clear();
        outputFile.clear();
        FrontEndTest::TearDown();
    }
    int convert(const std::string& file, std::string& out)
    {
        testing::internal::CaptureStdout();
        // The result is 0 on success and -1 on each refusal shown below; output is captured for
        // exact comparison.
        const int r = convert_log(file);
        out = testing::internal::GetCapturedStdout();
        return r;
    }
};

// The TML file's name and serial come from the source name, "fakeserial" and "output".
TEST_F(ConvertLogTest, BinaryLogBecomesATmlFileBesideIt)
{
    struct Case {
        std::string source, fake, output;
        std::string written, serial; // serial empty: no "device.serial"
    } cases[] = {
        {"binlog_S77-2016-05-01T10_20_30.bin", "", "", "S77-2016-05-01T10_20_30-0.tml", "S77"},
        {"binlog_S77-2016-05-01T10_20_30.bin", "F9", "", "F9-2016-05-01T10_20_30-0.tml", "F9"},
        {"move.bin", "", "", "move-0.tml", ""},
        {"binlog_S77.bin", "", "", "S77-0.tml", ""},
        {"move.bin", "", "named.tml", "named.tml", ""},
    };
    // The cases trace the naming. The "binlog_" prefix and the extension are dropped and "-0"
    // appended, and "F9" replaces the serial part. A name without the prefix, or without a time,
    // keeps its stem and records no serial, and an output name replaces the derived one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source + " " + c.fake + " " + c.output);
        writeText("logs/" + c.source, records);
        fakeDeviceSerial = c.fake;
        outputFile = c.output;
        std::string out;
        ASSERT_EQ(convert("logs/" + c.source, out), 0) << out;
        EXPECT_EQ(out, "Reading file: logs/" + c.source + " ... Writing file: " + c.written + " ... Done.\n");
        // The file lands beside the source in logs, even when an output name is given.
        const fs::path tml = dir.path() / "logs" / c.written;
        ASSERT_TRUE(fs::exists(tml));
        expectXmllintAccepts(tml);
        const pt::ptree doc = readTml(tml);
        EXPECT_EQ(doc.get<std::string>("tml.DeviceLog.Device.SerialNumber", ""), c.serial);
        EXPECT_FALSE(doc.get_child("tml.DeviceLog.Samples").empty());
        // Removed so that a later case with the same written name cannot pass on a leftover file.
        fs::remove(tml);
    }
}

TEST_F(ConvertLogTest, RefusalsSayWhy)
{
    // Both files hold valid records, so each refusal comes from the name or the parameters.
    writeText("a.bin", records);
    writeText("a.BIN", records);
    struct Case {
        std::string file, model, version;
        std::string out;
    } cases[] = {
        {"a.BIN", "Model", "1.2.3", "Failed: Not supported source file extension\n"},
        {"a.bin", "", "1.2.3", "Failed: Device model missing (model-parameter)\n"},
        {"a.bin", "Model", "", "Failed: SW version missing (swversion-parameter)\n"},
        {"a.bin", "Other", "1.2.3", "Failed to get options for model/swVersion Other//1.2.3\n"},
        {"none.bin", "Model", "1.2.3", "Reading file: none.bin ... Failed to read file: none.bin\n"},
    };
    // The messages follow the order of the checks: extension (case-sensitive), model, version,
    // options lookup, then reading the file.
    for (const Case& c : cases) {
        deviceModel = c.model;
        swVersion = c.version;
        std::string out;
        EXPECT_EQ(convert(c.file, out), -1) << c.file;
        EXPECT_EQ(out, c.out) << c.file;
    }
    // No refused conversion leaves a TML file behind.
    EXPECT_FALSE(fs::exists("a-0.tml"));
    quiet = 1;
    deviceModel.clear();
    std::string out;
    // Under quiet the refusal is silent but still returns -1.
    EXPECT_EQ(convert("a.bin", out), -1);
    EXPECT_EQ(out, "");
}

class LogTreeFileTest : public FrontEndTest
{
  protected:
    ScratchDir dir;
    void SetUp() override
    {
        FrontEndTest::SetUp();
        // The quote and ampersand in the name test how the directory is printed.
        fs::create_directories("data\"&");
        // log_tree_to_xml_file writes into this directory, and TearDown resets it to an empty
        // path.
        Vermila::setDataDirectory(dir.path() / "data\"&");
    }
    void TearDown() override
    {
        Vermila::setDataDirectory(fs::path());
        FrontEndTest::TearDown();
    }
    int run(const pt::ptree& tree, std::string& out)
    {
        testing::internal::CaptureStdout();
        const int r = log_tree_to_xml_file(tree);
        out = testing::internal::GetCapturedStdout();
        return r;
    }
};

TEST_F(LogTreeFileTest, OneFilePerLogAndOneForATreeWithoutLogs)
{
    pt::ptree tree;
    tree.put("device.serial", "1234567890");
    tree.put("device.version.software", "1.2.3");
    std::string out;
    // A tree without a "logs" child returns 1, and its message has no trailing newline, unlike the
    // empty-child case.
    EXPECT_EQ(run(tree, out), 1);
    EXPECT_EQ(out, "No logs available.");

    tree.put_child("logs", pt::ptree());
    // An empty "logs" child is no error: the result is 0 with a message.
    EXPECT_EQ(run(tree, out), 0);
    EXPECT_EQ(out, "No logs to save.\n");

    for (const char* time : {"2014-05-01T10:11:12", "2014-05-02T08:00:00"}) {
        pt::ptree log;
        log.put("header.DateTime", time);
        log.put("header.Activity", "Run");
        // Each log's header.DateTime becomes part of its file name.
        tree.get_child("logs").add_child("log", log);
    }
    EXPECT_EQ(run(tree, out), 0);
    const fs::path data = dir.path() / "data\"&";
    // The printed path escapes with '&': a quote becomes &" and '&' becomes &&. So data"& prints
    // as data&"&&, while the files go to the real directory.
    EXPECT_EQ(out, "Saving to directory \"" + (dir.path() / "data&\"&&").string() + "\"...");
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(data))
        files.push_back(e.path().filename().string());
    std::sort(files.begin(), files.end());
    // Each name is the serial, the DateTime with ':' turned into '_', and the log's index: the
    // first log, 2014-05-01T10:11:12, gives 1234567890-2014-05-01T10_11_12-0.tml.
    EXPECT_EQ(files, (std::vector<std::string>{"1234567890-2014-05-01T10_11_12-0.tml",
                                               "1234567890-2014-05-02T08_00_00-1.tml"}));
    for (const std::string& f : files)
        expectXmllintAccepts(data / f);

    // Quiet keeps the result code and drops the message.
    quiet = 1;
    tree.erase("logs");
    EXPECT_EQ(run(tree, out), 1);
    EXPECT_EQ(out, "");
}

// The markup watch: stored logs come back through the library's loader (a TML file in log
// form, an unloadable entry as an empty "log"), and the device data load reads only the moves.
// Neither touches the settings held in the device's tree, and neither reads them from the watch.
class ZuntLogsTest : public FrontEndTest
{
  protected:
    TestSupport::LogCapture log; // the debug log stays off standard output
    ScratchDir dir;
};

TEST_F(ZuntLogsTest, StoredLogsLoadThroughTheLibraryAndSettingsStay)
{
    SimZuntWatch z;
    makeCurrent(z.device);
    pt::ptree& tree = z.device->getDeviceTree();
    tree.put("settings.Name", "kept");
    // A copy taken before the command and compared after it, to show the settings are untouched.
    const pt::ptree settings = tree.get_child("settings");
    const fs::path data = z.data.path();
    {
        // a.tml is a TML document, and b.xml is not well-formed XML.
        std::ofstream(data / "a.tml") << "<?xml version=\"1.0\"?><tml><DeviceLog><Header><DateTime>"
                                         "2016-05-01T10:00:00</DateTime></Header><Samples><Sample><Time>1"
                                         "</Time></Sample></Samples></DeviceLog></tml>";
        std::ofstream(data / "b.xml") << "<log><unclosed></log>";
    }
    auto* library = Vermila::LogLibrary::appInstance();
    // Both entries are added under the watch's own info tree, so the command finds them for this
    // device.
    for (const auto& [time, name] :
         {std::pair{"2016-05-01T10:00:00", "a.tml"}, {"2016-05-02T10:00:00", "b.xml"}}) {
        pt::ptree entry;
        entry.put("LogTime", time);
        entry.put("Filename", name);
        library->addDeviceLog(z.device->getDeviceInfoTree(), entry);
    }
    // The request count so far is the baseline, and the command must add none.
    const std::size_t requests = z.sim().requests().size();

    testing::internal::CaptureStdout();
    EXPECT_EQ(get_logs_from_log_storage(), 0);
    // Loading from storage prints nothing for this watch, even for the bad entry.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const pt::ptree& logs = tree.get_child("logs");
    ASSERT_EQ(logs.size(), 2u);
    // The TML's Header/DateTime comes back as header.DateTime and its one Sample under Samples, so
    // the file was turned into log form.
    EXPECT_EQ(logs.front().second.get<std::string>("header.DateTime", ""), "2016-05-01T10:00:00");
    EXPECT_EQ(logs.front().second.get_child("Samples").size(), 1u);
    // The unloadable entry stays as an empty "log" instead of being dropped, so the count is still
    // 2.
    EXPECT_TRUE(logs.back().second.empty());
    EXPECT_EQ(tree.get_child("settings"), settings);
    EXPECT_EQ(z.sim().requests().size(), requests) << "nothing asked of the watch";
}

TEST_F(ZuntLogsTest, DeviceDataLoadReadsTheMovesOnly)
{
    SimZuntWatch z;
    Sim::SimZuntState state;
    // Two moves in the watch's log book, whose times are the keys checked in the library
    // afterwards.
    state.logBook = {{"2016-05-01T10:20:30", "false", 100, 200}, {"2016-05-01T12:00:00", "true", 300, 310}};
    Sim::installZuntWatch(z.sim(), state);
    makeCurrent(z.device);
    pt::ptree& tree = z.device->getDeviceTree();
    tree.put("settings.Name", "kept");
    // A full copy, since the command must not change the device tree at all.
    const pt::ptree before = tree;

    testing::internal::CaptureStdout();
    EXPECT_EQ(save_device_logs(), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    // rfind at position 0 checks that the output starts with this text.
    EXPECT_EQ(out.rfind("Loading device data...", 0), 0u) << out;
    EXPECT_TRUE(contains(out, "Done.\n")) << out;
    EXPECT_EQ(tree, before);
    EXPECT_EQ(z.sim().requestCount(17, 0), 0u) << "no settings read";
    auto* library = Vermila::LogLibrary::appInstance();
    // Both moves are stored in the library under the watch's serial, the second one included.
    EXPECT_TRUE(library->hasLog(z.device->getSerialNumber(), "2016-05-01T10:20:30"));
    EXPECT_TRUE(library->hasLog(z.device->getSerialNumber(), "2016-05-01T12:00:00")) << "every move";
}

} // namespace
