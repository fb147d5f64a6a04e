// The block stream of one log, the parameter configuration and the sample records.
#include "tests/Device/DiveZar/DiveTestModel.h"

#include <gtest/gtest.h>

using namespace DiveTest;

namespace
{

// Ring offset where every body in this file is written; decode() and the ParseRecordConfig calls
// below read the log back from this same address.
constexpr unsigned kAt = 1000;

// Writes `body` at kAt and decodes it as one log.
bool decode(TestDiveModel& model, const Bytes& body, ptree& log)
{
    ImageBuilder b;
    b.ringWrite(kAt, body);
    // The image must be loaded before ParseLog, which reads the log from the loaded image at kAt
    // rather than from `body`; the body length becomes the log size, narrowed to 16 bits.
    model.load(b.image());
    return model.ParseLog(kAt, static_cast<std::uint16_t>(body.size()), log);
}

// A log with one parameter and one sample (index 1) holding `value`.
ptree oneValue(const Param& p, const Bytes& value, bool* ok = nullptr)
{
    TestDiveModel model;
    ptree log;
    // headerBlock's first argument works as the sample interval: in the rates test, index 4 at
    // interval 5 lands at Time 20. So with interval 1, the single sample at index 1 is expected at
    // Time 1. Callers that pass no `ok` get only the tree.
    const bool r = decode(model, cat({headerBlock(1, {p}), sampleBlock(1, 1, value)}), log);
    if (ok)
        *ok = r;
    return log;
}

// get_child throws when the log has no Samples node, so callers check decode's result before using
// this.
const ptree& lastSample(const ptree& log)
{
    return log.get_child("Samples").back().second;
}

} // namespace

TEST(DiveBlocks, EveryBlockIdReachesItsHandlerAndOthersRefuseTheLog)
{
    // IDs 8, 9 and 255 are refused outright. IDs 0 to 7 are refused when the body ends before the
    // block does; for example, {7,3,0,1,2} declares 3 payload bytes but holds only 2. The empty
    // body succeeds and leaves the tree empty. The last body chains IDs 7, 2, 3, 4, 5, 6 and 1
    // back to back and must be accepted.
    struct Case {
        Bytes body;
        bool ok;
        const char* message;
    } cases[] = {
        {{}, true, nullptr},
        {{9}, false, "Invalid log block ID 9"},
        {{8}, false, "Invalid log block ID 8"},
        {{255, 0, 0}, false, "Invalid log block ID 255"},
        {{1, 0, 0}, false, "Log too small for log block ID 1"},
        {{2, 0}, false, "Log too small for log block ID 2"},
        {{3, 0}, false, "Log too small for log block ID 3"},
        {{4, 0, 0, 0}, false, "Log too small for log block ID 4"},
        {{5, 0}, false, "Log too small for log block ID 5"},
        {{6, 0, 0, 0}, false, "Log too small for log block ID 6"},
        {{7, 0}, false, "Log too small for log block ID 7"},
        {{7, 3, 0, 1, 2}, false, "Log too small for log block ID 7"},
        {{0, 1, 2, 3}, false, "Log too small for log block ID 0"},
        {{7, 1, 0, 9, 2, 0, 0, 3, 1, 0, 4, 0, 0, 0xFF, 0xFF, 5, 0, 0, 6, 0, 0, 0, 0, 1, 0, 0, 0, 0},
         true,
         nullptr},
    };
    for (const Case& c : cases) {
        // A new capture per case keeps a message from one body from satisfying the check for the
        // next.
        TestSupport::LogCapture capture;
        TestDiveModel model;
        ptree log;
        EXPECT_EQ(decode(model, c.body, log), c.ok) << (c.message ? c.message : "ok");
        if (c.message) {
            EXPECT_TRUE(capture.contains(c.message)) << c.message;
        }
        if (c.body.empty()) {
            EXPECT_TRUE(log.empty());
        }
    }
}

// A handler that reports more bytes than the block has left fails the log.
TEST(DiveBlocks, AHandlerClaimingMoreThanTheBodyHoldsFailsTheLog)
{
    // Overriding ParseBookmark forces an over-claim. Body {4,0,0,0,0} leaves 4 bytes after ID 4,
    // the handler returns 4 + 3 = 7, and ParseLog must refuse the log instead of stepping past its
    // end.
    struct Greedy : TestDiveModel {
        std::uint16_t ParseBookmark(std::uint16_t, std::uint16_t bytesLeft, ptree&) const override
        {
            return static_cast<std::uint16_t>(bytesLeft + 3);
        }
    } model;
    TestSupport::LogCapture capture;
    ptree log;
    EXPECT_FALSE(decode(model, {4, 0, 0, 0, 0}, log));
    EXPECT_TRUE(capture.contains("Log block ID 4 took 7 of 4 bytes left"));
}

TEST(DiveBlocks, OxygenChangesCountGasNumbersFromTwoInEachLog)
{
    TestDiveModel model;
    const Bytes body = cat({headerBlock(1, {{'d', 1, fmt(1, 6, false)}}), Bytes{5, 0, 0, 5, 0, 0}});
    // The same model decodes the body twice, and both passes must number the two oxygen-change
    // blocks (ID 5, three bytes each) as 2 and 3. The counter therefore starts again for each log
    // instead of carrying across ParseLog calls.
    for (int pass = 0; pass < 2; ++pass) {
        ptree log;
        ASSERT_TRUE(decode(model, body, log));
        std::vector<std::string> numbers;
        for (const auto& [k, v] : lastSample(log).get_child("Events"))
            if (k == "GasSwitch")
                numbers.push_back(v.get<std::string>("GasNumber"));
        EXPECT_EQ(numbers, (std::vector<std::string>{"2", "3"}));
    }
}

TEST(DiveBlocks, StartFlagsReportTheStateThenOffEdgesInBitOrder)
{
    // Both converters are replaced so the order of calls can be checked. ConvertAlarm is const,
    // which is why the list is mutable.
    struct Recorder : TestDiveModel {
        void ConvertState(StateRecord& e, ptree&) override
        {
            calls.push_back("state " + std::to_string(e.state) + "/" + std::to_string(e.timeOffset));
        }
        void ConvertAlarm(const AlarmRecord& e, ptree&) const override
        {
            calls.push_back("alarm " + std::to_string(e.alarmId) + (e.isOff ? " off" : " on") + "/" +
                            std::to_string(e.timeOffset));
        }
        mutable std::vector<std::string> calls;
    } model;
    ptree log;
    // Bits are taken least significant first within each byte. 0x01 in byte 0 is alarm 0, and 0x80
    // in byte 1 is bit 8 + 7 = alarm 15. Both are reported as off at offset 0, after the state
    // call.
    const unsigned char flags[] = {0x01, 0x80};
    model.SetStartFlags(0, flags, 2, log);
    EXPECT_EQ(model.calls, (std::vector<std::string>{"state 0/0", "alarm 0 off/0", "alarm 15 off/0"}));
    model.calls.clear();
    // A zero count reads no flag bytes, so only the state is reported.
    model.SetStartFlags(3, flags, 0, log);
    EXPECT_EQ(model.calls, (std::vector<std::string>{"state 3/0"}));
    // Only byte 16 has a bit set, and its bit 0 is bit 16 × 8 = 128.
    const unsigned char all[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
    model.calls.clear();
    model.SetStartFlags(0, all, 17, log); // bit 128 wraps to alarm id 0
    EXPECT_EQ(model.calls.back(), "alarm 0 off/0");
}

// Letters, divisors, signs and the no-data markers of the sample values.
TEST(DiveBlocks, SampleValuesByLetterDivisorAndSign)
{
    // The cases fix the divisor codes: codes 0 to 7 divide by 1, 2, 4, 5, 10, 50, 100 and 1000
    // (0x04CE = 1230 / 100 = 12.3, printed at full double precision). Temperature adds 273.15 to
    // the value (signed 0xFB = -5 gives 268.15). TankPressure multiplies by 100000 and
    // TimeToSurface by 60. NoDecTime 1 / 2 = 0.5 becomes 30. Ceiling 0xFF9C = -100 / 100 = -1.
    struct Case {
        Param p;
        Bytes raw;
        const char* key;
        const char* text; // nullptr: nothing written
    } cases[] = {
        {{'d', 1, fmt(1, 6, false)}, {0xCE, 0x04}, "Depth", "12.300000000000001"},
        {{'d', 1, fmt(1, 0, false)}, {0x01, 0x00}, "Depth", "1"},
        {{'d', 1, fmt(0, 1, false)}, {5}, "Depth", "2.5"},
        {{'d', 1, fmt(0, 2, false)}, {1}, "Depth", "0.25"},
        {{'d', 1, fmt(0, 3, false)}, {1}, "Depth", "0.20000000000000001"},
        {{'d', 1, fmt(0, 4, false)}, {3}, "Depth", "0.29999999999999999"},
        {{'d', 1, fmt(0, 5, false)}, {1}, "Depth", "0.02"},
        {{'d', 1, fmt(1, 7, false)}, {0xE8, 0x03}, "Depth", "1"},
        {{'t', 1, fmt(0, 0, true)}, {0xFB}, "Temperature", "268.14999999999998"},
        {{'t', 1, fmt(0, 0, true)}, {25}, "Temperature", "298.14999999999998"},
        {{'h', 1, fmt(1, 0, false)}, {0xC8, 0x00}, "TankPressure", "20000000"},
        {{'c', 1, fmt(1, 6, true)}, {0x9C, 0xFF}, "Ceiling", "-1"},
        {{'a', 1, fmt(0, 0, false)}, {3}, "TimeToSurface", "180"},
        {{'n', 1, fmt(0, 1, false)}, {1}, "NoDecTime", "30"},
        {{'d', 1, fmt(0, 0, true)}, {0x80}, "Depth", nullptr},
        {{'d', 1, fmt(0, 0, false)}, {0xFF}, "Depth", nullptr},
        {{'d', 1, fmt(1, 0, true)}, {0x00, 0x80}, "Depth", nullptr},
        {{'d', 1, fmt(1, 0, false)}, {0xFF, 0xFF}, "Depth", nullptr},
        // A marker writes nothing whatever its divisor code or letter.
        {{'d', 1, fmt(1, 31, false)}, {0xFF, 0xFF}, "Depth", nullptr},
        {{'?', 1, fmt(0, 0, true)}, {0x80}, "Depth", nullptr},
    };
    for (const Case& c : cases) {
        bool ok = false;
        const ptree log = oneValue(c.p, c.raw, &ok);
        ASSERT_TRUE(ok) << c.p.letter << int(c.p.format);
        const ptree& s = lastSample(log);
        EXPECT_EQ(s.get<std::string>("Time"), "1");
        if (c.text) {
            EXPECT_EQ(s.get<std::string>(c.key, "-"), c.text) << c.p.letter << int(c.p.format);
        } else {
            // With a no-data marker the sample must hold only Time, so no key of any name may be
            // added.
            EXPECT_EQ(s.size(), 1u) << c.p.letter << int(c.p.format);
        }
    }
}

TEST(DiveBlocks, UndecodableValuesEndTheLog)
{
    // Each case must make ParseLog fail and log both the value's own message and the block-level
    // "too small" message for ID 1, so one bad value ends the whole log. Size codes 2 and 3 with
    // enough bytes are reported as invalid sizes. Size code 2 with two bytes, or size code 1 with
    // one byte, is reported as too small instead.
    struct Case {
        Param p;
        Bytes raw;
        const char* message;
    } cases[] = {
        {{'d', 1, fmt(2, 0, false)}, {1, 2, 3}, "Invalid record size 2"},
        {{'d', 1, fmt(3, 0, false)}, {1, 2, 3, 4}, "Invalid record size 3"},
        {{'d', 1, fmt(2, 0, false)}, {1, 2}, "Log size too small for record"},
        {{'d', 1, fmt(0, 8, false)}, {1}, "Invalid record divisor 8"},
        {{'x', 1, fmt(0, 0, false)}, {1}, "Unknown record 'x'"},
        // Device bytes that are not printable are escaped in the log line.
        {{'\x07', 1, fmt(0, 0, false)}, {1}, "Unknown record '\\x07'"},
        {{'d', 1, fmt(1, 0, false)}, {1}, "Log size too small for record"},
    };
    for (const Case& c : cases) {
        TestSupport::LogCapture capture;
        bool ok = true;
        oneValue(c.p, c.raw, &ok);
        EXPECT_FALSE(ok) << c.message;
        EXPECT_TRUE(capture.contains(c.message)) << c.message;
        EXPECT_TRUE(capture.contains("Log too small for log block ID 1")) << c.message;
    }
}

TEST(DiveBlocks, RatesSelectTheValuesOfEachSampleIndex)
{
    TestDiveModel model;
    ptree log;
    // Indices 4, 5, 6: index 4 holds rates 1 and 2, 5 rate 1, 6 all three.
    const Bytes values{10, 20, 11, 12, 22, 30};
    ASSERT_TRUE(decode(
        model,
        cat({headerBlock(
                 5, {{'d', 1, fmt(0, 0, false)}, {'t', 2, fmt(0, 0, false)}, {'n', 3, fmt(0, 0, false)}}),
             sampleBlock(4, 3, values)}),
        log));
    // A value is read for a parameter only when the index is a multiple of its rate, in parameter
    // order, so the six bytes split as 4 → 10, 20; 5 → 11; 6 → 12, 22, 30. Times are index × 5,
    // the temperatures gain 273.15, and NoDecTime 30 becomes 1800. The Time=0 Depth=0 sample
    // precedes the block's own samples.
    std::vector<std::string> got;
    for (const auto& [k, s] : log.get_child("Samples")) {
        std::string line;
        for (const auto& [name, v] : s)
            line += name + "=" + v.data() + " ";
        got.push_back(line);
    }
    EXPECT_EQ(got, (std::vector<std::string>{
                       "Time=0 Depth=0 ",
                       "Time=20 Depth=10 Temperature=293.14999999999998 ",
                       "Time=25 Depth=11 ",
                       "Time=30 Depth=12 Temperature=295.14999999999998 NoDecTime=1800 ",
                   }));
    // sampleTime is left at the last index's time, 6 × 5 = 30, for the blocks that follow.
    EXPECT_EQ(model.sampleTime(), 30);
}

TEST(DiveBlocks, SamplesWithoutValuesOrTimeBaseStillCount)
{
    TestDiveModel model;
    ptree log;
    // Interval 0: every sample at Time 0; a sample with no value by rate keeps Time alone.
    ASSERT_TRUE(
        decode(model, cat({headerBlock(0, {{'d', 2, fmt(0, 0, false)}}), sampleBlock(1, 2, {7})}), log));
    const ptree& samples = log.get_child("Samples");
    // The leading sample plus indices 1 and 2. Index 1 is not a multiple of rate 2, so its sample
    // has Time alone; index 2 takes the byte 7.
    ASSERT_EQ(samples.size(), 3u);
    auto it = std::next(samples.begin());
    EXPECT_EQ(it->second.size(), 1u);
    EXPECT_EQ(it->second.get<std::string>("Time"), "0");
    EXPECT_EQ(std::next(it)->second.get<std::string>("Depth"), "7");
}

TEST(DiveBlocks, ASampleBlockBeforeTheHeaderIsConsumedButWritesNothing)
{
    TestDiveModel model;
    // With no header decoded, these preset values still drive the block. sampleBlock(3, 2, {})
    // covers indices 3 and 4, so sampleTime advances to 4 × 10 = 40 although nothing is written.
    model.recordCount() = 1;
    model.sampleInterval() = 10;
    ptree log;
    // The configuration left by the model's construction: record 0 is zero (rate 0): skipped.
    ASSERT_TRUE(decode(model, sampleBlock(3, 2, {}), log));
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(model.sampleTime(), 40);
}

TEST(DiveBlocks, ParameterConfigurationBounds)
{
    struct Case {
        int count;
        unsigned bytes;
        std::uint8_t rate;
        std::uint16_t result;
        const char* message;
    } cases[] = {
        {31, 93, 1, 93, nullptr},
        {32, 96, 1, 0, nullptr},
        {0, 0, 1, 0, nullptr},
        {2, 5, 1, 0, nullptr},
        {2, 6, 0, 0, "Invalid log parameter 'd' rate 0"},
    };
    // Each case lays out 32 three-byte records ('d', rate, 0) and asks ParseRecordConfig to read
    // recordCount of them within `bytes`. 31 records in 93 bytes return 93 = 31 × 3. 32 records, 0
    // records, or 2 records in 5 bytes return 0 and log nothing. A zero rate returns 0 and logs
    // the letter and rate.
    for (const Case& c : cases) {
        ImageBuilder b;
        Bytes raw;
        for (int i = 0; i < 32; ++i)
            raw.insert(raw.end(), {'d', c.rate, 0});
        b.ringWrite(kAt, raw);
        TestDiveModel model;
        model.load(b.image());
        model.recordCount() = c.count;
        TestSupport::LogCapture capture;
        EXPECT_EQ(model.ParseRecordConfig(kAt, static_cast<std::uint16_t>(c.bytes)), c.result) << c.count;
        if (c.message) {
            EXPECT_TRUE(capture.contains(c.message));
        } else if (c.result == 0) {
            EXPECT_TRUE(capture.lines().empty()) << c.count;
        }
    }
}

TEST(DiveBlocks, VariableSizeBlocksAreSkippedWithinTheBody)
{
    TestDiveModel model;
    TestSupport::LogCapture capture;
    ptree log;
    EXPECT_TRUE(decode(model, {7, 2, 30, 0xAA, 0xBB}, log));
    EXPECT_TRUE(capture.contains("Variable size block 2 bytes and 30 seconds from prev"));
    // For {7, 2, 30, 0xAA, 0xBB}, the two payload bytes are skipped and logged with the size and
    // seconds, the log stays valid, and the 30 seconds do not move sampleTime.
    EXPECT_EQ(model.sampleTime(), 0);
    EXPECT_EQ(model.ParseVarSizeBlock(kAt + 1, 3, log), 0); // says 4, holds 3
}

TEST(DiveBlocks, StartTissuePressuresFromNineWords)
{
    TestDiveModel model;
    struct Case {
        unsigned short raw[9];
        std::vector<std::string> pressures;
    } cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0, 0},
         {"79000", "79000", "79000", "79000", "79000", "79000", "79000", "79000", "79000"}},
        {{1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 65535},
         {"91500", "91500", "91500", "85250", "85250", "85250", "82125", "80562", "181398"}},
    };
    // A zero word gives 79000 in every slot. From the 1000 row, each word adds word × 12.5 in
    // slots 0–2, × 6.25 in slots 3–5, × 3.125 in slot 6 and × 1.5625 in slots 7–8, with the
    // fraction dropped: 1000 × 1.5625 = 1562.5 gives 80562, and 65535 × 1.5625 = 102398.4 gives
    // 181398.
    for (const Case& c : cases) {
        ptree node;
        model.SetOldTissuePressures(c.raw, node);
        std::vector<std::string> got;
        for (const auto& [k, v] : node.get_child("Nitrogen")) {
            EXPECT_EQ(k, "Pressure");
            got.push_back(v.data());
        }
        EXPECT_EQ(got, c.pressures);
    }
}
