// Library start-up: directories, the log file, the settings file and its keys, the debug
// level, the missing-file messages and the flags of init.
#include "Adapter/ServiceAdapter.h"
#include "Common/Exceptions.h"
#include "Common/debug.h"
#include "Device/DeviceFactory.h"
#include "Device/Matcher/DeviceMatcher.h"
#include "Duraridev/Protocol/ProtocolFactory.h"
#include "Main/Vermila.h"
#include "REST/ServiceType.h"
#include "Storage/LogLibrary.h"
#include "Tasks/TaskSettings.h"
#include "tests/TestSupport.h"

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <boost/property_tree/xml_parser.hpp>

#include <fstream>
#include <mutex>
#include <set>

namespace fs = boost::filesystem;

namespace
{

// Checks library start-up against a scratch directory for each test. SetUp makes a unique root
// with a config subdirectory, sets TRACE level and sends every log line through capture into
// s_lines. TearDown unhooks the callback and deletes the tree. Each test writes the settings,
// mapping or adapter files it needs, then calls Vermila::setPaths, which reads the settings, and
// often Vermila::init. Results are checked through the singletons and through logged(). Settings
// and singletons outlive a test, so looped cases reset them between runs.
std::mutex s_linesMutex;
std::vector<std::string> s_lines;
// Appends under s_linesMutex, so a line logged while logged() scans or a test clears the vector
// does not race with it.
bool capture(LogLevel, const char* line)
{
    std::lock_guard<std::mutex> lock(s_linesMutex);
    s_lines.emplace_back(line);
    return true; // the log file gets the line as well
}
// Substring match over every captured line. Only DebugLevelFromSettings clears s_lines, so it also
// holds lines from earlier tests in the same process.
bool logged(const std::string& needle)
{
    std::lock_guard<std::mutex> lock(s_linesMutex);
    for (const auto& l : s_lines)
        if (l.find(needle) != std::string::npos)
            return true;
    return false;
}

// The stream truncates on open, so looped cases replace the previous case's file rather than
// appending to it.
void write(const fs::path& path, const std::string& text)
{
    std::ofstream out(path.string());
    out << text;
}

// One device with a PROXY port match, an NspHost host and the NSP protocol.
// InitLoadsAdaptersRegistrationsAndMapping expects exactly one device match from it.
const char* kMinimalMapping =
    "<devices><device name=\"Watch\" type=\"Fake\"><port type=\"PROXY\"><match><type>x</type></match></port>"
    "<host type=\"NspHost\"><match/></host><protocols><protocol "
    "type=\"NSP\"/></protocols></device></devices>";

class StartupTest : public ::testing::Test
{
  protected:
    // TRACE is set before any settings are read, so early start-up lines reach capture; setPaths
    // then applies the settings' level, INFO by default.
    void SetUp() override
    {
        // Boost replaces each % with a random hex digit, so repeated or parallel runs get separate
        // roots.
        mRoot = fs::temp_directory_path() / fs::unique_path("zib-startup-%%%%-%%%%");
        mConfig = mRoot / "config";
        fs::create_directories(mConfig);
        Vermila::setDebugLevel(LOG_LEVEL_TRACE);
        Vermila::setDebugLogCallback(&capture);
    }
    void TearDown() override
    {
        // The callback is unhooked first, so nothing is captured while files are deleted.
        Vermila::setDebugLogCallback(nullptr);
        boost::system::error_code ec;
        // The error_code overload keeps remove_all from throwing if deletion fails.
        fs::remove_all(mRoot, ec);
    }
    // The data directory is two absent levels deep and tmp is absent, so setPaths must create
    // parents; config already exists from SetUp.
    void startPaths() { Vermila::setPaths(mRoot / "data" / "deep", mConfig, mRoot / "tmp"); }
    // Supplies the two files init(0) needs, which InitFailsForMissingFilesWithTheirNames shows are
    // ServiceAdapter.xml and Devices.xml.
    void shipAll()
    {
        fs::copy_file(fs::path(ZIB_SOURCE_DIR) / "config" / "ServiceAdapter.xml",
                      mConfig / "ServiceAdapter.xml");
        write(mConfig / "Devices.xml", kMinimalMapping);
    }

    fs::path mRoot;
    fs::path mConfig;
};

TEST_F(StartupTest, SetPathsCreatesDirectoriesAndOpensTheLogFile)
{
    startPaths();
    EXPECT_TRUE(fs::is_directory(mRoot / "data" / "deep"));
    EXPECT_TRUE(fs::is_directory(mRoot / "tmp"));
    // Neither directory existed before the call, so the creation message must appear.
    EXPECT_TRUE(logged("does not exist, creating..."));
    EXPECT_EQ(Vermila::getDataDirectory(), mRoot / "data" / "deep");
    Vermila::setDebugLevel(LOG_LEVEL_TRACE); // the settings' default (INFO) hides DEBUG lines
    EXPECT_EQ(Vermila::getDevicesFile(), mConfig / "Devices.xml");
    EXPECT_TRUE(logged("ConfigFile: " + (mConfig / "Devices.xml").string()));
    // The log file sits in the data directory passed to setPaths.
    EXPECT_EQ(Vermila::getDebugOutputFilePath(), (mRoot / "data" / "deep" / "tuvaroapp.log").string());
    DBG_INFO("a line for the file");
    // With the callback gone, the next line can only end up in the file, which the size check
    // below relies on.
    Vermila::setDebugLogCallback(nullptr);
    DBG_INFO("a line for the file");
    EXPECT_TRUE(fs::exists(mRoot / "data" / "deep" / "tuvaroapp.log"));
    EXPECT_GT(fs::file_size(mRoot / "data" / "deep" / "tuvaroapp.log"), 0u);
}

TEST_F(StartupTest, DirectoryThatCannotBeMadeFails)
{
    // A regular file stands where a directory must go, so creating mRoot/file/data fails.
    write(mRoot / "file", "x");
    try {
        Vermila::setPaths(mRoot / "file" / "data", mConfig, mRoot / "tmp");
        FAIL() << "no exception";
    } catch (const VermilaException& e) {
        EXPECT_STREQ(e.what(), "Failed to create required directory");
    }
    EXPECT_TRUE(logged("Vermila::Failed to create directory"));
    // The failed call must not leave the log file path pointing into the directory it could not
    // create.
    EXPECT_NE(Vermila::getDebugOutputFilePath(), (mRoot / "file" / "data" / "tuvaroapp.log").string());
}

TEST_F(StartupTest, DebugLevelFromSettings)
{
    // settings is written verbatim as VermilaSettings.xml, level is the expected level after
    // setPaths, error says whether the unknown-level message is logged. The second case shows that
    // a bare top-level key is found.
    struct Case {
        const char* settings;
        int level;
        bool error;
    } cases[] = {
        {"<vermila><settings><debugLevel>LOG_LEVEL_DEBUG</debugLevel></settings></vermila>", LOG_LEVEL_DEBUG,
         false},
        {"<debugLevel>LOG_LEVEL_ERROR</debugLevel>", LOG_LEVEL_ERROR, false},
        {"<vermila><settings><debugLevel>\n   LOG_LEVEL_TRACE\n </debugLevel></settings></vermila>",
         LOG_LEVEL_TRACE, false},
        {"<vermila><settings><debugLevel>LOG_LEVEL_SUCCESS</debugLevel></settings></vermila>",
         LOG_LEVEL_SUCCESS, false},
        // Keys below "vermila" without "settings" are not found: the default applies.
        {"<vermila><debugLevel>LOG_LEVEL_ERROR</debugLevel></vermila>", LOG_LEVEL_INFO, false},
        // A text outside the five names keeps the default and is reported.
        {"<vermila><settings><debugLevel>log_level_debug</debugLevel></settings></vermila>", LOG_LEVEL_INFO,
         true},
        {"<vermila><settings><debugLevel>LOG_LEVEL_TRACE</debugLevel>", LOG_LEVEL_INFO, false}, // broken XML
    };
    for (const auto& c : cases) {
        write(mConfig / "VermilaSettings.xml", c.settings);
        Vermila::Settings::reset();
        // The level is set to TRACE first, so an INFO result proves setPaths applied the default
        // and did not keep the old level.
        Vermila::setDebugLevel(LOG_LEVEL_TRACE);
        {
            std::lock_guard<std::mutex> lock(s_linesMutex);
            // Clearing first means the error check sees only this case's lines.
            s_lines.clear();
        }
        startPaths();
        // The whitespace case still yields TRACE, so the level text is trimmed before it is
        // compared.
        EXPECT_EQ(Vermila::getDebugLevel(), c.level) << c.settings;
        EXPECT_EQ(logged("unknown debugLevel 'log_level_debug'"), c.error) << c.settings;
    }
}

TEST_F(StartupTest, UnreadableSettingsAreReported)
{
    write(mConfig / "VermilaSettings.xml", "<vermila><settings>");
    startPaths();
    // A truncated file gets the read-error message, which differs from the missing-file message.
    EXPECT_TRUE(logged("VermilaSettings.xml xml read error. Using default values instead."));
}

TEST_F(StartupTest, MissingSettingsFileUsesDefaults)
{
    // TRACE beforehand, so the INFO below comes from the defaults.
    Vermila::setDebugLevel(LOG_LEVEL_TRACE);
    startPaths();
    EXPECT_EQ(Vermila::getDebugLevel(), LOG_LEVEL_INFO);
    EXPECT_TRUE(logged("VermilaSettings.xml file is missing. Using default values instead."));
    // With no settings file nothing is configured, and the no-argument defaultTimeout gives 5000.
    EXPECT_FALSE(Task::configuredDefaultTimeout());
    EXPECT_EQ(Task::defaultTimeout(), 5000u);
}

TEST_F(StartupTest, TaskTimeoutComesFromTheSettings)
{
    struct Case {
        const char* settings;
        std::optional<std::uint32_t> timeout;
    } cases[] = {
        {"<vermila><settings><NSPTasks><defaultTimeout>250</defaultTimeout></NSPTasks></settings></vermila>",
         250u},
        {"<NSPTasks><defaultTimeout>1200</defaultTimeout></NSPTasks>", 1200u},
        {"<NSPTasks><defaultTimeout>fast</defaultTimeout></NSPTasks>", std::nullopt},
        {"<NSPTasks><defaultTimeout>-5</defaultTimeout></NSPTasks>", std::nullopt},
        {"<NSPTasks><defaultTimeout>99999999999</defaultTimeout></NSPTasks>", std::nullopt},
    };
    for (const auto& c : cases) {
        write(mConfig / "VermilaSettings.xml", c.settings);
        Vermila::Settings::reset();
        startPaths();
        EXPECT_EQ(Task::configuredDefaultTimeout(), c.timeout) << c.settings;
        // The argument is the fallback. For example, 250 gives 250, while "fast", -5 and
        // 99999999999 (above the uint32 maximum of 4294967295) give 60000.
        EXPECT_EQ(Task::defaultTimeout(60000), c.timeout.value_or(60000)) << c.settings;
    }
}

TEST_F(StartupTest, WebServiceServerComesFromTheSettings)
{
    write(mConfig / "VermilaSettings.xml",
          "<vermila><settings><WebService><server><production>https://127.0.0.1:8443</production>"
          "</server></WebService></settings></vermila>");
    Vermila::Settings::reset();
    startPaths();
    EXPECT_EQ(Qovelo::getServerUrl(Qovelo::production), "https://127.0.0.1:8443");
    // localhost is not in the settings, so it keeps its built-in address.
    EXPECT_EQ(Qovelo::getServerUrl(Qovelo::localhost), "http://127.0.0.1:1417");
}

TEST_F(StartupTest, InitFailsForMissingFilesWithTheirNames)
{
    startPaths();
    try {
        // Both files are missing; the message names ServiceAdapter.xml, so it is checked before
        // Devices.xml.
        Vermila::init(0);
        FAIL();
    } catch (const VermilaException& e) {
        // The message names the directory looked in.
        EXPECT_EQ(std::string(e.what()), (mConfig / "ServiceAdapter.xml").string() + " file is missing.");
    }
    // The failed init left no port matches registered.
    EXPECT_TRUE(DeviceMatcher::appInstance()->getPortMatches().empty()); // nothing after it ran
    try {
        // Skipping the adapters makes Devices.xml the first missing file.
        Vermila::init(Vermila::kInitSkipServiceAdapter);
        FAIL();
    } catch (const VermilaException& e) {
        EXPECT_EQ(std::string(e.what()), (mConfig / "Devices.xml").string() + " file is missing.");
    }
    // This flag lets init return even though both files are still missing.
    EXPECT_NO_THROW(Vermila::init(Vermila::kInitOnlyCheckPaths));
}

TEST_F(StartupTest, InitLoadsAdaptersRegistrationsAndMapping)
{
    shipAll();
    startPaths();
    // setPaths applied the default INFO level, so TRACE is restored before init logs.
    Vermila::setDebugLevel(LOG_LEVEL_TRACE);
    Vermila::init(0);
    EXPECT_TRUE(ServiceAdapterFactory::appInstance()->hasAdapter("Qovelo"));
    EXPECT_TRUE(ServiceAdapterFactory::appInstance()->getAdapter("Qovelo")->getAdapter("settings"));
    EXPECT_FALSE(Duraridev::ProtocolFactory::appInstance()->getDefinitions().empty());
    EXPECT_EQ(DeviceMatcher::appInstance()->getDeviceMatches().size(), 1u);
    EXPECT_TRUE(logged("Using config file " + (mConfig / "Devices.xml").string()));
    // A second call registers nothing twice.
    const auto protocols = Duraridev::ProtocolFactory::appInstance()->getDefinitions().size();
    // The matcher is emptied before the repeat call; only the protocol count is compared, to show
    // protocol definitions are not registered again.
    DeviceMatcher::appInstance()->reset();
    Vermila::init(0);
    EXPECT_EQ(Duraridev::ProtocolFactory::appInstance()->getDefinitions().size(), protocols);
}

TEST_F(StartupTest, InitPassesSubsystemErrorsOn)
{
    shipAll();
    // A truncated mapping makes init throw.
    write(mConfig / "Devices.xml", "<devices><device>");
    startPaths();
    EXPECT_THROW(Vermila::init(0), std::exception);
    write(mConfig / "Devices.xml", kMinimalMapping);
    write(mConfig / "ServiceAdapter.xml", "<nope/>");
    // A root lacking the expected path surfaces as Boost's own ptree_bad_path, so init passes the
    // exception on unchanged.
    EXPECT_THROW(Vermila::init(0), boost::property_tree::ptree_bad_path);
}

// Configuration nested beyond the reader's bound (hidden behind attribute values or comments or
// not) is refused with a clear error at start instead of overflowing the stack.
TEST_F(StartupTest, DeeplyNestedConfigurationIsRefused)
{
    // Builds root, levels copies of open, then levels closers. For example, deep("r", 2, "<a>") is
    // "<r><a><a></a></a></r>". Each open variant hides a "</a>" or "/>" inside a comment or an
    // attribute value, so depth only counts correctly when those are skipped.
    auto deep = [](const std::string& root, int levels, const std::string& open) {
        std::string text = "<" + root + ">";
        for (int i = 0; i < levels; ++i)
            text += open;
        for (int i = 0; i < levels; ++i)
            text += "</a>";
        return text + "</" + root + ">";
    };
    shipAll();
    const std::string adapters =
        TestSupport::readFileText((fs::path(ZIB_SOURCE_DIR) / "config" / "ServiceAdapter.xml").string());
    // Both sizes are far past the 128-level bound.
    for (const int levels : {25000, 100000}) {
        SCOPED_TRACE(levels);
        // Rewritten each pass because the end of the previous pass replaced it with a deep file.
        write(mConfig / "ServiceAdapter.xml", adapters);
        write(mConfig / "VermilaSettings.xml", deep("vermila", levels, "<a><!-- </a> -->"));
        Vermila::Settings::reset();
        startPaths();
        // Too-deep settings are handled like any unreadable settings file.
        EXPECT_TRUE(logged("VermilaSettings.xml xml read error. Using default values instead."));

        write(mConfig / "Devices.xml", deep("devices", levels, "<a x=\"/>\">"));
        try {
            Vermila::init(0);
            ADD_FAILURE() << "deep Devices.xml accepted";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find("XML nested deeper than 128 levels"), std::string::npos)
                << e.what();
        }

        // The mapping is restored so this init reaches the deep adapter file.
        write(mConfig / "Devices.xml", kMinimalMapping);
        write(mConfig / "ServiceAdapter.xml", deep("adapters", levels, "<a>"));
        try {
            Vermila::init(0);
            ADD_FAILURE() << "deep ServiceAdapter.xml accepted";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find("XML nested deeper than 128 levels"), std::string::npos)
                << e.what();
        }
    }
}

TEST_F(StartupTest, ShippedConfigurationLoads)
{
    for (const char* name : {"Devices.xml", "ServiceAdapter.xml", "VermilaSettings.xml"})
        fs::copy_file(fs::path(ZIB_SOURCE_DIR) / "config" / name, mConfig / name);
    startPaths();
    Vermila::init(0);
    // The shipped settings leave the level at INFO.
    EXPECT_EQ(Vermila::getDebugLevel(), LOG_LEVEL_INFO);
    EXPECT_FALSE(DeviceMatcher::appInstance()->getDeviceMatches().empty());
    EXPECT_FALSE(logged("DeviceMatcher::error"));
    EXPECT_FALSE(logged("refusing device"));
}

// Every entry of a shipped mapping names a device class registered at start-up, except the
// classes not built yet; those must really be missing, so that this list shrinks as they come.
TEST_F(StartupTest, ShippedMappingsNameRegisteredClasses)
{
    for (const char* name : {"Devices.xml", "ServiceAdapter.xml", "VermilaSettings.xml"})
        fs::copy_file(fs::path(ZIB_SOURCE_DIR) / "config" / name, mConfig / name);
    startPaths();
    Vermila::init(0);
    // Empty for now, so the loop below checks nothing until a name is added.
    const std::set<std::string> notBuilt = {};
    for (const std::string& missing : notBuilt)
        EXPECT_FALSE(DeviceFactory::appInstance()->hasDeviceClass(missing))
            << missing << " is built: drop it here";
    for (const char* mapping :
         {"config/Devices.xml", "config/simulator/Devices.xml", "config/simulator/talvo/Devices.xml"}) {
        boost::property_tree::ptree tree;
        boost::property_tree::read_xml((fs::path(ZIB_SOURCE_DIR) / mapping).string(), tree);
        std::size_t entries = 0;
        for (const auto& [key, device] : tree.get_child("devices")) {
            // Only device children are counted; other keys under devices are skipped.
            if (key != "device")
                continue;
            ++entries;
            // Boost's get throws ptree_bad_path if a device has no type attribute.
            const std::string type = device.get<std::string>("<xmlattr>.type");
            EXPECT_TRUE(DeviceFactory::appInstance()->hasDeviceClass(type) || notBuilt.count(type))
                << mapping << ": " << type;
        }
        // At least one device, so an empty mapping cannot pass the check above trivially.
        EXPECT_GT(entries, 0u) << mapping;
    }
    // The registered names keep the fixed order, the watch family's first.
    std::vector<std::string> classes;
    // Collects the registered names in factory order for the comparison below.
    for (const auto& c : DeviceFactory::appInstance()->getDeviceClasses())
        classes.push_back(c.name);
    EXPECT_EQ(classes, (std::vector<std::string>{"Corboot",
                                                 "Corbelt",
                                                 "Vk8Device",
                                                 "Vk7mDevice",
                                                 "Vk5eDevice",
                                                 "Vk2eDevice",
                                                 "VeDudu",
                                                 "PindelKrestRental",
                                                 "PindelKrest",
                                                 "Vk2rDevice",
                                                 "TesselKrest",
                                                 "Vk2",
                                                 "Vk5",
                                                 "Vk7",
                                                 "Zantro",
                                                 "Brenth3",
                                                 "ACWDevice",
                                                 "Zunt",
                                                 "Mivor",
                                                 "Ostrel",
                                                 "OstrelDevice_Legacy_1_0",
                                                 "OstrelDevice_Legacy_1_5",
                                                 "OstrelDevice_Legacy_1_8",
                                                 "OstrelDevice_Legacy_2_0",
                                                 "Ranvit",
                                                 "DummyBridge",
                                                 "Talvo",
                                                 "FAP"}));
}

TEST(ShippedFiles, AreWellFormedForXmllint)
{
    // command -v exits nonzero when xmllint is not on the path, so the test is skipped.
    if (std::system("command -v xmllint >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "xmllint missing";
    for (const char* name :
         {"Devices.xml", "ServiceAdapter.xml", "VermilaSettings.xml", "simulator/Devices.xml"}) {
        // The path is single-quoted for the shell.
        const std::string cmd = "xmllint --noout '" + std::string(ZIB_SOURCE_DIR) + "/config/" + name + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << name;
    }
}

} // namespace

TEST_F(StartupTest, StoredLogOptionsComeFromTheConfigurationsMapping)
{
    // The current directory has no "Devices.xml": the log library must read the one start-up found.
    write(mConfig / "Devices.xml",
          "<devices><device model=\"Kestrel\"><host><match><device>Kestrel</device></match></host>"
          "<options><log version=\"2.0\"><fromConfig/></log></options></device></devices>");
    // Only setPaths runs, with no init; that is enough for the log library to find the mapping at
    // mConfig.
    startPaths();
    boost::property_tree::ptree options;
    ASSERT_TRUE(Vermila::LogLibrary::appInstance()->readLogOptions("Kestrel", "1.0.0", options));
    // fromConfig is the only child of the log element in the mapping, so finding it shows the
    // options came from that file.
    EXPECT_EQ(options.count("fromConfig"), 1u);
}
