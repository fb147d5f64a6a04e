// Bounds-checked reading and writing of packed binary records (device packets, file headers).
//
// Every packed record in the library goes through these two classes; no buffer is ever cast to
// a struct. Each access names its width and byte order, checks it against the buffer and throws
// `Util::ByteRangeError` when the buffer is too short or the offset lies outside it. A failed
// read leaves the cursor where it was, so a caller that catches the error can still report
// how far it got.
//
// Threading: a reader or writer is a plain value; use one per thread.
#pragma once

#include "Common/Exceptions.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace Util
{

// Thrown for any access outside the buffer. what() names the access, the offset, the width
// and the buffer size, e.g. "ByteReader: u32le at offset 6 needs 4 bytes, 8 available".
class ByteRangeError : public VermilaException
{
  public:
    explicit ByteRangeError(std::string message) : VermilaException(std::move(message)) {}
};

enum class Endian { Little, Big };

namespace detail
{

template <typename T>
concept PackedScalar = (std::is_integral_v<T> && !std::is_same_v<T, bool>) || std::is_same_v<T, float> ||
                       std::is_same_v<T, double>;

template <std::size_t N> struct UIntOfSize;
template <> struct UIntOfSize<1> {
    using type = std::uint8_t;
};
template <> struct UIntOfSize<2> {
    using type = std::uint16_t;
};
template <> struct UIntOfSize<4> {
    using type = std::uint32_t;
};
template <> struct UIntOfSize<8> {
    using type = std::uint64_t;
};

template <PackedScalar T> T decode(const std::uint8_t* p, Endian e) noexcept
{
    using U = typename UIntOfSize<sizeof(T)>::type;
    U v = 0;
    if (e == Endian::Little) {
        for (std::size_t i = sizeof(T); i-- > 0;)
            v = static_cast<U>((static_cast<std::uint64_t>(v) << 8) | p[i]);
    } else {
        for (std::size_t i = 0; i < sizeof(T); ++i)
            v = static_cast<U>((static_cast<std::uint64_t>(v) << 8) | p[i]);
    }
    return std::bit_cast<T>(v);
}

template <PackedScalar T> void encode(std::uint8_t* p, T value, Endian e) noexcept
{
    using U = typename UIntOfSize<sizeof(T)>::type;
    U v = std::bit_cast<U>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        const auto byte = static_cast<std::uint8_t>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xFF);
        p[e == Endian::Little ? i : sizeof(T) - 1 - i] = byte;
    }
}

[[noreturn]] void throwRange(const char* who, const char* what, std::size_t offset, std::size_t need,
                             std::size_t size);

} // namespace detail

// Reads from a borrowed byte span (the span must outlive the reader). The cursor starts at 0.
class ByteReader
{
  public:
    ByteReader() = default;
    explicit ByteReader(std::span<const std::uint8_t> data) noexcept : mData(data) {}
    ByteReader(const void* data, std::size_t size) noexcept
        : mData(static_cast<const std::uint8_t*>(data), size)
    {
    }

    std::size_t size() const noexcept { return mData.size(); }
    std::size_t offset() const noexcept { return mPos; }
    std::size_t remaining() const noexcept { return mData.size() - mPos; }
    bool atEnd() const noexcept { return mPos == mData.size(); }
    std::span<const std::uint8_t> data() const noexcept { return mData; }

    // Moves the cursor; offset == size() is allowed (end of buffer).
    void seek(std::size_t offset)
    {
        if (offset > mData.size())
            detail::throwRange("ByteReader", "seek", offset, 0, mData.size());
        mPos = offset;
    }
    void skip(std::size_t n)
    {
        need("skip", n);
        mPos += n;
    }
    // Throws unless at least n bytes remain.
    void require(std::size_t n) const { need("require", n); }

    // Sequential reads: read at the cursor and advance.
    template <detail::PackedScalar T> T read(Endian e)
    {
        T v = peekAt<T>(mPos, e);
        mPos += sizeof(T);
        return v;
    }
    std::uint8_t u8() { return read<std::uint8_t>(Endian::Little); }
    std::int8_t i8() { return read<std::int8_t>(Endian::Little); }
    std::uint16_t u16le() { return read<std::uint16_t>(Endian::Little); }
    std::uint16_t u16be() { return read<std::uint16_t>(Endian::Big); }
    std::int16_t i16le() { return read<std::int16_t>(Endian::Little); }
    std::int16_t i16be() { return read<std::int16_t>(Endian::Big); }
    std::uint32_t u32le() { return read<std::uint32_t>(Endian::Little); }
    std::uint32_t u32be() { return read<std::uint32_t>(Endian::Big); }
    std::int32_t i32le() { return read<std::int32_t>(Endian::Little); }
    std::int32_t i32be() { return read<std::int32_t>(Endian::Big); }
    std::uint64_t u64le() { return read<std::uint64_t>(Endian::Little); }
    std::uint64_t u64be() { return read<std::uint64_t>(Endian::Big); }
    std::int64_t i64le() { return read<std::int64_t>(Endian::Little); }
    std::int64_t i64be() { return read<std::int64_t>(Endian::Big); }
    float f32le() { return read<float>(Endian::Little); }
    float f32be() { return read<float>(Endian::Big); }
    double f64le() { return read<double>(Endian::Little); }
    double f64be() { return read<double>(Endian::Big); }

    // The next n bytes as a view into the buffer.
    std::span<const std::uint8_t> bytes(std::size_t n)
    {
        need("bytes", n);
        auto s = mData.subspan(mPos, n);
        mPos += n;
        return s;
    }
    // Copies the next out.size() bytes.
    void copyTo(std::span<std::uint8_t> out)
    {
        auto s = bytes(out.size());
        if (!s.empty())
            std::memcpy(out.data(), s.data(), s.size());
    }
    // A fixed-width text field of n bytes; the text ends at the first NUL (if any) but the
    // cursor always advances by n.
    std::string fixedString(std::size_t n)
    {
        auto s = bytes(n);
        std::size_t len = 0;
        while (len < s.size() && s[len] != 0)
            ++len;
        return std::string(reinterpret_cast<const char*>(s.data()), len);
    }
    // A reader over the next n bytes (a nested record); the cursor advances past them.
    ByteReader sub(std::size_t n) { return ByteReader(bytes(n)); }

    // Positional reads: do not move the cursor.
    template <detail::PackedScalar T> T peekAt(std::size_t offset, Endian e) const
    {
        checkAt("read", offset, sizeof(T));
        return detail::decode<T>(mData.data() + offset, e);
    }
    std::span<const std::uint8_t> bytesAt(std::size_t offset, std::size_t n) const
    {
        checkAt("bytesAt", offset, n);
        return mData.subspan(offset, n);
    }

  private:
    void need(const char* what, std::size_t n) const
    {
        if (n > mData.size() - mPos)
            detail::throwRange("ByteReader", what, mPos, n, mData.size());
    }
    void checkAt(const char* what, std::size_t offset, std::size_t n) const
    {
        if (offset > mData.size() || n > mData.size() - offset)
            detail::throwRange("ByteReader", what, offset, n, mData.size());
    }

    std::span<const std::uint8_t> mData;
    std::size_t mPos = 0;
};

// Appends to a growing byte vector. An optional limit caps the total size (e.g. a fixed
// 64-byte report); writing past it throws ByteRangeError and writes nothing.
// Positional writes (putAt) only overwrite bytes already written, for fields such as a length
// or checksum that is known only after the body.
class ByteWriter
{
  public:
    explicit ByteWriter(std::size_t limit = std::numeric_limits<std::size_t>::max()) : mLimit(limit) {}

    std::size_t size() const noexcept { return mBuf.size(); }
    std::size_t limit() const noexcept { return mLimit; }
    const std::vector<std::uint8_t>& buffer() const noexcept { return mBuf; }
    std::span<const std::uint8_t> data() const noexcept { return mBuf; }
    std::vector<std::uint8_t> take() noexcept { return std::move(mBuf); }
    void reserve(std::size_t n) { mBuf.reserve(n < mLimit ? n : mLimit); }

    template <detail::PackedScalar T> ByteWriter& write(T value, Endian e)
    {
        std::uint8_t* p = grow(sizeof(T));
        detail::encode<T>(p, value, e);
        return *this;
    }
    ByteWriter& u8(std::uint8_t v) { return write(v, Endian::Little); }
    ByteWriter& i8(std::int8_t v) { return write(v, Endian::Little); }
    ByteWriter& u16le(std::uint16_t v) { return write(v, Endian::Little); }
    ByteWriter& u16be(std::uint16_t v) { return write(v, Endian::Big); }
    ByteWriter& i16le(std::int16_t v) { return write(v, Endian::Little); }
    ByteWriter& i16be(std::int16_t v) { return write(v, Endian::Big); }
    ByteWriter& u32le(std::uint32_t v) { return write(v, Endian::Little); }
    ByteWriter& u32be(std::uint32_t v) { return write(v, Endian::Big); }
    ByteWriter& i32le(std::int32_t v) { return write(v, Endian::Little); }
    ByteWriter& i32be(std::int32_t v) { return write(v, Endian::Big); }
    ByteWriter& u64le(std::uint64_t v) { return write(v, Endian::Little); }
    ByteWriter& u64be(std::uint64_t v) { return write(v, Endian::Big); }
    ByteWriter& i64le(std::int64_t v) { return write(v, Endian::Little); }
    ByteWriter& i64be(std::int64_t v) { return write(v, Endian::Big); }
    ByteWriter& f32le(float v) { return write(v, Endian::Little); }
    ByteWriter& f32be(float v) { return write(v, Endian::Big); }
    ByteWriter& f64le(double v) { return write(v, Endian::Little); }
    ByteWriter& f64be(double v) { return write(v, Endian::Big); }

    ByteWriter& bytes(std::span<const std::uint8_t> b)
    {
        std::uint8_t* p = grow(b.size());
        if (!b.empty())
            std::memcpy(p, b.data(), b.size());
        return *this;
    }
    ByteWriter& bytes(const void* data, std::size_t n)
    {
        return bytes(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), n));
    }
    ByteWriter& fill(std::uint8_t value, std::size_t n)
    {
        std::uint8_t* p = grow(n);
        if (n)
            std::memset(p, value, n);
        return *this;
    }
    // A fixed-width text field: the text, cut at n bytes, padded with `pad` up to n.
    ByteWriter& fixedString(std::string_view s, std::size_t n, std::uint8_t pad = 0)
    {
        std::uint8_t* p = grow(n);
        const std::size_t len = s.size() < n ? s.size() : n;
        if (len)
            std::memcpy(p, s.data(), len);
        if (n > len)
            std::memset(p + len, pad, n - len);
        return *this;
    }

    template <detail::PackedScalar T> ByteWriter& putAt(std::size_t offset, T value, Endian e)
    {
        if (offset > mBuf.size() || sizeof(T) > mBuf.size() - offset)
            detail::throwRange("ByteWriter", "putAt", offset, sizeof(T), mBuf.size());
        detail::encode<T>(mBuf.data() + offset, value, e);
        return *this;
    }

  private:
    std::uint8_t* grow(std::size_t n)
    {
        if (n > mLimit - mBuf.size())
            detail::throwRange("ByteWriter", "write", mBuf.size(), n, mLimit);
        const std::size_t at = mBuf.size();
        mBuf.resize(at + n);
        return mBuf.data() + at;
    }

    std::vector<std::uint8_t> mBuf;
    std::size_t mLimit;
};

} // namespace Util
