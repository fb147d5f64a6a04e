// The Talvo file commands against the simulator's device tree: listing, recursive removal with
// exclusions, the log erase commands, download, upload and the directory sync.
#include "zib/Options.h"
#include "zib/TalvoCommands.h"

#include "tests/zib/TalvoCommandRig.h"

#include <algorithm>

using namespace ZibTest;
namespace fs = std::filesystem;

namespace talvo_files_test
{

// File sub-ids counted by fileRequests; the fault scripts name the same sub-ids as numbers, such
// as sub=9 for kDirRead and sub=4 for kDelete.
constexpr std::uint8_t kWrite = 2, kDelete = 4, kClose = 5, kDirRead = 9, kDirClose = 10;

// Runs `f` with stdout captured and returns the text. The result goes through int, so commands
// that return bool can be captured too, and it is stored only when `result` is given.
template <class F> std::string captured(F&& f, int* result = nullptr)
{
    testing::internal::CaptureStdout();
    const int r = static_cast<int>(f());
    if (result)
        *result = r;
    return testing::internal::GetCapturedStdout();
}

class TalvoFiles : public TalvoCommandTest
{
  protected:
    void SetUp() override
    {
        TalvoCommandTest::SetUp();
        // excludedPaths, rsyncExclude and lsDirectory are global options; clearing them keeps one
        // test's settings out of the next.
        excludedPaths.clear();
        rsyncExclude.clear();
    }
    void TearDown() override
    {
        excludedPaths.clear();
        lsDirectory.clear();
        TalvoCommandTest::TearDown();
    }
    // 0:/dives/{A.BIN,B.BIN}, 0:/keep/{X.BIN, sub/Y.BIN}, 0:/ROOT.TXT
    void makeTree()
    {
        files().addDirectory("0:/dives");
        files().addDirectory("0:/keep");
        files().addDirectory("0:/keep/sub");
        files().setFile("0:/dives/A.BIN", pattern(10, 1));
        files().setFile("0:/dives/B.BIN", pattern(20, 2));
        files().setFile("0:/keep/X.BIN", pattern(30, 3));
        files().setFile("0:/keep/sub/Y.BIN", pattern(40, 4));
        files().setFile("0:/ROOT.TXT", pattern(5, 5));
    }
};

TEST_F(TalvoFiles, ListingPrintsEveryEntryInDeviceOrderAndOnlyTheEntriesWhenQuiet)
{
    makeTree();
    files().setFile("0:/dives/C.BIN", {});
    files().setFile("0:/dives/D.BIN", {});
    files().addDirectory("0:/dives/old");
    // list_directory takes its path from this global option.
    lsDirectory = "0:/dives";
    int r = 1;
    const std::string out = captured([] { return list_directory(); }, &r);
    EXPECT_EQ(r, 0);
    // Five entries come in two answers of at most three.
    EXPECT_EQ(out, "Listing directory 0:/dives: \n<dir>  old\n       A.BIN\n       B.BIN\n       C.BIN\n"
                   "       D.BIN\n");
    // The listing is closed exactly once after both reads.
    EXPECT_EQ(fileRequests(kDirClose), 1u);

    quiet = 1;
    // Quiet drops the heading and leaves only the entries.
    EXPECT_EQ(captured([] { return list_directory(); }),
              "<dir>  old\n       A.BIN\n       B.BIN\n       C.BIN\n       D.BIN\n");
}

TEST_F(TalvoFiles, ListingOfAMissingOrUnreadableDirectoryFailsAndClosesTheListing)
{
    makeTree();
    lsDirectory = "0:/nothere";
    int r = 0;
    EXPECT_EQ(captured([] { return list_directory(); }, &r),
              "Listing directory 0:/nothere: Failed. directory doesn't exist?\n");
    EXPECT_EQ(r, -1);

    lsDirectory = "0:/dives";
    // Directory reads (sub 9) now fail, so the listing fails although the directory exists.
    sim().setFaults(Sim::parseFaultScript("id=16 sub=9 error=failed"));
    sim().clearRequests();
    EXPECT_EQ(captured([] { return list_directory(); }, &r),
              "Listing directory 0:/dives: Failed. directory doesn't exist?\n");
    EXPECT_EQ(r, -1);
    EXPECT_EQ(fileRequests(kDirClose), 1u) << "the open listing is closed after the failed read";

    sim().clearRequests();
    std::vector<Task::NSP::DirectoryRead::DirEntry> entries;
    sim().setFaults(Sim::parseFaultScript("id=16 sub=9 error=failed"));
    // The helper reports the failed read, leaves `entries` empty and still closes the listing.
    EXPECT_FALSE(talvoGetDirectory("0:/dives", entries));
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(fileRequests(kDirClose), 1u);
}

TEST_F(TalvoFiles, RemovalIsDepthFirstKeepsTheRootAndHonoursExclusions)
{
    makeTree();
    // Exclusions match exact paths; only X.BIN is spared.
    excludedPaths["0:/keep/X.BIN"] = true;
    bool ok = true;
    const std::string out = captured([&] { return ok = talvoRemove("0:"); });
    // The parent of an excluded file cannot go: the removal reports failure.
    EXPECT_FALSE(ok);
    // Children go before their directory, and the failure at 0:/keep does not stop the removal of
    // ROOT.TXT that follows.
    EXPECT_EQ(out, "[RM] 0:/dives/A.BIN \n[RM] 0:/dives/B.BIN \n[RM] 0:/dives \n[RM] 0:/keep/sub/Y.BIN \n"
                   "[RM] 0:/keep/sub \n[EXCLUDE] 0:/keep/X.BIN\n[RM] 0:/keep Error.\n[RM] 0:/ROOT.TXT \n");
    EXPECT_TRUE(files().file("0:/keep/X.BIN"));
    EXPECT_TRUE(files().hasDirectory("0:/keep"));
    EXPECT_FALSE(files().hasDirectory("0:/dives"));
    EXPECT_FALSE(files().file("0:/ROOT.TXT"));
    EXPECT_TRUE(files().hasDirectory("0:")) << "the root itself is never deleted";

    excludedPaths.clear();
    quiet = 1;
    // With quiet set and nothing excluded, the removal prints nothing and succeeds.
    EXPECT_EQ(captured([&] { return ok = talvoRemove("0:/keep"); }), "");
    EXPECT_TRUE(ok);
    EXPECT_FALSE(files().hasDirectory("0:/keep"));
}

TEST_F(TalvoFiles, RemovingWhatIsNotAReadableDirectoryDeletesNothingAndTheCommandSaysSo)
{
    makeTree();
    sim().clearRequests();
    for (const std::string path : {"0:/ROOT.TXT", "0:/missing"}) {
        // talvoRemove returns true for a file or a missing path without deleting anything; only
        // the command wrapper turns that into an error.
        EXPECT_TRUE(talvoRemove(path)) << path;
        int r = 0;
        const std::string out = captured([&] { return talvoRemoveCommand(path); }, &r);
        EXPECT_EQ(r, -1) << path;
        EXPECT_EQ(out, "Error: " + path + " is not a readable directory\n");
    }
    // No delete request was sent in either case.
    EXPECT_EQ(fileRequests(kDelete), 0u);
    EXPECT_TRUE(files().file("0:/ROOT.TXT"));

    int r = 1;
    quiet = 1;
    captured([&] { return talvoRemoveCommand("0:/dives"); }, &r);
    EXPECT_EQ(r, 0);
    EXPECT_FALSE(files().hasDirectory("0:/dives"));
}

TEST_F(TalvoFiles, EraseCommandsEmptyTheirDirectoryAndCreateItAgain)
{
    makeTree();
    int r = 1;
    // The directory itself is removed and then made again, empty.
    EXPECT_EQ(captured([] { return talvoEraseLogs(); }, &r),
              "Erasing dive logs...[RM] 0:/dives/A.BIN \n[RM] 0:/dives/B.BIN \n[RM] 0:/dives \nDone.\n");
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(files().hasDirectory("0:/dives"));
    EXPECT_FALSE(files().file("0:/dives/A.BIN"));

    // A directory the device lacks: nothing deleted, created, done.
    EXPECT_EQ(captured([] { return talvoEraseRndLogs(); }, &r), "Erasing RnD logs...Done.\n");
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(files().hasDirectory("0:/rndlogs"));

    files().addDirectory("0:/taevlog");
    files().setFile("0:/taevlog/E.BIN", pattern(3));
    // Every delete (sub 4) fails; the error line shows even in quiet mode.
    sim().setFaults(Sim::parseFaultScript("id=16 sub=4 error=failed"));
    quiet = 1;
    EXPECT_EQ(captured([] { return talvoEraseEventLogs(); }, &r), "Error: failed to remove all logs\n");
    EXPECT_EQ(r, -1);
}

TEST_F(TalvoFiles, EraseCommandsRefuseAnotherFamily)
{
    auto other = std::make_shared<MemoryDevice>("Kestiva");
    // With a device of another family, the erase fails before any delete request.
    makeCurrent(other);
    int r = 0;
    captured([] { return talvoEraseLogs(); }, &r);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(fileRequests(kDelete), 0u);
}

TEST_F(TalvoFiles, DownloadStreamsTheFileIntoTheWorkingDirectory)
{
    ScratchDir scratch;
    files().addDirectory("0:/dives");
    const Bytes big = pattern(150000, 9);
    files().setFile("0:/dives/BIG.BIN", big);
    bool ok = false;
    // The 150000 bytes arrive in scratch.path() under the last path component, and the device file
    // is closed once.
    EXPECT_EQ(captured([&] { return ok = talvoDownloadFile("0:/dives/BIG.BIN"); }),
              "[Read] 0:/dives/BIG.BIN size 150000\nDone. \n");
    EXPECT_TRUE(ok);
    EXPECT_EQ(readFile(scratch.path() / "BIG.BIN"), big);
    EXPECT_EQ(fileRequests(kClose), 1u);
}

TEST_F(TalvoFiles, DownloadFailuresReportAndLeaveAnEmptyHostFile)
{
    ScratchDir scratch;
    files().addDirectory("0:/dives");
    files().setFile("0:/dives/EMPTY.BIN", {});
    files().setFile("0:/dives/DATA.BIN", pattern(5000));
    bool ok = true;
    // An empty device file leaves an empty host file and a false result.
    EXPECT_EQ(captured([&] { return ok = talvoDownloadFile("0:/dives/EMPTY.BIN"); }),
              "Empty file: 0:/dives/EMPTY.BIN\n");
    EXPECT_FALSE(ok);
    EXPECT_TRUE(fs::exists(scratch.path() / "EMPTY.BIN"));
    EXPECT_EQ(fs::file_size(scratch.path() / "EMPTY.BIN"), 0u);

    // A device file that cannot be opened creates no host file.
    EXPECT_EQ(captured([&] { return ok = talvoDownloadFile("0:/dives/NONE.BIN"); }),
              "Failed to open device file for reading: 0:/dives/NONE.BIN\n");
    EXPECT_FALSE(fs::exists(scratch.path() / "NONE.BIN"));

    // Three read faults (sub 1) make the download fail; the host file stays at 0 bytes and the
    // device file is still closed once.
    sim().setFaults(Sim::parseFaultScript("id=16 sub=1 n=3 error=failed"));
    sim().clearRequests();
    EXPECT_EQ(captured([&] { return ok = talvoDownloadFile("0:/dives/DATA.BIN"); }),
              "[Read] 0:/dives/DATA.BIN size 5000\nFailed to read 0:/dives/DATA.BIN\n");
    EXPECT_FALSE(ok);
    EXPECT_EQ(fs::file_size(scratch.path() / "DATA.BIN"), 0u);
    EXPECT_EQ(fileRequests(kClose), 1u);
}

TEST_F(TalvoFiles, UploadSendsBlocksOf512Bytes)
{
    ScratchDir scratch;
    files().addDirectory("0:/up");
    struct Case {
        std::size_t size;
        std::size_t writes;
    };
    // The number of writes is the size divided by 512, rounded up: 0, 1, 2 and 3 for 0, 512, 513
    // and 1500 bytes. An empty file sends no write but is still closed.
    for (const Case c : {Case{0, 0}, Case{512, 1}, Case{513, 2}, Case{1500, 3}}) {
        const Bytes data = pattern(c.size, static_cast<std::uint32_t>(c.size));
        writeFile(scratch.path() / "in.bin", data);
        sim().clearRequests();
        bool ok = false;
        const std::string out = captured([&] { return ok = talvoUploadFile("in.bin", "0:/up/F.BIN"); });
        EXPECT_TRUE(ok) << c.size;
        EXPECT_EQ(out, "[CP] 0:/up/F.BIN\n\n");
        EXPECT_EQ(fileRequests(kWrite), c.writes) << c.size;
        EXPECT_EQ(fileRequests(kClose), 1u);
        ASSERT_TRUE(files().file("0:/up/F.BIN"));
        EXPECT_EQ(*files().file("0:/up/F.BIN"), data) << c.size;
    }
    // The upload fails for a missing host file and for a device directory that does not exist.
    EXPECT_FALSE(talvoUploadFile("missing.bin", "0:/up/G.BIN"));
    EXPECT_FALSE(talvoUploadFile("in.bin", "0:/nodir/G.BIN"));

    // in.bin still holds the 1500 bytes of the last case. Two write faults (sub 2) end the upload
    // with an error, and the file is still closed once.
    sim().setFaults(Sim::parseFaultScript("id=16 sub=2 n=2 error=failed"));
    sim().clearRequests();
    bool ok = true;
    EXPECT_EQ(captured([&] { return ok = talvoUploadFile("in.bin", "0:/up/H.BIN"); }),
              "[CP] 0:/up/H.BIN\nError.\n");
    EXPECT_FALSE(ok);
    EXPECT_EQ(fileRequests(kClose), 1u);
}

TEST_F(TalvoFiles, SyncMirrorsTheHostTreeAndKeepsExcludedPaths)
{
    ScratchDir scratch;
    makeTree();
    fs::create_directories(scratch.path() / "src/logs/deep");
    fs::create_directories(scratch.path() / "src/empty");
    const Bytes a = pattern(700, 1), b = pattern(512, 2), c = pattern(1, 3);
    writeFile(scratch.path() / "src/TOP.BIN", a);
    writeFile(scratch.path() / "src/logs/L1.BIN", b);
    writeFile(scratch.path() / "src/logs/deep/D.BIN", c);
    // The list is comma-separated; the empty item between the two commas is skipped, giving two
    // exclusions.
    rsyncExclude = "0:/keep,,0:/ROOT.TXT";
    int r = 1;
    quiet = 1;
    // With false, the sync also deletes device entries absent from the host; with true, as in the
    // next test, it keeps them.
    captured([] { return rsync("src", false); }, &r);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(excludedPaths.size(), 2u);
    EXPECT_TRUE(excludedPaths.count("0:/keep") && excludedPaths.count("0:/ROOT.TXT"));

    // The device tree now holds the host tree, the excluded paths, and nothing else.
    EXPECT_FALSE(files().hasDirectory("0:/dives"));
    // 0:/keep is excluded, so its whole subtree survives the sync.
    EXPECT_TRUE(files().hasDirectory("0:/keep/sub"));
    EXPECT_TRUE(files().file("0:/ROOT.TXT"));
    // An empty host directory is created on the device too.
    EXPECT_TRUE(files().hasDirectory("0:/empty"));
    EXPECT_TRUE(files().hasDirectory("0:/logs/deep"));
    EXPECT_EQ(files().file("0:/TOP.BIN"), a);
    EXPECT_EQ(files().file("0:/logs/L1.BIN"), b);
    EXPECT_EQ(files().file("0:/logs/deep/D.BIN"), c);

    // Compare the trees as listings: every host entry exists on the device under 0:/.
    for (const auto& e : fs::recursive_directory_iterator(scratch.path() / "src")) {
        // Paths relative to src become device paths under 0:/ with forward slashes.
        const std::string rel = "0:/" + fs::relative(e.path(), scratch.path() / "src").generic_string();
        if (e.is_directory())
            EXPECT_TRUE(files().hasDirectory(rel)) << rel;
        else
            EXPECT_EQ(files().file(rel), readFile(e.path())) << rel;
    }
}

TEST_F(TalvoFiles, SyncWithoutDeleteKeepsTheDeviceFilesAndAMissingHostDirectoryFails)
{
    ScratchDir scratch;
    makeTree();
    fs::create_directories(scratch.path() / "src");
    writeFile(scratch.path() / "src/NEW.BIN", pattern(3));
    int r = 1;
    const std::string out = captured([] { return rsync("src", true); }, &r);
    EXPECT_EQ(r, 0);
    // The sync names the absolute host directory, in quotes.
    EXPECT_TRUE(
        contains(out, "Syncing directory \"" + (scratch.path() / "src").string() + "\" to device...\n"));
    EXPECT_TRUE(contains(out, "[CP] 0:/NEW.BIN\n"));
    EXPECT_TRUE(files().file("0:/dives/A.BIN"));
    EXPECT_TRUE(files().file("0:/NEW.BIN"));

    quiet = 1;
    // A missing host directory fails before anything on the device is touched.
    EXPECT_EQ(captured([] { return rsync("nothere", false); }, &r),
              "Failed. directory '\"" + (scratch.path() / "nothere").string() + "\"' does not exist\n");
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(files().file("0:/dives/A.BIN")) << "nothing deleted";

    // The first failed upload ends the sync.
    sim().setFaults(Sim::parseFaultScript("id=16 sub=0 error=failed"));
    // Quiet is still set, so the sync that fails on its first upload prints nothing.
    EXPECT_EQ(captured([] { return rsync("src", true); }, &r), "");
    EXPECT_EQ(r, -1);
}

} // namespace talvo_files_test
