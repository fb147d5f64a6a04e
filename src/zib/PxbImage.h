// The PXB screen image of the file-system devices and its conversion to PNG.
//
// PXB file, header little-endian:
//   0  4 bytes  not interpreted
//   4  i16      width in pixels
//   6  i16      height in pixels (rows)
//   8  i16      row stride in bytes
//   10 1 byte   not interpreted
//   11 u32      length of the compressed pixel data
//   15 u32      flags: bit 1 (value 2) = pixel data LZJB-compressed
//   19 ...      pixel data: height rows of stride bytes (compressed: that much after LZJB)
// A row holds width 16-bit RGB565 pixels from its start; bytes up to the stride are skipped.
// The two readers disagree on the pixel byte order: the collection reads big-endian, the
// screenshot command little-endian.
//
// Pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Zib
{

constexpr std::size_t kPxbHeaderSize = 19;
constexpr std::uint32_t kPxbFlagCompressed = 0x02;
// Largest decoded pixel area accepted (stride x height), so a forged header cannot make the
// reader allocate without bound: well above any device screen.
constexpr std::size_t kPxbMaxPixelBytes = 16u * 1024 * 1024;

struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb; // width * 3 bytes per row, rows top to bottom
};

// The three 8-bit channels of an RGB565 value, in the PNG's order.
void widenPixel(std::uint16_t value, std::uint8_t out[3]);

// Decodes a PXB file. Empty (and the reason in `error`) for a file shorter than its header or
// its pixel data, a width, height or stride of zero or less, a stride below width x 2, an area
// above kPxbMaxPixelBytes, a compressed length beyond the file, or compressed data that does not
// decompress to stride x height bytes.
std::optional<RgbImage> decodePxb(std::span<const std::uint8_t> file, bool bigEndianPixels,
                                  std::string* error = nullptr);

// The PNG file (8-bit RGB, no interlace) of an image; empty when libpng reports an error.
std::vector<std::uint8_t> encodePng(const RgbImage& image);

} // namespace Zib
