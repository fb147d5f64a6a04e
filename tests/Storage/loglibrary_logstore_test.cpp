// Storing device logs (conversion to TML, the JSON copy, entry updates) and loading them back.
#include "StorageTestUtil.h"

#include "Adapter/ServiceAdapter.h"
#include "Device/Logging/JSON/JSONHelper.h"

#include <boost/date_time/posix_time/posix_time.hpp>

using namespace StorageTest;
using Vermila::LogLibrary;

namespace
{

// Default LogTime of stored entries and the key for later look-ups.
const char* const kTime = "2014-06-01T09:59:00";

// Fixture that writes a Devices.xml whose only device, Model, takes the parser schema's log
// element as its options. It then has the Python script generate a binary log, whose bytes
// mRecords holds. Without python3 every test here is skipped.
class LogStoreTest : public LibraryTest
{
  protected:
    void SetUp() override
    {
        LibraryTest::SetUp();
        if (!haveTool("python3"))
            GTEST_SKIP() << "python3 missing (makes the binary log)";
        // The exercise parser's schema as the log options of the model "Model".
        const std::string schema =
            readFile(fs::path(ZIB_SOURCE_DIR) / "tests/Device/Logging/PMEM/schema.xml");
        // Keeps the schema from its first "<log" to the end. If the text is missing, find gives
        // npos and substr throws std::out_of_range.
        const std::string log = schema.substr(schema.find("<log"));
        mDevices = mRoot / "config" / "Devices.xml";
        writeFile(mDevices,
                  "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<devices><device model=\"Model\"><host><match>"
                  "<device>Model</device></match></host><options>" +
                      log + "</options></device></devices>\n");
        lib.setDevicesFileLocator([this] { return mDevices; });
        const fs::path bin = mRoot / "full.bin";
        const std::string cmd = "python3 '" + std::string(ZIB_SOURCE_DIR) +
                                "/tests/Device/Logging/PMEM/gen_pmem.py' full-log '" + bin.string() + "'";
        // A non-zero status from the script stops the fixture before any test runs on a missing
        // file.
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        mRecords = readFile(bin);
    }
    void TearDown() override
    {
        // Resets the data-directory provider that JsonCopyOfABinaryLog installs, so it does not
        // carry into later tests.
        Logging::JSONHelper::setDataDirectoryProvider(nullptr);
        LibraryTest::TearDown();
    }
    void store(const std::string& serial, const std::string& fileName, const std::string& bytes,
               const std::string& time = kTime)
    {
        // The bytes are written into the data directory first, so addDeviceLog finds the file that
        // the entry names. save() then lets index() read the outcome.
        writeFile(mData / fileName, bytes);
        ptree entry;
        entry.put("LogTime", time);
        entry.put("Filename", fileName);
        lib.addDeviceLog(info(serial), entry);
        lib.save();
    }
    std::size_t entries(const std::string& serial) { return lib.getDeviceLogs(serial).size(); }

    fs::path mDevices;
    std::string mRecords;
};

TEST_F(LogStoreTest, BinaryLogIsConvertedAndTheSourceRemoved)
{
    // "PMEM" plus eight zero bytes forms a 12-byte header ahead of the records. binlog_A1B2.bin
    // becomes A1B2-0.tml: the prefix is dropped and "-0" is appended. Without the keep option,
    // Filename and the .bin file are removed.
    store("S1", "binlog_A1B2.bin", "PMEM" + std::string(8, '\0') + mRecords);
    const ptree entry = lib.getDeviceLog("S1", kTime);
    EXPECT_EQ(entry.get<std::string>("TmlFilename", ""), "A1B2-0.tml");
    EXPECT_EQ(entry.get<std::size_t>("binarySize"), mRecords.size()); // the 12-byte header is not parsed
    EXPECT_EQ(entry.get<std::size_t>("parsedSize"), mRecords.size());
    EXPECT_FALSE(entry.count("Filename"));
    EXPECT_FALSE(fs::exists(mData / "binlog_A1B2.bin"));
    ASSERT_TRUE(fs::exists(mData / "A1B2-0.tml"));
    // The schema check runs only where xmllint is installed.
    if (haveTool("xmllint")) {
        EXPECT_TRUE(xmllintAccepts(mData / "A1B2-0.tml", false));
    }
    EXPECT_EQ(index().get<std::string>("Devices.Device.Logs.Log.TmlFilename"), "A1B2-0.tml");
}

TEST_F(LogStoreTest, OptionsKeepOrSkipTheConversion)
{
    // Keeping binaries still converts: keep.bin has no prefix to drop and becomes keep-0.tml, with
    // Filename and the .bin file kept.
    lib.setOptions(LogLibrary::LIBRARY_KEEP_BINARY_LOGS);
    store("S1", "keep.bin", mRecords);
    ptree entry = lib.getDeviceLog("S1", kTime);
    EXPECT_EQ(entry.get<std::string>("Filename"), "keep.bin");
    EXPECT_EQ(entry.get<std::string>("TmlFilename"), "keep-0.tml");
    EXPECT_EQ(entry.get<std::size_t>("binarySize"), mRecords.size());
    EXPECT_TRUE(fs::exists(mData / "keep.bin"));

    // With conversion off, the entry keeps only Filename and gets neither TmlFilename nor
    // binarySize.
    lib.setOptions(LogLibrary::LIBRARY_NO_TML_CONVERSION);
    store("S2", "skip.bin", mRecords);
    entry = lib.getDeviceLog("S2", kTime);
    EXPECT_EQ(entry.get<std::string>("Filename"), "skip.bin");
    EXPECT_FALSE(entry.count("TmlFilename"));
    EXPECT_FALSE(entry.count("binarySize"));
}

TEST_F(LogStoreTest, StoredLogLoadsBackTheSameTree)
{
    lib.setOptions(LogLibrary::LIBRARY_KEEP_BINARY_LOGS);
    store("S1", "binlog_X.bin", mRecords);
    ptree parsed;
    ptree options;
    ASSERT_TRUE(lib.readLogOptions("Model", "1.2.3", options));
    // Parsing the kept binary directly gives the reference tree for all three loadLog forms below.
    ASSERT_TRUE(lib.readBinaryLogFile(options, mData / "binlog_X.bin", parsed, true));

    ptree loaded;
    ASSERT_TRUE(lib.loadLog(info("S1"), kTime, loaded)); // reads the TML file
    EXPECT_EQ(loaded.get_child("tml.DeviceLog.Samples"), parsed.get_child("tml.DeviceLog.Samples"));
    EXPECT_EQ(loaded.get_child("tml.DeviceLog.Header"), parsed.get_child("tml.DeviceLog.Header"));
    // The serial comes from the device info passed to loadLog, not from the binary.
    EXPECT_EQ(loaded.get<std::string>("tml.DeviceLog.Device.SerialNumber"), "S1");

    ptree byName;
    // Loading by TML file name yields the log form, with Samples and header at the top rather than
    // under tml.DeviceLog.
    ASSERT_TRUE(lib.loadLog(std::string("X-0.tml"), byName)); // log form, samples read one by one
    EXPECT_EQ(byName.get_child("Samples"), parsed.get_child("tml.DeviceLog.Samples"));
    EXPECT_EQ(byName.get_child("header"), parsed.get_child("tml.DeviceLog.Header"));

    ptree virtualLoad;
    ASSERT_TRUE(lib.loadLog(std::string("S1"), std::string(kTime), virtualLoad));
    EXPECT_EQ(virtualLoad, loaded);
}

TEST_F(LogStoreTest, ALogStoredTwiceIsOneEntryFoundByEitherTimeForm)
{
    store("S1", "a.bin", mRecords, "2014-06-01T09:59:00.000");
    // The ".000" and plain texts name the same second, so the second store merges into the first
    // entry. b.tml at .250 is a separate entry, giving 2 entries in all. hasLog with a ptime
    // matches the fraction exactly: .250 is found, .500 is not.
    store("S1", "a.bin", mRecords, "2014-06-01T09:59:00");
    store("S1", "b.tml", "<tml/>", "2014-06-01T09:59:00.250");
    EXPECT_EQ(entries("S1"), 2u);
    EXPECT_EQ(index().get_child("Devices.Device.Logs").count("Log"), 2u);
    EXPECT_TRUE(lib.hasLog("S1", "2014-06-01T09:59:00"));
    EXPECT_TRUE(lib.hasLog(info("S1"), boost::posix_time::time_from_string("2014-06-01 09:59:00")));
    EXPECT_TRUE(lib.hasLog(info("S1"), boost::posix_time::time_from_string("2014-06-01 09:59:00.250")));
    EXPECT_FALSE(lib.hasLog(info("S1"), boost::posix_time::time_from_string("2014-06-01 09:59:00.500")));
    EXPECT_FALSE(lib.hasLog(info("S2"), "2014-06-01T09:59:00"));
}

TEST_F(LogStoreTest, MarkupLogGetsTheWritersNameAndHostileSerialsStayInside)
{
    const std::string raw =
        "<header><DateTime>2016-05-01T10:20:30</DateTime></header><Samples><Sample><Time>1"
        "</Time></Sample></Samples>";
    store("123", "log-7.xml", raw, "t1");
    ptree entry = lib.getDeviceLog("123", "t1");
    // The name is built from the serial and the header's DateTime with ':' turned into '_': 123
    // with 2016-05-01T10:20:30 gives 123-2016-05-01T10_20_30-0.tml.
    EXPECT_EQ(entry.get<std::string>("TmlFilename", ""), "123-2016-05-01T10_20_30-0.tml");
    EXPECT_EQ(entry.get<std::string>("binarySize"), "4294967295");
    EXPECT_EQ(entry.get<std::string>("parsedSize"), "4294967295");
    EXPECT_TRUE(fs::exists(mData / "123-2016-05-01T10_20_30-0.tml"));

    // A markup log the writer cannot convert keeps its source file and stays unconverted.
    store("123", "odd.xml", "<log><header><id>1</id></header></log>", "t3");
    EXPECT_TRUE(fs::exists(mData / "odd.xml"));
    EXPECT_FALSE(lib.getDeviceLog("123", "t3").count("TmlFilename"));
    EXPECT_EQ(lib.getDeviceLog("123", "t3").get<std::string>("Filename", ""), "odd.xml");

    // The serial ../../x must still give a name without '/', and the file must land inside mData.
    store("../../x", "evil.xml", raw, "t2");
    entry = lib.getDeviceLog("../../x", "t2");
    const std::string name = entry.get<std::string>("TmlFilename", "");
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_TRUE(fs::exists(mData / name));
}

// An empty binary with conversion off fails on every load. Successive failures set ContentStatus
// to suspicious, then invalid, then suspicious again.
TEST_F(LogStoreTest, FailedLoadsMarkTheEntryAlternately)
{
    lib.setOptions(LogLibrary::LIBRARY_NO_TML_CONVERSION);
    store("S1", "empty.bin", "");
    ptree out;
    const char* expected[] = {"suspicious", "invalid", "suspicious"};
    for (const char* status : expected) {
        EXPECT_FALSE(lib.loadLog(info("S1"), kTime, out));
        EXPECT_EQ(lib.getDeviceLog("S1", kTime).get<std::string>("ContentStatus"), status);
    }
    EXPECT_TRUE(logged("LogLibrary::readBinaryLogFile: failed to read file: "));
    EXPECT_FALSE(lib.loadLog(info("S1"), "no such time", out));

    writeFile(mData / "broken.tml", "<tml><DeviceLog>");
    // A truncated TML file makes loading by name fail, and the parse exception is logged.
    EXPECT_FALSE(lib.loadLog(std::string("broken.tml"), out));
    EXPECT_TRUE(logged("LogLibrary: exception catched when reading xml: "));
}

TEST_F(LogStoreTest, EntryUpdatesAndDeviceInfoOfALog)
{
    lib.setOptions(LogLibrary::LIBRARY_NO_TML_CONVERSION);
    store("S1", "a.bin", mRecords);
    {
        std::lock_guard<std::recursive_mutex> lock(lib.getMutex());
        // The node is changed in place through the pointer, so the mutex is held for the whole
        // statement.
        lib.findLogNode("S1", kTime)->put("ContentStatus", "suspicious");
    }
    ptree updates = xml("<LogTime>other</LogTime><QVSyncTime>2020-01-01T00:00:00</QVSyncTime><Note>n</Note>");
    ptree removals = xml("<Filename/>");
    // The LogTime in updates does not move the entry, which stays under kTime. After this update
    // with the final flag true, the earlier suspicious status reads valid. Filename goes through
    // the removals tree.
    EXPECT_TRUE(lib.updateDeviceLogInfo("S1", kTime, updates, removals, true));
    const ptree entry = lib.getDeviceLog("S1", kTime);
    EXPECT_EQ(entry.get<std::string>("LogTime"), kTime);
    EXPECT_EQ(entry.get<std::string>("ContentStatus"), "valid");
    EXPECT_EQ(entry.get<std::string>("Note"), "n");
    EXPECT_FALSE(entry.count("Filename"));
    EXPECT_FALSE(lib.updateDeviceLogInfo("S1", "none", updates, removals, false));
    EXPECT_FALSE(lib.updateDeviceLogInfo(info("S1"), xml("<Note>x</Note>"), false));

    lib.updateDeviceInfo(info("S1", "9.9.9"));
    const ptree deviceInfo = lib.getDeviceInfoForLog("S1", kTime);
    // The log keeps the software version it was stored with (1.2.3), not the 9.9.9 set on the
    // device afterwards.
    EXPECT_EQ(deviceInfo.get<std::string>("version.software"), "1.2.3");
    EXPECT_EQ(deviceInfo.get<std::string>("serial"), "S1");
    EXPECT_EQ(deviceInfo.get<std::string>("version.hardware"), "HW1");
    EXPECT_TRUE(lib.getDeviceInfoForLog("S1", "none").empty());
}

TEST_F(LogStoreTest, JsonCopyOfABinaryLog)
{
    ServiceAdapterFactory::appInstance()->initFromFile(std::string(ZIB_SOURCE_DIR) +
                                                       "/config/ServiceAdapter.xml");
    const fs::path data = mData;
    // JSONHelper writes under mData through this provider, and TearDown clears it.
    Logging::JSONHelper::setDataDirectoryProvider([data] { return data; });
    lib.setOptions(LogLibrary::LIBRARY_NO_TML_CONVERSION);
    store("S1", "j.bin", mRecords);
    const ptree entry = lib.getDeviceLog("S1", kTime);
    ASSERT_TRUE(lib.storeJsonLog(info("S1"), entry, true));
    const std::string name = lib.getDeviceLog("S1", kTime).get<std::string>("JsonFilename", "");
    // The name comes from the log header's time with ':' turned into '_', not from kTime.
    EXPECT_EQ(name, "2014-06-01T09_59_00.000.json"); // the header time carries ".000"
    const fs::path file = lib.buildJsonFilename("S1", name);
    ASSERT_TRUE(fs::exists(file));
    EXPECT_NE(TestSupport::pythonJson(readFile(file)), "<error>");
    EXPECT_TRUE(fs::exists(mData / "j.bin"));
    // A second store for the same entry returns false because the JSON file already exists. The
    // binary stays, since conversion is off.
    EXPECT_FALSE(lib.storeJsonLog(info("S1"), lib.getDeviceLog("S1", kTime), true)); // already there
}

} // namespace
