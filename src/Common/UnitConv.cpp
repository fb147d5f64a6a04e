/*
 * Holds the constant unit tables and the conversion functions they point to. Convert looks for the
 * ConvTable row whose target and source both match and applies its converter. Rows never chain, so
 * a pair without its own row throws. InternalTypeForUnit chooses the target used for device
 * values. StringFromType and TypeFromString scan UnitTypeMapping in order, so the first matching
 * row decides.
 */
#include "Common/UnitConv.h"

#include "Common/Exceptions.h"

#include <cstring>
#include <iterator>

namespace Unit
{

namespace
{

// Every converter turns a value in the source unit into the target unit. The operations are
// IEEE double arithmetic in the order written: stored values depend on the last bit, so a
// multiplication by 0.1 must not become a division by 10, and no formula may be regrouped.
constexpr double kPi = 3.141592653589793;

// The div and mul helpers are the single steps shared by table rows and composed converters. x /
// 10 and mulTenth's 0.1 * x can differ in the last bit, so rows must keep the helper they name.
double div10(double x)
{
    return x / 10;
}
double div60(double x)
{
    return x / 60;
}
double div100(double x)
{
    return x / 100;
}
double div1000(double x)
{
    return x / 1000;
}
double div3600(double x)
{
    return x / 3600;
}
double div10000(double x)
{
    return x / 10000;
}
double div100000(double x)
{
    return x / 100000;
}
double mul10(double x)
{
    return 10 * x;
}
double mul60(double x)
{
    return 60 * x;
}
double mul100(double x)
{
    return 100 * x;
}
double mul1000(double x)
{
    return 1000 * x;
}
double mul3600(double x)
{
    return 3600 * x;
}
double mul10000(double x)
{
    return 10000 * x;
}
double mul100000(double x)
{
    return 100000 * x;
}
// Used by rows 34, 49 and 53, where the stored values come from a multiplication by 0.1, not a
// division by 10.
double mulTenth(double x)
{
    return 0.1 * x;
}
double mulHundredth(double x)
{
    return 0.01 * x;
}

// Both directions use the same constant: 1 yd gives 0.9144 m, and meterToYard(0.9144) gives 1.
double yardToMeter(double x)
{
    return 0.9144 * x;
}
double meterToYard(double x)
{
    return x / 0.9144;
}
double kelvinToCelsius(double x)
{
    return x - 273.15;
}
double celsiusToKelvin(double x)
{
    return 273.15 + x;
}
// Scales first, then adds the offset: 215 gives 21.5, then 294.65 K. No row converts KELVIN back
// into CELSIUS_TENTH.
double celsiusTenthToKelvin(double x)
{
    return 0.1 * x + 273.15;
}
double kmhToMs(double x)
{
    return x / 3.6;
}
double msToKmh(double x)
{
    return 3.6 * x;
}
// Scales to km/h before dividing by 3.6: 3600 gives 36 km/h, then 10 m/s.
double kmhHundredthToMs(double x)
{
    return kmhToMs(mulHundredth(x));
}
// Reverse steps in reverse order: 10 m/s gives 36 km/h, then 3600.
double msToKmhHundredth(double x)
{
    return mul100(msToKmh(x));
}
// Divides by 180 before multiplying by pi: 90 gives 0.5, then pi / 2.
double degreeToRadian(double x)
{
    return (x / 180) * kPi;
}
double radianToDegree(double x)
{
    return (x / kPi) * 180;
}
// 1800000000 gives 180 degrees, then pi radians; radianToDegreeE7 undoes it.
double degreeE7ToRadian(double x)
{
    return degreeToRadian(1e-7 * x);
}
double radianToDegreeE7(double x)
{
    return radianToDegree(x) * 10000000;
}
// The factor is a tenth of kcalPerMinToWatt's 69.78, since 10 hcal/min gives the same 69.78 W as 1
// kcal/min.
double hcalPerMinToWatt(double x)
{
    return 6.978 * x;
}
double kcalToJoule(double x)
{
    return 4186.8 * x;
}
double jouleToKcal(double x)
{
    return x / 4186.8;
}
// Goes through grams: 5 gives 50 g, then 0.05 kg.
double tenGramsToKilogram(double x)
{
    return div1000(mul10(x));
}
double kilogramToTenGrams(double x)
{
    return div10(mul1000(x));
}
double wattToKcalPerMin(double x)
{
    return x / 69.78;
}
double kcalPerMinToWatt(double x)
{
    return 69.78 * x;
}
// Divides by the metres-to-feet factor rather than multiplying by its inverse: 3.2808 ft gives 1
// m.
double footToMeter(double x)
{
    return x / 3.2808;
}
double meterToFoot(double x)
{
    return 3.2808 * x;
}
double footToCentimeter(double x)
{
    return mul100(footToMeter(x));
}
double centimeterToFoot(double x)
{
    return meterToFoot(div100(x));
}
// Goes through bar: 1013 mbar gives 1.013 bar, then 101300 Pa.
double millibarToPascal(double x)
{
    return mul100000(div1000(x));
}
double pascalToMillibar(double x)
{
    return mul1000(div100000(x));
}
// Goes through gauss: 500 mG gives 0.5 G, then 0.00005 T.
double milligaussToTesla(double x)
{
    return div10000(div1000(x));
}
double teslaToMilligauss(double x)
{
    return mul1000(mul10000(x));
}
// 1 atm gives 1.01325 bar; atmosphereToPascal then scales this by 100000 to 101325 Pa.
double atmosphereToBar(double x)
{
    return 1.01325 * x;
}
double atmosphereToPascal(double x)
{
    return mul100000(atmosphereToBar(x));
}
// Divides by 100000 first and by the factor last: 101325 Pa gives 1.01325, then 1 atm.
double pascalToAtmosphere(double x)
{
    return div100000(x) / 1.01325;
}

// Only the 26 ASCII capitals are lowered, whatever the locale. Other bytes, UTF-8 included,
// compare exactly.
char lowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringCase(const std::string& a, const char* b)
{
    // Lengths are compared first, so a prefix such as "met" never matches "meter".
    const std::size_t n = std::strlen(b);
    if (a.size() != n)
        return false;
    for (std::size_t i = 0; i < n; ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i]))
            return false;
    return true;
}

} // namespace

// Names of one unit stand together; the order (including 41, 40, 39 / 47, 46 / 50, 49) is
// kept because the first name of a unit is its printed name.
const UnitTypeMappingRow UnitTypeMapping[89] = {
    {METER, "meter"},
    {METER, "meters"},
    {METER, "m"},
    {CENTIMETER, "cm"},
    {CENTIMETER, "centimeter"},
    {CENTIMETER, "centimeters"},
    {YARD, "yd"},
    {YARD, "yard"},
    {YARD, "yards"},
    {CELSIUS, "celsius"},
    {CELSIUS_TENTH, "celsius/10"},
    {KELVIN, "kelvin"},
    {METER_PER_SEC, "meterpersec"},
    {METER_PER_SEC, "m/s"},
    {KMH, "kmh"},
    {KMH, "km/h"},
    {KMH, "kph"},
    {KMH, "kp/h"},
    {CM_PER_SEC, "cm/s"},
    {RPM, "rpm"},
    {BPM, "bpm"},
    {HERTZ, "hz"},
    {HERTZ, "hertz"},
    {RADIAN, "rad"},
    {RADIAN, "radian"},
    {RADIAN, "radians"},
    {DEGREE, "deg"},
    {DEGREE, "degree"},
    {DEGREE, "degrees"},
    {COORDINATE, "coord"},
    {COORDINATE, "coordinate"},
    {HECTOPASCAL, "hpa"},
    {DECAPASCAL, "dapa"},
    {PASCAL, "pa"},
    {MINUTE, "min"},
    {MINUTE, "minute"},
    {MINUTE, "minutes"},
    {SECOND, "s"},
    {SECOND, "sec"},
    {SECOND, "second"},
    {SECOND, "seconds"},
    {SECOND_TENTH, "tenths"},
    {MILLISECOND, "ms"},
    {MILLISECOND, "msec"},
    {MILLISECOND, "millisec"},
    {MILLISECOND, "millisecs"},
    {MILLISECOND, "millisecond"},
    {MILLISECOND, "milliseconds"},
    {KILOCALORIE, "kcal"},
    {KILOCALORIE, "kilocalorie"},
    {KILOCALORIE, "kilocalories"},
    {JOULE, "J"},
    {JOULE, "joule"},
    {WATT, "w"},
    {WATT, "watt"},
    {HECTOCALORIE_PER_MIN, "hcal/min"},
    {WATTHOUR, "wh"},
    {WATTHOUR, "watthour"},
    {KILOGRAM, "kg"},
    {KILOGRAM, "kilogram"},
    {KILOGRAM, "kilograms"},
    {TEN_GRAMS, "g10th"},
    {GRAM, "g"},
    {GRAM, "gram"},
    {GRAM, "grams"},
    {FLOAT_COEFF, "float coeff"},
    {U16_COEFF, "u16 coeff"},
    {PERCENT, "percent"},
    {ACTIVITY_LEVEL, "activity level"},
    {FITNESS_LEVEL, "fitness level"},
    {MILLIVOLT, "mV"},
    {VOLT, "V"},
    {KCAL_PER_MIN, "kcal/min"},
    {FOOT, "ft"},
    {FOOT, "feet"},
    {VALUE, "value"},
    {LUX, "lux"},
    {MILLIAMPERE, "mA"},
    {MILLIBAR, "mbar"},
    {BAR, "bar"},
    {AMPERE, "A"},
    {AMPERE, "amp"},
    {AMPERE, "amps"},
    {AMPERE, "amperes"},
    {GAUSS, "gauss"},
    {MILLIGAUSS, "mgauss"},
    {TESLA, "tesla"},
    {TESLA, "T"},
    {ATMOSPHERE, "atm"},
};

// {target, source, converter}; the first row with the pair wins.
const ConvTableRow ConvTable[79] = {
    {METER, CENTIMETER, div100},                      // 1
    {CENTIMETER, METER, mul100},                      // 2
    {METER, YARD, yardToMeter},                       // 3
    {YARD, METER, meterToYard},                       // 4
    {CELSIUS, KELVIN, kelvinToCelsius},               // 5
    {KELVIN, CELSIUS, celsiusToKelvin},               // 6
    {KELVIN, CELSIUS_TENTH, celsiusTenthToKelvin},    // 7
    {METER_PER_SEC, KMH, kmhToMs},                    // 8
    {METER_PER_SEC, KMH_HUNDREDTH, kmhHundredthToMs}, // 9
    {METER_PER_SEC, CM_PER_SEC, div100},              // 10
    {KMH, METER_PER_SEC, msToKmh},                    // 11
    {KMH_HUNDREDTH, METER_PER_SEC, msToKmhHundredth}, // 12
    {RPM, BPM, nullptr},                              // 13
    {BPM, RPM, nullptr},                              // 14
    {BPM, HERTZ, mul60},                              // 15
    {RPM, HERTZ, mul60},                              // 16
    {HERTZ, BPM, div60},                              // 17
    {HERTZ, RPM, div60},                              // 18
    {RADIAN, COORDINATE, degreeToRadian},             // 19
    {RADIAN, DEGREE, degreeToRadian},                 // 20
    {RADIAN, DEGREE_E7, degreeE7ToRadian},            // 21
    {DEGREE, RADIAN, radianToDegree},                 // 22
    {COORDINATE, RADIAN, radianToDegree},             // 23
    {DEGREE, COORDINATE, nullptr},                    // 24
    {DEGREE_E7, RADIAN, radianToDegreeE7},            // 25
    {HECTOPASCAL, PASCAL, div100},                    // 26
    {PASCAL, HECTOPASCAL, mul100},                    // 27
    {DECAPASCAL, PASCAL, div10},                      // 28
    {PASCAL, DECAPASCAL, mul10},                      // 29
    {SECOND, MILLISECOND, div1000},                   // 30
    {SECOND, MINUTE, mul60},                          // 31
    {MINUTE, SECOND, div60},                          // 32
    {MILLISECOND, SECOND, mul1000},                   // 33
    {SECOND, SECOND_TENTH, mulTenth},                 // 34
    {SECOND_TENTH, SECOND, mul10},                    // 35
    {WATT, HECTOCALORIE_PER_MIN, hcalPerMinToWatt},   // 36
    {JOULE, KILOCALORIE, kcalToJoule},                // 37
    {KILOCALORIE, JOULE, jouleToKcal},                // 38
    {JOULE, WATTHOUR, mul3600},                       // 39
    {WATTHOUR, JOULE, div3600},                       // 40
    {KILOGRAM, GRAM, div1000},                        // 41
    {KILOGRAM, TEN_GRAMS, tenGramsToKilogram},        // 42
    {GRAM, KILOGRAM, mul1000},                        // 43
    {GRAM, TEN_GRAMS, mul10},                         // 44
    {TEN_GRAMS, KILOGRAM, kilogramToTenGrams},        // 45
    {TEN_GRAMS, GRAM, div10},                         // 46
    {FLOAT_COEFF, U16_COEFF, div10000},               // 47
    {U16_COEFF, FLOAT_COEFF, mul10000},               // 48
    {FLOAT_COEFF, COEFF_TENTH, mulTenth},             // 49
    {FLOAT_COEFF, PERCENT, mulHundredth},             // 50
    {PERCENT, FLOAT_COEFF, mul100},                   // 51
    {COEFF_TENTH, FLOAT_COEFF, mul10},                // 52
    {ACTIVITY_LEVEL, FITNESS_LEVEL, mulTenth},        // 53
    {FITNESS_LEVEL, ACTIVITY_LEVEL, mul10},           // 54
    {MILLIVOLT, VOLT, mul1000},                       // 55
    {VOLT, MILLIVOLT, div1000},                       // 56
    {KCAL_PER_MIN, WATT, wattToKcalPerMin},           // 57
    {WATT, KCAL_PER_MIN, kcalPerMinToWatt},           // 58
    {METER, FOOT, footToMeter},                       // 59
    {CENTIMETER, FOOT, footToCentimeter},             // 60
    {FOOT, CENTIMETER, centimeterToFoot},             // 61
    {FOOT, METER, meterToFoot},                       // 62
    {MILLIBAR, BAR, mul1000},                         // 63
    {BAR, MILLIBAR, div1000},                         // 64
    {PASCAL, MILLIBAR, millibarToPascal},             // 65
    {PASCAL, BAR, mul100000},                         // 66
    {BAR, PASCAL, div100000},                         // 67
    {MILLIBAR, PASCAL, pascalToMillibar},             // 68
    {AMPERE, MILLIAMPERE, div1000},                   // 69
    {MILLIAMPERE, AMPERE, mul1000},                   // 70
    {GAUSS, MILLIGAUSS, div1000},                     // 71
    {MILLIGAUSS, GAUSS, mul1000},                     // 72
    {TESLA, MILLIGAUSS, milligaussToTesla},           // 73
    {TESLA, GAUSS, div10000},                         // 74
    {GAUSS, TESLA, mul10000},                         // 75
    {MILLIGAUSS, TESLA, teslaToMilligauss},           // 76
    {BAR, ATMOSPHERE, atmosphereToBar},               // 77
    {PASCAL, ATMOSPHERE, atmosphereToPascal},         // 78
    {ATMOSPHERE, PASCAL, pascalToAtmosphere},         // 79
};

// Every unit listed here has a ConvTable row into its internal unit. Not every one has a row back:
// CELSIUS_TENTH, CM_PER_SEC and HECTOCALORIE_PER_MIN have none. Units left to the default, such as
// ATMOSPHERE, LUX, VALUE or METER, are their own internal unit. Convert then returns their value
// unchanged.
UnitType InternalTypeForUnit(UnitType unit)
{
    switch (unit) {
    case CENTIMETER:
    case YARD:
    case FOOT:
        return METER;
    case CELSIUS:
    case CELSIUS_TENTH:
        return KELVIN;
    case KMH:
    case KMH_HUNDREDTH:
    case CM_PER_SEC:
        return METER_PER_SEC;
    case RPM:
    case BPM:
        return HERTZ;
    case DEGREE:
    case DEGREE_E7:
    case COORDINATE:
        return RADIAN;
    case HECTOPASCAL:
    case DECAPASCAL:
    case BAR:
    case MILLIBAR:
        return PASCAL;
    case MINUTE:
    case SECOND_TENTH:
    case MILLISECOND:
        return SECOND;
    case KILOCALORIE:
    case WATTHOUR:
        return JOULE;
    case HECTOCALORIE_PER_MIN:
    case KCAL_PER_MIN:
        return WATT;
    case TEN_GRAMS:
    case GRAM:
        return KILOGRAM;
    case U16_COEFF:
    case COEFF_TENTH:
    case PERCENT:
        return FLOAT_COEFF;
    case FITNESS_LEVEL:
        return ACTIVITY_LEVEL;
    case MILLIVOLT:
        return VOLT;
    case MILLIAMPERE:
        return AMPERE;
    case MILLIGAUSS:
    case GAUSS:
        return TESLA;
    default:
        return unit;
    }
}

// The first row wins, so METER prints as "meter" and SECOND as "s". KMH_HUNDREDTH, DEGREE_E7,
// COEFF_TENTH and UNKNOWN have no row and give "invalid".
std::string StringFromType(UnitType unit)
{
    for (const auto& row : UnitTypeMapping)
        if (row.unit == unit)
            return row.name;
    return "invalid";
}

// Whole names are matched, ignoring ASCII case, in table order. "KM/H" gives KMH, "M" gives METER,
// and "ma" matches the "mA" row, so it gives MILLIAMPERE.
UnitType TypeFromString(const std::string& name)
{
    for (const auto& row : UnitTypeMapping)
        if (equalsIgnoringCase(name, row.name))
            return static_cast<UnitType>(row.unit);
    return UNKNOWN;
}

double Convert(UnitType target, UnitType source, double value)
{
    // Checked before the table, so UNKNOWN to UNKNOWN, or any unit to itself, passes through.
    if (target == source)
        return value;
    // Rows are not chained: CENTIMETER to YARD throws, although rows 1 and 4 would link the two
    // through METER.
    for (const auto& row : ConvTable) {
        // A null converter keeps the value. Rows 13 and 14 pass RPM and BPM both ways; row 24
        // passes COORDINATE into DEGREE only.
        if (row.target == target && row.source == source)
            return row.converter ? row.converter(value) : value;
    }
    // Reached for every pair without a row, including any pair with UNKNOWN on one side.
    throw VermilaException("no valid conversion between units");
}

} // namespace Unit
