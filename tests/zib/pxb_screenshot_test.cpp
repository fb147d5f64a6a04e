// PXB images to PNG: the pixel widening, both pixel byte orders, compressed (LZJB) and plain
// images, malformed headers refused; PNG files checked by Python (PIL, or a zlib-based reader)
// and pngcheck where installed; the screenshot and collection commands against the simulator.
#include "zib/Options.h"
#include "zib/PxbImage.h"
#include "zib/TalvoCommands.h"

#include "tests/zib/TalvoCommandRig.h"

#include "Common/ByteReader.h"
#include "Common/SafePath.h"
#include "Main/Vermila.h"
#include "platform/lzjb/Lzjb.h"
#include "tests/TestSupport.h"

#include <array>

using namespace ZibTest;
namespace fs = std::filesystem;

namespace pxb_screenshot_test
{

using Rgb = std::array<int, 3>;

// A PXB file of 16-bit pixels given as values; `bigEndian` orders each pixel's bytes, `pad`
// adds bytes after each row, `compress` packs the rows with LZJB.
Bytes makePxb(int width, int height, const std::vector<std::uint16_t>& pixels, bool bigEndian, int pad = 0,
              bool compress = false)
{
    // Bytes per row including padding: width 7 with pad 3 gives 7*2+3 = 17.
    const int stride = width * 2 + pad;
    Util::ByteWriter rows;
    for (int r = 0; r < height; ++r) {
        for (int x = 0; x < width; ++x) {
            // Pixels are given row by row; padding is never part of `pixels`.
            const std::uint16_t v = pixels[std::size_t(r * width + x)];
            if (bigEndian)
                rows.u16be(v);
            else
                rows.u16le(v);
        }
        // Filler that the decoder must skip, using the stride.
        for (int i = 0; i < pad; ++i)
            rows.u8(0xEE);
    }
    Bytes body = rows.take();
    if (compress) {
        // Leaves room for data that grows instead of shrinking, then trims to the length the
        // compressor returns.
        Bytes packed(body.size() + body.size() / 8 + 17);
        packed.resize(platform::lzjb::lzjb_compress(body.data(), packed.data(), body.size(), packed.size()));
        body = packed;
    }
    // A 19-byte header: "PXB1"; width, height and stride as little-endian u16; one zero byte; body
    // length as u32; then 2 for compressed or 0 for plain. This puts width at offset 4, height at
    // 6, stride at 8, length at 11 and the body at 19.
    Util::ByteWriter w;
    w.bytes(reinterpret_cast<const std::uint8_t*>("PXB1"), 4);
    w.u16le(static_cast<std::uint16_t>(width)).u16le(static_cast<std::uint16_t>(height));
    w.u16le(static_cast<std::uint16_t>(stride)).u8(0);
    w.u32le(static_cast<std::uint32_t>(body.size())).u32le(compress ? 2u : 0u);
    w.bytes(body.data(), body.size());
    return w.take();
}

// Calls the production widening so expected colours follow its rule instead of copying it.
Rgb widen(std::uint16_t v)
{
    std::uint8_t out[3];
    Zib::widenPixel(v, out);
    return {out[0], out[1], out[2]};
}

// What Python reads from a PNG file: "w h" and the pixels as "r,g,b;" groups.
std::string pythonPixels(const fs::path& png)
{
    // A failing run gets a "<failed> " prefix, so the comparison fails and shows the script's own
    // output.
    int status = -1;
    const std::string json = TestSupport::runCommand(
        "python3 " + std::string(ZIB_SOURCE_DIR) + "/tests/zib/pxb/png_pixels.py " + png.string() + " 2>&1",
        &status);
    return status == 0 ? json : "<failed> " + json;
}

// Builds the script's exact output, with no spaces and a final newline. A 1x1 image of {5,3,253}
// gives {"width":1,"height":1,"pixels":[[5,3,253]]} and a newline.
std::string expectedJson(int width, int height, const std::vector<Rgb>& pixels)
{
    std::string out =
        "{\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) + ",\"pixels\":[";
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        out += (i ? ",[" : "[") + std::to_string(pixels[i][0]) + "," + std::to_string(pixels[i][1]) + "," +
               std::to_string(pixels[i][2]) + "]";
    }
    return out + "]}\n";
}

// Without pngcheck this check is skipped silently.
void checkWithPngcheck(const fs::path& png)
{
    if (!TestSupport::haveTool("pngcheck"))
        return;
    int status = -1;
    const std::string out = TestSupport::runCommand("pngcheck " + png.string() + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
}

// Fixed widening results; 0x00F8 and 0xF800 differ only in byte order, so the next step can tell
// the two orders apart.
TEST(PxbImage, WideningAndByteOrder)
{
    EXPECT_EQ(widen(0x0000), (Rgb{5, 3, 5}));
    EXPECT_EQ(widen(0xFFFF), (Rgb{253, 255, 253}));
    EXPECT_EQ(widen(0xF800), (Rgb{5, 3, 253}));
    EXPECT_EQ(widen(0x00F8), (Rgb{197, 31, 5}));
    // The file bytes F8 00: big-endian 0xF800, little-endian 0x00F8.
    Bytes file = makePxb(1, 1, {0xF800}, true);
    // The same file decoded both ways: as 0xF800 big-endian and as 0x00F8 little-endian.
    const auto be = Zib::decodePxb(file, true);
    ASSERT_TRUE(be);
    EXPECT_EQ(be->rgb, (Bytes{5, 3, 253}));
    const auto le = Zib::decodePxb(file, false);
    ASSERT_TRUE(le);
    EXPECT_EQ(le->rgb, (Bytes{197, 31, 5}));
}

TEST(PxbImage, CompressedAndPlainImagesWithRowPaddingGiveTheSamePixels)
{
    std::vector<std::uint16_t> pixels;
    // 35 varied values; i*1877 is truncated to 16 bits.
    for (int i = 0; i < 7 * 5; ++i)
        pixels.push_back(static_cast<std::uint16_t>(i * 1877));
    std::vector<std::uint8_t> expected;
    for (auto v : pixels) {
        const Rgb c = widen(v);
        expected.insert(expected.end(), {std::uint8_t(c[0]), std::uint8_t(c[1]), std::uint8_t(c[2])});
    }
    // All eight combinations of byte order, compression and padding must give the same pixels.
    for (const bool bigEndian : {true, false})
        for (const bool compress : {false, true})
            for (const int pad : {0, 3}) {
                const auto image = Zib::decodePxb(makePxb(7, 5, pixels, bigEndian, pad, compress), bigEndian);
                ASSERT_TRUE(image) << bigEndian << compress << pad;
                EXPECT_EQ(image->width, 7);
                EXPECT_EQ(image->height, 5);
                EXPECT_EQ(image->rgb, expected) << bigEndian << compress << pad;
            }
}

TEST(PxbImage, MalformedImagesAreRefused)
{
    // Valid plain and compressed 4x3 images; every malformed case below edits one of them.
    const Bytes good = makePxb(4, 3, std::vector<std::uint16_t>(12, 0x1234), true);
    const Bytes packed = makePxb(4, 3, std::vector<std::uint16_t>(12, 0x1234), true, 0, true);
    // Returns a copy of `b` with `bytes` written over it from `offset` onwards.
    auto with = [](Bytes b, std::size_t offset, std::vector<std::uint8_t> bytes) {
        std::copy(bytes.begin(), bytes.end(), b.begin() + offset);
        return b;
    };
    struct Case {
        const char* what;
        Bytes file;
    };
    // The edits use the header offsets from makePxb: 0xFFFE as height is negative as a signed
    // 16-bit value. Stride 7 is below 4*2 = 8. The huge area sets width 1 and both height and
    // stride to 0x7FFF. The compressed length is raised to 0xFFFF or cut to 2, and the first body
    // bytes at 19 are overwritten.
    const std::vector<Case> cases{
        {"shorter than the header", Bytes(good.begin(), good.begin() + 18)},
        {"zero width", with(good, 4, {0, 0})},
        {"negative height", with(good, 6, {0xFE, 0xFF})},
        {"zero stride", with(good, 8, {0, 0})},
        {"stride below width x 2", with(good, 8, {7, 0})},
        {"pixel data cut short", Bytes(good.begin(), good.end() - 1)},
        {"huge area", with(good, 4, {1, 0, 0xFF, 0x7F, 0xFF, 0x7F})},
        {"compressed length beyond the file", with(packed, 11, {0xFF, 0xFF, 0, 0})},
        {"compressed data too short", with(packed, 11, {2, 0, 0, 0})},
        {"compressed back reference before the start", with(packed, 19, {0x01, 0x00, 0x09})},
    };
    // Each refusal must also give a reason.
    for (const Case& c : cases) {
        std::string reason;
        EXPECT_FALSE(Zib::decodePxb(c.file, true, &reason)) << c.what;
        EXPECT_FALSE(reason.empty()) << c.what;
    }
    // The unedited files still decode, so every refusal above comes from its edit.
    EXPECT_TRUE(Zib::decodePxb(good, true));
    EXPECT_TRUE(Zib::decodePxb(packed, true));
}

TEST(PxbImage, PngFilesCarryTheWidenedPixels)
{
    if (std::system("python3 -c 'import zlib, json' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 with zlib is needed to read the PNG files";
    ScratchDir scratch;
    // Six pixels in a 3x2 image with padding and compression, so the PNG check also covers the
    // decoding path.
    const std::vector<std::uint16_t> pixels{0x0000, 0xFFFF, 0xF800, 0x07E0, 0x001F, 0x1234};
    std::vector<Rgb> expected;
    for (auto v : pixels)
        expected.push_back(widen(v));
    const auto image = Zib::decodePxb(makePxb(3, 2, pixels, true, 2, true), true);
    ASSERT_TRUE(image);
    writeFile("out.png", Zib::encodePng(*image));
    EXPECT_EQ(pythonPixels(scratch.path() / "out.png"), expectedJson(3, 2, expected));
    checkWithPngcheck(scratch.path() / "out.png");
}

// Points the data directory at scratch space and clears the global screenshot name before and
// after each test, so no name leaks between tests.
class Screenshots : public TalvoCommandTest
{
  protected:
    ScratchDir scratch;
    void SetUp() override
    {
        TalvoCommandTest::SetUp();
        fs::create_directories(scratch.path() / "data");
        Vermila::setDataDirectory((scratch.path() / "data").string());
        screenshotFilename.clear();
    }
    void TearDown() override
    {
        screenshotFilename.clear();
        TalvoCommandTest::TearDown();
    }
};

TEST_F(Screenshots, ScreenshotReadsLittleEndianPixelsAndWritesThePng)
{
    // The screenshot command reads little-endian pixels; the same values go in as little-endian so
    // the expected colours match widen() directly.
    files().setScreenshotImage(makePxb(2, 1, {0x00F8, 0x07E0}, false));
    screenshotFilename = "shot.png";
    testing::internal::CaptureStdout();
    const int r = talvo_take_screenshot();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(out, "Taking screenshot...Done. device image name is: 0:/scrshots/SHOT1.PXB\n"
                   "Downloading image from device...Done.\nSaving image to shot.png...Done.\n");
    if (std::system("python3 -c 'import zlib, json' >/dev/null 2>&1") == 0) {
        EXPECT_EQ(pythonPixels(scratch.path() / "shot.png"),
                  expectedJson(2, 1, {widen(0x00F8), widen(0x07E0)}));
    }
    checkWithPngcheck(scratch.path() / "shot.png");
    // Downloading does not delete the device's copy.
    EXPECT_TRUE(files().file("0:/scrshots/SHOT1.PXB")) << "the device keeps its file";

    // An empty file name: the device stores its screenshot, the save fails.
    screenshotFilename.clear();
    // quiet is set, yet the save failure message below still appears.
    quiet = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(talvo_take_screenshot(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to open file\n");
    // The second screenshot gets the next number on the device even though saving failed.
    EXPECT_TRUE(files().file("0:/scrshots/SHOT2.PXB"));
}

TEST_F(Screenshots, ScreenshotTaskFailureIsReportedEvenWhenQuiet)
{
    // The scripted fault makes the screenshot task report an error.
    sim().setFaults(Sim::parseFaultScript("id=10 sub=9 error=failed"));
    quiet = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(talvo_take_screenshot(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed: TASK_RESULT_ERROR\n");
}

// Covers a plain file with an extra dot, a compressed file with no extension, a three-byte file,
// and a name starting with a dot.
TEST_F(Screenshots, CollectionConvertsEveryFileReadingBigEndianPixels)
{
    files().addDirectory("0:/scrshots");
    files().setFile("0:/scrshots/shot.1.pxb", makePxb(1, 1, {0xF800}, true));
    files().setFile("0:/scrshots/shot", makePxb(1, 1, {0xFFFF}, true, 0, true));
    files().setFile("0:/scrshots/BAD.PXB", Bytes{1, 2, 3});
    files().setFile("0:/scrshots/.hidden.PXB", makePxb(1, 1, {0}, true));
    quiet = 1;
    testing::internal::CaptureStdout();
    const int r = talvo_get_screenshots();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, 0) << out;
    const fs::path data = scratch.path() / "data";
    // The output name is the device name up to its last dot, plus ".PNG": "shot.1.pxb" becomes
    // "shot.1.PNG".
    EXPECT_TRUE(fs::exists(data / "shot.1.PNG"));
    EXPECT_TRUE(fs::exists(data / "shot.PNG"));
    EXPECT_FALSE(fs::exists(data / "BAD.PNG")) << "a malformed image is refused";
    // A device name never makes a hidden or escaping file: it is made safe first.
    EXPECT_TRUE(fs::exists(data / (Util::safeFileName(".hidden") + ".PNG")));
    EXPECT_FALSE(fs::exists(data / ".hidden.PNG"));
    // No PNG may land anywhere under the scratch space except the data directory.
    for (const auto& e : fs::recursive_directory_iterator(scratch.path()))
        if (e.path().extension() == ".PNG") {
            EXPECT_EQ(e.path().parent_path(), data);
        }
    if (std::system("python3 -c 'import zlib, json' >/dev/null 2>&1") == 0) {
        EXPECT_EQ(pythonPixels(data / "shot.1.PNG"), expectedJson(1, 1, {Rgb{5, 3, 253}}));
        EXPECT_EQ(pythonPixels(data / "shot.PNG"), expectedJson(1, 1, {Rgb{253, 255, 253}}));
    }

    // No screenshot directory: -1 without a message.
    files().setFile("0:/scrshots/x", {});
    // The scripted fault makes the directory listing fail, and the command returns -1 without
    // printing anything.
    sim().setFaults(Sim::parseFaultScript("id=16 sub=8 error=failed"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(talvo_get_screenshots(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(Screenshots, ConversionReportsAMissingFileEvenWhenQuiet)
{
    quiet = 1;
    testing::internal::CaptureStdout();
    // A missing device file is reported as "Failed." even when quiet.
    EXPECT_EQ(convPxbtoPng("0:/scrshots/NONE.PXB", "none.png"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed.\n");
    quiet = 0;
    files().addDirectory("0:/scrshots");
    files().setFile("0:/scrshots/A.PXB", makePxb(1, 1, {0}, true));
    testing::internal::CaptureStdout();
    // Not quiet: progress lines for the read and the save.
    EXPECT_EQ(convPxbtoPng("0:/scrshots/A.PXB", "a.png"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Reading 0:/scrshots/A.PXB from device.\nDone.\nSaving image to a.png...Done.\n");
}

} // namespace pxb_screenshot_test
