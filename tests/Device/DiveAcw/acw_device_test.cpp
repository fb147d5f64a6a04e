// ACWDevice as a device: creation through the factory and the identity cache, the model names
// that start gives, the memory sizes, the base's image and version, and memory dumps against
// the ACW simulator.
#include "tests/Device/DiveAcw/AcwTestSupport.h"

#include "Device/DeviceFactory.h"
#include "Device/DuraridevInitialize.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

using namespace AcwTest;

TEST(AcwDevice, StartNamesTheDeviceAfterItsModel)
{
    struct Case {
        std::uint8_t id;
        const char* name;
        const char* friendlyName;
    };
    const Case cases[] = {
        {1, "Nalvo", "Tuvaro VNALVO"}, {22, "Pindel", "Tuvaro PINDEL"}, {12, "Brenth", "Tuvaro BRENTH"},
        {6, nullptr, nullptr},         {0, nullptr, nullptr},           {255, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.id));
        Sim::AcwSimConfig config;
        config.modelCode = c.id;
        Rig rig(config);
        rig.device->queryDevice();
        rig.device->setFriendlyName("before");
        const std::string nameBefore = rig.device->getName();
        rig.device->start();
        EXPECT_EQ(rig.device->getName(), c.name ? c.name : nameBefore);
        EXPECT_EQ(rig.device->getFriendlyName(), c.friendlyName ? c.friendlyName : "before");
        const ptree info = rig.device->getDeviceInfoTree();
        EXPECT_EQ(info.get<std::string>("version.software"), "0.0.0");
        // The model code stays for the decoder's dive-mode rule.
        EXPECT_EQ(rig.device->modelCode(), c.name ? c.id : 0);
        // A second start changes nothing.
        rig.device->start();
        EXPECT_EQ(rig.device->getName(), c.name ? c.name : nameBefore);
        EXPECT_EQ(rig.device->getFriendlyName(), c.friendlyName ? c.friendlyName : "before");
    }
}

TEST(AcwDevice, TheFactoryCreatesItThroughTheCache)
{
    duraridevInitialize();
    ASSERT_TRUE(DeviceFactory::appInstance()->hasDeviceClass("ACWDevice"));
    Sim::AcwSimConfig config;
    config.modelCode = 5;
    Rig rig(config);
    DeviceInfoCache cache;
    {
        ACWDevice first(rig.host, cache);
        EXPECT_TRUE(cache.valid);
    }
    const auto reads = rig.sim.requestCount(5);
    // The factory's creator owns the host it is given; from a filled cache it asks nothing.
    std::unique_ptr<EndDevice> device(
        DeviceFactory::appInstance()->create("ACWDevice", new Duraridev::AcwHost(), cache));
    ASSERT_TRUE(device);
    EXPECT_EQ(rig.sim.requestCount(5), reads);
    EXPECT_EQ(device->getClassName(), "ACWDevice");
    EXPECT_EQ(device->getDeviceFamily(), "ACWDevice");
    device->start();
    EXPECT_EQ(device->getName(), "Vk1");
    EXPECT_EQ(device->getFriendlyName(), "Tuvaro Vk1");
    EXPECT_EQ(device->getSerialNumber(), "1020304");
}

TEST(AcwDevice, SizesTextsAndConfiguration)
{
    OfflineAcw device;
    EXPECT_EQ(device.getEepromSize(), 8192u);
    EXPECT_EQ(device.getRamSize(), 32768u);
    EXPECT_EQ(device.getFlashSize(), 0u);
    EXPECT_EQ(device.getExtFlashSize(), 0u);
    EXPECT_EQ(device.GetDeviceConfig(), &ACWDevice::configM);
    EXPECT_STREQ(ACWDevice::configM.modelName, "ACW");
    EXPECT_EQ(ACWDevice::configM.memorySize, 8192u);
    EXPECT_EQ(device.loadEventLogs(), DEVICE_RESULT_NOT_IMPLEMENTED);
    EXPECT_TRUE(device.loadEeprom());
    EXPECT_NO_THROW(device.loadExerciseLogsDump());
}

TEST(AcwDevice, BaseSerialTextVersionAndCopy)
{
    auto host = std::make_shared<Duraridev::AcwHost>();
    ACWDevice hostOnly(host);
    OfflineAcw fromInfo(1);
    EXPECT_EQ(hostOnly.GetDeviceSerialNumber(), "xxxxxxxx");
    EXPECT_EQ(fromInfo.GetDeviceSerialNumber(), "");

    fromInfo.SetVersion(1, 2, 3);
    EXPECT_EQ(fromInfo.GetDeviceVersion(), "1.2.3");
    fromInfo.SetVersion(255, 255, 255);
    EXPECT_EQ(fromInfo.GetDeviceVersion(), "255.255.255");

    for (std::size_t i = 0; i < DiveAcwAbs::kMemorySize; ++i)
        fromInfo.GetMemoryPointer()[i] = static_cast<std::uint8_t>(i * 7);
    OfflineAcw target(22);
    target.start();
    target = fromInfo;
    EXPECT_EQ(std::memcmp(target.GetMemoryPointer(), fromInfo.GetMemoryPointer(), DiveAcwAbs::kMemorySize),
              0);
    EXPECT_EQ(target.GetDeviceVersion(), "255.255.255");
    // The ACW device part stays the target's own.
    EXPECT_EQ(target.getName(), "Pindel");
}

TEST(AcwDevice, ReadsAndADumpIn480BytePieces)
{
    Rig rig;
    Bytes piece(480);
    EXPECT_EQ(rig.device->readEeprom(0, piece.data(), 480), DEVICE_RESULT_OK);
    const Bytes image = rig.sim.eeprom();
    EXPECT_EQ(piece, Bytes(image.begin(), image.begin() + 480));

    if (!TestSupport::haveTool("cmp"))
        GTEST_SKIP() << "cmp is not installed";
    // The front end's dump: getEepromSize bytes in pieces of at most 480.
    const std::uint32_t size = rig.device->getEepromSize();
    Bytes dump;
    std::vector<std::uint32_t> pieces;
    for (std::uint32_t at = 0; at < size; at += 480) {
        const std::uint32_t n = std::min<std::uint32_t>(480, size - at);
        Bytes buffer(n);
        ASSERT_EQ(rig.device->readEeprom(at, buffer.data(), n), DEVICE_RESULT_OK);
        dump.insert(dump.end(), buffer.begin(), buffer.end());
        pieces.push_back(n);
    }
    EXPECT_EQ(pieces.size(), 18u);
    EXPECT_EQ(pieces.back(), 32u);
    TempDir dir("acw-dump");
    {
        std::ofstream out(dir.path / "dump.bin", std::ios::binary);
        out.write(reinterpret_cast<const char*>(dump.data()), static_cast<std::streamsize>(dump.size()));
    }
    rig.sim.saveEeprom((dir.path / "eeprom.bin").string());
    int status = -1;
    TestSupport::runCommand(
        "cmp " + (dir.path / "dump.bin").string() + " " + (dir.path / "eeprom.bin").string(), &status);
    EXPECT_EQ(status, 0);
}

TEST(AcwDevice, AFailedReadGivesTheBasesResult)
{
    Rig rig({}, 5);
    rig.sim.setFaults(Sim::parseDiveFaultScript("silence times=0"));
    Bytes buffer(480, 0xAB);
    EXPECT_EQ(rig.device->readEeprom(0, buffer.data(), 480), DEVICE_RESULT_ERROR_TIMEOUT);
    EXPECT_EQ(buffer[0], 0xAB);
}

// Line noise 01 02 03 before every EEPROM answer: the device is still identified and its EEPROM
// read whole, also after a RAM read (whose answers come without noise here: a 02 while a RAM read
// waits starts its answer).
TEST(AcwDevice, LineNoiseBeforeTheAnswersIsSkipped)
{
    Rig rig;
    rig.sim.setFaults(Sim::parseDiveFaultScript("cmd=5 noise=3 times=0"));
    ASSERT_TRUE(rig.device->queryDevice());
    rig.device->start();
    EXPECT_EQ(rig.device->getName(), "Brenth");
    EXPECT_EQ(rig.device->getSerialNumber(), "1020304");

    Bytes ram(60);
    ASSERT_EQ(rig.device->readRam(0x100, ram.data(), 60), DEVICE_RESULT_OK);
    const Bytes ramImage = rig.sim.ram();
    EXPECT_EQ(ram, Bytes(ramImage.begin() + 0x100, ramImage.begin() + 0x100 + 60));

    Bytes piece(100);
    ASSERT_EQ(rig.device->readEeprom(0x200, piece.data(), 100), DEVICE_RESULT_OK);
    const Bytes image = rig.sim.eeprom();
    EXPECT_EQ(piece, Bytes(image.begin() + 0x200, image.begin() + 0x200 + 100));
    EXPECT_TRUE(rig.device->queryDevice());
}

// RAM and EEPROM reads in turn on a noisy line: every read gives its exact bytes, whether the
// noise comes before the RAM read answers or after the answers (where it reaches the host before
// or after its next request, as the line has it). Noise before a RAM read answer makes a false
// start of its 02; the RAM addresses have a high byte of 0, so the false start has a count of 0
// and a wrong checksum, or from 0x0003 a right one (it passes as an empty answer).
TEST(AcwDevice, RamAndEepromReadsThroughLineNoise)
{
    const struct {
        const char* what;
        const char* faults;
    } cases[] = {
        {"01 02 03 before every RAM read answer", "cmd=2 noise=3 times=0"},
        {"01 02 03 before every answer", "noise=3 times=0"},
        {"02 03 after every answer", "noiseafter=2 times=0"},
        {"one stray 02 after the first RAM read answer", "cmd=2 noiseafter=1"},
        {"01 02 03 before and 02 03 after every answer", "noise=3 times=0; noiseafter=2 times=0"},
    };
    const std::uint32_t ramAt[] = {0x0003, 0x0080, 0x00C0, 0x00E0};
    const std::uint32_t eepromAt[] = {0x0100, 0x0400, 0x1000, 0x1FE0};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.sim.setFaults(Sim::parseDiveFaultScript(c.faults));
        const Bytes ramImage = rig.sim.ram();
        const Bytes eepromImage = rig.sim.eeprom();
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE(round);
            Bytes ram(27);
            EXPECT_EQ(rig.device->readRam(ramAt[round], ram.data(), 27), DEVICE_RESULT_OK);
            EXPECT_EQ(ram, Bytes(ramImage.begin() + ramAt[round], ramImage.begin() + ramAt[round] + 27));
            Bytes eeprom(27);
            EXPECT_EQ(rig.device->readEeprom(eepromAt[round], eeprom.data(), 27), DEVICE_RESULT_OK);
            EXPECT_EQ(eeprom, Bytes(eepromImage.begin() + eepromAt[round],
                                    eepromImage.begin() + eepromAt[round] + 27));
        }
        EXPECT_EQ(rig.sim.requestCount(2), 4u);
        EXPECT_EQ(rig.sim.requestCount(5), 4u);
    }
}
