/*
 * Turns a PXB screen dump into 24-bit RGB, and that into a PNG held in memory. decodePxb checks
 * the header fields against each other and against the file size. It then takes the pixel rows
 * straight from the file, or after LZJB decompression into a buffer of exactly stride x height
 * bytes, and widens each RGB565 value with widenPixel. encodePng hands the RGB rows to libpng with
 * a write callback that appends to a vector, so no file is written.
 */
#include "zib/PxbImage.h"

#include "platform/lzjb/Lzjb.h"

#include "Common/ByteReader.h"
#include "Common/debug.h"

#include <png.h>

#include <csetjmp>
#include <cstring>

namespace Zib
{

namespace
{

// Fills error only when the caller passed one, and logs the reason; callers return nullopt right
// after.
bool pxbFail(std::string* error, const std::string& reason)
{
    if (error)
        *error = reason;
    DBG_DEBUG("PXB image refused: %s", reason.c_str());
    return false;
}

struct PngSink {
    std::vector<std::uint8_t>* out;
};

void pngWrite(png_structp png, png_bytep data, png_size_t length)
{
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    sink->out->insert(sink->out->end(), data, data + length);
}

// Output goes to a vector, so there is nothing to flush.
void pngFlush(png_structp) {}

} // namespace

void widenPixel(std::uint16_t v, std::uint8_t out[3])
{
    // The low five bits go to out[0], the middle six to out[1] and the top five to out[2], each
    // shifted to the top of the byte with fixed low bits. 0xFFFF gives 253, 255, 253, and 0 gives
    // 5, 3, 5.
    out[0] = static_cast<std::uint8_t>(((v & 0x1F) << 3) | 5);
    out[1] = static_cast<std::uint8_t>((((v >> 5) & 0x3F) << 2) | 3);
    out[2] = static_cast<std::uint8_t>(((v >> 11) << 3) | 5);
}

std::optional<RgbImage> decodePxb(std::span<const std::uint8_t> file, bool bigEndianPixels,
                                  std::string* error)
{
    if (file.size() < kPxbHeaderSize) {
        pxbFail(error, "file shorter than the PXB header");
        return std::nullopt;
    }
    Util::ByteReader header(file.first(kPxbHeaderSize));
    // Skips the four uninterpreted bytes; the skip(1) below passes byte 10, so the lengths start
    // at offset 11.
    header.seek(4);
    const int width = header.i16le();
    const int height = header.i16le();
    const int stride = header.i16le();
    header.skip(1);
    const std::uint32_t compressedLength = header.u32le();
    const std::uint32_t flags = header.u32le();
    if (width <= 0 || height <= 0 || stride <= 0) {
        pxbFail(error, "width, height or stride not positive");
        return std::nullopt;
    }
    // Each row must hold width two-byte pixels; for example, width 240 needs a stride of 480 or
    // more. Width x 2 cannot overflow int, since width is at most 32767 here.
    if (stride < width * 2) {
        pxbFail(error, "stride below width x 2");
        return std::nullopt;
    }
    const std::size_t pixelBytes = std::size_t(stride) * std::size_t(height);
    if (pixelBytes > kPxbMaxPixelBytes) {
        pxbFail(error, "pixel area too large");
        return std::nullopt;
    }
    const std::span<const std::uint8_t> body = file.subspan(kPxbHeaderSize);
    std::vector<std::uint8_t> decompressed;
    std::span<const std::uint8_t> pixels;
    // Uncompressed files ignore compressedLength and need only stride x height bytes after the
    // header; any bytes after that are not read.
    if (flags & kPxbFlagCompressed) {
        if (compressedLength > body.size()) {
            pxbFail(error, "compressed length beyond the file");
            return std::nullopt;
        }
        decompressed.resize(pixelBytes);
        const long produced =
            platform::lzjb::lzjb_decompress(body.data(), decompressed.data(), compressedLength, pixelBytes);
        // A short or a long result both fail, because each row seek below assumes the full area is
        // present.
        if (produced < 0 || std::size_t(produced) != pixelBytes) {
            pxbFail(error, "compressed data does not decompress to stride x height bytes");
            return std::nullopt;
        }
        pixels = decompressed;
    } else {
        if (body.size() < pixelBytes) {
            pxbFail(error, "file shorter than its pixel data");
            return std::nullopt;
        }
        pixels = body.first(pixelBytes);
    }

    RgbImage image;
    image.width = width;
    image.height = height;
    image.rgb.resize(std::size_t(width) * 3 * std::size_t(height));
    Util::ByteReader reader(pixels);
    std::uint8_t* out = image.rgb.data();
    for (int row = 0; row < height; ++row) {
        // Seeking to each row start skips the stride padding left after the previous row's pixels.
        reader.seek(std::size_t(row) * std::size_t(stride));
        for (int x = 0; x < width; ++x, out += 3)
            widenPixel(bigEndianPixels ? reader.u16be() : reader.u16le(), out);
    }
    return image;
}

std::vector<std::uint8_t> encodePng(const RgbImage& image)
{
    std::vector<std::uint8_t> out;
    if (image.width <= 0 || image.height <= 0 ||
        image.rgb.size() != std::size_t(image.width) * 3 * std::size_t(image.height))
        return out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png)
        return out;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return out;
    }
    std::vector<png_bytep> rows(static_cast<std::size_t>(image.height));
    for (int r = 0; r < image.height; ++r)
        rows[std::size_t(r)] =
            const_cast<png_bytep>(image.rgb.data() + std::size_t(r) * std::size_t(image.width) * 3);
    PngSink sink{&out};
    // libpng reports its errors by longjmp to here; nothing with a destructor is created
    // between this point and the calls that may jump.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        out.clear();
        return out;
    }
    // The write function must be set before png_write_info, the first call that emits bytes.
    png_set_write_fn(png, &sink, &pngWrite, &pngFlush);
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

} // namespace Zib
