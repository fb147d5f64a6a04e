/*
 * Decodes and encodes the LZJB stream described in the header. Both functions handle one copy-map
 * byte per eight items: they shift a one-bit mask left and, when it reaches 0x100, fetch a new map
 * byte (decoder) or reserve one (encoder). The decoder copies literals, or resolves two-byte
 * back-references byte by byte against output it has already written. The encoder finds match
 * candidates through a 1024-slot hash table of three-byte sequences and emits a match only after
 * checking that the bytes really agree. Neither function keeps state between calls.
 */
#include "platform/lzjb/Lzjb.h"

#include <array>
#include <cstdint>

namespace platform::lzjb
{

namespace
{

constexpr unsigned kMatchBits = 6;
constexpr std::size_t kMatchMin = 3;
// Six length bits hold 0..63, so lengths run from 3 up to (1 << 6) + 2 = 66.
constexpr std::size_t kMatchMax = (1u << kMatchBits) + (kMatchMin - 1);
// The ten distance bits give (1 << 10) - 1 = 1023, which is both the field mask and the largest
// distance.
constexpr std::size_t kOffsetMask = (1u << (16 - kMatchBits)) - 1;
constexpr std::size_t kLempelSize = 1024;

} // namespace

long lzjb_decompress(const void* source, void* destination, std::size_t sourceLength,
                     std::size_t destinationLength)
{
    const auto* src = static_cast<const std::uint8_t*>(source);
    auto* dst = static_cast<std::uint8_t*>(destination);
    std::size_t in = 0;
    std::size_t out = 0;
    // Starting at 0x80 makes the first shift reach 0x100, so a map byte is read before the first
    // item.
    unsigned copyMask = 0x80;
    std::uint8_t copyMap = 0;
    while (out < destinationLength) {
        copyMask <<= 1;
        if (copyMask == 0x100) {
            if (in >= sourceLength)
                break;
            copyMask = 1;
            copyMap = src[in++];
        }
        if (copyMap & copyMask) {
            if (sourceLength - in < 2)
                break;
            // The top six bits plus 3: a first byte of 0xFC gives 63 + 3 = 66.
            std::size_t length = (src[in] >> (8 - kMatchBits)) + kMatchMin;
            const std::size_t offset = ((std::size_t(src[in]) << 8) | src[in + 1]) & kOffsetMask;
            in += 2;
            // A distance of 0, or one reaching before the first output byte, ends decoding with -1
            // before anything is copied.
            if (offset == 0 || offset > out)
                return -1;
            // A match that would overrun the destination is cut short, which ends the loop with
            // out equal to destinationLength.
            if (length > destinationLength - out)
                length = destinationLength - out;
            // Byte by byte: a match may overlap the bytes it produces (a run).
            for (std::size_t from = out - offset; length != 0; --length)
                dst[out++] = dst[from++];
        } else {
            if (in >= sourceLength)
                break;
            dst[out++] = src[in++];
        }
    }
    return static_cast<long>(out);
}

std::size_t lzjb_compress(const void* source, void* destination, std::size_t sourceLength,
                          std::size_t destinationLength)
{
    const auto* src = static_cast<const std::uint8_t*>(source);
    auto* dst = static_cast<std::uint8_t*>(destination);
    // Positions (plus one, 0 = empty) of the last three-byte sequence with each hash.
    std::array<std::size_t, kLempelSize> lempel{};
    std::size_t in = 0;
    std::size_t out = 0;
    std::size_t copyMapAt = 0;
    unsigned copyMask = 0x80;
    while (in < sourceLength) {
        copyMask <<= 1;
        if (copyMask == 0x100) {
            // Room for the map byte and eight items of two bytes.
            if (destinationLength < 17 || out > destinationLength - 17)
                return 0;
            copyMask = 1;
            copyMapAt = out;
            dst[out++] = 0;
        }
        // When fewer than 66 bytes remain, they are written as literals, so the match scan below
        // can read src[in + 65] without passing the end of the source.
        if (sourceLength - in < kMatchMax) {
            dst[out++] = src[in++];
            continue;
        }
        std::uint32_t hash = (std::uint32_t(src[in]) << 16) + (std::uint32_t(src[in + 1]) << 8) + src[in + 2];
        hash += hash >> 9;
        hash += hash >> 5;
        std::size_t& slot = lempel[hash & (kLempelSize - 1)];
        const std::size_t previous = slot;
        // Storing in + 1 keeps 0 free to mean an empty slot; the slot is updated whether or not a
        // match is taken.
        slot = in + 1;
        const std::size_t offset = previous ? in - (previous - 1) : 0;
        // Different sequences can share a hash slot, so the three bytes are compared before a
        // match is trusted.
        if (offset != 0 && offset <= kOffsetMask && src[in] == src[in - offset] &&
            src[in + 1] == src[in + 1 - offset] && src[in + 2] == src[in + 2 - offset]) {
            dst[copyMapAt] = static_cast<std::uint8_t>(dst[copyMapAt] | copyMask);
            std::size_t length = kMatchMin;
            while (length < kMatchMax && src[in + length] == src[in + length - offset])
                ++length;
            // For length 66 and distance 1023 this gives (63 << 2) | 3 = 0xFF, followed by 0xFF.
            dst[out++] =
                static_cast<std::uint8_t>(((length - kMatchMin) << (8 - kMatchBits)) | (offset >> 8));
            dst[out++] = static_cast<std::uint8_t>(offset);
            in += length;
        } else {
            dst[out++] = src[in++];
        }
    }
    return out;
}

} // namespace platform::lzjb
