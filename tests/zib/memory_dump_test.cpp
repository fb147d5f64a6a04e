// The memory dump commands against an in-memory device.
#include "zib/MemoryDump.h"

#include "tests/zib/ZibTestUtil.h"

using namespace ZibTest;
namespace fs = std::filesystem;

namespace
{

// Takes no image: the base's answer.
class EndDeviceWithoutImage : public MemoryDevice
{
  public:
    // Skips MemoryDevice's own override and returns whatever EndDevice's default gives, so
    // load_memory_from_dump sees this device decline the image; the last part of ImageHandOver
    // expects -1 and "Failed." from it.
    DeviceResult setExtFlash(const void* image, std::uint32_t length) override
    {
        return EndDevice::setExtFlash(image, length);
    }
};

// Each test gets a fresh MemoryDevice, made current in SetUp, and its own ScratchDir. The tests
// write relative names such as dump.dat, and one of them counts the entries of ".", expecting
// nothing there but what that test wrote.
class MemoryDumpTest : public FrontEndTest
{
  protected:
    std::shared_ptr<MemoryDevice> device = std::make_shared<MemoryDevice>();
    ScratchDir dir;

    void SetUp() override
    {
        FrontEndTest::SetUp();
        // The commands take no device argument and act on whichever device makeCurrent last set,
        // so each test starts on this one.
        makeCurrent(device);
    }
    // Runs a command with standard output captured.
    template <class F> int run(F f, std::string& out)
    {
        testing::internal::CaptureStdout();
        const int r = f();
        out = testing::internal::GetCapturedStdout();
        return r;
    }
};

// Reads go in 480-byte chunks with a shorter last one. 65536 = 136 x 480 + 256 gives 137 reads
// ending in 256. 32768 = 68 x 480 + 128 gives 69 reads ending in 128. Sizes up to 480 need a
// single read of the whole size.
TEST_F(MemoryDumpTest, EepromDumpReadsInChunksAndMatches)
{
    struct Case {
        std::size_t size;
        std::size_t chunks;
        std::uint32_t last;
    };
    for (const Case c : {Case{65536, 137, 256}, Case{32768, 69, 128}, Case{480, 1, 480}, Case{1, 1, 1}}) {
        device->eeprom = pattern(c.size, static_cast<std::uint32_t>(c.size));
        // The device and its read log persist across loop iterations, so the log is cleared to
        // count only this case's reads.
        device->reads.clear();
        std::string out;
        ASSERT_EQ(run([] { return dumpee_to_file("dump.dat"); }, out), 0) << out;
        EXPECT_EQ(readFile("dump.dat"), device->eeprom) << c.size;
        ASSERT_EQ(device->reads.size(), c.chunks);
        EXPECT_EQ(device->reads.back().length, c.last);
        // The announced size is the whole EEPROM, since the file matches all of it.
        EXPECT_TRUE(contains(out, "Reading " + std::to_string(c.size) + " bytes from device\n")) << out;
        EXPECT_TRUE(contains(out, "Done. (")) << out;
    }
}

TEST_F(MemoryDumpTest, DumpWithoutEepromCreatesNoFile)
{
    // The fixture's device was given no EEPROM contents, so the command fails before it creates
    // the output file.
    std::string out;
    EXPECT_EQ(run([] { return dumpee_to_file("dump.dat"); }, out), -1);
    EXPECT_EQ(out, "\nError: device does not have Eeprom\n");
    EXPECT_FALSE(fs::exists("dump.dat"));
}

// A failure part way leaves the previous dump whole, no partial file and no "Done.".
TEST_F(MemoryDumpTest, FailedReadKeepsTheOldFileAndNeverSaysDone)
{
    // 4800 bytes take ten 480-byte reads, so the failure set through failRead falls inside a dump
    // of several chunks.
    device->eeprom = pattern(4800);
    // An existing file with other contents shows that the target is not replaced unless every read
    // succeeds.
    writeFile("dump.dat", Bytes{1, 2, 3});
    device->failRead = 3;
    std::string out;
    EXPECT_EQ(run([] { return dumpee_to_file("dump.dat"); }, out), -1);
    EXPECT_TRUE(contains(out, "\nError: DEVICE_RESULT_ERROR_TIMEOUT\n")) << out;
    EXPECT_FALSE(contains(out, "Done")) << out;
    EXPECT_EQ(readFile("dump.dat"), (Bytes{1, 2, 3}));
    // The target is the only entry in the directory, so no temporary or partial file is left
    // beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 1);
}

TEST_F(MemoryDumpTest, DeviceLostWhileDumpingEndsTheDump)
{
    device->eeprom = pattern(4800);
    // The hook runs as reads happen. At n == 2 it reports the device lost through the front end's
    // callback, and the dump stops with two reads made. No output file is created.
    device->onRead = [this](int n) {
        if (n == 2)
            deviceLostCB(nullptr, device);
    };
    std::string out;
    EXPECT_EQ(run([] { return dumpee_to_file("dump.dat"); }, out), -1);
    EXPECT_TRUE(contains(out, "\nError: device lost while dumping\n")) << out;
    EXPECT_EQ(device->reads.size(), 2u);
    EXPECT_FALSE(fs::exists("dump.dat"));
}

TEST_F(MemoryDumpTest, UncreatableFileIsReported)
{
    device->eeprom = pattern(100);
    std::string out;
    // The directory doesn't exist. The empty read log shows the output file is opened before any
    // EEPROM read.
    EXPECT_EQ(run([] { return dumpee_to_file("no/such/dir/dump.dat"); }, out), -1);
    EXPECT_TRUE(contains(out, "Error: failed to create file\n")) << out;
    EXPECT_TRUE(device->reads.empty());
}

TEST_F(MemoryDumpTest, ExternalFlashDumpLeavesOutTheManagementAreaOfLargeFlashes)
{
    struct Case {
        std::size_t size;
        std::size_t skip;
    };
    // A 1 MiB flash is dumped from 0x40000 on: 0x100000 - 0x40000 = 786432 bytes are read. Flashes
    // of 0x40000 bytes and smaller are dumped whole.
    for (const Case c : {Case{0x100000, 0x40000}, Case{0x40000, 0}, Case{0x1000, 0}}) {
        device->extFlash = pattern(c.size, 7);
        std::string out;
        ASSERT_EQ(run([] { return dump_to_file("ext.bin"); }, out), 0) << out;
        EXPECT_EQ(readFile("ext.bin"), Bytes(device->extFlash.begin() + c.skip, device->extFlash.end()));
        // The fixture's device has no option block with firmware.upload set, so the warning is
        // printed. The round trip below sets it and expects none.
        EXPECT_TRUE(contains(out, "Warning: dump might not work reliably when application is running."))
            << out;
        EXPECT_TRUE(contains(out, "Reading " + std::to_string(c.size - c.skip) + " bytes from device\n"))
            << out;
    }
}

TEST_F(MemoryDumpTest, ExternalFlashRoundTrip)
{
    // At 0x80000 bytes the flash is larger than 0x40000, so the first 0x40000 bytes are left out
    // and the dump file holds 262144 bytes.
    device->extFlash = pattern(0x80000, 3);
    // Pieces of all 0xFF stay out of the writes (the flash is erased first).
    std::fill(device->extFlash.begin() + 0x40000 + 1024, device->extFlash.begin() + 0x40000 + 1536, 0xFF);
    const Bytes original = device->extFlash;
    boost::property_tree::ptree options;
    // With firmware.upload set to "1" in the option block, the dump prints no warning.
    options.put("firmware.upload", "1");
    device->setOptionBlock(options);
    std::string out;
    ASSERT_EQ(run([] { return dump_to_file("ext.bin"); }, out), 0);
    EXPECT_FALSE(contains(out, "Warning")) << out;
    // Zeroing the whole flash shows what the restore writes back. It also shows that the first
    // 0x40000 bytes are left alone.
    std::fill(device->extFlash.begin(), device->extFlash.end(), 0x00);
    ASSERT_EQ(run([] { return dump_from_file("ext.bin"); }, out), 0) << out;
    EXPECT_TRUE(contains(out, "Writing 262144 bytes to device\n")) << out;
    ASSERT_EQ(device->erases.size(), 1u);
    // The single erase covers exactly the restored range: 0x40000 bytes starting at 0x40000.
    EXPECT_EQ(device->erases[0], (MemoryDevice::Span{0x40000, 0x40000}));
    // One piece left out; the first piece is written once more after the pass.
    EXPECT_EQ(device->writes.size(), 0x40000u / 512 - 1 + 1);
    // The management area was neither erased nor written.
    EXPECT_TRUE(std::all_of(device->extFlash.begin(), device->extFlash.begin() + 0x40000,
                            [](auto b) { return b == 0; }));
    EXPECT_TRUE(std::equal(original.begin() + 0x40000, original.end(), device->extFlash.begin() + 0x40000));
}

TEST_F(MemoryDumpTest, ExternalFlashRestoreSizeLimits)
{
    // 0x41000 - 0x40000 leaves 0x1000 bytes above the management area. A 0x1000-byte file fits
    // exactly, and one byte more is refused.
    device->extFlash.assign(0x41000, 0);
    writeFile("exact.bin", pattern(0x1000));
    writeFile("over.bin", pattern(0x1001));
    std::string out;
    EXPECT_EQ(run([] { return dump_from_file("over.bin"); }, out), -1);
    EXPECT_TRUE(contains(out, "Error: file is too large to fit into ext flash\n")) << out;
    // The oversized file is refused before any write.
    EXPECT_TRUE(device->writes.empty());
    EXPECT_EQ(run([] { return dump_from_file("exact.bin"); }, out), 0) << out;
    // A restore starts at 0x40000 and writes 512-byte pieces.
    EXPECT_EQ(device->writes.front(), (MemoryDevice::Span{0x40000, 512}));
    EXPECT_EQ(run([] { return dump_from_file("missing.bin"); }, out), -1);
    EXPECT_TRUE(contains(out, "Error: cannot open file missing.bin")) << out;
}

TEST_F(MemoryDumpTest, EmptyMiddlePieceIsLeftOut)
{
    device->extFlash.assign(0x80000, 0);
    // 1536 bytes make three 512-byte pieces. The middle one is set to all 0xFF, so the pass writes
    // only the first and third.
    Bytes file = pattern(1536);
    std::fill(file.begin() + 512, file.begin() + 1024, 0xFF);
    writeFile("img.bin", file);
    std::string out;
    ASSERT_EQ(run([] { return dump_from_file("img.bin"); }, out), 0) << out;
    // The first block goes out once more after the pass.
    const std::vector<MemoryDevice::Span> expected{{0x40000, 512}, {0x40000 + 1024, 512}, {0x40000, 512}};
    EXPECT_EQ(device->writes, expected);
}

TEST_F(MemoryDumpTest, EepromRestoreWritesOnlyTheFile)
{
    device->eeprom.assign(65536, 0);
    const Bytes file = pattern(1000);
    writeFile("ee.bin", file);
    std::string out;
    ASSERT_EQ(run([] { return dumpee_from_file("ee.bin"); }, out), 0);
    // The announced count is the EEPROM's 65536 bytes, even though only the file's 1000 bytes are
    // written.
    EXPECT_TRUE(contains(out, "Writing 65536 bytes to device\n")) << out;
    // 1000 = 2 x 480 + 40, so the file goes out in two full 480-byte chunks and a 40-byte tail.
    // Nothing is written past its end.
    const std::vector<MemoryDevice::Span> expected{{0, 480}, {480, 480}, {960, 40}};
    EXPECT_EQ(device->writes, expected);
    EXPECT_TRUE(std::equal(file.begin(), file.end(), device->eeprom.begin()));
    // One byte over the 65536-byte EEPROM is refused, with the same message text the ext flash
    // restore uses.
    writeFile("big.bin", pattern(65537));
    EXPECT_EQ(run([] { return dumpee_from_file("big.bin"); }, out), -1);
    EXPECT_TRUE(contains(out, "Error: file is too large to fit into ext flash\n"));
}

TEST_F(MemoryDumpTest, LogRestoreWritesHistoryAndLogAreaAndRefusesShortFiles)
{
    device->eeprom.assign(65536, 0);
    const Bytes file = pattern(65536, 9);
    writeFile("ee.bin", file);
    std::string out;
    ASSERT_EQ(run([] { return dumpeelogs_from_file("ee.bin"); }, out), 0) << out;
    // One write covers the history area, plus 125 chunks of 480 bytes for the log area, which ends
    // at 400 + 125 x 480 = 60400.
    ASSERT_EQ(device->writes.size(), 1u + 125u);
    // The history write covers bytes 124 to 155. Byte 156 stays 0 because no write touches it.
    EXPECT_EQ(device->writes.front(), (MemoryDevice::Span{124, 32}));
    EXPECT_EQ(device->writes.back(), (MemoryDevice::Span{400 + 124 * 480, 480}));
    EXPECT_TRUE(std::equal(file.begin() + 124, file.begin() + 156, device->eeprom.begin() + 124));
    EXPECT_TRUE(std::equal(file.begin() + 400, file.begin() + 60400, device->eeprom.begin() + 400));
    EXPECT_EQ(device->eeprom[156], 0);

    // A file that ends inside the log area is refused before anything is written.
    device->writes.clear();
    // 60399 bytes end one byte short of the log area's end at 60400.
    writeFile("short.bin", pattern(60399));
    EXPECT_EQ(run([] { return dumpeelogs_from_file("short.bin"); }, out), -1);
    EXPECT_TRUE(device->writes.empty());
    EXPECT_FALSE(contains(out, "Done.")) << out;
}

TEST_F(MemoryDumpTest, ClearLogsWritesTheClearedRingHeader)
{
    auto zar = std::make_shared<MemoryDevice>("Vk", 5);
    // Filling with 0x55 makes the bytes the command writes stand out from the ones it leaves.
    zar->eeprom.assign(65536, 0x55);
    makeCurrent(zar);
    std::string out;
    ASSERT_EQ(run([] { return clear_logs(); }, out), 0);
    EXPECT_EQ(out, "\nClearing all Logs...\n\nDone.\n");
    const Bytes expected{0, 0, 0, 0, 0, 0, 0, 0, 0x9C, 0x0C};
    EXPECT_EQ(Bytes(zar->eeprom.begin() + 400, zar->eeprom.begin() + 410), expected);

    // An NSP device is refused by the wait.
    makeCurrent(device);
    // Giving the NSP device an EEPROM means the refusal can't come from missing EEPROM.
    device->eeprom.assign(65536, 0);
    EXPECT_EQ(run([] { return clear_logs(); }, out), -1);
    EXPECT_TRUE(device->writes.empty());
}

TEST_F(MemoryDumpTest, ImageHandOver)
{
    // fat.img and managed.img are both 0x40010 bytes and differ in their third byte, which decides
    // what hasMgmtData returns. The helper test at the end checks the same two headers.
    Bytes fat(0x40010, 0);
    fat[0] = 0xEB, fat[1] = 0x3C, fat[2] = 0x90;
    writeFile("fat.img", fat);
    Bytes managed = pattern(0x40010);
    managed[0] = 0xEB, managed[1] = 0x3C, managed[2] = 0x91;
    writeFile("managed.img", managed);
    writeFile("tiny.img", Bytes{0xEB});
    std::string out;
    ASSERT_EQ(run([] { return load_memory_from_dump("fat.img"); }, out), 0);
    EXPECT_EQ(device->handedImage, fat);
    ASSERT_EQ(run([] { return load_memory_from_dump("managed.img"); }, out), 0);
    // With management data present, the device is handed only the bytes past 0x40000: 16 of the
    // 0x40010.
    EXPECT_EQ(device->handedImage, Bytes(managed.begin() + 0x40000, managed.end()));
    EXPECT_EQ(run([] { return load_memory_from_dump("tiny.img"); }, out), -1);
    EXPECT_FALSE(contains(out, "Done.")) << out;

    // A ZAR device takes the whole image, management area included.
    auto zar = std::make_shared<MemoryDevice>("Vk", 5);
    makeCurrent(zar);
    ASSERT_EQ(run([] { return load_memory_from_dump("managed.img"); }, out), 0);
    EXPECT_EQ(zar->handedImage, managed);

    // A device that refuses the image is a failure, not "Done.".
    makeCurrent(std::make_shared<MemoryDevice>("Plain", 4));
    writeFile("plain.img", fat);
    // Its setExtFlash gives EndDevice's default answer, which the command reports as "Failed.".
    auto plain = std::make_shared<EndDeviceWithoutImage>();
    makeCurrent(plain);
    EXPECT_EQ(run([] { return load_memory_from_dump("plain.img"); }, out), -1);
    EXPECT_TRUE(contains(out, "Failed.\n")) << out;
    EXPECT_FALSE(contains(out, "Done.")) << out;
}

TEST(MemoryDumpHelpers, FormatsAndTests)
{
    // Units switch at 1024 and 1048576 and go no higher than MB. Division truncates, so 1048575
    // shows 1023KB and 5 GiB shows 5120MB. Zero shows N/A.
    const std::pair<std::int64_t, const char*> sizes[] = {{0, "N/A"},
                                                          {1, "1Bytes"},
                                                          {1023, "1023Bytes"},
                                                          {1024, "1KB"},
                                                          {1048575, "1023KB"},
                                                          {1048576, "1MB"},
                                                          {std::int64_t(5) << 30, "5120MB"}};
    for (const auto& [n, text] : sizes)
        EXPECT_EQ(formatMemSize(n), text) << n;
    const std::uint8_t fat[] = {0xEB, 0x3C, 0x90};
    const std::uint8_t near[] = {0xEB, 0x3C, 0x91};
    // The two headers differ only in the third byte. The first counts as having no management
    // data; the second counts as having it.
    EXPECT_FALSE(hasMgmtData(fat));
    EXPECT_TRUE(hasMgmtData(near));
    const std::uint8_t ff[] = {0xFF, 0xFF, 0xFF};
    // isEmpty is true for bytes that are all 0xFF.
    EXPECT_TRUE(isEmpty(ff, 3));
    EXPECT_FALSE(isEmpty(near, 3));
}

} // namespace
