// The boot-loader flash: 512-byte erase-and-write pairs from flash address 0 against the
// simulator's flash, the size limit, and the failure messages.
#include "zib/Options.h"
#include "zib/TalvoCommands.h"

#include "tests/zib/TalvoCommandRig.h"

using namespace ZibTest;

namespace talvo_flash_bsl_test
{

// Runs talvoFlashBsl against the rig's simulator. Each test writes an image file and names it in
// bslFile, then the flash helper clears the simulator's request log, captures stdout and returns
// the command's result. erases reads the erase positions back out of that log. The tests compare
// erase ranges, write counts and the simulator's flash contents, and check the messages for an
// oversized image, a missing file and refused requests. The constants are the flash request id and
// its write and erase sub-ids, the same numbers the fault scripts use as "id=4 sub=1/2".
constexpr std::uint8_t kFlash = 4, kWriteSub = 1, kEraseSub = 2;

class TalvoFlashBsl : public TalvoCommandTest
{
  protected:
    ScratchDir scratch;
    void TearDown() override
    {
        // Cleared before the base teardown so the next test does not start with a file name
        // already set.
        bslFile.clear();
        TalvoCommandTest::TearDown();
    }
    int flash(const Bytes& image, std::string& out)
    {
        writeFile("bsl.bin", image);
        bslFile = "bsl.bin";
        // Cleared first, so request counts and erases() only see the requests made by this one
        // command.
        sim().clearRequests();
        testing::internal::CaptureStdout();
        const int r = talvoFlashBsl();
        out = testing::internal::GetCapturedStdout();
        return r;
    }
    // Returns (start address, length) for each erase request that carries a position, in the order
    // the requests were sent.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> erases()
    {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
        for (const auto& r : sim().requests())
            if (r.header.Id == kFlash && r.header.SubId == kEraseSub && r.position())
                out.push_back(*r.position());
        return out;
    }
};

TEST_F(TalvoFlashBsl, WritesTheFileBlockByBlockFromAddressZero)
{
    const Bytes image = pattern(1000, 3);
    std::string out;
    EXPECT_EQ(flash(image, out), 0);
    // A 1000-byte image is split into 512 + 488, so there are two erases: at 0 for 512 bytes, and
    // at 512 for the 488 bytes left over.
    EXPECT_EQ(erases(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 512}, {512, 488}}));
    EXPECT_EQ(sim().requestCount(kFlash, kWriteSub), 2u);
    const Bytes flashImage = sim().image(Sim::SimArea::Flash);
    // Only the first 1000 bytes of the simulator's flash are compared; whatever lies past the
    // image is not checked.
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flashImage.begin()));
    // The progress display starts on a new line and the command ends with "Done.".
    EXPECT_EQ(out.substr(0, 2), "\n0");
    EXPECT_EQ(out.substr(out.size() - 6), "Done.\n");
}

TEST_F(TalvoFlashBsl, AnEmptyFileSendsNothing)
{
    std::string out;
    EXPECT_EQ(flash({}, out), 0);
    EXPECT_EQ(sim().requestCount(kFlash), 0u);
    EXPECT_EQ(out.substr(out.size() - 6), "Done.\n");
}

TEST_F(TalvoFlashBsl, SizeLimitAndUnreadableFile)
{
    quiet = 1;
    std::string out;
    // One byte over the limit is refused before the file reaches the device, so no flash request
    // is recorded.
    EXPECT_EQ(flash(Bytes(kTalvoMaxBootloaderSize + 1, 0), out), -1);
    EXPECT_EQ(out, "Error: bootloader is too big\n");
    EXPECT_EQ(sim().requestCount(kFlash), 0u);

    // Exactly the limit passes the check: the first erase is tried (and refused here).
    sim().setFaults(Sim::parseFaultScript("id=4 sub=2 error=failed"));
    EXPECT_EQ(flash(Bytes(kTalvoMaxBootloaderSize, 0), out), -1);
    EXPECT_TRUE(contains(out, "Flash erase failed\n")) << out;
    EXPECT_EQ(sim().requestCount(kFlash, kWriteSub), 0u);

    // No file is written here, and flash() is bypassed, so the request log is not cleared for this
    // call.
    bslFile = "missing.bin";
    testing::internal::CaptureStdout();
    EXPECT_EQ(talvoFlashBsl(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: failed to read file 'missing.bin'\n");
}

TEST_F(TalvoFlashBsl, AFailedWriteEndsTheCommandSilentlyWhenQuiet)
{
    // 1500 bytes make three blocks. Only two erases are expected, so the command stops at the
    // second block's write.
    sim().setFaults(Sim::parseFaultScript("id=4 sub=1 n=2 error=failed"));
    std::string out;
    EXPECT_EQ(flash(pattern(1500), out), -1);
    EXPECT_TRUE(contains(out, "Error.TASK_RESULT_ERROR")) << out;
    EXPECT_EQ(sim().requestCount(kFlash, kEraseSub), 2u);

    // With quiet set, the same failure returns -1 but prints neither the error name nor "Done.".
    quiet = 1;
    sim().setFaults(Sim::parseFaultScript("id=4 sub=1 n=2 error=failed"));
    EXPECT_EQ(flash(pattern(1500), out), -1);
    EXPECT_FALSE(contains(out, "Error.")) << out;
    EXPECT_FALSE(contains(out, "Done."));
}

} // namespace talvo_flash_bsl_test
