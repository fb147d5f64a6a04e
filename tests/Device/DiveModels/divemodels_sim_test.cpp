// The models against the ZAR simulator on a pseudo-terminal: the memory dump, the memory image
// loads, the device load's failure and the dive history blocks.
#include "tests/Device/DiveModels/DiveModelsTestUtil.h"

#include "Device/DiveZar/DiveLogStore.h"
#include "Main/LibraryDiveLogStore.h"
#include "Storage/LogLibrary.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace DiveModelsTest;
namespace fs = std::filesystem;

namespace
{

// Gives each caller an empty directory under the gtest temporary directory, removing whatever an
// earlier run left there, so the later existence checks on dumpee.bin and library.xml see only
// what this run wrote.
fs::path freshDir(const std::string& name)
{
    const fs::path dir = fs::path(::testing::TempDir()) / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Sets only the memory size; every other field keeps the ZarSimConfig default.
Sim::ZarSimConfig simConfig(std::uint32_t size)
{
    Sim::ZarSimConfig config;
    config.eepromSize = size;
    return config;
}

// Installs a log store on a library in `dir` while it lives.
struct StoreScope {
    // The store's directory callback captures `this` and returns mDir, so the store is only usable
    // while this scope lives; the destructor uninstalls it with setDiveLogStore(nullptr) before
    // mLibrary and mDir go away.
    explicit StoreScope(const fs::path& dir) : mDir(dir)
    {
        mLibrary.setDataPath(boost::filesystem::path(dir.string()));
        setDiveLogStore(std::make_shared<Vermila::LibraryDiveLogStore>(mLibrary, [this] { return mDir; }));
    }
    ~StoreScope() { setDiveLogStore(nullptr); }
    fs::path mDir;
    Vermila::LogLibrary mLibrary;
};

// Reads the whole memory through the driver into dump.dat and has the simulator write its own
// image to image.bin; cmp exits with 0 only when the two files are byte-identical.
template <class M> void dumpMatchesTheDevice(std::uint32_t size)
{
    ModelRig<M> rig(simConfig(size));
    // The size the model reports must equal the simulator's size before it is used as the read
    // length.
    const std::uint32_t length = rig.device->getEepromSize();
    ASSERT_EQ(length, size);
    std::vector<std::uint8_t> bytes(length);
    ASSERT_EQ(rig.device->readEeprom(0, bytes.data(), length), DEVICE_RESULT_OK);
    const fs::path dir = freshDir("divemodels_dump_" + std::to_string(size));
    {
        std::ofstream out(dir / "dump.dat", std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    rig.sim.saveEeprom((dir / "image.bin").string());
    // Starts at -1, so a cmp that never reports a status still fails the check below.
    int status = -1;
    TestSupport::runCommand("cmp " + (dir / "dump.dat").string() + " " + (dir / "image.bin").string(),
                            &status);
    EXPECT_EQ(status, 0);
}

} // namespace

TEST(DiveModelsSim, TheEepromDumpIsTheDevicesMemory)
{
    // Without cmp the comparison cannot run, so the whole test is skipped rather than failed.
    if (!TestSupport::haveTool("cmp"))
        GTEST_SKIP() << "cmp is missing";
    dumpMatchesTheDevice<Vk8Device>(65536);
    dumpMatchesTheDevice<Vk2>(32768);
}

// The first load reads the whole memory once and leaves "dumpee.bin" (upgrade generation only);
// later loads take the stored copy.
TEST(DiveModelsSim, TheMemoryIsReadOncePerObject)
{
    const fs::path dir = freshDir("divemodels_once");
    StoreScope store(dir);
    {
        ModelRig<Vk7mDevice> rig(simConfig(65536));
        ASSERT_TRUE(rig.device->loadEeprom());
        // The read count after the first load is the baseline: the second loadEeprom must add no
        // reads.
        const auto reads = rig.sim.reads().size();
        EXPECT_GT(reads, 0u);
        EXPECT_EQ(
            std::vector<std::uint8_t>(rig.device->GetMemoryPointer(), rig.device->GetMemoryPointer() + 65536),
            rig.sim.eeprom());
        EXPECT_EQ(readFile((dir / "dumpee.bin").string()), rig.sim.eeprom());
        // Removing the file shows that the second load neither reads the device nor writes the
        // file again; it keeps the copy the object already holds.
        fs::remove(dir / "dumpee.bin");
        ASSERT_TRUE(rig.device->loadEeprom());
        EXPECT_EQ(rig.sim.reads().size(), reads);
        EXPECT_FALSE(fs::exists(dir / "dumpee.bin"));
    }
    {
        ModelRig<Vk5> rig(simConfig(32768));
        std::uint8_t* image = rig.device->GetMemoryPointer();
        // The buffer behind GetMemoryPointer spans at least 65536 bytes; filling its upper half
        // with 0x5A shows that this model's load writes only its own 32768 bytes and leaves the
        // rest as it was.
        std::fill(image + 32768, image + 65536, 0x5A);
        ASSERT_TRUE(rig.device->loadEeprom());
        EXPECT_EQ(std::vector<std::uint8_t>(image, image + 32768), rig.sim.eeprom());
        EXPECT_EQ(image[32768], 0x5A);
        EXPECT_EQ(image[65535], 0x5A);
        EXPECT_FALSE(fs::exists(dir / "dumpee.bin"));
    }
}

// A read the device cannot answer: the load fails, nothing is stored, and the next load asks
// the device again.
TEST(DiveModelsSim, AFailedReadStoresNothing)
{
    const fs::path dir = freshDir("divemodels_fail");
    StoreScope store(dir);
    // The model reads 65536 bytes but the simulator answers only 32768, so the load hits
    // unanswered reads partway through.
    ModelRig<Vk8Device> rig(simConfig(32768)); // half the memory the model reads
    std::uint8_t* image = rig.device->GetMemoryPointer();
    // A marker at byte 0 shows that a failed load leaves the memory image untouched, even for
    // bytes that were read before the failure.
    image[0] = 0x77;
    TestSupport::LogCapture capture;
    EXPECT_EQ(rig.device->loadDevice(), DEVICE_RESULT_ERROR);
    EXPECT_EQ(capture.count("loadExerciseLogs: failed with exception: failed to read device memory"), 1u);
    EXPECT_EQ(image[0], 0x77);
    EXPECT_FALSE(fs::exists(dir / "library.xml"));
    EXPECT_FALSE(fs::exists(dir / "dumpee.bin"));
    EXPECT_EQ(rig.device->getDeviceTree().size(), 1u);
    // A failed load does not mark the memory as loaded: the next loadEeprom reads the device again
    // and fails again.
    const auto reads = rig.sim.reads().size();
    EXPECT_FALSE(rig.device->loadEeprom());
    EXPECT_GT(rig.sim.reads().size(), reads);
}

namespace
{

// Takes the image by value and returns the changed copy, so the caller's vector stays as it was.
std::vector<std::uint8_t> withBytes(std::vector<std::uint8_t> image, std::uint32_t at,
                                    const std::vector<std::uint8_t>& bytes)
{
    std::copy(bytes.begin(), bytes.end(), image.begin() + at);
    return image;
}

// `freeAt` is used only when `freeBytes` is not empty, so its default of 0 never writes at address
// 0.
template <class M>
ptree historyOf(std::uint32_t size, std::uint32_t at, const std::vector<std::uint8_t>& bytes,
                std::uint32_t freeAt = 0, const std::vector<std::uint8_t>& freeBytes = {})
{
    ModelRig<M> rig(simConfig(size));
    auto image = withBytes(rig.sim.eeprom(), at, bytes);
    if (!freeBytes.empty())
        image = withBytes(image, freeAt, freeBytes);
    rig.sim.setEeprom(image);
    ptree tree;
    EXPECT_EQ(rig.device->loadHistory(tree), DEVICE_RESULT_OK);
    return tree.get_child("tml");
}

} // namespace

TEST(DiveModelsSim, HistoryBlocks)
{
    // The last byte is the check: XOR of bytes 0..5 starting from 6, as the upgrade generation
    // expects: 0x10^0x27^0x58^0x02^0x2A^0x00 = 0x47, and 0x47^6 = 0x41. 0x2710 = 10000 cm reads as
    // MaxDepth "100", 0x0258 = 600 minutes as TotalTime "36000", 0x2A as Logs "42".
    const std::vector<std::uint8_t> upgrade = {0x10, 0x27, 0x58, 0x02, 0x2A, 0x00, 0x41};
    // The same values checked from 0, as the first generation does, give 0x47; the extra zero byte
    // after the check is written but not part of it.
    const std::vector<std::uint8_t> firstGen = {0x10, 0x27, 0x58, 0x02, 0x2A, 0x00, 0x47, 0x00};
    const std::vector<std::uint8_t> badCheck = {0x10, 0x27, 0x58, 0x02, 0x2A, 0x00, 0x47};
    // The check byte, appended as byte 20, is the XOR of the 20 bytes starting from 20.
    std::vector<std::uint8_t> freeDive = {0xE8, 0x03, 0x00, 0x01, 0x1E, 0x99, 0xD0, 0x07, 0x02, 0x00, 0x00};
    freeDive.resize(20, 0);
    freeDive[16] = 5;
    std::uint8_t check = 20;
    for (std::uint8_t b : freeDive)
        check ^= b;
    freeDive.push_back(check);

    const ptree vk8 = historyOf<Vk8Device>(65536, 0x94, upgrade);
    EXPECT_EQ(vk8.get<std::string>("Device.Name"), "VK");
    EXPECT_EQ(vk8.get<std::string>("Device.Info.SW"), "0.0.0");
    EXPECT_EQ(vk8.get_child("Histories").size(), 1u);
    EXPECT_EQ(vk8.get<std::string>("Histories.History.Type"), "Scuba");
    EXPECT_EQ(vk8.get<std::string>("Histories.History.MaxDepth"), "100");
    EXPECT_EQ(vk8.get<std::string>("Histories.History.TotalTime"), "36000");
    EXPECT_EQ(vk8.get<std::string>("Histories.History.Logs"), "42");

    const ptree vk5 = historyOf<Vk5>(32768, 0x186, firstGen);
    EXPECT_EQ(vk5.get<std::string>("Histories.History.MaxDepth"), "100");
    EXPECT_EQ(vk5.get<std::string>("Histories.History.Logs"), "42");

    // The check of the other generation does not hold: the values read as zeros.
    const ptree wrong = historyOf<Vk5eDevice>(65536, 0x94, badCheck, 0x7C, freeDive);
    EXPECT_EQ(wrong.get<std::string>("Device.Name"), "Vk5e");
    EXPECT_EQ(wrong.get<std::string>("Histories.History.MaxDepth"), "0");
    EXPECT_EQ(wrong.get<std::string>("Histories.History.TotalTime"), "0");
    EXPECT_EQ(wrong.get<std::string>("Histories.History.Logs"), "0");
    ASSERT_EQ(wrong.get_child("Histories").size(), 2u);
    const ptree& free = std::next(wrong.get_child("Histories").begin())->second;
    EXPECT_EQ(free.get<std::string>("Type"), "Free");
    EXPECT_EQ(free.get<std::string>("DeepestDive.Depth"), "10");
    EXPECT_EQ(free.get<std::string>("DeepestDive.Time"), "90");
    EXPECT_EQ(free.get<std::string>("LongestDive.Depth"), "20");
    EXPECT_EQ(free.get<std::string>("LongestDive.Time"), "7200");
    EXPECT_EQ(free.get<std::string>("Logs"), "5");

    const ptree vk2r = historyOf<Vk2rDevice>(65536, 0x94, upgrade);
    EXPECT_EQ(vk2r.get<std::string>("Device.Name"), "Vk2r");
    EXPECT_EQ(vk2r.get_child("Histories").size(), 2u);
}

// A history read the device cannot answer still gives the zero entry, and the load fails.
TEST(DiveModelsSim, AFailedHistoryReadGivesZeros)
{
    // Every history read goes beyond the 256-byte memory and stays unanswered.
    ModelRig<Zantro> rig(simConfig(0x100)); // the history block lies beyond this memory
    ptree tree;
    EXPECT_EQ(rig.device->loadHistory(tree), DEVICE_RESULT_ERROR);
    EXPECT_EQ(tree.get<std::string>("tml.Histories.History.MaxDepth"), "0");
    EXPECT_EQ(tree.get<std::string>("tml.Histories.History.Logs"), "0");
    // A second load into the same tree adds another "tml" child instead of replacing the first,
    // which is why the count is 2.
    EXPECT_EQ(rig.device->loadHistory(tree), DEVICE_RESULT_ERROR);
    EXPECT_EQ(tree.count("tml"), 2u);
}
