// The binary-area commander and its commands against the simulated Zunt watch: the area table,
// a file written into an area and read back, the size prefix, and the custom-mode conversion
// from the watch's image to the service's JSON.
#include "zib/BinaryAreaCommands.h"

#include "tests/zib/CommandTestUtil.h"
#include "tests/zib/SimZuntWatch.h"
#include "tests/zib/ZibTestUtil.h"

#include "Device/Kestiva/CustomMode/OstrelCustomMode.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/xml_parser.hpp>

using namespace ZibTest;
namespace pt = boost::property_tree;
namespace fs = std::filesystem;

namespace
{

class BinaryAreaTest : public FrontEndTest
{
  protected:
    // Runs the base setup first, then puts the four command globals back to their defaults: no
    // area name, data.bin, and the two custom-mode files in the working directory.
    void SetUp() override
    {
        FrontEndTest::SetUp();
        binaryAreaName.clear();
        binaryAreaFilePath = "data.bin";
        customModeBinFilePath = "./CustomMode.bin";
        customModeJsonFilePath = "./CustomMode.json";
    }
    void TearDown() override
    {
        // Calling SetUp here resets the globals again, so a later test never sees an area name or
        // path that a test set. This also reruns FrontEndTest::SetUp before the base teardown.
        SetUp();
        FrontEndTest::TearDown();
    }
    // The tests read and write files under relative names such as data.bin, modes.bin and x.bin.
    // The fixture holds this scratch directory for as long as it lives.
    ScratchDir dir;
};

// Builds the simulator's BinaryAreas stream from the given entries, so the commander's area fetch
// sees exactly these areas. Each entry is name, address, size and checksum, the column order of
// the list output.
void listAreas(SimZuntWatch& z, const std::vector<ZuntTest::Area>& areas)
{
    z.sim().files().setStream(Sim::SimStream::BinaryAreas, ZuntTest::areaMessage(areas));
}

// Copies the whole simulated pmem and returns bytes [at, at + n). There is no bounds check, so at
// + n must stay within the pmem size.
Bytes pmemSlice(SimZuntWatch& z, std::size_t at, std::size_t n)
{
    const Bytes pmem = z.sim().watch().pmem();
    return Bytes(pmem.begin() + at, pmem.begin() + at + n);
}

TEST_F(BinaryAreaTest, ListWriteAndReadAgainstTheWatch)
{
    SimZuntWatch z;
    makeCurrent(z.device);
    // Rules sits at address 2000 with 64 bytes and checksum "ab12". CustomModes sits at 4096 with
    // 10240 bytes and an empty checksum, which prints as a blank column.
    listAreas(z, {{"Rules", 2000, 64, "ab12"}, {"CustomModes", 4096, 10240, ""}});

    Captured c = runCaptured([] { return binary_area_command(Zib::BINARY_AREA_LIST); });
    ASSERT_EQ(c.result, 0) << c.out;
    // The header starts with a newline. Each row pads name, address, size and checksum to fixed
    // column widths, so an empty checksum still yields the full row width.
    EXPECT_EQ(c.out,
              "\nName:                   Address:   Size:      Checksum:\n"
              "Rules                   2000       64         ab12                                      "
              "                      \n"
              "CustomModes             4096       10240                                                "
              "                      \n");

    // "baf" left at its default: data.bin in the working directory.
    const Bytes rules = pattern(40, 3);
    // 40 bytes, fewer than the area's 64, so the write covers only the start of the area.
    writeFile("data.bin", rules);
    binaryAreaName = "Rules";
    c = runCaptured([] { return binary_area_command(Zib::BINARY_AREA_WRITE); });
    ASSERT_EQ(c.result, 0) << c.out;
    EXPECT_EQ(c.out, "");
    // The file lands at the area's address, pmem offset 2000, and is not shifted or prefixed.
    EXPECT_EQ(pmemSlice(z, 2000, 40), rules);
    // A single write causes exactly one finalize on the watch.
    EXPECT_EQ(z.sim().watch().finalizes().size(), 1u);

    // Read back into another file, and into data.bin by default.
    z.sim().watch().setPMem([&] {
        Bytes pmem = z.sim().watch().pmem();
        // Marks the area's last 24 bytes, 2040 up to 2064 (2000 + 64), so the read below shows it
        // returns the whole area and not just the 40 bytes written.
        std::fill(pmem.begin() + 2040, pmem.begin() + 2064, 0x5A);
        return pmem;
    }());
    binaryAreaFilePath = "back.bin";
    ASSERT_EQ(binary_area_command(Zib::BINARY_AREA_READ), 0);
    // The read length is the area size from the list (64), not the size of the file last written.
    EXPECT_EQ(readFile("back.bin"), pmemSlice(z, 2000, 64));
    binaryAreaFilePath = "data.bin";
    // Reading into data.bin overwrites the file that was the source of the write.
    ASSERT_EQ(binary_area_command(Zib::BINARY_AREA_READ), 0);
    EXPECT_EQ(readFile("data.bin"), pmemSlice(z, 2000, 64));

    // Any other command value creates and deletes a commander.
    EXPECT_EQ(binary_area_command(static_cast<Zib::BinaryAreaCommand>(7)), 0);
}

TEST_F(BinaryAreaTest, Failures)
{
    SimZuntWatch z;
    makeCurrent(z.device);
    listAreas(z, {{"Rules", 2000, 64, ""}});
    writeFile("data.bin", pattern(10));
    // Counts requests with id 11 and sub 22, the ones the transfer fault below targets. It is
    // taken before the failures so the test can prove none were sent.
    const auto writesBefore = z.sim().requestCount(11, 22);

    // An area the watch does not list: nothing is sent.
    {
        std::unique_ptr<Zib::BinaryAreaCommander> commander(create_binary_area_commander());
        ASSERT_TRUE(commander);
        EXPECT_FALSE(commander->hasError());
        // An unknown area fails before any transfer and sets the error to
        // BINARY_AREA_NO_SUCH_AREA.
        EXPECT_FALSE(commander->write("Nowhere", "data.bin", true));
        ASSERT_TRUE(commander->hasError());
        EXPECT_EQ(commander->error(), Zib::BINARY_AREA_NO_SUCH_AREA);
        // A file larger than the area is refused the same way.
        writeFile("big.bin", pattern(65));
        // 65 bytes against a 64-byte area: refused without a request, as the count check after the
        // block shows.
        EXPECT_FALSE(commander->write("Rules", "big.bin", true));
        EXPECT_FALSE(commander->read("Nowhere", "x.bin"));
        // error() reports the most recent failure, here the read of an unlisted area.
        EXPECT_EQ(commander->error(), Zib::BINARY_AREA_TRANSFER_FAILED);
    }
    // None of the refused writes or reads reached the watch.
    EXPECT_EQ(z.sim().requestCount(11, 22), writesBefore);
    binaryAreaName = "Nowhere";
    EXPECT_EQ(binary_area_command(Zib::BINARY_AREA_WRITE), -1);
    // A failed read creates no output file.
    EXPECT_FALSE(fs::exists("x.bin"));

    // The transfer fails.
    binaryAreaName = "Rules";
    // Every request with id 11 and sub 22 now fails, so the write of data.bin into Rules gets as
    // far as the transfer and then returns -1.
    z.sim().setFaults(Sim::parseFaultScript("id=11 sub=22 error=failed times=0"));
    EXPECT_EQ(binary_area_command(Zib::BINARY_AREA_WRITE), -1);

    // The list cannot be fetched, or the device has no areas at all.
    TestSupport::LogCapture log;
    // Without a sub the fault also hits the area-list request, so constructing the commander fails
    // and the failure is logged.
    z.sim().setFaults(Sim::parseFaultScript("id=11 error=failed times=0"));
    EXPECT_EQ(binary_area_command(Zib::BINARY_AREA_LIST), -1);
    EXPECT_TRUE(
        log.contains("ZuntBinaryAreaCommander::ZuntBinaryAreaCommander: fetching binary areas failed."));
    makeCurrent(std::make_shared<MemoryDevice>());
    // On a device that is not a Zunt watch, no commander can be created, so every command value,
    // the unknown 7 included, returns -1.
    for (int command : {0, 1, 2, 7})
        EXPECT_EQ(binary_area_command(static_cast<Zib::BinaryAreaCommand>(command)), -1) << command;
    EXPECT_TRUE(log.contains("BinaryAreaCommander::createForEndDevice: unsupported device."));
}

TEST_F(BinaryAreaTest, AddSize)
{
    writeText("abc.bin", "abc");
    // An empty output name rewrites the input in place. The 3-byte file gains a 4-byte
    // little-endian length prefix with the value 3.
    ASSERT_TRUE(Zib::BinaryAreaCommander::addSize("abc.bin", ""));
    EXPECT_EQ(readFile("abc.bin"), (Bytes{3, 0, 0, 0, 'a', 'b', 'c'}));
    const Bytes big = pattern(70000);
    writeFile("big.bin", big);
    ASSERT_TRUE(Zib::BinaryAreaCommander::addSize("big.bin", "sized.bin"));
    const Bytes sized = readFile("sized.bin");
    ASSERT_EQ(sized.size(), 70004u);
    // 70000 is 0x00011170, stored least significant byte first as 70 11 01 00, so the prefix is
    // not limited to one or two bytes.
    EXPECT_EQ(Bytes(sized.begin(), sized.begin() + 4), (Bytes{0x70, 0x11, 0x01, 0x00}));
    EXPECT_EQ(Bytes(sized.begin() + 4, sized.end()), big);
    // With a separate output name the input file stays unchanged.
    EXPECT_EQ(readFile("big.bin"), big);
    EXPECT_FALSE(Zib::BinaryAreaCommander::addSize("missing.bin", "out.bin"));
    // A missing input fails without creating the output file.
    EXPECT_FALSE(fs::exists("out.bin"));
}

// The watch's custom-mode image, made by the converter from the service fixture.
Bytes customModeImage(NspEndDevice& device)
{
    // Reads the service's XML fixture with whitespace trimmed and converts its "root" child into
    // the watch's binary form. The bytes are copied out while the converter is still in scope.
    pt::ptree fixture;
    pt::read_xml(std::string(ZIB_SOURCE_DIR) + "/tests/Device/Kestiva/CustomMode/data/modes_basic.xml",
                 fixture, pt::xml_parser::trim_whitespace);
    Duraridev::Ostrel::OstrelCustomModeConverter converter(&device, "test");
    EXPECT_TRUE(converter.convertTreeToDevice(fixture.get_child("root")));
    return Bytes(converter.getBinaryDeviceData(),
                 converter.getBinaryDeviceData() + converter.getBinaryDeviceDataLength());
}

TEST_F(BinaryAreaTest, CustomModesToJson)
{
    SimZuntWatch z;
    makeCurrent(z.device);
    const Bytes image = customModeImage(*z.device);
    ASSERT_GT(image.size(), 100u);
    Bytes pmem = z.sim().watch().pmem();
    // Places the image at pmem offset 4096, the address that the CustomModes area below is listed
    // with.
    std::copy(image.begin(), image.end(), pmem.begin() + 4096);
    z.sim().watch().setPMem(pmem);
    // The area size equals the image size, so reading the area returns exactly the image.
    listAreas(z, {{"CustomModes", 4096, std::uint32_t(image.size()), ""}});
    customModeBinFilePath = "modes.bin";
    customModeJsonFilePath = "modes.json";
    // A different name, so the check at the end shows the command sets binaryAreaName to
    // CustomModes itself.
    binaryAreaName = "Other";

    // What the converter makes of the image, for comparison.
    pt::ptree expected;
    {
        Bytes padded = image;
        // The reference conversion gets the image padded with zeros to 12288 bytes. The command's
        // printed JSON must match what the converter makes of this buffer.
        padded.resize(12288, 0);
        Duraridev::Ostrel::OstrelCustomModeConverter converter(z.device.get(), "expected");
        ASSERT_TRUE(converter.convertDeviceToTree(padded.data(), std::uint32_t(padded.size()), expected));
    }
    std::ostringstream json;
    pt::write_json(json, expected, true);
    // Confirms the reference tree really holds fixture content, so the comparisons below cannot
    // pass on two empty trees.
    ASSERT_TRUE(contains(json.str(), "Trail run")) << json.str();

    Captured c = runCaptured([] { return convert_custommode_binary2json(); });
    ASSERT_EQ(c.result, 0) << c.out;
    // Four progress lines, then the pretty-printed JSON after "Custom Modes: ", the same text that
    // is written to the JSON file.
    EXPECT_EQ(c.out, "convert_custommode_binary2json start\n"
                     "convert_custommode_binary2json load custommode\n"
                     "convert_custommode_binary2json read binary custommode file\n"
                     "convert_custommode_binary2json convert binary buffer to ptree\n"
                     "Custom Modes: \n" +
                         json.str() + "\n");
    EXPECT_EQ(readFile("modes.bin"), image);
    const Bytes written = readFile("modes.json");
    EXPECT_EQ(std::string(written.begin(), written.end()), json.str());
    // The JSON file must also parse in Python.
    const std::string python = TestSupport::pythonJson(json.str());
    EXPECT_NE(python, "<error>");
    // The command leaves the area name and binary file path globals set to the values it used for
    // the read.
    EXPECT_EQ(binaryAreaName, "CustomModes");
    EXPECT_EQ(binaryAreaFilePath, "modes.bin");

    // The JSON file cannot be written: the text is still printed, the result is -1.
    quiet = 1;
    // A path in a directory that does not exist, so only the JSON write fails.
    customModeJsonFilePath = "no/such/dir/modes.json";
    c = runCaptured([] { return convert_custommode_binary2json(); });
    EXPECT_EQ(c.result, -1);
    // A prefix check (rfind at 0). With quiet set the progress lines are gone, but the JSON is
    // still printed and the write error follows it.
    EXPECT_EQ(
        c.out.rfind("Custom Modes: \n" + json.str() + "\nError: cannot write no/such/dir/modes.json", 0), 0u)
        << c.out;
}

TEST_F(BinaryAreaTest, CustomModesNeedAZuntWatch)
{
    // A device that is not a Zunt watch.
    makeCurrent(std::make_shared<MemoryDevice>());
    TestSupport::LogCapture log;
    const Captured c = runCaptured([] { return convert_custommode_binary2json(); });
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.out, "convert_custommode_binary2json start\n");
    EXPECT_FALSE(fs::exists("CustomMode.bin"));
    EXPECT_FALSE(fs::exists("CustomMode.json"));
    // The globals are already set before the device check fails, and the bin path still has the
    // default from SetUp.
    EXPECT_EQ(binaryAreaName, "CustomModes");
    EXPECT_EQ(binaryAreaFilePath, "./CustomMode.bin");
}

} // namespace
