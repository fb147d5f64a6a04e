// The walkers over stored logs and memory images, the golden end-to-end log and damaged images.
#include "Device/Logging/PMEM/PMemExerciseParser.h"
#include "Device/Logging/PMEM/PMemLogger.h"
#include "PMemTestUtil.h"

#include "Common/Exceptions.h"

#include <gtest/gtest.h>

#include <chrono>

using boost::property_tree::ptree;
using Logging::PMemExerciseParser;
using namespace PMemTest;

namespace
{

// A slice body, whether parseSlice should succeed, and how many bytes it should report as parsed.
struct SliceCase {
    const char* name;
    std::vector<uint8_t> bytes;
    bool result;
    unsigned parsed;
};

} // namespace

TEST(PMemParseSlice, ResultAndResumeRecordFollowTheFraming)
{
    // Records are a 2-byte little-endian length followed by the body; a zero length ends the
    // slice. In "terminated", 3 + 4,1,2 + 0,0 gives 7. "half a length" has one stray byte left
    // after 5. In "record past end", a length of 10 cannot fit in the 4 bytes that follow, so only
    // the 2 length bytes count as parsed.
    const SliceCase cases[] = {
        {"terminated", {3, 0, 4, 1, 2, 0, 0}, true, 7},
        {"ends at data end", {3, 0, 4, 1, 2}, true, 5},
        {"half a length", {3, 0, 4, 1, 2, 0}, false, 5},
        {"record past end", {10, 0, 4, 1, 2, 3}, false, 2},
    };
    for (const SliceCase& c : cases) {
        SCOPED_TRACE(c.name);
        ptree log;
        const bool ok =
            PMemExerciseParser::parseSlice(log, c.bytes.data(), c.bytes.size(), schema(), "t", false);
        EXPECT_EQ(ok, c.result);
        EXPECT_EQ(log.get<unsigned>("tml.DeviceLog.parsingResume.parsedSize"), c.parsed);
        // binarySize is always the full input size, whatever was parsed.
        EXPECT_EQ(log.get<std::size_t>("tml.DeviceLog.parsingResume.binarySize"), c.bytes.size());
    }
}

TEST(PMemParseSlice, EmptyDataLeavesTheTreeUntouched)
{
    TestSupport::LogCapture capture;
    ptree log;
    log.put("keep", "me");
    // One byte gives a valid pointer while the length passed is 0.
    const uint8_t none[1] = {0};
    EXPECT_FALSE(PMemExerciseParser::parseSlice(log, none, 0, schema(), "t", true));
    // A failed sanity check adds nothing: only the pre-existing "keep" child remains.
    EXPECT_EQ(log.size(), 1u);
    // The log line is tagged with the caller's tag in brackets.
    EXPECT_TRUE(capture.contains("[t] PMemExerciseParser::parseSlice: Sanity check failed"));
}

TEST(PMemParseSlice, DeviceLogLayoutBuildsIntoAFreshDeviceLog)
{
    ptree log;
    log.put("tml.DeviceLog.Old", "x");
    const std::vector<uint8_t> bytes = {3, 0, 4, 1, 2, 0, 0};
    // With the final flag true, the log is built into a fresh tml.DeviceLog, which replaces what
    // was there.
    EXPECT_TRUE(PMemExerciseParser::parseSlice(log, bytes.data(), bytes.size(), schema(), "t", true));
    EXPECT_FALSE(log.get_child_optional("tml.DeviceLog.Old"));
    EXPECT_TRUE(log.get_child_optional("tml.DeviceLog.parsingResume"));
}

TEST(PMemGolden, FullLogMatchesTheReviewedTree)
{
    if (!havePython())
        GTEST_SKIP() << "python3 is needed for the log generator";
    const auto bytes = generate("full-log");
    ASSERT_FALSE(bytes.empty());
    ptree log;
    ASSERT_TRUE(PMemExerciseParser::parseSlice(log, bytes.data(), bytes.size(), schema(), "golden", true));
    const std::string xml = toXml(log);
    const std::string golden = sourceDir() + "/golden_full_log.xml";
    // With the variable set, the golden file is rewritten from the current output before it is
    // read back, so the comparison then passes and the change shows up in the file.
    if (std::getenv("ZIB_UPDATE_GOLDEN"))
        std::ofstream(golden, std::ios::binary) << xml;
    const auto expected = readFile(golden);
    EXPECT_EQ(xml, std::string(expected.begin(), expected.end()));

    // Checks that the XML is well-formed with a separate tool, independent of how it was written.
    if (!TestSupport::haveTool("xmllint"))
        GTEST_SKIP() << "xmllint is needed to check the XML independently";
    const std::string path =
        (std::filesystem::temp_directory_path() / ("zib_pmem_golden_" + std::to_string(::getpid()) + ".xml"))
            .string();
    std::ofstream(path, std::ios::binary) << xml;
    int status = -1;
    TestSupport::runCommand("xmllint --noout " + path + " 2>&1", &status);
    // Removed before the check so a failure does not leave the file behind.
    std::filesystem::remove(path);
    EXPECT_EQ(status, 0);
}

TEST(PMemParseDump, ThreeExercisesOldestFirst)
{
    if (!havePython())
        GTEST_SKIP() << "python3 is needed for the image generator";
    // A 2000000-byte image holding five exercises.
    const auto image = generate("dump 5 2000000");
    ASSERT_EQ(image.size(), 2000000u);
    TestSupport::LogCapture capture;
    ptree logs;
    EXPECT_TRUE(PMemExerciseParser::parseDump(logs, image.data(), 1000000, 2000000, 1000000, schema(), "d"));
    ASSERT_EQ(logs.count("log"), 5u);
    // The generator's logs hold 20, 21, ... periodic samples, oldest exercise first.
    unsigned expected = 20;
    // Children are visited in tree order, so the rising counts of periodic samples show the oldest
    // exercise comes first.
    for (const auto& child : logs) {
        unsigned periodic = 0;
        for (const auto& s : child.second.get_child("Samples"))
            periodic += s.second.get<std::string>("SampleType", "") == "periodic";
        EXPECT_EQ(periodic, expected++);
        EXPECT_TRUE(child.second.get_child_optional("header"));
    }
    EXPECT_TRUE(capture.contains("[d] PMemExerciseParser::parseDump: Number of exercises: 5"));
    // The walk's end is logged through the iterator's error code; the test expects that exact
    // line.
    EXPECT_TRUE(capture.contains("errPMemSliceIterator_Next returned ERROR #7."));
}

TEST(PMemParseDump, BadChecksumThrowsAndAddsNothing)
{
    // An all-zero image: as shown above, zero bytes do not make a valid checksum.
    std::vector<uint8_t> image(2000, 0);
    ptree logs;
    try {
        PMemExerciseParser::parseDump(logs, image.data(), 100, 2000, 1900, schema(), "d");
        FAIL() << "no exception";
    } catch (const DeviceException& e) {
        EXPECT_STREQ(e.what(), "Invalid PMem dump. checksum failed");
    }
    // The exception comes before anything is added to the tree.
    EXPECT_TRUE(logs.empty());
}

TEST(PMemParseDump, AreaBeyondTheImageIsRefused)
{
    // The real image length is what may be read: an area that would reach past it is refused.
    std::vector<uint8_t> image(1100, 0xFF);
    ptree logs;
    EXPECT_THROW(PMemExerciseParser::parseDump(logs, image.data(), 1000, 1100, 2750000, schema(), "d"),
                 DeviceException);
}

TEST(PMemCorruptImages, EveryDamageEndsPromptlyWithoutLosingTheRest)
{
    if (!havePython())
        GTEST_SKIP() << "python3 is needed for the image generator";
    // The generator's damage kind, whether parseDump must throw, and how many logs must survive
    // it.
    struct Case {
        const char* kind;
        bool throws;
        std::size_t minLogs;
    };
    // Only the truncated "short" image throws; the others must still return true and keep the logs
    // before the damage.
    const Case cases[] = {
        {"cycle", false, 1},   {"fffe", false, 3}, {"ffff", false, 3},
        {"baddate", false, 3}, {"short", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const auto image = generate(std::string("corrupt ") + c.kind);
        ASSERT_FALSE(image.empty());
        ptree logs;
        const auto start = std::chrono::steady_clock::now();
        if (c.throws) {
            EXPECT_THROW(PMemExerciseParser::parseDump(logs, image.data(), 1000,
                                                       static_cast<uint32_t>(image.size()), 19000, schema(),
                                                       "c"),
                         DeviceException);
        } else {
            EXPECT_TRUE(PMemExerciseParser::parseDump(
                logs, image.data(), 1000, static_cast<uint32_t>(image.size()), 19000, schema(), "c"));
        }
        // Generous: the bound guards against a crawl over 4 billion slices, not against load.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        EXPECT_GE(logs.count("log"), c.minLogs);
        // An upper bound of 16 logs keeps a damaged chain from producing logs without end.
        EXPECT_LE(logs.count("log"), 16u);
    }
}

TEST(PMemCorruptImages, RandomBytesNeverCrash)
{
    std::vector<uint8_t> image(4096);
    uint32_t seed = 12345;
    for (int round = 0; round < 200; ++round) {
        for (auto& b : image) {
            // A linear congruential generator with a fixed seed, so every run uses the same 200
            // images; the byte is taken from bits above the low 16.
            seed = seed * 1103515245u + 12345u;
            b = static_cast<uint8_t>(seed >> 16);
        }
        // A valid checksum so the walk itself meets the random ring.
        image[17] = Logging::PMEM::lrcChkSizeSum(image.data(), 17);
        ptree logs;
        try {
            // A DeviceException is an accepted outcome here; any other exception, or a crash,
            // fails the test.
            PMemExerciseParser::parseDump(logs, image.data(), 0, 4096, 4096, schema(), "r");
        } catch (const DeviceException&) {
        }
        ptree one;
        // round & 1 switches the layout flag between rounds, so both ways of building the tree see
        // random bytes.
        PMemExerciseParser::parseSlice(one, image.data(), image.size(), schema(), "r", round & 1);
    }
}

TEST(PMemParseSlice, ABadRecordCostsThatRecordOnly)
{
    // A schema without the periodic group makes the lookup throw; the walker logs the record
    // and goes on with the lap after it.
    TestSupport::LogCapture capture;
    ptree bare;
    bare.put("<xmlattr>.version", "3.0");
    PMemTest::Rec body;
    // Each Rec builder call appends one field of the given width.
    const PMemTest::Rec desc = PMemTest::Rec().u8(0).u16(1).u16(1).u16(0).u16(4);
    const PMemTest::Rec periodic = PMemTest::Rec().u8(2).u32(1000);
    PMemTest::Rec lapPayload;
    // The lap payload field by field: one u8, a u16, five u8s, two u32s and ten zero bytes.
    lapPayload.u8(1).u16(2014).u8(6).u8(1).u8(10).u8(0).u8(5).u32(10).u32(0).zeros(10);
    const PMemTest::Rec lap = PMemTest::episodic(0, 9, lapPayload);
    for (const PMemTest::Rec* r : {&desc, &periodic, &lap})
        body.u16(r->size()).bytes(r->data());
    body.u16(0);
    ptree log;
    EXPECT_TRUE(PMemExerciseParser::parseSlice(log, body.data().data(), body.size(), bare, "x", false));
    // The 5-byte record is the periodic one: one u8 plus one u32.
    EXPECT_TRUE(capture.contains("[x] PMemExerciseParser::parseSlice: record of 5 bytes dropped"));
    // The lap that follows the dropped record still appears in the log.
    EXPECT_EQ(log.get<std::string>("Samples.Sample.Events.Lap.Type"), "Manual");
}

// The walker's parser keeps notes of the samples as it appends them and finishes from those; a
// parser building into a caller's tree walks the samples instead. Both must give the same log,
// in order, out of order (sorted) and with laps the filter removes.
TEST(PMemParseSlice, NotedSamplesFinishAsAWalkOverThemDoes)
{
    // Builders for the three record kinds; ms and ts set each record's time field, and the other
    // arguments fill data fields.
    const auto periodic = [](uint32_t ms, unsigned hr) {
        return Rec().u8(2).u32(ms).u8(hr).u16(1000 + hr).u16(100 + hr).u16(0);
    };
    const auto lap = [](uint32_t ts, unsigned type) {
        return episodic(ts, 9,
                        Rec().u8(type).u16(2014).u8(6).u8(1).u8(10).u8(0).u8(5).u32(600).u32(1000).zeros(10));
    };
    const auto activity = [](uint32_t ts) { return episodic(ts, 24, Rec().u16(3).u32(7)); };
    const Rec layout =
        Rec().u8(0).u16(4).u16(1).u16(0).u16(4).u16(2).u16(4).u16(1).u16(3).u16(5).u16(2).u16(4).u16(7).u16(
            2);
    struct Case {
        const char* name;
        std::vector<Rec> records;
    };
    // Cases: in-order records, an event timed before an earlier periodic sample, and only laps
    // with no periodic samples.
    const Case cases[] = {
        {"in order, a lap just before an activity change",
         {layout, periodic(1000, 100), lap(500, 1), periodic(2000, 101), activity(400), periodic(3000, 102)}},
        {"an event after the next periodic sample",
         {layout, periodic(1000, 100), lap(900, 1), periodic(1500, 101), lap(100, 0), periodic(2500, 102)}},
        {"laps only", {layout, lap(0, 1), lap(100, 1)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes;
        // The records are framed as 2-byte little-endian lengths with no terminator; the parser
        // accepts data that ends exactly on a record boundary.
        for (const Rec& r : c.records) {
            bytes.push_back(static_cast<uint8_t>(r.size() & 0xFF));
            bytes.push_back(static_cast<uint8_t>(r.size() >> 8));
            bytes.insert(bytes.end(), r.data().begin(), r.data().end());
        }
        ptree walked;
        ASSERT_TRUE(PMemExerciseParser::parseSlice(walked, bytes.data(), bytes.size(), schema(), "n", false));
        // The walker adds tml.DeviceLog.parsingResume; removing tml leaves only the log itself to
        // compare.
        walked.erase("tml");

        ptree fed;
        // The same records go to a parser that builds into a caller's tree, and finalize runs
        // after the last record.
        PMemExerciseParser p(schema(), fed, false, "n");
        for (const Rec& r : c.records)
            feed(p, r);
        p.finalize();
        // Two empty logs would compare equal, so the fed log must have samples.
        ASSERT_FALSE(samples(fed).empty());
        EXPECT_EQ(toXml(walked), toXml(fed));
    }
}
