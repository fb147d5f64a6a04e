// FileDownloader and StringDownloader against the local test server.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include <csignal>
#include <sys/resource.h>

#include "REST/FileDownloader.h"
#include "REST/StringDownloader.h"
#include "REST/WebConnection.h"
#include "RestTestSupport.h"

using namespace zibtest;
namespace fs = std::filesystem;
namespace errc = boost::system::errc;

namespace
{

class DownloaderTest : public RestTest
{
  protected:
    void SetUp() override
    {
        RestTest::SetUp();
        // Skips the temporary directory when the base setup skipped the test or failed.
        if (IsSkipped() || HasFatalFailure())
            return;
        // mkdtemp replaces the X's in place, so the template must be a writable array.
        char templ[] = "/tmp/zib-rest-dl-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        dir = templ;
        target = dir / "sgee.7d";
    }
    void TearDown() override
    {
        // The error_code overload keeps cleanup from throwing in TearDown.
        std::error_code ec;
        if (!dir.empty())
            fs::remove_all(dir, ec);
        RestTest::TearDown();
    }
    static std::string read(const fs::path& p)
    {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Known contents that every failed download must leave in place.
    void writeGoodFile() { std::ofstream(target, std::ios::binary) << "GOOD DATA"; }
    // Only the target may be left in the directory: no temporary file survives a download.
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir))
            names.push_back(e.path().filename().string());
        return names;
    }

    fs::path dir;
    fs::path target;
};

} // namespace

TEST_F(DownloaderTest, WholeOkDownloadReplacesTheTarget)
{
    writeGoodFile();
    Vivoda::FileDownloader dl(server->base() + "/bytes/100000", target);
    EXPECT_EQ(dl.getUrl(), server->base() + "/bytes/100000");
    ASSERT_TRUE(dl.download());
    const std::string body = read(target);
    ASSERT_EQ(body.size(), 100000u);
    for (std::size_t i = 0; i < body.size(); ++i)
        ASSERT_EQ(static_cast<unsigned char>(body[i]), i % 251);
    // Only the target remains, which shows that no temporary file was left.
    EXPECT_EQ(entries(), std::vector<std::string>{"sgee.7d"});
}

TEST_F(DownloaderTest, FailuresNeverReplaceAGoodFile)
{
    struct Case {
        const char* why;
        std::string url;
    };
    const std::vector<Case> cases = {
        {"error page", server->base() + "/status/404?body=not%20here"},
        {"server error with a body", server->base() + "/status/500?body=oops"},
        {"close in the middle", server->base() + "/close_mid"},
        {"refused", "http://127.0.0.1:" + std::to_string(unusedPort()) + "/x"},
        {"invalid url", "not a url"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Rewritten for each case, so each one starts from the same good contents.
        writeGoodFile();
        Vivoda::FileDownloader dl(c.url, target);
        EXPECT_FALSE(dl.download());
        EXPECT_EQ(read(target), "GOOD DATA");
        EXPECT_EQ(entries(), std::vector<std::string>{"sgee.7d"});
    }
}

TEST_F(DownloaderTest, EmptyOkAnswerLeavesTheTargetAsItWas)
{
    // An empty 200 answer counts as success but never creates the target.
    Vivoda::FileDownloader absent(server->base() + "/empty", target);
    EXPECT_TRUE(absent.download());
    EXPECT_FALSE(fs::exists(target));
    writeGoodFile();
    Vivoda::FileDownloader present(server->base() + "/empty", target);
    // When the target exists, an empty 200 answer leaves its contents untouched.
    EXPECT_TRUE(present.download());
    EXPECT_EQ(read(target), "GOOD DATA");
}

TEST_F(DownloaderTest, TargetThatCannotBeWrittenIsAFailure)
{
    Vivoda::FileDownloader missingDir(server->base() + "/bytes/10", dir / "no-such-dir" / "file");
    EXPECT_FALSE(missingDir.download());
    // A missing parent directory is not created.
    EXPECT_FALSE(fs::exists(dir / "no-such-dir"));

    fs::create_directory(dir / "adir");
    Vivoda::FileDownloader ontoDirectory(server->base() + "/bytes/10", dir / "adir");
    EXPECT_FALSE(ontoDirectory.download());
    EXPECT_TRUE(fs::is_directory(dir / "adir"));
    // The directory stays a directory, and no temporary file is left beside it.
    EXPECT_EQ(entries().size(), 1u);
}

TEST_F(DownloaderTest, FullDiskNeverLeavesHalfAFile)
{
    // Writes past 64 KiB fail with EFBIG, as they would on a full disk.
    writeGoodFile();
    ::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limits are set alike, so the limit holds for the rest of this process.
    rlimit limit{64 * 1024, 64 * 1024};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    Vivoda::FileDownloader dl(server->base() + "/bytes/1000000", target);
    EXPECT_FALSE(dl.download());
    EXPECT_EQ(read(target), "GOOD DATA");
    EXPECT_EQ(entries(), std::vector<std::string>{"sgee.7d"});
}

TEST_F(DownloaderTest, AssignmentReusesADownloaderForAnotherUrlAndTarget)
{
    Vivoda::FileDownloader dl(server->base() + "/status/200?body=first", target);
    ASSERT_TRUE(dl.download());
    // Assignment points the downloader at a new URL and target; the first target keeps "first".
    dl = Vivoda::FileDownloader(server->base() + "/status/200?body=second", dir / "glonass.7d");
    EXPECT_EQ(dl.getUrl(), server->base() + "/status/200?body=second");
    ASSERT_TRUE(dl.download());
    EXPECT_EQ(read(target), "first");
    EXPECT_EQ(read(dir / "glonass.7d"), "second");
}

TEST_F(DownloaderTest, StringDownloaderReturnsTheBodyOrThrows)
{
    // The server decodes %0A, so the returned body ends in a newline.
    EXPECT_EQ(Vivoda::StringDownloader(server->base() + "/status/200?body=2.7.36%0A").download(), "2.7.36\n");
    EXPECT_EQ(Vivoda::StringDownloader(server->base() + "/empty").download(), "");

    Vivoda::StringDownloader notFound(server->base() + "/status/404?body=page");
    auto e = expectFailure([&] { notFound.download(); });
    EXPECT_TRUE(isHttp(e.what(), 404));

    Vivoda::StringDownloader refused("http://127.0.0.1:" + std::to_string(unusedPort()) + "/v");
    e = expectFailure([&] { refused.download(); });
    EXPECT_TRUE(isCondition(e.what(), errc::connection_refused));

    // A body beyond any sensible text is refused instead of filling the memory.
    Vivoda::StringDownloader huge(server->base() + "/bytes/" + std::to_string(80 << 20));
    e = expectFailure([&] { huge.download(); });
    EXPECT_TRUE(isCondition(e.what(), errc::file_too_large));

    // A second download starts from an empty buffer.
    Vivoda::StringDownloader twice(server->base() + "/status/200?body=abc");
    // The same downloader run again returns "abc", not "abcabc".
    EXPECT_EQ(twice.download(), "abc");
    EXPECT_EQ(twice.download(), "abc");
}

// A download over the configured cap fails, and neither the target nor a partial file changes.
TEST_F(DownloaderTest, DownloadOverTheCapFailsAndLeavesNoFile)
{
    // With no provider set, the cap is the default.
    EXPECT_EQ(Vivoda::FileDownloader::maxBytes(), Vivoda::FileDownloader::kDefaultMaxBytes);
    Vivoda::FileDownloader::setMaxBytesProvider([] { return std::optional<std::uint64_t>(50000); });
    writeGoodFile();
    Vivoda::FileDownloader over(server->base() + "/bytes/100000", target);
    EXPECT_FALSE(over.download());
    EXPECT_EQ(read(target), "GOOD DATA");
    EXPECT_EQ(entries(), std::vector<std::string>{"sgee.7d"});

    // A body of exactly the cap is accepted, so the cap is inclusive.
    Vivoda::FileDownloader atCap(server->base() + "/bytes/50000", target);
    EXPECT_TRUE(atCap.download());
    EXPECT_EQ(fs::file_size(target), 50000u);
    // A null provider brings back the default cap for the tests that follow.
    Vivoda::FileDownloader::setMaxBytesProvider(nullptr);
    EXPECT_EQ(Vivoda::FileDownloader::maxBytes(), Vivoda::FileDownloader::kDefaultMaxBytes);
}

// The cancel path (what Ctrl+C calls) ends a running download promptly and removes its partial
// file. The bound is generous; the figure is printed.
TEST_F(DownloaderTest, CancelEndsADownloadAndRemovesItsPartialFile)
{
    using Clock = std::chrono::steady_clock;
    writeGoodFile();
    Vivoda::FileDownloader dl(server->base() + "/trickle?ms=20&count=100000", target);
    std::atomic<bool> done{false};
    Clock::time_point cancelledAt;
    // Polls every 10 ms, up to 3000 times (about 30 s), for a second directory entry, which is the
    // partial file.
    std::thread canceller([&] {
        // Cancel once the partial file exists, so the test covers a transfer in mid-body.
        for (int i = 0; i < 3000 && !done; ++i) {
            if (entries().size() > 1)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Written by the thread and read only after join, so the main thread sees the value.
        cancelledAt = Clock::now();
        Vivoda::WebConnection::cancelTransfers();
    });
    const bool ok = dl.download();
    const auto ended = Clock::now();
    // Stops the polling if the download ended before a partial file appeared.
    done = true;
    canceller.join();
    EXPECT_FALSE(ok);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ended - cancelledAt).count();
    std::cout << "download ended " << ms << " ms after the cancel" << std::endl;
    EXPECT_LT(ms, 5000);
    EXPECT_EQ(read(target), "GOOD DATA");
    EXPECT_EQ(entries(), std::vector<std::string>{"sgee.7d"});
    // Later transfers are not affected.
    Vivoda::FileDownloader again(server->base() + "/bytes/10", target);
    // A cancel does not carry over: a later download still succeeds.
    EXPECT_TRUE(again.download());
}
