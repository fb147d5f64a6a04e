// The file-system emulation: the host serves FAT images to a scripted device end over a
// loopback port. The device end reads the whole SD image through sector requests, writes a
// file into its copy with the FAT module and sends the changed sectors back; the saved image
// must then pass fsck.fat and show the file to mtools.
#include "zib/Options.h"
#include "zib/TalvoCommands.h"

#include "tests/zib/ZibTestUtil.h"

#include "Common/ByteReader.h"
#include "Device/Talvo/TalvoDevice.h"
#include "Duraridev/Protocol/NspHost.h"
#include "Duraridev/Protocol/NspProtocol.h"
#include "Filesystem/Fat/Fat.h"
#include "Tasks/TaskSettings.h"
#include "tests/TestSupport.h"
#include "tests/sim/NspSimEndpoint.h"

#include <condition_variable>
#include <map>
#include <thread>

using namespace ZibTest;
namespace fs = std::filesystem;

namespace talvo_emulation_test
{

// Sector size for every request: a read answer is three 32-bit words plus one sector (524 bytes),
// and a write request has the same size.
constexpr std::uint32_t kSector = 512;
// Answers that must come: long enough for a loaded machine, ended as soon as they arrive.
constexpr auto kMustAnswer = std::chrono::seconds(20);
// The silence a test expects (a packet the host leaves unanswered).
constexpr auto kSilence = std::chrono::milliseconds(300);

// The device's end of the link: answers the host's mount requests and sends message-15
// requests of its own, matching the host's answers by packet number.
class DeviceEnd
{
  public:
    // Builds a loopback pair with a framed NSP stack on each end, flags the device end as the
    // device, and binds the host to its port. The serving thread starts last, after every member
    // it touches exists.
    DeviceEnd()
    {
        auto [hostEnd, deviceEnd] = Sim::LoopbackPort::createPair();
        hostPort = hostEnd;
        devicePort = deviceEnd;
        hostNsp = Sim::stackLayers(hostPort, {"UsbFrame"});
        deviceNsp = Sim::stackLayers(devicePort, {"UsbFrame"}, NSP_FLAG_DEVICE);
        host = std::make_shared<Duraridev::NspHost>();
        host->initForPort(hostPort);
        thread = std::thread([this] { serve(); });
    }
    // Stops and joins the serving thread before the ports drop their protocols, so serve() never
    // polls a port whose stack is gone.
    ~DeviceEnd()
    {
        stop = true;
        thread.join();
        host->releasePort();
        hostPort->deleteProtocols();
        devicePort->deleteProtocols();
    }

    // Sends one request; the answer, or nothing when none came within `wait`.
    std::optional<NspPacket> request(std::uint8_t subId, const Bytes& data,
                                     std::chrono::milliseconds wait = kMustAnswer)
    {
        NspPacket p(NSP_MSG_ID_FILESYSTEM, static_cast<NspMsgSubId>(subId),
                    static_cast<std::uint16_t>(data.size()));
        std::copy(data.begin(), data.end(), p.data().begin());
        p.setFlag(NSP_FLAG_DEVICE | NSP_FLAG_REQUIRE_ACK);
        // The lock is taken before transmitting, and wait_for releases it while waiting. serve()
        // stores answers under the same lock, so an answer that arrives quickly cannot be missed.
        std::unique_lock<std::mutex> lock(mutex);
        // Numbers count up from 0x8000 and wrap at 16 bits; each one keys the answer map.
        const std::uint16_t number = nextNumber++;
        p.header().PacketNumber = number;
        deviceNsp->transmitRawPacket(&p);
        if (!changed.wait_for(lock, wait, [&] { return answers.count(number) != 0; }))
            return std::nullopt;
        // Erasing the taken answer keeps the map from growing and keeps a reused number from
        // returning a stale packet.
        NspPacket a = answers[number];
        answers.erase(number);
        return a;
    }

    // Repeats a sector-count request until the host serves (its handler is installed).
    std::uint32_t waitForServing(std::uint32_t drive)
    {
        // 400 tries of 50 ms give the host about 20 seconds to install its handler; until then
        // requests go unanswered.
        for (int i = 0; i < 400; ++i) {
            const auto a = request(4, ioctl(drive, 1, 0), std::chrono::milliseconds(50));
            // An error-free answer to ioctl command 1 carries the sector count in its third word,
            // after the echoed drive and command.
            if (a && a->header().ErrorFlags == 0)
                return Util::ByteReader(a->payload()).peekAt<std::uint32_t>(8, Util::Endian::Little);
            // An error answer means the host serves but has no image for this drive, so waiting
            // longer would not help.
            if (a)
                return 0;
        }
        return 0;
    }

    // Payload of a disk-control request: drive, command and value as little-endian u32 words, 12
    // bytes.
    static Bytes ioctl(std::uint32_t drive, std::uint32_t command, std::uint32_t value)
    {
        Util::ByteWriter w;
        w.u32le(drive).u32le(command).u32le(value);
        return w.take();
    }
    // Payload of a sector read: drive and sector, 8 bytes.
    static Bytes sectorRequest(std::uint32_t drive, std::uint32_t sector)
    {
        Util::ByteWriter w;
        w.u32le(drive).u32le(sector);
        return w.take();
    }
    // Payload of a sector write: drive, sector, a zero word, then kSector bytes copied from
    // `data`, which must hold at least 512 bytes.
    static Bytes sectorWrite(std::uint32_t drive, std::uint32_t sector, const std::uint8_t* data)
    {
        Util::ByteWriter w;
        w.u32le(drive).u32le(sector).u32le(0).bytes(data, kSector);
        return w.take();
    }

    std::shared_ptr<Sim::LoopbackPort> hostPort, devicePort;
    std::shared_ptr<Duraridev::NspProtocol> hostNsp, deviceNsp;
    std::shared_ptr<Duraridev::NspHost> host;
    // The drives the host asked to mount so far. The serving thread appends to `mounts` and reads
    // `answerMounts` under `mutex`, until the fixture ends.
    std::vector<std::uint32_t> mountsAsked()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return mounts;
    }
    void setAnswerMounts(bool answer)
    {
        std::lock_guard<std::mutex> lock(mutex);
        answerMounts = answer;
    }
    // Drive numbers from the host's mount requests, in arrival order, with duplicates kept.
    std::vector<std::uint32_t> mounts;
    // When false, mount requests are recorded but never answered, so the host's mount task runs
    // into its timeout.
    bool answerMounts = true;
    std::mutex mutex;

  private:
    void serve()
    {
        // With nothing received it polls the device port and sleeps 1 ms, so the loop notices
        // `stop` quickly.
        while (!stop) {
            NspPacket p;
            if (!deviceNsp->getReceivedPacket(p)) {
                devicePort->poll();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex);
            // Packets from the host that require an acknowledgement are its own requests;
            // everything else is taken as an answer to one of request()'s packets.
            if (p.header().Flags & NSP_FLAG_PC && p.header().Flags & NSP_FLAG_REQUIRE_ACK) {
                // A request of the host: only mounts are expected.
                if (p.getId() == NSP_MSG_ID_FILESYSTEM && p.getSubId() == NSP_MSG_SUBID_FILESYSTEM_MOUNT) {
                    // The first payload word is the drive number the host wants mounted.
                    mounts.push_back(Util::ByteReader(p.payload()).u32le());
                    if (!answerMounts)
                        continue;
                    // The empty answer reuses the request's packet number and connection id so the
                    // host can match it, and it carries the ACK flag.
                    NspPacket a(NSP_MSG_ID_FILESYSTEM, NSP_MSG_SUBID_FILESYSTEM_MOUNT, 0);
                    a.header().PacketNumber = p.header().PacketNumber;
                    a.header().ConnectionId = p.header().ConnectionId;
                    a.setFlag(NSP_FLAG_DEVICE | NSP_FLAG_ACK);
                    deviceNsp->transmitRawPacket(&a);
                }
                // Host requests other than mounts are dropped without an answer.
                continue;
            }
            // A later packet with the same number replaces an answer not yet taken.
            answers[p.header().PacketNumber] = p;
            changed.notify_all();
        }
    }
    std::condition_variable changed;
    std::map<std::uint16_t, NspPacket> answers;
    std::uint16_t nextNumber = 0x8000;
    std::atomic<bool> stop{false};
    std::thread thread;
};

// mkfs.fat builds the image, fsck.fat checks it and mtype reads a file from it; the first test
// skips unless all three are present.
bool haveFatTools()
{
    return TestSupport::haveTool("mkfs.fat") && TestSupport::haveTool("fsck.fat") &&
           TestSupport::haveTool("mtype");
}

class TalvoEmulation : public FrontEndTest
{
  protected:
    ScratchDir dir;
    DeviceEnd end;
    // Declared after `end`, so end.host already exists when this initializer runs, and the device
    // is destroyed before the device end.
    std::shared_ptr<TalvoDevice> device = std::make_shared<TalvoDevice>(end.host);

    void SetUp() override
    {
        FrontEndTest::SetUp();
        // Host tasks wait up to 20000 ms here; TearDown removes the provider again.
        Task::setDefaultTimeoutProvider([] { return std::optional<std::uint32_t>(20000); });
        // A 5 ms serving poll keeps the tests fast; TearDown restores 100.
        setTalvoServePollInterval(5);
        makeCurrent(device);
        // The image names are global options; clearing them keeps one test's images out of the
        // next.
        talvoSdFileImage.clear();
        talvoFlashFileImage.clear();
    }
    void TearDown() override
    {
        talvoSdFileImage.clear();
        talvoFlashFileImage.clear();
        setTalvoServePollInterval(100);
        Task::setDefaultTimeoutProvider({});
        FrontEndTest::TearDown();
    }
    // Runs the command while `client` plays the device on another thread.
    int serve(const std::function<void()>& client, std::string& out)
    {
        // The client thread calls cancelTalvoServing when it finishes, which lets
        // talvo_emulate_filesystem return on this thread. The thread is joined only after stdout
        // has been collected.
        std::thread t([&] {
            client();
            cancelTalvoServing();
        });
        testing::internal::CaptureStdout();
        const int r = talvo_emulate_filesystem();
        out = testing::internal::GetCapturedStdout();
        t.join();
        return r;
    }
};

// Reads the little-endian u32 at byte `offset` of the payload.
std::uint32_t word(const NspPacket& p, std::size_t offset)
{
    return Util::ByteReader(p.payload()).peekAt<std::uint32_t>(offset, Util::Endian::Little);
}

// A refused request is an answer with the failed error flag, no data and no ACK flag; a missing
// answer does not count as refused.
bool failed(const std::optional<NspPacket>& a)
{
    return a && a->header().ErrorFlags == NSP_ERROR_FLAG_FAILED && a->getDataSize() == 0 &&
           !(a->header().Flags & NSP_FLAG_ACK);
}

TEST_F(TalvoEmulation, DeviceWritesAFileThroughSectorRequestsAndTheSavedImageChecksClean)
{
    if (!haveFatTools())
        GTEST_SKIP() << "mkfs.fat, fsck.fat or mtype missing";
    // mkfs.fat counts 1 KiB blocks, so 1024 blocks give a 1 MiB image of 2048 sectors of 512
    // bytes.
    ASSERT_EQ(std::system("mkfs.fat -C sd.img 1024 >/dev/null 2>&1"), 0);
    talvoSdFileImage = "sd.img";
    const std::string content = "written by the device over NSP\n";
    std::vector<std::string> problems;
    // The client records problems instead of asserting; `return note(...)` ends it early where
    // later steps would make no sense.
    auto note = [&](const std::string& what) { problems.push_back(what); };
    std::string out;
    const int r = serve(
        [&] {
            const std::uint32_t sectors = end.waitForServing(0);
            if (sectors != 2048)
                return note("sector count " + std::to_string(sectors));
            // Disk control: 2 and 3 answer 512, 0 and an unlisted command echo the value.
            for (const auto& [command, value, expected] :
                 std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>>{
                     {2, 7, 512}, {3, 7, 512}, {0, 0x1234, 0x1234}, {0x77, 99, 99}, {0x101, 5, 2048}}) {
                // Command 0x101 is expected to answer the sector count, 2048, the same value
                // command 1 gave waitForServing.
                const auto a = end.request(4, DeviceEnd::ioctl(0, command, value));
                // A good answer is 12 bytes: drive 0, the command echoed, the expected value, and
                // no device flag, since it comes from the host.
                if (!a || a->getDataSize() != 12 || word(*a, 0) != 0 || word(*a, 4) != command ||
                    word(*a, 8) != expected || (a->header().Flags & NSP_FLAG_DEVICE))
                    note("ioctl " + std::to_string(command));
            }
            // The whole card through sector reads.
            Bytes card(std::size_t(sectors) * kSector);
            for (std::uint32_t s = 0; s < sectors; ++s) {
                const auto a = end.request(2, DeviceEnd::sectorRequest(0, s));
                // A read answer echoes the drive and sector, has 0 in its third word, and carries
                // the sector at byte 12.
                if (!a || a->getDataSize() != 524 || word(*a, 0) != 0 || word(*a, 4) != s || word(*a, 8) != 0)
                    return note("sector read " + std::to_string(s));
                std::copy_n(a->payload().begin() + 12, kSector, card.begin() + std::size_t(s) * kSector);
            }
            // Sector 2048 is one past the last, so the read must fail.
            if (!failed(end.request(2, DeviceEnd::sectorRequest(0, sectors))))
                note("read past the end");
            // Drive 1 is the flash image, which this test does not set.
            if (!failed(end.request(2, DeviceEnd::sectorRequest(1, 0))))
                note("drive without image");
            if (!failed(end.request(2, DeviceEnd::sectorRequest(2, 0))))
                note("drive 2");
            // 100 bytes is shorter than the 524 bytes a sector write needs.
            if (!failed(end.request(3, Bytes(100, 0))))
                note("short sector write");
            if (!failed(end.request(2, Bytes{0, 0})))
                note("short sector read");
            // Sub-ids 0, 1 and 5 must stay unanswered for the whole 300 ms silence.
            for (const std::uint8_t sub : {0, 1, 5})
                if (end.request(sub, DeviceEnd::sectorRequest(0, 0), kSilence))
                    note("answer to sub-id " + std::to_string(sub));
            // The device's file system writes a file into its copy ...
            const Bytes before = card;
            {
                // The block ends the file and the volume before the comparison below, so every
                // change the FAT module makes is already in `card`.
                Vermila::FatFS volume(card.data(), card.size());
                std::unique_ptr<Vermila::FatFS::File> f(volume.create("F"));
                if (!f || f->write(content.data(), content.size()) != content.size())
                    return note("FAT write");
                f->close();
            }
            // ... and sends the sectors it changed.
            for (std::uint32_t s = 0; s < sectors; ++s) {
                const std::size_t at = std::size_t(s) * kSector;
                // Only sectors that differ from the copy read from the host are sent.
                if (std::equal(card.begin() + at, card.begin() + at + kSector, before.begin() + at))
                    continue;
                const auto a = end.request(3, DeviceEnd::sectorWrite(0, s, card.data() + at));
                // A write answer must carry ACK and no error flags.
                if (!a || !(a->header().Flags & NSP_FLAG_ACK) || a->header().ErrorFlags != 0)
                    note("sector write " + std::to_string(s));
            }
        },
        out);
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(out, "Opening SD card image sd.img...Done.\nMounting SD filesystem to device...Done.\n"
                   "Serving filesystem(s)... CTRL-C to exit\nQuitting.\n");
    // Only drive 0 is mounted, because no flash image was given.
    EXPECT_EQ(end.mountsAsked(), std::vector<std::uint32_t>{0});
    int status = -1;
    // -n checks without repairing; status 0 means fsck found nothing.
    const std::string fsck = TestSupport::runCommand("fsck.fat -n sd.img 2>&1", &status);
    EXPECT_EQ(status, 0) << fsck;
    // mtype prints file F from the image root, which must equal what the device wrote.
    EXPECT_EQ(TestSupport::runCommand("mtype -i sd.img ::F 2>&1"), content);
}

TEST_F(TalvoEmulation, WithoutImagesNothingIsMountedAndEveryRequestFails)
{
    std::string out;
    bool allFailed = true;
    const int r = serve(
        [&] {
            // The handler is installed at once; until then a request may go unanswered.
            for (int i = 0;
                 i < 400 && !end.request(4, DeviceEnd::ioctl(0, 1, 0), std::chrono::milliseconds(50)); ++i) {
            }
            // A read on drive 0, disk control on drive 1 and a full-size write: with no image
            // every one must be refused.
            for (const auto& [sub, data] : std::vector<std::pair<std::uint8_t, Bytes>>{
                     {2, DeviceEnd::sectorRequest(0, 0)}, {4, DeviceEnd::ioctl(1, 1, 0)}, {3, Bytes(524, 0)}})
                allFailed = allFailed && failed(end.request(sub, data));
        },
        out);
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(allFailed);
    EXPECT_TRUE(end.mountsAsked().empty());
    // Without images the output has no opening or mounting lines.
    EXPECT_EQ(out, "Serving filesystem(s)... CTRL-C to exit\nQuitting.\n");
}

TEST_F(TalvoEmulation, ALostDeviceEndsServingAndTheImagesKeepItsWrites)
{
    // The SD image has 64 sectors and the flash image 32.
    Bytes sd(64 * kSector, 0), flash(32 * kSector, 0);
    writeFile("sd.img", sd);
    writeFile("flash.img", flash);
    talvoSdFileImage = "sd.img";
    talvoFlashFileImage = "flash.img";
    const Bytes data = pattern(kSector, 7);
    bool written = false;
    std::string out;
    std::thread t([&] {
        // Drive 1 answering 32 sectors shows that it serves the flash image.
        if (end.waitForServing(1) == 32) {
            // Sector 31 is the last sector of the flash image.
            const auto a = end.request(3, DeviceEnd::sectorWrite(1, 31, data.data()));
            const auto b = end.request(3, DeviceEnd::sectorWrite(0, 5, data.data()));
            written = a && b && a->header().ErrorFlags == 0 && b->header().ErrorFlags == 0;
        }
        // Dropping the current device under its mutex, instead of cancelling, makes the serving
        // loop report the device lost and quit.
        std::lock_guard<std::mutex> lock(deviceMutex);
        s_pEndDevice.reset();
    });
    testing::internal::CaptureStdout();
    const int r = talvo_emulate_filesystem();
    out = testing::internal::GetCapturedStdout();
    t.join();
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(written);
    EXPECT_EQ(end.mountsAsked(), (std::vector<std::uint32_t>{0, 1}));
    EXPECT_TRUE(contains(out, "Mounting flash filesystem to device...Done.\n"));
    EXPECT_TRUE(contains(out, "CTRL-C to exit\n\nDevice lost. Quitting.\n")) << out;
    // Both images were saved on the way out, with the device's writes in place.
    const Bytes savedFlash = readFile("flash.img"), savedSd = readFile("sd.img");
    ASSERT_EQ(savedFlash.size(), flash.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), savedFlash.begin() + 31 * kSector));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), savedSd.begin() + 5 * kSector));
}

TEST_F(TalvoEmulation, LoadAndMountFailuresEndBeforeServingAndSaveNothing)
{
    talvoSdFileImage = "missing.img";
    // Quiet still lets the error line through.
    quiet = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(talvo_emulate_filesystem(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: failed to open missing.img\n");

    quiet = 0;
    const Bytes sd(16 * kSector, 0x5A);
    writeFile("sd.img", sd);
    talvoSdFileImage = "sd.img";
    end.setAnswerMounts(false);
    // A 200 ms task timeout makes the unanswered mount fail fast.
    Task::setDefaultTimeoutProvider([] { return std::optional<std::uint32_t>(200); });
    testing::internal::CaptureStdout();
    EXPECT_EQ(talvo_emulate_filesystem(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Opening SD card image sd.img...Done.\nMounting SD filesystem to device...\n"
              "Error: TASK_RESULT_ERROR_TIMEOUT\n\n");
    // A failed mount saves nothing, so the image keeps its bytes.
    EXPECT_EQ(readFile("sd.img"), sd);
}

TEST(TalvoFsHandler, PacketsOfOtherMessagesAndUnservedSubIdsAreLeftAlone)
{
    NspPacket other(NSP_MSG_ID_FILE, NSP_MSG_SUBID_FILE_OPEN, 0);
    // A packet of another message id gets true from the handler, even with null arguments.
    EXPECT_TRUE(talvoFsHandler(nullptr, other, nullptr));
    NspPacket mount(NSP_MSG_ID_FILESYSTEM, NSP_MSG_SUBID_FILESYSTEM_MOUNT, 0);
    // A filesystem mount packet is not a sub-id the handler serves, and it gets false.
    EXPECT_FALSE(talvoFsHandler(nullptr, mount, nullptr));
}

} // namespace talvo_emulation_test
