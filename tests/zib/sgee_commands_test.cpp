// The satellite-data commands: the age records of the simulated watch, writing an ephemeris file
// (its size and date line, the refusal of short files), and the downloads from the service
// stand-in with the application key kept off the console.
#include "zib/SgeeCommands.h"

#include "tests/zib/QoveloTestUtil.h"

#include "tests/Device/Kestiva/WatchRig.h"

#include <filesystem>
#include <fstream>

using namespace ZibTest;

namespace
{

// The family base that records the satellite data handed to it.
class SgeeWatch : public WatchTest::TestWatch
{
  public:
    using WatchTest::TestWatch::TestWatch;
    // Stands in for the watch's SGEE write. It keeps a copy of the exact buffer the command hands
    // over and returns whatever `result` the test has set, so a test can both inspect the bytes
    // and force a device error.
    DeviceResult updateSgee(const std::uint8_t* data, std::size_t length) override
    {
        written.assign(data, data + length);
        return result;
    }
    std::vector<std::uint8_t> written;
    // Defaults to success; the write test sets a timeout here to see how the command reports a
    // failing device.
    DeviceResult result = DEVICE_RESULT_OK;
};

class SgeeTest : public ServiceCommandTest
{
  protected:
    void SetUp() override
    {
        ServiceCommandTest::SetUp();
        // The watch gets the simulator's external-flash size, and makeCurrent then routes the
        // commands under test to this recording watch.
        device = std::make_shared<SgeeWatch>(rig.rig.host, rig.sim().areaSize(Sim::SimArea::ExtFlash));
        makeCurrent(device);
    }
    void TearDown() override
    {
        Qovelo::setServerSettingReader(nullptr);
        ServiceCommandTest::TearDown();
    }
    // Writes `size` bytes into the temporary directory and returns the path; only files of 14
    // bytes or more get the date, so shorter files are pure filler.
    std::string writeFile(const std::string& name, std::size_t size) const
    {
        std::string bytes(size, '\x5A');
        // Offsets 10 to 13 hold the date the command prints as 17.5.2016: the year in bytes 10 and
        // 11, high byte first, then month 5 and day 17.
        if (size >= 14) {
            bytes[10] = '\x07';
            bytes[11] = '\xE0'; // 2016
            bytes[12] = 5;
            bytes[13] = 17;
        }
        const std::string path = (dir.path() / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    WatchTest::WatchRig rig;
    std::shared_ptr<SgeeWatch> device;
    TestSupport::TempDir dir{"zib_sgee_"};
};

TEST_F(SgeeTest, AgeRecords)
{
    // valid, u16 year, u8 month, u8 day, u32 timestamp (little-endian).
    rig.watch().setSgeeAge({1, 0xE0, 0x07, 5, 17, 0xFF, 0xFF, 0xFF, 0xFF});
    // The four 0xFF timestamp bytes read as a signed 32-bit value, hence the printed -1.
    Captured c = runCaptured([] { return printSgeeAge(0); });
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.out, "SGEE: 17.5.2016, timestamp -1\n");
    // Same date, but the first byte is 0, so the record is reported as not available; quiet does
    // not suppress this line.
    rig.watch().setSgeeAge({0, 0xE0, 0x07, 5, 17, 1, 0, 0, 0});
    quiet = 1;
    c = runCaptured([] { return printSgeeAge(0); });
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.out, "SGEE: N/A\n");
    // Without GLONASS support the watch is not asked.
    c = runCaptured([] { return printSgeeAge(1); });
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.out, "\nError: DEVICE_RESULT_NOT_IMPLEMENTED\n");
}

TEST_F(SgeeTest, WriteReportsSizeAndDateAndHandsTheFileToTheWatch)
{
    const std::string file = writeFile("sgee.7d", 1000);
    // For the 1000-byte file the command reports 996 bytes, four fewer, while the buffer it hands
    // to the device is four bytes longer than the file.
    Captured c = runCaptured([&] { return write_sgee(file); });
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.out,
              "Writing SGEE data from file " + file + "\nSGEE size: 996 bytes, date: 17.5.2016\nDone.\n");
    // The device buffer: the file's length (u32, little-endian), then the file.
    ASSERT_EQ(device->written.size(), 1004u);
    // 1000 is 0x03E8, so the little-endian length prefix starts 0xE8, 0x03.
    EXPECT_EQ(device->written[0], 0xE8);
    EXPECT_EQ(device->written[1], 0x03);
    // Index 4 skips the length prefix and lands on file byte 12, the month 5 written by writeFile.
    EXPECT_EQ(device->written[4 + 12], 5);
    // Writing leaves no extra file beside the input.
    EXPECT_FALSE(std::filesystem::exists(file + ".bin"));

    device->result = DEVICE_RESULT_ERROR_TIMEOUT;
    c = runCaptured([&] { return write_sgee(file); });
    EXPECT_EQ(c.result, -1);
    EXPECT_TRUE(contains(c.out, "Error: DEVICE_RESULT_ERROR_TIMEOUT\n\n")) << c.out;
}

TEST_F(SgeeTest, ShortOrMissingFilesAreRefused)
{
    // A 13-byte file, an empty one and a missing path all get the same open error, and the watch
    // receives nothing.
    for (const std::string& file :
         {writeFile("short.7d", 13), writeFile("empty.7d", 0), (dir.path() / "none.7d").string()}) {
        SCOPED_TRACE(file);
        device->written.clear();
        const Captured c = runCaptured([&] { return write_sgee(file); });
        EXPECT_EQ(c.result, -1);
        EXPECT_EQ(c.out, "Error: cannot open file " + file + "\n");
        EXPECT_TRUE(device->written.empty());
    }
    // Fourteen bytes carry the date and are taken.
    const std::string file = writeFile("just.7d", 14);
    EXPECT_EQ(runCaptured([&] { return write_sgee(file); }).result, 0);
}

TEST_F(SgeeTest, DownloadsFromTheServiceWithTheKeyRedacted)
{
    if (!startStandin(false, "tests/sim/qovelo/sgee_scenario.json"))
        GTEST_SKIP() << "python3 is needed for the service stand-in";
    const std::string base = standin->base();
    Qovelo::setServerSettingReader([base](const std::string& key) -> std::optional<std::string> {
        if (key == "WebService.server.localhost")
            return base;
        return std::nullopt;
    });
    qvServer = Qovelo::localhost;
    const std::string gps = (dir.path() / "gps.7d").string();
    const std::string glonass = (dir.path() / "glo.7d").string();
    CapturedBoth c = runCapturedBoth([&] { return download_sgee(gps, glonass); });
    EXPECT_EQ(c.result, 0) << c.err;
    // The application key appears only as *** in the printed URLs.
    EXPECT_EQ(c.out, "Downloading GPS SGEE from " + standin->base() +
                         "/devices/gpsorbit/binary?appkey=*** to \"" + gps +
                         "\"\nDownloading Glonass SGEE from " + standin->base() +
                         "/devices/glonassorbit/binary?appkey=*** to \"" + glonass + "\"\n");
    EXPECT_EQ(std::filesystem::file_size(gps), 1024u);
    EXPECT_EQ(std::filesystem::file_size(glonass), 300u);
    expectNoSecrets(c);

    // Only GPS; then a failing download, which leaves no old GPS file behind.
    std::filesystem::remove(glonass);
    c = runCapturedBoth([&] { return download_sgee(gps, ""); });
    EXPECT_EQ(c.result, 0);
    EXPECT_FALSE(std::filesystem::exists(glonass));
    Vermila::Settings::getSettings().put("WebService.appKey", "unknown-key");
    c = runCapturedBoth([&] { return download_sgee(gps, glonass); });
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.err, "Failed to download GPS SGEE from " + standin->base() +
                         "/devices/gpsorbit/binary?appkey=***\n");
    EXPECT_FALSE(std::filesystem::exists(gps));
    EXPECT_EQ(c.out.find("unknown-key"), std::string::npos);
}

} // namespace
