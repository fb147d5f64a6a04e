// The model classes: registration names, identity and sizes, configuration records, alarm
// tables and Brenth3's renaming.
#include "tests/Device/DiveModels/DiveModelsTestUtil.h"

#include "Device/DeviceFactory.h"
#include "Device/DuraridevInitialize.h"
#include "Duraridev/Protocol/AcwHost.h"

#include <gtest/gtest.h>

using namespace DiveModelsTest;

namespace
{

// One expected row per registered factory name: the class it builds, its family, one size that
// EEPROM, RAM and the config's memory size must all equal, and the config record's model name,
// serial offset, log-area length and packet data length.
struct Registration {
    const char* name;
    const char* className;
    const char* family;
    std::uint32_t size;
    const char* configModel;
    std::uint16_t serialAddress;
    std::uint16_t logArea;
    std::uint16_t packet;
};

// Several names build one class: VeDudu and both PindelKrest names give a Vk2eDevice, TesselKrest
// a Vk5eDevice. The 65536-byte models share serial offset 36 and log area 60000, the 32768-byte
// ones 35 and 32366, and among those only Zantro has packets of 240.
const Registration kRegistrations[] = {
    {"Vk8Device", "Vk8Device", "VK", 65536, "VK", 36, 60000, 240},
    {"Vk7mDevice", "Vk7mDevice", "Vk7m", 65536, "Vk7m", 36, 60000, 240},
    {"Vk5eDevice", "Vk5eDevice", "Vk5e", 65536, "Vk5e", 36, 60000, 240},
    {"Vk2eDevice", "Vk2eDevice", "Vk2e", 65536, "Vk2e", 36, 60000, 240},
    {"VeDudu", "Vk2eDevice", "Vk2e", 65536, "Vk2e", 36, 60000, 240},
    {"PindelKrestRental", "Vk2eDevice", "Vk2e", 65536, "Vk2e", 36, 60000, 240},
    {"PindelKrest", "Vk2eDevice", "Vk2e", 65536, "Vk2e", 36, 60000, 240},
    {"Vk2rDevice", "Vk2rDevice", "Vk2r", 65536, "Vk2r", 36, 60000, 240},
    {"TesselKrest", "Vk5eDevice", "Vk5e", 65536, "Vk5e", 36, 60000, 240},
    {"Vk2", "Vk2", "Vk2", 32768, "Vk2", 35, 32366, 120},
    {"Vk5", "Vk5", "Vk5", 32768, "Vk5", 35, 32366, 120},
    {"Vk7", "Vk7", "Vk7", 32768, "Vk7", 35, 32366, 120},
    {"Zantro", "Zantro", "Zantro", 32768, "Zantro", 35, 32366, 240},
    {"Brenth3", "Brenth3", "Brenth3", 32768, "Brenth3", 35, 32366, 120},
};

// A valid cache lets the creators build a device without any traffic.
DeviceInfoCache validCache()
{
    DeviceInfoCache cache;
    cache.valid = true;
    cache.deviceInfo = std::make_shared<NspExtendedDeviceInfo>(knownInfo());
    return cache;
}

} // namespace

TEST(DiveModelsClasses, EachRegistrationNameGivesItsClass)
{
    // The factory knows these names only after registration, so each test that uses it calls this
    // first.
    duraridevInitialize();
    for (const Registration& r : kRegistrations) {
        SCOPED_TRACE(r.name);
        DeviceInfoCache cache = validCache();
        // create hands back a raw pointer that the unique_ptr takes over, so each iteration's
        // device is freed before the next is built.
        std::unique_ptr<EndDevice> device(DeviceFactory::appInstance()->create(
            r.name, static_cast<Duraridev::ProtocolHost*>(new Duraridev::ZarHost()), cache));
        // ASSERT ends the test on a null device, since every later line dereferences it.
        ASSERT_TRUE(device);
        EXPECT_EQ(device->getClassName(), r.className);
        EXPECT_EQ(device->getDeviceFamily(), r.family);
        EXPECT_EQ(device->getEepromSize(), r.size);
        EXPECT_EQ(device->getRamSize(), r.size);
        // No model reports flash; its memory is only EEPROM and RAM of equal size.
        EXPECT_EQ(device->getFlashSize(), 0u);
        EXPECT_EQ(device->getExtFlashSize(), 0u);
        EXPECT_TRUE(device->isValid());
        EXPECT_EQ(device->saveDevice(), DEVICE_RESULT_NOT_IMPLEMENTED);
        // The config record is reached only through DiveAbs, so every registered class must derive
        // from it.
        auto* dive = dynamic_cast<DiveAbs*>(device.get());
        ASSERT_NE(dive, nullptr);
        const DiveDeviceConfig* config = dive->GetDeviceConfig();
        EXPECT_STREQ(config->modelName, r.configModel);
        EXPECT_EQ(config->memorySize, r.size);
        EXPECT_EQ(config->serialOffset, r.serialAddress);
        // fartAddress 400 and reserved 333 hold for every row, so they are not table columns.
        EXPECT_EQ(config->fartAddress, 400);
        EXPECT_EQ(config->logAreaLength, r.logArea);
        EXPECT_EQ(config->packetDataLength, r.packet);
        EXPECT_EQ(config->reserved, 333);
    }
}

// The factory's caller keeps and discards a host that no dive class can use.
TEST(DiveModelsClasses, AHostOfAnotherKindIsRefused)
{
    duraridevInitialize();
    DeviceInfoCache cache = validCache();
    // An AcwHost is of another protocol kind; both paths must return null for it.
    auto* host = new Duraridev::AcwHost();
    EXPECT_EQ(
        DeviceFactory::appInstance()->create("Vk8Device", static_cast<Duraridev::ProtocolHost*>(host), cache),
        nullptr);
    // Vk2::create is checked directly as well as through a factory name.
    EXPECT_EQ(Vk2::create(static_cast<Duraridev::ProtocolHost*>(host)), nullptr);
    delete host;
}

TEST(DiveModelsClasses, ValidityAfterAFailedQuery)
{
    // Built on no host, as after a failed query: no identification.
    const std::shared_ptr<Duraridev::ZarHost> none;
    EXPECT_TRUE(Vk8Device(none).isValid());
    EXPECT_TRUE(Vk2rDevice(none).isValid());
    EXPECT_TRUE(Vk2(none).isValid());
    // Without identification Vk8Device, Vk2rDevice and Vk2 still count as valid, while Vk5, Vk7,
    // Zantro and Brenth3 do not.
    EXPECT_FALSE(Vk5(none).isValid());
    EXPECT_FALSE(Vk7(none).isValid());
    EXPECT_FALSE(Zantro(none).isValid());
    EXPECT_FALSE(Brenth3(none).isValid());
}

TEST(DiveModelsClasses, AlarmNumbersMapToDevicePositions)
{
    struct Case {
        const char* cls;
        int alarm;
        int expected;
    };
    // expected is the device position for an alarm number, -1 where the model has none: alarm 34
    // gives 26 on Vk8Device but nothing on Vk2eDevice, 26 gives 14 on both, while 22, 25, 8 and 9
    // keep their number where present.
    const Case cases[] = {
        {"Vk8Device", 34, 26}, {"Vk2eDevice", 34, -1}, {"Vk8Device", 35, 27}, {"Vk7mDevice", 35, -1},
        {"Vk8Device", 26, 14}, {"Vk2eDevice", 26, 14}, {"Vk8Device", 22, 22}, {"Vk2eDevice", 22, 22},
        {"Vk8Device", 12, -1}, {"Zantro", 12, -1},     {"Zantro", 25, 25},    {"Vk2rDevice", 8, 8},
        {"Vk5eDevice", 9, 9},  {"Vk2", 0, -1},         {"Vk5", 8, -1},        {"Vk7", 9, -1},
        {"Brenth3", 26, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cls) + " " + std::to_string(c.alarm));
        EXPECT_EQ(makeModel(c.cls)->toDeviceAlarm(c.alarm), c.expected);
    }
}

TEST(DiveModelsClasses, Brenth3NamesTheFamilyMemberOnce)
{
    struct Case {
        std::uint8_t id;
        const char* name;
        const char* friendly;
    };
    const Case cases[] = {
        {16, "Tessel2", "Tuvaro Tessel 2"},        {17, "Brenth2", "Tuvaro Brenth 2"},
        {19, "Tessel Lumo", "Tuvaro Tessel Lumo"}, {18, "Brenth3", "From the mapping"},
        {20, "Brenth3", "From the mapping"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.id));
        NspExtendedDeviceInfo info = knownInfo();
        // The name field is zeroed before the 7 bytes of "Brenth3" are copied in, so no bytes of
        // knownInfo's name follow them.
        std::memset(info.name.data(), 0, info.name.size());
        std::memcpy(info.name.data(), "Brenth3", 7);
        // The hardware major picks the family member: 16, 17 and 19 rename the device and give a
        // fixed friendly name, while 18 and 20 keep "Brenth3" and the friendly name set before
        // start.
        info.hwVersion = NspVersion(c.id, 2, 3);
        Brenth3 device(info, nullptr);
        device.setFriendlyName("From the mapping");
        device.start();
        EXPECT_EQ(device.getName(), c.name);
        EXPECT_EQ(device.getFriendlyName(), c.friendly);
        int major = -1, minor = -1, patch = -1;
        device.getHardwareVersion(&major, &minor, &patch);
        // Whatever id was given, the reported major is 0 and the minor 2 is kept.
        EXPECT_EQ(major, 0);
        EXPECT_EQ(minor, 2);
        // After a second start the names set by hand stay, so the renaming happens only once.
        device.setName("Other");
        device.setFriendlyName("Other friendly");
        device.start();
        EXPECT_EQ(device.getName(), "Other");
        EXPECT_EQ(device.getFriendlyName(), "Other friendly");
    }
}
