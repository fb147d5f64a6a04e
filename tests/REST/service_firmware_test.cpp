// The firmware check, download and store of the service interface against the stand-in.
#include <string>

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "REST/FirmwareVersion.h"
#include "ServiceTestSupport.h"
#include "Storage/LogLibrary.h"

namespace
{

using namespace zibtest;

// The scenario's image of Kelo 2.0.1.
const char kImageSha256[] = "dcb9e41bfb9591443fdf09d36f1fa9a7fd150ebb0dfd85771dc788960f2dca5d";

TEST(FirmwareVersions, OnlyThreeNumbersWithinTheirFields)
{
    const struct {
        const char* text;
        bool valid;
        std::uint32_t number;
    } cases[] = {{"2.0.1", true, 0x02000001}, {"255.255.65535", true, 0xFFFFFFFF},
                 {"0.0.0", true, 0},          {"300.1.1", false, 0},
                 {"1.256.1", false, 0},       {"1.1.65536", false, 0},
                 {"1.2", false, 0},           {"1.2.3.4", false, 0},
                 {"1..3", false, 0},          {" 1.2.3", false, 0},
                 {"1.-2.3", false, 0},        {"1.2.3x", false, 0},
                 {"000001.2.3", false, 0},    {"", false, 0}};
    for (const auto& c : cases) {
        const auto parsed = Vivoda::parseFirmwareVersion(c.text);
        EXPECT_EQ(parsed.has_value(), c.valid) << c.text;
        // The number is checked only for texts that must parse; for invalid cases it is 0.
        if (parsed && c.valid) {
            EXPECT_EQ(parsed->number(), c.number) << c.text;
        }
    }
}

class FirmwareCheck : public DirectServiceTest
{
  protected:
    std::string scenario() const override { return "tests/sim/qovelo/data_scenario.json"; }
    void SetUp() override
    {
        // The data path is set to the temporary directory before the base SetUp runs, so the
        // device records and stored firmware of each test land in that directory.
        Vermila::LogLibrary::appInstance()->setDataPath(dir.path().string());
        DirectServiceTest::SetUp();
    }

    // Adds or updates a Kelo device in the library. An empty `software` leaves out
    // Descriptors.SwVersion, and the download test reports such a device as "0.0.0".
    void addDevice(const std::string& serial, const std::string& hardware, const std::string& software)
    {
        pt::ptree record;
        record.put("Serial", serial);
        record.put("RealSerial", "R" + serial);
        record.put("Model", "Kelo");
        record.put("HwVersion", hardware);
        if (!software.empty())
            record.put("Descriptors.SwVersion", software);
        Vermila::LogLibrary::appInstance()->updateOrAddDevice(record);
    }

    // Counts the requests whose path begins with "/firmware/", which are the image fetches. Record
    // lookups are not counted.
    std::size_t imageDownloads() const
    {
        std::size_t n = 0;
        for (const auto& r : standin->requestLog())
            n += r["path"].get<std::string>().rfind("/firmware/", 0) == 0;
        return n;
    }

    bool stored(const std::string& hardware, pt::ptree& info)
    {
        // Looks up the stored record for Kelo at version 2.0.1 with the given hardware, under the
        // current server URL. It returns false when nothing is stored.
        return Vermila::LogLibrary::appInstance()->getFirmwareInfo(service->getServerUrl(), "Kelo", hardware,
                                                                   "2.0.1", info);
    }

    TestSupport::TempDir dir{"zib_firmware_"};
};

TEST_F(FirmwareCheck, EqualVersionIsNoUpdateUnlessPinned)
{
    addDevice("K1", "A", "2.0.1");
    std::string uri = "u", version = "v", model = "m", hardware = "h";
    // A device already at the offered 2.0.1 with no pin gets no update, and all four out-strings
    // keep the values they had.
    EXPECT_FALSE(service->isNewFirmwareAvailable("K1", uri, version, model, hardware, "", false));
    EXPECT_EQ(uri + version + model + hardware, "uvmh") << "outs untouched without an update";

    // Passing "2.0.1" as the maximum reports that version as available even though the device
    // already runs it. It also fills the outs with the record path "Kelo/A/firmware/2.0.1", the
    // version, model and hardware.
    EXPECT_TRUE(service->isNewFirmwareAvailable("K1", uri, version, model, hardware, "2.0.1", false));
    EXPECT_EQ(uri, "Kelo/A/firmware/2.0.1");
    EXPECT_EQ(version, "2.0.1");
    EXPECT_EQ(model, "Kelo");
    EXPECT_EQ(hardware, "A");
    EXPECT_NE(standin->requestLog().back()["query"].get<std::string>().find("maxfirmwareversion=2.0.1"),
              std::string::npos);
}

TEST_F(FirmwareCheck, InvalidMaximumIsIgnored)
{
    addDevice("K1", "A", "2.0.1");
    // "0.0.0" parses in the table above, yet both maxima are logged as invalid. Each time the
    // request carries maxfirmwareversion=9.9.9 instead.
    for (const char* maximum : {"0.0.0", "300.1.1"}) {
        log.clear();
        std::string uri, version, model, hardware;
        EXPECT_FALSE(service->isNewFirmwareAvailable("K1", uri, version, model, hardware, maximum, false))
            << maximum;
        EXPECT_TRUE(
            log.contains("WebService::isNewFirmwareAvailable: Invalid maxfirmwareversion, ignoring value"));
        EXPECT_NE(standin->requestLog().back()["query"].get<std::string>().find("maxfirmwareversion=9.9.9"),
                  std::string::npos);
    }
}

TEST_F(FirmwareCheck, MissingModelOrUnknownSerial)
{
    std::string uri, version, model, hardware;
    EXPECT_FALSE(service->isNewFirmwareAvailable("nobody", uri, version, model, hardware, "", true));
    addDevice("K2", "", "1.0.0");
    EXPECT_FALSE(service->isNewFirmwareAvailable("K2", uri, version, model, hardware, "", true));
    EXPECT_TRUE(log.contains("WebService::isNewFirmwareAvailable: Model name or HwVersion not available."));
    EXPECT_TRUE(standin->requestLog().empty());
}

TEST_F(FirmwareCheck, DownloadStoresTheVerifiedImageOnce)
{
    if (!TestSupport::haveTool("sha256sum"))
        GTEST_SKIP() << "sha256sum is needed to check the stored file";
    addDevice("K1", "A", "");
    // With no software version recorded, the device is reported as being on 0.0.0.
    service->downloadAndSaveNewFirmware("K1", "", false);
    EXPECT_TRUE(log.contains("firmware update from 0.0.0 to 2.0.1 is available for device K1"));
    pt::ptree info;
    ASSERT_TRUE(stored("A", info));
    const std::string file = dir.file(info.get<std::string>("Filename"));
    // `sha256sum < file` reads stdin and names it "-". The line must be the expected digest, two
    // spaces, "-" and a newline.
    EXPECT_EQ(TestSupport::runCommand("sha256sum < " + file), std::string(kImageSha256) + "  -\n");
    EXPECT_EQ(imageDownloads(), 1u);

    // A second run finds the image already stored and fetches nothing, so the download count stays
    // at 1.
    service->downloadAndSaveNewFirmware("K1", "", false);
    EXPECT_EQ(imageDownloads(), 1u) << "a stored image is not fetched again";
}

TEST_F(FirmwareCheck, WrongDigestOrForeignHostStoresNothing)
{
    // "W" names an image whose digest the record gets wrong; "F" an image on another host.
    for (const char* hardware : {"W", "F"}) {
        // Serials are "KW" and "KF". Neither run may leave a stored record for its hardware.
        addDevice(std::string("K") + hardware, hardware, "1.0.0");
        service->downloadAndSaveNewFirmware(std::string("K") + hardware, "", false);
        pt::ptree info;
        EXPECT_FALSE(stored(hardware, info)) << hardware;
    }
    // Only the "W" image is fetched and then rejected for its digest. The image on another host is
    // refused before any request.
    EXPECT_EQ(imageDownloads(), 1u) << "the foreign host is never asked";
}

TEST_F(FirmwareCheck, FetchResolvesRecordsAndTakesUrlsAsTheyAre)
{
    std::uint8_t* data = nullptr;
    std::uint32_t size = 0;
    // A record path costs two requests: the record, then the 23-byte image it names. The caller
    // owns the buffer, held here by `owned`.
    EXPECT_EQ(service->fetchFirmware("Kelo/A/firmware/2.0.1", &data, &size), Vivoda::ServiceOk);
    std::unique_ptr<std::uint8_t[]> owned(data);
    EXPECT_EQ(size, 23u);
    EXPECT_EQ(standin->requestLog().size(), 2u);

    standin->reset();
    EXPECT_EQ(service->fetchFirmware("/firmware/missing.zip", &data, &size), Vivoda::ServiceFailed);
    EXPECT_EQ(standin->requestLog().size(), 1u) << "a zip path is downloaded directly";
    EXPECT_TRUE(log.contains("WebService::fetchFirmware: downloadFirmware failed with code 417"));
}

TEST_F(FirmwareCheck, DirectDownloadJobRunsTheChain)
{
    pt::ptree query;
    query.put("device.model", "Kelo");
    query.put("device.version.hardware", "A");
    std::uint8_t* data = nullptr;
    std::uint32_t size = 0;
    // The query names the device by model and hardware version. The job looks up the image and
    // downloads it, returning the same 23 bytes.
    EXPECT_EQ(service->downloadFirmware(query, &data, &size), Vivoda::ServiceOk);
    std::unique_ptr<std::uint8_t[]> owned(data);
    EXPECT_EQ(size, 23u);

    pt::ptree result;
    pt::ptree bad;
    // With an empty request tree the job throws ptree_bad_path.
    EXPECT_THROW(service->getFirmwareVersion(result, "", bad), pt::ptree_bad_path);
}

} // namespace
