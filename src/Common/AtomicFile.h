// Replacing a file so that readers see either the old file whole or the new file whole.
//
// The content goes to a temporary file in the target's directory ("<name>.tmpXXXXXX"), which is
// flushed, fsync'ed, closed and then renamed over the target; the directory is fsync'ed after
// the rename. A crash, a full disk or an error while writing leaves the old file (or no file)
// and no temporary file behind. Every failure is reported as `Util::AtomicFileError`.
//
// A writer of many files in one go may defer the two fsyncs (`Durability::Deferred`) and flush
// once when all are renamed (`syncFileSystem`). An error still leaves no partial target and no
// temporary file, but until that flush a crash may leave a renamed target empty or short.
// Such a writer may also make a file whose name does not exist yet without a temporary name
// (`Placement::NewName`): the file has no name until commit() links it in, so no rename, and
// nothing is left behind by an error, discard() or the end of the process.
//
// The new file gets the mode of the file it replaces, or 0666 minus the process umask when there
// is none, unless the caller asks for a mode. When the target is a symbolic link, the link itself
// is replaced, never the file it points to.
//
// Threading: one AtomicFile per writer; it is not shared between threads.
#pragma once

#include "Common/Exceptions.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace Util
{

// what() names the operation, the path and the system's reason,
// e.g. "AtomicFile: write /data/library.xml.tmpA1b2C3: File too large".
class AtomicFileError : public VermilaException
{
  public:
    explicit AtomicFileError(std::string message) : VermilaException(std::move(message)) {}
};

// When commit() makes the new content durable.
enum class Durability {
    // Before it returns: the file is fsync'ed before the rename and its directory after.
    Sync,
    // Not at all: the caller flushes the file system later (syncFileSystem), before it reports
    // the file as written.
    Deferred,
};

enum class Placement {
    // Written under a temporary name next to the target and renamed over it by commit().
    Temporary,
    // For a name that most likely does not exist yet: the file is written without a name in the
    // target's directory (O_TMPFILE) and linked in by commit(), so nothing shows before and
    // nothing is left when the writer is dropped, fails or its process ends. A name that exists
    // by commit() is replaced as by Temporary (a link itself, not what it points to). Where the
    // file system makes no unnamed files: Temporary.
    NewName,
};

class AtomicFile
{
  public:
    // Creates the temporary file next to `target` (an unnamed one for Placement::NewName).
    // Throws AtomicFileError when it cannot (missing directory, no permission).
    explicit AtomicFile(std::filesystem::path target, std::optional<mode_t> mode = std::nullopt,
                        Durability durability = Durability::Sync, Placement placement = Placement::Temporary);
    // Removes the temporary file unless commit() succeeded.
    ~AtomicFile();

    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Appends bytes. Throws AtomicFileError on a write error; after any error only the
    // destructor or discard() is useful.
    void write(const void* data, std::size_t size);
    void write(std::span<const std::uint8_t> data) { write(data.data(), data.size()); }
    void write(std::string_view text) { write(text.data(), text.size()); }

    // A buffered stream on the same file, for writers that take an std::ostream. Its errors
    // set the stream's badbit and are reported by commit().
    std::ostream& stream();

    // Flushes, syncs (unless deferred), closes and renames into place. Throws AtomicFileError
    // (and removes the temporary file, leaving the target as it was) when any step before the
    // rename fails.
    void commit();
    // Drops the new content; the target is left as it was. Also done by the destructor.
    void discard() noexcept;

    const std::filesystem::path& target() const { return mTarget; }
    // Empty while the file has no name (Placement::NewName).
    const std::filesystem::path& tempPath() const { return mTemp; }
    bool committed() const { return mCommitted; }

  private:
    void linkUnnamed();
    void finishCommit();
    // The path that error messages name: the temporary file, or the target of an unnamed file.
    const std::filesystem::path& writtenPath() const { return mTemp.empty() ? mTarget : mTemp; }

    class Buf;
    std::filesystem::path mTarget;
    std::filesystem::path mTemp;
    std::unique_ptr<Buf> mBuf;
    // Made by the first stream(): most writers only call write().
    std::unique_ptr<std::ostream> mStream;
    Durability mDurability;
    Placement mPlacement;
    bool mModeAsked;
    bool mCommitted = false;
};

// Writes out to disk everything written to the file system that holds `path` (syncfs(2)): the
// one flush of the files that Durability::Deferred writers committed there. Throws
// AtomicFileError ("AtomicFile: syncfs <path>: <reason>") when `path` cannot be opened or the
// file system reports a write-back error.
void syncFileSystem(const std::filesystem::path& path);

// Writes the whole of `data` to `target` through an AtomicFile. Throws AtomicFileError.
void writeFileAtomically(const std::filesystem::path& target, std::span<const std::uint8_t> data,
                         std::optional<mode_t> mode = std::nullopt);
void writeFileAtomically(const std::filesystem::path& target, std::string_view data,
                         std::optional<mode_t> mode = std::nullopt);

} // namespace Util
