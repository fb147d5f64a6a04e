// Measurement units by number and by name, and conversion between them.
//
// Device records store values in their own units; trees hold each quantity in its internal
// unit (SI where there is one). A device value in unit u becomes internal by
//   Unit::Convert(Unit::InternalTypeForUnit(u), u, value)
// and back by Unit::Convert(u, Unit::InternalTypeForUnit(u), value): the target comes first.
//
// The tables are constant; every function may be called from any thread.
#pragma once

#include <cstddef>
#include <string>

namespace Unit
{

// Unit numbers are stored in record layouts and descriptor files: never renumber.
enum UnitType : int {
    UNKNOWN = 0,
    METER = 1,
    CENTIMETER = 2,
    YARD = 3,
    CELSIUS = 4,
    CELSIUS_TENTH = 5,
    KELVIN = 6,
    METER_PER_SEC = 7,
    KMH = 8,
    KMH_HUNDREDTH = 9,
    CM_PER_SEC = 10,
    RPM = 11,
    BPM = 12,
    HERTZ = 13,
    RADIAN = 14,
    DEGREE = 15,
    DEGREE_E7 = 16,
    COORDINATE = 17,
    HECTOPASCAL = 18,
    DECAPASCAL = 19,
    PASCAL = 20,
    MINUTE = 21,
    SECOND = 22,
    SECOND_TENTH = 23,
    MILLISECOND = 24,
    KILOCALORIE = 25,
    JOULE = 26,
    WATT = 27,
    HECTOCALORIE_PER_MIN = 28,
    WATTHOUR = 29,
    KILOGRAM = 30,
    TEN_GRAMS = 31,
    GRAM = 32,
    FLOAT_COEFF = 33,
    U16_COEFF = 34,
    COEFF_TENTH = 35,
    PERCENT = 36,
    ACTIVITY_LEVEL = 37,
    FITNESS_LEVEL = 38,
    KCAL_PER_MIN = 39,
    VOLT = 40,
    MILLIVOLT = 41,
    FOOT = 42,
    VALUE = 43,
    LUX = 44,
    MILLIAMPERE = 45,
    BAR = 46,
    MILLIBAR = 47,
    AMPERE = 48,
    MILLIGAUSS = 49,
    GAUSS = 50,
    TESLA = 51,
    ATMOSPHERE = 52,
};

struct UnitTypeMappingRow {
    int unit;
    const char* name;
};

struct ConvTableRow {
    int target;
    int source;
    double (*converter)(double); // null: the value passes unchanged
};

// 89 names; the first row of a unit gives its name, a lookup by name takes the first match.
extern const UnitTypeMappingRow UnitTypeMapping[89];
// 79 rows; no two rows share a (target, source) pair.
extern const ConvTableRow ConvTable[79];

// The internal unit of the unit's quantity; a unit without one (0 and unknown numbers
// included) is returned unchanged.
UnitType InternalTypeForUnit(UnitType unit);

// The first name of the unit, or "invalid".
std::string StringFromType(UnitType unit);

// The unit of the first name equal to `name` ignoring ASCII case, or 0.
UnitType TypeFromString(const std::string& name);

// The value in the target unit. Equal units return the value unchanged. Throws VermilaException
// "no valid conversion between units" when no table row converts source into target.
double Convert(UnitType target, UnitType source, double value);

} // namespace Unit
