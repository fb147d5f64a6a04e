// RAM variables and the information memory of the watch family against the NSP simulator; map
// files, CRCs (checked with Python's binascii.crc_hqx) and file names without a device.
#include "zib/RamCommands.h"

#include "tests/zib/ZibTestUtil.h"

#include "Common/DebugUtil.h"
#include "Device/NspEndDevice.h"
#include "tests/Device/NspDeviceRig.h"
#include "tests/TestSupport.h"

#include <sstream>

using namespace ZibTest;
namespace fs = std::filesystem;

namespace
{

// An NSP end device on the rig's host whose device family is a fixed string, so a test can pick a
// family the RAM commands accept or refuse.
class WatchDevice : public NspEndDevice
{
  public:
    WatchDevice(std::shared_ptr<Duraridev::NspHost> host, std::string family)
        : NspEndDevice(std::move(host), false), mFamily(std::move(family))
    {
    }
    std::string getDeviceFamily() override { return mFamily; }

  private:
    std::string mFamily;
};

// SetUp makes a Kestiva watch current over the simulator and resets the RAM globals, including the
// default map file name, which tests change. TearDown releases the command layer's device before
// dropping the fixture's pointer.
class RamTest : public FrontEndTest
{
  protected:
    ScratchDir dir;
    DeviceTest::NspDeviceRig rig;
    std::shared_ptr<EndDevice> device;

    void SetUp() override
    {
        FrontEndTest::SetUp();
        device = std::make_shared<WatchDevice>(rig.host, "Kestiva");
        makeCurrent(device);
        ram_variable.clear();
        ram_value.clear();
        ram_size = 0;
        ram_map_file = "runnersGps.txt.map";
    }
    void TearDown() override
    {
        releaseDevices();
        device.reset();
        FrontEndTest::TearDown();
    }
    // Captures only stdout around f and returns f's result; stderr is left alone.
    template <class F> int run(F f, std::string& out)
    {
        testing::internal::CaptureStdout();
        const int r = f();
        out = testing::internal::GetCapturedStdout();
        return r;
    }
    Sim::NspSimDevice& sim() { return rig.sim.device(); }
    // {address, length} of the memory requests of one message id, in order.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> positions(std::uint8_t id)
    {
        // Requests without a position are skipped, so only memory requests of that id are listed,
        // in arrival order.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
        for (const auto& r : sim().requests())
            if (r.header.Id == id && r.position())
                out.push_back(*r.position());
        return out;
    }
};

// Rules shown: a name is found only after a blank ("sensorFirst" at column 0 is not). Surrounding
// whitespace and CR are tolerated. The first of duplicates wins (0x10), and the address is hex
// with or without 0x ("beef" gives 0xbeef). A missing name or file returns 0 and writes to stderr.
TEST_F(RamTest, MapFileLookups)
{
    writeText("fw.map", "header line\n"
                        "   sensorState  0x1c40 \r\n"
                        "sensorFirst 0x2000\n"
                        " dup 0x10\n"
                        " dup 0x20\n"
                        " beefy beef\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(findRamAddress("sensorState", "fw.map"), 0x1c40u);
    EXPECT_EQ(findRamAddress("dup", "fw.map"), 0x10u);
    EXPECT_EQ(findRamAddress("beefy", "fw.map"), 0xbeefu);
    EXPECT_EQ(findRamAddress("sensorFirst", "fw.map"), 0u); // no blank before the name
    EXPECT_EQ(findRamAddress("x", "none.map"), 0u);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(err, "ERROR: Variable sensorFirst not found in map file fw.map.\n")) << err;
    EXPECT_TRUE(contains(err, "ERROR: Invalid map file none.map. Consider using --map-file.\n")) << err;
}

// Three spellings reach one address: "0x120", "120" read as hex, and the map name counter at
// 0x0120. With quiet, each prints exactly the hex dump of 20 simulated RAM bytes labelled from
// 0x120. Variable "0" yields -1.
TEST_F(RamTest, GetByAddressAndByNamePrintsTheDump)
{
    const Bytes ram = sim().image(Sim::SimArea::Ram);
    writeText("fw.map", " counter 0x0120\n");
    ram_map_file = "fw.map";
    for (const char* var : {"0x120", "120", "counter"}) {
        ram_variable = var;
        ram_size = 20;
        quiet = 1;
        std::string out;
        ASSERT_EQ(run([] { return getRamValue(); }, out), 0) << var;
        std::ostringstream want;
        Util::streamDumpHex(want, ram.data() + 0x120, 20, 0x120);
        EXPECT_EQ(out, want.str()) << var;
    }
    quiet = 0;
    ram_variable = "0";
    std::string out;
    EXPECT_EQ(run([] { return getRamValue(); }, out), -1);
}

// The value is parsed as hex and written little endian in ram_size bytes. "1234" at size 1 keeps
// the low byte 0x34, at size 2 gives 34 12, and 0xa1b2c3d4 is stored reversed. Size 3 and non-hex
// text are refused with -1 before any RAM message goes out.
TEST_F(RamTest, SetWritesLittleEndianAndRefusesBadValues)
{
    ram_variable = "0x200";
    struct Case {
        unsigned size;
        std::string value;
        Bytes bytes;
    };
    for (const Case& c : {Case{1, "1234", {0x34}}, Case{2, "1234", {0x34, 0x12}},
                          Case{4, "0xa1b2c3d4", {0xd4, 0xc3, 0xb2, 0xa1}}}) {
        ram_size = c.size;
        ram_value = c.value;
        std::string out;
        ASSERT_EQ(run([] { return setRamValue(); }, out), 0) << out;
        EXPECT_EQ(out, "Setting " + std::to_string(c.size) + " bytes from RAM address 0x0200 to " + c.value +
                           "\n");
        const Bytes ram = sim().image(Sim::SimArea::Ram);
        EXPECT_EQ(Bytes(ram.begin() + 0x200, ram.begin() + 0x200 + c.size), c.bytes) << c.value;
    }
    // Number of positioned RAM requests after the three writes; the refusals below must not add
    // any.
    const auto writes = positions(NSP_MSG_ID_RAM).size();
    std::string out;
    ram_size = 3;
    ram_value = "1";
    EXPECT_EQ(run([] { return setRamValue(); }, out), -1);
    EXPECT_EQ(out, "No support for setting data size 3\n");
    ram_size = 2;
    ram_value = "12zz";
    EXPECT_EQ(run([] { return setRamValue(); }, out), -1);
    EXPECT_EQ(out, "Error: value '12zz' is not hexadecimal\n");
    EXPECT_EQ(positions(NSP_MSG_ID_RAM).size(), writes);
}

// For family Talvo, both the RAM read and the information-memory read return -1.
TEST_F(RamTest, OtherFamiliesAreRefused)
{
    makeCurrent(std::make_shared<WatchDevice>(rig.host, "Talvo"));
    ram_variable = "0x200";
    ram_size = 4;
    std::string out;
    EXPECT_EQ(run([] { return getRamValue(); }, out), -1);
    ByteBuffer buffer;
    // The ByteBuffer overload is refused just like the file one.
    EXPECT_EQ(run([&] { return read_info_memory(buffer, 0x1800, 512); }, out), -1);
}

// 512 bytes from 0x1800 (up to 0x1A00) go to info.bin. When a name is taken, a numbered one is
// used: with info.bin and info(1).bin present, the next read lands in info(2).bin and both older
// files keep their contents.
TEST_F(RamTest, InformationMemoryReadNeverReplacesAFile)
{
    const Bytes ram = sim().image(Sim::SimArea::Ram);
    const Bytes want(ram.begin() + 0x1800, ram.begin() + 0x1A00);
    std::string out;
    ASSERT_EQ(run([] { return read_info_memory("info.bin", 0x1800, 512); }, out), 0) << out;
    EXPECT_EQ(out, "Reading information memory from device.\nDone.\n");
    EXPECT_EQ(readFile("info.bin"), want);
    writeFile("info(1).bin", {1});
    ASSERT_EQ(run([] { return read_info_memory("info.bin", 0x1800, 512); }, out), 0) << out;
    EXPECT_EQ(readFile("info(2).bin"), want);
    EXPECT_EQ(readFile("info(1).bin"), Bytes{1});
}

// With 512 bytes in 128-byte segments, the top segment 0x1800+512-128 = 0x1980 to 0x19ff is
// written first as one request (0x1980, 128). The remaining three segments follow as the range
// 0x1800 to 0x197f, and flash then holds the whole image.
TEST_F(RamTest, InformationMemoryIsWrittenTopBankFirst)
{
    const Bytes image = pattern(512, 4);
    writeFile("new.bin", image);
    std::string out;
    ASSERT_EQ(run([] { return write_info_memory("new.bin", 0x1800, 512, 128); }, out), 0) << out;
    EXPECT_EQ(out, "Writing information memory segment(s) 1980 - 19ff to device.\n"
                   "Writing information memory segment(s) 1800 - 197f to device.\nDone.\n");
    const auto writes = positions(NSP_MSG_ID_FLASH);
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes.front(), (std::pair<std::uint32_t, std::uint32_t>{0x1980, 128}));
    EXPECT_EQ(writes[1].first, 0x1800u);
    const Bytes flash = sim().image(Sim::SimArea::Flash);
    EXPECT_EQ(Bytes(flash.begin() + 0x1800, flash.begin() + 0x1A00), image);

    // Size 100 with 128-byte segments returns -1 and prints nothing.
    EXPECT_EQ(run([&] { return write_info_memory(image.data(), 0x1800, 100, 128); }, out), -1);
    EXPECT_EQ(out, "");
    writeFile("short.bin", pattern(500));
    // A 500-byte file for a 512-byte write returns -4 with the read error.
    EXPECT_EQ(run([] { return write_info_memory("short.bin", 0x1800, 512, 128); }, out), -4);
    EXPECT_EQ(out, "\nError: Reading \"short.bin\" failed.\n\n");
}

// Each 128-byte segment gets, in its last two bytes, a little-endian CRC of its first 126 bytes.
// Python's crc_hqx with start 0 confirms all four segments, and the first 126 data bytes stay
// unchanged.
TEST_F(RamTest, SegmentCrcsMatchPython)
{
    if (!TestSupport::haveTool("python3"))
        GTEST_SKIP() << "python3 not found";
    writeFile("info.bin", pattern(512, 8));
    std::string out;
    ASSERT_EQ(run([] { return update_info_memory_crc("info.bin", 512, 128); }, out), 0) << out;
    EXPECT_EQ(out, "Updating segment CRC values in information memory file.\nDone.\n");
    int status = -1;
    const std::string check = TestSupport::runCommand(
        "python3 -c \"import binascii,struct; d=open('info.bin','rb').read(); "
        "print(all(struct.unpack('<H', d[s+126:s+128])[0] == binascii.crc_hqx(d[s:s+126], 0) "
        "for s in range(0, 512, 128)))\"",
        &status);
    EXPECT_EQ(check, "True\n");
    const Bytes b = readFile("info.bin");
    EXPECT_TRUE(std::equal(b.begin(), b.begin() + 126, pattern(512, 8).begin()));

    // A 100-byte size with 128-byte segments gives -2; claiming 512 bytes for the 100-byte file
    // gives -1.
    writeFile("odd.bin", pattern(100));
    EXPECT_EQ(run([] { return update_info_memory_crc("odd.bin", 100, 128); }, out), -2);
    EXPECT_EQ(run([] { return update_info_memory_crc("odd.bin", 512, 128); }, out), -1);
}

// The merge reads the watch's information memory, combines it with the stored image and the
// calibration file, and writes the result top segment first. Byte 384 is the calibration format:
// 169 takes 21 calibration bytes, 18 of them to offset 446 and 3 to offset 505.
TEST_F(RamTest, MergeBuildsTheNewInformationMemory)
{
    // The watch's image (in RAM at 0x1800) with calibration format 169: vibration values too.
    Bytes ram = sim().image(Sim::SimArea::Ram);
    const Bytes watchImage = pattern(512, 21);
    std::copy(watchImage.begin(), watchImage.end(), ram.begin() + 0x1800);
    ram[0x1800 + 384] = 169;
    // Writes the altered RAM back so the merge's device read sees the pattern and format byte.
    sim().setImage(Sim::SimArea::Ram, ram);
    const Bytes stored = pattern(512, 22);
    writeFile("stored.bin", stored);
    const Bytes calibration = pattern(21, 23);
    writeFile("calib.bin", calibration);

    std::string out;
    ASSERT_EQ(run([] { return merge_info_memory("stored.bin", "calib.bin", 0x1800, 512); }, out), 0) << out;
    EXPECT_EQ(out, "Reading information memory from device.\n"
                   "Writing information memory segment(s) 1980 - 19ff to device.\n"
                   "Writing information memory segment(s) 1800 - 197f to device.\nDone.\n");
    const auto writes = positions(NSP_MSG_ID_FLASH);
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes.front(), (std::pair<std::uint32_t, std::uint32_t>{0x1980, 128}));

    const Bytes flash = sim().image(Sim::SimArea::Flash);
    const Bytes got(flash.begin() + 0x1800, flash.begin() + 0x1A00);
    // Saved so the Python check below can read the merged bytes.
    writeFile("got.bin", got);
    auto same = [&](const Bytes& from, std::size_t at, std::size_t n, std::size_t fromAt) {
        return std::equal(got.begin() + at, got.begin() + at + n, from.begin() + fromAt);
    };
    // Identity from the stored image; hardware version and magnetometer values stay the watch's.
    EXPECT_TRUE(same(stored, 1, 16, 1));
    EXPECT_TRUE(same(stored, 38, 13, 38));
    EXPECT_TRUE(same(stored, 199, 18, 199));
    EXPECT_TRUE(same(stored, 217, 8, 217));
    EXPECT_TRUE(same(watchImage, 163, 4, 163));
    EXPECT_TRUE(same(watchImage, 464, 36, 464));
    // Compass matrix and vibration values from the calibration file.
    EXPECT_TRUE(same(calibration, 446, 18, 0));
    EXPECT_TRUE(same(calibration, 505, 3, 18));
    // The top byte is widened to uint32 before the 24-bit shift, since shifting a promoted int
    // byte of 0x80 or more by 24 would overflow int.
    const std::uint32_t status = got[167] | got[168] << 8 | got[169] << 16 | std::uint32_t(got[170]) << 24;
    const std::uint32_t before =
        watchImage[167] | watchImage[168] << 8 | watchImage[169] << 16 | std::uint32_t(watchImage[170]) << 24;
    EXPECT_EQ(status, before | 0x80u | 0x200u | 0x1000000u);
    const unsigned valid = got[197] | got[198] << 8;
    EXPECT_EQ(valid, (watchImage[197] | watchImage[198] << 8) | 0x4u | 0x80u | 0x100u | 0x400u | 0x800u);

    // Skipped only after the byte checks, so those still run without python3.
    if (!TestSupport::haveTool("python3"))
        GTEST_SKIP() << "python3 not found";
    int exit = -1;
    const std::string check = TestSupport::runCommand(
        "python3 -c \"import binascii,struct; d=open('got.bin','rb').read(); "
        "print([struct.unpack('<H', d[s+126:s+128])[0] == binascii.crc_hqx(d[s:s+126], 0) "
        "for s in range(0, 512, 128)])\"",
        &exit);
    EXPECT_EQ(check, "[True, True, True, True]\n");
}

// Format 168 needs only 18 calibration bytes. A 511-byte or missing stored file gives -1, a
// 17-byte or missing calibration file gives -2, and size 256 gives -1. None of these sends a flash
// message.
TEST_F(RamTest, MergeRefusesBadFilesBeforeWriting)
{
    Bytes ram = sim().image(Sim::SimArea::Ram);
    ram[0x1800 + 384] = 168; // no vibration values: 18 calibration bytes are enough
    sim().setImage(Sim::SimArea::Ram, ram);
    writeFile("stored.bin", pattern(512, 2));
    writeFile("short-stored.bin", pattern(511, 2));
    writeFile("calib18.bin", pattern(18, 3));
    writeFile("calib17.bin", pattern(17, 3));
    struct Case {
        const char* stored;
        const char* calibration;
        int size;
        int result;
    };
    const Case cases[] = {
        {"short-stored.bin", "", 512, -1},
        {"missing.bin", "", 512, -1},
        {"stored.bin", "calib17.bin", 512, -2},
        {"stored.bin", "missing.bin", 512, -2},
        {"stored.bin", "", 256, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stored) + " / " + c.calibration + " / " + std::to_string(c.size));
        // Cleared so positions sees only this case's requests.
        sim().clearRequests();
        std::string out;
        EXPECT_EQ(run([&] { return merge_info_memory(c.stored, c.calibration, 0x1800, c.size); }, out),
                  c.result)
            << out;
        EXPECT_TRUE(positions(NSP_MSG_ID_FLASH).empty());
    }

    // 18 bytes fit format 168; without a calibration file no calibration bit is set.
    for (const char* calibration : {"calib18.bin", ""}) {
        SCOPED_TRACE(calibration);
        std::string out;
        ASSERT_EQ(run([&] { return merge_info_memory("stored.bin", calibration, 0x1800, 512); }, out), 0)
            << out;
        const Bytes flash = sim().image(Sim::SimArea::Flash);
        // Only the low 16 bits are read, since both checked bits lie there.
        const std::uint32_t status = flash[0x1800 + 167] | flash[0x1800 + 168] << 8;
        const std::uint32_t was = ram[0x1800 + 167] | ram[0x1800 + 168] << 8;
        EXPECT_EQ(status & 0x80u, *calibration ? 0x80u : (was & 0x80u));
        EXPECT_EQ(status & 0x200u, 0x200u);
    }
}

} // namespace
