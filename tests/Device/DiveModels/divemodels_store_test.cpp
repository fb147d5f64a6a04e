// The device load: every new dive of the memory image becomes one XML file in the log library's
// data directory and one library entry; dives already stored are skipped.
#include "tests/Device/DiveModels/DiveModelsTestUtil.h"

#include "Device/DiveZar/DiveLogStore.h"
#include "Main/LibraryDiveLogStore.h"
#include "Storage/LogLibrary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

using namespace DiveModelsTest;
namespace fs = std::filesystem;

namespace
{

// Each test gets its own directory named after the test, a library keeping binary logs, and a dive
// log store on it; TearDown uninstalls the store so no later test writes into this directory.
class DiveStore : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        mDir = fs::path(::testing::TempDir()) /
               ("divestore_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(mDir);
        fs::create_directories(mDir);
        mLibrary.setDataPath(boost::filesystem::path(mDir.string()));
        mLibrary.setOptions(Vermila::LogLibrary::LIBRARY_KEEP_BINARY_LOGS);
        // The directory callback captures `this`, so the store is only valid while the fixture
        // lives.
        setDiveLogStore(std::make_shared<Vermila::LibraryDiveLogStore>(mLibrary, [this] { return mDir; }));
    }
    void TearDown() override { setDiveLogStore(nullptr); }

    // Only names beginning with "log-" and ending in ".xml" count, which leaves out library.xml
    // and any other file the library writes; sorting keeps the result independent of directory
    // order.
    std::vector<std::string> logFiles() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(mDir)) {
            const std::string name = entry.path().filename().string();
            // rfind with position 0 can only match at the start, so this is a prefix test.
            if (name.rfind("log-", 0) == 0 && entry.path().extension() == ".xml")
                names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Standard error is merged into the returned text, so a validation message shows in a failed
    // expectation.
    std::string xmllint(const std::string& args, int* status)
    {
        return TestSupport::runCommand("xmllint " + args + " 2>&1", status);
    }

    fs::path mDir;
    Vermila::LogLibrary mLibrary;
};

// The progress callback is a plain function pointer with a null context, so the fractions go to a
// file-scope vector that the test clears before each load.
std::vector<float> s_progress;
void recordProgress(void*, Task::DeviceTask*, float fraction)
{
    s_progress.push_back(fraction);
}

} // namespace

TEST_F(DiveStore, ThreeNewDivesGiveThreeFilesAndEntries)
{
    if (!TestSupport::haveTool("python3"))
        GTEST_SKIP() << "python3 is missing";
    const auto image = scenarioImage("store");
    ASSERT_FALSE(image.empty());
    auto model = makeModel("Vk2eDevice");
    model->setExtFlash(image.data(), std::uint32_t(image.size()));
    s_progress.clear();
    model->setProgressCB(&recordProgress, nullptr);
    EXPECT_EQ(model->loadDevice(), DEVICE_RESULT_OK);

    const std::vector<std::string> expected = {
        "log-12345678-1980-01-01T11_00_00-2.xml",
        "log-12345678-2016-05-04T09_41_07-0.xml",
        "log-12345678-2016-05-05T10_00_00-1.xml",
    };
    ASSERT_EQ(logFiles(), expected);
    for (int n = 0; n < 3; ++n) {
        SCOPED_TRACE(n);
        // The sorted list is not in dive order: n = 0 picks "…2016-05-04…-0", n = 1
        // "…2016-05-05…-1", n = 2 "…1980…-2", so the suffix of each file equals n and matches
        // golden file store-n.
        const std::string name = expected[(n + 1) % 3];
        const std::string text = readText((mDir / name).string());
        EXPECT_EQ(text, readText(sourceDir() + "/golden/store-" + std::to_string(n) + ".xml"));
        EXPECT_EQ(text, python("storelog " + std::to_string(n)));
    }
    // Each reported fraction must lie in [0, 1]; the empty check after the loop keeps an
    // unreported progress from passing.
    for (float f : s_progress) {
        EXPECT_GE(f, 0.0f);
        EXPECT_LE(f, 1.0f);
    }
    EXPECT_FALSE(s_progress.empty());
    // The device tree holds the summary alone.
    EXPECT_EQ(model->getDeviceTree().size(), 1u);
    EXPECT_EQ(model->getDeviceTree().get<std::string>("device.serial"), "12345678");

    // Skipping here comes after the file, content and progress checks have already run.
    if (!TestSupport::haveTool("xmllint"))
        GTEST_SKIP() << "xmllint is missing";
    int status = -1;
    for (const std::string& name : expected) {
        xmllint("--noout " + (mDir / name).string(), &status);
        EXPECT_EQ(status, 0) << name;
    }
    const std::string library = (mDir / "library.xml").string();
    // xmllint prints the count followed by a newline, hence "3\n".
    EXPECT_EQ(xmllint("--xpath \"count(//LogType[text()='dive'])\" " + library, &status), "3\n");
    EXPECT_EQ(
        xmllint("--xpath \"count(//Filename[starts-with(text(),'log-12345678-')])\" " + library, &status),
        "3\n");
    // The library turned each dive file into its markup form.
    EXPECT_EQ(xmllint("--xpath \"count(//TmlFilename)\" " + library, &status), "3\n");

    // Loading again, from a new device object too, stores nothing new.
    EXPECT_EQ(model->loadDevice(), DEVICE_RESULT_OK);
    // A new object has no memory of the first load, so only the library's entries can keep these
    // dives from being stored twice.
    auto again = makeModel("Vk2eDevice");
    again->setExtFlash(image.data(), std::uint32_t(image.size()));
    EXPECT_EQ(again->loadDevice(), DEVICE_RESULT_OK);
    EXPECT_EQ(logFiles(), expected);
    EXPECT_EQ(xmllint("--xpath \"count(//LogType[text()='dive'])\" " + library, &status), "3\n");
}

// Two dives whose dates were both impossible start at the same fallback time: neither hides the
// other, and a second load finds both.
TEST_F(DiveStore, DivesWithTheSameFallbackDateAreKeptApart)
{
    if (!TestSupport::haveTool("python3"))
        GTEST_SKIP() << "python3 is missing";
    const auto image = scenarioImage("store_same");
    ASSERT_FALSE(image.empty());
    // The second round runs on a new object over the same directory and must find the same two
    // files, neither rewritten nor renamed; the second dive's name differs from the first by one
    // second and by its suffix.
    for (int round = 0; round < 2; ++round) {
        auto model = makeModel("Vk2eDevice");
        model->setExtFlash(image.data(), std::uint32_t(image.size()));
        EXPECT_EQ(model->loadDevice(), DEVICE_RESULT_OK);
        const std::vector<std::string> expected = {"log-12345678-1980-01-01T11_00_00-0.xml",
                                                   "log-12345678-1980-01-01T11_00_01-1.xml"};
        EXPECT_EQ(logFiles(), expected);
    }
}

TEST_F(DiveStore, AnEmptyImageStoresNothingAndSavesTheIndex)
{
    auto model = makeModel("Vk5");
    // An all-0xFF image of the first generation's size holds no dive, yet loadDiveLogs still
    // succeeds and writes library.xml.
    const std::vector<std::uint8_t> blank(32768, 0xFF);
    model->setExtFlash(blank.data(), std::uint32_t(blank.size()));
    EXPECT_EQ(model->loadDiveLogs(), DEVICE_RESULT_OK);
    EXPECT_TRUE(logFiles().empty());
    EXPECT_TRUE(fs::exists(mDir / "library.xml"));
}

// A log file that cannot be written costs that dive alone; the index is saved all the same.
TEST_F(DiveStore, ADiveThatCannotBeStoredIsSkipped)
{
    if (!TestSupport::haveTool("python3"))
        GTEST_SKIP() << "python3 is missing";
    const auto image = scenarioImage("store");
    ASSERT_FALSE(image.empty());
    // A directory in the place of the first dive's file.
    fs::create_directories(mDir / "log-12345678-2016-05-04T09_41_07-0.xml" / "blocker");
    auto model = makeModel("Vk2eDevice");
    model->setExtFlash(image.data(), std::uint32_t(image.size()));
    TestSupport::LogCapture capture;
    EXPECT_EQ(model->loadDevice(), DEVICE_RESULT_OK);
    EXPECT_EQ(capture.count("LogStore: dive 1 skipped"), 1u);
    EXPECT_TRUE(fs::exists(mDir / "log-12345678-2016-05-05T10_00_00-0.xml"));
    EXPECT_TRUE(fs::exists(mDir / "log-12345678-1980-01-01T11_00_00-1.xml"));
    EXPECT_TRUE(fs::exists(mDir / "library.xml"));
}
