#include "Common/AtomicFile.h"

#include "Common/debug.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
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

// "<name>.tmpXXXXXX" beside `target`; long names would overflow NAME_MAX with the suffix, so they
// use a fixed temporary name.
std::string temporaryTemplate(const std::filesystem::path& target)
{
    const std::string name = target.filename().string();
    return (target.parent_path() / ((name.size() > 200 ? std::string(".zibtmp") : name + ".tmp") + "XXXXXX"))
        .string();
}

// Replaces the last six characters of `path` with random letters and digits.
void randomSuffix(std::string& path)
{
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::uint64_t bits = random();
    for (std::size_t i = path.size() - 6; i < path.size(); ++i, bits /= 62)
        path[i] = kChars[bits % 62];
}

// Opens a new file at `path`, whose last six characters are replaced by random letters and
// digits until the name is free (as mkostemp does), with mode 0666: the kernel takes the umask
// off (or applies the directory's default ACL) as for any new file, so the umask need not be read
// (reading it from /proc/self/status cost more than writing a small file). -1 with errno set
// when no file can be made.
int createTemporary(std::string& path)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        randomSuffix(path);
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
    : mTarget(std::move(target)), mDurability(durability), mPlacement(placement), mModeAsked(mode.has_value())
{
    const std::filesystem::path dir = mTarget.parent_path();
    const std::string name = mTarget.filename().string();
    if (name.empty() || name == "." || name == "..")
        throw AtomicFileError("AtomicFile: not a file name: " + mTarget.string());

    if (mPlacement == Placement::NewName) {
        // A file without a name in the target's directory; where the file system cannot make one,
        // a temporary file as for any other writer.
        const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd >= 0) {
            if (mode && ::fchmod(fd, *mode) != 0) {
                const int err = errno;
                ::close(fd);
                throw AtomicFileError("AtomicFile: chmod " + mTarget.string() + ": " + errnoText(err));
            }
            mBuf = std::make_unique<Buf>(fd);
            return;
        }
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            throw AtomicFileError("AtomicFile: create " + mTarget.string() + ": " + errnoText(errno));
        mPlacement = Placement::Temporary;
    }

    const std::string tmpl = temporaryTemplate(mTarget);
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
        throw AtomicFileError("AtomicFile: write " + writtenPath().string() + ": " +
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
        const std::string msg = "AtomicFile: " + step + " " + writtenPath().string() + ": " + errnoText(err);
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
    if (mPlacement == Placement::NewName) {
        linkUnnamed();
        if (const int err = mBuf->closeChecked()) {
            ::unlink(mTarget.c_str());
            fail("close", err);
        }
        finishCommit();
        return;
    }
    if (const int err = mBuf->closeChecked())
        fail("close", err);
    if (::rename(mTemp.c_str(), mTarget.c_str()) != 0) {
        const int err = errno;
        const std::string msg =
            "AtomicFile: rename " + mTemp.string() + " to " + mTarget.string() + ": " + errnoText(err);
        discard();
        throw AtomicFileError(msg);
    }
    finishCommit();
}

// Gives the unnamed file its name: linkat of the descriptor through /proc, or, without /proc, of
// the descriptor itself (which needs CAP_DAC_READ_SEARCH). A name that exists by now is replaced
// as a temporary file replaces it: the file is linked under a temporary name beside it, with the
// mode of the file it replaces, and renamed over it.
void AtomicFile::linkUnnamed()
{
    char proc[32];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", mBuf->fd());
    const auto linkTo = [&](const std::string& name) {
        if (::linkat(AT_FDCWD, proc, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return 0;
        int err = errno;
        if (err == ENOENT && ::access("/proc/self/fd", F_OK) != 0)
            err = ::linkat(mBuf->fd(), "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
        return err;
    };
    const auto fail = [this](const std::string& step, int err) {
        const std::string msg = "AtomicFile: " + step + " " + mTarget.string() + ": " + errnoText(err);
        discard();
        throw AtomicFileError(msg);
    };
    int err = linkTo(mTarget.string());
    if (!err)
        return;
    if (err != EEXIST)
        fail("link", err);
    struct stat st {
    };
    if (!mModeAsked && ::stat(mTarget.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::fchmod(mBuf->fd(), st.st_mode & 07777) != 0)
        fail("chmod", errno);
    std::string tmp = temporaryTemplate(mTarget);
    for (int attempt = 0; attempt < 100; ++attempt) {
        randomSuffix(tmp);
        if ((err = linkTo(tmp)) != EEXIST)
            break;
    }
    if (err)
        fail("link", err);
    if (::rename(tmp.c_str(), mTarget.c_str()) != 0) {
        err = errno;
        ::unlink(tmp.c_str());
        fail("rename", err);
    }
}

void AtomicFile::finishCommit()
{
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
