// KestivaDevice: capability rules, memory offsets, the dump-supplied external flash, the status
// and age queries, against the simulated watch.
#include "WatchRig.h"

#include "tests/TestSupport.h"
#include "tests/sim/NspSimFaults.h"

#include <gtest/gtest.h>

using namespace WatchTest;
using TestSupport::LogCapture;

TEST(KestivaCapabilities, RulesByModelAndVersion)
{
    // Each row names a model and version with the four expected answers. supportsTmlCustomModes is
    // expected false for every row.
    struct Case {
        const char* model;
        const char* version;
        bool altitude, mapping, utf8, altiGraph;
    } cases[] = {
        {"Ostrel", "1.0.0", false, true, false, false},
        {"Ranvit", "9.9.9", false, true, false, false},
        {"Zunt", "1.3.99", false, true, false, false},
        {"Zunt", "1.4.0", false, true, true, false},
        {"Trovel", "2.2.19", false, true, true, false},
        {"Trovel", "2.2.20", false, true, true, true},
        {"Sarkel", "3.0.0", false, true, true, true},
        {"Lupex", "1.5.9", true, false, true, false},
        {"Lupex", "1.6.0", true, false, true, true},
        {"Qolm", "0.0.1", true, false, true, true},
        {"Qolm", "", true, false, false, false},
        {"Nirko", "0.1.0", false, true, true, true},
        {"Kindra", "", false, true, false, false},
        {"Kindra", "1.0.0", false, true, true, false},
        {"", "", false, true, false, false},
        {"", "1.0.0", false, true, false, false},
    };
    // Thresholds traced from the table: Zunt gains UTF-8 at 1.4.0, Trovel gains altiGraph at
    // 2.2.20, and Lupex at 1.6.0. An empty version turns off UTF-8 and altiGraph for Qolm and
    // Kindra. An empty model keeps mapping and nothing else. Altitude is true only for Lupex and
    // Qolm, which are exactly the rows without mapping.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " " + c.version);
        EXPECT_EQ(KestivaDevice::needsWaypointAltitude(c.model, c.version), c.altitude);
        EXPECT_EQ(KestivaDevice::needsWaypointMapping(c.model, c.version), c.mapping);
        EXPECT_EQ(KestivaDevice::supportsUtf8Encoding(c.model, c.version), c.utf8);
        EXPECT_EQ(KestivaDevice::supportAltiGraphRoutePoints(c.model, c.version), c.altiGraph);
        EXPECT_FALSE(KestivaDevice::supportsTmlCustomModes(c.model, c.version));
    }
}

// The member rules combine setModel with the simulated watch's software version 2.2.19. Trovel
// therefore lacks altiGraph, which starts at 2.2.20, while Lupex has it, from 1.6.0.
TEST(KestivaCapabilities, DeviceRulesUseModelAndSoftwareVersion)
{
    Sim::NspSimConfig config;
    config.software = {2, 2, 19};
    WatchRig r(config);
    r.device->setModel("Trovel");
    EXPECT_FALSE(r.device->supportAltiGraphRoutePoints());
    EXPECT_TRUE(r.device->supportsUtf8Encoding());
    EXPECT_TRUE(r.device->needsWaypointMapping());
    r.device->setModel("Lupex");
    EXPECT_TRUE(r.device->supportAltiGraphRoutePoints());
    EXPECT_FALSE(r.device->needsWaypointMapping());

    // The option answers for any model.
    r.device->setModel("Ostrel");
    EXPECT_FALSE(r.device->supportAltiGraphRoutePoints());
    boost::property_tree::ptree options;
    // Only the key's presence matters here: an empty value still turns altiGraph on for Ostrel.
    options.put("supportAltiGraphRoutePoints", "");
    r.device->setOptionBlock(options);
    EXPECT_TRUE(r.device->supportAltiGraphRoutePoints());
    EXPECT_EQ(r.device->getClassName(), "KestivaDevice");
    EXPECT_EQ(r.device->getDeviceFamily(), "Kestiva");
}

// RAM reads are offset by 7168 and flash reads by 64512, plus the caller's address. The bytes
// returned match the simulator's images at those offsets.
TEST(KestivaDevice, RamAndFlashReadsAreOffset)
{
    WatchRig r;
    std::vector<std::uint8_t> ram(100), flash(100);
    ASSERT_EQ(r.device->readRam(0, ram.data(), 100), DEVICE_RESULT_OK);
    ASSERT_EQ(r.device->readFlash(16, flash.data(), 100), DEVICE_RESULT_OK);
    EXPECT_EQ(r.last(5, 0).position()->first, 7168u);
    EXPECT_EQ(r.last(4, 0).position()->first, 64512u + 16);
    const auto ramImage = r.sim().image(Sim::SimArea::Ram);
    const auto flashImage = r.sim().image(Sim::SimArea::Flash);
    EXPECT_TRUE(std::equal(ram.begin(), ram.end(), ramImage.begin() + 7168));
    EXPECT_TRUE(std::equal(flash.begin(), flash.end(), flashImage.begin() + 64512 + 16));
}

// The PMEM area runs from kPMemAreaStart to the end of external flash. A dump 5000 bytes longer
// than the area is cut to the area's length. The bytes before the area stay at 0xFF.
TEST(KestivaDevice, SetExtFlashCopiesAtMostTheArea)
{
    WatchRig r;
    const std::uint32_t area = r.device->getPMemAreaLength();
    ASSERT_EQ(area, r.device->getExtFlashSize() - KestivaDevice::kPMemAreaStart);
    std::vector<std::uint8_t> dump(area + 5000, 0x11);
    EXPECT_TRUE(r.device->isExtFlashImageStale());
    ASSERT_EQ(r.device->setExtFlash(dump.data(), static_cast<std::uint32_t>(dump.size())), DEVICE_RESULT_OK);
    EXPECT_FALSE(r.device->isExtFlashImageStale());
    // The same image pointer is read again after the second setExtFlash, so the image buffer is
    // kept across calls.
    const std::uint8_t* image = r.device->extFlashImage();
    const std::uint32_t size = r.device->getExtFlashSize();
    EXPECT_EQ(std::count(image, image + size, 0x11), static_cast<std::ptrdiff_t>(area));
    EXPECT_EQ(std::count(image, image + KestivaDevice::kPMemAreaStart, 0xFF), KestivaDevice::kPMemAreaStart);

    // A short dump: the rest of the area is erased flash; nothing was asked of the watch.
    std::vector<std::uint8_t> small(10, 0x22);
    ASSERT_EQ(r.device->setExtFlash(small.data(), 10), DEVICE_RESULT_OK);
    EXPECT_EQ(std::count(image, image + size, 0x22), 10);
    EXPECT_EQ(std::count(image, image + size, 0xFF), static_cast<std::ptrdiff_t>(size - 10));
    // No id-7 request, so setExtFlash fills the image from the dump alone.
    EXPECT_EQ(r.count(7, 0), 0u);
}

TEST(KestivaDevice, AppStatusReportsTheWatchsAnswer)
{
    WatchRig r;
    // The watch answers code 7 with flag 1. appStatus turns that into ok false and code 7; the
    // answer (0, 0) gives ok true.
    r.watch().setAppStatus(7, 1);
    bool ok = true;
    std::uint32_t code = 0;
    ASSERT_EQ(r.device->appStatus(ok, code), DEVICE_RESULT_OK);
    EXPECT_FALSE(ok);
    EXPECT_EQ(code, 7u);
    r.watch().setAppStatus(0, 0);
    ASSERT_EQ(r.device->appStatus(ok, code), DEVICE_RESULT_OK);
    EXPECT_TRUE(ok);
    EXPECT_EQ(code, 0u);

    // Refused: both stay as they were.
    r.sim().setFaults(Sim::parseFaultScript("id=11 sub=38 error=notsupported"));
    // Both outputs are set to marker values first, so the check below proves the refused call
    // wrote neither.
    ok = false;
    code = 99;
    EXPECT_EQ(r.device->appStatus(ok, code), DEVICE_RESULT_NOT_SUPPORTED);
    EXPECT_FALSE(ok);
    EXPECT_EQ(code, 99u);
}

TEST(KestivaDevice, SatelliteAges)
{
    WatchRig r;
    // Year and timestamp are read little-endian. 0xEA, 0x07 gives 0x07EA = 2026, and 0x10, 0x20,
    // 0x30, 0x40 gives 0x40302010. The GLONASS record gives 0x07E9 = 2025 and a timestamp of 3.
    r.watch().setSgeeAge({1, 0xEA, 0x07, 12, 14, 0x10, 0x20, 0x30, 0x40});
    r.watch().setGlonassAge({1, 0xE9, 0x07, 1, 2, 3, 0, 0, 0});
    sirfSgeeAge age;
    ASSERT_EQ(r.device->getSgeeAge(&age), DEVICE_RESULT_OK);
    EXPECT_EQ(age.valid, 1);
    EXPECT_EQ(age.year, 2026);
    EXPECT_EQ(age.month, 12);
    EXPECT_EQ(age.day, 14);
    EXPECT_EQ(age.timestamp, 0x40302010u);

    // Without "glonass.download" nothing is sent.
    sirfSgeeAge untouched;
    untouched.year = 1999;
    // Without the option, the call returns NOT_IMPLEMENTED, leaves the record alone and sends no
    // id-11 sub-41 request.
    EXPECT_EQ(r.device->getGlonassAge(&untouched), DEVICE_RESULT_NOT_IMPLEMENTED);
    EXPECT_EQ(untouched.year, 1999);
    EXPECT_EQ(r.count(11, 41), 0u);
    boost::property_tree::ptree options;
    options.put("glonass.download", "1");
    r.device->setOptionBlock(options);
    ASSERT_EQ(r.device->getGlonassAge(&age), DEVICE_RESULT_OK);
    EXPECT_EQ(age.year, 2025);
    EXPECT_EQ(age.timestamp, 3u);

    // A refused query leaves the record as it was.
    r.sim().setFaults(Sim::parseFaultScript("id=11 sub=21 error=failed"));
    EXPECT_EQ(r.device->getSgeeAge(&untouched), DEVICE_RESULT_ERROR);
    EXPECT_EQ(untouched.year, 1999);

    LogCapture log;
    const std::size_t before = r.count(11, 21);
    // A null record fails before any request: the log names 'ageData' once per call, and the
    // sub-21 count is unchanged.
    EXPECT_NE(r.device->getSgeeAge(nullptr), DEVICE_RESULT_OK);
    EXPECT_NE(r.device->getGlonassAge(nullptr), DEVICE_RESULT_OK);
    EXPECT_EQ(log.count("'ageData'"), 2u);
    EXPECT_EQ(r.count(11, 21), before);
}

TEST(KestivaDevice, MarkLogsSyncedNeverReportsAFailure)
{
    WatchRig r;
    ASSERT_EQ(r.device->markLogsSynced(), DEVICE_RESULT_OK);
    EXPECT_EQ(r.watch().commandCount(27), 1u);
    LogCapture log;
    r.sim().setFaults(Sim::parseFaultScript("id=11 sub=27 error=failed"));
    // A failed sub-27 command is only logged; markLogsSynced still returns OK.
    EXPECT_EQ(r.device->markLogsSynced(), DEVICE_RESULT_OK);
    EXPECT_TRUE(log.contains("KestivaDevice::markLogsSynced TASK_RESULT_ERROR"));
    EXPECT_TRUE(log.contains("Marking device logs synced.."));
}

TEST(KestivaDevice, DefaultsOfTheFamilyOperations)
{
    WatchRig r;
    const std::uint8_t bytes[4] = {1, 2, 3, 4};
    // Both updates return OK without sending a single id-11 request.
    EXPECT_EQ(r.device->updateSgee(bytes, 4), DEVICE_RESULT_OK);
    EXPECT_EQ(r.device->updateGlonass(bytes, 4), DEVICE_RESULT_OK);
    EXPECT_TRUE(r.device->isValid());
    EXPECT_EQ(r.sim().requestCount(11), 0u);
}
