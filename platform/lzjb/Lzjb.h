// LZJB, the byte-oriented Lempel-Ziv codec the devices use for their compressed screen images.
//
// Stream format: a copy-map byte announces the next eight items, least significant bit first.
// A clear bit is one literal byte. A set bit is a two-byte match: the top 6 bits of the first
// byte are the match length less 3 (3..66), the low 2 bits of the first byte and the whole
// second byte the distance back into the output (1..1023).
//
// Both functions are pure: they may be called from any thread at the same time, keep no state
// and own nothing of the caller's. They never read or write outside the lengths given.
#pragma once

#include <cstddef>

namespace platform::lzjb
{

// Decompresses at most `sourceLength` bytes of `source` into `destination`, stopping when
// `destinationLength` bytes have been produced or the source is used up. Returns the number
// of bytes written to `destination`, or -1 for a stream that refers back before the start of
// the output (or to distance 0). A truncated stream (the source ends inside an item) returns
// the bytes produced before it, so a caller that needs a whole image compares the result with
// `destinationLength`.
long lzjb_decompress(const void* source, void* destination, std::size_t sourceLength,
                     std::size_t destinationLength);

// Compresses `sourceLength` bytes into `destination`. Returns the compressed length, or 0 when
// the result would not fit in `destinationLength` bytes (incompressible input needs at most
// sourceLength + sourceLength / 8 + 1 bytes).
std::size_t lzjb_compress(const void* source, void* destination, std::size_t sourceLength,
                          std::size_t destinationLength);

} // namespace platform::lzjb
