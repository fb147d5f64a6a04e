// File and path helpers: whole-file reading and writing, SHA-256 checksums, slicing one XML
// element out of a text stream, relative paths, a read-only binary file reader for parsers, path
// separator clean-up and the ZAR protocol's XOR checksum.
//
// None of them keeps state or takes a lock; each call works on its own objects.
#pragma once

#include <cstdint>
#include <fstream>
#include <iosfwd>
#include <memory>
#include <sstream>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/scoped_array.hpp>

namespace Util
{

// ---- Whole files ----
//
// Reading opens the file for binary reading and hands out a new heap array holding all of it.
// A file that cannot be opened, a directory, or a read that delivers fewer bytes than the file's
// size is a failure.
//
// Pointer family: on success *pBuffer (freed by the caller with delete[]) and *pSize are set and
// the result is true; on failure both are left as they were. A null out-pointer is an error of
// the caller: it is logged as an assertion and the result is false.
bool readFileToBuffer(const char* fileName, unsigned char** pBuffer, unsigned long* pSize);
bool readFileToBuffer(const boost::filesystem::path& fileName, unsigned char** pBuffer, unsigned long* pSize);
// Array family: on success `buffer` is reset to the new array (its old array is freed) and
// `size` set; on failure `size` becomes 0 and `buffer` is left as it was.
bool readFileToBuffer(const std::string& fileName, boost::scoped_array<unsigned char>& buffer,
                      unsigned long& size);
bool readFileToBuffer(const boost::filesystem::path& fileName, boost::scoped_array<unsigned char>& buffer,
                      unsigned long& size);

// Makes `size` bytes the whole content of the file. The bytes go to a temporary file next to it
// that replaces the file only once written, flushed and synced, so a failure (missing directory,
// full disk, failed final flush) leaves the old file as it was and returns false. An existing
// file that is not a regular file (a device, a FIFO) is written in place instead; a failed write,
// flush or close returns false. A null `pBuffer` is logged as an assertion and returns false.
bool writeFileFromBuffer(const char* fileName, const unsigned char* pBuffer, unsigned long size);
bool writeFileFromBuffer(const boost::filesystem::path& fileName, const unsigned char* pBuffer,
                         unsigned long size);

// `path` when it exists ("" counts as "."), otherwise the absolute current directory.
std::string resolvePath(std::string path);

// SHA-256 of the bytes as 64 upper-case hexadecimal digits, as sha256sum prints it but in upper
// case.
std::string calcChecksum(const unsigned char* data, unsigned long size);

// Copies the XML text of `in` character by character to `rest`, except the content of every
// element <name>...</name>, which goes to `element`. `rest` keeps each element in its place as
// "<name></name>"; `element` starts with "<name>" and receives each element's content followed by
// its "</name>". Only the exact open tag counts (no attributes, no blanks, not self-closing); a
// character that breaks a partial match does not start a new one ("<<b>" does not open b); a
// nested element of the same name ends at the first close tag. With `stopAfterElement` the
// routine returns right behind the first close tag and leaves the rest in `in`.
void streamNodeSlice(const std::string& name, std::istream& in, std::stringstream& rest,
                     std::stringstream& element, bool stopAfterElement);

// `to` relative to the directory `from`, both made absolute against the current directory:
// make_relative("/a/b", "/a/c/d") is "../c/d"; equal paths give an empty path.
boost::filesystem::path make_relative(boost::filesystem::path from, boost::filesystem::path to);

// A read-only binary file reader for parsers that take a file apart piece by piece. A file that
// cannot be opened gives a size of 0; callers test getSize() before reading.
// Not copyable; one reader per thread.
class Stream
{
  public:
    explicit Stream(const std::string& fileName);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // The file's size in bytes, taken when it was opened.
    uint64_t getSize() const;
    // Reads up to `count` bytes at the current position and returns how many were read. A short
    // read leaves the rest of `buffer` untouched, and later reads deliver nothing.
    unsigned long read(void* buffer, unsigned long count) const;
    // Moves the read position `count` bytes forward; beyond the end, later reads deliver nothing.
    void skip(unsigned long count) const;

  private:
    std::unique_ptr<std::ifstream> mStream; // null when opening failed
    uint64_t mSize = 0;
};

namespace detail
{
template <class S> void replaceAll(S& text, const char* from, const char* to)
{
    const S f(from, from + std::char_traits<char>::length(from));
    const S t(to, to + std::char_traits<char>::length(to));
    typename S::size_type pos = 0;
    while ((pos = text.find(f, pos)) != S::npos) {
        text.replace(pos, f.size(), t);
        pos += t.size();
    }
}
} // namespace detail

// Normalises path separators in place, in four passes of non-overlapping left-to-right
// replacement: "\\\" -> "/", then "\\" -> "/", then "\" -> "/", then "/./" -> "/". Forward
// slashes are never merged: four backslashes give "//", "a/././b" gives "a/./b".
template <class S> void deSlash(S& text)
{
    detail::replaceAll(text, "\\\\\\", "/");
    detail::replaceAll(text, "\\\\", "/");
    detail::replaceAll(text, "\\", "/");
    detail::replaceAll(text, "/./", "/");
}

// Exclusive or of `seed` and every byte (the ZAR protocol's checksum); the seed for no bytes.
unsigned char xorChecksum(unsigned char seed, const void* data, unsigned int length);
unsigned char xorChecksum(const void* data, unsigned int length);

} // namespace Util
