// The file and directory commands: whole files written, listed and read back from the
// simulator (checked with sha256sum), and the refusals and answer rules against a scripted
// device.
#include "SimTaskRig.h"

#include "Common/ByteReader.h"
#include "Duraridev/Protocol/NspRecords.h"
#include "Tasks/NspTaskFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace Task;
using namespace Task::NSP;
using namespace TaskTest;
namespace fs = std::filesystem;

namespace
{

using Bytes = std::vector<std::uint8_t>;

// Linear congruential sequence whose byte is bits 16 to 23 of the state; the same seed always
// yields the same bytes, so a test can rebuild its expected contents later. Example with seed 1: x
// becomes 1103527590, x >> 16 is 16838 (0x41C6), so the first byte is 0xC6 (198).
Bytes pattern(std::size_t n, std::uint32_t seed)
{
    Bytes b(n);
    std::uint32_t x = seed;
    for (auto& v : b) {
        x = x * 1103515245u + 12345u;
        v = static_cast<std::uint8_t>(x >> 16);
    }
    return b;
}

// Opens the file for writing, writes `block` bytes per FileWrite and stops at the first failing
// block, then always closes. With 1 MiB and 1016-byte blocks that is 1032 full writes and one of
// 64 bytes.
TaskResult writeFile(TaskDevice* d, const std::string& name, const Bytes& bytes, std::uint32_t block)
{
    FileOpen open(name, true, d);
    TaskResult r = open.runTask();
    if (r != TASK_RESULT_OK)
        return r;
    // An empty file sends no FileWrite at all, only the open and the close.
    for (std::size_t at = 0; at < bytes.size() && r == TASK_RESULT_OK; at += block) {
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(block, bytes.size() - at));
        FileWrite write(bytes.data() + at, n, d);
        r = write.runTask();
    }
    FileClose close(d);
    const TaskResult c = close.runTask();
    // A write failure is reported ahead of the close result; the close result counts only when
    // every write succeeded.
    return r != TASK_RESULT_OK ? r : c;
}

// Opens for reading, asks for the size and fetches the whole file with one FileRead. A zero-size
// file skips the read and leaves `out` empty. The close result is not checked.
TaskResult readFile(TaskDevice* d, const std::string& name, Bytes& out)
{
    FileOpen open(name, false, d);
    TaskResult r = open.runTask();
    if (r != TASK_RESULT_OK)
        return r;
    FileSize size(d);
    r = size.runTask();
    if (r == TASK_RESULT_OK) {
        out.assign(size.getSize(), 0);
        if (size.getSize() != 0) {
            FileRead read(size.getSize(), d);
            r = read.runTask();
            // getData returns the number of bytes copied, which must be the whole file.
            EXPECT_EQ(read.getData(out.data(), static_cast<std::uint32_t>(out.size())), out.size());
        }
    }
    FileClose close(d);
    close.runTask();
    return r;
}

// Uses EXPECT rather than ASSERT because gtest's fatal assertions only compile in void functions;
// a failed step is recorded and the listing still returns whatever the read collected.
std::vector<DirectoryRead::DirEntry> listDirectory(TaskDevice* d, const std::string& path)
{
    DirectoryOpen open(path, d);
    EXPECT_EQ(open.runTask(), TASK_RESULT_OK);
    DirectoryRead read(d);
    EXPECT_EQ(read.runTask(), TASK_RESULT_OK);
    DirectoryClose close(d);
    EXPECT_EQ(close.runTask(), TASK_RESULT_OK);
    return read.getEntries();
}

// sha256sum prints the hex digest, a space and the file name, so the text up to the first space is
// the digest alone.
std::string sha256Of(const fs::path& file)
{
    const std::string out = TestSupport::runCommand("sha256sum '" + file.string() + "'");
    return out.substr(0, out.find(' '));
}

// Truncates and rewrites the file on each call, so both files are reused round after round.
void save(const fs::path& file, const Bytes& bytes)
{
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

} // namespace

TEST(NspFileSim, RoundTripsAreSha256Equal)
{
    if (!TestSupport::haveTool("sha256sum"))
        GTEST_SKIP() << "sha256sum is not installed";
    SimTaskRig rig;
    rig.files().addDirectory("logs");
    // The process id in the name keeps concurrently running test processes out of each other's
    // scratch directory.
    const fs::path dir = fs::temp_directory_path() / ("nsp_file_test_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Zero and one byte are the edge sizes. With the 1016-byte blocks used below, 1010 fits one
    // write, and 1018 and 1019 need a second write of only 2 and 3 bytes.
    const std::size_t sizes[] = {0, 1, 1010, 1018, 1019, 1024 * 1024};
    for (std::size_t size : sizes) {
        const std::string name = "logs/f" + std::to_string(size) + ".bin";
        const Bytes original = pattern(size, static_cast<std::uint32_t>(size) + 1);
        ASSERT_EQ(writeFile(rig.device.get(), name, original, 1024 - 8), TASK_RESULT_OK) << size;
        Bytes back;
        ASSERT_EQ(readFile(rig.device.get(), name, back), TASK_RESULT_OK) << size;
        save(dir / "original", original);
        save(dir / "back", back);
        const std::string a = sha256Of(dir / "original");
        EXPECT_EQ(a.size(), 64u);
        EXPECT_EQ(a, sha256Of(dir / "back")) << size;
        // Besides the round trip, the simulator's own stored copy must match what was sent.
        EXPECT_EQ(rig.files().file(name), original) << size;
    }
    const auto entries = listDirectory(rig.device.get(), "logs");
    // The directory was created empty, so it holds exactly the six files written here.
    ASSERT_EQ(entries.size(), std::size(sizes));
    for (const auto& e : entries) {
        EXPECT_EQ(e.attributes, 0u);
        // `rfind("f", 0) == 0` holds only when the name starts with "f".
        EXPECT_EQ(e.name.rfind("f", 0), 0u) << e.name;
    }
    fs::remove_all(dir);
}

TEST(NspFileSim, DirectoriesAreCreatedListedAndFilesDeleted)
{
    SimTaskRig rig;
    // Forces the listing to span several answers, one per entry, so the read must keep asking
    // until the last one.
    rig.files().setEntriesPerAnswer(1);
    DirectoryCreate mkdir("data", rig.device.get());
    ASSERT_EQ(mkdir.runTask(), TASK_RESULT_OK);
    EXPECT_TRUE(rig.files().hasDirectory("data"));
    DirectoryCreate nested("data/sub", rig.device.get());
    ASSERT_EQ(nested.runTask(), TASK_RESULT_OK);
    ASSERT_EQ(writeFile(rig.device.get(), "data/a.txt", Bytes{1, 2, 3}, 512), TASK_RESULT_OK);
    ASSERT_EQ(writeFile(rig.device.get(), "data/b.txt", Bytes{4}, 512), TASK_RESULT_OK);

    // One entry per answer: three answers, the last with the flag.
    auto entries = listDirectory(rig.device.get(), "data");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "sub");
    EXPECT_EQ(entries[0].attributes, DirectoryRead::kAttributeDirectory);
    EXPECT_EQ(entries[1].name, "a.txt");
    EXPECT_EQ(entries[2].name, "b.txt");
    // The simulator's count of directory-read requests, one per entry answered.
    EXPECT_EQ(rig.sim.device().requestCount(16, 9), 3u);

    FileDelete del("data/a.txt", rig.device.get());
    ASSERT_EQ(del.runTask(), TASK_RESULT_OK);
    FileDelete again("data/a.txt", rig.device.get());
    // A second delete of the same file is refused by the device and reported as a plain error.
    EXPECT_EQ(again.runTask(), TASK_RESULT_ERROR);
    entries = listDirectory(rig.device.get(), "data");
    ASSERT_EQ(entries.size(), 2u);

    FileOpen missing("data/none", false, rig.device.get());
    EXPECT_EQ(missing.runTask(), TASK_RESULT_ERROR);
}

TEST(NspFileSim, ALostReadAnswerIsAskedForAgain)
{
    // A one-second time-out makes the dropped answer cost about a second before the request is
    // repeated.
    SimTaskRig rig(1000);
    rig.files().setFile("x.bin", pattern(5000, 9));
    // The fault script drops the device's answer to one read request, so the task must send that
    // request again.
    rig.sim.device().setFaults(Sim::parseFaultScript("id=16 sub=1 n=3 drop"));
    Bytes back;
    ASSERT_EQ(readFile(rig.device.get(), "x.bin", back), TASK_RESULT_OK);
    EXPECT_EQ(back, pattern(5000, 9));
    // Five chunks and the repeat of the third (more only when a loaded machine was slow).
    EXPECT_GE(rig.sim.device().requestCount(16, 1), 6u);
}

TEST(NspFileScripted, NamesAndBlocksThatDoNotFitAreRefusedUnsent)
{
    NspRig rig;
    rig.port->setScript([](const NspPacket& r) { return std::vector<NspPacket>{answerTo(r)}; });
    // The longest accepted name. Its request carries 260 bytes: a 4-byte leading word (1 for this
    // write open), the 255 name bytes and a NUL at index 259.
    FileOpen longest(std::string(255, 'n'), true, rig.device.get());
    ASSERT_EQ(longest.runTask(), TASK_RESULT_OK);
    auto reqs = rig.port->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].getDataSize(), 260u);
    EXPECT_EQ(Util::ByteReader(reqs[0].payload()).u32le(), 1u);
    EXPECT_EQ(reqs[0].data()[259], 0);

    // Names of 256 and 300 characters and a 1025-byte block exceed what one packet may carry; each
    // task fails before sending, so the request count stays at 1.
    FileOpen tooLong(std::string(256, 'n'), false, rig.device.get());
    EXPECT_EQ(tooLong.runTask(), TASK_RESULT_ERROR);
    DirectoryCreate tooLongDir(std::string(300, 'd'), rig.device.get());
    EXPECT_EQ(tooLongDir.runTask(), TASK_RESULT_ERROR);
    const Bytes big(1025, 1);
    FileWrite tooBig(big.data(), 1025, rig.device.get());
    EXPECT_EQ(tooBig.runTask(), TASK_RESULT_ERROR);
    EXPECT_EQ(rig.port->requests().size(), 1u);

    // 1024 bytes is the largest accepted block; the request is the 8-byte position record plus the
    // data, 1032 bytes.
    FileWrite block(big.data(), 1024, rig.device.get());
    ASSERT_EQ(block.runTask(), TASK_RESULT_OK);
    const NspPacket w = rig.port->requests().back();
    EXPECT_EQ(w.getDataSize(), 1032u);
    const NspPos header = NspPos::decode(w.payload());
    EXPECT_EQ(header.address, 0u); // the unused offset word goes out zeroed
    EXPECT_EQ(header.length, 1024u);

    // A seek carries its offset in the address field and a zero length.
    FileSeek seek(77, rig.device.get());
    ASSERT_EQ(seek.runTask(), TASK_RESULT_OK);
    const NspPos s = NspPos::decode(rig.port->requests().back().payload());
    EXPECT_EQ(s.address, 77u);
    EXPECT_EQ(s.length, 0u);
}

// A file that ends before the size asked for (it shrank, or the size was wrong) ends the read
// with an error instead of asking for the missing bytes again and again.
TEST(NspFileScripted, ReadOfAnEndedFileFails)
{
    NspRig rig;
    LogCapture log;
    // Plays a 10-byte file. The first request (address 0, length 100) gets 10 bytes; the second
    // (address 10) gets a zero-length answer, which ends the read with a protocol error after
    // exactly two requests.
    rig.port->setScript([&](const NspPacket& r) {
        const NspPos pos = NspPos::decode(r.payload());
        const std::uint32_t left =
            pos.address < 10 ? std::min<std::uint32_t>(pos.length, 10 - pos.address) : 0;
        NspPacket a = answerTo(r, true, 8 + left);
        a.setData(NspPos{pos.address, left});
        return std::vector<NspPacket>{a};
    });
    FileRead read(100, rig.device.get());
    EXPECT_EQ(read.runTask(), TASK_RESULT_PROTOCOL_ERROR);
    EXPECT_EQ(rig.port->requests().size(), 2u);
    EXPECT_TRUE(log.contains("the file ended after 10 of 100 bytes"));
}

TEST(NspFileScripted, ReadAnswersBeyondTheRequestAreIgnored)
{
    NspRig rig;
    LogCapture log;
    int calls = 0;
    // The first answer carries 100 bytes but claims 101, which the task rejects (the log shows the
    // failed check) and ignores. After the 100 ms time-out set here it repeats the request with
    // the same packet number, and the correct second answer completes the read.
    rig.port->setScript([&](const NspPacket& r) {
        const NspPos pos = NspPos::decode(r.payload());
        NspPacket a = answerTo(r, true, 8 + pos.length);
        // The first answer claims one byte more than was asked for.
        const std::uint32_t claimed = ++calls == 1 ? pos.length + 1 : pos.length;
        rig.setTimeoutMs(calls == 1 ? 100 : 5000);
        a.setData(NspPos{pos.address, claimed});
        for (std::uint32_t i = 0; i < pos.length; ++i)
            a.data()[8 + i] = static_cast<std::uint8_t>(pos.address + i);
        return std::vector<NspPacket>{a};
    });
    FileRead read(100, rig.device.get());
    ASSERT_EQ(read.runTask(), TASK_RESULT_OK);
    EXPECT_TRUE(log.contains("'mReadRemaining >= readSize'"));
    const auto reqs = rig.port->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].header().PacketNumber, reqs[1].header().PacketNumber);
    Bytes out(50);
    // getData copies only as much as the destination holds; the task still reports all 100 bytes
    // it read.
    EXPECT_EQ(read.getData(out.data(), 50), 50u);
    EXPECT_EQ(out[49], 49);
    EXPECT_EQ(read.getSize(), 100u);
}

TEST(NspFileScripted, DirectoryAnswersAreBoundedByTheirData)
{
    // Each failing payload alters the one-entry answer in one way: a leading count of 9 over one
    // entry's bytes, a name length of 0xFFFF over one name byte, or a two-byte name without its
    // NUL.
    const struct {
        const char* what;
        Bytes payload;
        TaskResult result;
        std::size_t entries;
    } cases[] = {
        {"empty last answer", {0, 0, 0, 0, 1, 0, 0, 0}, TASK_RESULT_OK, 0},
        {"one entry", {1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 'a', 'b', 0}, TASK_RESULT_OK, 1},
        {"count beyond the data",
         {9, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 'a', 'b', 0},
         TASK_RESULT_ERROR,
         0},
        {"name length beyond the data",
         {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 'a'},
         TASK_RESULT_ERROR,
         0},
        {"name without its NUL",
         {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 'a', 'b'},
         TASK_RESULT_ERROR,
         0},
    };
    for (const auto& c : cases) {
        // A fresh rig for each case keeps answers queued by one case away from the next.
        NspRig rig;
        rig.port->setScript([&](const NspPacket& r) {
            // The answer's data size equals the payload length exactly, so any field reaching past
            // it runs beyond the data.
            NspPacket a = answerTo(r, true, static_cast<std::uint32_t>(c.payload.size()));
            std::copy(c.payload.begin(), c.payload.end(), a.data().begin());
            return std::vector<NspPacket>{a};
        });
        DirectoryRead read(rig.device.get());
        EXPECT_EQ(read.runTask(), c.result) << c.what;
        // A rejected answer adds no entries at all, not even the ones that parsed before the
        // fault.
        EXPECT_EQ(read.getEntries().size(), c.entries) << c.what;
    }
}
