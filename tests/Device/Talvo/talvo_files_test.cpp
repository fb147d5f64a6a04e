// TalvoDevice's files: live reads, writes, deletes and listings over the simulator's NSP file
// commands, and reads and listings of an offline FAT image built with mkfs.fat and mcopy.
#include "tests/Device/Talvo/TalvoRig.h"

#include "Common/Exceptions.h"
#include "Device/DeviceFactory.h"
#include "Device/DuraridevInitialize.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace TalvoTest;

namespace
{

// Sub-ids of the file command, id 16 in TalvoRig::count, that the tests count requests for.
constexpr std::uint8_t kOpen = 0, kRead = 1, kWrite = 2, kDelete = 4, kClose = 5, kSize = 7;

// Byte i is (i * 7 + seed) mod 256. With seed 0, byte 37 is 259 mod 256 = 3. Tests vary the seed
// so that contents left from an earlier case would not match.
Bytes pattern(std::size_t n, std::uint8_t seed = 0)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(i * 7 + seed);
    return b;
}

// handedOut records whether loadFile set the buffer, apart from its result. An empty file is still
// expected to hand one out.
struct Loaded {
    DeviceResult result;
    Bytes bytes;
    bool handedOut;
};

Loaded load(TalvoDevice& device, const std::string& name)
{
    std::uint8_t* buffer = nullptr;
    std::uint32_t size = 0;
    const DeviceResult result = device.loadFile(name.c_str(), &buffer, &size);
    Loaded out{result, {}, buffer != nullptr};
    if (buffer)
        out.bytes.assign(buffer, buffer + size);
    // The caller owns the buffer that loadFile hands out and frees it with delete[] once the bytes
    // are copied.
    delete[] buffer;
    return out;
}

// The if has no braces, so the macro has to be used as a statement of its own at the start of a
// test.
#define REQUIRE_FAT_TOOLS()                                                                                  \
    if (!Sim::haveFatTools())                                                                                \
    GTEST_SKIP() << "mkfs.fat, mmd and mcopy are needed to build FAT images"

} // namespace

TEST(TalvoDevice, FactoryCreatesItUnderItsName)
{
    duraridevInitialize();
    // A host without a port: the identity query fails at once, and the class is valid anyway.
    DeviceInfoCache cache;
    std::unique_ptr<EndDevice> device(
        DeviceFactory::appInstance()->create("Talvo", new Duraridev::NspHost(), cache));
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->getClassName(), "TalvoDevice");
    EXPECT_EQ(device->getDeviceFamily(), "Talvo");
    EXPECT_TRUE(device->isValid());
    // 0x4000000 is 67,108,864 bytes, or 64 MiB.
    EXPECT_EQ(device->getExtFlashSize(), 0x4000000u);
    std::uint8_t buffer[4] = {1, 2, 3, 4};
    EXPECT_EQ(device->readRam(0, buffer, 4), DEVICE_RESULT_NOT_IMPLEMENTED);
    EXPECT_EQ(device->readFlash(0, buffer, 4), DEVICE_RESULT_NOT_IMPLEMENTED);
    EXPECT_EQ(device->saveDevice(), DEVICE_RESULT_NOT_IMPLEMENTED);
    // The refused raw reads must leave the caller's buffer untouched.
    EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(device->setExtFlash(buffer, 4), DEVICE_RESULT_OK);
}

// A live read takes one open, one size query, one read per 1016-byte chunk and one close; also
// when the close's answer comes later than the task's time-out and the close goes out again.
TEST(TalvoDevice, LiveReadMovesWholeChunks)
{
    const struct {
        std::size_t size;
        std::size_t reads;
    } cases[] = {{0, 0}, {1, 1}, {1016, 1}, {1017, 2}, {3 * 1016 + 5, 4}};
    TalvoRig rig;
    // The second pass delays the close's answer by 250 ms, past the 150 ms task time-out, so the
    // close is sent again. count() counts it once by its packet number.
    for (const char* faults : {"", "id=16 sub=5 times=0 delay=250"}) {
        rig.sim().setFaults(Sim::parseFaultScript(faults));
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(faults) + " size " + std::to_string(c.size));
            const Bytes content = pattern(c.size, static_cast<std::uint8_t>(c.size));
            rig.files().setFile("0:/dives/F.BIN", content);
            // Requests are cleared before each load so that the counts cover only that load.
            rig.sim().clearRequests();
            const Loaded got = load(*rig.device, "0:/dives/F.BIN");
            EXPECT_EQ(got.result, DEVICE_RESULT_OK);
            EXPECT_TRUE(got.handedOut);
            EXPECT_EQ(got.bytes, content);
            EXPECT_EQ(rig.count(kOpen), 1u);
            EXPECT_EQ(rig.count(kSize), 1u);
            EXPECT_EQ(rig.count(kRead), c.reads);
            EXPECT_EQ(rig.count(kClose), 1u);
        }
    }
}

// A failing open sends no close; a failing size query or read is followed by exactly one.
TEST(TalvoDevice, LiveReadFailuresCloseOnce)
{
    const struct {
        const char* fault;
        DeviceResult result;
        std::size_t closes;
    } cases[] = {
        {"id=16 sub=0 error=failed", DEVICE_RESULT_ERROR, 0},
        {"id=16 sub=0 error=notsupported", DEVICE_RESULT_NOT_SUPPORTED, 0},
        {"id=16 sub=7 error=failed", DEVICE_RESULT_ERROR, 1},
        {"id=16 sub=1 n=2 error=failed", DEVICE_RESULT_ERROR, 1},
        {"id=16 sub=1 n=2 error=notsupported", DEVICE_RESULT_NOT_SUPPORTED, 1},
    };
    TalvoRig rig;
    // At 1017 bytes the file needs two read requests, so read faults can strike after a first read
    // has succeeded.
    rig.files().setFile("0:/dives/F.BIN", pattern(1017));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        rig.sim().setFaults(Sim::parseFaultScript(c.fault));
        rig.sim().clearRequests();
        const Loaded got = load(*rig.device, "0:/dives/F.BIN");
        EXPECT_EQ(got.result, c.result);
        EXPECT_EQ(rig.count(kClose), c.closes);
        rig.sim().clearFaults();
    }
    rig.sim().clearRequests();
    // A missing file behaves like a failed open: an error and no close.
    EXPECT_EQ(load(*rig.device, "0:/dives/MISSING.BIN").result, DEVICE_RESULT_ERROR);
    EXPECT_EQ(rig.count(kClose), 0u);
}

// A file that comes out shorter than the size the device gave ends the read with an error and
// one close, instead of asking for the missing bytes for ever.
TEST(TalvoDevice, LiveReadOfAShrunkenFileFails)
{
    TalvoRig rig;
    rig.files().setFile("0:/dives/F.BIN", pattern(3000));
    // The gate runs for each incoming request. When it sees a read and one read has been recorded,
    // the file is replaced by 1500 bytes, less than the 3000 the size query reported.
    rig.sim().setRequestGate([&](const NspHeader& h) {
        if (h.Id == 16 && h.SubId == kRead && rig.count(kRead) == 1)
            rig.files().setFile("0:/dives/F.BIN", pattern(1500));
        return false;
    });
    const Loaded got = load(*rig.device, "0:/dives/F.BIN");
    // The gate captures rig by reference, so it is removed before the checks.
    rig.sim().setRequestGate({});
    EXPECT_EQ(got.result, DEVICE_RESULT_PROTOCOL_ERROR);
    EXPECT_EQ(rig.count(kClose), 1u);
}

// A size beyond what the device's file system can hold is refused before anything is
// allocated or read, and the file is closed.
TEST(TalvoDevice, LiveReadRefusesImpossibleSize)
{
    TalvoRig rig;
    // One byte past the largest allowed size must stop the load after the size query, with no read
    // and one close.
    rig.files().setFile("0:/dives/BIG.BIN", Bytes(TalvoDevice::kMaxFileSize + 1));
    const Loaded got = load(*rig.device, "0:/dives/BIG.BIN");
    EXPECT_NE(got.result, DEVICE_RESULT_OK);
    EXPECT_EQ(rig.count(kRead), 0u);
    EXPECT_EQ(rig.count(kClose), 1u);
}

TEST(TalvoDevice, SaveWritesChunksAndClosesOnce)
{
    TalvoRig rig;
    rig.files().addDirectory("0:/screens");
    const struct {
        std::size_t size;
        std::size_t writes;
    } cases[] = {{0, 0}, {1016, 1}, {1017, 2}, {2100, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const Bytes content = pattern(c.size, 3);
        rig.sim().clearRequests();
        EXPECT_EQ(
            rig.device->saveFile("0:/screens/S.RAW", content.data(), static_cast<std::uint32_t>(c.size)),
            DEVICE_RESULT_OK);
        EXPECT_EQ(rig.files().file("0:/screens/S.RAW"), content);
        EXPECT_EQ(rig.count(kOpen), 1u);
        EXPECT_EQ(rig.count(kWrite), c.writes);
        EXPECT_EQ(rig.count(kClose), 1u);
    }

    rig.sim().clearRequests();
    // setFaults replaces the earlier script. A failing write still gets its one close, while a
    // failing open below gets none.
    rig.sim().setFaults(Sim::parseFaultScript("id=16 sub=2 n=2 error=failed"));
    const Bytes content = pattern(2100);
    EXPECT_EQ(rig.device->saveFile("0:/screens/S.RAW", content.data(), 2100), DEVICE_RESULT_ERROR);
    EXPECT_EQ(rig.count(kClose), 1u);

    rig.sim().clearRequests();
    rig.sim().setFaults(Sim::parseFaultScript("id=16 sub=0 error=failed"));
    EXPECT_EQ(rig.device->saveFile("0:/screens/S.RAW", content.data(), 2100), DEVICE_RESULT_ERROR);
    EXPECT_EQ(rig.count(kClose), 0u);
}

// A device that allows packets of 1036 data bytes still gets write blocks of at most 1024,
// the most one write command carries.
TEST(TalvoDevice, WriteBlocksFitTheWriteCommand)
{
    auto config = talvoConfig();
    config.maxPacketDataLength = 1036;
    TalvoRig rig(config);
    ASSERT_EQ(rig.device->getMaxPacketDataLength(), 1036u);
    rig.files().addDirectory("0:/screens");
    const Bytes content = pattern(3000);
    EXPECT_EQ(rig.device->saveFile("0:/screens/S.RAW", content.data(), 3000), DEVICE_RESULT_OK);
    EXPECT_EQ(rig.files().file("0:/screens/S.RAW"), content);
    // With blocks capped at 1024, 3000 bytes go as 1024 + 1024 + 952, three writes. Reading the
    // file back confirms the block boundaries lost nothing.
    EXPECT_EQ(rig.count(kWrite), 3u);
    const Loaded got = load(*rig.device, "0:/screens/S.RAW");
    EXPECT_EQ(got.bytes, content);
}

TEST(TalvoDevice, DeleteReportsRefusalAsError)
{
    TalvoRig rig;
    TestSupport::LogCapture log;
    rig.files().setFile("0:/dives/OLD.BIN", pattern(10));
    EXPECT_EQ(rig.device->deleteFile("0:/dives/OLD.BIN"), DEVICE_RESULT_OK);
    EXPECT_FALSE(rig.files().file("0:/dives/OLD.BIN"));
    rig.sim().setFaults(Sim::parseFaultScript("id=16 sub=4 error=notsupported"));
    // A NOT_SUPPORTED answer to delete is returned as ERROR, and the NspTask result -6 is logged.
    EXPECT_EQ(rig.device->deleteFile("0:/dives/OLD.BIN"), DEVICE_RESULT_ERROR);
    EXPECT_TRUE(log.contains("Failed to delete file '0:/dives/OLD.BIN', NspTask result: -6"));
    EXPECT_EQ(rig.count(kDelete), 2u);
}

// Null arguments are logged and refused, never dereferenced.
TEST(TalvoDevice, NullArgumentsAreRefused)
{
    TalvoRig rig;
    TestSupport::LogCapture log;
    std::uint8_t* buffer = nullptr;
    std::uint32_t size = 0;
    EXPECT_EQ(rig.device->loadFile("0:/x", nullptr, &size), DEVICE_RESULT_ERROR);
    EXPECT_EQ(rig.device->loadFile("0:/x", &buffer, nullptr), DEVICE_RESULT_ERROR);
    EXPECT_EQ(rig.device->saveFile(nullptr, buffer, 0), DEVICE_RESULT_ERROR);
    EXPECT_EQ(rig.device->saveFile("0:/x", nullptr, 5), DEVICE_RESULT_ERROR);
    EXPECT_EQ(rig.device->deleteFile(nullptr), DEVICE_RESULT_ERROR);
    EXPECT_TRUE(log.contains("'pBuffer'"));
    EXPECT_TRUE(log.contains("'bufferSize'"));
    EXPECT_TRUE(log.contains("'pFilename'"));
    // None of the refused calls reaches the device.
    EXPECT_EQ(rig.count(kOpen), 0u);
}

TEST(TalvoDevice, LiveListingKeepsDeviceOrderAndTypes)
{
    TalvoRig rig;
    // Two entries per answer means the five entries need several answers, yet one listing request
    // of sub-id 10 is counted.
    rig.files().setEntriesPerAnswer(2);
    rig.files().addDirectory("0:/dives");
    rig.files().addDirectory("0:/dives/SUB");
    for (const char* name : {"A.BIN", "B.BIN", "C.BIN", "FILECNT.DAT"})
        rig.files().setFile(std::string("0:/dives/") + name, pattern(3));
    // The stale entry must be gone afterwards: the list is replaced, not appended to.
    std::vector<TalvoDevice::DirEntry> entries{{9, "stale"}};
    ASSERT_EQ(rig.device->getDirectoryEntries("0:/dives", entries), DEVICE_RESULT_OK);
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].name, "SUB");
    EXPECT_EQ(entries[0].attributes & 2u, 2u);
    EXPECT_EQ(entries[4].name, "FILECNT.DAT");
    EXPECT_EQ(rig.sim().requestCount(16, 10), 1u);

    rig.sim().clearRequests();
    // A missing directory gives an error, empties the list, and sends no listing request of sub-id
    // 10.
    EXPECT_EQ(rig.device->getDirectoryEntries("0:/nothere", entries), DEVICE_RESULT_ERROR);
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(rig.sim().requestCount(16, 10), 0u);
}

TEST(TalvoDevice, ResetRestartsTheDevice)
{
    TalvoRig rig;
    EXPECT_EQ(rig.device->resetDevice(), DEVICE_RESULT_OK);
    EXPECT_EQ(rig.sim().requestCount(2, 0), 1u);
    // A NOT_SUPPORTED answer to the restart request comes back as ERROR.
    rig.sim().setFaults(Sim::parseFaultScript("id=2 sub=0 error=notsupported"));
    EXPECT_EQ(rig.device->resetDevice(), DEVICE_RESULT_ERROR);
}

// Image mode reads and lists the image, writes still go to the device, and an empty path
// returns to live mode.
TEST(TalvoDevice, ImageModeReadsTheImage)
{
    REQUIRE_FAT_TOOLS();
    TalvoRig rig;
    ScratchDir dir("img");
    const Bytes one = pattern(1017, 1), two = pattern(5, 2);
    const std::string first = (dir.path / "a.img").string(), second = (dir.path / "b.img").string();
    ASSERT_EQ(Sim::buildFatImage(first, {{"dives", std::nullopt},
                                         {"dives/SUB", std::nullopt},
                                         {"dives/LOG0001.BIN", one},
                                         {"dives/EMPTY.BIN", Bytes{}}}),
              "");
    ASSERT_EQ(Sim::buildFatImage(second, {{"dives", std::nullopt}, {"dives/OTHER.BIN", two}}), "");

    // An empty path while not in image mode returns false.
    EXPECT_FALSE(rig.device->setImageFile(""));
    ASSERT_TRUE(rig.device->setImageFile(first));
    rig.sim().clearRequests();
    std::vector<TalvoDevice::DirEntry> entries;
    ASSERT_EQ(rig.device->getDirectoryEntries("0:/dives", entries), DEVICE_RESULT_OK);
    // In image order; a subdirectory's own "." and ".." entries are directories as well.
    std::vector<std::pair<std::string, std::uint32_t>> listed;
    for (const auto& e : entries)
        listed.emplace_back(e.name, e.attributes);
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::uint32_t>>{
                          {".", 2}, {"..", 2}, {"SUB", 2}, {"LOG0001.BIN", 1}, {"EMPTY.BIN", 1}}));
    EXPECT_EQ(load(*rig.device, "0:/dives/LOG0001.BIN").bytes, one);
    const Loaded empty = load(*rig.device, "0:/dives/EMPTY.BIN");
    EXPECT_EQ(empty.result, DEVICE_RESULT_OK);
    EXPECT_TRUE(empty.bytes.empty());
    EXPECT_EQ(load(*rig.device, "0:/dives/NOPE.BIN").result, DEVICE_RESULT_ERROR);
    // Unlike a live listing, a directory absent from the image gives OK and an empty list.
    EXPECT_EQ(rig.device->getDirectoryEntries("0:/absent", entries), DEVICE_RESULT_OK);
    EXPECT_TRUE(entries.empty());
    // No request reached the simulator during image reads and listings.
    EXPECT_TRUE(rig.sim().requests().empty());

    // Writing goes to the device also in image mode.
    rig.files().addDirectory("0:/screens");
    EXPECT_EQ(rig.device->saveFile("0:/screens/S.RAW", two.data(), 5), DEVICE_RESULT_OK);
    EXPECT_EQ(rig.files().file("0:/screens/S.RAW"), two);

    ASSERT_TRUE(rig.device->setImageFile(second));
    EXPECT_EQ(load(*rig.device, "0:/dives/OTHER.BIN").bytes, two);
    // Setting a second image replaces the first, so files only in the first are no longer found.
    EXPECT_EQ(load(*rig.device, "0:/dives/LOG0001.BIN").result, DEVICE_RESULT_ERROR);

    // A missing image throws AssertException and leaves image mode off.
    EXPECT_THROW(rig.device->setImageFile((dir.path / "missing.img").string()), AssertException);
    EXPECT_FALSE(rig.device->isImageMode());
    EXPECT_FALSE(rig.device->setImageFile(""));
    EXPECT_FALSE(rig.device->isImageMode());
}

// A directory entry whose size field claims more than the image could hold is refused rather
// than allocated.
TEST(TalvoDevice, ImageReadRefusesImpossibleSize)
{
    REQUIRE_FAT_TOOLS();
    TalvoRig rig;
    ScratchDir dir("img");
    const std::string image = (dir.path / "a.img").string();
    ASSERT_EQ(Sim::buildFatImage(image, {{"dives", std::nullopt}, {"dives/BIG.BIN", pattern(100)}}), "");
    Bytes bytes = readBytes(image);
    // The FAT short name: 8 characters of name padded with spaces, then 3 of extension, with no
    // dot.
    const std::string shortName = "BIG     BIN";
    auto at = std::search(bytes.begin(), bytes.end(), shortName.begin(), shortName.end());
    ASSERT_NE(at, bytes.end());
    // Bytes 28 to 31 of a FAT directory entry hold the file size in little-endian order. Setting
    // all of them to 0xFF claims 4,294,967,295 bytes.
    for (int i = 28; i < 32; ++i)
        at[i] = 0xFF; // size field of the 32-byte directory entry
    std::ofstream(image, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(rig.device->setImageFile(image));
    const Loaded got = load(*rig.device, "0:/dives/BIG.BIN");
    EXPECT_NE(got.result, DEVICE_RESULT_OK);
    // The refusal comes before any allocation, so no buffer is handed out.
    EXPECT_FALSE(got.handedOut);
}
