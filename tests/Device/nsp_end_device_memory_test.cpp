// NspEndDevice memory, clock, battery and display operations against the simulator, and the
// result every injected fault ends in.

#include "tests/Device/NspDeviceRig.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

namespace
{

using namespace DeviceTest;
using Sim::SimArea;
using Bytes = std::vector<std::uint8_t>;

// The process id in the directory name keeps test processes that run at the same time apart.
std::filesystem::path scratchDir(const std::string& name)
{
    const auto dir =
        std::filesystem::temp_directory_path() / ("zib_device_" + name + "_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir;
}

void writeFile(const std::filesystem::path& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// `cmp` compares the bytes the device read with the simulator's own image file.
void expectSameFileAsImage(const Bytes& read, Sim::NspSimDevice& device, SimArea area,
                           const std::string& name)
{
    // The comparison needs the external cmp tool; without it the check is skipped instead of
    // failed.
    if (std::system("command -v cmp >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "cmp is not installed";
    const auto dir = scratchDir(name);
    const auto readPath = dir / "read.bin";
    const auto imagePath = dir / "image.bin";
    writeFile(readPath, read);
    device.saveImage(area, imagePath.string());
    // cmp -s prints nothing and exits with 0 only when both files match byte for byte.
    const std::string command = "cmp -s '" + readPath.string() + "' '" + imagePath.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::filesystem::remove_all(dir);
}

// Each row reads one memory area through its own read method and compares the bytes with the
// simulator's image at the same address.
TEST(NspEndDeviceMemoryTest, ReadsEveryArea)
{
    NspDeviceRig rig;
    auto device = rig.device();
    struct Row {
        const char* name;
        SimArea area;
        std::function<DeviceResult(std::uint32_t, std::uint8_t*, std::uint32_t)> read;
        std::uint32_t address, length;
    };
    // The extflash row reads 1024 bytes from 0xFFC00, so it ends at 0x100000, the last byte of the
    // 1 MiB area.
    const std::vector<Row> rows = {
        {"ram", SimArea::Ram, [&](auto a, auto b, auto l) { return device->readRam(a, b, l); }, 0x100, 3000},
        {"flash", SimArea::Flash, [&](auto a, auto b, auto l) { return device->readFlash(a, b, l); }, 0x20000,
         1024},
        {"eeprom", SimArea::Eeprom, [&](auto a, auto b, auto l) { return device->readEeprom(a, b, l); }, 7,
         1},
        {"extflash", SimArea::ExtFlash, [&](auto a, auto b, auto l) { return device->readExtFlash(a, b, l); },
         0xFFC00, 1024},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The eight extra bytes filled with 0xEE catch any write past the requested length.
        Bytes buffer(row.length + 8, 0xEE);
        ASSERT_EQ(row.read(row.address, buffer.data(), row.length), DEVICE_RESULT_OK);
        const auto image = rig.sim.device().image(row.area);
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + row.length, image.begin() + row.address));
        EXPECT_EQ(buffer[row.length], 0xEE); // nothing past the requested length
        EXPECT_FLOAT_EQ(device->getProgress(), 1.0f);
    }
}

// With a packet length of 1024, a 2500-byte read from 0x40 is split into 1024 at 0x40, 1024 at
// 0x440 and the remaining 452 at 0x840.
TEST(NspEndDeviceMemoryTest, ReadGoesOutInChunksOfThePacketLength)
{
    NspDeviceRig rig;
    auto device = rig.device();
    rig.sim.device().clearRequests();
    Bytes buffer(2500);
    ASSERT_EQ(device->readRam(0x40, buffer.data(), 2500), DEVICE_RESULT_OK);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> chunks;
    // Only RAM requests are kept, so other traffic in the log cannot shift the chunk list.
    for (const auto& request : rig.sim.device().requests())
        if (request.header.Id == NSP_MSG_ID_RAM)
            chunks.push_back(*request.position());
    EXPECT_EQ(chunks, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                          {0x40, 1024}, {0x440, 1024}, {0x840, 452}}));
}

// The whole 64 KiB EEPROM is read and compared with the image file, written with a pattern, and
// read back again.
TEST(NspEndDeviceMemoryTest, WholeEepromWriteAndReadBack)
{
    NspDeviceRig rig;
    auto device = rig.device();
    ASSERT_EQ(rig.sim.device().areaSize(SimArea::Eeprom), 64u * 1024u);

    Bytes read(64 * 1024);
    ASSERT_EQ(device->readEeprom(0, read.data(), 64 * 1024), DEVICE_RESULT_OK);
    expectSameFileAsImage(read, rig.sim.device(), SimArea::Eeprom, "eeprom_read");

    Bytes pattern(64 * 1024);
    for (std::size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xFF);
    ASSERT_EQ(device->writeEeprom(0, pattern.data(), 64 * 1024), DEVICE_RESULT_OK);
    EXPECT_EQ(rig.sim.device().image(SimArea::Eeprom), pattern);

    Bytes back(64 * 1024);
    ASSERT_EQ(device->readEeprom(0, back.data(), 64 * 1024), DEVICE_RESULT_OK);
    EXPECT_EQ(back, pattern);
    expectSameFileAsImage(back, rig.sim.device(), SimArea::Eeprom, "eeprom_written");
}

// A full 1 MiB read of external flash checks that the chunked transfer drops and repeats no bytes
// over the whole area.
TEST(NspEndDeviceMemoryTest, WholeExternalFlashIsByteIdentical)
{
    NspDeviceRig rig;
    auto device = rig.device();
    const std::uint32_t size = 1024 * 1024;
    ASSERT_EQ(rig.sim.device().areaSize(SimArea::ExtFlash), size);
    Bytes read(size);
    ASSERT_EQ(device->readExtFlash(0, read.data(), size), DEVICE_RESULT_OK);
    expectSameFileAsImage(read, rig.sim.device(), SimArea::ExtFlash, "extflash_read");
}

// The same full read goes over the network port, and the result is compared with the TCP rig's
// device image.
TEST(NspEndDeviceMemoryTest, WholeExternalFlashOverTcp)
{
    NspTcpRig rig;
    auto device = rig.makeDevice();
    ASSERT_TRUE(device->isValid());
    const std::uint32_t size = 1024 * 1024;
    Bytes read(size);
    ASSERT_EQ(device->readExtFlash(0, read.data(), size), DEVICE_RESULT_OK);
    expectSameFileAsImage(read, *rig.device, SimArea::ExtFlash, "extflash_tcp");
}

// 3000 bytes written at 0x1000 reach 0x1BB7; erasing 0x800 bytes sets 0x1000 to 0x17FF to 0xFF,
// while 0x1800 keeps the written 0x5C.
TEST(NspEndDeviceMemoryTest, ExternalFlashWriteAndErase)
{
    NspDeviceRig rig;
    auto device = rig.device();
    const Bytes data(3000, 0x5C);
    ASSERT_EQ(device->writeExtFlash(0x1000, data.data(), 3000), DEVICE_RESULT_OK);
    auto image = rig.sim.device().image(SimArea::ExtFlash);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), image.begin() + 0x1000));

    ASSERT_EQ(device->eraseExtFlash(0x1000, 0x800), DEVICE_RESULT_OK);
    image = rig.sim.device().image(SimArea::ExtFlash);
    EXPECT_TRUE(
        std::all_of(image.begin() + 0x1000, image.begin() + 0x1800, [](auto b) { return b == 0xFF; }));
    EXPECT_EQ(image[0x1800], 0x5C);
}

// Each fault ends the read in its result and never touches the caller's buffer on failure.
TEST(NspEndDeviceMemoryTest, ReadFaults)
{
    struct Row {
        const char* script;
        DeviceResult expected;
    };
    // A 3000-byte read with a 1024 packet length goes out as 1024, 1024 and 952 bytes; faults that
    // a resend can get past end in OK, and the others end in the result that names them.
    const std::vector<Row> rows = {
        {"id=6 sub=0 n=2 drop", DEVICE_RESULT_OK},      // resent after the time-out
        {"id=6 sub=0 n=1 duplicate", DEVICE_RESULT_OK}, // the second copy is stale
        {"id=6 sub=0 n=2 delay=20", DEVICE_RESULT_OK},
        {"id=6 sub=0 n=2 error=retry times=2", DEVICE_RESULT_OK},
        {"id=6 sub=0 n=2 wrongnum=5", DEVICE_RESULT_OK}, // ignored, then resent
        {"id=6 sub=0 times=0 drop", DEVICE_RESULT_ERROR_TIMEOUT},
        {"id=6 sub=0 times=0 wrongnum=3", DEVICE_RESULT_ERROR_TIMEOUT},
        {"id=6 sub=0 times=0 error=retry", DEVICE_RESULT_ERROR_TIMEOUT},
        {"id=6 sub=0 n=2 error=failed", DEVICE_RESULT_ERROR},
        {"id=6 sub=0 error=notsupported", DEVICE_RESULT_NOT_SUPPORTED},
        // The last chunk (952 bytes) claims 80 more than the read has room for.
        {"id=6 sub=0 n=3 oversize=80", DEVICE_RESULT_ERROR},
        // Beyond the NSP data area: the layer refuses the packet, the request is resent.
        {"id=6 sub=0 n=2 oversize=100", DEVICE_RESULT_OK},
        {"id=6 sub=0 times=0 oversize=2000", DEVICE_RESULT_ERROR_TIMEOUT},
        {"id=6 sub=0 n=2 short=20", DEVICE_RESULT_ERROR}, // fewer bytes than its length says
        {"id=6 sub=0 n=2 short=4", DEVICE_RESULT_ERROR},  // not even a position record
        {"id=6 sub=0 n=2 portloss", DEVICE_RESULT_DEVICE_LOST},
        {"id=6 sub=0 n=2 portloss=30", DEVICE_RESULT_DEVICE_LOST},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.script);
        NspDeviceRig rig;
        auto device = rig.device();
        rig.sim.device().setFaults(Sim::parseFaultScript(row.script));
        // The 0xA5 fill shows whether a failed read wrote any byte into the caller's buffer.
        Bytes buffer(3000, 0xA5);
        const auto result = device->readEeprom(0x100, buffer.data(), 3000);
        EXPECT_EQ(result, row.expected);
        if (result == DEVICE_RESULT_OK) {
            const auto image = rig.sim.device().image(SimArea::Eeprom);
            EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), image.begin() + 0x100));
        } else {
            EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](auto b) { return b == 0xA5; }));
        }
    }
}

TEST(NspEndDeviceMemoryTest, WriteFaults)
{
    struct Row {
        const char* script;
        DeviceResult expected;
    };
    // The same 3000-byte write goes out in chunks; n picks which chunk's request the fault hits.
    const std::vector<Row> rows = {
        {"id=6 sub=1 n=2 drop", DEVICE_RESULT_OK},
        {"id=6 sub=1 times=0 drop", DEVICE_RESULT_ERROR_TIMEOUT},
        {"id=6 sub=1 n=3 error=failed", DEVICE_RESULT_ERROR},
        {"id=6 sub=1 n=2 portloss", DEVICE_RESULT_DEVICE_LOST},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.script);
        NspDeviceRig rig;
        auto device = rig.device();
        rig.sim.device().setFaults(Sim::parseFaultScript(row.script));
        const Bytes data(3000, 0x3C);
        EXPECT_EQ(device->writeEeprom(0, data.data(), 3000), row.expected);
    }
}

// The drop fault targets the RAM read, and the time-out provider makes the wait far longer than
// the test allows.
TEST(NspEndDeviceMemoryTest, PortLossDuringAWaitWakesTheTask)
{
    NspDeviceRig rig;
    auto device = rig.device();
    // The answer would come far later than the time-out; the port goes away meanwhile.
    Task::setDefaultTimeoutProvider([] { return std::optional<std::uint32_t>(30000); });
    rig.sim.device().setFaults(Sim::parseFaultScript("id=5 sub=0 drop"));
    // The port is lost 100 ms into the wait; a result of DEVICE_LOST in under 10 s shows that the
    // port loss ended the wait, not the time-out.
    std::thread unplug([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        rig.sim.losePort();
    });
    Bytes buffer(100);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(device->readRam(0, buffer.data(), 100), DEVICE_RESULT_DEVICE_LOST);
    unplug.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// A null buffer makes a read or write return NOT_VALID_DATA before any request is sent.
TEST(NspEndDeviceMemoryTest, NullBufferIsRefusedWithoutTraffic)
{
    NspDeviceRig rig;
    auto device = rig.device();
    rig.sim.device().clearRequests();
    EXPECT_EQ(device->readRam(0, nullptr, 10), DEVICE_RESULT_NOT_VALID_DATA);
    EXPECT_EQ(device->writeEeprom(0, nullptr, 10), DEVICE_RESULT_NOT_VALID_DATA);
    EXPECT_EQ(rig.sim.device().requests().size(), 0u);
}

// The clock is stored with whole seconds only: 30 s 750000 µs reaches the simulator as millisecond
// 30000, and reading it back gives 13:45:30.
TEST(NspEndDeviceClockTest, SetAndGet)
{
    NspDeviceRig rig;
    auto device = rig.device();
    const boost::gregorian::date date(2025, 2, 28);
    const boost::posix_time::time_duration time(13, 45, 30, 750000);
    ASSERT_EQ(device->setDateAndTime(date, time), DEVICE_RESULT_OK);
    const auto config = rig.sim.device().config();
    EXPECT_EQ(config.year, 2025);
    EXPECT_EQ(config.month, 2);
    EXPECT_EQ(config.day, 28);
    EXPECT_EQ(config.hour, 13);
    EXPECT_EQ(config.minute, 45);
    EXPECT_EQ(config.millisecond, 30000); // whole seconds only

    boost::gregorian::date gotDate;
    boost::posix_time::time_duration gotTime;
    ASSERT_EQ(device->getDate(gotDate), DEVICE_RESULT_OK);
    ASSERT_EQ(device->getTime(gotTime), DEVICE_RESULT_OK);
    EXPECT_EQ(gotDate, date);
    EXPECT_EQ(gotTime, boost::posix_time::time_duration(13, 45, 30));
}

// When both times are given, the first one (local) is written, so the simulator shows 31 December
// 23:00 and not the UTC value on 1 January.
TEST(NspEndDeviceClockTest, LocalTimeIsWrittenNotUniversal)
{
    NspDeviceRig rig;
    auto device = rig.device();
    const boost::posix_time::ptime local(boost::gregorian::date(2024, 12, 31), boost::posix_time::hours(23));
    const boost::posix_time::ptime utc(boost::gregorian::date(2025, 1, 1), boost::posix_time::hours(1));
    ASSERT_EQ(device->setDateAndTime(local, utc), DEVICE_RESULT_OK);
    const auto config = rig.sim.device().config();
    EXPECT_EQ(config.year, 2024);
    EXPECT_EQ(config.month, 12);
    EXPECT_EQ(config.day, 31);
    EXPECT_EQ(config.hour, 23);
}

// The date goes out before the time; when the date request (id=3 sub=2) fails, no time request
// (id=3 sub=0) is sent.
TEST(NspEndDeviceClockTest, FailedDateSendsNoTime)
{
    NspDeviceRig rig;
    auto device = rig.device();
    rig.sim.device().setFaults(Sim::parseFaultScript("id=3 sub=2 error=failed"));
    EXPECT_EQ(device->setDateAndTime(boost::gregorian::date(2025, 1, 1), boost::posix_time::hours(1)),
              DEVICE_RESULT_ERROR);
    EXPECT_EQ(rig.sim.device().requestCount(3, 0), 0u);
}

TEST(NspEndDeviceClockTest, InvalidClockFromTheDeviceIsAnErrorResult)
{
    struct Row {
        const char* what;
        std::uint16_t year;
        std::uint8_t month, day, hour, minute;
        std::uint16_t millisecond;
        bool dateOk, timeOk;
    };
    // Out-of-range date fields make getDate return a negative result and leave its argument
    // untouched; out-of-range time fields do the same for getTime, and a valid millisecond count
    // is cut to whole seconds, so 59999 gives 59.
    const std::vector<Row> rows = {
        {"month 0", 2024, 0, 10, 10, 10, 0, false, true},
        {"month 13", 2024, 13, 10, 10, 10, 0, false, true},
        {"day 0", 2024, 5, 0, 10, 10, 0, false, true},
        {"30 February", 2024, 2, 30, 10, 10, 0, false, true},
        {"year 65535", 65535, 5, 5, 10, 10, 0, false, true},
        {"hour 24", 2024, 5, 5, 24, 10, 0, true, false},
        {"minute 60", 2024, 5, 5, 10, 60, 0, true, false},
        {"millisecond 60000", 2024, 5, 5, 10, 10, 60000, true, false},
        {"59999 ms is 59 s", 2024, 5, 5, 10, 10, 59999, true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        NspDeviceRig rig;
        auto device = rig.device();
        auto config = rig.sim.device().config();
        config.year = row.year;
        config.month = row.month;
        config.day = row.day;
        config.hour = row.hour;
        config.minute = row.minute;
        config.millisecond = row.millisecond;
        rig.sim.device().setConfig(config);

        const boost::gregorian::date untouched(2000, 1, 1);
        boost::gregorian::date date = untouched;
        const DeviceResult dateResult = device->getDate(date);
        EXPECT_EQ(dateResult == DEVICE_RESULT_OK, row.dateOk);
        if (!row.dateOk) {
            EXPECT_LT(dateResult, 0);
            EXPECT_EQ(date, untouched);
        }
        boost::posix_time::time_duration time = boost::posix_time::hours(5);
        const DeviceResult timeResult = device->getTime(time);
        EXPECT_EQ(timeResult == DEVICE_RESULT_OK, row.timeOk);
        if (row.timeOk)
            EXPECT_EQ(time, boost::posix_time::time_duration(row.hour, row.minute, row.millisecond / 1000));
        else
            EXPECT_EQ(time, boost::posix_time::hours(5));
    }
}

// A special date or time value is refused with NOT_VALID_DATA, and nothing is sent.
TEST(NspEndDeviceClockTest, SpecialValuesAreRefusedWithoutTraffic)
{
    NspDeviceRig rig;
    auto device = rig.device();
    rig.sim.device().clearRequests();
    EXPECT_EQ(device->setDate(boost::gregorian::date(boost::date_time::not_a_date_time)),
              DEVICE_RESULT_NOT_VALID_DATA);
    EXPECT_EQ(device->setTime(boost::posix_time::time_duration(boost::date_time::pos_infin)),
              DEVICE_RESULT_NOT_VALID_DATA);
    EXPECT_EQ(rig.sim.device().requests().size(), 0u);
}

TEST(NspEndDeviceBatteryTest, Level)
{
    struct Row {
        std::uint8_t reported;
        const char* script;
        std::uint8_t expected;
    };
    // A reported level above 100 is capped at 100, and any failed or short answer gives 0.
    const std::vector<Row> rows = {
        {87, "", 87},
        {100, "", 100},
        {120, "", 100},                     // capped
        {87, "id=3 sub=6 times=0 drop", 0}, // no answer
        {87, "id=3 sub=6 error=failed", 0},
        {87, "id=3 sub=6 short=1", 0}, // too short for the record
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.script) + " level " + std::to_string(row.reported));
        NspDeviceRig rig;
        auto device = rig.device();
        auto config = rig.sim.device().config();
        config.batteryLevel = row.reported;
        rig.sim.device().setConfig(config);
        rig.sim.device().setFaults(Sim::parseFaultScript(row.script));
        EXPECT_EQ(device->getBatteryLevel(), row.expected);
    }
}

TEST(NspEndDeviceDisplayTest, CaptureWriteReverseRelease)
{
    NspDeviceRig rig;
    auto device = rig.device();
    ASSERT_EQ(device->captureDisplay(), DEVICE_RESULT_OK);
    EXPECT_TRUE(rig.sim.device().isDisplayCaptured());

    // A 5×3 image at x=2, y=254 goes out as one packet per row, so requestCount(10, 2) is 3; the
    // rows land at y 254, 255 and 0 after the 8-bit wrap, and line[2] and line[6] hold each row's
    // first and last pixel.
    const int width = 5, height = 3;
    Bytes image(width * height);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(0x10 + i);
    ASSERT_EQ(device->setDisplay(2, 254, width, height, image.data()), DEVICE_RESULT_OK);
    // One packet per row, y cut to 8 bits; every byte of a row arrives, its last one too.
    const std::vector<std::pair<std::uint8_t, std::uint8_t>> rows = {{254, 0}, {255, 1}, {0, 2}};
    for (const auto& [y, row] : rows) {
        const auto line = rig.sim.device().displayRow(y);
        EXPECT_EQ(line[2], image[row * width]);
        EXPECT_EQ(line[5], image[row * width + 3]);
        EXPECT_EQ(line[6], image[row * width + 4]);
    }
    EXPECT_EQ(rig.sim.device().requestCount(10, 2), 3u);

    ASSERT_EQ(device->reverseDisplay(), DEVICE_RESULT_OK);
    EXPECT_TRUE(rig.sim.device().isDisplayReversed());
    ASSERT_EQ(device->releaseDisplay(), DEVICE_RESULT_OK);
    EXPECT_FALSE(rig.sim.device().isDisplayCaptured());
}

// Display calls return DEVICE_RESULT_ERROR on a time-out and even on notsupported, unlike memory
// reads that pass on the specific result.
TEST(NspEndDeviceDisplayTest, FailuresAreErrorsNotMappedResults)
{
    NspDeviceRig rig;
    auto device = rig.device();
    const Bytes image(4 * 2, 1);
    rig.sim.device().setFaults(Sim::parseFaultScript("id=10 times=0 drop"));
    EXPECT_EQ(device->captureDisplay(), DEVICE_RESULT_ERROR);
    EXPECT_EQ(device->setDisplay(0, 0, 4, 2, image.data()), DEVICE_RESULT_ERROR);
    rig.sim.device().setFaults(Sim::parseFaultScript("id=10 times=0 error=notsupported"));
    EXPECT_EQ(device->reverseDisplay(), DEVICE_RESULT_ERROR);
    EXPECT_EQ(device->releaseDisplay(), DEVICE_RESULT_ERROR);
    rig.sim.device().clearFaults();
    rig.sim.device().clearRequests();
    // A width of 256 and a null image are refused before any request goes out.
    const Bytes wide(256, 1);
    EXPECT_EQ(device->setDisplay(0, 0, 256, 1, wide.data()), DEVICE_RESULT_ERROR);
    EXPECT_EQ(device->setDisplay(0, 0, 4, 2, nullptr), DEVICE_RESULT_ERROR);
    EXPECT_EQ(rig.sim.device().requests().size(), 0u);
}

// Both calibration calls return NOT_IMPLEMENTED, even with a null argument, and send no request.
TEST(NspEndDeviceDisplayTest, CalibrationIsNotImplemented)
{
    NspDeviceRig rig;
    auto device = rig.device();
    rig.sim.device().clearRequests();
    EXPECT_EQ(device->calibrateCompass(nullptr), DEVICE_RESULT_NOT_IMPLEMENTED);
    EXPECT_EQ(device->calibrateAccelerometer(nullptr), DEVICE_RESULT_NOT_IMPLEMENTED);
    EXPECT_EQ(rig.sim.device().requests().size(), 0u);
}

} // namespace
