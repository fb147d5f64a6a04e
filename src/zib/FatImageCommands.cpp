#include "zib/FatImageCommands.h"

#include "zib/MemoryDump.h"
#include "zib/Options.h"

#include "Common/AtomicFile.h"
#include "Common/FileUtil.h"
#include "Common/SafePath.h"
#include "Filesystem/Fat/Fat.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{

constexpr std::size_t kCreateBlock = 4096;
constexpr std::size_t kExtractChunk = 4096;
// Whole runs of clusters that lie one after another in the image come in one read of the image.
constexpr std::size_t kUnpackChunk = 256 * 1024;
// The image is read in order: runs of small files come in one read of the image too.
constexpr std::size_t kUnpackStreamBuffer = 64 * 1024;
constexpr std::size_t kPackChunk = 512;
// Directories below the root that img_unpack follows. FAT sets no limit, but a host path of
// PATH_MAX bytes holds no more than about 2,000 levels of one-letter names, and a chain of
// nested directories that deep is a crafted image.
constexpr int kMaxUnpackDepth = 128;

void line(const std::string& text)
{
    std::cout << text << std::endl;
}
void quietLine(const std::string& text)
{
    if (!quiet)
        std::cout << text << std::endl;
}
void quietFlushed(const std::string& text)
{
    if (!quiet)
        std::cout << text << std::flush;
}

// The volume over the image file in place; empty (reported) when it cannot be opened.
std::unique_ptr<Vermila::FatFS> openFileVolume(const std::string& image, std::size_t streamBuffer = 0)
{
    try {
        return std::make_unique<Vermila::FatFS>(image.c_str(), streamBuffer);
    } catch (const std::exception&) {
        line("Error: failed to open image file " + image);
        return nullptr;
    }
}

std::unique_ptr<Vermila::FatFS> loadMemoryVolume(const std::string& image)
{
    quietFlushed("Opening image " + image + "...");
    std::unique_ptr<Vermila::FatFS> volume(Vermila::FatFS::load(image));
    if (!volume) {
        line("Error: failed to open " + image);
        return nullptr;
    }
    quietLine("Done.");
    return volume;
}

// A name read from an image as it may be shown on a terminal: bytes outside printable ASCII and
// the backslash become \xNN, so no escape sequence of a crafted entry reaches the console.
std::string shown(const std::string& name)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7F || c == '\\') {
            out += "\\x";
            out += kHex[u >> 4];
            out += kHex[u & 15];
        } else {
            out += c;
        }
    }
    return out;
}

// Why a read of the image failed, for the messages.
std::string damage(Fat::FRESULT r)
{
    return r == Fat::FR_INT_ERR ? "damaged cluster chain" : "image read error";
}

// The size of a new image is shown from the size taken as a signed 32-bit count.
std::string shownSize(unsigned long long size)
{
    return formatMemSize(static_cast<std::int32_t>(static_cast<std::uint32_t>(size)));
}

// A file's size in the listings, as its directory entry stores it: an unsigned 32-bit count.
std::string shownFileSize(unsigned long long size)
{
    return formatMemSize(static_cast<std::int64_t>(static_cast<std::uint32_t>(size)));
}

enum class Unpacked { Whole, CutShort, NotCreated };

// One file of the image copied through `out`, the writer of its host file (null when none could
// be made). A copy that is not complete leaves the host file as it was. `used` holds the clusters
// that the files unpacked before reached: a file whose chain reaches one of them shares it with an
// earlier file, and its chain is damaged.
// The host file is committed unflushed: img_unpack flushes the destination once, after the walk
// (two fsyncs for each file made a tree of small files many times slower to unpack).
Unpacked unpackFile(Vermila::FatFS& volume, const std::string& imagePath, const std::string& shownPath,
                    std::unique_ptr<Util::AtomicFile> out, Fat::ChainMarks& used)
{
    quietFlushed(shownPath);
    if (!out) {
        quietLine(" - failed to create");
        return Unpacked::NotCreated;
    }
    std::unique_ptr<Vermila::FatFS::File> file(volume.openForReading(imagePath.c_str(), used));
    if (!file) {
        quietLine(" - failed to open");
        // An entry that cannot be opened leaves an empty host file and the walk goes on.
        try {
            out->commit();
        } catch (const std::exception&) {
        }
        return Unpacked::Whole;
    }
    unsigned long long remaining = file->size();
    quietFlushed(" [" + shownFileSize(remaining) + "] ");
    std::vector<std::uint8_t> chunk(std::min<unsigned long long>(remaining, kUnpackChunk));
    while (remaining > 0) {
        const auto want = static_cast<std::uint32_t>(std::min<unsigned long long>(remaining, kUnpackChunk));
        const std::uint32_t got = file->read(chunk.data(), want);
        if (got != want) {
            // Nothing of the file is left on the host: the new file is discarded unrenamed.
            line((quiet ? shownPath + " " : std::string()) + "- Error: " + damage(file->error()) +
                 ", file not unpacked");
            return Unpacked::CutShort;
        }
        try {
            out->write(chunk.data(), got);
        } catch (const std::exception&) {
            quietLine("- Failed to write, disk full?");
            return Unpacked::CutShort;
        }
        remaining -= got;
    }
    try {
        out->commit();
    } catch (const std::exception&) {
        quietLine("- Failed to write, disk full?");
        return Unpacked::CutShort;
    }
    if (!quiet)
        std::cout << std::endl;
    return Unpacked::Whole;
}

} // namespace

bool isValidShortName(const std::string& name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    const std::size_t dot = name.find('.');
    const std::size_t baseLength = dot == std::string::npos ? name.size() : dot;
    if (baseLength == 0 || baseLength > 8)
        return false;
    if (dot != std::string::npos) {
        const std::size_t extLength = name.size() - dot - 1;
        if (extLength == 0 || extLength > 3 || name.find('.', dot + 1) != std::string::npos)
            return false;
    }
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F || std::strchr("\"*+,/:;<=>?[\\]|", c) != nullptr)
            return false;
    }
    return true;
}

int img_create(const std::string& image, const std::string& sizeText)
{
    std::uint64_t size = 0;
    const char* end = sizeText.data() + sizeText.size();
    const auto [ptr, ec] = std::from_chars(sizeText.data(), end, size);
    if (sizeText.empty() || ec != std::errc() || ptr != end) {
        line("error: image size is invalid");
        return -1;
    }
    std::unique_ptr<Util::AtomicFile> out;
    try {
        out = std::make_unique<Util::AtomicFile>(image);
    } catch (const std::exception&) {
        line("Cannot create file " + image);
        return -1;
    }
    quietFlushed("Creating image " + image + " (" + shownSize(size) + ")...");
    const std::vector<std::uint8_t> block(kCreateBlock, 0xFF);
    try {
        for (std::uint64_t left = size; left > 0;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kCreateBlock));
            out->write(block.data(), n);
            left -= n;
        }
        out->commit();
    } catch (const std::exception&) {
        line("Error: file creation failed");
        return -1;
    }
    auto volume = openFileVolume(image);
    if (!volume)
        return -1;
    if (!volume->format()) {
        line("Error: failed to format image");
        return -1;
    }
    quietLine("Done.");
    return 0;
}

int img_extract(const std::string& image, const std::string& name, std::string target)
{
    auto volume = loadMemoryVolume(image);
    if (!volume)
        return -1;
    std::unique_ptr<Vermila::FatFS::File> file(volume->openForReading(name.c_str()));
    if (!file) {
        line("Error: failed to open file " + name + " inside image");
        return -1;
    }
    if (target.empty())
        target = name;
    unsigned long long remaining = file->size();
    quietFlushed("Saving file IMG:" + name + " (" + std::to_string(remaining) + " bytes) as " + target +
                 "...");
    try {
        Util::AtomicFile out(target);
        std::vector<std::uint8_t> chunk(kExtractChunk);
        while (remaining > 0) {
            const auto want =
                static_cast<std::uint32_t>(std::min<unsigned long long>(remaining, kExtractChunk));
            const std::uint32_t got = file->read(chunk.data(), want);
            if (got == 0) {
                line("Error: failed (" + damage(file->error()) + ")");
                return -1;
            }
            out.write(chunk.data(), got);
            remaining -= got;
        }
        out.commit();
    } catch (const std::exception& e) {
        std::cout << std::endl;
        line(std::string("Error: cannot write ") + target + ": " + e.what());
        return -1;
    }
    quietLine("Done.");
    return 0;
}

int img_copy(const std::string& image, const std::string& source, std::string target)
{
    auto volume = loadMemoryVolume(image);
    if (!volume)
        return -1;
    if (target.empty())
        target = source;
    quietFlushed("Reading file " + source + "...");
    std::ifstream in(source, std::ios::binary);
    if (!in) {
        std::cout << std::endl;
        line("Error: cannot open");
        return -1;
    }
    std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || data.size() > 0xFFFFFFFFu) {
        std::cout << std::endl;
        line("Error: cannot open");
        return -1;
    }
    in.close();
    quietLine("Done.");
    std::unique_ptr<Vermila::FatFS::File> file(volume->create(target.c_str()));
    if (!file) {
        line("Error: failed to create file " + source + " inside image");
        return -1;
    }
    quietFlushed("Saving file " + source + " (" + std::to_string(data.size()) + " bytes) as IMG:" + target +
                 "...");
    if (!data.empty() && file->write(data.data(), data.size()) < data.size()) {
        line("Error: failed");
        return -1;
    }
    file.reset();
    if (!volume->save(image)) {
        line("Error: failed to write " + image);
        return -1;
    }
    quietLine("Done.");
    return 0;
}

namespace
{

// The host path of an entry of `destination`, whose name is a valid short name: one path
// component, neither "." nor "..", so it is joined without asking the disk. Only an existing
// symbolic link of that name is resolved, and refused when it leads out of `destination`; a
// file replaces a link that stays inside (AtomicFile renames over the link itself).
fs::path unpackHostPath(const std::string& destination, const std::string& name)
{
    fs::path path = fs::path(destination) / name;
    struct stat st {
    };
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return Util::confinedPath(destination, name);
    return path;
}

// The writer of the host file of a file entry named `name` (a valid short name). A name that does
// not exist yet in `destination`, the usual case, gets a file without a name that commit() links
// in: no temporary name and no rename, and nothing left behind by a copy that fails or an
// unpack that is stopped. In a directory that this unpack made (`made`) no name is looked up
// first. An existing name (a file of an earlier unpack, a link) is replaced through a temporary
// file as unpackHostPath allows, which throws for a link out of `destination`. Null when no host
// file can be made.
std::unique_ptr<Util::AtomicFile> hostFileWriter(const std::string& destination, bool made,
                                                 const std::string& name)
{
    try {
        const fs::path path = fs::path(destination) / name;
        struct stat st {
        };
        if (made || (::lstat(path.c_str(), &st) != 0 && errno == ENOENT))
            return std::make_unique<Util::AtomicFile>(path, std::nullopt, Util::Durability::Deferred,
                                                      Util::Placement::NewName);
    } catch (const std::exception&) {
        return nullptr;
    }
    const fs::path hostPath = unpackHostPath(destination, name);
    try {
        return std::make_unique<Util::AtomicFile>(hostPath, std::nullopt, Util::Durability::Deferred);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// `seen` holds the first cluster of every directory unpacked so far. In a sound image each
// directory has one entry naming it; an entry naming one already seen (an ancestor, the root
// through cluster 0, or a directory listed elsewhere) is a loop of a damaged or crafted image
// that would otherwise be unpacked again and again, without end. `used` holds the clusters of
// the files unpacked so far (see unpackFile).
// False when the walk has to stop (a host directory or file could not be made); a skipped entry
// or a file cut short only clears `complete`, and the walk goes on with the next entry.
// `shownSource` is `source` as printed, with the names that came from the image escaped;
// `depth` counts the directories below the root; `made` tells that this unpack made
// `destination`.
bool unpackImageDirectory(Vermila::FatFS& volume, Vermila::FatFS::iterator it, const std::string& source,
                          const std::string& shownSource, int depth, const std::string& destination,
                          bool made, std::set<std::uint32_t>& seen, Fat::ChainMarks& used, bool& complete)
{
    quietLine(shownSource + "/");
    for (++it; !it.isEnd(); ++it) {
        const std::string name = it.fileName();
        const std::string imagePath = source + "/" + name;
        const std::string shownPath = shownSource + "/" + shown(name);
        if (name.empty() || name[0] == '.')
            continue;
        fs::path hostPath;
        std::unique_ptr<Util::AtomicFile> out;
        try {
            if (!isValidShortName(name))
                throw std::runtime_error("not a short name");
            if (it.isDir())
                hostPath = unpackHostPath(destination, name);
            else
                out = hostFileWriter(destination, made, name);
        } catch (const std::exception&) {
            // A damaged or crafted directory entry never names a host path.
            quietLine(shownPath + " - invalid name, skipped");
            complete = false;
            continue;
        }
        if (it.isDir()) {
            if (depth >= kMaxUnpackDepth) {
                line(shownPath + " - Error: directories nested more than " + std::to_string(kMaxUnpackDepth) +
                     " deep");
                return false;
            }
            Vermila::FatFS::iterator sub = volume.readDir(imagePath.c_str());
            if (!sub.isEnd() && !seen.insert(sub.directoryCluster()).second) {
                quietLine(shownPath + " - directory loop, skipped");
                complete = false;
                continue;
            }
            std::error_code ec;
            if (!fs::create_directories(hostPath, ec))
                return false;
            if (!unpackImageDirectory(volume, std::move(sub), imagePath, shownPath, depth + 1,
                                      hostPath.string(), true, seen, used, complete))
                return false;
            continue;
        }
        const Unpacked result = unpackFile(volume, imagePath, shownPath, std::move(out), used);
        if (result == Unpacked::NotCreated)
            return false;
        if (result == Unpacked::CutShort)
            complete = false;
    }
    // The listing ended on a damaged directory chain or a read error, not at its end.
    if (it.error() == Fat::FR_INT_ERR || it.error() == Fat::FR_DISK_ERR) {
        line(shownSource +
             "/ - Error: " + (it.error() == Fat::FR_INT_ERR ? "damaged directory" : "image read error") +
             ", listing cut short");
        complete = false;
    }
    return true;
}

// img_unpack_dir into `destination`, which this unpack made when `made` is set.
bool unpackVolumeDirectory(Vermila::FatFS& volume, const std::string& source, const std::string& destination,
                           bool made)
{
    Vermila::FatFS::iterator it = volume.readDir(source.c_str());
    std::set<std::uint32_t> seen;
    if (!it.isEnd())
        seen.insert(it.directoryCluster());
    // A sound volume holds no cluster in two files: the files of one unpack share these marks.
    Fat::ChainMarks used;
    bool complete = true;
    return unpackImageDirectory(volume, std::move(it), source, shown(source), 0, destination, made, seen,
                                used, complete) &&
           complete;
}

} // namespace

bool img_unpack_dir(Vermila::FatFS& volume, const std::string& source, const std::string& destination)
{
    return unpackVolumeDirectory(volume, source, destination, false);
}

int img_unpack(const std::string& image, const std::string& directory)
{
    auto volume = openFileVolume(image, kUnpackStreamBuffer);
    if (!volume)
        return -1;
    // An image without a FAT volume unpacks to nothing; a FAT volume that runs past the end of
    // the image, or whose root directory lies outside it, is an error.
    const Fat::FRESULT root = volume->readDir("0:").error();
    if (root == Fat::FR_INT_ERR || root == Fat::FR_DISK_ERR) {
        line("Error: " + image +
             (root == Fat::FR_INT_ERR ? " has a damaged boot sector" : " cannot be read"));
        return -1;
    }
    std::error_code ec;
    const bool made = fs::create_directories(directory, ec);
    if (!fs::is_directory(directory)) {
        line("Error: cannot create directory " + directory);
        return -1;
    }
    if (!quiet)
        std::cout << "Unpacking image " << image << "..." << std::endl << std::endl;
    const bool ok = unpackVolumeDirectory(*volume, "0:", directory, made);
    // Whatever the walk left, it is on disk before the command returns: a failed flush replaces
    // "Done", as nothing unpacked can be said to be there.
    try {
        Util::syncFileSystem(directory);
    } catch (const std::exception& e) {
        if (!quiet)
            std::cout << std::endl;
        line("Error: cannot flush " + directory + " to disk: " + e.what());
        return -1;
    }
    if (!quiet)
        std::cout << std::endl << "Done" << std::endl;
    return ok ? 0 : -1;
}

int img_pack(const std::string& image, const std::string& directory)
{
    auto volume = openFileVolume(image);
    if (!volume)
        return -1;
    std::error_code ec;
    if (!fs::exists(directory, ec)) {
        line("Error: source directory " + directory + " does not exist");
        return -1;
    }
    if (!quiet)
        std::cout << "Packing image " << image << " from " << directory << "..." << std::endl << std::endl;
    try {
        const fs::path root(directory);
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
            const std::string imagePath = "0:/" + fs::relative(entry.path(), root).generic_string();
            quietFlushed(imagePath);
            if (fs::is_directory(entry.path())) {
                volume->mkdir(imagePath.c_str());
                if (!quiet)
                    std::cout << std::endl;
                continue;
            }
            std::unique_ptr<Vermila::FatFS::File> file(volume->create(imagePath.c_str()));
            if (!file) {
                quietLine(" - failed to create");
                return -1;
            }
            std::ifstream in(entry.path(), std::ios::binary);
            if (!in) {
                quietLine(" - failed to open source file");
                return -1;
            }
            in.seekg(0, std::ios::end);
            std::uint64_t remaining = static_cast<std::uint64_t>(in.tellg());
            in.seekg(0, std::ios::beg);
            char chunk[kPackChunk];
            while (remaining > 0) {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kPackChunk));
                if (!in.read(chunk, static_cast<std::streamsize>(n))) {
                    quietLine(" - read error");
                    return -1;
                }
                if (file->write(chunk, n) != n) {
                    quietLine(" - write error");
                    return -1;
                }
                remaining -= n;
            }
            file.reset();
            if (!quiet)
                std::cout << std::endl;
        }
    } catch (const fs::filesystem_error& e) {
        std::cout << std::endl;
        line(std::string("Error: ") + e.what());
        return -1;
    }
    return 0;
}
