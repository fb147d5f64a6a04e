// MivorDevice: memory sizes from the watch's configuration answer, the persistent-memory area
// derived from them, and the devices that never ask.
#include "WatchRig.h"

#include "Device/DescriptorCache.h"
#include "Device/Kestiva/Mivor/MivorDevice.h"
#include "tests/sim/NspSimFaults.h"
#include "tests/sim/NspSimWatchConfig.h"

#include <gtest/gtest.h>

using namespace WatchTest;

namespace
{

struct MivorRig {
    MivorRig()
    {
        // The descriptor cache is set to nullptr before the device is built.
        setDescriptorCache(nullptr);
        device = std::make_unique<MivorDevice>(r.rig.host);
    }
    void answer(const Sim::SimMemoryList& memories) { Sim::installWatchConfiguration(r.sim(), memories); }
    // Counts the NSP message 18, sub-id 0 requests, through which the device asks for the watch
    // configuration.
    std::size_t configReads() { return r.count(18, 0); }

    WatchRig r;
    std::unique_ptr<MivorDevice> device;
};

} // namespace

TEST(MivorDevice, SizesComeFromTheConfigurationAnswer)
{
    MivorRig m;
    // RAM is listed twice; the later 131072 replaces the earlier 65536, and ROM's 262144 is the
    // flash size.
    m.answer({{"RAM", 65536}, {"ROM", 262144}, {"NORFLASH", 8388608}, {"EEPROM", 32768}, {"RAM", 131072}});
    EXPECT_EQ(m.device->getRamSize(), 131072u); // a later entry of a type replaces an earlier one
    EXPECT_EQ(m.device->getFlashSize(), 262144u);
    EXPECT_EQ(m.device->getExtFlashSize(), 8388608u);
    EXPECT_EQ(m.device->getEepromSize(), 32768u);
    // A type absent from the answer has size 0.
    EXPECT_EQ(m.device->getMemorySize("NANDFLASH"), 0);
    EXPECT_EQ(m.configReads(), 1u); // read once, then kept
    m.device->start();
    // The area is the external flash minus a start of 262144: 8388608 - 262144 = 8126464.
    EXPECT_EQ(m.device->getPMemAreaLength(), 8388608u - 262144u);
    EXPECT_EQ(m.device->getClassName(), "MivorDevice");
    EXPECT_EQ(m.device->getDeviceFamily(), "Kestiva");
}

TEST(MivorDevice, NandFlashWhenThereIsNoNorFlash)
{
    MivorRig m;
    // No NORFLASH entry, so NANDFLASH gives the external flash size.
    m.answer({{"NANDFLASH", 4194304}, {"EEPROM", 1024}});
    EXPECT_EQ(m.device->getExtFlashSize(), 4194304u);
    m.device->start();
    // The same start applies to NAND flash: 4194304 - 262144 = 3932160.
    EXPECT_EQ(m.device->getPMemAreaLength(), 4194304u - 262144u);
}

TEST(MivorDevice, SmallOrMissingFlashGivesNoArea)
{
    // Flash at or below 262144 gives 0 rather than wrapping; 262145 leaves 1 byte; an entry with
    // an empty type is skipped, so its 5000000 counts for nothing.
    struct Case {
        Sim::SimMemoryList memories;
        std::uint32_t area;
    } cases[] = {
        {{{"NORFLASH", 262144}}, 0},
        {{{"NORFLASH", 100}}, 0}, // no wrap below the area start
        {{{"NORFLASH", 262145}}, 1},
        {{{"", 5000000}, {"EEPROM", 5}}, 0}, // an entry without type is ignored
    };
    for (const Case& c : cases) {
        MivorRig m;
        m.answer(c.memories);
        m.device->start();
        EXPECT_EQ(m.device->getPMemAreaLength(), c.area);
    }
}

TEST(MivorDevice, AnEmptyAnswerIsAskedAgain)
{
    MivorRig m;
    // An empty answer is not kept, so every later query reads the configuration again.
    m.answer({});
    m.device->start();
    EXPECT_EQ(m.device->getPMemAreaLength(), 0u);
    // Sizes stay 0 when the watch lists no memories.
    EXPECT_EQ(m.device->getEepromSize(), 0u);
    // NOR, then NAND flash for the area, then the EEPROM: each query asks again.
    EXPECT_EQ(m.configReads(), 3u);
}

TEST(MivorDevice, FirmwareUploadModeNeverAsks)
{
    MivorRig m;
    m.answer({{"EEPROM", 4096}});
    boost::property_tree::ptree options;
    options.put("firmware.upload", "1");
    // firmware.upload is set before start, so sizes are never asked for and stay 0.
    m.device->setOptionBlock(options);
    m.device->start();
    EXPECT_EQ(m.device->getEepromSize(), 0u);
    EXPECT_EQ(m.device->getRamSize(), 0u);
    EXPECT_EQ(m.configReads(), 0u);
    // Neither sub-id 0 nor sub-id 2 of message 18 is sent.
    EXPECT_EQ(m.r.count(18, 2), 0u);
}

TEST(MivorDevice, NoSettingsOrWholeDeviceTransfers)
{
    MivorRig m;
    boost::property_tree::ptree tree;
    // Each of the four returns DEVICE_RESULT_NOT_IMPLEMENTED without sending any message 18
    // request to the watch.
    EXPECT_EQ(m.device->loadSettings(tree), DEVICE_RESULT_NOT_IMPLEMENTED);
    EXPECT_EQ(m.device->saveSettings(tree), DEVICE_RESULT_NOT_IMPLEMENTED);
    EXPECT_EQ(m.device->loadDevice(), DEVICE_RESULT_NOT_IMPLEMENTED);
    EXPECT_EQ(m.device->saveDevice(), DEVICE_RESULT_NOT_IMPLEMENTED);
    EXPECT_EQ(m.r.sim().requestCount(18), 0u);
}
