// The device jobs besides the firmware update, against the simulated watch over TCP: the
// recovery ladder with a forced update on step 2, the reset with its restart wait, the dump of
// the external flash (plain and zipped), the satellite-data schedule on an injected clock and
// random source, and the writing of satellite data by the dates of file and device.
#include "DeviceJobRig.h"

#include "Common/FileUtil.h"
#include "tests/TestSupport.h"
#include "tests/sim/NspSimFaults.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

namespace
{

using namespace JobTest;

nlohmann::json offeredFirmware(const Bytes& image)
{
    const std::string uri = "Synco/1.3.0/firmware/2.5.0";
    nlohmann::json fw;
    fw["catalogue"]["Synco/1.3.0"]["hardware"] = {
        {"model", "Synco"}, {"version", "1.3.0"}, {"firmware", {{"uri", uri}, {"version", "2.5.0"}}}};
    fw["info"][uri]["firmware"] = {{"binaryUri", "/firmware/synco.bin"},
                                   {"sha256", Util::calcChecksum(image.data(), image.size())},
                                   {"size", image.size()},
                                   {"version", "2.5.0"}};
    fw["images"]["synco.bin"] = base64(image);
    return {{"firmware", fw}};
}

std::array<std::uint8_t, 9> ageRecord(std::uint8_t valid, unsigned year, unsigned month, unsigned day)
{
    sirfSgeeAge age;
    age.valid = valid;
    age.year = static_cast<std::uint16_t>(year);
    age.month = static_cast<std::uint8_t>(month);
    age.day = static_cast<std::uint8_t>(day);
    std::array<std::uint8_t, 9> record{};
    age.encode(record);
    return record;
}

// Four diagnoses of a watch whose application does not run give steps 1, 2, 2, 2; after a forced
// update has completed the next gives 4; a running application forgets the position.
TEST(RecoveryJobTest, LadderOneTwoTwoTwoThenFour)
{
    DeviceJobRig rig;
    if (!rig.start())
        GTEST_SKIP() << "the web-service stand-in did not start (python3 missing?)";
    rig.restartable();
    rig.standin.patchState(offeredFirmware(patternBytes(600)));
    rig.sim().watch().setAppStatus(0x1234, 1);
    auto device = rig.connect();
    Vermila::LogLibrary::appInstance()->addDevice(device->getDeviceInfoTree());

    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(rig.engine->deviceRecoveryCheck(), Vermila::SyncResultOk);
    EXPECT_EQ(rig.client.recoverySteps(), (std::vector<int>{1, 2, 2, 2}));
    // Step 1 reset the watch, which came back.
    EXPECT_EQ(rig.restarter().restarts(), std::vector<Sim::SimBootMode>{Sim::SimBootMode::Application});

    EXPECT_EQ(rig.engine->updateFirmware(true), Vermila::SyncResultOk);
    EXPECT_EQ(rig.client.takeFinished(), std::vector<int>{0});
    EXPECT_EQ(rig.engine->deviceRecoveryCheck(), Vermila::SyncResultOk);
    EXPECT_EQ(rig.client.recoverySteps(), (std::vector<int>{1, 2, 2, 2, 4}));

    rig.sim().watch().setAppStatus(0, 0);
    EXPECT_EQ(rig.engine->deviceRecoveryCheck(), Vermila::SyncResultOk);
    rig.sim().watch().setAppStatus(7, 1);
    EXPECT_EQ(rig.engine->deviceRecoveryCheck(), Vermila::SyncResultOk);
    EXPECT_EQ(rig.client.recoverySteps(), (std::vector<int>{1, 2, 2, 2, 4, 1}));
}

TEST(RecoveryJobTest, StatusFailureAndMissingDevice)
{
    DeviceJobRig rig;
    if (!rig.start())
        GTEST_SKIP() << "the web-service stand-in did not start (python3 missing?)";
    EXPECT_EQ(rig.engine->deviceRecoveryCheck(), Vermila::SyncResultNoDevice);
    EXPECT_EQ(rig.engine->resetCurrentDevice(), Vermila::SyncResultNoDevice);
    rig.connect();
    // No answer to the status query is no diagnosis: 417, no step.
    rig.sim().setFaults(Sim::parseFaultScript("id=11 sub=38 error=failed times=0"));
    EXPECT_EQ(rig.engine->deviceRecoveryCheck(), Vermila::SyncResultFailed);
    // A watch without the query counts as healthy.
    rig.sim().setFaults(Sim::parseFaultScript("id=11 sub=38 error=notsupported times=0"));
    EXPECT_EQ(rig.engine->deviceRecoveryCheck(), Vermila::SyncResultOk);
    EXPECT_TRUE(rig.client.recoverySteps().empty());
}

// A reset that fails leaves no position and no awaited restart; one that never comes back ends
// with the restart wait's limit.
TEST(RecoveryJobTest, ResetFailsOrTimesOut)
{
    RigOptions options;
    options.restartWait = 300ms; // only the silence of a watch that never returns waits it out
    DeviceJobRig rig(options);
    if (!rig.start())
        GTEST_SKIP() << "the web-service stand-in did not start (python3 missing?)";
    rig.restartable();
    rig.sim().watch().setAppStatus(1, 1);
    rig.connect();
    rig.sim().setFaults(Sim::parseFaultScript("id=2 sub=0 error=failed times=1"));
    EXPECT_EQ(rig.engine->deviceRecoveryCheck(), Vermila::SyncResultFailed);
    EXPECT_TRUE(rig.client.recoverySteps().empty());

    rig.restarter().setStayAway(true);
    EXPECT_EQ(rig.engine->resetCurrentDevice(), Vermila::SyncResultFailed);
    // The engine lets the watch go when its device manager sees the port close, on a thread of its
    // own: on a loaded machine that may come after the restart wait's limit.
    for (int i = 0; i < 2000 && rig.engine->isDeviceConnected(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(rig.engine->isDeviceConnected());
}

class DumpJobTest : public ::testing::Test
{
  protected:
    static RigOptions dumpOptions()
    {
        RigOptions o;
        o.sim.extFlashSize = 1025;
        return o;
    }
    void SetUp() override
    {
        if (!rig.start())
            GTEST_SKIP() << "the web-service stand-in did not start (python3 missing?)";
        rig.restartable();
        rig.connect();
        previous = std::filesystem::current_path();
        std::filesystem::current_path(rig.dir());
        rig.sim().saveImage(Sim::SimArea::ExtFlash, (rig.dir() / "expected.bin").string());
    }
    void TearDown() override
    {
        if (!previous.empty())
            std::filesystem::current_path(previous);
    }
    DeviceJobRig rig{dumpOptions()};
    std::filesystem::path previous;
};

TEST_F(DumpJobTest, PlainDumpOf1025Bytes)
{
    const std::string path = (rig.dir() / "dump.bin").string();
    EXPECT_EQ(rig.engine->takeDeviceDump(path, false), Vermila::SyncResultOk);
    EXPECT_EQ(Sim::extFlashReadLengths(rig.sim()), (std::vector<std::uint32_t>{512, 512, 1}));
    EXPECT_EQ(rig.client.takeProgress(), (std::vector<int>{5, 10, 40, 80, 80, 85, 100}));
    EXPECT_EQ(rig.restarter().restarts(),
              (std::vector<Sim::SimBootMode>{Sim::SimBootMode::Update, Sim::SimBootMode::Application}));
    if (!TestSupport::haveTool("cmp"))
        GTEST_SKIP() << "cmp is missing";
    int status = -1;
    TestSupport::runCommand("cmp '" + path + "' '" + (rig.dir() / "expected.bin").string() + "'", &status);
    EXPECT_EQ(status, 0);
}

TEST_F(DumpJobTest, ZippedDump)
{
    const std::string archive = (rig.dir() / "dump.zip").string();
    EXPECT_EQ(rig.engine->takeDeviceDump(archive, true), Vermila::SyncResultOk);
    if (!TestSupport::haveTool("unzip"))
        GTEST_SKIP() << "unzip is missing";
    int status = -1;
    const std::string tested = TestSupport::runCommand("unzip -t '" + archive + "'", &status);
    EXPECT_EQ(status, 0) << tested;
    std::string entry = TestSupport::runCommand("unzip -Z1 '" + archive + "'", &status);
    ASSERT_FALSE(entry.empty());
    entry.pop_back();
    EXPECT_TRUE(std::regex_match(entry, std::regex("devdump-[0-9]{8}T[0-9]{6}\\.bin"))) << entry;
    // The entry's file stays in the current directory; it is the flash.
    TestSupport::runCommand("cmp '" + (rig.dir() / entry).string() + "' '" +
                                (rig.dir() / "expected.bin").string() + "'",
                            &status);
    EXPECT_EQ(status, 0);
}

TEST_F(DumpJobTest, UnwritableFileAndFailedRead)
{
    EXPECT_EQ(rig.engine->takeDeviceDump((rig.dir() / "no" / "such" / "dump.bin").string(), false),
              Vermila::SyncResultFailed);
    rig.client.takeProgress();
    rig.sim().setFaults(Sim::parseFaultScript("id=7 sub=0 n=2 error=failed"));
    EXPECT_EQ(rig.engine->takeDeviceDump((rig.dir() / "dump.bin").string(), false),
              Vermila::SyncResultFailed);
    EXPECT_FALSE(std::filesystem::exists(rig.dir() / "dump.bin"));
}

// The scheduled downloads on an injected clock and random source: failures give the windows
// 5..10, 15..30, 30..60, a success 180..195 and the retry window back at 5.
TEST(SatelliteJobTest, ScheduleWindows)
{
    DeviceJobRig rig;
    struct Clock {
        std::mutex mutex;
        boost::posix_time::ptime now{boost::gregorian::date(2026, 12, 14), boost::posix_time::hours(8)};
        std::vector<std::pair<int, int>> windows;
    };
    auto clock = std::make_shared<Clock>();
    Vermila::SyncTiming timing = rig.engine->getTiming();
    timing.localNow = [clock] {
        std::lock_guard<std::mutex> lock(clock->mutex);
        return clock->now;
    };
    timing.drawUniform = [clock](int low, int high) {
        std::lock_guard<std::mutex> lock(clock->mutex);
        clock->windows.emplace_back(low, high);
        return low;
    };
    rig.engine->setTiming(timing);
    if (!rig.start())
        GTEST_SKIP() << "the web-service stand-in did not start (python3 missing?)";
    const auto waitWindows = [&](std::size_t n) {
        for (int i = 0; i < 4000; ++i) {
            {
                std::lock_guard<std::mutex> lock(clock->mutex);
                if (clock->windows.size() >= n)
                    return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    };
    const auto advance = [&](int minutes) {
        std::lock_guard<std::mutex> lock(clock->mutex);
        clock->now += boost::posix_time::minutes(minutes);
    };
    // At start both files are due; the stand-in has neither.
    ASSERT_TRUE(waitWindows(2));
    // Later checks run while a device is current.
    rig.connect();
    advance(11);
    ASSERT_TRUE(waitWindows(4));
    advance(31);
    ASSERT_TRUE(waitWindows(6));
    rig.standin.patchState({{"sgee", {{"gpsorbit", base64(sgeeFile(2026, 12, 14))}}}});
    advance(61);
    ASSERT_TRUE(waitWindows(8));
    std::lock_guard<std::mutex> lock(clock->mutex);
    EXPECT_EQ(clock->windows,
              (std::vector<std::pair<int, int>>{
                  {5, 10}, {5, 10}, {15, 30}, {15, 30}, {30, 60}, {30, 60}, {180, 195}, {30, 60}}));
    EXPECT_EQ(TestSupport::readFileBytes((rig.dir() / "data" / "sgee.7d").string()), sgeeFile(2026, 12, 14));
}

class SatelliteWriteTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!rig.start())
            GTEST_SKIP() << "the web-service stand-in did not start (python3 missing?)";
        device = rig.connect();
        Vermila::LogLibrary::appInstance()->addDevice(device->getDeviceInfoTree());
        gpsFile = rig.dir() / "data" / "sgee.7d";
    }
    void writeFile(const Bytes& bytes) { TestSupport::writeFileBytes(gpsFile.string(), bytes); }
    std::string library() const { return TestSupport::readFileText(rig.dir() / "data" / "library.xml"); }

    DeviceJobRig rig;
    std::shared_ptr<SyncWatch> device;
    std::filesystem::path gpsFile;
};

// The file is written unless the device holds data at least as new; a device record that is not
// valid, or whose date is off the calendar, counts as no data.
TEST_F(SatelliteWriteTest, WritesByTheDates)
{
    const Bytes file = sgeeFile(2026, 12, 14);
    writeFile(file);
    const struct {
        const char* name;
        std::array<std::uint8_t, 9> age;
        bool written;
    } cases[] = {
        {"same date", ageRecord(1, 2026, 12, 14), false}, {"newer", ageRecord(1, 2026, 12, 20), false},
        {"older", ageRecord(1, 2026, 12, 7), true},       {"no valid data", ageRecord(0, 2026, 12, 20), true},
        {"bad date", ageRecord(1, 2026, 2, 30), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        device->sgeeWrites.clear();
        rig.sim().watch().setSgeeAge(c.age);
        EXPECT_EQ(rig.engine->updateSgeeToDevice(), Vermila::SyncResultOk);
        ASSERT_EQ(device->sgeeWrites.size(), c.written ? 1u : 0u);
        if (c.written) { // the device buffer: u32 length, then the file
            EXPECT_EQ(Bytes(device->sgeeWrites[0].begin() + 4, device->sgeeWrites[0].end()), file);
        }
    }
    EXPECT_NE(library().find("Sgee"), std::string::npos);
    // Without the option the GLONASS file is left alone.
    EXPECT_TRUE(device->glonassWrites.empty());
}

// Files too short for their date or with a date off the calendar are refused before the device
// is asked; a missing file that cannot be downloaded likewise.
TEST_F(SatelliteWriteTest, InvalidFilesAreRefused)
{
    const Bytes files[] = {sgeeFile(2026, 12, 14, 13), sgeeFile(2026, 13, 1), sgeeFile(2023, 2, 29), Bytes{}};
    for (const Bytes& f : files) {
        writeFile(f);
        EXPECT_EQ(rig.engine->updateSgeeToDevice(), Vermila::SyncResultFailed) << f.size();
    }
    std::filesystem::remove(gpsFile);
    EXPECT_EQ(rig.engine->updateSgeeToDevice(), Vermila::SyncResultFailed);
    EXPECT_EQ(rig.sim().requestCount(11, 21), 0u);
    EXPECT_TRUE(device->sgeeWrites.empty());
}

// A download on request that fails leaves the old file; one that succeeds replaces it.
TEST_F(SatelliteWriteTest, DownloadKeepsTheOldFileOnFailure)
{
    const Bytes old = sgeeFile(2026, 12, 1);
    writeFile(old);
    rig.standin.patchState({{"sgee", {{"gpsorbit", base64(sgeeFile(2026, 12, 14))}}}});
    rig.standin.addFaults(nlohmann::json::array(
        {{{"path", "/devices/gpsorbit/binary"}, {"malformed", "truncated"}, {"times", 1}}}));
    EXPECT_EQ(rig.engine->downloadSgee(), Vermila::SyncResultFailed);
    EXPECT_EQ(TestSupport::readFileBytes(gpsFile.string()), old);
    EXPECT_EQ(rig.engine->downloadSgee(), Vermila::SyncResultOk);
    EXPECT_EQ(TestSupport::readFileBytes(gpsFile.string()), sgeeFile(2026, 12, 14));
}

} // namespace
