#include "Common/AtomicFile.h"

#include "tests/FailingSyscall.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using Util::AtomicFile;
using Util::AtomicFileError;

namespace
{

class AtomicFileTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::string tmpl = (fs::temp_directory_path() / "zib-atomic-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        mDir = tmpl;
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(mDir, ec);
    }

    static std::string slurp(const fs::path& p)
    {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Number of entries in the directory: a leftover temporary file shows up here.
    std::size_t entries() const
    {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(mDir), fs::directory_iterator()));
    }

    fs::path mDir;
};

// Lowers the file-size limit so writes fail with EFBIG, as on a full disk, and restores it.
class FileSizeLimit
{
  public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &mOld);
        mOldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit r = mOld;
        r.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &r);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &mOld);
        std::signal(SIGXFSZ, mOldHandler);
    }

  private:
    rlimit mOld{};
    void (*mOldHandler)(int);
};

} // namespace

TEST_F(AtomicFileTest, ReplacesContentAndKeepsMode)
{
    const fs::path target = mDir / "library.xml";
    Util::writeFileAtomically(target, std::string_view("old"));
    ::chmod(target.c_str(), 0640);

    AtomicFile f(target);
    EXPECT_EQ(f.tempPath().parent_path(), mDir) << "the temporary file sits next to the target";
    f.write(std::string_view("new "));
    f.stream() << "content " << 42;
    EXPECT_EQ(slurp(target), "old") << "nothing visible before commit";
    f.commit();
    EXPECT_TRUE(f.committed());
    EXPECT_EQ(slurp(target), "new content 42");
    EXPECT_FALSE(fs::exists(f.tempPath()));
    EXPECT_EQ(entries(), 1u);
    struct stat st {
    };
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(AtomicFileTest, ExplicitModeForNewFile)
{
    const fs::path target = mDir / "tuvaroapp.log";
    Util::writeFileAtomically(target, std::string_view("x"), 0600);
    struct stat st {
    };
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(AtomicFileTest, WriteFailureLeavesOldFileIntact)
{
    const fs::path target = mDir / "dump.bin";
    Util::writeFileAtomically(target, std::string_view("precious"));
    const std::string big(256 * 1024, 'z');
    {
        FileSizeLimit limit(64 * 1024);
        // Through write(): the error is reported at once or, at the latest, by commit().
        try {
            AtomicFile f(target);
            f.write(big);
            f.commit();
            ADD_FAILURE() << "no error reported";
        } catch (const AtomicFileError& e) {
            EXPECT_NE(std::string(e.what()).find("File too large"), std::string::npos) << e.what();
        }
        EXPECT_EQ(slurp(target), "precious");
        EXPECT_EQ(entries(), 1u) << "no temporary file left behind";

        // Through the stream: the error surfaces in commit().
        AtomicFile g(target);
        g.stream() << big;
        EXPECT_THROW(g.commit(), AtomicFileError);
        EXPECT_FALSE(g.committed());
        EXPECT_EQ(slurp(target), "precious");
        EXPECT_EQ(entries(), 1u);
    }
    // The writer that failed through the helper also reports it.
    {
        FileSizeLimit limit(1024);
        EXPECT_THROW(Util::writeFileAtomically(target, std::string_view(big)), AtomicFileError);
    }
    EXPECT_EQ(slurp(target), "precious");
}

TEST_F(AtomicFileTest, AbandonedWriteLeavesNothing)
{
    const fs::path target = mDir / "index.xml";
    Util::writeFileAtomically(target, std::string_view("v1"));
    try {
        AtomicFile f(target);
        f.write(std::string_view("half of v2"));
        throw std::runtime_error("producer failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(slurp(target), "v1");
    EXPECT_EQ(entries(), 1u);

    AtomicFile g(target);
    g.write(std::string_view("v3"));
    g.discard();
    EXPECT_THROW(g.commit(), AtomicFileError);
    EXPECT_EQ(slurp(target), "v1");
    EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFileTest, ErrorsAreReported)
{
    EXPECT_THROW(AtomicFile(mDir / "missing-dir" / "f"), AtomicFileError);
    EXPECT_THROW(AtomicFile(mDir / ".."), AtomicFileError);

    // A directory where the file should go: the rename fails and the directory stays.
    fs::create_directory(mDir / "occupied");
    std::ofstream(mDir / "occupied" / "keep") << "k";
    AtomicFile f(mDir / "occupied");
    f.write(std::string_view("data"));
    EXPECT_THROW(f.commit(), AtomicFileError);
    EXPECT_TRUE(fs::is_directory(mDir / "occupied"));
    EXPECT_EQ(entries(), 1u);
}

// A new file without an asked mode gets 0666 minus the umask, in both modes of durability.
TEST_F(AtomicFileTest, NewFileGetsTheModeTheUmaskLeaves)
{
    const struct {
        mode_t umask, mode;
    } cases[] = {{022, 0644}, {027, 0640}, {0, 0666}, {077, 0600}};
    for (const auto& c : cases) {
        for (const auto durability : {Util::Durability::Sync, Util::Durability::Deferred}) {
            SCOPED_TRACE(c.umask);
            const fs::path target = mDir / "new.txt";
            fs::remove(target);
            const mode_t old = ::umask(c.umask);
            {
                AtomicFile f(target, std::nullopt, durability);
                f.write(std::string_view("x"));
                f.commit();
            }
            ::umask(old);
            struct stat st {
            };
            ASSERT_EQ(::stat(target.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, c.mode);
        }
    }
}

TEST_F(AtomicFileTest, ReplacesSymlinkNotItsTarget)
{
    const fs::path outside = mDir / "outside.txt";
    Util::writeFileAtomically(outside, std::string_view("untouched"));
    fs::create_symlink(outside, mDir / "link.txt");
    Util::writeFileAtomically(mDir / "link.txt", std::string_view("new"));
    EXPECT_EQ(slurp(outside), "untouched");
    EXPECT_FALSE(fs::is_symlink(mDir / "link.txt"));
    EXPECT_EQ(slurp(mDir / "link.txt"), "new");
}

TEST_F(AtomicFileTest, VeryLongNameUsesShortTemporaryName)
{
    const fs::path target = mDir / std::string(250, 'n');
    Util::writeFileAtomically(target, std::string_view("ok"));
    EXPECT_EQ(slurp(target), "ok");
    EXPECT_EQ(entries(), 1u);
}

// A deferred writer gives up only the fsyncs: nothing shows under the target name before
// commit(), even once more than the buffer has reached the temporary file; the mode of the file
// replaced is kept; a link is replaced, not its target; a failed write leaves the old file and no
// temporary file.
TEST_F(AtomicFileTest, DeferredWriterStillReplacesAtomically)
{
    const fs::path target = mDir / "a.bin";
    Util::writeFileAtomically(target, std::string_view("old"));
    ::chmod(target.c_str(), 0640);
    const std::string content(100000, 'x');
    {
        AtomicFile f(target, std::nullopt, Util::Durability::Deferred);
        f.write(content);
        EXPECT_EQ(slurp(target), "old");
        EXPECT_GE(fs::file_size(f.tempPath()), 65536u);
        f.commit();
        EXPECT_FALSE(fs::exists(f.tempPath()));
    }
    EXPECT_EQ(slurp(target), content);
    struct stat st {
    };
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    const fs::path outside = mDir / "outside.txt";
    Util::writeFileAtomically(outside, std::string_view("untouched"));
    fs::create_symlink(outside, mDir / "link.txt");
    {
        AtomicFile f(mDir / "link.txt", std::nullopt, Util::Durability::Deferred);
        f.write(std::string_view("new"));
        f.commit();
    }
    EXPECT_EQ(slurp(outside), "untouched");
    EXPECT_FALSE(fs::is_symlink(mDir / "link.txt"));
    EXPECT_EQ(slurp(mDir / "link.txt"), "new");

    {
        FileSizeLimit limit(64 * 1024);
        AtomicFile f(target, std::nullopt, Util::Durability::Deferred);
        EXPECT_THROW(
            {
                f.write(std::string(256 * 1024, 'z'));
                f.commit();
            },
            AtomicFileError);
    }
    EXPECT_EQ(slurp(target), content);
    EXPECT_EQ(entries(), 3u) << "no temporary file left behind";
}

// A writer of a new name shows nothing before commit(), when the file appears whole with the
// mode asked for or the one the umask leaves; a dropped writer and a failed write leave nothing.
// A name that comes while the file is written is replaced as a temporary file replaces it: a
// file keeps its mode, a link is replaced and not followed, and a directory stays and fails the
// commit; no temporary file is left.
TEST_F(AtomicFileTest, WriterOfANewNameShowsNothingBeforeCommit)
{
    using Util::Durability;
    using Util::Placement;
    const fs::path target = mDir / "new.bin";
    const std::string content(100000, 'x');
    for (const auto durability : {Durability::Sync, Durability::Deferred}) {
        SCOPED_TRACE(durability == Durability::Sync ? "sync" : "deferred");
        {
            const mode_t old = ::umask(027);
            AtomicFile f(target, std::nullopt, durability, Placement::NewName);
            ::umask(old);
            f.write(content);
            EXPECT_EQ(entries(), 0u) << "visible before commit";
            f.commit();
        }
        EXPECT_EQ(slurp(target), content);
        struct stat st {
        };
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(entries(), 1u);
        fs::remove(target);
        {
            AtomicFile f(target, 0600, durability, Placement::NewName);
            f.write(std::string_view("m"));
            f.commit();
        }
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        fs::remove(target);

        {
            AtomicFile f(target, std::nullopt, durability, Placement::NewName);
            f.write(content);
        }
        EXPECT_EQ(entries(), 0u) << "a dropped writer leaves nothing";
        {
            FileSizeLimit limit(64 * 1024);
            AtomicFile f(target, std::nullopt, durability, Placement::NewName);
            EXPECT_THROW(
                {
                    f.write(std::string(256 * 1024, 'z'));
                    f.commit();
                },
                AtomicFileError);
        }
        EXPECT_EQ(entries(), 0u) << "a failed write leaves nothing";
    }

    Util::writeFileAtomically(mDir / "outside.txt", std::string_view("untouched"));
    const struct {
        const char* name;
        std::function<void(const fs::path&)> make; // the name, while the file is written
        bool commits;
    } cases[] = {
        {"file.txt",
         [](const fs::path& p) {
             Util::writeFileAtomically(p, std::string_view("old"));
             ::chmod(p.c_str(), 0604);
         },
         true},
        {"link.txt", [this](const fs::path& p) { fs::create_symlink(mDir / "outside.txt", p); }, true},
        {"dangling.txt", [this](const fs::path& p) { fs::create_symlink(mDir / "nowhere.txt", p); }, true},
        {"dir", [](const fs::path& p) { fs::create_directory(p); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = mDir / c.name;
        AtomicFile f(path, std::nullopt, Durability::Deferred, Placement::NewName);
        f.write(std::string_view("new"));
        c.make(path);
        if (c.commits) {
            f.commit();
            EXPECT_FALSE(fs::is_symlink(path));
            EXPECT_EQ(slurp(path), "new");
        } else {
            EXPECT_THROW(f.commit(), AtomicFileError);
            EXPECT_TRUE(fs::is_directory(path));
        }
    }
    struct stat st {
    };
    ASSERT_EQ(::stat((mDir / "file.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(slurp(mDir / "outside.txt"), "untouched");
    EXPECT_FALSE(fs::exists(mDir / "nowhere.txt"));
    EXPECT_EQ(entries(), 5u) << "no temporary file left behind";
    EXPECT_THROW(
        AtomicFile(mDir / "missing-dir" / "f", std::nullopt, Durability::Deferred, Placement::NewName),
        AtomicFileError);
}

// What each mode does about durability, seen through system calls that fail: the default writer
// fsyncs before the rename (the error is reported and the target left as it was), the deferred
// one does not call it, and what it does to start the write-back early is only a hint.
// syncFileSystem reports what syncfs reports.
TEST_F(AtomicFileTest, DefaultWriterFsyncsDeferredWriterLeavesTheFlushToItsCaller)
{
    const fs::path target = mDir / "a.bin";
    const struct {
        Util::Durability durability;
        int result; // 1: commit() failed naming fsync
        std::string after;
    } cases[] = {{Util::Durability::Sync, 1, "old"}, {Util::Durability::Deferred, 0, "new"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        Util::writeFileAtomically(target, std::string_view("old"));
        const auto result = TestSupport::runWithFailingSyscall(SYS_fsync, EIO, [&] {
            try {
                AtomicFile f(target, std::nullopt, c.durability);
                f.write(std::string_view("new"));
                f.commit();
                return 0;
            } catch (const AtomicFileError& e) {
                return std::string(e.what()).find("AtomicFile: fsync ") == 0 ? 1 : 2;
            }
        });
        if (!result)
            GTEST_SKIP() << "seccomp filters are not available";
        EXPECT_EQ(*result, c.result);
        EXPECT_EQ(slurp(target), c.after);
        EXPECT_EQ(entries(), 1u);
    }

    // The write-back that a deferred writer starts for a large file is only a hint.
    const auto hinted = TestSupport::runWithFailingSyscall(SYS_sync_file_range, EIO, [&] {
        try {
            AtomicFile f(target, std::nullopt, Util::Durability::Deferred);
            f.write(std::string(300 * 1024, 'h'));
            f.commit();
            return 0;
        } catch (const AtomicFileError&) {
            return 1;
        }
    });
    ASSERT_TRUE(hinted.has_value());
    EXPECT_EQ(*hinted, 0);
    EXPECT_EQ(fs::file_size(target), 300u * 1024);

    EXPECT_NO_THROW(Util::syncFileSystem(mDir));
    const auto failed = TestSupport::runWithFailingSyscall(SYS_syncfs, EIO, [&] {
        try {
            Util::syncFileSystem(mDir);
            return 0;
        } catch (const AtomicFileError& e) {
            return std::string(e.what()) == "AtomicFile: syncfs " + mDir.string() + ": Input/output error"
                       ? 1
                       : 2;
        }
    });
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(*failed, 1);
    try {
        Util::syncFileSystem(mDir / "missing");
        ADD_FAILURE() << "no error reported";
    } catch (const AtomicFileError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "AtomicFile: syncfs " + (mDir / "missing").string() + ": No such file or directory");
    }
}
