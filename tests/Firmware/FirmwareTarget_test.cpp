// Flashing targets: layout, checksums, validation and task lists of the generic, MSP430 and
// Cortex-M targets.
#include "Firmware/FirmwareTarget.h"
#include "Firmware/FirmwareTargetCortex.h"
#include "Firmware/FirmwareTargetMSP430.h"

#include "Common/Exceptions.h"
#include "FirmwareTestUtil.h"
#include "Tasks/TaskList.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

using DDR::Firmware;
using namespace FirmwareTest;

namespace
{

// Collects the start address of each block in stored order. Through getMemorySegment it creates
// the segment if it is absent.
std::vector<std::uint32_t> addresses(Firmware& fw, const char* segment)
{
    std::vector<std::uint32_t> out;
    for (const auto& b : fw.getMemorySegment(segment))
        out.push_back(b->getAddr());
    return out;
}

std::uint16_t le16(const unsigned char* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
// Widens the top byte to 32 bits before shifting by 24, since shifting the promoted int would
// overflow for bytes of 0x80 and above.
std::uint32_t le32(const unsigned char* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24);
}

} // namespace

TEST(Checksums, KnownValues)
{
    // The array also holds a terminating NUL, so lengths are passed explicitly and the NUL is left
    // out.
    const unsigned char digits[] = "123456789";
    EXPECT_EQ(DDR::crc16(digits, 9), 0x29B1);
    // With no input the result is 0xFFFF.
    EXPECT_EQ(DDR::crc16(digits, 0), 0xFFFF);
    EXPECT_EQ(DDR::crc32(digits, 9), 0xCCBD34E2u);
    const unsigned char abc[] = "abc";
    EXPECT_EQ(DDR::crc32(abc, 3), 0x00616263u);
}

TEST(GenericTarget, LayoutChecksumAndTasks)
{
    // The range runs from 0x2000 up to, but not including, 0xF600 in 512-byte blocks: 0xD600 /
    // 0x200 = 107 blocks.
    DDR::FirmwareTargetGeneric target("gen", 0x2000, 0xF600, 512);
    Firmware fw;
    fw.addBlock("main", block(0x2000, {1, 2, 3, 4}));
    // optimize pads the data to a whole first block and adds the top block 0xF400 for the
    // checksum. The 105 blocks between them, 0x2200 to 0xF200 or (0xF200 - 0x2200) / 0x200 + 1, go
    // to "main_erase" without data.
    target.optimize(fw);
    EXPECT_EQ(addresses(fw, "main"), (std::vector<std::uint32_t>{0x2000, 0xF400}));
    ASSERT_EQ(fw.getNumBlocks("main_erase"), 105u);
    EXPECT_EQ(fw.getBlock("main_erase", 0)->getAddr(), 0x2200u);
    EXPECT_EQ(fw.getBlock("main_erase", 104)->getAddr(), 0xF200u);
    EXPECT_EQ(fw.getBlock("main_erase", 0)->getData(), nullptr);

    // The checksum covers the whole range below it, erased bytes included.
    std::vector<unsigned char> image(0xF600 - 0x2000, 0xFF);
    std::memcpy(image.data(), fw.getBlock("main", 0)->getData(), 512);
    const std::uint16_t crc = DDR::crc16(image.data(), image.size() - 2);
    // The checksum sits little-endian in the last two bytes of the top block, at 0xF5FE.
    EXPECT_EQ(le16(fw.getBlock("main", 1)->getData() + 510), crc);
    EXPECT_EQ(target.checksum().value(), crc);

    // Laying out a laid-out model again changes nothing.
    std::vector<std::vector<unsigned char>> before;
    for (const auto& b : fw.getMemorySegment("main"))
        before.emplace_back(b->getData(), b->getData() + b->getLength());
    target.optimize(fw);
    ASSERT_EQ(fw.getNumBlocks("main"), 2u);
    EXPECT_EQ(std::vector<unsigned char>(fw.getBlock("main", 1)->getData(),
                                         fw.getBlock("main", 1)->getData() + 512),
              before[1]);
    EXPECT_EQ(fw.getNumBlocks("main_erase"), 105u);

    Firmware fresh;
    fresh.addBlock("main", block(0x2000, {1, 2, 3, 4}));
    Task::TaskList start(nullptr), all(nullptr);
    DDR::FirmwareTargetGeneric t2("gen", 0x2000, 0xF600, 512);
    // fresh is never optimized, yet the start tasks number 105, the erase block count above.
    t2.getStartTasks(start, fresh);
    EXPECT_EQ(start.size(), 105u);
    t2.getTasks(all, fresh);
    // getTasks gives the start tasks plus two more.
    EXPECT_EQ(all.size(), 105u + 1u + 1u);

    // Without blocks the write builders throw.
    Firmware empty;
    Task::TaskList none(nullptr);
    EXPECT_THROW(DDR::FirmwareTargetGeneric("g", 0, 1024, 512).getProgrammingTasks(none, empty),
                 std::out_of_range);
    EXPECT_THROW(DDR::FirmwareTargetGeneric("g", 0, 1024, 512).getFinalizationTasks(none, empty),
                 std::out_of_range);
}

TEST(GenericTarget, FitAndValidation)
{
    const struct {
        const char* what;
        std::uint32_t address;
        std::size_t length;
        bool fitsFirst;
    } cases[] = {
        {"ends at end - 2", 0xF600 - 6, 4, true},
        {"ends at end - 1", 0xF600 - 5, 4, false},
        {"below the range", 0x1FFF, 4, false},
        // 0xFFFFFF00 + 0x2100 wraps to 0x2000 in 32 bits; the 64-bit bound refuses it.
        {"wraps in 32 bits", 0xFFFFFF00u, 0x2100, false},
    };
    // The top two bytes are reserved for the checksum, so a first block may end at 0xF5FD. 0xF5FA
    // + 4 - 1 fits, while 0xF5FB + 4 - 1 = 0xF5FE does not.
    for (const auto& c : cases) {
        DDR::FirmwareTargetGeneric target("gen", 0x2000, 0xF600, 512);
        Firmware fw;
        fw.addBlock("main", block(c.address, std::vector<std::uint8_t>(c.length, 0x11)));
        if (c.fitsFirst) {
            EXPECT_NO_THROW(target.optimize(fw)) << c.what;
        } else {
            // A refused layout throws AssertException and leaves the model as it was: one block
            // and no erase segment.
            EXPECT_THROW(target.optimize(fw), AssertException) << c.what;
            EXPECT_EQ(fw.getNumBlocks("main"), 1u) << c.what;
            EXPECT_FALSE(fw.hasSegment("main_erase")) << c.what;
        }
    }
    // Once a checksum is present, blocks may reach the top, but nothing outside the range.
    DDR::FirmwareTargetGeneric target("gen", 0x2000, 0xF600, 512);
    Firmware fw;
    fw.addBlock("main", block(0x2000, {1}));
    target.optimize(fw);
    // With a checksum block already present, a byte at 0xF5FF, the last address of the range, is
    // accepted.
    fw.addBlock("main", block(0xF5FF, {0x22}));
    EXPECT_NO_THROW(target.optimize(fw));
    // Two bytes from 0xF5FF end at 0xF600, outside the range.
    fw.addBlock("main", block(0xF5FF, {0x22, 0x33}));
    EXPECT_THROW(target.optimize(fw), AssertException);
    // Removes the offending block so the next check sees only the wrap case: 0xFFFFFFFF + 2 wraps
    // past zero.
    fw.removeBlock("main", static_cast<std::uint32_t>(fw.getNumBlocks("main") - 1));
    fw.addBlock("main", block(0xFFFFFFFFu, {0x22, 0x33}));
    EXPECT_THROW(target.optimize(fw), AssertException);

    Firmware v;
    // Unlike the first optimize, validate does not reserve the checksum bytes, so a block ending
    // at 0xF5FF passes.
    EXPECT_TRUE(target.validate(v));
    v.addBlock("main", block(0xF500, std::vector<std::uint8_t>(0x100)));
    EXPECT_TRUE(target.validate(v));
    v.addBlock("main", block(0x1FFF, {1}));
    EXPECT_FALSE(target.validate(v));
    Firmware wrap;
    wrap.addBlock("main", block(0xFFFFFFF0u, std::vector<std::uint8_t>(0x20)));
    EXPECT_FALSE(target.validate(wrap));

    // A plain FirmwareTarget builds no tasks and accepts v, even with its block below 0x2000.
    DDR::FirmwareTarget base;
    Task::TaskList list(nullptr);
    base.getTasks(list, v);
    EXPECT_EQ(list.size(), 0u);
    EXPECT_STREQ(base.targetName(), "UNKNOWN");
    EXPECT_TRUE(base.validate(v));
}

TEST(Msp430Targets, SegmentsLayoutAndValidation)
{
    // 0xFC00 to 0x47FFF in 512-byte segments gives (0x48000 - 0xFC00) / 0x200 = 450.
    DDR::FirmwareTargetOstrel ostrel(0x47FFF);
    std::vector<DDR::MemorySegment> segs;
    ostrel.getMemorySegments(segs);
    ASSERT_EQ(segs.size(), 450u);
    EXPECT_EQ(segs.back().startAddr, 0x47E00u);
    EXPECT_EQ(segs.back().endAddr, 0x47FFFu);
    DDR::FirmwareTargetOstrelV2 v2;
    segs.clear();
    // V2 reaches 0x87FFF: (0x88000 - 0xFC00) / 0x200 = 962.
    v2.getMemorySegments(segs);
    ASSERT_EQ(segs.size(), 962u);
    EXPECT_EQ(segs.front().startAddr, 0xFC00u);
    EXPECT_EQ(segs.front().endAddr, 0xFDFFu);
    EXPECT_EQ(segs.back().startAddr, 0x87E00u);
    EXPECT_STREQ(ostrel.targetName(), "Ostrel");
    EXPECT_STREQ(v2.targetName(), "Ostrel");
    EXPECT_STREQ(DDR::FirmwareTargetMSP430().targetName(), "UNKNOWN");

    Firmware fw;
    fw.addBlock("main", block(0xFC00, pattern(16, 1)));
    // As with the generic target, the first and top segments are written and the 448 = 450 - 2
    // segments between them are erased.
    ostrel.optimize(fw);
    EXPECT_EQ(addresses(fw, "main"), (std::vector<std::uint32_t>{0xFC00, 0x47E00}));
    EXPECT_EQ(fw.getNumBlocks("main_erase"), 448u);
    std::vector<unsigned char> image(0x47FFF - 0xFC00 + 1, 0xFF);
    std::memcpy(image.data(), fw.getBlock("main", 0)->getData(), 512);
    EXPECT_EQ(le16(fw.getBlock("main", 1)->getData() + 510), DDR::crc16(image.data(), image.size() - 2));
    Task::TaskList list(nullptr);
    ostrel.getTasks(list, fw);
    // There is one task per erase segment, plus two more.
    EXPECT_EQ(list.size(), 448u + 2u);

    Firmware top, over;
    top.addBlock("main", block(0x47F00, std::vector<std::uint8_t>(0x100)));
    over.addBlock("main", block(0x47F01, std::vector<std::uint8_t>(0x100)));
    // top ends exactly at 0x47FFF. over ends at 0x48000, past Ostrel's range but inside V2's.
    EXPECT_TRUE(ostrel.validate(top));
    EXPECT_FALSE(ostrel.validate(over));
    EXPECT_TRUE(v2.validate(over));
    Firmware low;
    low.addBlock("main", block(0xFBFF, {1}));
    EXPECT_FALSE(ostrel.validate(low));
    // The refused layout leaves the model unchanged.
    EXPECT_THROW(ostrel.optimize(low), AssertException);
    EXPECT_EQ(low.getNumBlocks("main"), 1u);
    Firmware wrap;
    wrap.addBlock("main", block(0xFFFFFFF0u, std::vector<std::uint8_t>(0x20)));
    EXPECT_THROW(ostrel.optimize(wrap), AssertException);
    EXPECT_FALSE(ostrel.validate(wrap));

    Firmware rule;
    rule.addBlock("main", block(0x8000, std::vector<std::uint8_t>(0x10)));
    // The plain MSP430 target refuses any block below 0x8000.
    EXPECT_TRUE(DDR::FirmwareTargetMSP430().validate(rule));
    rule.addBlock("main", block(0x7FFF, {1}));
    EXPECT_FALSE(DDR::FirmwareTargetMSP430().validate(rule));
}

namespace
{

// A loaded firmware for the Cortex target: the record with magic and size, then 1000 bytes of
// which the last is not 0xFF.
std::vector<std::uint8_t> cortexImage(bool oldLayout = false)
{
    // A 256-byte record area followed by 1000 bytes, all filled with 0x5A.
    std::vector<std::uint8_t> img(256 + 1000, 0x5A);
    std::memcpy(img.data(), "TAPP", 4);
    if (oldLayout) {
        // The old layout leaves the size field as filler and sets bytes 8..11 instead.
        for (int i = 8; i < 12; ++i)
            img[i] = 0x7F;
    } else {
        // Bytes 4..7 hold the record size little-endian: 0x100 = 256.
        img[4] = 0;
        img[5] = 1;
        img[6] = img[7] = 0;
    }
    img.back() = 0x01;
    return img;
}

} // namespace

TEST(CortexTarget, RecordLayoutAndBlockSizes)
{
    const struct {
        unsigned blockSize;
        std::size_t mainBlocks, eraseBlocks;
    } cases[] = {{4096, 1, 206}, {512, 3, 1648}};
    for (const auto& c : cases) {
        DDR::FirmwareTargetTalvo target("Talvo");
        target.setBlockSize(c.blockSize);
        Firmware fw;
        fw.addBlock("main", block(0, cortexImage()));
        EXPECT_FALSE(target.validate(fw)); // loaded addresses count from 0
        // optimize moves the image from address 0 to 0x32000.
        target.optimize(fw);
        ASSERT_EQ(fw.getNumBlocks("main"), c.mainBlocks);
        EXPECT_EQ(fw.getNumBlocks("main_erase"), c.eraseBlocks);
        EXPECT_EQ(fw.getBlock("main", 0)->getAddr(), 0x32000u);
        const unsigned char* rec = fw.getBlock("main", 0)->getData();
        // Offset 12 holds 0x32000 + 1255, the address of the last byte.
        EXPECT_EQ(le32(rec + 12), 0x32000u + 1255u);
        std::vector<std::uint8_t> img = cortexImage();
        // Offset 16 holds a CRC-32 over the 999 bytes from the end of the 256-byte record up to,
        // but not including, that address.
        EXPECT_EQ(le32(rec + 16), DDR::crc32(img.data() + 256, 1255 - 256));
        // Offset 20 holds a CRC-32 of the record's own first 20 bytes, so a change to any of them
        // shows.
        EXPECT_EQ(le32(rec + 20), DDR::crc32(rec, 20));
        EXPECT_TRUE(target.validate(fw));
        if (c.blockSize == 512) {
            EXPECT_EQ(addresses(fw, "main"), (std::vector<std::uint32_t>{0x32000, 0x32200, 0x32400}));
        }
    }
}

TEST(CortexTarget, OldLayoutOnceOnlyAndFailures)
{
    DDR::FirmwareTargetTalvo target("T");
    Firmware fw;
    fw.addBlock("main", block(0, cortexImage(true)));
    target.optimize(fw);
    const unsigned char* rec = fw.getBlock("main", 0)->getData();
    // optimize writes the record size 256 into an old-layout image.
    EXPECT_EQ(le32(rec + 4), 256u);
    EXPECT_TRUE(target.validate(fw));

    // The second optimize does nothing, even for another model.
    Firmware other;
    other.addBlock("main", block(0, cortexImage()));
    // After one successful optimize the target lays out nothing more, so other keeps its single
    // block at 0.
    target.optimize(other);
    EXPECT_EQ(other.getNumBlocks("main"), 1u);
    EXPECT_FALSE(other.hasSegment("main_erase"));

    // An altered record CRC fails validation.
    fw.getBlock("main", 0)->getData()[20] ^= 1;
    EXPECT_FALSE(target.validate(fw));

    const struct {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::uint32_t address;
    } bad[] = {
        {"no magic", std::vector<std::uint8_t>(300, 0x12), 0},
        {"record size 255",
         [] {
             auto v = cortexImage();
             v[4] = 0xFF;
             v[5] = 0;
             return v;
         }(),
         0},
        {"nothing after the record",
         [] {
             auto v = cortexImage();
             v.resize(200);
             return v;
         }(),
         0},
        {"beyond the image area", cortexImage(), 0xCE000 - 100},
    };
    // Bytes 4 and 5 give record size 255. 200 bytes end before the 256-byte record does. The last
    // case adds a second full image just below 0xCE000, and its 1256 bytes run past that address.
    for (const auto& c : bad) {
        DDR::FirmwareTargetTalvo t("T");
        Firmware f;
        f.addBlock("main", block(0, cortexImage()));
        // A nonzero address adds the bad bytes as a second block. Otherwise they replace the good
        // first block through the reference that getMemorySegment returns.
        if (c.address != 0)
            f.addBlock("main", block(c.address, c.bytes));
        else
            f.getMemorySegment("main")[0] = block(0, c.bytes);
        try {
            // optimize must throw, so reaching the next line is a failure.
            t.optimize(f);
            ADD_FAILURE() << c.what;
        } catch (const VermilaException& e) {
            EXPECT_STREQ(e.what(), "Invalid firmware") << c.what;
        }
        EXPECT_FALSE(f.hasSegment("main_erase")) << c.what;
        // A failed optimize leaves the target usable.
        Firmware good;
        good.addBlock("main", block(0, cortexImage()));
        // Unlike a success, a failed optimize does not leave the target done, so the same target
        // still lays out a good image.
        EXPECT_NO_THROW(t.optimize(good)) << c.what;
        EXPECT_TRUE(t.validate(good)) << c.what;
    }

    DDR::FirmwareTargetTalvo t("T");
    Firmware edge;
    edge.addBlock("main", block(0xFFF00, std::vector<std::uint8_t>(0x100))); // last byte 0xFFFFF
    // A block at 0xFFF00 with no record passes; its last byte, 0xFFFFF, is the highest address
    // accepted.
    EXPECT_TRUE(t.validate(edge));
    edge.addBlock("main", block(0xFFF01, std::vector<std::uint8_t>(0x100))); // last byte 0x100000
    EXPECT_FALSE(t.validate(edge));
    Firmware shortRecord;
    shortRecord.addBlock("main", block(0x32000, {'T', 'A', 'P', 'P', 0, 1, 0, 0}));
    // An 8-byte block at 0x32000 holds magic and size but is shorter than the 24 bytes that carry
    // the fields checked above, and both targets refuse it.
    EXPECT_FALSE(t.validate(shortRecord));
    EXPECT_FALSE(DDR::FirmwareTargetCortex().validate(shortRecord));
    EXPECT_STREQ(DDR::FirmwareTargetCortex().targetName(), "Cortex-M");
    EXPECT_STREQ(t.targetName(), "T");
}
