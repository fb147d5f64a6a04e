/*
 * Checks the unit tables and conversions in Unit against local copies: the name table row by row,
 * the conversion table row by row with exact results for four inputs, the internal unit chosen for
 * each unit, and name lookups in both directions. kNames, kConversions and kInternal hold the
 * expected data. The tests walk them in order and compare each row with the library's tables and
 * with what Convert, TypeFromString, StringFromType and InternalTypeForUnit return. u turns plain
 * integers into UnitType, including numbers with no named value, so rows can be written as
 * integers.
 */
#include "Common/UnitConv.h"

#include "Common/Exceptions.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <iterator>
#include <set>
#include <string>

using Unit::Convert;
using Unit::UnitType;

namespace
{

// A plain cast, so out-of-range numbers such as 99 or -5 reach the library unchanged and test its
// fallback paths.
UnitType u(int n)
{
    return static_cast<UnitType>(n);
}

// The whole name table, in table order.
struct NameRow {
    int unit;
    const char* name;
};
// A unit may have several names, and units 9, 16 and 35 have none. StringFromType is expected to
// give the first name in this order, for example "meter" for 1 and "s" for 22.
const NameRow kNames[] = {
    {1, "meter"},
    {1, "meters"},
    {1, "m"},
    {2, "cm"},
    {2, "centimeter"},
    {2, "centimeters"},
    {3, "yd"},
    {3, "yard"},
    {3, "yards"},
    {4, "celsius"},
    {5, "celsius/10"},
    {6, "kelvin"},
    {7, "meterpersec"},
    {7, "m/s"},
    {8, "kmh"},
    {8, "km/h"},
    {8, "kph"},
    {8, "kp/h"},
    {10, "cm/s"},
    {11, "rpm"},
    {12, "bpm"},
    {13, "hz"},
    {13, "hertz"},
    {14, "rad"},
    {14, "radian"},
    {14, "radians"},
    {15, "deg"},
    {15, "degree"},
    {15, "degrees"},
    {17, "coord"},
    {17, "coordinate"},
    {18, "hpa"},
    {19, "dapa"},
    {20, "pa"},
    {21, "min"},
    {21, "minute"},
    {21, "minutes"},
    {22, "s"},
    {22, "sec"},
    {22, "second"},
    {22, "seconds"},
    {23, "tenths"},
    {24, "ms"},
    {24, "msec"},
    {24, "millisec"},
    {24, "millisecs"},
    {24, "millisecond"},
    {24, "milliseconds"},
    {25, "kcal"},
    {25, "kilocalorie"},
    {25, "kilocalories"},
    {26, "J"},
    {26, "joule"},
    {27, "w"},
    {27, "watt"},
    {28, "hcal/min"},
    {29, "wh"},
    {29, "watthour"},
    {30, "kg"},
    {30, "kilogram"},
    {30, "kilograms"},
    {31, "g10th"},
    {32, "g"},
    {32, "gram"},
    {32, "grams"},
    {33, "float coeff"},
    {34, "u16 coeff"},
    {36, "percent"},
    {37, "activity level"},
    {38, "fitness level"},
    {41, "mV"},
    {40, "V"},
    {39, "kcal/min"},
    {42, "ft"},
    {42, "feet"},
    {43, "value"},
    {44, "lux"},
    {45, "mA"},
    {47, "mbar"},
    {46, "bar"},
    {48, "A"},
    {48, "amp"},
    {48, "amps"},
    {48, "amperes"},
    {50, "gauss"},
    {49, "mgauss"},
    {51, "tesla"},
    {51, "T"},
    {52, "atm"},
};

// Every conversion row, in table order, with results for four inputs (0.7, 215, 123.456, -3.3)
// worked out independently in IEEE double arithmetic with each formula's written order.
struct ConvRow {
    // One-based position in the library's table, used only in the failure trace.
    int row;
    int target;
    int source;
    double expect[4];
};
const double kInputs[4] = {0.7, 215.0, 123.456, -3.3};
// Worked examples: in row 59 (unit 1 from 42, named meter and ft), 0.7 becomes 0.7 / 3.2808 =
// 0.21336259448914896. In row 5 (unit 4 from 6), 0.7 - 273.15 gives about -272.45.
const ConvRow kConversions[] = {
    {1, 1, 2, {0.006999999999999999, 2.15, 1.23456, -0.033}},
    {2, 2, 1, {70.0, 21500.0, 12345.6, -330.0}},
    {3, 1, 3, {0.64008, 196.596, 112.8881664, -3.0175199999999998}},
    {4, 3, 1, {0.7655293088363954, 235.12685914260717, 135.01312335958005, -3.6089238845144354}},
    {5, 4, 6, {-272.45, -58.14999999999998, -149.69399999999996, -276.45}},
    {6, 6, 4, {273.84999999999997, 488.15, 396.606, 269.84999999999997}},
    {7, 6, 5, {273.21999999999997, 294.65, 285.49559999999997, 272.82}},
    {8, 7, 8, {0.19444444444444442, 59.72222222222222, 34.29333333333334, -0.9166666666666666}},
    {9, 7, 9, {0.0019444444444444442, 0.5972222222222222, 0.34293333333333337, -0.009166666666666667}},
    {10, 7, 10, {0.006999999999999999, 2.15, 1.23456, -0.033}},
    {11, 8, 7, {2.52, 774.0, 444.4416, -11.879999999999999}},
    {12, 9, 7, {252.0, 77400.0, 44444.159999999996, -1188.0}},
    {13, 11, 12, {0.7, 215.0, 123.456, -3.3}},
    {14, 12, 11, {0.7, 215.0, 123.456, -3.3}},
    {15, 12, 13, {42.0, 12900.0, 7407.360000000001, -198.0}},
    {16, 11, 13, {42.0, 12900.0, 7407.360000000001, -198.0}},
    {17, 13, 12, {0.011666666666666665, 3.5833333333333335, 2.0576, -0.055}},
    {18, 13, 11, {0.011666666666666665, 3.5833333333333335, 2.0576, -0.055}},
    {19, 14, 17, {0.012217304763960306, 3.752457891787808, 2.1547136813421197, -0.05759586531581287}},
    {20, 14, 15, {0.012217304763960306, 3.752457891787808, 2.1547136813421197, -0.05759586531581287}},
    {21,
     14,
     16,
     {1.2217304763960305e-09, 3.7524578917878076e-07, 2.1547136813421192e-07, -5.759586531581287e-09}},
    {22, 15, 14, {40.10704565915763, 12318.592595312699, 7073.507755567092, -189.07607239317164}},
    {23, 17, 14, {40.10704565915763, 12318.592595312699, 7073.507755567092, -189.07607239317164}},
    {24, 15, 17, {0.7, 215.0, 123.456, -3.3}},
    {25, 16, 14, {401070456.5915763, 123185925953.12698, 70735077555.67093, -1890760723.9317164}},
    {26, 18, 20, {0.006999999999999999, 2.15, 1.23456, -0.033}},
    {27, 20, 18, {70.0, 21500.0, 12345.6, -330.0}},
    {28, 19, 20, {0.06999999999999999, 21.5, 12.345600000000001, -0.32999999999999996}},
    {29, 20, 19, {7.0, 2150.0, 1234.56, -33.0}},
    {30, 22, 24, {0.0007, 0.215, 0.123456, -0.0033}},
    {31, 22, 21, {42.0, 12900.0, 7407.360000000001, -198.0}},
    {32, 21, 22, {0.011666666666666665, 3.5833333333333335, 2.0576, -0.055}},
    {33, 24, 22, {700.0, 215000.0, 123456.0, -3300.0}},
    {34, 22, 23, {0.06999999999999999, 21.5, 12.345600000000001, -0.33}},
    {35, 23, 22, {7.0, 2150.0, 1234.56, -33.0}},
    {36, 27, 28, {4.8846, 1500.27, 861.475968, -23.027399999999997}},
    {37, 26, 25, {2930.7599999999998, 900162.0, 516885.58080000005, -13816.44}},
    {38, 25, 26, {0.00016719212763924713, 0.05135186777491162, 0.029486959014044137, -0.0007881914588707365}},
    {39, 26, 29, {2520.0, 774000.0, 444441.60000000003, -11880.0}},
    {40,
     29,
     26,
     {0.00019444444444444443, 0.059722222222222225, 0.034293333333333335, -0.0009166666666666666}},
    {41, 30, 32, {0.0007, 0.215, 0.123456, -0.0033}},
    {42, 30, 31, {0.007, 2.15, 1.2345599999999999, -0.033}},
    {43, 32, 30, {700.0, 215000.0, 123456.0, -3300.0}},
    {44, 32, 31, {7.0, 2150.0, 1234.56, -33.0}},
    {45, 31, 30, {70.0, 21500.0, 12345.6, -330.0}},
    {46, 31, 32, {0.06999999999999999, 21.5, 12.345600000000001, -0.32999999999999996}},
    {47, 33, 34, {7e-05, 0.0215, 0.0123456, -0.00033}},
    {48, 34, 33, {7000.0, 2150000.0, 1234560.0, -33000.0}},
    {49, 33, 35, {0.06999999999999999, 21.5, 12.345600000000001, -0.33}},
    {50, 33, 36, {0.006999999999999999, 2.15, 1.23456, -0.033}},
    {51, 36, 33, {70.0, 21500.0, 12345.6, -330.0}},
    {52, 35, 33, {7.0, 2150.0, 1234.56, -33.0}},
    {53, 37, 38, {0.06999999999999999, 21.5, 12.345600000000001, -0.33}},
    {54, 38, 37, {7.0, 2150.0, 1234.56, -33.0}},
    {55, 41, 40, {700.0, 215000.0, 123456.0, -3300.0}},
    {56, 40, 41, {0.0007, 0.215, 0.123456, -0.0033}},
    {57, 39, 27, {0.01003152765835483, 3.0811120664946974, 1.7692175408426483, -0.04729148753224419}},
    {58, 27, 39, {48.846, 15002.7, 8614.759680000001, -230.274}},
    {59, 1, 42, {0.21336259448914896, 65.53279687881005, 37.629846378931965, -1.0058522311631308}},
    {60, 2, 42, {21.336259448914895, 6553.279687881005, 3762.9846378931966, -100.58522311631309}},
    {61, 42, 2, {0.0229656, 7.05372, 4.050344448000001, -0.10826640000000001}},
    {62, 42, 1, {2.29656, 705.3720000000001, 405.0344448, -10.82664}},
    {63, 47, 46, {700.0, 215000.0, 123456.0, -3300.0}},
    {64, 46, 47, {0.0007, 0.215, 0.123456, -0.0033}},
    {65, 20, 47, {70.0, 21500.0, 12345.6, -330.0}},
    {66, 20, 46, {70000.0, 21500000.0, 12345600.0, -330000.0}},
    {67, 46, 20, {7e-06, 0.00215, 0.00123456, -3.2999999999999996e-05}},
    {68, 47, 20, {0.007, 2.15, 1.23456, -0.032999999999999995}},
    {69, 48, 45, {0.0007, 0.215, 0.123456, -0.0033}},
    {70, 45, 48, {700.0, 215000.0, 123456.0, -3300.0}},
    {71, 50, 49, {0.0007, 0.215, 0.123456, -0.0033}},
    {72, 49, 50, {700.0, 215000.0, 123456.0, -3300.0}},
    {73, 51, 49, {7e-08, 2.15e-05, 1.23456e-05, -3.3e-07}},
    {74, 51, 50, {7e-05, 0.0215, 0.0123456, -0.00033}},
    {75, 50, 51, {7000.0, 2150000.0, 1234560.0, -33000.0}},
    {76, 49, 51, {7000000.0, 2150000000.0, 1234560000.0, -33000000.0}},
    {77, 46, 52, {0.709275, 217.84875, 125.091792, -3.3437249999999996}},
    {78, 20, 52, {70927.5, 21784875.0, 12509179.2, -334372.49999999994}},
    {79, 52, 20, {6.90846286701209e-06, 0.0021218850234394275, 0.001218415988156921, -3.256846780162842e-05}},
};

// Pairs of a unit and the internal unit it is stored as. Every unit from 0 to 52 appears once, and
// a unit that is its own internal unit maps to itself.
const std::pair<int, int> kInternal[] = {
    {0, 0},   {1, 1},   {2, 1},   {3, 1},   {4, 6},   {5, 6},   {6, 6},   {7, 7},   {8, 7},
    {9, 7},   {10, 7},  {11, 13}, {12, 13}, {13, 13}, {14, 14}, {15, 14}, {16, 14}, {17, 14},
    {18, 20}, {19, 20}, {20, 20}, {21, 22}, {22, 22}, {23, 22}, {24, 22}, {25, 26}, {26, 26},
    {27, 27}, {28, 27}, {29, 26}, {30, 30}, {31, 30}, {32, 30}, {33, 33}, {34, 33}, {35, 33},
    {36, 33}, {37, 37}, {38, 37}, {39, 27}, {40, 40}, {41, 40}, {42, 1},  {43, 43}, {44, 44},
    {45, 48}, {46, 20}, {47, 20}, {48, 48}, {49, 51}, {50, 51}, {51, 51}, {52, 52}};

} // namespace

TEST(UnitConv, NameTableHasEveryRowInOrder)
{
    // The ASSERTs stop the test before the loop could index past either table when a row is added
    // or removed.
    ASSERT_EQ(std::size(Unit::UnitTypeMapping), 89u);
    ASSERT_EQ(std::size(kNames), 89u);
    std::set<std::string> folded;
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
        SCOPED_TRACE(kNames[i].name);
        EXPECT_EQ(Unit::UnitTypeMapping[i].unit, kNames[i].unit) << "row " << i + 1;
        EXPECT_STREQ(Unit::UnitTypeMapping[i].name, kNames[i].name) << "row " << i + 1;
        std::string f;
        for (const char* p = kNames[i].name; *p; ++p)
            f += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
        // Folding to lower case before the insert makes two names that differ only in case fail
        // here. This uniqueness is what gives a case-insensitive lookup a single answer.
        EXPECT_TRUE(folded.insert(f).second) << "names are unique ignoring case";
        // Every name leads back to its unit, in any letter case.
        EXPECT_EQ(Unit::TypeFromString(kNames[i].name), kNames[i].unit);
        // The folded spelling must also find the unit, which shows that the lookup ignores case.
        EXPECT_EQ(Unit::TypeFromString(f), kNames[i].unit);
    }
}

TEST(UnitConv, ConversionTableHasEveryRowInOrder)
{
    ASSERT_EQ(std::size(Unit::ConvTable), 79u);
    ASSERT_EQ(std::size(kConversions), 79u);
    std::set<std::pair<int, int>> pairs;
    for (std::size_t i = 0; i < std::size(kConversions); ++i) {
        const auto& c = kConversions[i];
        SCOPED_TRACE(::testing::Message() << "row " << c.row);
        EXPECT_EQ(Unit::ConvTable[i].target, c.target);
        EXPECT_EQ(Unit::ConvTable[i].source, c.source);
        EXPECT_TRUE(pairs.insert({c.target, c.source}).second) << "pairs are unique";
        for (int k = 0; k < 4; ++k) {
            // Exact: the last bit of a stored value depends on the order of the operations.
            EXPECT_EQ(Convert(u(c.target), u(c.source), kInputs[k]), c.expect[k]) << "input " << kInputs[k];
        }
    }
}

TEST(UnitConv, InternalUnits)
{
    for (const auto& [unit, internal] : kInternal)
        EXPECT_EQ(Unit::InternalTypeForUnit(u(unit)), internal) << "unit " << unit;
    // Numbers with no entry, including 53 just past the last unit, map to themselves.
    for (int unit : {-1, 53, 99, 1000})
        EXPECT_EQ(Unit::InternalTypeForUnit(u(unit)), unit);
    // Values read from a device and written back: every unit with a name either converts both
    // ways or is its own internal unit, except the three directions without a row.
    for (const auto& row : kNames) {
        const UnitType unit = u(row.unit);
        // Convert takes the target first, so the next check converts a value in the named unit to
        // its internal unit.
        const UnitType internal = Unit::InternalTypeForUnit(unit);
        EXPECT_NO_THROW(Convert(internal, unit, 1.0)) << row.name;
        // These are the units named celsius/10, cm/s and hcal/min. Their direction from the
        // internal unit (5 from 6, 10 from 7, 28 from 27) is among the pairs that ConvertEdgeCases
        // expects to throw.
        if (unit != Unit::CELSIUS_TENTH && unit != Unit::CM_PER_SEC && unit != Unit::HECTOCALORIE_PER_MIN) {
            EXPECT_NO_THROW(Convert(unit, internal, 1.0)) << row.name;
        }
    }
}

TEST(UnitConv, ConvertEdgeCases)
{
    constexpr double pi = 3.141592653589793;
    // 10 feet is 10 / 3.2808 meters, and 10 meters is 10 * 3.2808 = 32.808 feet. The same factor
    // is used in both directions.
    EXPECT_EQ(Convert(u(1), u(42), 10), 10 / 3.2808);
    EXPECT_EQ(Convert(u(42), u(1), 10), 32.808);
    EXPECT_EQ(Convert(u(20), u(46), 1), 100000);
    EXPECT_EQ(Convert(u(46), u(20), 100000), 1);
    EXPECT_EQ(Convert(u(48), u(45), 1500), 1.5);
    EXPECT_EQ(Convert(u(51), u(50), 10000), 1);
    // 180e7 units of 16 give exactly pi. This matches row 21, where 0.7 gives 0.7e-7 * pi / 180,
    // about 1.22e-09.
    EXPECT_EQ(Convert(u(14), u(16), 180e7), pi);
    // 215 tenths are 21.5 degrees, and adding 273.15 gives 294.65, the row-7 value.
    EXPECT_EQ(Convert(u(6), u(5), 215), 0.1 * 215 + 273.15);
    EXPECT_EQ(Convert(u(7), u(9), 3600), 10);
    EXPECT_EQ(Convert(u(12), u(11), 72), 72);
    EXPECT_EQ(Convert(u(15), u(17), 61.5), 61.5);
    EXPECT_EQ(Convert(u(46), u(52), 1), 1.01325);
    EXPECT_EQ(Convert(u(22), u(23), 3), 0.1 * 3) << "a multiplication by 0.1, not a division by 10";
    // 0.1 * 3 is 0.30000000000000004, while 3.0 / 10 is 0.3, so this pair tells the two formulas
    // apart.
    EXPECT_NE(0.1 * 3, 3.0 / 10);

    // With the same unit on both sides, the input comes back untouched, even for units without
    // rows and numbers outside the enumeration. NaN is checked with isnan because NaN never
    // compares equal.
    for (int unit : {0, 9, 43, 52, 99, -5})
        for (double x : {0.0, -1.5, 1e300, std::nan("")}) {
            const double r = Convert(u(unit), u(unit), x);
            if (std::isnan(x)) {
                EXPECT_TRUE(std::isnan(r));
            } else {
                EXPECT_EQ(r, x);
            }
        }

    // Pairs with no row, including unit 0 and the unknown 99, throw with a fixed message.
    // ADD_FAILURE records any pair that converted instead.
    for (auto [t, s] : {std::pair{5, 6}, {10, 7}, {28, 27}, {52, 46}, {0, 1}, {1, 99}}) {
        try {
            Convert(u(t), u(s), 1);
            ADD_FAILURE() << t << " <- " << s << " converted";
        } catch (const VermilaException& e) {
            EXPECT_STREQ(e.what(), "no valid conversion between units");
        }
    }
}

TEST(UnitConv, NameLookups)
{
    // Lookups fold case, so "KM/H" finds "km/h" and "MV" finds "mV". Unknown or empty names give
    // 0.
    EXPECT_EQ(Unit::TypeFromString("KM/H"), 8);
    EXPECT_EQ(Unit::TypeFromString("Meters"), 1);
    EXPECT_EQ(Unit::TypeFromString("celsius/10"), 5);
    EXPECT_EQ(Unit::TypeFromString("MV"), 41);
    EXPECT_EQ(Unit::TypeFromString(""), 0);
    EXPECT_EQ(Unit::TypeFromString("furlong"), 0);
    // Giving the length 2 keeps the NUL byte, which would end a C string.
    EXPECT_EQ(Unit::TypeFromString(std::string("m\0", 2)), 0) << "the whole argument must match";
    EXPECT_EQ(Unit::TypeFromString("meter "), 0);

    // Units with no name, 0 and out-of-range numbers all give "invalid".
    for (int unit : {0, 9, 16, 35, 53, -1})
        EXPECT_EQ(Unit::StringFromType(u(unit)), "invalid") << unit;
    // Units with several names give the name of their first row, for example "meter" rather than
    // "m" for 1, and "s" rather than "sec" for 22.
    const std::pair<int, const char*> first[] = {{1, "meter"}, {2, "cm"},   {8, "kmh"},    {26, "J"},
                                                 {27, "w"},    {48, "A"},   {51, "tesla"}, {41, "mV"},
                                                 {22, "s"},    {52, "atm"}, {40, "V"},     {39, "kcal/min"}};
    for (const auto& [unit, name] : first)
        EXPECT_EQ(Unit::StringFromType(u(unit)), name);
}
