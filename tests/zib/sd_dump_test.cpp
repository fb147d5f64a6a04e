// The SD-card dump and the NSP file-system sector commands against a scripted device that
// serves a disk image sector by sector over a loopback port (USB framing, the library's own
// NSP host on the computer's side).
#include "zib/MemoryDump.h"

#include "tests/zib/ZibTestUtil.h"

#include "Device/NspEndDevice.h"
#include "Duraridev/Protocol/NspHost.h"
#include "Tasks/NspFsSectorTasks.h"
#include "Tasks/TaskSettings.h"
#include "tests/sim/NspSimEndpoint.h"

#include "Common/ByteReader.h"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

using namespace ZibTest;
namespace fs = std::filesystem;

namespace
{

// A network-protocol end device whose family is whatever string the test passes, so the dump's
// family check can be exercised with "Talvo" (accepted) and "Kestiva" (refused) over the same
// server.
class TalvoTestDevice : public NspEndDevice
{
  public:
    // Uses empty extended device info and shares the SectorServer's host, so every task run on
    // this device travels over the server's loopback port.
    TalvoTestDevice(std::shared_ptr<Duraridev::NspHost> host, std::string family)
        : NspEndDevice(NspExtendedDeviceInfo{}, std::move(host)), mFamily(std::move(family))
    {
    }
    std::string getDeviceFamily() override { return mFamily; }

  private:
    std::string mFamily;
};

// The device end: answers message 15 from `image` (512-byte sectors). A sparse read answers
// the first sector at or after the one asked for that is not all 0xFF, or the last sector,
// flagging end of disk on the last sector. `answer` may rewrite each answer.
class SectorServer
{
  public:
    // Wires both ends of a loopback pair with the USB framing layer, the device end flagged as
    // device, and gives tasks a default timeout of 300 before starting the serving thread, so that
    // thread only starts once every member it touches exists.
    SectorServer()
    {
        auto [hostEnd, deviceEnd] = Sim::LoopbackPort::createPair();
        hostPort = hostEnd;
        devicePort = deviceEnd;
        hostNsp = Sim::stackLayers(hostPort, {"UsbFrame"});
        deviceNsp = Sim::stackLayers(devicePort, {"UsbFrame"}, NSP_FLAG_DEVICE);
        host = std::make_shared<Duraridev::NspHost>();
        host->initForPort(hostPort);
        Task::setDefaultTimeoutProvider([] { return std::optional<std::uint32_t>(300); });
        thread = std::thread([this] { serve(); });
    }
    // The order matters: the thread is stopped and joined before the host releases the port and
    // the protocols are deleted, so serve() never polls a torn-down port; the timeout provider is
    // reset so later tests do not inherit 300.
    ~SectorServer()
    {
        stop = true;
        thread.join();
        host->releasePort();
        hostPort->deleteProtocols();
        devicePort->deleteProtocols();
        Task::setDefaultTimeoutProvider({});
    }

    // Integer division, so a trailing partial sector is not counted; the 4 MiB image in the FAT
    // test gives 8192.
    std::uint32_t sectors() const { return static_cast<std::uint32_t>(image.size() / kSdSectorSize); }
    // The serving thread reads `answer` and appends to `requests` under `mutex`, also after a
    // command has given up waiting; the test thread goes through these.
    std::size_t requestCount()
    {
        // Taken because the serving thread may still be appending a request the command has
        // already given up on.
        std::lock_guard<std::mutex> lock(mutex);
        return requests.size();
    }
    void setAnswer(std::function<void(NspPacket& answer)> rewrite)
    {
        // serve() reads `answer` under the same mutex, so swapping the hook here cannot race with
        // an answer being built.
        std::lock_guard<std::mutex> lock(mutex);
        answer = std::move(rewrite);
    }

    // The disk image the sparse read serves; tests set it before starting a dump.
    Bytes image;
    // Optional hook run on each filesystem answer just before it is sent; it can overwrite fields
    // or change the data size.
    std::function<void(NspPacket& answer)> answer;
    // Every packet received, in arrival order, whatever its id, including ones left unanswered.
    std::vector<NspPacket> requests;
    std::mutex mutex;
    // When set, requests are still recorded but never answered, so commands run into their
    // timeout.
    bool silent = false;
    std::shared_ptr<Sim::LoopbackPort> hostPort, devicePort;
    std::shared_ptr<Duraridev::NspProtocol> hostNsp, deviceNsp;
    std::shared_ptr<Duraridev::NspHost> host;

  private:
    // Polls the device end and sleeps 1 ms while nothing has arrived. Only filesystem messages get
    // an acknowledgement that mirrors the request's packet number and connection id; every sub id
    // except the sparse read gets an empty answer, which is why the plain sector read in
    // SectorWriteReadAndMountRequests fails without a hook.
    void serve()
    {
        while (!stop) {
            NspPacket p;
            if (!deviceNsp->getReceivedPacket(p)) {
                devicePort->poll();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex);
            requests.push_back(p);
            if (silent || p.getId() != NSP_MSG_ID_FILESYSTEM)
                continue;
            NspPacket a(NSP_MSG_ID_FILESYSTEM, p.getSubId(), 0);
            a.header().PacketNumber = p.header().PacketNumber;
            a.setFlag(NSP_FLAG_DEVICE | NSP_FLAG_ACK);
            a.header().ConnectionId = p.header().ConnectionId;
            // Example: eight 0xFF sectors with one byte set in sector 5; a read from 0 skips 0 to
            // 4 and answers sector 5, a read from 6 skips 6 and stops at 7, the last sector, with
            // the end flag set.
            if (p.getSubId() == NSP_MSG_SUBID_FILESYSTEM_SPARSE_SECTOR_READ) {
                Util::ByteReader r(p.data().data(), p.getDataSize());
                const std::uint32_t drive = r.u32le();
                std::uint32_t s = r.u32le();
                const std::uint32_t last = sectors() - 1;
                // Stops at the last sector even when it is empty, so every sparse read answers
                // with some sector.
                while (s < last && isEmpty(image.data() + std::size_t(s) * kSdSectorSize, kSdSectorSize))
                    ++s;
                Util::ByteWriter w;
                // The 12-byte answer header is drive, the sector actually sent, and 1 only when
                // that sector is the last, followed by the 512 sector bytes.
                w.u32le(drive).u32le(s).u32le(s == last ? 1 : 0);
                w.bytes(image.data() + std::size_t(s) * kSdSectorSize, kSdSectorSize);
                const auto bytes = w.take();
                std::copy(bytes.begin(), bytes.end(), a.data().begin());
                a.setDataSize(static_cast<std::uint32_t>(bytes.size()));
            }
            // Runs after the normal answer is built, so a hook only edits what the server would
            // have sent.
            if (answer)
                answer(a);
            deviceNsp->transmitRawPacket(&a);
        }
    }
    std::atomic<bool> stop{false};
    std::thread thread;
};

// Members are built in declaration order, so `server` and its host exist before `device` is made
// from them; they are torn down in reverse.
class SdDumpTest : public FrontEndTest
{
  protected:
    ScratchDir dir;
    SectorServer server;
    std::shared_ptr<TalvoTestDevice> device = std::make_shared<TalvoTestDevice>(server.host, "Talvo");

    void SetUp() override
    {
        FrontEndTest::SetUp();
        makeCurrent(device);
    }
    // Captures everything the dump prints and returns its result; the image is always written to
    // "sd.img".
    int dump(std::string& out)
    {
        testing::internal::CaptureStdout();
        const int r = dump_sd_to_file("sd.img");
        out = testing::internal::GetCapturedStdout();
        return r;
    }
};

// True only when the shell finds all three tools, since the && chain gives a zero exit status only
// if every `command -v` succeeds.
bool haveTools()
{
    return std::system("command -v mkfs.fat >/dev/null 2>&1 && command -v mcopy >/dev/null 2>&1 && "
                       "command -v fsck.fat >/dev/null 2>&1") == 0;
}

// A FAT volume made by mkfs.fat and mtools on a card whose unused space reads 0xFF comes back
// identical and passes fsck.fat.
TEST_F(SdDumpTest, FatImageComesBackIdentical)
{
    if (!haveTools())
        GTEST_SKIP() << "mkfs.fat, mcopy or fsck.fat missing";
    // A 4 MiB card filled with 0xFF is formatted in place, so the space mkfs.fat and mcopy leave
    // unused stays 0xFF and the sparse read skips it.
    writeFile("card.img", Bytes(4 << 20, 0xFF));
    writeText("hello.txt", "hello from the card\n");
    writeFile("data.bin", pattern(70000));
    ASSERT_EQ(std::system("mkfs.fat -F 12 -n ZIBSD card.img >/dev/null 2>&1"), 0);
    ASSERT_EQ(std::system("mcopy -i card.img hello.txt data.bin ::/ >/dev/null 2>&1"), 0);
    server.image = readFile("card.img");
    std::string out;
    ASSERT_EQ(dump(out), 0) << out;
    // Checked three ways: byte equality in memory, cmp against the source image, and a read-only
    // fsck plus reading a file back through mtools.
    EXPECT_EQ(readFile("sd.img"), server.image);
    EXPECT_EQ(std::system("cmp -s sd.img card.img"), 0);
    EXPECT_EQ(std::system("fsck.fat -n sd.img >/dev/null 2>&1"), 0);
    EXPECT_EQ(std::system("mtype -i sd.img ::/HELLO.TXT 2>/dev/null | cmp -s - hello.txt"), 0);
    EXPECT_TRUE(contains(out, "Dumping SD card image to sd.img...\n")) << out;
    EXPECT_TRUE(contains(out, " 4MB read            \r\nDone\n")) << out;
    // Only used sectors were asked for, not all 8192.
    EXPECT_LT(server.requestCount(), 8192u);
}

TEST_F(SdDumpTest, GapsBeforeTheFirstUsedSectorAreFilled)
{
    // Sectors 0 to 4 are never sent by the server, so the dump itself must fill them with 0xFF for
    // the file to match.
    server.image.assign(8 * kSdSectorSize, 0xFF);
    server.image[5 * kSdSectorSize] = 0x42;
    std::string out;
    ASSERT_EQ(dump(out), 0) << out;
    EXPECT_EQ(readFile("sd.img"), server.image);
    // Sector 5, then sector 6 answered with the last sector and end of disk.
    EXPECT_EQ(server.requestCount(), 2u);
}

TEST_F(SdDumpTest, EndOfDiskOnTheFirstAnswerEndsWithThatSector)
{
    // A one-sector image makes sector 0 the last, so the very first answer carries end of disk.
    server.image.assign(kSdSectorSize, 0x11);
    std::string out;
    ASSERT_EQ(dump(out), 0) << out;
    EXPECT_EQ(readFile("sd.img"), server.image);
}

// A device that answers with a sector before the one asked for would loop for ever; one far
// beyond any card would fill the disk. Both end the dump and leave no file.
TEST_F(SdDumpTest, SectorNumbersAreChecked)
{
    // Each pass rewrites bytes 4 to 7 of the second answer, its sector field: with 0 every byte is
    // 0x00, giving sector 0, and with 0xFFFFFFFF every byte is 0xFF, giving 0xFFFFFFFF.
    for (std::uint32_t bad : {0u, 0xFFFFFFFFu}) {
        // All-zero sectors are never skipped as empty, so the first answer is sector 0 and the
        // second request asks for sector 1, which the hook then falsifies.
        server.image.assign(4 * kSdSectorSize, 0);
        int calls = 0;
        server.setAnswer([&](NspPacket& a) {
            if (++calls == 2)
                a.data()[4] = a.data()[5] = a.data()[6] = a.data()[7] = static_cast<std::uint8_t>(bad & 0xFF);
        });
        std::string out;
        EXPECT_EQ(dump(out), -1) << out;
        EXPECT_TRUE(contains(out, "Error: device reported sector ")) << out;
        EXPECT_FALSE(contains(out, "Done")) << out;
        EXPECT_FALSE(fs::exists("sd.img"));
        // Cleared so the next pass and the next test start with unedited answers.
        server.setAnswer(nullptr);
    }
}

TEST_F(SdDumpTest, TimeoutFailsAndLeavesNoFile)
{
    server.image.assign(4 * kSdSectorSize, 0);
    server.silent = true;
    std::string out;
    EXPECT_EQ(dump(out), -1);
    EXPECT_TRUE(contains(out, "Failed: TASK_RESULT_ERROR_TIMEOUT\n")) << out;
    EXPECT_FALSE(fs::exists("sd.img"));
}

TEST_F(SdDumpTest, OtherFamiliesAreRefused)
{
    makeCurrent(std::make_shared<TalvoTestDevice>(server.host, "Kestiva"));
    std::string out;
    EXPECT_EQ(dump(out), -1);
    EXPECT_EQ(out, "\nError: dump_sd_to_file supported only for device family Talvo\n");
    EXPECT_EQ(server.requestCount(), 0u);
}

// The sparse read's answer forms: short, partial, oversize.
TEST_F(SdDumpTest, SparseReadAnswerForms)
{
    struct Case {
        std::uint32_t sectorBytes;
        std::uint32_t expectedCopied;
    };
    // Two sectors mean the read from sector 1 asks for the last one, so every case also expects
    // end of disk.
    server.image.assign(2 * kSdSectorSize, 0x5A);
    for (const Case c : {Case{0, 0}, Case{100, 100}, Case{512, 512}, Case{600, 512}}) {
        // Sets the answer's data to the 12-byte header plus `sectorBytes`; for 600 the bytes
        // beyond the sector are 0x77, which must not be copied. `c` is captured by reference and
        // stays alive for the loop body.
        server.setAnswer([&](NspPacket& a) {
            a.setDataSize(12 + c.sectorBytes);
            for (std::uint32_t i = 512; i < c.sectorBytes; ++i)
                a.data()[12 + i] = 0x77;
        });
        Task::NSP::FilesystemSparseSectorRead task(0, 1, device.get());
        ASSERT_EQ(task.runTask(), Task::TASK_RESULT_OK) << c.sectorBytes;
        EXPECT_EQ(task.getSector(), 1u);
        EXPECT_TRUE(task.isEndOfDisk());
        Bytes data(1000, 0);
        // A 1000-byte buffer still yields 512: the copy is capped at one sector, and any sector
        // bytes the device did not send read back as 0xFF.
        EXPECT_EQ(task.getData(data.data(), 1000), 512u);
        for (std::uint32_t i = 0; i < 512; ++i)
            ASSERT_EQ(data[i], i < c.expectedCopied ? 0x5A : 0xFF) << c.sectorBytes << " at " << i;
        EXPECT_EQ(task.getData(data.data(), 100), 100u);
    }
}

TEST_F(SdDumpTest, SectorWriteReadAndMountRequests)
{
    // A 100-byte write to sector 7 of drive 1 must be padded; the 600-byte write must be cut to
    // one sector.
    const Bytes hundred = pattern(100);
    Task::NSP::FilesystemSectorWrite write(1, 7, hundred.data(), 100, device.get());
    ASSERT_EQ(write.runTask(), Task::TASK_RESULT_OK);
    const Bytes big = pattern(600);
    Task::NSP::FilesystemSectorWrite writeBig(0, 8, big.data(), 600, device.get());
    ASSERT_EQ(writeBig.runTask(), Task::TASK_RESULT_OK);
    Task::NSP::FilesystemMount mount(1, device.get());
    ASSERT_EQ(mount.runTask(), Task::TASK_RESULT_OK);
    // A sector read whose answer lacks the sector is an error, not stale bytes.
    Task::NSP::FilesystemSectorRead shortRead(0, 3, device.get());
    EXPECT_EQ(shortRead.runTask(), Task::TASK_RESULT_ERROR);
    // 524 is the 12-byte header plus one full sector of 0x33.
    server.setAnswer([](NspPacket& a) {
        a.setDataSize(524);
        std::fill(a.data().begin() + 12, a.data().begin() + 524, 0x33);
    });
    Task::NSP::FilesystemSectorRead read(0, 3, device.get());
    ASSERT_EQ(read.runTask(), Task::TASK_RESULT_OK);
    Bytes data(512);
    EXPECT_EQ(read.getData(data.data(), 512), 512u);
    EXPECT_EQ(data, Bytes(512, 0x33));

    // Locked because the serving thread appends to `requests` under this mutex.
    std::lock_guard<std::mutex> lock(server.mutex);
    // Write, large write, mount, the failed read and the good read, in that order.
    ASSERT_EQ(server.requests.size(), 5u);
    const NspPacket& w = server.requests[0];
    EXPECT_EQ(w.getSubId(), NSP_MSG_SUBID_FILESYSTEM_SECTOR_WRITE);
    ASSERT_EQ(w.getDataSize(), 524u);
    // The write request is drive, sector, a zero word, then 512 bytes: the 100 given bytes
    // followed by 0xFF padding.
    Util::ByteReader r(w.data().data(), 524);
    EXPECT_EQ(r.u32le(), 1u);
    EXPECT_EQ(r.u32le(), 7u);
    EXPECT_EQ(r.u32le(), 0u);
    const auto sector = r.bytes(512);
    EXPECT_TRUE(std::equal(hundred.begin(), hundred.end(), sector.begin()));
    EXPECT_TRUE(std::all_of(sector.begin() + 100, sector.end(), [](auto b) { return b == 0xFF; }));
    const NspPacket& wb = server.requests[1];
    // Only the first 512 of the 600 bytes appear after the 12-byte header.
    EXPECT_TRUE(std::equal(big.begin(), big.begin() + 512, wb.data().begin() + 12));
    const NspPacket& m = server.requests[2];
    EXPECT_EQ(m.getSubId(), NSP_MSG_SUBID_FILESYSTEM_MOUNT);
    // Mount and sector read each send eight bytes of data; the mount's first byte is the drive,
    // here 1.
    EXPECT_EQ(m.getDataSize(), 8u);
    EXPECT_EQ(m.data()[0], 1);
    EXPECT_EQ(server.requests[3].getSubId(), NSP_MSG_SUBID_FILESYSTEM_SECTOR_READ);
    EXPECT_EQ(server.requests[3].getDataSize(), 8u);
}

} // namespace
