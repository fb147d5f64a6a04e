/*
 * Implements the whole-file, checksum, XML slicing, path and Stream helpers. Both read families go
 * through readWhole, which measures the file by seeking to its end and then reads exactly that
 * many bytes. The families differ only in how the array and size are handed back. Both write
 * overloads reject an empty name and then go through writeWhole, which picks between an atomic
 * replacement and an in-place write for files that are not regular. Stream does the same measuring
 * once at construction and then serves sequential reads and skips from one open ifstream.
 */
#include "Common/FileUtil.h"

#include "Common/AtomicFile.h"
#include "Common/Exceptions.h"

#include <filesystem>
#include <limits>
#include <span>
#include <system_error>

#include <boost/filesystem/operations.hpp>

#include <cryptopp/sha.h>

namespace Util
{

namespace
{

// The whole of a regular file, or nothing. `size` is the file's size at opening; a read that
// brings fewer bytes (the file shrank, an I/O error) is a failure.
std::unique_ptr<unsigned char[]> readWhole(const std::filesystem::path& name, unsigned long& size)
{
    // A directory is refused before opening. The error_code form keeps a missing or unreadable
    // path from throwing; the open below then fails instead.
    std::error_code ec;
    if (std::filesystem::is_directory(name, ec))
        return nullptr;
    std::ifstream in(name, std::ios::in | std::ios::binary);
    if (!in.good())
        return nullptr;
    // The size comes from the end position. tellg gives -1 when seeking failed, which the check
    // below catches.
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    in.seekg(0, std::ios::beg);
    if (end < 0 || !in.good())
        return nullptr;
    const auto length = static_cast<unsigned long>(end);
    // A zero-length file still gets a non-null zero-sized array, so an empty file reads as success
    // with size 0.
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[length]);
    if (length > 0) {
        in.read(reinterpret_cast<char*>(buffer.get()), static_cast<std::streamsize>(length));
        // gcount counts the bytes actually delivered, so a file that shrank after it was measured
        // fails here.
        if (static_cast<unsigned long>(in.gcount()) != length)
            return nullptr;
    }
    size = length;
    return buffer;
}

bool readPointerFamily(const std::filesystem::path& name, unsigned char** pBuffer, unsigned long* pSize)
{
    VERMILA_ASSERT(pBuffer);
    VERMILA_ASSERT(pSize);
    // The assertions only log, so this check is what keeps a null out-pointer from being written
    // through.
    if (!pBuffer || !pSize)
        return false;
    unsigned long size = 0;
    auto buffer = readWhole(name, size);
    if (!buffer)
        return false;
    *pBuffer = buffer.release();
    *pSize = size;
    return true;
}

// The array family reports failure with size 0 and leaves `out` holding its previous array.
bool readArrayFamily(const std::filesystem::path& name, boost::scoped_array<unsigned char>& out,
                     unsigned long& size)
{
    unsigned long length = 0;
    auto buffer = readWhole(name, length);
    if (!buffer) {
        size = 0;
        return false;
    }
    out.reset(buffer.release());
    size = length;
    return true;
}

// Writes straight into an existing file that is not a regular file (a device, a FIFO): such a
// file cannot be replaced by renaming, and replacing it would be wrong. Errors of the final
// flush and close count.
bool writeInPlace(const std::filesystem::path& name, const unsigned char* pBuffer, unsigned long size)
{
    // trunc empties the target first; no temporary file is involved, so a failure part way leaves
    // the file partly written.
    std::ofstream out(name, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!out.good())
        return false;
    out.write(reinterpret_cast<const char*>(pBuffer), static_cast<std::streamsize>(size));
    out.flush();
    out.close();
    // close flushes again and sets failbit if that fails, so one check covers the write, flush and
    // close.
    return !out.fail();
}

bool writeWhole(const std::filesystem::path& name, const unsigned char* pBuffer, unsigned long size)
{
    VERMILA_ASSERT(pBuffer);
    if (!pBuffer)
        return false;
    std::error_code ec;
    // A failed status check or a missing file goes to the atomic path, and so does a directory.
    // Only an existing file of another kind, such as a device or FIFO, is written in place.
    const auto status = std::filesystem::status(name, ec);
    if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status) &&
        !std::filesystem::is_directory(status))
        return writeInPlace(name, pBuffer, size);
    try {
        writeFileAtomically(name, std::span<const std::uint8_t>(pBuffer, size));
        return true;
    } catch (const AtomicFileError& e) {
        DBG_DEBUG("writeFileFromBuffer: %s", e.what());
        return false;
    }
}

} // namespace

bool readFileToBuffer(const char* fileName, unsigned char** pBuffer, unsigned long* pSize)
{
    // A null name becomes "", which cannot be opened, so the result is false with both outputs
    // untouched.
    return readPointerFamily(fileName ? fileName : "", pBuffer, pSize);
}

bool readFileToBuffer(const boost::filesystem::path& fileName, unsigned char** pBuffer, unsigned long* pSize)
{
    return readPointerFamily(fileName.native(), pBuffer, pSize);
}

bool readFileToBuffer(const std::string& fileName, boost::scoped_array<unsigned char>& buffer,
                      unsigned long& size)
{
    return readArrayFamily(fileName, buffer, size);
}

bool readFileToBuffer(const boost::filesystem::path& fileName, boost::scoped_array<unsigned char>& buffer,
                      unsigned long& size)
{
    return readArrayFamily(fileName.native(), buffer, size);
}

bool writeFileFromBuffer(const char* fileName, const unsigned char* pBuffer, unsigned long size)
{
    // A null or empty name is refused before any filesystem call.
    if (!fileName || !*fileName)
        return false;
    return writeWhole(fileName, pBuffer, size);
}

bool writeFileFromBuffer(const boost::filesystem::path& fileName, const unsigned char* pBuffer,
                         unsigned long size)
{
    if (fileName.empty())
        return false;
    return writeWhole(fileName.native(), pBuffer, size);
}

std::string resolvePath(std::string path)
{
    // An existing path comes back exactly as given, not made absolute. For example, "nope" gives
    // the current directory, and "." is returned if even that cannot be read.
    if (path.empty())
        path = ".";
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        const auto cwd = std::filesystem::current_path(ec);
        return ec ? std::string(".") : cwd.string();
    }
    return path;
}

std::string calcChecksum(const unsigned char* data, unsigned long size)
{
    CryptoPP::SHA256 sha;
    CryptoPP::byte digest[CryptoPP::SHA256::DIGESTSIZE];
    // Crypto++ takes sizes as size_t; feed in pieces so no size is ever narrowed.
    static const unsigned char kNone = 0;
    const unsigned char* p = data ? data : &kNone;
    unsigned long left = data ? size : 0;
    while (left > 0) {
        // Each piece is at most 1 GiB (1ul << 30 bytes), which fits any size_t.
        const std::size_t piece = static_cast<std::size_t>(std::min<unsigned long>(left, 1ul << 30));
        sha.Update(p, piece);
        p += piece;
        left -= piece;
    }
    sha.Final(digest);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(2 * sizeof digest);
    // The high nibble comes first: byte 0xA5 becomes "A5".
    for (const auto b : digest) {
        text += kHex[b >> 4];
        text += kHex[b & 0x0F];
    }
    return text;
}

void streamNodeSlice(const std::string& name, std::istream& in, std::stringstream& rest,
                     std::stringstream& element, bool stopAfterElement)
{
    // Trace with name "b" and input "x<b>y</b>z". rest becomes "x<b></b>z" and element becomes
    // "<b>y</b>". The open tag's characters go to rest because inside is still false while they
    // are written.
    const std::string openTag = "<" + name + ">";
    const std::string closeTag = "</" + name + ">";
    std::string partial; // the characters of the tag matched so far
    bool inside = false;

    element << openTag;
    char c = 0;
    // The switch to inside happens when the character after the open tag is read. That is also
    // when rest gets the matching close tag.
    while (in.get(c)) {
        // latch with the open tag: a complete open tag switches to inside.
        if (!inside && partial == openTag) {
            inside = true;
            partial.clear();
            rest << closeTag;
        }
        // search: extend or drop the partial match of the tag looked for.
        const std::string& tag = inside ? closeTag : openTag;
        // A breaking character only clears the match and is not tested again as a possible first
        // character of the tag.
        if (partial.size() < tag.size() && tag[partial.size()] == c)
            partial += c;
        else
            partial.clear();
        (inside ? static_cast<std::ostream&>(element) : static_cast<std::ostream&>(rest)) << c;
        // latch with the close tag: a complete close tag switches to outside.
        if (inside && partial == closeTag) {
            inside = false;
            partial.clear();
            if (stopAfterElement)
                return;
        }
    }
}

boost::filesystem::path make_relative(boost::filesystem::path from, boost::filesystem::path to)
{
    // Both paths are made absolute against the current directory so their leading components can
    // be compared one by one.
    from = boost::filesystem::absolute(from);
    to = boost::filesystem::absolute(to);
    auto f = from.begin();
    auto t = to.begin();
    // Trace for "/a/b" and "/a/c/d": the components "/" and "a" match and are skipped; "b" left in
    // from gives "..", then "c" and "d" are appended.
    while (f != from.end() && t != to.end() && *f == *t) {
        ++f;
        ++t;
    }
    boost::filesystem::path result;
    for (; f != from.end(); ++f)
        if (*f != ".")
            result /= "..";
    for (; t != to.end(); ++t)
        result /= *t;
    return result;
}

Stream::Stream(const std::string& fileName)
{
    std::error_code ec;
    if (std::filesystem::is_directory(fileName, ec))
        return;
    // mStream is only set once every check has passed, so a failed open leaves it null and mSize
    // 0.
    auto in = std::make_unique<std::ifstream>(fileName, std::ios::in | std::ios::binary);
    if (!in->good())
        return;
    in->seekg(0, std::ios::end);
    const std::streamoff end = in->tellg();
    in->seekg(0, std::ios::beg);
    if (end < 0 || !in->good())
        return;
    mSize = static_cast<uint64_t>(end);
    mStream = std::move(in);
}

Stream::~Stream()
{
    if (mStream)
        mStream->close();
}

uint64_t Stream::getSize() const
{
    return mSize;
}

unsigned long Stream::read(void* buffer, unsigned long count) const
{
    if (!mStream || count == 0)
        return 0;
    // count is clamped to the largest streamsize, so a huge request cannot become a negative read
    // length.
    const auto wanted = static_cast<std::streamsize>(std::min<unsigned long>(
        count, static_cast<unsigned long>(std::numeric_limits<std::streamsize>::max())));
    mStream->read(static_cast<char*>(buffer), wanted);
    // A short read sets eof and fail on the stream, so every later read returns 0.
    return static_cast<unsigned long>(mStream->gcount());
}

void Stream::skip(unsigned long count) const
{
    if (!mStream)
        return;
    // A count too large for streamoff would turn negative when cast. The failbit is set instead,
    // so later reads deliver nothing.
    if (count > static_cast<unsigned long>(std::numeric_limits<std::streamoff>::max())) {
        mStream->setstate(std::ios::failbit);
        return;
    }
    mStream->seekg(static_cast<std::streamoff>(count), std::ios::cur);
}

unsigned char xorChecksum(unsigned char seed, const void* data, unsigned int length)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    // Example: seed 0 with bytes 0x0F and 0xF0 gives 0xFF, and a byte seen twice cancels out.
    for (unsigned int i = 0; i < length; ++i)
        seed = static_cast<unsigned char>(seed ^ bytes[i]);
    return seed;
}

unsigned char xorChecksum(const void* data, unsigned int length)
{
    return xorChecksum(0, data, length);
}

} // namespace Util
