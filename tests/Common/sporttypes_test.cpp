/*
 * Checks Sports::SportType, which maps activity and swimming-style names to numeric ids and back,
 * against full tables of expected pairs. Activity ids 96 to 98 each carry two names, an UNDEFINED
 * placeholder and a sport. Name lookups are exact and case-sensitive. The tests also pin what
 * unknown names and ids return and that the name maps are ordered by bytes.
 */
#include "Common/SportTypes.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

using Sports::SportType;

namespace
{

// Every activity name with its id.
const std::pair<const char*, int> kActivities[] = {
    {"Not Specified Sport", 1},
    {"Multisport", 2},
    {"Run", 3},
    {"Cycling", 4},
    {"Mountain Biking", 5},
    {"Swimming", 6},
    {"UNDEFINED7", 7},
    {"Skating", 8},
    {"Aerobics", 9},
    {"Yoga Pilates", 10},
    {"Trekking", 11},
    {"Walking", 12},
    {"Sailing", 13},
    {"Kayaking", 14},
    {"Rowing", 15},
    {"Climbing", 16},
    {"Indoor Cycling", 17},
    {"Circuit Training", 18},
    {"Triathlon", 19},
    {"Alpine Skiing", 20},
    {"Snowboarding", 21},
    {"Crosscountry Skiing", 22},
    {"Weight Training", 23},
    {"Basketball", 24},
    {"Soccer", 25},
    {"Ice Hockey", 26},
    {"Volleyball", 27},
    {"Football", 28},
    {"Softball", 29},
    {"Cheerleading", 30},
    {"Baseball", 31},
    {"UNDEFINED32", 32},
    {"Tennis", 33},
    {"Badminton", 34},
    {"Table Tennis", 35},
    {"Racquet Ball", 36},
    {"Squash", 37},
    {"Combat Sport", 38},
    {"Boxing", 39},
    {"Floorball", 40},
    {"UNDEFINED41", 41},
    {"UNDEFINED42", 42},
    {"UNDEFINED43", 43},
    {"UNDEFINED44", 44},
    {"UNDEFINED45", 45},
    {"UNDEFINED46", 46},
    {"UNDEFINED47", 47},
    {"UNDEFINED48", 48},
    {"UNDEFINED49", 49},
    {"UNDEFINED50", 50},
    {"Scuba Diving", 51},
    {"Free Diving", 52},
    {"UNDEFINED53", 53},
    {"UNDEFINED54", 54},
    {"UNDEFINED55", 55},
    {"UNDEFINED56", 56},
    {"UNDEFINED57", 57},
    {"UNDEFINED58", 58},
    {"UNDEFINED59", 59},
    {"UNDEFINED60", 60},
    {"Adventure Racing", 61},
    {"Bowling", 62},
    {"Cricket", 63},
    {"Crosstrainer", 64},
    {"Dancing", 65},
    {"Golf", 66},
    {"Gymnastics", 67},
    {"Handball", 68},
    {"Horseback Riding", 69},
    {"Ice Skating", 70},
    {"Indoor Rowing", 71},
    {"Canoeing", 72},
    {"Motorsports", 73},
    {"Mountaineering", 74},
    {"Orienteering", 75},
    {"Rugby", 76},
    {"UNDEFINED77", 77},
    {"Ski Touring", 78},
    {"Stretching", 79},
    {"Telemark Skiing", 80},
    {"Track And Field", 81},
    {"Trail Running", 82},
    {"Openwater Swimming", 83},
    {"UNDEFINED84", 84},
    {"UNDEFINED85", 85},
    {"UNDEFINED86", 86},
    {"UNDEFINED87", 87},
    {"UNDEFINED88", 88},
    {"UNDEFINED89", 89},
    {"UNDEFINED90", 90},
    {"UNDEFINED91", 91},
    {"UNDEFINED92", 92},
    {"UNDEFINED93", 93},
    {"UNDEFINED94", 94},
    {"UNDEFINED95", 95},
    {"UNDEFINED96", 96},
    {"UNDEFINED97", 97},
    {"UNDEFINED98", 98},
    {"UNDEFINED99", 99},
    {"Hiking", 96},
    {"Fishing", 97},
    {"Hunting", 98},
};

// Style ids start at 0, while activity ids start at 1.
const std::pair<const char*, int> kStyles[] = {{"Other", 0},        {"Butterfly", 1}, {"Backstroke", 2},
                                               {"Breaststroke", 3}, {"Freestyle", 4}, {"Drill", 5}};

} // namespace

TEST(SportTypes, TablesHoldEveryRow)
{
    const SportType s;
    // There are 102 names for 99 ids, because 96, 97 and 98 appear under two names each. The
    // name-keyed map must hold them all.
    ASSERT_EQ(std::size(kActivities), 102u);
    EXPECT_EQ(s.activities().size(), 102u);
    EXPECT_EQ(s.swimmingStyles().size(), 6u);
    for (const auto& [name, id] : kActivities) {
        EXPECT_EQ(s.getActivityIdByStr(name), id) << name;
        const auto it = s.activities().find(name);
        ASSERT_NE(it, s.activities().end()) << name;
        EXPECT_EQ(it->second, id);
    }
    for (const auto& [name, id] : kStyles) {
        EXPECT_EQ(s.getSwimmingIdByStr(name), id) << name;
        EXPECT_EQ(s.getSwimmingStrById(id), name);
    }
    // Every id 1..99 names one activity; the three shared ids give the sport's name.
    for (int id = 1; id <= 99; ++id) {
        // For the shared ids, reverse lookup gives the sport name, which maps back to the same id,
        // so each id from 1 to 99 round-trips.
        const std::string& name = s.getActivityStrById(id);
        EXPECT_EQ(s.getActivityIdByStr(name), id);
        if (id == 96 || id == 97 || id == 98) {
            EXPECT_EQ(name.rfind("UNDEFINED", 0), std::string::npos) << id;
        }
    }
}

TEST(SportTypes, LookupEdgeCases)
{
    const SportType s;
    EXPECT_EQ(s.getActivityIdByStr("Run"), 3);
    EXPECT_EQ(s.getActivityIdByStr("Swimming"), 6);
    EXPECT_EQ(s.getActivityIdByStr("UNDEFINED7"), 7);
    EXPECT_EQ(s.getActivityIdByStr("Hiking"), 96);
    EXPECT_EQ(s.getActivityIdByStr("UNDEFINED96"), 96);
    // A different case, an empty name, an unknown word or a name beyond the table all give 1, the
    // id of Not Specified Sport.
    EXPECT_EQ(s.getActivityIdByStr("run"), 1);
    EXPECT_EQ(s.getActivityIdByStr(""), 1);
    EXPECT_EQ(s.getActivityIdByStr("Quidditch"), 1);
    EXPECT_EQ(s.getActivityIdByStr("UNDEFINED100"), 1);

    EXPECT_EQ(s.getActivityStrById(1), "Not Specified Sport");
    EXPECT_EQ(s.getActivityStrById(83), "Openwater Swimming");
    EXPECT_EQ(s.getActivityStrById(96), "Hiking");
    EXPECT_EQ(s.getActivityStrById(97), "Fishing");
    EXPECT_EQ(s.getActivityStrById(98), "Hunting");
    EXPECT_EQ(s.getActivityStrById(99), "UNDEFINED99");
    // Ids outside 1 to 99 give Adventure Racing, which is also the first name in the byte-ordered
    // map.
    for (int id : {0, 100, -1})
        EXPECT_EQ(s.getActivityStrById(id), "Adventure Racing") << id;

    EXPECT_EQ(s.getSwimmingIdByStr("Freestyle"), 4);
    EXPECT_EQ(s.getSwimmingIdByStr("Other"), 0);
    // Unknown style names also give 1, the id of Butterfly. Unknown style ids such as 6 or -1 give
    // Backstroke, the first style name in byte order.
    EXPECT_EQ(s.getSwimmingIdByStr("freestyle"), 1);
    EXPECT_EQ(s.getSwimmingIdByStr(""), 1);
    EXPECT_EQ(s.getSwimmingStrById(5), "Drill");
    EXPECT_EQ(s.getSwimmingStrById(6), "Backstroke");
    EXPECT_EQ(s.getSwimmingStrById(-1), "Backstroke");

    // Names are held in bytewise order: upper-case letters before lower-case ones.
    EXPECT_EQ(s.activities().begin()->first, "Adventure Racing");
    // Every name starts with an upper-case letter, so the last one has the highest initial, Y. The
    // UNDEFINED names sort under U.
    EXPECT_EQ(s.activities().rbegin()->first, "Yoga Pilates");
}
