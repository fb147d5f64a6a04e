// The ZAR and ACW end devices against their simulators on a pseudo-terminal: identity, the
// device-info cache, serial numbers, the model lists of the clock and history operations,
// names, whole EEPROM dumps compared with cmp, the write enable and the profile list.
#include "Device/AcwEndDevice.h"
#include "Device/ZarEndDevice.h"
#include "tests/TestSupport.h"
#include "tests/sim/DiveSimRig.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

using Sim::AcwRig;
using Sim::parseDiveFaultScript;
using Sim::ZarRig;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

namespace
{

// Second argument of the rigs, passed only where a fault script silences the simulator; its unit
// is whatever the rig takes.
constexpr std::uint32_t kShortWait = 5;

// The directory name depends only on the process id, so every TempDir in one test run shares the
// same path. The constructor creates the directory and the destructor removes it with everything
// in it.
struct TempDir {
    fs::path path = fs::temp_directory_path() / ("dive-dev-" + std::to_string(::getpid()));
    TempDir() { fs::create_directories(path); }
    ~TempDir()
    {
        std::error_code ec;
        // The error_code overload reports failure into ec instead of throwing, so a directory that
        // cannot be removed never throws out of a destructor.
        fs::remove_all(path, ec);
    }
};

// ASSERT_TRUE inside a void helper returns only from this helper, not from the test. If the file
// cannot be opened, the test goes on and the later cmp fails instead.
void writeFile(const fs::path& path, const Bytes& bytes)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// Builds device info without talking to a device, so a ZarEndDevice can be constructed for any
// model name. The 240 matches the packet length the Vk7m rig reports.
NspExtendedDeviceInfo infoNamed(const std::string& name)
{
    NspExtendedDeviceInfo info;
    ZarEndDevice::storeName(info, name);
    info.maxPacketDataLength = 240;
    return info;
}

} // namespace

TEST(ZarEndDevice, QueryReadsTheSerialNumberFromTheEeprom)
{
    // Each serial byte is printed as two decimal digits: 12,34,56,7 gives "12" "34" "56" "07". 123
    // takes three digits, so "123"+"04"+"05"+"06" is cut to the 8-character field "12304050".
    // getSerialNumber drops leading zeros ("00000102" becomes "102", all zeros becomes "0").
    // Device id 14 selects packet length 120 and match name "Vk7"; 27 selects 240 and "Vk7m".
    const struct {
        std::uint8_t id;
        std::array<std::uint8_t, 4> bytes;
        const char* field;
        const char* serial;
    } table[] = {
        {27, {12, 34, 56, 7}, "12345607", "12345607"},
        {14, {0, 0, 1, 2}, "00000102", "102"},
        {27, {0, 0, 0, 0}, "00000000", "0"},
        {27, {123, 4, 5, 6}, "12304050", "12304050"}, // three digits, cut at 8 characters
    };
    // Every row builds its own simulator and rig, so no state carries from one row to the next.
    for (const auto& row : table) {
        SCOPED_TRACE(row.field);
        Sim::ZarSimConfig config;
        config.deviceId = row.id;
        config.serial = row.bytes;
        ZarRig rig(config);
        ASSERT_TRUE(rig.device->queryDevice());
        EXPECT_TRUE(rig.device->isValid());
        NspExtendedDeviceInfo info;
        rig.device->getDeviceInfo(info);
        EXPECT_EQ(info.getSerial(), row.field);
        EXPECT_EQ(rig.device->getSerialNumber(), row.serial);
        EXPECT_EQ(rig.device->getMaxPacketDataLength(), row.id == 14 ? 120u : 240u);
        EXPECT_EQ(rig.device->getProtocol(), Duraridev::PROTOCOL_TYPE_ZAR);
        boost::property_tree::ptree tree;
        // The match tree carries the model under "device", the software version and the same
        // trimmed serial that getSerialNumber returns.
        ASSERT_TRUE(rig.device->createMatchTree(tree));
        EXPECT_EQ(tree.get<std::string>("device"), row.id == 14 ? "Vk7" : "Vk7m");
        EXPECT_EQ(tree.get<std::string>("swVersion"), "1.4.2");
        EXPECT_EQ(tree.get<std::string>("serial"), row.serial);
    }
}

TEST(ZarEndDevice, AFailedSerialReadFailsTheQueryAndLeavesTheCache)
{
    ZarRig rig({}, kShortWait);
    // The fault script silences the simulator so that the serial read gets no answer and the query
    // fails.
    rig.sim.setFaults(parseDiveFaultScript("cmd=5 silence times=0"));
    EXPECT_FALSE(rig.device->queryDevice());
    EXPECT_FALSE(rig.device->isValid());
    // A failed query reports the same "0" as a device whose serial bytes are all zero.
    EXPECT_EQ(rig.device->getSerialNumber(), "0");
    DeviceInfoCache cache;
    // A device built on an empty cache queries in its constructor; the failed query leaves
    // cache.valid false. createMatchTree then returns false and leaves the caller's tree as it
    // was, still holding only "keep".
    Sim::SimZarDevice second(rig.host, cache);
    EXPECT_FALSE(second.isValid());
    EXPECT_FALSE(cache.valid);
    boost::property_tree::ptree tree;
    tree.put("keep", "1");
    EXPECT_FALSE(second.createMatchTree(tree));
    EXPECT_EQ(tree.size(), 1u);
}

// The first construction fills the shared cache. The request count is taken after it, so the
// unchanged count shows that the second construction took the model, serial and packet length from
// the cache without a new query.
TEST(ZarEndDevice, TheCacheIsFilledOnceAndThenSparesTheQuery)
{
    ZarRig rig;
    DeviceInfoCache cache;
    Sim::SimZarDevice first(rig.host, cache);
    ASSERT_TRUE(cache.valid);
    ASSERT_TRUE(cache.deviceInfo);
    EXPECT_EQ(cache.deviceInfo->getName(), "Vk7m");
    const auto queries = rig.sim.requestCount(15);
    Sim::SimZarDevice second(rig.host, cache);
    EXPECT_TRUE(second.isValid());
    EXPECT_EQ(second.getSerialNumber(), "12345607");
    EXPECT_EQ(second.getMaxPacketDataLength(), 240u);
    EXPECT_EQ(rig.sim.requestCount(15), queries);
    EXPECT_EQ(rig.host->getConnectionTimeout(), 4000u);
}

// freeDiveBytes is the size of the clear request the simulator records: 4 for Vk2, 1 for Vk2e and
// Vk7m, and 0 where no request is sent at all. Clock and free-dive support are chosen per model
// name and do not depend on each other.
TEST(ZarEndDevice, ModelListsOfTheClockAndTheFreeDiveHistory)
{
    ZarRig rig;
    const struct {
        const char* name;
        DeviceResult clock;
        DeviceResult freeDive;
        std::size_t freeDiveBytes;
    } table[] = {
        {"Vk7", DEVICE_RESULT_NOT_SUPPORTED, DEVICE_RESULT_NOT_SUPPORTED, 0},
        {"Zantro", DEVICE_RESULT_NOT_SUPPORTED, DEVICE_RESULT_NOT_SUPPORTED, 0},
        {"Vk2", DEVICE_RESULT_NOT_SUPPORTED, DEVICE_RESULT_OK, 4},
        {"Vk2e", DEVICE_RESULT_OK, DEVICE_RESULT_OK, 1},
        {"Vk7m", DEVICE_RESULT_OK, DEVICE_RESULT_OK, 1},
        {"VK", DEVICE_RESULT_OK, DEVICE_RESULT_NOT_SUPPORTED, 0},
        {"PindelKrestRenta", DEVICE_RESULT_OK, DEVICE_RESULT_NOT_SUPPORTED, 0},
        {"TesselKrest", DEVICE_RESULT_OK, DEVICE_RESULT_NOT_SUPPORTED, 0},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        ZarEndDevice* base = nullptr;
        // The local subclass only fills in getDeviceFamily. Its info comes from infoNamed, so no
        // query is sent. Calls go through the ZarEndDevice pointer.
        class Named : public ZarEndDevice
        {
          public:
            using ZarEndDevice::ZarEndDevice;
            std::string getDeviceFamily() override { return "DiveSim"; }
        } device(infoNamed(row.name), rig.host);
        base = &device;
        const auto clocks = rig.sim.requestCount(16);
        const auto clears = rig.sim.requestCount(64);
        EXPECT_EQ(base->setDateAndTime(boost::posix_time::ptime(boost::gregorian::date(2024, 5, 6),
                                                                boost::posix_time::time_duration(7, 8, 9)),
                                       boost::posix_time::ptime()),
                  row.clock);
        // Counts taken before each call make the difference 1 only for supported models. An
        // unsupported answer is given without reaching the simulator.
        EXPECT_EQ(rig.sim.requestCount(16) - clocks, row.clock == DEVICE_RESULT_OK ? 1u : 0u);
        if (row.clock == DEVICE_RESULT_OK) {
            // The seconds of 07:08:09 reach the simulated clock; the second ptime argument is left
            // default.
            EXPECT_EQ(rig.sim.clock().second, 9);
        }
        EXPECT_EQ(base->clearFreeDiveHistory(), row.freeDive);
        EXPECT_EQ(rig.sim.requestCount(64) - clears, row.freeDiveBytes ? 1u : 0u);
        if (row.freeDiveBytes) {
            EXPECT_EQ(rig.sim.lastFreeDiveClear().size(), row.freeDiveBytes);
        }
        boost::gregorian::date d;
        // Both answers hold for every model in the table.
        EXPECT_EQ(base->getDate(d), DEVICE_RESULT_NOT_SUPPORTED);
        Bytes flash(4);
        EXPECT_EQ(base->readFlash(0, flash.data(), 4), DEVICE_RESULT_NOT_SUPPORTED);
    }
}

TEST(ZarEndDevice, NamesVersionsAndSettingsBlocks)
{
    ZarRig rig;
    ASSERT_TRUE(rig.device->queryDevice());
    // 20 characters are cut to the 16 that the name field holds ("AVeryLongModelNa"). The separate
    // serial field is left alone.
    rig.device->setName("AVeryLongModelName17");
    EXPECT_EQ(rig.device->getName(), "AVeryLongModelNa");
    EXPECT_EQ(rig.device->getSerialNumber(), "12345607") << "the serial field is untouched";
    int a = 0, b = 0, c = 0;
    EXPECT_TRUE(rig.device->getSoftwareVersion(&a, &b, &c));
    // Encodes 1.4.2 as 1*10000 + 4*100 + 2 = 10402.
    EXPECT_EQ(a * 10000 + b * 100 + c, 10402);
    TestSupport::LogCapture log;
    // A null minor pointer makes the getter return false and log the text of the failed check.
    EXPECT_FALSE(rig.device->getHardwareVersion(&a, nullptr, &c));
    EXPECT_TRUE(log.contains("major && minor && patch"));

    // The alarm length travels as one byte: 260 asks for a 4-byte record.
    Bytes alarm(260, 0xAA);
    EXPECT_EQ(rig.device->readAlarms(1, alarm.data(), 260), DEVICE_RESULT_OK);
    EXPECT_EQ(Bytes(alarm.begin(), alarm.begin() + 4), Bytes({1, 11, 0x20, 0x30}));
    // The fill byte right after the 4-byte record shows that only the short record was copied, not
    // the 260 bytes asked for.
    EXPECT_EQ(alarm[4], 0xAA);
    Bytes mixtures(48);
    EXPECT_EQ(rig.device->readMixtures(mixtures.data(), 48), DEVICE_RESULT_OK);
    EXPECT_EQ(mixtures, rig.sim.mixtures(false));
    // Diluents are 18 bytes and appear in the simulator's second mixture table (mixtures(true));
    // the 48-byte read came from the first one.
    EXPECT_EQ(rig.device->writeDiluents(Bytes(18, 3).data(), 18), DEVICE_RESULT_OK);
    EXPECT_EQ(rig.sim.mixtures(true), Bytes(18, 3));
    EXPECT_EQ(rig.device->resetHistory(), DEVICE_RESULT_OK);
    EXPECT_EQ(rig.device->writeDiveMode(1), DEVICE_RESULT_OK);
    EXPECT_EQ(rig.sim.diveMode(), 1);
}

// Skipped without cmp. The dump covers the whole size that getEepromSize reports, and progress
// reaches 1.0 once it is done. The device's dump and the simulator's own image go to two files;
// cmp exits with status 0 only when they are byte for byte equal.
TEST(ZarEndDevice, AWholeEepromDumpIsTheSimulatorsImage)
{
    if (!TestSupport::haveTool("cmp"))
        GTEST_SKIP() << "cmp is not installed";
    ZarRig rig;
    ASSERT_TRUE(rig.device->queryDevice());
    const std::uint32_t size = rig.device->getEepromSize();
    Bytes dump(size);
    ASSERT_EQ(rig.device->readEeprom(0, dump.data(), size), DEVICE_RESULT_OK);
    EXPECT_EQ(rig.device->getProgress(), 1.0f);
    TempDir dir;
    writeFile(dir.path / "dump.bin", dump);
    rig.sim.saveEeprom((dir.path / "eeprom.bin").string());
    int status = -1;
    TestSupport::runCommand(
        "cmp " + (dir.path / "dump.bin").string() + " " + (dir.path / "eeprom.bin").string(), &status);
    EXPECT_EQ(status, 0);
}

// The serial is read from the EEPROM as "1020304" and both versions appear in the match tree. For
// model codes 6 and 23 the query fails, yet the hardware major still reports the code read.
TEST(AcwEndDevice, IdentityFromTheEeprom)
{
    AcwRig rig;
    TestSupport::LogCapture log;
    ASSERT_TRUE(rig.device->queryDevice());
    EXPECT_TRUE(log.contains("taskQueryDevice: found a BRENTH"));
    EXPECT_EQ(rig.device->getName(), "ACW");
    EXPECT_EQ(rig.device->getSerialNumber(), "1020304");
    boost::property_tree::ptree tree;
    ASSERT_TRUE(rig.device->createMatchTree(tree));
    EXPECT_EQ(tree.get<std::string>("swVersion"), "3.0.0");
    EXPECT_EQ(tree.get<std::string>("hwVersion"), "12.0.0");
    EXPECT_EQ(tree.get<std::string>("device"), "ACW");
    EXPECT_EQ(rig.device->getProtocol(), Duraridev::PROTOCOL_TYPE_ACW);

    for (std::uint8_t code : {6, 23}) {
        Sim::AcwSimConfig config;
        config.modelCode = code;
        AcwRig other(config);
        EXPECT_FALSE(other.device->queryDevice());
        int a = 0, b = 0, c = 0;
        other.device->getHardwareVersion(&a, &b, &c);
        EXPECT_EQ(a, code);
    }
}

// Two writes at different addresses send the enable request only once, and the device stays
// write-enabled afterwards. The second write covers 0x500 to 0x528, that is 40 bytes.
TEST(AcwEndDevice, WriteEnableGoesOutOnceAndTheClockIsNotSupported)
{
    AcwRig rig;
    const Bytes data(40, 0x3C);
    EXPECT_EQ(rig.device->writeEeprom(0x400, data.data(), 40), DEVICE_RESULT_OK);
    EXPECT_EQ(rig.device->writeEeprom(0x500, data.data(), 40), DEVICE_RESULT_OK);
    EXPECT_EQ(rig.sim.requestCount(7), 1u);
    EXPECT_TRUE(rig.device->isWriteEnabled());
    const Bytes image = rig.sim.eeprom();
    EXPECT_EQ(Bytes(image.begin() + 0x500, image.begin() + 0x528), data);

    // Neither clock setter sends anything: the request list does not grow.
    const auto before = rig.sim.requests().size();
    EXPECT_EQ(
        rig.device->setDateAndTime(boost::gregorian::date(2020, 1, 1), boost::posix_time::time_duration()),
        DEVICE_RESULT_NOT_SUPPORTED);
    EXPECT_EQ(rig.device->setDateAndTime(boost::posix_time::ptime(), boost::posix_time::ptime()),
              DEVICE_RESULT_NOT_SUPPORTED);
    EXPECT_EQ(rig.sim.requests().size(), before);
}

TEST(AcwEndDevice, ProfileListAndSilence)
{
    AcwRig rig;
    const auto profiles = rig.sim.profiles();
    std::vector<std::uint8_t> buffer(AcwEndDevice::kProfileBufferSize);
    int result = 0;
    // readFirstProfile and readNextProfile return the byte count of the profile now in the buffer,
    // with the result in the out parameter. A zero count or a nonzero result ends the walk.
    std::uint16_t n = rig.device->readFirstProfile(buffer.data(), result);
    std::size_t count = 0;
    while (n != 0 && result == 0) {
        ASSERT_LT(count, profiles.size());
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + n), profiles[count]);
        ++count;
        n = rig.device->readNextProfile(buffer.data(), result);
    }
    EXPECT_EQ(count, profiles.size());
    EXPECT_EQ(result, DEVICE_RESULT_OK);

    // On a silent device the first read returns 0 with a timeout result and leaves the buffer's
    // 0xAB fill untouched.
    AcwRig silent({}, kShortWait);
    silent.sim.setFaults(parseDiveFaultScript("silence times=0"));
    std::fill(buffer.begin(), buffer.end(), 0xAB);
    EXPECT_EQ(silent.device->readFirstProfile(buffer.data(), result), 0);
    EXPECT_EQ(result, DEVICE_RESULT_ERROR_TIMEOUT);
    EXPECT_EQ(buffer[0], 0xAB);
}

// No queryDevice runs before the reads. The RAM read of 0x800 (2048) bytes is compared in memory;
// only the EEPROM goes through cmp.
TEST(AcwEndDevice, AWholeEepromDumpIsTheSimulatorsImage)
{
    if (!TestSupport::haveTool("cmp"))
        GTEST_SKIP() << "cmp is not installed";
    AcwRig rig;
    const std::uint32_t size = rig.device->getEepromSize();
    Bytes dump(size);
    ASSERT_EQ(rig.device->readEeprom(0, dump.data(), size), DEVICE_RESULT_OK);
    Bytes ram(0x800);
    ASSERT_EQ(rig.device->readRam(0, ram.data(), 0x800), DEVICE_RESULT_OK);
    EXPECT_EQ(ram, rig.sim.ram());
    TempDir dir;
    writeFile(dir.path / "dump.bin", dump);
    rig.sim.saveEeprom((dir.path / "eeprom.bin").string());
    int status = -1;
    TestSupport::runCommand(
        "cmp " + (dir.path / "dump.bin").string() + " " + (dir.path / "eeprom.bin").string(), &status);
    EXPECT_EQ(status, 0);
}
