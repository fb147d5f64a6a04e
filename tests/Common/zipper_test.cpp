/*
 * Checks Zipper::Zipper, which adds files to a zip archive, by building real archives in a fresh
 * temporary directory and checking them with outside tools. SetUp installs a log callback that
 * gathers error-level lines into s_lines, so each test can assert which errors were logged and in
 * what order. TearDown removes the callback before deleting the directory. Archives are checked
 * with Python's zipfile through kListScript and with unzip -t, and a test skips those checks when
 * a tool is missing. Zipper::filetime is tested directly for the time stamp stored with each
 * entry.
 */
#include "Common/Zipper.h"

#include "Common/debug.h"

#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <minizip/zip.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{

// Guards s_lines between the log callback and errorLines.
std::mutex s_linesMutex;
std::vector<std::string> s_lines;

// Keeps only error-level lines, so the trace output enabled in SetUp does not fill s_lines.
bool captureLine(LogLevel level, const char* line)
{
    if (level == LOG_LEVEL_ERROR) {
        std::lock_guard<std::mutex> lock(s_linesMutex);
        s_lines.emplace_back(line);
    }
    return false;
}

using TestSupport::haveTool;
using TestSupport::runCommand;

// Lists an archive with Python's zipfile after testzip(): "OK" or "BAD <name>", then one line
// per entry: name|compress_type|Y-M-D h:m:s|size|sha256 of the content.
const char* kListScript = R"(
import sys, zipfile, hashlib
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    print('OK' if bad is None else 'BAD ' + bad)
    for i in z.infolist():
        d = '%04d-%02d-%02d %02d:%02d:%02d' % i.date_time
        print('%s|%d|%s|%d|%s' % (i.filename, i.compress_type, d, i.file_size, hashlib.sha256(z.read(i)).hexdigest()))
)";

class ZipperTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX in place, which is why the template is a writable
        // std::string and not a literal.
        std::string tmpl = (fs::temp_directory_path() / "zib-zipper-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        mDir = tmpl;
        std::ofstream(mDir / "list.py") << kListScript;
        {
            std::lock_guard<std::mutex> lock(s_linesMutex);
            s_lines.clear();
        }
        Vermila::setDebugLevel(LOG_LEVEL_TRACE);
        Vermila::setDebugLogCallback(captureLine);
    }
    void TearDown() override
    {
        // The callback is removed first so that nothing is captured after the test. The error_code
        // form of remove_all does not throw if cleanup fails.
        Vermila::setDebugLogCallback(nullptr);
        std::error_code ec;
        fs::remove_all(mDir, ec);
    }

    fs::path write(const fs::path& rel, const std::string& content, std::time_t mtime = 0)
    {
        const fs::path p = mDir / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        // utimes sets both access and modification time. A zero mtime keeps the time the write
        // gave the file.
        if (mtime) {
            const timeval tv[2] = {{mtime, 0}, {mtime, 0}};
            ::utimes(p.c_str(), tv);
        }
        return p;
    }

    // The lines of the list script, or empty when python3 is missing.
    std::vector<std::string> list(const fs::path& archive)
    {
        int rc = 0;
        // stderr is merged into the output, so a Python error appears in the failure message of
        // the exit-code check.
        const std::string out =
            runCommand("python3 " + (mDir / "list.py").string() + " " + archive.string() + " 2>&1", &rc);
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        EXPECT_EQ(rc, 0) << out;
        return lines;
    }

    void expectUnzipOk(const fs::path& archive)
    {
        if (!haveTool("unzip"))
            GTEST_SKIP() << "unzip not installed: the archive is not tested with it";
        int rc = 0;
        // unzip -t reads every entry and checks its CRC. A pass needs both exit 0 and the summary
        // line.
        const std::string out = runCommand("unzip -t " + archive.string() + " 2>&1", &rc);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_NE(out.find("No errors detected"), std::string::npos) << out;
    }

    static std::string sha256(const std::string& data)
    {
        char tmpl[] = "/tmp/zib-sha-XXXXXX";
        const int fd = ::mkstemp(tmpl);
        if (fd < 0)
            return {};
        ::close(fd);
        std::ofstream(tmpl, std::ios::binary) << data;
        // sha256sum prints the 64 hex digits first and then the file name, so the first 64
        // characters are the digest in the form the list script prints.
        const std::string out = runCommand(std::string("sha256sum ") + tmpl);
        ::unlink(tmpl);
        return out.substr(0, 64);
    }

    // The list script prints the date fields stored in the entry, so the expected stamp is the
    // file time broken down in local time with the same layout.
    static std::string localStamp(std::time_t t)
    {
        std::tm tm{};
        ::localtime_r(&t, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
        return buf;
    }

    std::vector<std::string> errorLines()
    {
        std::lock_guard<std::mutex> lock(s_linesMutex);
        return s_lines;
    }

    fs::path mDir;
};

bool endsWith(const std::string& s, const std::string& tail)
{
    // Returns false when tail is longer than s, so the unsigned subtraction below never wraps.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string bytes(std::size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        // A linear congruential step: the same n and seed always give the same bytes, so sizes and
        // hashes can be predicted.
        seed = seed * 1103515245u + 12345u;
        // Bits 16 to 23 of the state become the byte.
        s[i] = static_cast<char>(seed >> 16);
    }
    return s;
}

} // namespace

TEST_F(ZipperTest, TwoFilesFromTwoDirectoriesPassIndependentChecks)
{
    if (!haveTool("python3"))
        GTEST_SKIP() << "python3 not available";
    const std::time_t t1 = 1623764722; // even seconds: DOS times have 2-second steps
    const std::time_t t2 = 1700000000;
    const std::string c1 = "first file\n";
    const std::string c2 = bytes(40000, 7); // more than two copy buffers
    const fs::path f1 = write("a/one.txt", c1, t1);
    const fs::path f2 = write("b/sub/two.bin", c2, t2);
    const fs::path archive = mDir / "out.zip";

    Zipper::Zipper z(archive.string());
    EXPECT_EQ(z.addFileToArchive(f1.string()), 0);
    EXPECT_EQ(z.addFileToArchive(f2.string()), 0);
    EXPECT_EQ(z.getStatus(), 0);
    EXPECT_TRUE(errorLines().empty());

    expectUnzipOk(archive);
    const auto lines = list(archive);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "OK");
    // compress_type 8 is deflate. Entries keep only the file name, so a/one.txt is stored as
    // one.txt.
    EXPECT_EQ(lines[1], "one.txt|8|" + localStamp(t1) + "|" + std::to_string(c1.size()) + "|" + sha256(c1));
    EXPECT_EQ(lines[2], "two.bin|8|" + localStamp(t2) + "|40000|" + sha256(c2));
}

TEST_F(ZipperTest, AddsToAnExistingArchiveAndHandlesBufferBoundary)
{
    if (!haveTool("python3"))
        GTEST_SKIP() << "python3 not available";
    const fs::path archive = mDir / "existing.zip";
    int rc = 0;
    // Python writes an archive that already holds one stored entry (method 0), to check that
    // Zipper appends to it instead of replacing it.
    runCommand("python3 -c \"import zipfile; z=zipfile.ZipFile('" + archive.string() +
                   "','w'); z.writestr(zipfile.ZipInfo('old.txt',(2020,1,2,3,4,6)),'older'); z.close()\"",
               &rc);
    ASSERT_EQ(rc, 0);
    // A size of exactly 16384 bytes tests the boundary case named by the test.
    const std::string exact = bytes(16384, 3);
    const fs::path f = write("exact.bin", exact, 1600000000);
    Zipper::Zipper z(archive.string());
    EXPECT_EQ(z.addFileToArchive(f.string()), 0);

    expectUnzipOk(archive);
    const auto lines = list(archive);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "OK");
    // The first 31 characters cover the name, method, stamp and the size 5. The old entry's hash
    // is not compared.
    EXPECT_EQ(lines[1].substr(0, 31), "old.txt|0|2020-01-02 03:04:06|5");
    EXPECT_EQ(lines[2], "exact.bin|8|" + localStamp(1600000000) + "|16384|" + sha256(exact));
}

TEST_F(ZipperTest, MissingFileLeavesEmptyEntryAndStickyStatus)
{
    const fs::path archive = mDir / "m.zip";
    const std::string missing = (mDir / "nope" / "gone.log").string();
    Zipper::Zipper z(archive.string());
    // A file that cannot be opened still gets an entry with no content, and the add returns -1
    // with one error logged.
    EXPECT_EQ(z.addFileToArchive(missing), -1);
    const auto errors = errorLines();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(endsWith(errors[0], "error in opening " + missing + " for reading")) << errors[0];

    const fs::path ok = write("fine.txt", "fine", 1600000000);
    EXPECT_EQ(z.addFileToArchive(ok.string()), -1) << "a later success does not clear the status";
    // setStatus returns the resulting status: 0 does not clear the -1, while -7 replaces it.
    EXPECT_EQ(z.setStatus(0), -1);
    EXPECT_EQ(z.setStatus(-7), -7);

    // The missing file's entry carries time 0 in local time.
    tm_zip date{};
    unsigned long dos = 12345;
    // For a file that cannot be read, filetime returns 0 and fills date from time 0 in local time.
    // The DOS value keeps its sentinel 12345.
    EXPECT_EQ(Zipper::filetime(missing.c_str(), &date, &dos), 0u);
    EXPECT_EQ(dos, 12345u) << "the DOS date is left alone";
    std::time_t zero = 0;
    std::tm epoch{};
    ::localtime_r(&zero, &epoch);
    EXPECT_EQ(date.tm_year, static_cast<unsigned>(epoch.tm_year));
    EXPECT_EQ(date.tm_mon, static_cast<unsigned>(epoch.tm_mon));
    EXPECT_EQ(date.tm_mday, static_cast<unsigned>(epoch.tm_mday));
    EXPECT_EQ(date.tm_hour, static_cast<unsigned>(epoch.tm_hour));
    EXPECT_EQ(Zipper::filetime("-", &date, &dos), 0u);

    if (!haveTool("python3"))
        GTEST_SKIP() << "python3 not available: the archive's entries are not checked";
    const auto lines = list(archive);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "OK");
    EXPECT_EQ(lines[1].substr(0, 10), "gone.log|8");
    // Size 0 and the hash of empty content show that the missing file's entry was written with no
    // data.
    EXPECT_TRUE(endsWith(lines[1], "|0|" + sha256(""))) << lines[1];
    EXPECT_EQ(lines[2].substr(0, 10), "fine.txt|8");
}

TEST_F(ZipperTest, ArchiveInMissingDirectoryLogsThreeErrors)
{
    const fs::path archive = mDir / "no-such-dir" / "x.zip";
    const fs::path f = write("data.txt", "data");
    Zipper::Zipper z(archive.string());
    // When the archive cannot be created, the add returns -102 and logs the failed archive open,
    // the failed entry open and the failed close, in that order.
    EXPECT_EQ(z.addFileToArchive(f.string()), -102);
    const auto errors = errorLines();
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_TRUE(endsWith(errors[0], "Error opening/creating zip file: " + archive.string() + ". mode=0"))
        << errors[0];
    EXPECT_TRUE(endsWith(errors[1], "error in opening " + f.string() + " in zipfile")) << errors[1];
    EXPECT_TRUE(endsWith(errors[2], "error in closing " + archive.string())) << errors[2];
    EXPECT_FALSE(fs::exists(archive));
}

TEST_F(ZipperTest, ReadErrorOfInputIsReported)
{
    // A directory opens with fopen but every read fails (EISDIR): the add must not pass for
    // a success with an empty entry.
    fs::create_directory(mDir / "adir");
    const fs::path archive = mDir / "r.zip";
    Zipper::Zipper z(archive.string());
    EXPECT_EQ(z.addFileToArchive((mDir / "adir").string()), -1);
    const auto errors = errorLines();
    ASSERT_FALSE(errors.empty());
    // The first error must name the failed read, and the archive written so far must still pass
    // unzip.
    EXPECT_TRUE(endsWith(errors[0], "error in reading " + (mDir / "adir").string())) << errors[0];
    expectUnzipOk(archive);
}

TEST_F(ZipperTest, FailedArchiveCloseIsReported)
{
    const std::string content = bytes(3000, 11);
    const fs::path f = write("payload.bin", content);

    // Learn where the central directory starts for this very entry.
    const fs::path probe = mDir / "probe.zip";
    // The same file gives the same local header and compressed data in either archive, so the
    // offset measured here holds for full.zip.
    ASSERT_EQ(Zipper::Zipper(probe.string()).addFileToArchive(f.string()), 0);
    std::string zip = TestSupport::readFileText(probe);
    ASSERT_GT(zip.size(), 22u);
    // Without an archive comment, the end-of-central-directory record is the last 22 bytes. Its
    // bytes 16 to 19 hold the central directory's offset, little-endian.
    const auto* eocd = reinterpret_cast<const unsigned char*>(zip.data() + zip.size() - 22);
    const unsigned long cdOffset =
        eocd[16] | (eocd[17] << 8) | (eocd[18] << 16) | (static_cast<unsigned long>(eocd[19]) << 24);
    ASSERT_LT(cdOffset, zip.size());

    // Entry data fits under the file-size limit, the central directory does not: only the
    // final close of the archive can fail.
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // Going past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process. Ignoring the
    // signal makes the write fail with an error instead.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old;
    lim.rlim_cur = cdOffset + 4;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    const fs::path archive = mDir / "full.zip";
    Zipper::Zipper z(archive.string());
    const int status = z.addFileToArchive(f.string());
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_NE(status, 0) << "an archive without its central directory is a failed add";
    const auto errors = errorLines();
    ASSERT_EQ(errors.size(), 1u) << "only the close of the archive failed";
    EXPECT_TRUE(endsWith(errors.back(), "error in closing " + archive.string())) << errors.back();
}

TEST_F(ZipperTest, LongPathsGetTheirOwnTime)
{
    // More than 255 characters: the time must come from this file, not a cut-off path.
    fs::path deep = mDir;
    // Six 50-character directory names push the path past 300 characters.
    for (int i = 0; i < 6; ++i)
        deep /= std::string(50, static_cast<char>('a' + i));
    const fs::path f = deep / "file.txt";
    fs::create_directories(deep);
    std::ofstream(f) << "x";
    const std::time_t t = 1500000000;
    const timeval tv[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimes(f.c_str(), tv), 0);
    ASSERT_GT(f.string().size(), 300u);
    tm_zip date{};
    // A null DOS pointer is accepted here. filetime returns 1 for this readable file, against 0
    // for the missing one earlier.
    EXPECT_EQ(Zipper::filetime(f.c_str(), &date, nullptr), 1u);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    EXPECT_EQ(date.tm_year, static_cast<unsigned>(tm.tm_year));
    EXPECT_EQ(date.tm_min, static_cast<unsigned>(tm.tm_min));
    EXPECT_EQ(date.tm_sec, static_cast<unsigned>(tm.tm_sec));
    // A trailing '/' is dropped.
    EXPECT_EQ(Zipper::filetime((deep.string() + "/").c_str(), &date, nullptr), 1u);
}

TEST_F(ZipperTest, DirectoryAddsTopLevelRegularFilesOnly)
{
    const fs::path archive = mDir / "d.zip";
    Zipper::Zipper z(archive.string());
    // A missing path and a regular file both return true and create no archive.
    EXPECT_TRUE(z.addDirectoryToArchive((mDir / "missing").string()));
    const fs::path plain = write("plain.txt", "p");
    EXPECT_TRUE(z.addDirectoryToArchive(plain.string()));
    EXPECT_FALSE(fs::exists(archive)) << "nothing added";

    write("logs/a.log", "a");
    write("logs/b.log", "b");
    write("logs/nested/c.log", "c");
    // The symlink to a regular file is added, while the file in nested is not, because only the
    // top level is read.
    fs::create_symlink(plain, mDir / "logs" / "link.txt");
    EXPECT_TRUE(z.addDirectoryToArchive((mDir / "logs").string()));
    EXPECT_EQ(z.getStatus(), 0);
    if (!haveTool("python3"))
        GTEST_SKIP() << "python3 not available: the archive's entries are not checked";
    auto lines = list(archive);
    ASSERT_EQ(lines.size(), 4u);
    std::vector<std::string> names;
    for (std::size_t i = 1; i < lines.size(); ++i)
        names.push_back(lines[i].substr(0, lines[i].find('|')));
    // Directory order is unspecified, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.log", "b.log", "link.txt"}));
}

TEST_F(ZipperTest, DirectoryStopsAtFirstFailedAdd)
{
    // Three links to files outside; the second in listing order is made unreadable by pointing
    // its target at /proc/self/mem (a regular file whose read at offset 0 fails, even for root).
    if (!fs::exists("/proc/self/mem"))
        GTEST_SKIP() << "no /proc";
    const fs::path dir = mDir / "logs";
    fs::create_directory(dir);
    for (const char* n : {"x1", "x2", "x3"}) {
        write(std::string("targets/") + n, n);
        fs::create_symlink(mDir / "targets" / n, dir / (std::string(n) + ".log"));
    }
    std::vector<fs::path> order;
    // The listing order is taken before any change, and the test relies on the add meeting the
    // links in this same order.
    for (const auto& e : fs::directory_iterator(dir))
        order.push_back(e.path());
    ASSERT_EQ(order.size(), 3u);
    // The links point to absolute targets, so read_symlink gives the path of the file to replace.
    const fs::path badTarget = fs::read_symlink(order[1]);
    fs::remove(badTarget);
    fs::create_symlink("/proc/self/mem", badTarget);

    const fs::path archive = mDir / "stop.zip";
    Zipper::Zipper z(archive.string());
    EXPECT_FALSE(z.addDirectoryToArchive(dir.string()));
    const auto errors = errorLines();
    ASSERT_FALSE(errors.empty());
    EXPECT_TRUE(endsWith(errors.back(),
                         "TuvaroDeviceServiceImplementation::addDirectoryToArchive: can not add log file " +
                             order[1].string()))
        << errors.back();
    if (!haveTool("python3"))
        GTEST_SKIP() << "python3 not available: the archive's entries are not checked";
    const auto lines = list(archive);
    ASSERT_EQ(lines.size(), 3u) << "the third file is not added";
    EXPECT_EQ(lines[1].substr(0, lines[1].find('|')), order[0].filename().string());
    // The failed second file still gets an entry, as the missing file did earlier, and the third
    // file is never reached.
    EXPECT_EQ(lines[2].substr(0, lines[2].find('|')), order[1].filename().string());

    // A writer whose status is already non-zero adds the first file and then stops.
    Zipper::Zipper sticky((mDir / "sticky.zip").string());
    // A preset status makes even a good file count as failed, so the add stops after the first
    // file.
    sticky.setStatus(-1);
    fs::remove(badTarget);
    // write takes a path relative to mDir, hence lexically_relative. The bad link is replaced by a
    // regular file, so only the status can stop the add.
    write(badTarget.lexically_relative(mDir), "fixed");
    EXPECT_FALSE(sticky.addDirectoryToArchive(dir.string()));
    const auto stickyLines = list(mDir / "sticky.zip");
    ASSERT_EQ(stickyLines.size(), 2u);
    EXPECT_EQ(stickyLines[1].substr(0, stickyLines[1].find('|')), order[0].filename().string());
}
