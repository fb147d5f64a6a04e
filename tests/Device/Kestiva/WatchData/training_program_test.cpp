// The training-program area: header and records, the capacity of the area, day offsets, names
// and units, and the reader that checks an area image.
#include "Device/Kestiva/Ostrel/OstrelTrainingProgram.h"

#include "tests/Device/Kestiva/WatchData/WatchDataReaders.h"
#include "tests/Device/Kestiva/WatchData/WatchDataTestUtil.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/date_time/gregorian/gregorian.hpp>

using namespace WatchDataTest;
namespace pt = boost::property_tree;

namespace
{

// The defaults give one valid plan dated 2026-01-05 with intensity Hard and activity 3. Clearing
// date or activityId drops that element, and an empty name leaves LocalizedName out.
struct Plan {
    std::string date = "2026-01-05";
    std::string intensity = "Hard";
    std::string name; // LocalizedName; empty: none
    std::string activityId = "3";
    std::string id = "1001";
    std::string distance = "5000";
    std::string duration = "1800";
};

// Wraps the plans in an input tree with a model, a software version and four heart-rate zone
// fractions. The header stores the zones as percentages (0.6 becomes 60).
pt::ptree program(const std::vector<Plan>& plans, const std::string& model = "Kindra",
                  const std::string& version = "2.0.0")
{
    pt::ptree tree;
    tree.put("device.model", model);
    tree.put("device.version.software", version);
    tree.put("tml.DeviceSettings.Personal.HeartRateZones.Moderate", "0.6");
    tree.put("tml.DeviceSettings.Personal.HeartRateZones.Hard", "0.7");
    tree.put("tml.DeviceSettings.Personal.HeartRateZones.VeryHard", "0.85");
    tree.put("tml.DeviceSettings.Personal.HeartRateZones.Maximal", "0.95");
    pt::ptree& list = tree.put_child("tml.Plans", pt::ptree());
    for (const Plan& p : plans) {
        pt::ptree plan;
        if (!p.date.empty())
            plan.put("Date", p.date);
        plan.put("Intensity", p.intensity);
        if (!p.name.empty())
            plan.put("Activity.LocalizedName", p.name);
        if (!p.activityId.empty())
            plan.put("Activity.ID", p.activityId);
        plan.put("ID", p.id);
        plan.put("Distance", p.distance);
        plan.put("Duration", p.duration);
        list.add_child("Plan", plan);
    }
    return tree;
}

// Dates advance one day per plan from 2026-01-05 and wrap after 200 days, so no day offset exceeds
// 199 and only the area size limits the count.
std::vector<Plan> daily(int count)
{
    std::vector<Plan> plans(count);
    const boost::gregorian::date first(2026, 1, 5);
    for (int i = 0; i < count; ++i)
        plans[i].date = boost::gregorian::to_iso_extended_string(first + boost::gregorian::days(i % 200));
    return plans;
}

// Records are 40 bytes each after a 12-byte header, so record i starts at 12 + 40 × i.
const std::uint8_t* record(const OstrelTrainingProgram& p, int i)
{
    return p.binaryData() + 12 + 40 * i;
}

} // namespace

TEST(TrainingProgram, HeaderAndRecordLayout)
{
    Plan second;
    second.date = "2026-02-04";
    second.intensity = "VeryHard";
    second.name = "Long run";
    second.duration = "5400";
    second.distance = "21097";
    second.id = "4000000000";
    // The area is at 8192 and is 200 bytes long; two plans use 12 + 2 × 40 = 92 of them.
    OstrelTrainingProgram p(program({Plan(), second}), 8192, 200);
    ASSERT_TRUE(p.isValid());
    EXPECT_FALSE(p.isEmpty());
    EXPECT_EQ(p.binaryDataAddr(), 8192u);
    EXPECT_EQ(p.binaryDataSize(), 200u);
    const std::uint8_t* d = p.binaryData();
    // The header holds year 2026 as u16 LE (0x07EA), month 1 and day 5, then the four zones as
    // percentages, the plan count 2 as u16 LE and two 0xFF bytes.
    EXPECT_EQ(Bytes(d, d + 12), (Bytes{0xEA, 0x07, 1, 5, 60, 70, 85, 95, 2, 0, 0xFF, 0xFF}));

    // The second plan is dated Feb 4, 30 days after the first plan's Jan 5.
    const std::uint8_t* r = record(p, 1);
    EXPECT_EQ(r[0], 30); // days after the first plan
    EXPECT_EQ(r[1], 0);
    EXPECT_EQ(r[2] | (r[3] << 8), 3);    // activity id
    EXPECT_EQ(u32At(r, 4), 4000000000u); // plan id
    EXPECT_EQ(u32At(r, 8), 21097u);      // distance, unconverted
    EXPECT_EQ(r[12] | (r[13] << 8), 90); // 5400 s
    EXPECT_EQ(r[14], 3);                 // VeryHard
    EXPECT_EQ(r[15], 0xFF);
    // The name field runs from byte 16 to byte 39: "Long run" fills 16..23 and the rest is zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 16)), "Long run");
    EXPECT_EQ(Bytes(r + 24, r + 40), Bytes(16, 0));
    // Without a LocalizedName, the name is built from the activity ID.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record(p, 0) + 16)), "Activity 3");
    // Past the last record the area stays erased.
    EXPECT_EQ(Bytes(d + 92, d + 200), Bytes(108, 0xFF));
}

TEST(TrainingProgram, IntensityCodes)
{
    // Matching is case-sensitive, and any unknown text, including an empty one, maps to 0 like
    // Easy.
    const std::pair<const char*, int> cases[] = {{"Easy", 0},     {"Moderate", 1}, {"Hard", 2},
                                                 {"VeryHard", 3}, {"Maximal", 4},  {"veryhard", 0},
                                                 {"", 0},         {"Extreme", 0}};
    for (auto [text, code] : cases)
        EXPECT_EQ(OstrelTrainingProgram::convertIntensity(text), code) << text;
}

TEST(TrainingProgram, AreaCapacityAndRefusedPlans)
{
    TestSupport::LogCapture log;
    // The default area is 3072 bytes: 76 plans end at 12 + 76 × 40 = 3052, and byte 3052 is still
    // erased.
    OstrelTrainingProgram full(program(daily(76)));
    EXPECT_TRUE(full.isValid());
    EXPECT_EQ(full.binaryData()[8], 76);
    EXPECT_EQ(full.binaryData()[3052], 0xFF);

    // The 77th plan would end at 3092: the program is refused, not cut short.
    OstrelTrainingProgram over(program(daily(77)));
    EXPECT_FALSE(over.isValid());
    EXPECT_TRUE(log.contains("does not fit the training program area"));

    // Header and one record exactly fill 52 bytes: a record must end before the area's end.
    OstrelTrainingProgram exact(program(daily(1)), 4096, 52);
    EXPECT_FALSE(exact.isValid());
    OstrelTrainingProgram roomy(program(daily(1)), 4096, 53);
    EXPECT_TRUE(roomy.isValid());
}

TEST(TrainingProgram, DayOffsetsOutsideEightBitsAreRefused)
{
    TestSupport::LogCapture log;
    struct Case {
        const char* date;
        bool valid;
        int offset;
    };
    // An offset is the number of whole days after the first plan's date, and it must fit in one
    // byte. 300 modulo 256 is 44, and the test rules out that value.
    const Case cases[] = {
        {"2026-09-17", true, 255}, // 255 days after 2026-01-05
        {"2026-09-18", false, 0},  // 256
        {"2026-11-01", false, 0},  // 300: never stored as 44
        {"2026-01-04", false, 0},  // before the first plan
        {"2026-13-40", false, 0},  // not a date
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.date);
        log.clear();
        Plan later;
        later.date = c.date;
        // The first plan is the default one dated 2026-01-05, so later's offset counts from that
        // date.
        OstrelTrainingProgram p(program({Plan(), later}));
        EXPECT_EQ(p.isValid(), c.valid);
        if (c.valid) {
            EXPECT_EQ(record(p, 1)[0], c.offset);
        } else {
            EXPECT_TRUE(log.contains("program refused"));
        }
    }
}

TEST(TrainingProgram, NamesFollowTheWatchsTextRule)
{
    Plan accented;
    accented.name = "Épreuve très longue — vingt-quatre";
    // A watch without UTF-8 names gets single bytes, cut to 23 after the conversion.
    OstrelTrainingProgram legacy(program({accented}, "Ostrel", "2.0.0"));
    ASSERT_TRUE(legacy.isValid());
    const std::uint8_t* name = record(legacy, 0) + 16;
    EXPECT_EQ(name[0], 0xC9);
    // 23 bytes plus the terminator at index 23 fill the 24-byte name field.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(name)).size(), 23u);
    EXPECT_EQ(name[23], 0);

    // For Zunt, version 1.4.0 gets UTF-8 (É as C3 89) while 1.3.99 gets the single byte, so the
    // software version decides the encoding for this model.
    OstrelTrainingProgram modern(program({accented}, "Zunt", "1.4.0"));
    ASSERT_TRUE(modern.isValid());
    const std::uint8_t* utf8 = record(modern, 0) + 16;
    EXPECT_EQ(Bytes(utf8, utf8 + 2), (Bytes{0xC3, 0x89}));

    OstrelTrainingProgram old(program({accented}, "Zunt", "1.3.99"));
    EXPECT_EQ(record(old, 0)[16], 0xC9);
}

TEST(TrainingProgram, EmptyAndMissingPlans)
{
    pt::ptree none;
    none.put("device.model", "Ostrel");
    // Without tml.Plans the program is invalid, counts as empty and has no image.
    OstrelTrainingProgram missing(none);
    EXPECT_FALSE(missing.isValid());
    EXPECT_TRUE(missing.isEmpty());
    EXPECT_EQ(missing.binaryData(), nullptr);

    // An empty plan list is valid and leaves the whole 3072-byte area erased.
    OstrelTrainingProgram empty(program({}));
    EXPECT_TRUE(empty.isValid());
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(Bytes(empty.binaryData(), empty.binaryData() + 3072), Bytes(3072, 0xFF));

    // Eleven bytes cannot hold the 12-byte header, so no image is built.
    OstrelTrainingProgram tiny(program(daily(1)), 4096, 11);
    EXPECT_FALSE(tiny.isValid());
    EXPECT_EQ(tiny.binaryData(), nullptr);
}

TEST(TrainingProgram, RequiredFieldsThrow)
{
    Plan noDate;
    noDate.date.clear();
    // A plan without Date makes the constructor itself throw ptree_bad_path.
    EXPECT_THROW(OstrelTrainingProgram{program({noDate})}, pt::ptree_bad_path);
    Plan noActivity;
    noActivity.activityId.clear();
    // With no Activity.ID and no name, the constructor throws as well; adding a LocalizedName
    // makes the same plan valid.
    EXPECT_THROW(OstrelTrainingProgram{program({noActivity})}, pt::ptree_bad_path);
    noActivity.name = "Swim";
    EXPECT_TRUE(OstrelTrainingProgram(program({noActivity})).isValid());
}

TEST(TrainingProgram, ReaderChecksTheImage)
{
    Plan second;
    second.date = "2026-01-07";
    second.name = "Tempo";
    OstrelTrainingProgram p(program({Plan(), second}));
    ASSERT_TRUE(p.isValid());
    // The reader gets the whole area image: the header, the records and the erased tail.
    const Bytes image(p.binaryData(), p.binaryData() + p.binaryDataSize());
    pt::ptree back;
    std::string error;
    ASSERT_TRUE(WatchDataReaders::readTrainingProgram(image, back, error)) << error;
    EXPECT_EQ(back.get<std::string>("header.date"), "2026-01-05");
    EXPECT_EQ(back.get<int>("header.count"), 2);
    EXPECT_EQ(back.get<int>("header.maximal"), 95);
    ASSERT_EQ(back.count("plan"), 2u);
    auto it = back.equal_range("plan").first;
    ++it;
    // Jan 5 to Jan 7 is 2 days, and the default 1800 s reads back as 30 minutes.
    EXPECT_EQ(it->second.get<int>("dayoffset"), 2);
    EXPECT_EQ(it->second.get<std::string>("name"), "Tempo");
    EXPECT_EQ(it->second.get<int>("duration"), 30);

    // An area that is all 0xFF reads as zero plans.
    const Bytes emptyArea(3072, 0xFF);
    ASSERT_TRUE(WatchDataReaders::readTrainingProgram(emptyArea, back, error));
    EXPECT_EQ(back.get<int>("header.count"), 0);

    struct Damage {
        const char* what;
        std::size_t offset;
        std::uint8_t value;
    };
    // Offsets in the two-plan image: 9 is the high byte of the count (2 becomes 0x4002 plans), 10
    // is the header filler, 13 is byte 1 of record 0 (12 + 1), 26 its intensity (12 + 14), 27 its
    // filler (12 + 15) and 51 the last byte of its name field (12 + 39).
    const Damage damages[] = {
        {"count beyond the area", 9, 0x40}, {"header filler", 10, 0},
        {"record byte 1", 13, 1},           {"intensity", 26, 9},
        {"record filler", 27, 0},           {"name terminator", 51, 'x'},
    };
    for (const Damage& d : damages) {
        Bytes broken = image;
        broken[d.offset] = d.value;
        EXPECT_FALSE(WatchDataReaders::readTrainingProgram(broken, back, error)) << d.what;
    }
    // Sixty bytes hold the header and record 0 (52 bytes) but only part of record 1.
    EXPECT_FALSE(
        WatchDataReaders::readTrainingProgram(Bytes(image.begin(), image.begin() + 60), back, error));
}
