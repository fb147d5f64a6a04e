/*
 * Saves one URL's body to a file by acting as the transport's receiver. download() resets state,
 * reads the size limit once and runs the transfer. dataReceived() enforces that limit, creates a
 * unique ".part" file on the first chunk and gathers chunks into large writes. dataCompleted()
 * flushes, syncs and closes the file. download() then renames it over the target or deletes it.
 * The size limit comes from a process-wide provider that is swapped and read under a mutex.
 */
#include "REST/FileDownloader.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "Common/debug.h"
#include "REST/VivodaException.h"
#include "REST/WebConnection.h"

namespace Vivoda
{

namespace
{

// With chunks of at most 8191 bytes, 32 full chunks fill 262112 bytes, so a write happens after
// every 33rd full chunk.
constexpr std::size_t kWriteBatch = 256 * 1024;

// The provider sits behind a shared pointer so that maxBytes() can copy it under the lock and call
// it outside. A concurrent replacement then cannot destroy the function while it runs.
std::mutex s_providerLock;
std::shared_ptr<const FileDownloader::SizeLimitProvider> s_provider; // guarded by s_providerLock

} // namespace

void FileDownloader::setMaxBytesProvider(SizeLimitProvider provider)
{
    std::shared_ptr<const SizeLimitProvider> next;
    if (provider)
        next = std::make_shared<const SizeLimitProvider>(std::move(provider));
    std::lock_guard<std::mutex> lock(s_providerLock);
    s_provider = std::move(next);
}

std::uint64_t FileDownloader::maxBytes()
{
    std::shared_ptr<const SizeLimitProvider> provider;
    {
        std::lock_guard<std::mutex> lock(s_providerLock);
        provider = s_provider;
    }
    // A provider that returns 0 gives a limit of 0. Every non-empty chunk is then refused, while
    // an empty body still succeeds.
    if (provider)
        if (const auto configured = (*provider)())
            return *configured;
    return kDefaultMaxBytes;
}

// The temporary file a transfer writes into: ".<target name>.<pid>.<n>.part" in the target's
// directory, so the final rename never crosses a file system.
struct FileDownloader::Output {
    std::filesystem::path path;
    int fd = -1;
    // Chunks arrive at <= 8191 bytes; gathering them saves most of the write calls.
    std::vector<std::uint8_t> pending;

    // Retries after EINTR and loops over partial writes. A return of 0 counts as failure so the
    // loop cannot spin.
    bool writeAll(const std::uint8_t* bytes, std::size_t length)
    {
        while (length > 0) {
            const ssize_t n = ::write(fd, bytes, length);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            bytes += n;
            length -= static_cast<std::size_t>(n);
        }
        return true;
    }
    // The buffer is cleared even when the write fails. No write is retried after that, because
    // mWriteFailed stops further buffering.
    bool flush()
    {
        const bool ok = writeAll(pending.data(), pending.size());
        pending.clear();
        return ok;
    }

    // Only closes the descriptor. Removing the file is left to discardOutput().
    ~Output()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

FileDownloader::FileDownloader(const std::string& url, const std::filesystem::path& target)
    : mUrl(url), mTarget(target)
{
}

// The open output, the byte count and the limit are not copied, so a copy starts with no file of
// its own.
FileDownloader::FileDownloader(const FileDownloader& other)
    : DownloadCallback(other), mUrl(other.mUrl), mTarget(other.mTarget), mCompleted(other.mCompleted),
      mOpenFailed(other.mOpenFailed), mWriteFailed(other.mWriteFailed)
{
}

FileDownloader& FileDownloader::operator=(const FileDownloader& other)
{
    if (this == &other)
        return *this;
    discardOutput();
    mUrl = other.mUrl;
    mTarget = other.mTarget;
    mCompleted = other.mCompleted;
    mOpenFailed = other.mOpenFailed;
    mWriteFailed = other.mWriteFailed;
    return *this;
}

FileDownloader::~FileDownloader()
{
    discardOutput();
}

// The path is copied before the reset, because the reset destroys the Output and closes its
// descriptor. The error_code overload keeps a failed removal from throwing, which matters on the
// destructor path.
void FileDownloader::discardOutput()
{
    if (!mOutput)
        return;
    std::error_code ec;
    const auto path = mOutput->path;
    mOutput.reset();
    std::filesystem::remove(path, ec);
}

void FileDownloader::dataReceived(const std::uint8_t* bytes, std::uint32_t length)
{
    // Written as a subtraction so that mReceived + length cannot overflow. Example: limit 100, 90
    // received and 20 arriving gives 20 > 10, so the chunk is refused.
    if (length > mLimit - std::min(mReceived, mLimit)) {
        DBG_ERROR("FileDownloader: download larger than %llu bytes refused",
                  static_cast<unsigned long long>(mLimit));
        // Ends the transfer; download() then removes the partial file.
        throw VivodaException(boost::system::errc::file_too_large, std::string());
    }
    mReceived += length;
    // The file is made on the first chunk, so an empty body never creates one. After a failed
    // open, later chunks are still counted against the limit but dropped.
    if (!mOutput && !mOpenFailed) {
        // An atomic counter, together with the process id, gives concurrent downloads in the
        // process distinct names. O_EXCL makes the call fail rather than reuse an existing file.
        static std::atomic<unsigned> s_counter{0};
        auto out = std::make_unique<Output>();
        const auto dir = mTarget.parent_path().empty() ? std::filesystem::path(".") : mTarget.parent_path();
        std::string name = ".";
        name.append(mTarget.filename().string());
        name.append(".").append(std::to_string(::getpid()));
        name.append(".").append(std::to_string(s_counter++));
        name.append(".part");
        out->path = dir / name;
        // 0666 and the process umask: the same mode an ordinary new file gets.
        out->fd = ::open(out->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (out->fd < 0) {
            DBG_ERROR("FileDownloader: cannot create %s (errno %d)", out->path.c_str(), errno);
            mOpenFailed = true;
        } else {
            mOutput = std::move(out);
        }
    }
    // After a failed write the transfer keeps running, but its bytes are dropped, and download()
    // reports false.
    if (!mOutput || mWriteFailed)
        return;
    mOutput->pending.insert(mOutput->pending.end(), bytes, bytes + length);
    if (mOutput->pending.size() >= kWriteBatch && !mOutput->flush()) {
        DBG_ERROR("FileDownloader: cannot write %s (errno %d)", mOutput->path.c_str(), errno);
        mWriteFailed = true;
    }
}

void FileDownloader::dataCompleted()
{
    // The fd check stops a second completion from touching a descriptor that is already closed.
    if (mOutput && mOutput->fd >= 0) {
        // Data on disk before the rename, so a crash never leaves an empty file under the name.
        bool ok = !mWriteFailed && mOutput->flush();
        // Each call comes before the && so that fsync and close both run even when an earlier step
        // failed.
        ok = ::fsync(mOutput->fd) == 0 && ok;
        ok = ::close(mOutput->fd) == 0 && ok;
        mOutput->fd = -1;
        if (!ok)
            mWriteFailed = true;
    }
    mCompleted = true;
}

bool FileDownloader::download()
{
    // The reset lets one object download again. Any output left from an earlier attempt is removed
    // first.
    discardOutput();
    mCompleted = false;
    mOpenFailed = false;
    mWriteFailed = false;
    mReceived = 0;
    mLimit = maxBytes();
    try {
        WebConnection::downloadFile(mUrl, this);
    } catch (const VivodaException&) {
        discardOutput();
        return false;
    } catch (...) {
        discardOutput();
        throw;
    }
    // A transfer that ended without dataCompleted(), or that lost data, never reaches the rename.
    if (!mCompleted || mOpenFailed || mWriteFailed) {
        discardOutput();
        return false;
    }
    if (!mOutput)
        return true; // empty body: no file was opened, the target stays as it was
    std::error_code ec;
    std::filesystem::rename(mOutput->path, mTarget, ec);
    if (ec) {
        DBG_ERROR("FileDownloader: cannot move the download into %s (%s)", mTarget.c_str(),
                  ec.message().c_str());
        discardOutput();
        return false;
    }
    // Dropping the record after the rename means no later discardOutput() tries to remove the old
    // ".part" path.
    mOutput.reset();
    return true;
}

} // namespace Vivoda
