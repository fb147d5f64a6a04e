// The memory model and the Intel HEX, TI-TXT and raw binary loaders, checked against objcopy
// and srec_cat.
#include "Firmware/FirmwareLoader.h"
#include "Firmware/FirmwareTarget.h"

#include "Common/Exceptions.h"
#include "FirmwareTestUtil.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

using DDR::Firmware;
using namespace FirmwareTest;

namespace
{

// Loads Intel HEX text from memory. The loader adds offset to every record address, so 0x30
// becomes 0x8030 with offset 0x8000, and the unique_ptr takes ownership of the Firmware that load
// returns.
std::unique_ptr<Firmware> loadHex(const std::string& text, std::size_t offset = 0)
{
    DDR::HEXFirmwareLoader loader(offset);
    return std::unique_ptr<Firmware>(loader.load(text.data(), static_cast<unsigned>(text.size())));
}

std::unique_ptr<Firmware> loadTi(const std::string& text)
{
    DDR::TIFirmwareLoader loader;
    return std::unique_ptr<Firmware>(loader.load(text.data(), static_cast<unsigned>(text.size())));
}

// Runs f and returns the message of any std::exception it throws, or an empty string when f
// returns normally. Comparing the result with an expected message therefore also fails when
// nothing is thrown, while exceptions of other types pass straight through.
template <class F> std::string errorOf(F&& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

} // namespace

TEST(FirmwareModel, SegmentsAndBlocks)
{
    Firmware fw;
    // Asking about a segment that was never made reports zero and does not create it.
    EXPECT_EQ(fw.getNumBlocks("main"), 0u);
    EXPECT_EQ(fw.getSize("main"), 0u);
    EXPECT_FALSE(fw.hasSegment("main"));

    // Unlike the queries above, getMemorySegment creates the segment it is asked for.
    EXPECT_EQ(fw.getMemorySegment("ext").size(), 0u);
    EXPECT_TRUE(fw.hasSegment("ext"));

    // Blocks are kept as added, even when they overlap or share a start address, and the size is
    // their sum: 0x100 + 0x10 + 0x20 = 0x130.
    fw.addBlock("main", block(0x1000, std::vector<std::uint8_t>(0x100)));
    fw.addBlock("main", block(0x1000, std::vector<std::uint8_t>(0x10)));
    fw.addBlock("main", block(0x1008, std::vector<std::uint8_t>(0x20)));
    EXPECT_EQ(fw.getSize("main"), 0x130u);
    // The end address is inclusive: 0x1000 + 0x100 - 1 = 0x10FF.
    EXPECT_EQ(fw.getBlock("main", 0)->getEndAddr(), 0x10FFu);
    Firmware::BlockPtr kept = fw.getBlock("main", 1);
    // Removing index 0 shifts the rest down, so the block that was at index 1 is now first.
    fw.removeBlock("main", 0);
    EXPECT_EQ(fw.getNumBlocks("main"), 2u);
    EXPECT_EQ(fw.getBlock("main", 0), kept);
    EXPECT_EQ(fw.getBlock("main", 1)->getAddr(), 0x1008u);
    fw.removeBlock("main", 7); // past the end: ignored
    EXPECT_EQ(fw.getNumBlocks("main"), 2u);

    // Creating an existing segment empties it rather than failing.
    fw.createSegment("main");
    EXPECT_TRUE(fw.hasSegment("main"));
    EXPECT_EQ(fw.getNumBlocks("main"), 0u);
    // removeAllBlocks drops the segment itself, not only its blocks.
    fw.removeAllBlocks("main");
    EXPECT_FALSE(fw.hasSegment("main"));
    // The block handed out earlier lives on.
    EXPECT_EQ(kept->getLength(), 0x10u);

    // With zero length the end address is 0 + 0 - 1, which wraps to the largest 32-bit value.
    EXPECT_EQ(Firmware::Block(0, 0, nullptr).getEndAddr(), 0xFFFFFFFFu);
    // The segment is created before the index check throws, so "none" exists afterwards.
    EXPECT_THROW(fw.getBlock("none", 0), std::out_of_range);
    EXPECT_TRUE(fw.hasSegment("none"));
    unsigned char* out = nullptr;
    unsigned size = 0;
    DDR::FirmwareTarget target;
    // A plain FirmwareTarget makes serialize report failure.
    EXPECT_FALSE(fw.serialize(target, &out, &size));
}

TEST(HexLoader, RecordsChecksumsAndAddressRecords)
{
    // The record has byte count 3, address 0x0030, type 0 and data 02 33 7A. Its checksum 1E is
    // 0x100 minus the low byte of 03+00+30+00+02+33+7A = 0xE2.
    const std::string rec = ":0300300002337A1E\n";
    auto fw = loadHex(rec);
    ASSERT_EQ(fw->getNumBlocks("main"), 1u);
    EXPECT_EQ(fw->getBlock("main", 0)->getAddr(), 0x30u);
    EXPECT_EQ(
        std::vector<std::uint8_t>(fw->getBlock("main", 0)->getData(), fw->getBlock("main", 0)->getData() + 3),
        (std::vector<std::uint8_t>{0x02, 0x33, 0x7A}));
    EXPECT_EQ(loadHex(rec, 0x8000)->getBlock("main", 0)->getAddr(), 0x8030u);

    // Extended linear (4) and segment (2) records place the data; an EOF record ends the read
    // even when text follows, and its checksum is not examined.
    const std::string ext = hexRecord(4, 0, {0x00, 0x02}) + hexRecord(0, 0x0010, {1, 2}) +
                            hexRecord(2, 0, {0x10, 0x00}) + hexRecord(0, 0x0004, {3}) + ":00000001FE\n" +
                            "garbage after the end\n";
    // The linear record sets the upper address half to 0x0002, so 0x0010 lands at 0x20010. The
    // segment record then replaces that base with 0x1000 * 16 = 0x10000, so 0x0004 lands at
    // 0x10004, and the loader offset 0x100 is added to both.
    fw = loadHex(ext, 0x100);
    ASSERT_EQ(fw->getNumBlocks("main"), 2u);
    EXPECT_EQ(fw->getBlock("main", 0)->getAddr(), 0x20010u + 0x100u);
    EXPECT_EQ(fw->getBlock("main", 1)->getAddr(), 0x10004u + 0x100u);

    // Without extended records nothing changes; a last line without a newline is read; start
    // address records are skipped; a zero-length data record gives a zero-length block.
    fw = loadHex(hexRecord(3, 0, {0, 0, 0, 0}) + hexRecord(0, 0x10, {}) + ":0100000055AA");
    ASSERT_EQ(fw->getNumBlocks("main"), 2u);
    EXPECT_EQ(fw->getBlock("main", 0)->getLength(), 0u);
    EXPECT_EQ(fw->getBlock("main", 1)->getData()[0], 0x55);
    // Empty text gives a model with no "main" segment, not an empty one.
    EXPECT_FALSE(loadHex("")->hasSegment("main"));

    // Each text is paired with the exact message its load must throw. In rec + "\n" + rec the
    // empty line between the records counts as a line not starting with ':'. hexRecord(4, 0, {1})
    // is a well-formed record whose address data has one byte instead of two. In :020000040001F8
    // the sum 02+04+00+01 = 07 calls for checksum F9.
    const struct {
        std::string text;
        const char* error;
    } bad[] = {
        {":0300300002337A1F\n", "HexFirmwareLoader: Checksum error, possibly invalid firmware file"},
        {rec + "\n" + rec, "HexFirmwareLoader: Line not started with ':', possibly invalid firmware file"},
        {"x" + rec, "HexFirmwareLoader: Line not started with ':', possibly invalid firmware file"},
        {":0300300002\n", "HexFirmwareLoader: Line too short, possibly invalid firmware file"},
        {":", "HexFirmwareLoader: Line too short, possibly invalid firmware file"},
        {":03003000023G7A1E\n", "HexFirmwareLoader: Invalid hex digit, possibly invalid firmware file"},
        {hexRecord(4, 0, {1}), "HexFirmwareLoader: Invalid address record, possibly invalid firmware file"},
        {":020000040001F8\n", "HexFirmwareLoader: Checksum error, possibly invalid firmware file"},
    };
    for (const auto& c : bad)
        EXPECT_EQ(errorOf([&] { loadHex(c.text); }), c.error) << c.text;
}

TEST(TiLoader, SectionsTokensAndErrors)
{
    // "@" opens a section at a hex address, and the bytes that follow, across lines, fill one
    // block until the next "@" or "q".
    auto fw = loadTi("@F000\n01 02\n03\nq\n");
    ASSERT_EQ(fw->getNumBlocks("main"), 1u);
    EXPECT_EQ(fw->getBlock("main", 0)->getAddr(), 0xF000u);
    EXPECT_EQ(fw->getBlock("main", 0)->getLength(), 3u);

    // Tokens are split on spaces as well as newlines, so a whole file may sit on one line.
    fw = loadTi("@F000 01 02 @FC00 03 q");
    ASSERT_EQ(fw->getNumBlocks("main"), 2u);
    EXPECT_EQ(fw->getBlock("main", 0)->getLength(), 2u);
    EXPECT_EQ(fw->getBlock("main", 1)->getAddr(), 0xFC00u);
    EXPECT_EQ(fw->getBlock("main", 1)->getData()[0], 3);

    // Without "q" the same model; "q" stops reading; two "@" in a row give an empty block.
    EXPECT_EQ(loadTi("@F000\r\n01 02\r\n03\r\n")->getSize("main"), 3u);
    // Reading stops at "q", so the invalid "zz" after it is never parsed and only the byte 01 is
    // kept.
    EXPECT_EQ(loadTi("@10 01 q 02 zz")->getSize("main"), 1u);
    EXPECT_EQ(loadTi("@10\n@20 AA")->getBlock("main", 0)->getLength(), 0u);

    // Data before any "@" has no address to go to.
    EXPECT_EQ(errorOf([] { loadTi("01 02\n"); }),
              "TIFirmwareLoader: No memory address, possibly invalid firmware file");
    // "0x1" is not accepted as a data byte. A bare "@" and a nine-digit address, which exceeds 32
    // bits, raise the same error.
    EXPECT_EQ(errorOf([] { loadTi("@10 0x1\n"); }),
              "TIFirmwareLoader: Invalid hex number, possibly invalid firmware file");
    EXPECT_EQ(errorOf([] { loadTi("@\n"); }),
              "TIFirmwareLoader: Invalid hex number, possibly invalid firmware file");
    EXPECT_EQ(errorOf([] { loadTi("@123456789 01\n"); }),
              "TIFirmwareLoader: Invalid hex number, possibly invalid firmware file");
}

TEST(TiLoader, WriterLinesAndFailures)
{
    TempDir dir;
    Firmware fw;
    std::vector<std::uint8_t> bytes(20);
    for (unsigned i = 0; i < 20; ++i)
        bytes[i] = static_cast<std::uint8_t>(i);
    // The model holds 20 bytes 00..13, a zero-length block and a block in another segment, and
    // only "main" is written.
    fw.addBlock("main", block(0xF000, bytes));
    fw.addBlock("main", block(0x10, {}));
    fw.addBlock("ext", block(0x99, {1}));
    DDR::TIFirmwareLoader ti;
    ASSERT_TRUE(ti.save(dir.file("out.txt").c_str(), &fw));
    const auto text = readFile(dir.file("out.txt"));
    // Full rows of 16 bytes end without a trailing space, while the last short row keeps one after
    // each byte. Every line ends in CR LF, the empty block still gets its "@10" line, "q" closes
    // the file, and nothing from "ext" appears.
    EXPECT_EQ(std::string(text.begin(), text.end()),
              "@F000\r\n00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\r\n10 11 12 13 \r\n@10\r\nq\r\n");
    // Reading the file back gives 20 bytes, the empty block adding nothing.
    auto back = std::unique_ptr<Firmware>(ti.load(dir.file("out.txt").c_str()));
    EXPECT_EQ(back->getSize("main"), 20u);
    // A path whose directory does not exist makes save return false instead of throwing.
    EXPECT_FALSE(ti.save(dir.file("missing/dir/out.txt").c_str(), &fw));

    // Loaders that cannot write say so; none takes a key.
    DDR::HEXFirmwareLoader hex(0);
    DDR::BINFirmwareLoader bin(0);
    EXPECT_FALSE(hex.save(dir.file("x.hex").c_str(), &fw));
    EXPECT_FALSE(bin.save(dir.file("x.bin").c_str(), &fw));
    // The refused save leaves no file behind.
    EXPECT_FALSE(std::filesystem::exists(dir.file("x.hex")));
    for (DDR::FirmwareLoader* l : std::initializer_list<DDR::FirmwareLoader*>{&hex, &bin, &ti}) {
        EXPECT_FALSE(l->setKey("k"));
        EXPECT_FALSE(l->setIv("v"));
        // Each loader reports an unopenable file with the same message.
        EXPECT_EQ(errorOf([&] { l->load(dir.file("missing.file").c_str()); }), "Cannot open firmware file");
    }
}

TEST(BinLoader, BlocksOf512)
{
    const auto bytes = pattern(1300, 3);
    DDR::BINFirmwareLoader bin(0xFC00);
    // The 1300 bytes from 0xFC00 are cut into 512-byte blocks at 0xFC00, 0xFE00 and 0x10000, the
    // last holding 1300 - 1024 = 276 bytes.
    auto fw = std::unique_ptr<Firmware>(bin.load(bytes.data(), 1300));
    ASSERT_EQ(fw->getNumBlocks("main"), 3u);
    const std::uint32_t addrs[] = {0xFC00, 0xFE00, 0x10000}, lens[] = {512, 512, 276};
    for (unsigned i = 0; i < 3; ++i) {
        EXPECT_EQ(fw->getBlock("main", i)->getAddr(), addrs[i]);
        EXPECT_EQ(fw->getBlock("main", i)->getLength(), lens[i]);
    }
    // Zero bytes give no "main" segment at all.
    EXPECT_FALSE(std::unique_ptr<Firmware>(bin.load(bytes.data(), 0))->hasSegment("main"));
    TempDir dir;
    // Byte 187 of block 1 is file byte 512 + 187 = 699, the last one, so reading from a file
    // neither drops nor rewrites newline bytes.
    std::vector<std::uint8_t> newlines(700, 0x0A);
    writeFile(dir.file("nl.bin"), newlines);
    fw.reset(bin.load(dir.file("nl.bin").c_str()));
    EXPECT_EQ(fw->getSize("main"), 700u);
    EXPECT_EQ(fw->getBlock("main", 1)->getData()[187], 0x0A);
}

namespace
{

// Data at scattered addresses, as Intel HEX with linear (type 4) or segment (type 2) records.
std::string scatteredHex(bool linear, bool extended)
{
    std::string text;
    const struct {
        std::uint32_t address;
        std::size_t length;
    } pieces[] = {{0x0100, 40}, {0x0180, 16}, {0xFFF0, 16}, {0x1F000, 300}, {0x2FFFA, 12}};
    unsigned seed = 0;
    for (const auto& p : pieces) {
        // Without extended records only 16-bit addresses fit, so pieces ending past 0x10000 are
        // dropped; 0xFFF0 + 16 = 0x10000 is kept. In segment mode the check below leaves out
        // 0x2FFFA, whose low half 0xFFFA plus 12 is 0x10006.
        if (!extended && p.address + p.length > 0x10000)
            continue;
        // A segment-mode record that runs over a 64 KiB boundary wraps for srec_cat and not for
        // objcopy (nor for us); the fixture keeps clear of that disagreement.
        if (extended && !linear && (p.address & 0xFFFF) + p.length > 0x10000)
            continue;
        const auto bytes = pattern(p.length, ++seed);
        // Records carry at most 16 bytes, so the last one of a piece is shorter; for example 300 =
        // 18 * 16 + 12.
        for (std::size_t off = 0; off < p.length; off += 16) {
            const std::uint32_t a = p.address + static_cast<std::uint32_t>(off);
            // An address record goes before every data record, even when the base has not changed.
            if (extended) {
                // The linear record holds the upper 16 bits. The segment record holds a segment
                // whose value times 16 restores those bits below 1 MiB: 0x1F000 gives segment
                // 0x1000, base 0x10000 and record offset 0xF000.
                if (linear)
                    text += hexRecord(
                        4, 0, {static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16)});
                else
                    text += hexRecord(2, 0, {static_cast<std::uint8_t>((a >> 12) & 0xF0), 0});
            }
            const std::size_t n = std::min<std::size_t>(16, p.length - off);
            // With extended records only the low 16 bits go into the record. Otherwise the full
            // address goes in, and the filter above keeps it below 0x10000.
            text += hexRecord(0, extended ? (linear ? a & 0xFFFF : a & 0xFFFF) : a,
                              std::vector<std::uint8_t>(bytes.begin() + off, bytes.begin() + off + n));
        }
    }
    // A well-formed end-of-file record closes the text.
    return text + ":00000001FF\n";
}

std::string tool(const std::string& cmd, int* status)
{
    // Folds stderr into the returned output, so a failing tool's message shows in the assertion.
    return TestSupport::runCommand(cmd + " 2>&1", status);
}

} // namespace

TEST(LoadersAgainstTools, HexMatchesObjcopyAndSrecCat)
{
    if (!TestSupport::haveTool("objcopy") || !TestSupport::haveTool("srec_cat"))
        GTEST_SKIP() << "objcopy or srec_cat not installed";
    TempDir dir;
    const struct {
        const char* name;
        bool linear, extended;
    } cases[] = {{"plain", true, false}, {"linear", true, true}, {"segment", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string hex = dir.file(std::string(c.name) + ".hex");
        writeFile(hex, scatteredHex(c.linear, c.extended));
        DDR::HEXFirmwareLoader loader(0);
        std::unique_ptr<Firmware> fw(loader.load(hex.c_str()));
        std::uint32_t base = 0;
        // flatten starts at the lowest address and zero-fills gaps, as objcopy's binary output
        // does. In every case base is 0x100, the first piece.
        const auto ours = flatten(*fw, base);
        EXPECT_EQ(base, 0x100u);

        int status = -1;
        std::string out = tool("objcopy -I ihex -O binary " + hex + " " + dir.file("objcopy.bin"), &status);
        ASSERT_EQ(status, 0) << out;
        EXPECT_EQ(readFile(dir.file("objcopy.bin")), ours);
        // srec_cat's binary output places each byte at its address, so shifting everything down by
        // base makes the file begin at the lowest address, like objcopy's.
        out = tool("srec_cat " + hex + " -intel -offset -" + std::to_string(base) + " -o " +
                       dir.file("srec.bin") + " -binary",
                   &status);
        ASSERT_EQ(status, 0) << out;
        EXPECT_EQ(readFile(dir.file("srec.bin")), ours);
    }
}

TEST(LoadersAgainstTools, TiTxtAndBinaryMatchSrecCat)
{
    if (!TestSupport::haveTool("srec_cat"))
        GTEST_SKIP() << "srec_cat not installed";
    TempDir dir;
    // A TI-TXT file written by our writer, read by srec_cat and by our reader.
    Firmware fw;
    // The two blocks leave a gap: 700 bytes from 0xFC00, and 33 bytes at 0x10400, above 64 KiB.
    fw.addBlock("main", block(0xFC00, pattern(700, 1)));
    fw.addBlock("main", block(0x10400, pattern(33, 2)));
    DDR::TIFirmwareLoader ti;
    ASSERT_TRUE(ti.save(dir.file("fw.txt").c_str(), &fw));
    std::unique_ptr<Firmware> back(ti.load(dir.file("fw.txt").c_str()));
    std::uint32_t base = 0;
    const auto ours = flatten(*back, base);
    int status = -1;
    std::string out = tool("srec_cat " + dir.file("fw.txt") + " -ti-txt -offset -" + std::to_string(base) +
                               " -o " + dir.file("ti.bin") + " -binary",
                           &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(readFile(dir.file("ti.bin")), ours);

    // A binary turned into Intel HEX by srec_cat (with linear address records) loads to the
    // same bytes at the same addresses through both of our loaders.
    const auto bytes = pattern(150000, 9);
    writeFile(dir.file("in.bin"), bytes);
    out = tool("srec_cat " + dir.file("in.bin") + " -binary -offset 0x8000 -o " + dir.file("in.hex") +
                   " -intel",
               &status);
    ASSERT_EQ(status, 0) << out;
    DDR::HEXFirmwareLoader hex(0);
    std::unique_ptr<Firmware> fromHex(hex.load(dir.file("in.hex").c_str()));
    DDR::BINFirmwareLoader bin(0x8000);
    // The binary loader places file bytes from its base address, matching srec_cat's -offset
    // 0x8000.
    std::unique_ptr<Firmware> fromBin(bin.load(dir.file("in.bin").c_str()));
    std::uint32_t hexBase = 0, binBase = 0;
    EXPECT_EQ(flatten(*fromHex, hexBase), bytes);
    EXPECT_EQ(flatten(*fromBin, binBase), bytes);
    EXPECT_EQ(hexBase, 0x8000u);
    EXPECT_EQ(binBase, 0x8000u);
}
