// Altitude-source records moving the altitudes and sea-level pressures of the samples before
// them, however the log is fed and read; swimming records deleting earlier events among them;
// header extremes put into the samples at finalize.
#include "Device/Logging/PMEM/PMemExerciseParser.h"
#include "PMemTestUtil.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

using boost::property_tree::ptree;
using Logging::PMemExerciseParser;
using namespace PMemTest;

namespace
{

// Whole-number altitudes and pressures across the int range (no unit: stored as read), and a
// float altitude for values that are not whole numbers.
ptree altitudeSchema()
{
    ptree s = schema();
    ptree& periodic = s.get_child("training.periodic");
    periodic.clear();
    struct Entry {
        unsigned id;
        const char* name;
        const char* type;
        const char* unit;
    };
    for (const Entry& e :
         {Entry{1, "Time", "uint32", "msec"}, Entry{4, "Altitude", "int32", "none"},
          Entry{5, "Altitude", "float", "none"}, Entry{6, "SeaLevelPressure", "int32", "none"}}) {
        ptree entry;
        entry.put("id", e.id);
        entry.put("name", e.name);
        entry.put("type", e.type);
        entry.put("value.unit", e.unit);
        periodic.add_child("sample", entry);
    }
    return s;
}

// One record of a case: a periodic sample (int altitude and pressure, or a float altitude), an
// altitude-source record (altitude offset in m, pressure offset in daPa) or a swimming turn.
struct Step {
    enum Kind { Sample, FloatSample, Source, Turn } kind;
    int32_t a = 0;
    int32_t b = 0;
    double value = 0;
};
Step P(int32_t altitude, int32_t pressure)
{
    return {Step::Sample, altitude, pressure};
}
Step F(double altitude)
{
    return {Step::FloatSample, 0, 0, altitude};
}
Step A(int16_t altitude, int16_t pressure = 0)
{
    return {Step::Source, altitude, pressure};
}
// A turn at `cm` in style 1: the second at the same distance deletes the first's events.
Step T(int32_t cm)
{
    return {Step::Turn, cm};
}

// A swimming turn (episodic id 20) at `cm` in `style`.
Rec swimTurn(uint32_t cm, unsigned style)
{
    return episodic(0, 20,
                    Rec()
                        .u8(6)
                        .u8(0)
                        .u16(0)
                        .u32(cm)
                        .u16(1)
                        .zeros(18)
                        .u16(1)
                        .u16(2)
                        .u16(3)
                        .u16(4)
                        .u8(static_cast<uint8_t>(style))
                        .u8(0)
                        .u32(cm));
}

std::vector<Rec> records(const std::vector<Step>& steps)
{
    std::vector<Rec> out;
    uint32_t time = 0;
    unsigned layout = 0; // 1: int values, 2: float altitude
    for (const Step& s : steps) {
        const unsigned want = s.kind == Step::Sample ? 1 : s.kind == Step::FloatSample ? 2 : layout;
        if (want != layout) {
            layout = want;
            if (layout == 1)
                out.push_back(
                    Rec().u8(0).u16(3).u16(1).u16(0).u16(4).u16(4).u16(4).u16(4).u16(6).u16(8).u16(4));
            else
                out.push_back(Rec().u8(0).u16(2).u16(1).u16(0).u16(4).u16(5).u16(4).u16(4));
        }
        switch (s.kind) {
        case Step::Sample:
            out.push_back(Rec().u8(2).u32(time += 1000).i32(s.a).i32(s.b));
            break;
        case Step::FloatSample:
            out.push_back(Rec().u8(2).u32(time += 1000).f32(static_cast<float>(s.value)));
            break;
        case Step::Source:
            out.push_back(
                episodic(0, 13, Rec().u8(1).u16(static_cast<uint16_t>(s.a)).u16(static_cast<uint16_t>(s.b))));
            break;
        case Step::Turn:
            out.push_back(swimTurn(static_cast<uint32_t>(s.a), 1));
            break;
        }
    }
    return out;
}

// Each sample as "altitude/pressure" (either "-" when missing) or, without both, as its
// event's name.
std::string render(const ptree& log)
{
    std::string out;
    for (const ptree* s : samples(log)) {
        if (!out.empty())
            out += ' ';
        const auto alt = s->get_optional<std::string>("Altitude");
        const auto slp = s->get_optional<std::string>("SeaLevelPressure");
        if (alt || slp)
            out += (alt ? *alt : "-") + "/" + (slp ? *slp : "-");
        else if (const auto events = s->get_child_optional("Events"); events && !events->empty())
            out += events->begin()->first;
        else
            out += "?";
    }
    return out;
}

std::string samplesXml(const ptree& log)
{
    const auto s = log.get_child_optional("Samples");
    return s ? toXml(*s) : std::string();
}

struct AltitudeCase {
    const char* name;
    std::vector<Step> steps;
    const char* expected;
};

const std::vector<AltitudeCase>& altitudeCases()
{
    static const std::vector<AltitudeCase> s_cases = {
        {"record before any sample", {A(5, 1), P(100, 1000)}, "Altitude 100/1000"},
        {"records at different points",
         {P(100, 1000), A(-12, -3), P(200, 2000), A(1, 2), P(300, 3000)},
         "89/990 Altitude 201/2020 Altitude 300/3000"},
        {"samples after the last record stay", {P(1, 1), A(1, 1), P(2, 2), P(3, 3)}, "2/11 Altitude 2/2 3/3"},
        {"zero offsets", {P(-7, 0), A(0, 0), A(0, 0)}, "-7/0 Altitude Altitude"},
        {"fractional values stay, whole floats move",
         {F(12.5), F(12), A(3), F(-0.25), A(-1)},
         "12.5/- 14/- Altitude -0.25/- Altitude"},
        {"altitude leaves the int range upwards and stops",
         {P(INT_MAX - 10, 0), A(5), P(0, 0), A(10), A(-100)},
         "2147483652/0 Altitude -90/0 Altitude Altitude"},
        {"altitude comes close to INT_MAX and back",
         {P(INT_MAX - 10, 0), A(5), A(5), A(-100), A(50)},
         "2147483597/0 Altitude Altitude Altitude Altitude"},
        {"altitude leaves the int range downwards and stops",
         {P(INT_MIN + 8, 5), A(-5), A(-4), A(-1), A(100)},
         "-2147483649/5 Altitude Altitude Altitude Altitude"},
        {"altitude reaches INT_MIN exactly",
         {P(INT_MIN + 8, 0), A(-4), A(-4), A(3)},
         "-2147483645/0 Altitude Altitude Altitude"},
        {"pressure leaves the int range and stops",
         {P(0, INT_MAX - 40), A(0, 3), A(0, 3), A(0, -3000)},
         "0/2147483667 Altitude Altitude Altitude"},
        {"only the sample near the limit stops",
         {P(0, 0), P(INT_MAX - 1, INT_MIN + 1), A(2, -1), P(1, 1), A(-3, 1)},
         "-1/0 2147483648/-2147483657 Altitude -2/11 Altitude"},
        {"deleted swimming events leave the later samples in place",
         {P(10, 10), T(2500), T(2500), A(7), P(20, 20), T(5000), T(5000), A(1), P(30, 30), A(2)},
         "20/10 Altitude 23/20 Swimming Altitude 32/30 Altitude"},
    };
    return s_cases;
}

ptree timed(double time, const char* type)
{
    ptree s;
    s.put("Time", time);
    s.put("SampleType", type);
    return s;
}

std::vector<uint8_t> sliceOf(const std::vector<Rec>& recs)
{
    std::vector<uint8_t> out;
    for (const Rec& r : recs) {
        out.push_back(static_cast<uint8_t>(r.size() & 0xFF));
        out.push_back(static_cast<uint8_t>(r.size() >> 8));
        out.insert(out.end(), r.data().begin(), r.data().end());
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

} // namespace

// Every way of feeding and reading the log gives what the records say: the whole walk, the
// parser's own tree read at the end, read after every record (and through a reference taken
// before the first), and a tree the caller holds.
TEST(PMemAltitudeSource, MovesEarlierSamplesHoweverTheLogIsRead)
{
    const ptree schema = altitudeSchema();
    for (const AltitudeCase& c : altitudeCases()) {
        SCOPED_TRACE(c.name);
        const std::vector<Rec> recs = records(c.steps);

        ptree walked;
        const auto slice = sliceOf(recs);
        EXPECT_TRUE(PMemExerciseParser::parseSlice(walked, slice.data(), slice.size(), schema, "a", false));
        EXPECT_EQ(render(walked), c.expected) << "parseSlice";

        PMemExerciseParser atEnd(schema, "a");
        for (const Rec& r : recs)
            feed(atEnd, r);
        EXPECT_EQ(render(atEnd.getLog()), c.expected) << "read at the end";

        // The tree the caller holds is moved at each record: the reference for each step.
        ptree held;
        PMemExerciseParser byCaller(schema, held, false, "a");
        PMemExerciseParser eachRecord(schema, "a");
        const ptree& kept = eachRecord.getLog();
        for (std::size_t i = 0; i < recs.size(); ++i) {
            feed(byCaller, recs[i]);
            feed(eachRecord, recs[i]);
            ASSERT_EQ(samplesXml(eachRecord.getLog()), samplesXml(held)) << "after record " << i;
        }
        EXPECT_EQ(render(held), c.expected) << "tree held by the caller";
        EXPECT_EQ(render(kept), c.expected) << "reference taken before the first record";
        EXPECT_EQ(samplesXml(atEnd.getLog()), samplesXml(held));
    }
}

// A log of many records read at once against the same log with a read after every record
// (each record then walks the samples itself).
TEST(PMemAltitudeSource, LongLogMatchesRecordByRecordReading)
{
    if (!havePython())
        GTEST_SKIP() << "python3 not available";
    const auto data = generate("altitude-log 400 3");
    ASSERT_FALSE(data.empty());
    const ptree s = schema();
    PMemExerciseParser atEnd(s, "l");
    PMemExerciseParser eachRecord(s, "l");
    std::size_t pos = 0;
    unsigned sources = 0;
    while (pos + 2 <= data.size()) {
        const unsigned n = data[pos] | (data[pos + 1] << 8);
        pos += 2;
        if (n == 0 || pos + n > data.size())
            break;
        sources += n > 6 && data[pos] == 3 && data[pos + 5] == 13;
        atEnd.processDataBuffer(data.data() + pos, n);
        eachRecord.processDataBuffer(data.data() + pos, n);
        (void)eachRecord.getLog();
        pos += n;
    }
    EXPECT_EQ(sources, 133u);
    const std::string xml = samplesXml(atEnd.getLog());
    EXPECT_EQ(xml, samplesXml(eachRecord.getLog()));
    // The first sample (altitude 100) is moved by every record.
    EXPECT_EQ(samples(atEnd.getLog()).front()->get<std::string>("Altitude"), "80");
}

// The search for the swimming event to delete passes over other samples and stops at an
// activity change: the same events go and the same lines are logged whether the log is read
// at the end or after every record.
TEST(PMemSwimming, DeletesTheSameEventsHoweverTheLogIsRead)
{
    const ptree schema = altitudeSchema();
    const Rec periodic = Rec().u8(2).u32(1000).i32(5).i32(6);
    const Rec descriptors = Rec().u8(0).u16(3).u16(1).u16(0).u16(4).u16(4).u16(4).u16(4).u16(6).u16(8).u16(4);
    const Rec activity = episodic(0, 24, Rec().u16(3).u32(77));
    const Rec stroke = episodic(0, 21, Rec().u8(5));
    struct Case {
        const char* name;
        std::vector<Rec> recs;
        std::size_t samples;
    };
    const std::vector<Case> cases = {
        {"same distance deletes the turn, same style the style change",
         {descriptors, swimTurn(2500, 1), periodic, stroke, swimTurn(2500, 1)},
         3},
        {"an activity change ends the search",
         {descriptors, swimTurn(2500, 1), activity, periodic, swimTurn(2500, 1)},
         5},
        {"a rest turn deletes the turn before",
         {descriptors, swimTurn(2500, 1), periodic, swimTurn(5000, 0), swimTurn(5000, 0)},
         4},
        {"styles alternate: the style changes stay",
         {descriptors, swimTurn(0, 1), swimTurn(0, 2), swimTurn(0, 1), swimTurn(0, 2), periodic,
          swimTurn(0, 2)},
         5},
        {"a deleted turn is not found again; the one before is at another distance",
         {descriptors, swimTurn(2500, 1), swimTurn(5000, 1), swimTurn(5000, 1), swimTurn(5000, 1),
          swimTurn(5000, 2), swimTurn(5000, 2)},
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lines[2];
        std::string xml[2];
        for (int readEach = 0; readEach < 2; ++readEach) {
            TestSupport::LogCapture capture;
            PMemExerciseParser p(schema, "w");
            for (const Rec& r : c.recs) {
                feed(p, r);
                if (readEach)
                    (void)p.getLog();
            }
            xml[readEach] = samplesXml(p.getLog());
            // Without the time stamp of each line.
            for (const std::string& line : capture.lines()) {
                const std::size_t at = line.find("] [");
                lines[readEach].push_back(at == std::string::npos ? line : line.substr(at + 2));
            }
            EXPECT_EQ(samples(p.getLog()).size(), c.samples);
        }
        EXPECT_EQ(xml[0], xml[1]);
        EXPECT_EQ(lines[0], lines[1]);
        EXPECT_FALSE(lines[0].empty());
    }
}

// Each header extreme lands in the first periodic or min/max sample within 0.2 s of its time,
// in a min/max sample an earlier extreme added, or in a new one.
TEST(PMemFinalize, ExtremesLandInMatchingSamples)
{
    TestSupport::LogCapture capture;
    ptree target;
    PMemExerciseParser p(schema(), target, false, "x");
    std::vector<uint8_t> h = headerBody(); // HR max 150 bpm
    h[34] = 200;                           // altitude max 200 m
    const uint32_t altitudeMaxTime = 10100;
    const uint32_t hrMaxTime = 20500;
    std::memcpy(h.data() + 132, &altitudeMaxTime, 4);
    std::memcpy(h.data() + 140, &hrMaxTime, 4);
    feed(p, Rec().u8(1).bytes(h));
    feed(p, episodic(0, 12,
                     Rec().u16(2014).u8(6).u8(1).u8(10).u8(0).u8(0).u16(2014).u8(6).u8(1).u8(8).u8(0).u8(2)));
    target.add_child("Samples.Sample", timed(10.0, "gps"));
    target.add_child("Samples.Sample", timed(10.2, "periodic"));
    target.add_child("Samples.Sample", timed(10.25, "periodic"));
    target.add_child("Samples.Sample", timed(20.0, "periodic"));
    p.finalize();
    // Sorted by time: the extremes at 0 (the minima and the temperature maximum) share the
    // min/max sample the first of them added.
    const auto all = samples(target);
    ASSERT_EQ(all.size(), 6u) << toXml(target);
    EXPECT_EQ(all[0]->get<std::string>("SampleType"), "minmax");
    EXPECT_EQ(all[0]->get<std::string>("Altitude"), "0");
    EXPECT_EQ(all[0]->get<std::string>("HR"), "0");
    EXPECT_EQ(all[0]->get<std::string>("Temperature"), "273.14999999999998");
    EXPECT_FALSE(all[1]->get_child_optional("Altitude")) << "not a periodic sample";
    EXPECT_EQ(all[2]->get<std::string>("Altitude"), "200") << "the first within 0.2 s";
    EXPECT_FALSE(all[3]->get_child_optional("Altitude"));
    EXPECT_FALSE(all[4]->get_child_optional("HR")) << "0.5 s off";
    EXPECT_EQ(all[5]->get<std::string>("SampleType"), "minmax");
    EXPECT_EQ(all[5]->get<std::string>("HR"), "2.5");
    EXPECT_TRUE(
        capture.contains("Did not find header value (Speed.Max) or header value timestamp (Speed.MaxTime)"));
    EXPECT_TRUE(
        capture.contains("found matching timestamp 10.200000 for Altitude.Max at 10.100000, changing"));
    EXPECT_TRUE(capture.contains("did not find matching timestamp for Altitude.Min at 0.000000, adding"));
    EXPECT_TRUE(capture.contains("found matching timestamp 0.000000 for HR.Min at 0.000000, changing"));
    EXPECT_TRUE(capture.contains("did not find matching timestamp for HR.Max at 20.500000, adding"));
    EXPECT_EQ(capture.count("did not find matching timestamp"), 2u);
}

// A "savemax" among the samples reads and writes an altitude the records before moved.
TEST(PMemAltitudeSource, SavemaxAmongSamplesSeesMovedAltitudes)
{
    ptree schema = altitudeSchema();
    for (auto& entry : schema.get_child("training.periodic"))
        if (entry.second.get<unsigned>("id") == 4) {
            entry.second.put("value.unit", "meter");
            entry.second.put("value.savemax", "Samples.Sample.Altitude");
        }
    const std::vector<Rec> recs = records({P(100, 0), A(50), P(120, 0), A(1), P(200, 0), A(-7)});
    PMemExerciseParser atEnd(schema, "s");
    ptree held;
    PMemExerciseParser byCaller(schema, held, false, "s");
    for (const Rec& r : recs) {
        feed(atEnd, r);
        feed(byCaller, r);
    }
    EXPECT_EQ(render(held), "193/- 144/0 Altitude 114/0 Altitude 193/0 Altitude");
    EXPECT_EQ(samplesXml(atEnd.getLog()), samplesXml(held));
}
