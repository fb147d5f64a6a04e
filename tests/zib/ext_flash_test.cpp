// Writing external-flash block lists: erase, writes at the management offset, the repeated
// first block, verification in pieces of the verification buffer, and the refusals.
#include "zib/FirmwareCommands.h"
#include "zib/MemoryDump.h"

#include "tests/zib/ZibTestUtil.h"

#include <cstring>

using namespace ZibTest;

namespace
{

DDR::Firmware::BlockPtr block(std::uint32_t address, const Bytes& data)
{
    auto* copy = new unsigned char[data.size()];
    std::memcpy(copy, data.data(), data.size());
    return DDR::Firmware::Block::makeBlock(address, static_cast<std::uint32_t>(data.size()), copy);
}

// Reads return `corrupt` at one device address.
class FlakyFlash : public MemoryDevice
{
  public:
    DeviceResult readExtFlash(std::uint32_t address, std::uint8_t* buffer, std::uint32_t length) override
    {
        const DeviceResult r = MemoryDevice::readExtFlash(address, buffer, length);
        if (r == DEVICE_RESULT_OK && corruptAt >= address && corruptAt < address + length)
            buffer[corruptAt - address] ^= 0xFF;
        return r;
    }
    std::uint32_t corruptAt = 0xFFFFFFFF;
};

class ExtFlashTest : public FrontEndTest
{
  protected:
    std::shared_ptr<FlakyFlash> device = std::make_shared<FlakyFlash>();

    void SetUp() override
    {
        FrontEndTest::SetUp();
        device->extFlash.assign(0x80000, 0);
        makeCurrent(device);
        fullExtCopy = false;
        verifyExtFlash = false;
        extFlashSkipMgmt = true;
    }
    void TearDown() override
    {
        verifyExtFlash = false;
        fullExtCopy = false;
        extFlashSkipMgmt = true;
        FrontEndTest::TearDown();
    }
    int write(const DDR::Firmware::BlockList& blocks, std::string& out)
    {
        testing::internal::CaptureStdout();
        const int r = handle_extflash(blocks);
        out = testing::internal::GetCapturedStdout();
        return r;
    }
};

TEST_F(ExtFlashTest, WritesAtTheOffsetAndRepeatsTheFirstBlock)
{
    const DDR::Firmware::BlockList blocks = {block(0, pattern(512, 1)), block(0x200, pattern(512, 2))};
    std::string out;
    ASSERT_EQ(write(blocks, out), 0) << out;
    EXPECT_EQ(device->erases, (std::vector<MemoryDevice::Span>{{0x40000, 0x40000}}));
    EXPECT_EQ(device->writes,
              (std::vector<MemoryDevice::Span>{{0x40000, 512}, {0x40200, 512}, {0x40000, 512}}));
    EXPECT_TRUE(std::equal(device->extFlash.begin() + 0x40200, device->extFlash.begin() + 0x40400,
                           pattern(512, 2).begin()));
    EXPECT_EQ(out.rfind("Erasing external memory...Done. (", 0), 0u) << out;
    EXPECT_TRUE(contains(out, "Writing 1024 bytes to external flash\n")) << out;

    // With the management sectors in the image the offset is 0; --full erases nothing.
    device->writes.clear();
    device->erases.clear();
    extFlashSkipMgmt = false;
    fullExtCopy = true;
    ASSERT_EQ(write(blocks, out), 0) << out;
    EXPECT_TRUE(device->erases.empty());
    EXPECT_EQ(device->writes.front(), (MemoryDevice::Span{0, 512}));
    EXPECT_FALSE(contains(out, "Erasing")) << out;
}

TEST_F(ExtFlashTest, VerificationReportsEveryDifferenceAndFails)
{
    verifyExtFlash = true;
    // A block longer than the verification buffer is read back in pieces of it.
    const DDR::Firmware::BlockList blocks = {block(0, pattern(5000, 1)), block(0x2000, pattern(512, 2)),
                                             block(0x200 * 20, pattern(512, 3))};
    std::string out;
    ASSERT_EQ(write(blocks, out), 0) << out;
    EXPECT_TRUE(contains(out, "Writing (with verify) 6024 bytes to external flash\n")) << out;
    EXPECT_TRUE(contains(out, "Verifying...\n")) << out;
    std::vector<MemoryDevice::Span> expected = {
        {0x40000, 2048}, {0x40000 + 2048, 2048}, {0x40000 + 4096, 904}, {0x42000, 512}, {0x42800, 512}};
    EXPECT_EQ(device->reads, expected);

    device->reads.clear();
    device->corruptAt = 0x42001;
    ASSERT_EQ(write(blocks, out), -1) << out;
    EXPECT_TRUE(contains(out, "\nError: Verify failed at block address 0x42000\n")) << out;
    EXPECT_EQ(device->reads.size(), 5u); // the pass went on after the difference
    const std::string tail = "Done, with errors. (";
    EXPECT_TRUE(contains(out, tail)) << out;
}

TEST_F(ExtFlashTest, Refusals)
{
    std::string out;
    // An image of exactly the room is accepted; one byte more is refused before erasing.
    EXPECT_EQ(write({block(0, Bytes(0x40000, 1))}, out), 0) << out;
    device->erases.clear();
    device->writes.clear();
    EXPECT_EQ(write({block(0, Bytes(0x40000, 1)), block(0x40000, Bytes(1, 1))}, out), -1);
    EXPECT_TRUE(contains(out, "is too big for the external memory (262144 bytes)")) << out;
    EXPECT_TRUE(device->erases.empty());
    EXPECT_TRUE(device->writes.empty());

    // An empty list does nothing on a device with external flash.
    EXPECT_EQ(write({}, out), 0);
    EXPECT_EQ(out, "");
    device->extFlash.clear();
    EXPECT_EQ(write({}, out), -1);
    EXPECT_EQ(out, "Error: device has no external flash\n");
}

} // namespace
