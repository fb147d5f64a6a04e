// The OXML tag and value-id tables and the field mapping.
#include "Device/Kestiva/CustomMode/FieldMapping.h"
#include "Device/Kestiva/CustomMode/OXmlConverter.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Duraridev::Ostrel;

// entries() lists every pair inserted and size() counts what the built map holds: the id table
// keeps 95 of 98 and the field mapping 64 of 65, so their constructors drop some listed pairs.
TEST(OXmlTables, CountsOfInsertionsAndHeldPairs)
{
    EXPECT_EQ(OXmlTagMapping::entries().size(), 26u);
    EXPECT_EQ(OXmlTagMapping().size(), 26u);
    EXPECT_EQ(OXmlIdMapping::entries().size(), 98u);
    EXPECT_EQ(OXmlIdMapping().size(), 95u);
    EXPECT_EQ(FieldMapping::entries().size(), 65u);
    EXPECT_EQ(FieldMapping().size(), 64u);
}

TEST(OXmlTables, TagTable)
{
    const OXmlTagMapping tags;
    struct Case {
        const char* name;
        int value;
    };
    // Each pair must round-trip, name to value and value back to the same name.
    for (const Case& c :
         {Case{"DEVICE_DETAIL", 2}, Case{"DEVICE_CUSTOM", 3}, Case{"FIRMWARE", 16},
          Case{"HW_DETAILS_DEVICE", 34}, Case{"EXERCISE_MODES", 256}, Case{"EXERCISE_MODES_MODE", 257},
          Case{"EXERCISE_MODES_SETTING", 258}, Case{"EXERCISE_MODES_SETTING_NAME_LEN64", 259},
          Case{"EXERCISE_MODES_DISPLAYS", 261}, Case{"EXERCISE_MODES_DISP_FIELD_SHORTCUT", 266},
          Case{"EXERCISE_MODES_TYPE", 267}, Case{"EXERCISE_MODES_RULE", 269}, Case{"SPORT_MODES", 512},
          Case{"SPORT_MODE", 528}, Case{"SPORT_MODE_SETTING_NAME", 530}, Case{"SPORT_MODE_ACTIVITY_ID", 531},
          Case{"SPORT_MODE_EXERCISE", 532}, Case{"SPORT_MODE_SETTING_NAME_LEN64", 533}}) {
        EXPECT_EQ(tags.getTagValue(c.name), c.value) << c.name;
        EXPECT_EQ(tags.getTagName(c.value), c.name);
    }
    // 260 and 529 are gaps between listed tag values.
    EXPECT_FALSE(tags.valueExists(260));
    EXPECT_FALSE(tags.valueExists(529));
    // Name lookup is case-sensitive.
    EXPECT_FALSE(tags.nameExists("exercise_modes"));
    // Lookups of a missing name or value throw std::out_of_range rather than returning a default;
    // DATA is a leaf key, not a tag.
    EXPECT_THROW(tags.getTagValue("DATA"), std::out_of_range);
    EXPECT_THROW(tags.getTagName(260), std::out_of_range);
}

TEST(OXmlTables, ValueIdTableAndItsRefusedPairs)
{
    const OXmlIdMapping ids;
    EXPECT_FALSE(ids.nameExists("FT_TIME"));
    EXPECT_FALSE(ids.nameExists("FT_TIME_SEC"));
    EXPECT_FALSE(ids.nameExists("PID_RUNNER_GPS_TEMPLATE_NONE"));
    EXPECT_EQ(ids.getTagName(1), "MT_MAIN");
    EXPECT_EQ(ids.getTagName(2), "MT_EXERCISE");
    // MT_NONE sits at 65534, far from the small MT_ ids.
    EXPECT_EQ(ids.getTagName(65534), "MT_NONE");
    EXPECT_FALSE(ids.valueExists(33));
    EXPECT_FALSE(ids.valueExists(65));
    EXPECT_FALSE(ids.valueExists(0x0124));
    EXPECT_EQ(ids.getTagValue("FT_SHORTCUT"), 0);
    EXPECT_EQ(ids.getTagValue("FT_SWIM_REST_TIME"), 106);
    EXPECT_EQ(ids.getTagValue("PID_RUNNER_GPS_TEMPLATE_11_MILS_COMPASS_NAVIGATE"), 291);
    EXPECT_EQ(ids.getTagValue("PID_RUNNER_GPS_TEMPLATE_1"), 256);
    EXPECT_EQ(ids.getTagValue("PID_RUNNER_GPS_TEMPLATE_1G_GRAPH"), 257);
    EXPECT_EQ(ids.getTagValue("PID_RUNNER_GPS_TEMPLATE_50_MAP_DRAW"), 336);
    EXPECT_EQ(ids.getTagValue("PID_RUNNER_GPS_TEMPLATE_100_DEBUG"), 512);
    // The same number 256 maps to different names in the two tables, so they are separate
    // namespaces chosen by context.
    EXPECT_EQ(OXmlTagMapping().getTagName(256), "EXERCISE_MODES");
    EXPECT_EQ(ids.getTagName(256), "PID_RUNNER_GPS_TEMPLATE_1");
    // None of these words is held, which is why the encoder writes an empty payload for such a
    // value.
    for (const char* word : {"PID_RUNNER_GPS_TEMPLATE_23_DRILL", "PID_RUNNER_GPS_TEMPLATE_GUIDANCE",
                             "PID_RUNNER_GPS_TEMPLATE_OB_T", "PID_RUNNER_GPS_TEMPLATE_26_NAVIGATION_INFO",
                             "PID_RUNNER_GPS_TEMPLATE_MOON_PHASE", "PID_RUNNER_GPS_TEMPLATE_MOON_SHAPE"})
        EXPECT_FALSE(ids.nameExists(word)) << word;

    // Field types: 0, 3..32 and 51..64 without gaps, then the even numbers 66..106.
    int fieldTypes = 0;
    // Only FT_ entries that survived into the built map are counted.
    for (const auto& e : OXmlIdMapping::entries())
        if (std::string(e.name).rfind("FT_", 0) == 0 && ids.nameExists(e.name)) {
            ++fieldTypes;
            const int v = e.value;
            EXPECT_TRUE(v == 0 || (v >= 3 && v <= 32) || (v >= 51 && v <= 64) ||
                        (v >= 66 && v <= 106 && v % 2 == 0))
                << e.name;
        }
    // 1 for value 0, 30 for 3..32, 14 for 51..64 and 21 for the even values 66..106, 66 in all.
    EXPECT_EQ(fieldTypes, 1 + 30 + 14 + 21);
}

TEST(FieldMappingTest, LookupsBothWays)
{
    const FieldMapping m;
    struct Case {
        int rest;
        int device;
    };
    // Each case pairs a rest type with the device type it maps to.
    for (const Case& c :
         {Case{0, 6}, Case{20, 1}, Case{104, 108}, Case{31, 48}, Case{71, 173}, Case{23, 65534}})
        EXPECT_EQ(m.getDeviceType(c.rest), c.device) << c.rest;
    // An unmapped rest type returns 65534 instead of throwing; that is also what 23 maps to, so
    // the result alone cannot tell the two apart.
    for (int missing : {18, -1, 105, 24, 43, 55, 99})
        EXPECT_EQ(m.getDeviceType(missing), 65534) << missing;
    EXPECT_EQ(m.getRestType(65534), 23);
    EXPECT_EQ(m.getRestType(48), 31);
    EXPECT_EQ(m.getRestType(5), 7);
    // The reverse lookup throws for unmapped device types instead of returning a default.
    for (int missing : {0, 32, 109})
        EXPECT_THROW(m.getRestType(missing), std::out_of_range) << missing;
    EXPECT_TRUE(m.restTypeExists(31));
    EXPECT_FALSE(m.restTypeExists(18));
}
