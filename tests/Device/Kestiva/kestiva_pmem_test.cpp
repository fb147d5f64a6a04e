// The watch family's persistent-memory log access against the simulated watch: the iterator
// reader, the new-log test, the dump reader over a FAT volume made with dosfstools and mtools,
// and the fast dump reader over the raw PMEM read. Logs and images come from the PMEM tests'
// independent generator (gen_pmem.py).
#include "WatchRig.h"

#include "Common/Exceptions.h"
#include "Storage/LogLibrary.h"
#include "tests/TestSupport.h"
#include "tests/sim/NspSimFaults.h"

#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace WatchTest;
namespace fs = std::filesystem;
namespace pt = boost::property_tree;

namespace
{

// ZIB_SOURCE_DIR is supplied by the build. Both the generator and schema.xml are found under it.
const fs::path kSource = ZIB_SOURCE_DIR;
const fs::path kGenerator = kSource / "tests/Device/Logging/PMEM/gen_pmem.py";

struct TempDir {
    // The name carries the process id. Any leftover directory is removed first, and the directory
    // is removed again on destruction.
    TempDir() : path(fs::temp_directory_path() / ("kestiva_pmem_" + std::to_string(::getpid())))
    {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
    fs::path path;
};

Sim::SimBytes readFile(const fs::path& path)
{
    return TestSupport::readFileBytes(path);
}

// gen_pmem.py <args> OUT, read back.
Sim::SimBytes generate(const std::string& args, const fs::path& dir)
{
    const fs::path out = dir / "gen.bin";
    int status = 0;
    // A failing generator is recorded as a test failure. Whatever the output file holds is still
    // read and returned.
    TestSupport::runCommand("python3 " + kGenerator.string() + " " + args + " " + out.string(), &status);
    EXPECT_EQ(status, 0) << args;
    return readFile(out);
}

pt::ptree watchOptions()
{
    // schema.xml is read with whitespace trimmed. Its "log" subtree becomes the option block's
    // "log" entry, without which the readers throw, as tested below.
    pt::ptree schema;
    pt::read_xml((kSource / "tests/Device/Logging/PMEM/schema.xml").string(), schema,
                 pt::xml_parser::trim_whitespace);
    pt::ptree options;
    options.put_child("log", schema.get_child("log"));
    return options;
}

// `count` slices, each the same exercise log of 20 samples.
std::vector<std::vector<Sim::SimBytes>> slices(int count, const fs::path& dir)
{
    // Static: the long log is generated once per process on the first call, so only that call's
    // dir is used. Later calls copy the cached records.
    static const std::vector<Sim::SimBytes> log = Sim::NspSimWatch::recordsOf(generate("long-log 20", dir));
    return std::vector<std::vector<Sim::SimBytes>>(static_cast<std::size_t>(count), log);
}

std::size_t logCount(const pt::ptree& logs)
{
    return logs.count("log");
}

bool haveFatTools()
{
    return TestSupport::haveTool("mkfs.fat") && TestSupport::haveTool("mcopy") &&
           TestSupport::haveTool("fsck.fat");
}

// A 4 MiB FAT volume holding `pmem` as OQPMEM.DAT, checked by fsck.fat.
Sim::SimBytes fatVolume(const Sim::SimBytes& pmem, const fs::path& dir)
{
    const fs::path image = dir / "pmem.bin";
    std::ofstream(image, std::ios::binary)
        .write(reinterpret_cast<const char*>(pmem.data()), static_cast<std::streamsize>(pmem.size()));
    const fs::path volume = dir / "volume.img";
    // The old volume is removed so mkfs.fat -C creates it afresh. The size argument of 4096 KiB
    // matches kVolumeSize.
    fs::remove(volume);
    int status = 0;
    TestSupport::runCommand("mkfs.fat -C " + volume.string() + " 4096 >/dev/null 2>&1", &status);
    EXPECT_EQ(status, 0);
    TestSupport::runCommand("mcopy -i " + volume.string() + " " + image.string() + " ::OQPMEM.DAT 2>&1",
                            &status);
    EXPECT_EQ(status, 0);
    // fsck.fat -n only checks and changes nothing. A non-zero status fails the test.
    TestSupport::runCommand("fsck.fat -n " + volume.string() + " >/dev/null 2>&1", &status);
    EXPECT_EQ(status, 0);
    return readFile(volume);
}

// 4096 × 1024 = 4194304 bytes, the same 4 MiB volume that fatVolume creates.
constexpr std::uint32_t kVolumeSize = 4096 * 1024;

} // namespace

TEST(KestivaPMem, IteratorReadsEverySlice)
{
    TempDir tmp;
    WatchRig r;
    r.device->setOptionBlock(watchOptions());
    r.watch().setSlices(slices(3, tmp.path));
    // With 40-byte pieces, the 20-sample records arrive split over several answers. All three logs
    // must still come out non-empty.
    r.watch().setPieceSize(40); // records arrive split
    pt::ptree logs;
    r.device->loadExerciseLogsIterator(logs);
    ASSERT_EQ(logCount(logs), 3u);
    for (const auto& [key, log] : logs)
        EXPECT_FALSE(log.empty()) << key;
    // After reading every slice, progress lies above 0.5 and at most 1.
    EXPECT_GT(r.device->getProgress(), 0.5f);
    EXPECT_LE(r.device->getProgress(), 1.0f);
    EXPECT_EQ(r.count(11, 7), 2u); // one begin per pass

    // A slice whose data begin fails is skipped in both passes.
    WatchRig skip;
    skip.device->setOptionBlock(watchOptions());
    skip.watch().setSlices(slices(3, tmp.path));
    // There are three slices per pass, so the 2nd and 5th sub-10 requests are the second slice in
    // pass one and again in pass two (3 + 2). One log is lost, leaving 2.
    skip.sim().setFaults(
        Sim::parseFaultScript("id=11 sub=10 n=2 error=failed; id=11 sub=10 n=5 error=failed"));
    pt::ptree fewer;
    skip.device->loadExerciseLogsIterator(fewer);
    EXPECT_EQ(logCount(fewer), 2u);
}

TEST(KestivaPMem, NoSlicesNoLogsNoBegin)
{
    WatchRig r;
    r.device->setOptionBlock(watchOptions());
    pt::ptree logs;
    r.device->loadExerciseLogsIterator(logs);
    EXPECT_EQ(logCount(logs), 0u);
    EXPECT_FALSE(r.device->hasNewLogs());
    // With no slices there are no logs, no new logs, and no id-11 sub-7 begin.
    EXPECT_EQ(r.count(11, 7), 0u);
}

TEST(KestivaPMem, HasNewLogsAsksTheLogLibrary)
{
    TempDir tmp;
    // Pointing the library at the empty temp dir makes every watch log unknown at first.
    Vermila::LogLibrary::appInstance()->setDataPath(boost::filesystem::path(tmp.path.string()));
    WatchRig r;
    r.device->setOptionBlock(watchOptions());
    r.watch().setSlices(slices(2, tmp.path));
    EXPECT_TRUE(r.device->hasNewLogs());

    // Every log known (both long logs start 2014-06-01 09:59:00): nothing new, every slice visited.
    pt::ptree info;
    info.put("LogTime", "2014-06-01T09:59:00.000");
    // After adding the log, hasNewLogs visits both slices (two sub-8 and two sub-10 requests) and
    // still finds nothing new.
    Vermila::LogLibrary::appInstance()->addDeviceLog(r.device->getDeviceInfoTree(), info);
    r.sim().clearRequests();
    EXPECT_FALSE(r.device->hasNewLogs());
    EXPECT_EQ(r.count(11, 8), 2u);
    EXPECT_EQ(r.count(11, 10), 2u);
}

TEST(KestivaPMem, ReadersWithoutASchemaFailCleanly)
{
    TempDir tmp;
    WatchRig r;
    r.watch().setSlices(slices(1, tmp.path));
    pt::ptree logs;
    // Without the schema option, all three readers throw DeviceException and hasNewLogs is false.
    // Not one id-11 request is sent.
    EXPECT_THROW(r.device->loadExerciseLogsIterator(logs), DeviceException);
    EXPECT_THROW(r.device->loadExerciseLogsDump(logs), DeviceException);
    EXPECT_THROW(r.device->loadExerciseLogsDumpFast(logs), DeviceException);
    EXPECT_FALSE(r.device->hasNewLogs());
    EXPECT_EQ(r.sim().requestCount(11), 0u);
}

TEST(KestivaPMem, DumpReaderReadsTheLogVolume)
{
    if (!haveFatTools())
        GTEST_SKIP() << "mkfs.fat, mcopy or fsck.fat missing";
    TempDir tmp;
    const Sim::SimBytes volume = fatVolume(generate("dump 2", tmp.path), tmp.path);
    struct Case {
        bool firmwareUpload;
        // Without firmware.upload the watch serves the volume from 0; with it, from
        // kPMemAreaStart. Either way the device's image holds the volume at kPMemAreaStart. The
        // surrounding flash is 0xAB.
        std::uint32_t volumeAt; // where the watch answers the area's bytes
    } cases[] = {{false, 0}, {true, KestivaDevice::kPMemAreaStart}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.firmwareUpload);
        Sim::NspSimConfig config;
        config.extFlashSize = KestivaDevice::kPMemAreaStart + kVolumeSize;
        WatchRig r(config);
        Sim::SimBytes flash(config.extFlashSize, 0xAB);
        std::copy(volume.begin(), volume.end(), flash.begin() + c.volumeAt);
        r.sim().setImage(Sim::SimArea::ExtFlash, flash);
        pt::ptree options = watchOptions();
        if (c.firmwareUpload)
            options.put("firmware.upload", "1");
        r.device->setOptionBlock(options);
        r.watch().setSlices(slices(1, tmp.path));

        pt::ptree logs;
        r.device->loadExerciseLogsDump(logs);
        EXPECT_EQ(logCount(logs), 2u);
        // The new-log test came first, then the flash read from the area's address.
        const auto requests = r.sim().requests();
        const auto firstRead =
            std::find_if(requests.begin(), requests.end(), [](const auto& q) { return q.header.Id == 7; });
        ASSERT_NE(firstRead, requests.end());
        EXPECT_EQ(firstRead->position()->first, c.volumeAt);
        EXPECT_TRUE(
            std::any_of(requests.begin(), firstRead, [](const auto& q) { return q.header.Id == 11; }));
        EXPECT_FALSE(r.device->isExtFlashImageStale());
        const std::uint8_t* image = r.device->extFlashImage();
        EXPECT_TRUE(std::equal(volume.begin(), volume.end(), image + KestivaDevice::kPMemAreaStart));

        // The image is reused: no new-log test and no read the second time.
        r.sim().clearRequests();
        pt::ptree again;
        r.device->loadExerciseLogsDump(again);
        EXPECT_EQ(logCount(again), 2u);
        EXPECT_EQ(r.sim().requestCount(11) + r.sim().requestCount(7), 0u);
    }
}

TEST(KestivaPMem, DumpReaderFailures)
{
    if (!haveFatTools())
        GTEST_SKIP() << "mkfs.fat, mcopy or fsck.fat missing";
    TempDir tmp;
    Sim::NspSimConfig config;
    config.extFlashSize = KestivaDevice::kPMemAreaStart + kVolumeSize;
    {
        // The flash read fails: "failed to read device memory", and the image stays stale.
        WatchRig r(config, 200);
        r.device->setOptionBlock(watchOptions());
        r.watch().setSlices(slices(1, tmp.path));
        // Every id-7 read fails. The dump throws "failed to read device memory" and the image
        // stays stale.
        r.sim().setFaults(Sim::parseFaultScript("id=7 error=failed times=0"));
        pt::ptree logs;
        try {
            r.device->loadExerciseLogsDump(logs);
            FAIL();
        } catch (const DeviceException& e) {
            EXPECT_STREQ(e.what(), "failed to read device memory");
        }
        EXPECT_TRUE(r.device->isExtFlashImageStale());
    }
    {
        // A volume without the PMEM file (renamed away with mtools): "failed to read log data".
        fatVolume(Sim::SimBytes{1, 2, 3}, tmp.path);
        WatchRig r(config);
        r.device->setOptionBlock(watchOptions());
        int status = 0;
        TestSupport::runCommand("mren -i " + (tmp.path / "volume.img").string() + " ::OQPMEM.DAT ::OTHER.DAT",
                                &status);
        ASSERT_EQ(status, 0);
        const Sim::SimBytes renamed = readFile(tmp.path / "volume.img");
        ASSERT_EQ(r.device->setExtFlash(renamed.data(), static_cast<std::uint32_t>(renamed.size())),
                  DEVICE_RESULT_OK);
        pt::ptree logs;
        try {
            r.device->loadExerciseLogsDump(logs);
            FAIL();
        } catch (const DeviceException& e) {
            EXPECT_STREQ(e.what(), "failed to read log data");
        }
        EXPECT_EQ(r.sim().requestCount(11) + r.sim().requestCount(7), 0u);
    }
}

TEST(KestivaPMem, DumpOfASuppliedImageAsksNothing)
{
    if (!haveFatTools())
        GTEST_SKIP() << "mkfs.fat, mcopy or fsck.fat missing";
    TempDir tmp;
    const Sim::SimBytes volume = fatVolume(generate("dump 3", tmp.path), tmp.path);
    Sim::NspSimConfig config;
    config.extFlashSize = KestivaDevice::kPMemAreaStart + kVolumeSize;
    WatchRig r(config);
    r.device->setOptionBlock(watchOptions());
    ASSERT_EQ(r.device->setExtFlash(volume.data(), static_cast<std::uint32_t>(volume.size())),
              DEVICE_RESULT_OK);
    pt::ptree logs;
    // A supplied image lets the fast reader hand over to the full reader. The three logs come out
    // with no id-11 or id-7 request.
    r.device->loadExerciseLogsDumpFast(logs); // hands over to the full reader
    EXPECT_EQ(logCount(logs), 3u);
    EXPECT_EQ(r.sim().requestCount(11) + r.sim().requestCount(7), 0u);
}

TEST(KestivaPMem, FastReaderReadsTheExerciseAreaOnly)
{
    TempDir tmp;
    WatchRig r;
    r.device->setOptionBlock(watchOptions());
    r.watch().setSlices(slices(1, tmp.path));
    r.watch().setPMem(generate("dump 2", tmp.path));
    pt::ptree logs;
    r.device->loadExerciseLogsDumpFast(logs);
    EXPECT_EQ(logCount(logs), 2u);
    // Sub-23 reads must start at kPMemExerciseAreaOffset and add up to exactly
    // kPMemExerciseAreaLength bytes. No id-7 external-flash read is made.
    std::uint64_t lowest = ~0ull, bytes = 0;
    for (const auto& req : r.sim().requests())
        if (req.header.Id == 11 && req.header.SubId == 23) {
            lowest = std::min<std::uint64_t>(lowest, req.position()->first);
            bytes += req.position()->second;
        }
    EXPECT_EQ(lowest, KestivaDevice::kPMemExerciseAreaOffset);
    EXPECT_EQ(bytes, KestivaDevice::kPMemExerciseAreaLength);
    EXPECT_EQ(r.count(7, 0), 0u);

    // A failing raw read: "failed to read log data".
    r.sim().setFaults(Sim::parseFaultScript("id=11 sub=23 n=3 error=failed"));
    pt::ptree none;
    try {
        r.device->loadExerciseLogsDumpFast(none);
        FAIL();
    } catch (const DeviceException& e) {
        EXPECT_STREQ(e.what(), "failed to read log data");
    }
}

TEST(KestivaPMem, DataNextManagesTheCallersBuffer)
{
    WatchRig r;
    // One slice of three records: 10, 30 and 5 bytes.
    r.watch().setSlices({{Sim::SimBytes(10, 1), Sim::SimBytes(30, 2), Sim::SimBytes(5, 3)}});
    ASSERT_TRUE(r.device->PMemSliceBegin());
    ASSERT_TRUE(r.device->PMemDataBegin());
    EXPECT_EQ(r.device->getPMemDataCount(), 3);
    std::uint8_t* buffer = nullptr;
    std::uint32_t capacity = 0;
    // PMemDataNext returns each record's length and grows the caller's buffer when the record is
    // larger. It reuses the buffer when the record fits, keeping the larger capacity, and returns
    // -1 at the end. The caller frees the buffer with delete[].
    EXPECT_EQ(r.device->PMemDataNext(&buffer, &capacity), 10);
    EXPECT_EQ(capacity, 10u);
    EXPECT_EQ(r.device->PMemDataNext(&buffer, &capacity), 30);
    EXPECT_EQ(capacity, 30u);
    EXPECT_EQ(buffer[29], 2);
    std::uint8_t* second = buffer;
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(r.device->PMemDataNext(&buffer, &capacity), 5);
    EXPECT_EQ(buffer, second); // reused, capacity kept
    EXPECT_EQ(capacity, 30u);
    EXPECT_EQ(r.device->PMemDataNext(&buffer, &capacity), -1);
    delete[] buffer;
}
