// The index "library.xml" and the device records.
#include "StorageTestUtil.h"

#include "Storage/LogLibrary.h"

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace StorageTest;
using Vermila::LogLibrary;

namespace
{

// Uses LibraryTest's setup unchanged, under a name of its own.
class IndexTest : public LibraryTest
{
};

TEST_F(IndexTest, MissingIndexStartsEmptyAndFirstDeviceCreatesFile)
{
    // With no library.xml, load only logs at debug level and creates no file. The first change
    // writes it.
    lib.load();
    EXPECT_TRUE(logged("[DEBUG] LogLibrary: existing data not found."));
    EXPECT_TRUE(lib.getDevices().empty());
    EXPECT_FALSE(fs::exists(mData / "library.xml"));

    lib.addDevice(info("A1"));
    const ptree idx = index();
    ASSERT_EQ(idx.get_child("Devices").count("Device"), 1u);
    const ptree& d = idx.get_child("Devices.Device");
    EXPECT_EQ(d.get<std::string>("Name"), "Name A1");
    EXPECT_EQ(d.get<std::string>("Serial"), "A1");
    // An empty RealSerial is left out rather than written as an empty element.
    EXPECT_EQ(d.count("RealSerial"), 0u) << "empty realserial writes no RealSerial";
    EXPECT_EQ(d.get<std::string>("Model"), "Model");
    EXPECT_EQ(d.get<std::string>("HwVersion"), "HW1");
    // Children in the stated order.
    std::vector<std::string> keys;
    for (const auto& c : d)
        keys.push_back(c.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"Name", "Serial", "Model", "HwVersion"}));
}

TEST_F(IndexTest, FileLayoutTabsDeclarationAndTwoTopLevelElementsRoundTrip)
{
    lib.addDevice(info("A1", "1.2.3", "R1"));
    ptree record = lib.getDeviceData("A1");
    // A "Firmwares" top-level element beside "Devices", as firmware saving adds it.
    lib.updateOrAddDevice(record); // no change, one more save
    {
        // findDeviceNode returns a node inside the library's tree, so the test holds the library's
        // recursive mutex while it uses the pointer.
        std::lock_guard<std::recursive_mutex> lock(lib.getMutex());
        ASSERT_NE(lib.findDeviceNode("A1"), nullptr);
    }
    // Write an index holding both top-level nodes through a fixture and load it.
    writeFile(mData / "library.xml",
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Devices>\n\t<Device>\n\t\t<Name>X</Name>\n"
              "\t\t<Serial>S1</Serial>\n\t</Device>\n</Devices>\n<Firmwares>\n\t<Firmware>\n"
              "\t\t<Model>M</Model>\n\t</Firmware>\n</Firmwares>\n");
    // The hand-written index has two top-level elements. Load must keep Firmwares as it is, beside
    // Devices.
    lib.load();
    EXPECT_TRUE(lib.hasDevice("S1"));
    // The saved text must start with the declaration, indent with one tab per level and keep
    // Devices before Firmwares.
    ASSERT_TRUE(lib.save());
    const std::string text = readFile(mData / "library.xml");
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n", 0), 0u) << text;
    EXPECT_NE(text.find("\n<Devices>\n\t<Device>\n\t\t<Name>X</Name>"), std::string::npos) << text;
    EXPECT_NE(text.find("</Devices>\n<Firmwares>\n\t<Firmware>\n\t\t<Model>M</Model>"), std::string::npos)
        << text;
    const ptree idx = index();
    EXPECT_EQ(idx.size(), 2u);
    EXPECT_EQ(idx.get<std::string>("Firmwares.Firmware.Model"), "M");

    // A second instance reading the same directory must see the same device tree, so the round
    // trip loses nothing.
    LogLibrary again;
    again.setDataPath(mData);
    again.load();
    EXPECT_EQ(again.getDevicesTree(), idx.get_child("Devices"));
    // The data path is cleared before the instance is destroyed, as the other extra instances in
    // these tests do.
    again.setDataPath(fs::path());

    if (!haveTool("xmllint"))
        GTEST_SKIP() << "xmllint missing";
    EXPECT_TRUE(xmllintAccepts(mData / "library.xml", true));
}

TEST_F(IndexTest, CorruptIndexIsKeptAsideAndLibraryStartsEmpty)
{
    // The index breaks off inside a closing tag.
    const std::string corrupt = "<?xml version=\"1.0\"?>\n<Devices><Device><Serial>A1</Serial></Devic";
    writeFile(mData / "library.xml", corrupt);
    lib.load();
    EXPECT_TRUE(logged("[ERROR] LogLibrary: exception catched when reading xml: "));
    EXPECT_TRUE(lib.getDevices().empty());
    // The broken file is renamed to "library.xml.corrupt-" plus a suffix and kept byte for byte,
    // so no library.xml remains.
    EXPECT_FALSE(fs::exists(mData / "library.xml"));
    std::string aside;
    for (const auto& name : dataFiles())
        if (name.rfind("library.xml.corrupt-", 0) == 0)
            aside = name;
    ASSERT_FALSE(aside.empty());
    EXPECT_EQ(readFile(mData / aside), corrupt);

    // A later save writes a new index and leaves the kept copy alone.
    lib.addDevice(info("B2"));
    EXPECT_TRUE(lib.hasDevice("B2"));
    EXPECT_EQ(readFile(mData / aside), corrupt);
}

TEST_F(IndexTest, FailedSaveIsLoggedAtErrorAndReported)
{
    LogLibrary other;
    // This directory does not exist, so every save fails. addDevice logs the failure at error
    // level and save() returns false.
    other.setDataPath(mData / "missing-dir");
    other.addDevice(info("A1"));
    EXPECT_TRUE(logged("[ERROR] LogLibrary: failed to save"));
    EXPECT_FALSE(other.save());
    EXPECT_TRUE(other.hasDevice("A1")) << "the change stays in memory";
    other.setDataPath(fs::path());
}

// A full disk (here: a file-size limit) while the index is rewritten leaves the old file whole.
TEST_F(IndexTest, FailedSaveKeepsOldFile)
{
    lib.addDevice(info("A1"));
    const std::string before = readFile(mData / "library.xml");
    // The file-size limit and the ignored signal are set only in the forked child, so the test
    // process can still write.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // The limit is 20 bytes above the current index, for example 220 for a 200-byte file. A
        // record with a 4096-character name cannot fit under it.
        struct rlimit limit = {static_cast<rlim_t>(before.size() + 20),
                               static_cast<rlim_t>(before.size() + 20)};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        LogLibrary child;
        child.setDataPath(mData);
        child.load();
        ptree big = info("B2");
        big.put("name", std::string(4096, 'n'));
        child.addDevice(big);
        // The exit status is inverted: 0 means save reported failure, which is what the parent
        // expects. _exit leaves without running exit handlers or static destructors in the forked
        // copy.
        const bool saved = child.save();
        child.setDataPath(fs::path());
        ::_exit(saved ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the save must report its failure";
    // The old file must be unchanged, with no temporary file left beside it.
    EXPECT_EQ(readFile(mData / "library.xml"), before);
    EXPECT_EQ(dataFiles(), (std::vector<std::string>{"library.xml"})) << "no temporary file left";
}

// A process killed at any moment while it rewrites the index leaves either the old or the new
// file whole, never a half-written one.
TEST_F(IndexTest, CrashDuringSaveLeavesAWholeIndex)
{
    lib.addDevice(info("OLD"));
    const std::string old = readFile(mData / "library.xml");
    // Twelve rounds kill the child at 20 ms plus 7 ms per round, from 20 ms to 97 ms, so the kill
    // lands at different moments of a rewrite.
    for (int round = 0; round < 12; ++round) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child drops the log callback and raises the level above error, so its endless
            // saves log nothing.
            Vermila::setDebugLogCallback(nullptr);
            Vermila::setDebugLevel(LOG_LEVEL_ERROR + 1);
            LogLibrary child;
            child.setDataPath(mData);
            child.load();
            // A large index, rewritten until the parent kills us.
            ptree data;
            // 2000 items of 40 characters make each rewrite about 80 KB, long enough that a kill
            // often lands in the middle of a write.
            for (int i = 0; i < 2000; ++i)
                data.add("Payload.Item", std::string(40, static_cast<char>('a' + i % 26)));
            child.addDevice(info("NEW"));
            // Each updateDeviceData rewrites the index. The loop ends only when the parent's
            // SIGKILL arrives.
            for (;;)
                child.updateDeviceData("NEW", data);
        }
        ::usleep(20000 + 7000 * round);
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Whenever the kill lands, the file must parse and its first device must still be OLD,
        // which was added before NEW.
        const std::string now = readFile(mData / "library.xml");
        ptree parsed;
        ASSERT_NO_THROW(parsed = xml(now)) << "round " << round;
        ASSERT_TRUE(parsed.get_child_optional("Devices")) << "round " << round;
        EXPECT_EQ(parsed.get<std::string>("Devices.Device.Serial"), "OLD");
    }
    (void)old;
}

TEST_F(IndexTest, LookupBySerialAndRealSerialRemovalBySerialOnly)
{
    // The third info argument is the RealSerial. hasDevice and getDeviceData match either Serial
    // or RealSerial.
    lib.addDevice(info("S1", "1.0.0", "R1"));
    EXPECT_TRUE(lib.hasDevice("S1"));
    EXPECT_TRUE(lib.hasDevice("R1"));
    EXPECT_EQ(lib.getDeviceData("R1").get<std::string>("Serial"), "S1");
    EXPECT_FALSE(lib.hasDevice(""));
    EXPECT_FALSE(lib.hasDevice("s1")) << "case-sensitive";

    // A serial already known as a RealSerial adds nothing.
    lib.addDevice(info("R1"));
    EXPECT_EQ(lib.getDevices(), (std::vector<std::string>{"S1"}));

    // The modification time is moved back so that a rewrite after the no-op removal shows up as a
    // changed time.
    const auto mtimeBefore = fs::last_write_time(mData / "library.xml");
    fs::last_write_time(mData / "library.xml", mtimeBefore - 100);
    // Removal by a RealSerial removes nothing, but the index is still rewritten.
    lib.removeDevice("R1");
    EXPECT_TRUE(lib.hasDevice("S1")) << "removal matches Serial only";
    EXPECT_NE(fs::last_write_time(mData / "library.xml"), mtimeBefore - 100) << "still saved";

    lib.removeDevice("S1");
    EXPECT_FALSE(lib.hasDevice("S1"));
    // Removing the last device leaves an empty Devices tree.
    EXPECT_TRUE(lib.getDevicesTree().empty());
}

TEST_F(IndexTest, DeviceInfoAndListing)
{
    lib.addDevice(info("A1"));
    ptree empty;
    empty.put("Serial", "");
    empty.put("Name", "nameless");
    // A record with an empty Serial, as an old index may hold.
    writeFile(mData / "library.xml",
              "<Devices><Device><Serial/><Name>x</Name></Device><Device><Serial>A1</Serial>"
              "<Name>n</Name><Model>m</Model><HwVersion>h</HwVersion></Device></Devices>");
    // load replaces the in-memory index with this file. The record with an empty Serial is skipped
    // by getDevices.
    lib.load();
    EXPECT_EQ(lib.getDevices(), (std::vector<std::string>{"A1"}));
    // getDeviceInfo maps record fields to lowercase keys: Name to name, Model to model, Serial to
    // serial and HwVersion to version.hardware. version.software stays empty until descriptors are
    // cached.
    const ptree i = lib.getDeviceInfo("A1");
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& c : i)
        got.emplace_back(c.first, c.second.data());
    EXPECT_EQ(got.size(), 4u) << "name, model, serial, version";
    EXPECT_EQ(i.get<std::string>("name"), "n");
    EXPECT_EQ(i.get<std::string>("model"), "m");
    EXPECT_EQ(i.get<std::string>("serial"), "A1");
    EXPECT_EQ(i.get<std::string>("version.software"), "") << "no descriptors cached yet";
    EXPECT_EQ(i.get<std::string>("version.hardware"), "h");
    // An unknown serial gives empty trees rather than an error.
    EXPECT_TRUE(lib.getDeviceInfo("nope").empty());
    EXPECT_TRUE(lib.getDeviceData("nope").empty());
}

TEST_F(IndexTest, UpdateDeviceDataMergesByTheRules)
{
    lib.addDevice(info("A1"));
    // The two group flags are OR-ed, so one call records a successful sync at T0 for both Move and
    // Settings.
    lib.setLastSyncStatus("A1", LogLibrary::SYNC_GROUP_MOVE | LogLibrary::SYNC_GROUP_SETTINGS, true, "T0");
    {
        std::lock_guard<std::recursive_mutex> lock(lib.getMutex());
        // Extra gets a child before the update, so the test can show that setting Extra's text
        // keeps that child.
        lib.findDeviceNode("A1")->add("Logs.Log.LogTime", "L1");
        lib.findDeviceNode("A1")->add("Extra.Child", "keep");
    }
    // The update tries to change Serial, Name and Logs, replace the Move sync group, set text on
    // Extra and add two new keys.
    const ptree data = xml("<Serial>X</Serial><Name>X</Name><Logs><Log><LogTime>L9</LogTime></Log></Logs>"
                           "<QvSync><Move><LastFailedTime>T1</LastFailedTime></Move></QvSync>"
                           "<Extra>flat</Extra><Added><Deep>1</Deep></Added><Plain>p</Plain>");
    EXPECT_TRUE(lib.updateDeviceData("A1", data));
    const ptree r = index().get_child("Devices.Device");
    // Serial and Name keep their stored values. Logs keeps its single old entry, and L9 is not
    // merged in.
    EXPECT_EQ(r.get<std::string>("Serial"), "A1");
    EXPECT_EQ(r.get<std::string>("Name"), "Name A1");
    EXPECT_EQ(r.get_child("Logs").size(), 1u);
    EXPECT_EQ(r.get<std::string>("Logs.Log.LogTime"), "L1");
    EXPECT_EQ(r.get<std::string>("QvSync.Move.LastFailedTime"), "T1");
    EXPECT_EQ(r.count("QvSync.Move.LastSuccessfulTime"), 0u) << "the Move group is replaced whole";
    EXPECT_EQ(r.get_child("QvSync.Move").count("LastSuccessfulTime"), 0u);
    EXPECT_EQ(r.get<std::string>("QvSync.Settings.LastSuccessfulTime"), "T0") << "other groups stay";
    EXPECT_EQ(r.get<std::string>("Extra"), "flat");
    EXPECT_EQ(r.get<std::string>("Extra.Child"), "keep") << "a text update keeps children";
    EXPECT_EQ(r.get<std::string>("Added.Deep"), "1");
    EXPECT_EQ(r.get<std::string>("Plain"), "p");
    // An unknown serial returns false.
    EXPECT_FALSE(lib.updateDeviceData("nope", data));
}

TEST_F(IndexTest, UpdateOrAddDevice)
{
    const ptree record = xml("<Name>N</Name><Serial>Z9</Serial><Logs><Log><LogTime>1</LogTime></Log></Logs>");
    // With no record for Z9, the given tree is appended as it is.
    lib.updateOrAddDevice(record);
    EXPECT_EQ(lib.getDeviceData("Z9"), record) << "a new record is appended unchanged";
    ptree change = record;
    change.put("Name", "Other");
    change.put("Note", "n");
    // For an existing record, Name keeps its stored value while the new key Note is added.
    lib.updateOrAddDevice(change);
    EXPECT_EQ(lib.getDeviceData("Z9").get<std::string>("Name"), "N");
    EXPECT_EQ(lib.getDeviceData("Z9").get<std::string>("Note"), "n");
    EXPECT_EQ(lib.getDevices().size(), 1u);
    // A record without a Serial neither adds nor changes a device.
    lib.updateOrAddDevice(xml("<Name>nothing</Name>"));
    EXPECT_EQ(lib.getDevices().size(), 1u);
}

TEST_F(IndexTest, WhitespaceIsCollapsedOnLoad)
{
    ptree i = info("A1");
    i.put("name", "  two  spaces  here ");
    lib.addDevice(i);
    // Reloading turns runs of spaces into one space and trims both ends, so "  two  spaces  here "
    // becomes "two spaces here".
    lib.load();
    EXPECT_EQ(lib.getDeviceData("A1").get<std::string>("Name"), "two spaces here");
}

// Descriptor loading renews the record after a cache miss: the record keeps its logs, sync
// status, timeline parts and backups.
TEST_F(IndexTest, UpdateDeviceInfoRenewsIdentityInPlace)
{
    lib.addDevice(info("A1"));
    lib.setLastSyncStatus("A1", LogLibrary::SYNC_GROUP_MOVE, true, "T");
    lib.updateOrAddDevice(xml("<Serial>A1</Serial><TimelineParts><TimelinePart><Filename>f</Filename>"
                              "</TimelinePart></TimelineParts>"));
    {
        std::lock_guard<std::recursive_mutex> lock(lib.getMutex());
        lib.findDeviceNode("A1")->add("Logs.Log.LogTime", "L1");
    }
    ptree renewed = info("A1", "2.0.0", "R7");
    renewed.put("name", "Renamed");
    renewed.put("version.hardware", "HW2");
    // updateDeviceInfo replaces Name, RealSerial and HwVersion in place. It keeps Logs, QvSync and
    // TimelineParts, and the device count stays at one.
    lib.updateDeviceInfo(renewed);
    const ptree r = lib.getDeviceData("A1");
    EXPECT_EQ(r.get<std::string>("Name"), "Renamed");
    EXPECT_EQ(r.get<std::string>("RealSerial"), "R7");
    EXPECT_EQ(r.get<std::string>("HwVersion"), "HW2");
    EXPECT_EQ(r.get<std::string>("Logs.Log.LogTime"), "L1");
    EXPECT_EQ(r.get<std::string>("QvSync.Move.LastSuccessfulTime"), "T");
    EXPECT_EQ(r.get<std::string>("TimelineParts.TimelinePart.Filename"), "f");
    EXPECT_EQ(lib.getDevices().size(), 1u);

    // For an unknown serial it adds a new record.
    lib.updateDeviceInfo(info("NEW"));
    EXPECT_TRUE(lib.hasDevice("NEW"));
}

TEST(VersionMatch, Operators)
{
    // V packs a version as a<<24 | b<<16 | c, so comparisons order by major version first. {1,9,9}
    // packs to 0x01090009 and {2,0,0} to 0x02000000.
    struct V {
        int a, b, c;
        long n() const { return (long(a) << 24) | (b << 16) | c; }
        bool operator<(const V& o) const { return n() < o.n(); }
        bool operator>(const V& o) const { return n() > o.n(); }
        bool operator==(const V& o) const { return n() == o.n(); }
        bool operator!=(const V& o) const { return n() != o.n(); }
    };
    const V lo{1, 9, 9}, hi{2, 0, 0};
    struct Row {
        const char* op;
        V a, b;
        bool expected;
    };
    // Operator names the function does not know, here "le" and the empty string, give false for
    // any pair.
    const Row rows[] = {
        {"lt", lo, hi, true},   {"lt", hi, lo, false}, {"lt", lo, lo, false}, {"lte", lo, lo, true},
        {"lte", hi, lo, false}, {"eq", lo, lo, true},  {"eq", lo, hi, false}, {"gte", lo, lo, true},
        {"gte", lo, hi, false}, {"gt", hi, lo, true},  {"gt", lo, lo, false}, {"ne", lo, hi, true},
        {"ne", lo, lo, false},  {"le", lo, hi, false}, {"le", lo, lo, false}, {"", lo, lo, false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(Vermila::versionMatch(r.op, r.a, r.b), r.expected) << r.op;
}

TEST(LibrarySingleton, OneInstance)
{
    // appInstance returns the same object each time, and that object's data path starts empty.
    EXPECT_EQ(LogLibrary::appInstance(), LogLibrary::appInstance());
    EXPECT_TRUE(LogLibrary::appInstance()->getDataPath().empty());
}

} // namespace

namespace
{

// A key that is no XML name would make "library.xml" unreadable (and cost every record on the
// next load); such data is kept out of the index and later saves still work.
TEST_F(IndexTest, KeysThatCannotBeWrittenStayOutOfTheIndex)
{
    lib.addDevice(info("A1"));
    ptree data;
    data.put("Good", "1");
    // A key with a space is no XML name. "1bad" below is not one either, because it starts with a
    // digit.
    data.push_back(ptree::value_type("bad key", ptree("x")));
    data.push_back(ptree::value_type("Deep", xml("<ok>1</ok>")));
    data.get_child("Deep").push_back(ptree::value_type("1bad", ptree("y")));
    // The call still succeeds. Only the unwritable parts are left out, and the error is logged.
    EXPECT_TRUE(lib.updateDeviceData("A1", data));
    EXPECT_TRUE(logged("[ERROR] LogLibrary::updateDeviceData: 'bad key' cannot be stored in the index"));
    const ptree r = index().get_child("Devices.Device");
    EXPECT_EQ(r.get<std::string>("Good"), "1");
    EXPECT_EQ(r.count("bad key"), 0u);
    // Deep is dropped whole even though its child ok is valid, because Deep also holds 1bad.
    EXPECT_EQ(r.count("Deep"), 0u);

    ptree record;
    record.put("Serial", "B2");
    record.push_back(ptree::value_type("<bad>", ptree()));
    // A new record holding an unwritable key is refused entirely.
    lib.updateOrAddDevice(record);
    EXPECT_FALSE(lib.hasDevice("B2"));
    // A later addDevice still saves, giving two devices, A1 and C3.
    lib.addDevice(info("C3"));
    EXPECT_TRUE(index().get_child("Devices").count("Device") == 2);
    if (!haveTool("xmllint"))
        GTEST_SKIP() << "xmllint not installed: the index is not checked with it";
    EXPECT_TRUE(xmllintAccepts(mData / "library.xml", true));
}

} // namespace

namespace
{

TEST_F(IndexTest, DeeplyNestedIndexIsRefusedNotFollowed)
{
    std::string deep;
    // 100,000 unclosed <a> tags go far beyond the 128-level limit that the error names.
    for (int i = 0; i < 100000; ++i)
        deep += "<a>";
    writeFile(mData / "library.xml", "<Devices><Device><Serial>A</Serial>" + deep);
    // Loading must fail with that error instead of descending that deep, and it leaves no devices.
    lib.load();
    EXPECT_TRUE(logged("LogLibrary: exception catched when reading xml: XML nested deeper than 128 levels"));
    EXPECT_TRUE(lib.getDevices().empty());
    // Ordinary depth still loads.
    writeFile(mData / "library.xml",
              "<Devices><Device><Serial>A</Serial><X><Y><Z>1</Z></Y></X></Device></Devices>");
    // The same instance loads a record of ordinary depth afterwards.
    lib.load();
    EXPECT_TRUE(lib.hasDevice("A"));
}

// Markup inside attribute values and comments neither opens nor closes a level: deep indexes
// hidden that way are refused with the same clear error and kept aside byte for byte.
TEST_F(IndexTest, NestingHiddenInAttributesOrCommentsIsRefusedAndKept)
{
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += s;
        return out;
    };
    struct Case {
        const char* name;
        std::string text;
    };
    // "/>" inside an attribute value and "</a>" inside a comment are text, not markup, so every
    // <a> opens a real level: 25,000 in one case and 100,000 in the other.
    const Case cases[] = {
        {"25,000 levels, attribute trick", "<Devices><Device><Serial>A</Serial>" +
                                               repeat("<a x=\"/>\">", 25000) + repeat("</a>", 25000) +
                                               "</Device></Devices>"},
        {"100,000 levels, comment trick", "<Devices><Device><Serial>A</Serial>" +
                                              repeat("<a><!-- </a> -->", 100000) + repeat("</a>", 100000) +
                                              "</Device></Devices>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The log and the data files are cleared each round, so the kept copy found belongs to
        // this case.
        TestSupport::CapturedLog::clear();
        for (const auto& name : dataFiles())
            fs::remove(mData / name);
        writeFile(mData / "library.xml", c.text);
        lib.load();
        EXPECT_TRUE(
            logged("LogLibrary: exception catched when reading xml: XML nested deeper than 128 levels"));
        EXPECT_TRUE(lib.getDevices().empty());
        std::string aside;
        for (const auto& name : dataFiles())
            if (name.rfind("library.xml.corrupt-", 0) == 0)
                aside = name;
        ASSERT_FALSE(aside.empty());
        EXPECT_EQ(readFile(mData / aside), c.text);
    }
}

// An index that loads once loads again after it is written back; a record too deep to load
// again is never written.
TEST_F(IndexTest, IndexThatLoadsOnceLoadsAgain)
{
    std::string open, close;
    // Each of the 125 levels hides closing tags in an attribute and a comment. Together with
    // Devices and Device that makes 127 levels, just under the limit.
    for (int i = 0; i < 125; ++i) {
        open += "<a k=\"</a>\"><!-- </a></a> -->";
        close += "</a>";
    }
    writeFile(mData / "library.xml",
              "<Devices><Device><Serial>A</Serial>" + open + "x" + close + "</Device></Devices>");
    lib.load();
    ASSERT_TRUE(lib.hasDevice("A"));
    // The written form must load again without the depth error.
    ASSERT_TRUE(lib.save());
    lib.load();
    EXPECT_TRUE(lib.hasDevice("A"));
    EXPECT_FALSE(logged("exception catched when reading xml"));

    ptree deep = info("B2");
    std::string path = "x";
    // "x" followed by 130 ".x" parts puts 131 nested x elements in the record, over 128 even
    // before Devices and Device are counted.
    for (int i = 0; i < 130; ++i)
        path += ".x";
    deep.put(path, "1");
    // Such a record is not written, so the file still loads with device A intact.
    lib.updateOrAddDevice(deep);
    EXPECT_FALSE(lib.hasDevice("B2"));
    lib.load();
    EXPECT_TRUE(lib.hasDevice("A"));
    EXPECT_FALSE(logged("exception catched when reading xml"));
}

} // namespace

namespace
{

// XML cannot carry a NUL: written raw, the next load would stop there and lose the whole index.
TEST_F(IndexTest, NulCharactersNeverMakeTheIndexUnreadable)
{
    ptree padded = info("A1");
    // The name is "Watch" followed by three NULs, eight bytes in all.
    padded.put("name", std::string("Watch\0\0\0", 8));
    lib.addDevice(padded);
    // A character reference that decodes to NUL, as a damaged index may hold.
    writeFile(mData / "library.xml", "<Devices><Device><Serial>A1</Serial><Name>W&#0;X</Name></Device>"
                                     "<Device><Serial>B2</Serial><Name>&#;</Name></Device></Devices>");
    // "&#0;" decodes to NUL and "&#;" is an empty reference. Load must keep both devices.
    lib.load();
    ASSERT_TRUE(lib.save());
    LogLibrary again;
    again.setDataPath(mData);
    again.load();
    EXPECT_EQ(again.getDevices(), (std::vector<std::string>{"A1", "B2"}));
    // After save and reload the NUL is gone, leaving "WX", and no file was set aside as corrupt.
    EXPECT_EQ(again.getDeviceData("A1").get<std::string>("Name"), "WX");
    again.setDataPath(fs::path());
    for (const auto& name : dataFiles())
        EXPECT_EQ(name.find(".corrupt-"), std::string::npos) << name;

    // Adding the padded record again must still leave an index that a fresh instance reads with
    // the name "WX".
    lib.addDevice(padded);
    LogLibrary third;
    third.setDataPath(mData);
    third.load();
    EXPECT_EQ(third.getDeviceData("A1").get<std::string>("Name"), "WX");
    third.setDataPath(fs::path());
}

// Element names the lenient reader accepts but no writer can write are dropped at load, so
// later saves keep working.
TEST_F(IndexTest, UnwritableNamesInALoadedIndexAreDropped)
{
    writeFile(
        mData / "library.xml",
        "<Devices><Device><Serial>A1</Serial><a$b>1</a$b><Ok x$y=\"1\" z=\"2\">t</Ok></Device></Devices>");
    // "a$b" as an element name and "x$y" as an attribute name are not XML names. Both are dropped,
    // hence the count of 2, while z survives.
    lib.load();
    EXPECT_TRUE(logged("[ERROR] LogLibrary: 2 unusable element names dropped from "));
    lib.addDevice(info("B2"));
    const ptree idx = index();
    // The later save works and holds both devices.
    EXPECT_EQ(idx.get_child("Devices").size(), 2u);
    EXPECT_EQ(idx.get<std::string>("Devices.Device.Ok.<xmlattr>.z"), "2");
    if (!haveTool("xmllint"))
        GTEST_SKIP() << "xmllint not installed: the index is not checked with it";
    EXPECT_TRUE(xmllintAccepts(mData / "library.xml", true));
}

} // namespace
