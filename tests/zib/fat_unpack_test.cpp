// What img_unpack promises about the host side, on images made by mkfs.fat and mcopy: a file
// whose copy is not complete leaves nothing (no partial file, no temporary file, the file it
// would have replaced as it was); no name from the image writes outside the destination, links
// already there included; and everything "Done" reports is flushed to disk before the command
// returns, with a failed flush reported as an error.
#include "zib/FatImageCommands.h"

#include "tests/FailingSyscall.h"
#include "tests/TestSupport.h"
#include "tests/zib/ZibTestUtil.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

using namespace ZibTest;
namespace fs = std::filesystem;

namespace
{

int unpackToolShell(const std::string& command, std::string* out = nullptr)
{
    int status = -1;
    const std::string text = TestSupport::runCommand("MTOOLS_SKIP_CHECK=1 " + command + " 2>&1", &status);
    if (out)
        *out = text;
    return status;
}

// Every entry below `root` by relative path: a regular file's bytes, or "->target" for a link.
std::map<std::string, Bytes> entriesBelow(const fs::path& root)
{
    std::map<std::string, Bytes> entries;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string name = e.path().lexically_relative(root).generic_string();
        if (e.is_symlink()) {
            const std::string to = "->" + fs::read_symlink(e.path()).string();
            entries[name] = Bytes(to.begin(), to.end());
        } else if (e.is_regular_file()) {
            entries[name] = readFile(e.path());
        }
    }
    return entries;
}

Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// Lowers the file-size limit so that host writes fail with EFBIG, as on a full disk.
class UnpackFileSizeLimit
{
  public:
    explicit UnpackFileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &mOld);
        mOldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit r = mOld;
        r.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &r);
    }
    ~UnpackFileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &mOld);
        std::signal(SIGXFSZ, mOldHandler);
    }

  private:
    rlimit mOld{};
    void (*mOldHandler)(int);
};

class FatUnpackTest : public FrontEndTest
{
  protected:
    ScratchDir dir;

    void SetUp() override
    {
        FrontEndTest::SetUp();
        if (!TestSupport::haveTool("mkfs.fat") || !TestSupport::haveTool("mcopy"))
            GTEST_SKIP() << "dosfstools or mtools not found";
    }
    // Runs a command; `out` is its console output without the debug log's lines.
    static int run(const std::function<int()>& f, std::string& out)
    {
        testing::internal::CaptureStdout();
        const int r = f();
        static const std::regex kLogLine(R"(\[\d{4}-[^\]\n]*\] [^\n]*\n)");
        out = std::regex_replace(testing::internal::GetCapturedStdout(), kLogLine, "");
        return r;
    }
    // A FAT16 image of one sector per cluster made by mkfs.fat and filled by mcopy in the given
    // order, each subdirectory whole where its first file comes.
    static void makeImage(const std::vector<std::pair<std::string, Bytes>>& files)
    {
        std::string tool;
        ASSERT_EQ(unpackToolShell("mkfs.fat -F 16 -s 1 -C disk.img 4096", &tool), 0) << tool;
        for (const auto& [path, bytes] : files) {
            const fs::path host = fs::path("src") / path;
            fs::create_directories(host.parent_path());
            writeFile(host, bytes);
        }
        std::set<std::string> dirs;
        for (const auto& [path, bytes] : files) {
            const std::string top = path.substr(0, path.find('/'));
            if (top == path) {
                ASSERT_EQ(unpackToolShell("mcopy -i disk.img src/" + path + " ::", &tool), 0) << tool;
            } else if (dirs.insert(top).second) {
                ASSERT_EQ(unpackToolShell("mcopy -s -i disk.img src/" + top + " ::", &tool), 0) << tool;
            }
        }
    }
};

// `count` bytes of a file from `offset` on.
Bytes bytesAt(const std::string& path, std::size_t offset, std::size_t count)
{
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    Bytes b(count);
    in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(count));
    return b;
}

void patchAt(const std::string& path, std::size_t offset, const Bytes& bytes)
{
    std::fstream io(path, std::ios::binary | std::ios::in | std::ios::out);
    io.seekp(static_cast<std::streamoff>(offset));
    io.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The first root entry of a FAT16 image and the FAT entries of a cluster in each copy, from the
// boot sector.
struct Fat16Places {
    std::size_t firstRootEntry;
    std::vector<std::size_t> fats; // offset of FAT entry 0 in each copy

    explicit Fat16Places(const std::string& image)
    {
        const Bytes boot = bytesAt(image, 0, 512);
        const std::size_t reserved = boot[14] | (boot[15] << 8), copies = boot[16];
        const std::size_t fatSectors = boot[22] | (boot[23] << 8);
        for (std::size_t copy = 0; copy < copies; ++copy)
            fats.push_back((reserved + copy * fatSectors) * 512);
        firstRootEntry = (reserved + copies * fatSectors) * 512;
    }
};

} // namespace

// A copy that stops part-way, after more than the host writer buffers has gone to disk, leaves
// no partial file and no temporary file: the file of that name already in the destination stays
// as it was, a new name is not left behind, and the walk goes on with the next file.
TEST_F(FatUnpackTest, IncompleteCopiesLeaveNothingBehind)
{
    const Bytes big = pattern(300000, 1), good = pattern(100, 2);
    const struct {
        const char* what;
        bool loopChain;     // BIG.BIN's chain leads back to its start after 200 clusters (100 KiB)
        rlim_t hostLimit;   // or the host refuses to grow a file past this many bytes
        bool existing;      // dest/BIG.BIN is there before the unpack
        const char* failed; // BIG.BIN's line
    } cases[] = {
        {"damaged cluster chain", true, RLIM_INFINITY, true,
         "0:/BIG.BIN [292KB] - Error: damaged cluster chain, file not unpacked\n"},
        {"host write fails", false, 100 * 1024, true, "0:/BIG.BIN [292KB] - Failed to write, disk full?\n"},
        {"damaged cluster chain, new name", true, RLIM_INFINITY, false,
         "0:/BIG.BIN [292KB] - Error: damaged cluster chain, file not unpacked\n"},
        {"host write fails, new name", false, 100 * 1024, false,
         "0:/BIG.BIN [292KB] - Failed to write, disk full?\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all("src");
        fs::remove_all("dest");
        fs::remove("disk.img");
        makeImage({{"BIG.BIN", big}, {"GOOD.TXT", good}});
        const Fat16Places places("disk.img");
        const Bytes entry = bytesAt("disk.img", places.firstRootEntry, 32);
        ASSERT_EQ(std::string(entry.begin(), entry.begin() + 11), "BIG     BIN");
        if (c.loopChain) {
            const std::size_t first = entry[26] | (entry[27] << 8);
            for (const std::size_t fat : places.fats)
                patchAt("disk.img", fat + (first + 199) * 2,
                        {static_cast<std::uint8_t>(first), static_cast<std::uint8_t>(first >> 8)});
        }
        fs::create_directory("dest");
        if (c.existing)
            writeFile("dest/BIG.BIN", bytesOf("the file before"));

        std::string out;
        int result = 0;
        {
            UnpackFileSizeLimit limit(c.hostLimit);
            result = run([] { return img_unpack("disk.img", "dest"); }, out);
        }
        EXPECT_EQ(result, -1) << out;
        EXPECT_TRUE(contains(out, c.failed)) << out;
        EXPECT_TRUE(contains(out, "\nDone\n")) << out;
        std::map<std::string, Bytes> expected = {{"GOOD.TXT", good}};
        if (c.existing)
            expected["BIG.BIN"] = bytesOf("the file before");
        EXPECT_EQ(entriesBelow("dest"), expected);
    }
}

// An unpack that ends part-way through a new file, here killed by SIGXFSZ when the file passes
// the host's file-size limit, leaves no file of that name and no temporary file: the host file has
// no name until its copy is complete.
TEST_F(FatUnpackTest, AnUnpackStoppedPartWayLeavesNoPartialFile)
{
    const Bytes small = pattern(3000, 1), big = pattern(300000, 2);
    makeImage({{"A.TXT", small}, {"BIG.BIN", big}});
    fs::create_directory("dest");
    std::cout.flush();
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        rlimit size{};
        ::getrlimit(RLIMIT_FSIZE, &size);
        size.rlim_cur = 100 * 1024;
        ::setrlimit(RLIMIT_FSIZE, &size);
        std::signal(SIGXFSZ, SIG_DFL);
        quiet = 1;
        img_unpack("disk.img", "dest");
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        ASSERT_EQ(errno, EINTR);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    EXPECT_EQ(entriesBelow("dest"), (std::map<std::string, Bytes>{{"A.TXT", small}}));
}

// Links already in the destination never carry a write outside it. A link named like a file of
// the image is replaced by the file, and what it points to is left alone, also when that does
// not exist yet; a link that leads to a file or directory outside is refused as the name of an
// entry that would leave the destination, and stays as it was.
TEST_F(FatUnpackTest, LinksInTheDestinationNeverRedirectWrites)
{
    const Bytes good = pattern(100, 1), f = pattern(5000, 2);
    const struct {
        const char* what;
        const char* name; // the link in dest
        const char* to;
        int result;
        const char* line;
        std::map<std::string, Bytes> dest;
    } cases[] = {
        {"link to a file inside",
         "GOOD.TXT",
         "KEEP.DAT",
         0,
         "0:/GOOD.TXT [",
         {{"GOOD.TXT", good}, {"KEEP.DAT", bytesOf("keep")}, {"SUB/F.TXT", f}}},
        {"link to a file outside",
         "GOOD.TXT",
         "../outside/victim.txt",
         -1,
         "0:/GOOD.TXT - invalid name, skipped\n",
         {{"GOOD.TXT", bytesOf("->../outside/victim.txt")}, {"KEEP.DAT", bytesOf("keep")}, {"SUB/F.TXT", f}}},
        {"dangling link leading outside",
         "GOOD.TXT",
         "../outside/new.txt",
         0,
         "0:/GOOD.TXT [",
         {{"GOOD.TXT", good}, {"KEEP.DAT", bytesOf("keep")}, {"SUB/F.TXT", f}}},
        {"link to a directory outside",
         "SUB",
         "../outside",
         -1,
         "0:/SUB - invalid name, skipped\n",
         {{"GOOD.TXT", good}, {"KEEP.DAT", bytesOf("keep")}, {"SUB", bytesOf("->../outside")}}},
    };
    makeImage({{"GOOD.TXT", good}, {"SUB/F.TXT", f}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all("dest");
        fs::remove_all("outside");
        fs::create_directories("dest");
        fs::create_directories("outside");
        writeFile("outside/victim.txt", bytesOf("victim"));
        writeFile("dest/KEEP.DAT", bytesOf("keep"));
        fs::create_symlink(c.to, fs::path("dest") / c.name);

        std::string out;
        EXPECT_EQ(run([] { return img_unpack("disk.img", "dest"); }, out), c.result) << out;
        EXPECT_TRUE(contains(out, c.line)) << out;
        EXPECT_EQ(entriesBelow("dest"), c.dest) << out;
        EXPECT_EQ(entriesBelow("outside"), (std::map<std::string, Bytes>{{"victim.txt", bytesOf("victim")}}));
    }
}

// The host files are not fsync'ed one by one (a failing fsync changes nothing); the destination
// is flushed once before the command returns, and a flush that fails is reported in place of
// "Done", with -1.
TEST_F(FatUnpackTest, OneFlushBeforeTheCommandReturns)
{
    const Bytes a = pattern(5000, 1), b = pattern(70000, 2);
    makeImage({{"A.TXT", a}, {"SUB/B.BIN", b}});
    const std::map<std::string, Bytes> tree = {{"A.TXT", a}, {"SUB/B.BIN", b}};
    std::string sound;
    ASSERT_EQ(run([] { return img_unpack("disk.img", "dest"); }, sound), 0) << sound;
    ASSERT_TRUE(contains(sound, "\nDone\n")) << sound;
    const std::string flushError =
        "Error: cannot flush dest to disk: AtomicFile: syncfs dest: Input/output error\n";
    std::string failed = sound;
    failed.replace(failed.find("\nDone\n"), 6, "\n" + flushError);

    const struct {
        const char* what;
        long syscall;
        bool quietRun;
        int result;
        std::string output;
    } cases[] = {
        {"fsync fails", SYS_fsync, false, 0, sound},
        {"fdatasync fails", SYS_fdatasync, false, 0, sound},
        {"syncfs fails", SYS_syncfs, false, -1, failed},
        {"syncfs fails, quiet", SYS_syncfs, true, -1, flushError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all("dest");
        quiet = c.quietRun ? 1 : 0;
        std::string out;
        std::optional<int> result;
        run(
            [&] {
                result = TestSupport::runWithFailingSyscall(c.syscall, EIO,
                                                            [] { return img_unpack("disk.img", "dest"); });
                return 0;
            },
            out);
        quiet = 0;
        if (!result)
            GTEST_SKIP() << "seccomp filters are not available";
        EXPECT_EQ(*result, c.result) << out;
        EXPECT_EQ(out, c.output);
        // The files are in place either way: only their flush failed.
        EXPECT_EQ(entriesBelow("dest"), tree);
    }
}
