// The satellite-data helpers of the sync engine: file and age-record dates, the download
// schedule's windows, and the download of one file against the web-service stand-in (a failed,
// cut, stalled or oversized transfer leaves the old file).
#include "SyncService/SatelliteData.h"

#include "Device/Kestiva/KestivaDevice.h"
#include "DeviceJobRig.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace fs = std::filesystem;

namespace
{

using namespace JobTest;

// The device buffer of Util::readSGEEFile: u32 little-endian length, then the file.
Bytes deviceBuffer(const Bytes& file)
{
    // Only the two low length bytes are filled in and the upper two stay zero, which is right for
    // files under 65536 bytes; 3000 bytes gives 0xB8, 0x0B, 0, 0.
    Bytes b{static_cast<std::uint8_t>(file.size()), static_cast<std::uint8_t>(file.size() >> 8), 0, 0};
    b.insert(b.end(), file.begin(), file.end());
    return b;
}

TEST(SatelliteDataTest, FileDates)
{
    const struct {
        Bytes file;
        bool valid;
    } cases[] = {
        {sgeeFile(2026, 12, 14), true},     {sgeeFile(2024, 2, 29, 14), true}, // exactly 14 bytes
        {sgeeFile(2024, 2, 29, 13), false},                                    // one short
        {sgeeFile(2023, 2, 29), false},                                        // no leap day
        {sgeeFile(2026, 13, 1), false},     {sgeeFile(2026, 1, 0), false},
        {sgeeFile(0, 0, 0), false},         {Bytes{}, false},
    };
    for (const auto& c : cases) {
        const Bytes buffer = deviceBuffer(c.file);
        // Each case is wrapped in the length-prefixed buffer, so the date is read the way a device
        // buffer is read.
        const auto date = Vermila::satelliteFileDate(buffer.data(), buffer.size());
        EXPECT_EQ(date.has_value(), c.valid) << c.file.size();
    }
    const Bytes buffer = deviceBuffer(sgeeFile(2026, 12, 14));
    EXPECT_EQ(*Vermila::satelliteFileDate(buffer.data(), buffer.size()),
              boost::gregorian::date(2026, 12, 14));
    // A null pointer gives no date even with a nonzero size.
    EXPECT_FALSE(Vermila::satelliteFileDate(nullptr, 100));
}

TEST(SatelliteDataTest, AgeRecordDates)
{
    const struct {
        sirfSgeeAge age;
        bool valid;
    } cases[] = {
        {{1, 2026, 12, 14, 0}, true}, {{0, 2026, 12, 14, 0}, false},    {{1, 2026, 2, 30, 0}, false},
        {{1, 0, 0, 0, 0}, false},     {{1, 65535, 255, 255, 7}, false},
    };
    // The same valid date is refused when the record's first field is 0.
    for (const auto& c : cases)
        EXPECT_EQ(Vermila::satelliteAgeDate(c.age).has_value(), c.valid)
            << c.age.year << "-" << int(c.age.month);
}

// From 5, failures give 5..10, 15..30, 30..60, 30..60; a success 180..195 and 5 again.
TEST(SatelliteDataTest, Windows)
{
    int retry = 5;
    const struct {
        bool ok;
        int low, high, retryAfter;
    } steps[] = {
        {false, 5, 10, 15},  {false, 15, 30, 30}, {false, 30, 60, 30},
        {false, 30, 60, 30}, {true, 180, 195, 5}, {false, 5, 10, 15},
    };
    // retry is updated in place by each call, so each row starts from the previous row's value and
    // the table only holds in this order.
    for (const auto& s : steps) {
        const Vermila::SatelliteWindow w = Vermila::nextSatelliteWindow(s.ok, retry);
        EXPECT_EQ(w.low, s.low);
        EXPECT_EQ(w.high, s.high);
        EXPECT_EQ(retry, s.retryAfter);
    }
}

// The stall limit of these tests; only the stalled answer is given the short one.
constexpr std::chrono::milliseconds kStall{std::chrono::seconds(60)};
// 500 ms is under the 3000 ms pause of the stall fault, so the stall limit ends the download
// instead of waiting the pause out.
constexpr std::chrono::milliseconds kShortStall{500};

class SatelliteDownloadTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!standin.running())
            GTEST_SKIP() << "the web-service stand-in did not start (python3 missing?)";
        // The process id in the name keeps test processes running at the same time out of each
        // other's directory.
        dir = fs::temp_directory_path() / ("zib-sgee-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        target = dir / "sgee.7d";
        // A known old text, so any change to the file, even a partial write, shows up in
        // oldText().
        std::ofstream(target, std::ios::binary) << "OLD SGEE FILE CONTENT";
        fresh = sgeeFile(2026, 12, 14, 3000);
        standin.patchState({{"sgee", {{"gpsorbit", base64(fresh)}}}});
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string url(const std::string& name = "gpsorbit") const
    {
        return standin.base() + "/devices/" + name + "/binary?appkey=" + zibtest::QoveloStandin::kAppKey;
    }
    // A lone "sgee.7d" here shows that no temporary or partial file was left beside the target.
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir))
            names.push_back(e.path().filename().string());
        return names;
    }
    std::string oldText() const { return TestSupport::readFileText(target); }

    zibtest::QoveloStandin standin;
    fs::path dir;
    fs::path target;
    Bytes fresh;
};

TEST_F(SatelliteDownloadTest, CompleteAnswerReplacesTheFile)
{
    ASSERT_TRUE(Vermila::downloadSatelliteFile(url(), target, kStall));
    EXPECT_EQ(TestSupport::readFileBytes(target.string()), fresh);
    EXPECT_EQ(entries(), std::vector<std::string>{"sgee.7d"});
}

// Every failure leaves the old file whole and no temporary file.
TEST_F(SatelliteDownloadTest, FailuresKeepTheOldFile)
{
    const std::string path = "/devices/gpsorbit/binary";
    const nlohmann::json faults[] = {
        {{"path", path}, {"status", 500}, {"body", "oops"}},
        {{"path", path}, {"malformed", "truncated"}},
        {{"path", path}, {"stall", true}, {"stall_ms", 3000}},
        {{"path", path}, {"status", 404}},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(f.dump());
        // One fault per pass; it is added on top of those from earlier passes.
        standin.addFaults(nlohmann::json::array({f}));
        EXPECT_FALSE(
            Vermila::downloadSatelliteFile(url(), target, f.contains("stall") ? kShortStall : kStall));
        EXPECT_EQ(oldText(), "OLD SGEE FILE CONTENT");
        EXPECT_EQ(entries(), std::vector<std::string>{"sgee.7d"});
    }
    // No such file on the service, and a body over the cap.
    EXPECT_FALSE(Vermila::downloadSatelliteFile(url("glonassorbit"), target, kStall));
    // A cap of 1000 bytes is under the 3000-byte body, so the download is refused.
    EXPECT_FALSE(Vermila::downloadSatelliteFile(url(), target, kStall, 1000));
    EXPECT_EQ(oldText(), "OLD SGEE FILE CONTENT");
    EXPECT_EQ(entries(), std::vector<std::string>{"sgee.7d"});
}

} // namespace
