// The timeline upload document and download, and the firmware chain, against the stand-in.
#include <fstream>

#include <gtest/gtest.h>

#include "DataTestSupport.h"
#include "REST/FirmwareServiceContext.h"
#include "REST/QoveloServiceDataSteps.h"
#include "REST/SyncDeviceMovesContext.h"

namespace
{

using namespace zibtest;

// A single sample whose Sleep.Quality holds a two-byte UTF-8 sequence and whose Steps.Count is set
// from an int; ptree keeps it as text, and the probe below expects a JSON string.
pt::ptree timelineRequest(const std::string& serial)
{
    pt::ptree request;
    pt::ptree& samples = request.put_child("Samples", pt::ptree());
    pt::ptree sample;
    sample.put("Serial", serial);
    sample.put("Source", "Zunt");
    sample.put("TimeISO8601", "2016-05-01T10:00:00");
    sample.put("Events.Steps.Count", 1200);
    sample.put("Events.Sleep.Quality", "g\xC3\xBCt");
    samples.add_child("Sample", sample);
    return request;
}

using Timeline = DataStandinTest;

TEST_F(Timeline, UploadDocumentIsCompactSortedAndTextual)
{
    // The probe below expects Header.Name "Unknown" for this serial.
    const pt::ptree request = timelineRequest("NOT-IN-LIBRARY");
    Vivoda::PostTimeline step;
    const std::string text = step.buildDocument(request, "ann");
    // No newline anywhere means the document is written compact.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_NE(text.find("g\xC3\xBCt"), std::string::npos) << "UTF-8 written as it is";
    if (!TestSupport::haveTool("jq"))
        GTEST_SKIP() << "jq is needed to read the document";
    TestSupport::TempDir dir;
    std::ofstream(dir.file("doc.json"), std::ios::binary) << text;
    int status = 0;
    // jq -cS prints compact with sorted keys. The output equals the text plus jq's trailing
    // newline only if the members were already in byte order and there was no whitespace.
    const std::string sorted = TestSupport::runCommand("jq -cS . " + dir.file("doc.json"), &status);
    ASSERT_EQ(status, 0) << text;
    EXPECT_EQ(sorted, text + "\n") << "members in byte order";
    // The attribute key contains slashes, so jq must address it with the bracket form.
    const std::string probe = TestSupport::runCommand(
        "jq -r '.Samples[0].Attributes[\"tuvaro/tml/activity\"] | "
        "[.Header.Name, .Header.Device.SerialNumber, (.Sample.Events[0].Steps.Count|type)] | join(\",\")' " +
        dir.file("doc.json"));
    EXPECT_EQ(probe, "Unknown,NOT-IN-LIBRARY,string\n");
}

TEST_F(Timeline, UploadPostsAndDownloadParsesAttributes)
{
    pt::ptree request = timelineRequest("DATA0001");
    auto post = newData(&request);
    boost::make_shared<Vivoda::TimelinePostServiceContext>()->run(post);
    EXPECT_EQ(post->mResult, Vivoda::RC_OK);
    EXPECT_EQ(post->getHttpCode().value(), 201);
    EXPECT_EQ(requests(), std::vector<std::string>{"POST /timeline/"});

    pt::ptree query;
    query.put("Source", "Zunt");
    query.put("StartDate", "2016-05-01");
    auto get = newData(&query);
    boost::make_shared<Vivoda::TimelineGetServiceContext>()->run(get);
    EXPECT_EQ(get->mResult, Vivoda::RC_OK);
    // log[1] is the GET that follows the POST; its query must carry the source and start date
    // under lowercase names.
    const auto log = standin->requestLog();
    EXPECT_NE(log[1]["query"].get<std::string>().find("&source=Zunt&startdate=2016-05-01"),
              std::string::npos);
    const pt::ptree& samples = get->mUserDeviceTree.get_child("Samples");
    ASSERT_EQ(samples.size(), 1u);
    const pt::ptree& sample = samples.front().second;
    EXPECT_EQ(samples.front().first, "Sample");
    EXPECT_EQ(sample.get<std::string>("TimeISO8601"), "2016-05-01T10:00:00");
    // The downloaded sample's attribute is lifted to a member named after its key, and
    // "Attributes" itself is not kept.
    EXPECT_EQ(sample.get<std::string>("tuvaro/tml/activity.Header.Device.SerialNumber"), "DATA0001");
    EXPECT_FALSE(sample.get_child_optional("Attributes"));
}

TEST_F(Timeline, RequestWithoutSamplesPostsNothing)
{
    pt::ptree request;
    auto data = newData(&request);
    // run returns the step's own code (RC_BAD_REQUEST), while mResult holds the job's result; the
    // two differ here.
    EXPECT_EQ(boost::make_shared<Vivoda::TimelinePostServiceContext>()->run(data), Vivoda::RC_BAD_REQUEST);
    EXPECT_EQ(data->mResult, Vivoda::RC_EXPECTATION_FAILED);
    EXPECT_TRUE(requests().empty());
}

TEST_F(Timeline, FailedDownloadAddsNoSamples)
{
    // A 503 from the private timeline becomes RC_UNAVAILABLE, with no "Samples" added.
    standin->addFaults(nlohmann::json::array({{{"path", "/timeline/private"}, {"status", 503}}}));
    auto data = newData(nullptr);
    boost::make_shared<Vivoda::TimelineGetServiceContext>()->run(data);
    EXPECT_EQ(data->mResult, Vivoda::RC_UNAVAILABLE);
    EXPECT_FALSE(data->mUserDeviceTree.get_child_optional("Samples"));
}

class FirmwareChain : public DataStandinTest
{
  protected:
    // Pairs the job's result with the value that run returned, since failing cases expect the two
    // to differ.
    struct Outcome {
        Vivoda::ReturnCode result;
        Vivoda::ReturnCode step;
    };
    Outcome download(const std::string& hardware)
    {
        device.put("device.model", "Kelo");
        device.put("device.version.hardware", hardware);
        auto data = newData(&device);
        // The chain hands the image back through these pointers; they stay nullptr and 0 when it
        // fails.
        data->mFirmwareData = &image;
        data->mFirmwareSize = &size;
        const Vivoda::ReturnCode step = boost::make_shared<Vivoda::FirmwareServiceContext>()->run(data);
        return {data->mResult, step};
    }
    void TearDown() override
    {
        // Frees whatever image the chain returned; delete[] on nullptr does nothing.
        delete[] image;
        DataStandinTest::TearDown();
    }

    pt::ptree device;
    std::uint8_t* image = nullptr;
    std::uint32_t size = 0;
};

TEST_F(FirmwareChain, DownloadsTheCheckedImage)
{
    const Outcome out = download("A");
    EXPECT_EQ(out.result, Vivoda::RC_OK);
    // Three requests in order: the hardware's record, the version's record, then the binary
    // itself.
    EXPECT_EQ(requests(),
              (std::vector<std::string>{"GET /devices/Kelo/A", "GET /devices/Kelo/A/firmware/2.0.1",
                                        "GET /firmware/kelo-2.0.1.bin"}));
    ASSERT_NE(image, nullptr);
    // The first 19 bytes hold the marker; a size of 23 shows the image runs past it.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(image), 19), "KELO-FIRMWARE-2.0.1");
    EXPECT_EQ(size, 23u);
}

TEST_F(FirmwareChain, FailuresEndTheChain)
{
    const struct {
        const char* hardware;
        Vivoda::ReturnCode result;
        Vivoda::ReturnCode step;
        std::size_t requests;
    } cases[] = {
        {"Z", Vivoda::RC_EXPECTATION_FAILED, Vivoda::RC_NOT_FOUND, 1},          // no such version
        {"N", Vivoda::RC_EXPECTATION_FAILED, Vivoda::RC_SERVER_ERROR, 2},       // record without binaryUri
        {"W", Vivoda::RC_EXPECTATION_FAILED, Vivoda::RC_EXPECTATION_FAILED, 3}, // wrong SHA-256
        {"F", Vivoda::RC_EXPECTATION_FAILED, Vivoda::RC_BAD_REQUEST, 2},        // image from another origin
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hardware);
        // Resets for each case so requests() counts only this case's calls.
        standin->reset();
        const Outcome out = download(c.hardware);
        EXPECT_EQ(out.result, c.result);
        EXPECT_EQ(out.step, c.step);
        EXPECT_EQ(requests().size(), c.requests);
        // No failure hands back an image.
        EXPECT_EQ(image, nullptr);
    }
}

TEST_F(FirmwareChain, MissingHardwareVersionSendsNothing)
{
    device.put("device.model", "Kelo");
    auto data = newData(&device);
    // Without a hardware version the step refuses before sending any request.
    boost::make_shared<Vivoda::FirmwareVersionServiceContext>()->run(data);
    EXPECT_EQ(data->mResult, Vivoda::RC_BAD_REQUEST);
    EXPECT_TRUE(requests().empty());
}

} // namespace
