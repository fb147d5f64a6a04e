#include "Common/AtomicFile.h"

#include "Common/debug.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <streambuf>
#include <string>

namespace Util
{

namespace
{

// The size from which a deferred writer starts the write-back at commit().
constexpr std::uint64_t kEarlyWriteBack = 256 * 1024;

std::string errnoText(int err)
{
    return std::strerror(err);
}

// Opens a new file at `path`, whose last six characters are replaced by random letters and
// digits until the name is free (as mkostemp does), with mode 0666: the kernel takes the umask
// off (or applies the directory's default ACL) as for any new file, so the umask need not be read
// (reading it from /proc/self/status cost more than writing a small file). -1 with errno set
// when no file can be made.
int createTemporary(std::string& path)
{
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::uint64_t bits = random();
        for (std::size_t i = path.size() - 6; i < path.size(); ++i, bits /= 62)
            path[i] = kChars[bits % 62];
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

void syncDirectory(const std::filesystem::path& dir)
{
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    if (::fsync(fd) != 0)
        DBG_ERROR("AtomicFile: fsync of directory %s failed: %s", dir.c_str(), errnoText(errno).c_str());
    ::close(fd);
}

} // namespace

// An output stream buffer on a file descriptor that remembers its first error.
class AtomicFile::Buf : public std::streambuf
{
  public:
    // The space is left uninitialised: zeroing 64 KiB cost more than writing a small file.
    explicit Buf(int fd) : mFd(fd), mSpace(new char[kSpace]) { setp(mSpace.get(), mSpace.get() + kSpace); }

    int fd() const { return mFd; }
    int error() const { return mError; }
    // Bytes written to the file so far.
    std::uint64_t written() const { return mWritten; }

    // Writes out the buffer; false on error (remembered in error()).
    bool drain()
    {
        const char* p = pbase();
        const auto left = static_cast<std::size_t>(pptr() - pbase());
        setp(mSpace.get(), mSpace.get() + kSpace);
        return writeAll(p, left);
    }

    void closeFd()
    {
        if (mFd >= 0) {
            ::close(mFd);
            mFd = -1;
        }
    }

    int closeChecked()
    {
        const int fd = mFd;
        mFd = -1;
        return ::close(fd) == 0 ? 0 : errno;
    }

  protected:
    int_type overflow(int_type ch) override
    {
        if (!drain())
            return traits_type::eof();
        if (!traits_type::eq_int_type(ch, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(ch);
            pbump(1);
        }
        return traits_type::not_eof(ch);
    }

    int sync() override { return drain() ? 0 : -1; }

    // A piece of a buffer's size or more goes to the file straight after what is buffered,
    // without a copy through the buffer.
    std::streamsize xsputn(const char* data, std::streamsize n) override
    {
        if (n < static_cast<std::streamsize>(kSpace))
            return std::streambuf::xsputn(data, n);
        if (!drain() || !writeAll(data, static_cast<std::size_t>(n)))
            return 0;
        return n;
    }

  private:
    // Writes all of it; false on error (remembered in error()).
    bool writeAll(const char* p, std::size_t left)
    {
        if (mError)
            return false;
        while (left > 0) {
            const ssize_t n = ::write(mFd, p, left);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                mError = errno;
                return false;
            }
            if (n == 0) {
                mError = EIO;
                return false;
            }
            p += n;
            left -= static_cast<std::size_t>(n);
            mWritten += static_cast<std::uint64_t>(n);
        }
        return true;
    }

    static constexpr std::size_t kSpace = 64 * 1024;
    int mFd;
    int mError = 0;
    std::uint64_t mWritten = 0;
    std::unique_ptr<char[]> mSpace;
};

AtomicFile::AtomicFile(std::filesystem::path target, std::optional<mode_t> mode, Durability durability,
                       Placement placement)
    : mTarget(std::move(target)), mDurability(durability), mPlacement(placement)
{
    const std::filesystem::path dir = mTarget.parent_path();
    const std::string name = mTarget.filename().string();
    if (name.empty() || name == "." || name == "..")
        throw AtomicFileError("AtomicFile: not a file name: " + mTarget.string());

    if (mPlacement == Placement::NewInPlace) {
        const int fd = ::open(mTarget.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            const int err = errno;
            const std::string msg = "AtomicFile: create " + mTarget.string() + ": " + errnoText(err);
            if (err == EEXIST)
                throw AtomicFileExists(msg);
            throw AtomicFileError(msg);
        }
        mTemp = mTarget;
        if (mode && ::fchmod(fd, *mode) != 0) {
            const int err = errno;
            ::close(fd);
            ::unlink(mTemp.c_str());
            throw AtomicFileError("AtomicFile: chmod " + mTemp.string() + ": " + errnoText(err));
        }
        mBuf = std::make_unique<Buf>(fd);
        return;
    }

    // Long names would overflow NAME_MAX with the suffix; they use a fixed temporary name.
    const std::string tmpName = (name.size() > 200 ? std::string(".zibtmp") : name + ".tmp") + "XXXXXX";
    const std::string tmpl = (dir / tmpName).string();
    std::string tmp = tmpl;
    const int fd = createTemporary(tmp);
    if (fd < 0)
        throw AtomicFileError("AtomicFile: create " + tmpl + ": " + errnoText(errno));
    mTemp = tmp;

    // A replaced file's mode is kept; a new file has its mode from open(2) unless one is asked.
    std::optional<mode_t> m = mode;
    struct stat st {
    };
    if (!m && ::stat(mTarget.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        m = st.st_mode & 07777;
    if (m && ::fchmod(fd, *m) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(mTemp.c_str());
        throw AtomicFileError("AtomicFile: chmod " + mTemp.string() + ": " + errnoText(err));
    }
    mBuf = std::make_unique<Buf>(fd);
}

AtomicFile::~AtomicFile()
{
    discard();
}

void AtomicFile::write(const void* data, std::size_t size)
{
    if (!mBuf || mCommitted)
        throw AtomicFileError("AtomicFile: write after commit or discard: " + mTarget.string());
    // Straight into the buffer: the stream, when there is one, shares it and its first error.
    const auto n = static_cast<std::streamsize>(size);
    if (mBuf->sputn(static_cast<const char*>(data), n) != n || mBuf->error() || (mStream && !*mStream))
        throw AtomicFileError("AtomicFile: write " + mTemp.string() + ": " +
                              errnoText(mBuf->error() ? mBuf->error() : EIO));
}

std::ostream& AtomicFile::stream()
{
    if (!mBuf || mCommitted)
        throw AtomicFileError("AtomicFile: stream after commit or discard: " + mTarget.string());
    if (!mStream)
        mStream = std::make_unique<std::ostream>(mBuf.get());
    return *mStream;
}

void AtomicFile::commit()
{
    if (!mBuf || mCommitted)
        throw AtomicFileError("AtomicFile: commit after commit or discard: " + mTarget.string());

    auto fail = [this](const std::string& step, int err) {
        const std::string msg = "AtomicFile: " + step + " " + mTemp.string() + ": " + errnoText(err);
        discard();
        throw AtomicFileError(msg);
    };

    if (mStream)
        mStream->flush();
    if (!mBuf->drain() || mBuf->error() || (mStream && !*mStream))
        fail("write", mBuf->error() ? mBuf->error() : EIO);
    if (mDurability == Durability::Sync && ::fsync(mBuf->fd()) != 0)
        fail("fsync", errno);
    // A deferred writer starts the write-back of a large file without waiting for it, so that
    // the disk works while the next files are written and the caller's one flush finds little
    // left. Small files are left to the flush: starting each on its own costs more than it saves.
    // Only a hint: the flush reports any error.
    if (mDurability == Durability::Deferred && mBuf->written() >= kEarlyWriteBack)
        ::sync_file_range(mBuf->fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
    if (const int err = mBuf->closeChecked())
        fail("close", err);
    if (mPlacement == Placement::Temporary && ::rename(mTemp.c_str(), mTarget.c_str()) != 0) {
        const int err = errno;
        const std::string msg =
            "AtomicFile: rename " + mTemp.string() + " to " + mTarget.string() + ": " + errnoText(err);
        discard();
        throw AtomicFileError(msg);
    }
    mCommitted = true;
    mStream.reset();
    mBuf.reset();
    if (mDurability == Durability::Sync)
        syncDirectory(mTarget.parent_path());
}

void AtomicFile::discard() noexcept
{
    if (!mBuf)
        return;
    mStream.reset();
    mBuf->closeFd();
    mBuf.reset();
    if (!mCommitted && !mTemp.empty())
        ::unlink(mTemp.c_str());
}

void syncFileSystem(const std::filesystem::path& path)
{
    const int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw AtomicFileError("AtomicFile: syncfs " + path.string() + ": " + errnoText(errno));
    const int err = ::syncfs(fd) == 0 ? 0 : errno;
    ::close(fd);
    if (err)
        throw AtomicFileError("AtomicFile: syncfs " + path.string() + ": " + errnoText(err));
}

void writeFileAtomically(const std::filesystem::path& target, std::span<const std::uint8_t> data,
                         std::optional<mode_t> mode)
{
    AtomicFile f(target, mode);
    f.write(data);
    f.commit();
}

void writeFileAtomically(const std::filesystem::path& target, std::string_view data,
                         std::optional<mode_t> mode)
{
    AtomicFile f(target, mode);
    f.write(data);
    f.commit();
}

} // namespace Util
