/*
 * Converts the watch's settings record to and from a property tree for four record layouts: the
 * current one and three legacy ones. Each StructMap table lists a tree key with its byte offset,
 * field type, size and unit. A SettingsLayout row ties a kind to its table and record size, to the
 * offsets of the fields handled by hand (the declination pair, contrast, altitude and
 * vertical-speed units, heart rates), and to three flags. settingsToTree reads the record through
 * the table and adds the declination in radians. treeToSettings first checks that every value fits
 * its field, then writes through the table. After that it patches, in order, the pairing-id
 * prefixes, the declination, a legacy contrast, and finally the vertical-speed unit.
 */
#include "Device/Kestiva/Ostrel/OstrelSettingsSet.h"

#include "Common/ByteReader.h"
#include "Common/debug.h"
#include "Device/Kestiva/Ostrel/OstrelTreeValues.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>

namespace Duraridev
{
namespace Ostrel
{

using Serialization::STRUCT_END;
using Serialization::STRUCT_S8;
using Serialization::STRUCT_U16;
using Serialization::STRUCT_U32;
using Serialization::STRUCT_U8;
using Serialization::StructMap;

// 188-byte block: offsets 0, 3, 6-7, 22-23, 29, 35, 37-39, 41-43, 57-59, 63, 65-67 + 8k,
// 178-185 and 187 are not mapped; 4-5 hold the declination.
// 85 rows and the end row.
const StructMap ostrelSettingsMap[86] = {
    {"personal.weight", 48, STRUCT_U16, 2, Unit::TEN_GRAMS},
    {"personal.birthyear", 50, STRUCT_U16, 2, Unit::UNKNOWN},
    {"personal.gender", 55, STRUCT_U8, 1, Unit::UNKNOWN},
    {"personal.activitylevel", 54, STRUCT_U8, 1, Unit::FITNESS_LEVEL},
    {"personal.heartrate.max", 52, STRUCT_U8, 1, Unit::BPM},
    {"personal.heartrate.rest", 53, STRUCT_U8, 1, Unit::BPM},
    {"personal.height", 56, STRUCT_U8, 1, Unit::CENTIMETER},
    {"device.buttonlock.sportmode", 1, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.buttonlock.timemode", 2, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.units.mode", 8, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.units.airpressure", 9, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.units.altitude", 10, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.units.distance", 11, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.units.height", 12, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.units.temperature", 13, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.units.verticalspeed", 14, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.units.weight", 15, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.formats.compass", 16, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.formats.heartrate", 17, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.formats.speed", 18, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.formats.positionformat", 19, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.formats.language", 20, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.formats.orientation", 21, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.time.alarm.hour", 26, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.time.alarm.minute", 27, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.time.alarm.active", 28, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.time.timezone", 33, STRUCT_S8, 1, Unit::UNKNOWN},
    {"device.time.daylightsaving", 34, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.time.dualtime.hour", 30, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.time.dualtime.minute", 31, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.time.dualtime.negative", 32, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.time.nogpssync", 24, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.time.format", 25, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.date.format", 36, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.display.backlight.mode", 44, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.display.backlight.brightness", 45, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.display.contrast", 46, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.display.invert", 47, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.audio.tones.tonesmode", 40, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.altibaro.profile", 60, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.altibaro.fusedaltidisabled", 62, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.altibaro.stormalarm", 61, STRUCT_U8, 1, Unit::UNKNOWN},
    {"exercise.bikepodcalibcoeff", 128, STRUCT_U16, 2, Unit::U16_COEFF},
    {"exercise.bikepodcalibcoeff2", 130, STRUCT_U16, 2, Unit::U16_COEFF},
    {"exercise.bikepodcalibcoeff3", 132, STRUCT_U16, 2, Unit::U16_COEFF},
    {"exercise.footpodcalibcoeff", 134, STRUCT_U16, 2, Unit::U16_COEFF},
    {"exercise.powerpodautocalib", 136, STRUCT_U8, 1, Unit::UNKNOWN},
    {"exercise.footpodautocalib", 137, STRUCT_U8, 1, Unit::UNKNOWN},
    {"exercise.swimmingstyle.other.classification1", 138, STRUCT_U16, 2, Unit::UNKNOWN},
    {"exercise.swimmingstyle.other.classification2", 140, STRUCT_U16, 2, Unit::UNKNOWN},
    {"exercise.swimmingstyle.other.classification3", 142, STRUCT_U16, 2, Unit::UNKNOWN},
    {"exercise.swimmingstyle.other.classification4", 144, STRUCT_U16, 2, Unit::UNKNOWN},
    {"exercise.swimmingstyle.butterfly.classification1", 146, STRUCT_U16, 2, Unit::UNKNOWN},
    {"exercise.swimmingstyle.butterfly.classification2", 148, STRUCT_U16, 2, Unit::UNKNOWN},
    {"exercise.swimmingstyle.butterfly.classification3", 150, STRUCT_U16, 2, Unit::UNKNOWN},
    {"exercise.swimmingstyle.butterfly.classification4", 152, STRUCT_U16, 2, Unit::UNKNOWN},
    {"exercise.swimmingstyle.back.classification1", 154, STRUCT_U16, 2, Unit::UNKNOWN},
    {"exercise.swimmingstyle.back.classification2", 156, STRUCT_U16, 2, Unit::UNKNOWN},
    {"exercise.swimmingstyle.back.classification3", 158, STRUCT_U16, 2, Unit::UNKNOWN},
    {"exercise.swimmingstyle.back.classification4", 160, STRUCT_U16, 2, Unit::UNKNOWN},
    {"exercise.swimmingstyle.breast.classification1", 162, STRUCT_U16, 2, Unit::UNKNOWN},
    {"exercise.swimmingstyle.breast.classification2", 164, STRUCT_U16, 2, Unit::UNKNOWN},
    {"exercise.swimmingstyle.breast.classification3", 166, STRUCT_U16, 2, Unit::UNKNOWN},
    {"exercise.swimmingstyle.breast.classification4", 168, STRUCT_U16, 2, Unit::UNKNOWN},
    {"exercise.swimmingstyle.free.classification1", 170, STRUCT_U16, 2, Unit::UNKNOWN},
    {"exercise.swimmingstyle.free.classification2", 172, STRUCT_U16, 2, Unit::UNKNOWN},
    {"exercise.swimmingstyle.free.classification3", 174, STRUCT_U16, 2, Unit::UNKNOWN},
    {"exercise.swimmingstyle.free.classification4", 176, STRUCT_U16, 2, Unit::UNKNOWN},
    {"sports.plans.source", 186, STRUCT_U8, 1, Unit::UNKNOWN},
    {"pairing.device01.type", 64, STRUCT_U8, 1, Unit::UNKNOWN},
    {"pairing.device01.id", 68, STRUCT_U32, 4, Unit::UNKNOWN},
    {"pairing.device02.type", 72, STRUCT_U8, 1, Unit::UNKNOWN},
    {"pairing.device02.id", 76, STRUCT_U32, 4, Unit::UNKNOWN},
    {"pairing.device03.type", 80, STRUCT_U8, 1, Unit::UNKNOWN},
    {"pairing.device03.id", 84, STRUCT_U32, 4, Unit::UNKNOWN},
    {"pairing.device04.type", 88, STRUCT_U8, 1, Unit::UNKNOWN},
    {"pairing.device04.id", 92, STRUCT_U32, 4, Unit::UNKNOWN},
    {"pairing.device05.type", 96, STRUCT_U8, 1, Unit::UNKNOWN},
    {"pairing.device05.id", 100, STRUCT_U32, 4, Unit::UNKNOWN},
    {"pairing.device06.type", 104, STRUCT_U8, 1, Unit::UNKNOWN},
    {"pairing.device06.id", 108, STRUCT_U32, 4, Unit::UNKNOWN},
    {"pairing.device07.type", 112, STRUCT_U8, 1, Unit::UNKNOWN},
    {"pairing.device07.id", 116, STRUCT_U32, 4, Unit::UNKNOWN},
    {"pairing.device08.type", 120, STRUCT_U8, 1, Unit::UNKNOWN},
    {"pairing.device08.id", 124, STRUCT_U32, 4, Unit::UNKNOWN},
    {nullptr, 0, STRUCT_END, 0, Unit::UNKNOWN},
};

// 57 rows and the end row.
const StructMap legacy20SettingsMap[58] = {
    {"personal.weight", 48, STRUCT_U16, 2, Unit::TEN_GRAMS},
    {"personal.birthyear", 50, STRUCT_U16, 2, Unit::UNKNOWN},
    {"personal.gender", 55, STRUCT_U8, 1, Unit::UNKNOWN},
    {"personal.activitylevel", 54, STRUCT_U8, 1, Unit::FITNESS_LEVEL},
    {"personal.heartrate.max", 52, STRUCT_U8, 1, Unit::BPM},
    {"personal.heartrate.rest", 53, STRUCT_U8, 1, Unit::BPM},
    {"personal.height", 56, STRUCT_U8, 1, Unit::CENTIMETER},
    {"device.units.mode", 8, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.units.airpressure", 9, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.units.altitude", 10, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.units.distance", 11, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.units.height", 12, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.units.temperature", 13, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.units.verticalspeed", 14, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.units.weight", 15, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.formats.compass", 16, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.formats.heartrate", 17, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.formats.speed", 18, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.formats.positionformat", 19, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.formats.language", 20, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.formats.orientation", 21, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.time.alarm.hour", 26, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.time.alarm.minute", 27, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.time.alarm.active", 28, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.time.timezone", 33, STRUCT_S8, 1, Unit::UNKNOWN},
    {"device.time.daylightsaving", 34, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.time.dualtime.hour", 30, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.time.dualtime.minute", 31, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.time.dualtime.negative", 32, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.time.nogpssync", 24, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.time.format", 25, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.date.format", 36, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.display.backlight.mode", 44, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.display.backlight.brightness", 45, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.display.contrast", 46, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.display.invert", 47, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.audio.tones.tonesmode", 40, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.altibaro.profile", 60, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.altibaro.stormalarm", 61, STRUCT_U8, 1, Unit::UNKNOWN},
    {"exercise.bikepodcalibcoeff", 128, STRUCT_U16, 2, Unit::U16_COEFF},
    {"exercise.footpodcalibcoeff", 130, STRUCT_U16, 2, Unit::U16_COEFF},
    {"pairing.device01.type", 64, STRUCT_U8, 1, Unit::UNKNOWN},
    {"pairing.device01.id", 68, STRUCT_U32, 4, Unit::UNKNOWN},
    {"pairing.device02.type", 72, STRUCT_U8, 1, Unit::UNKNOWN},
    {"pairing.device02.id", 76, STRUCT_U32, 4, Unit::UNKNOWN},
    {"pairing.device03.type", 80, STRUCT_U8, 1, Unit::UNKNOWN},
    {"pairing.device03.id", 84, STRUCT_U32, 4, Unit::UNKNOWN},
    {"pairing.device04.type", 88, STRUCT_U8, 1, Unit::UNKNOWN},
    {"pairing.device04.id", 92, STRUCT_U32, 4, Unit::UNKNOWN},
    {"pairing.device05.type", 96, STRUCT_U8, 1, Unit::UNKNOWN},
    {"pairing.device05.id", 100, STRUCT_U32, 4, Unit::UNKNOWN},
    {"pairing.device06.type", 104, STRUCT_U8, 1, Unit::UNKNOWN},
    {"pairing.device06.id", 108, STRUCT_U32, 4, Unit::UNKNOWN},
    {"pairing.device07.type", 112, STRUCT_U8, 1, Unit::UNKNOWN},
    {"pairing.device07.id", 116, STRUCT_U32, 4, Unit::UNKNOWN},
    {"pairing.device08.type", 120, STRUCT_U8, 1, Unit::UNKNOWN},
    {"pairing.device08.id", 124, STRUCT_U32, 4, Unit::UNKNOWN},
    {nullptr, 0, STRUCT_END, 0, Unit::UNKNOWN},
};

// 56 rows and the end row.
const StructMap legacy18SettingsMap[57] = {
    {"personal.weight", 31, STRUCT_U16, 2, Unit::TEN_GRAMS},
    {"personal.birthyear", 33, STRUCT_U16, 2, Unit::UNKNOWN},
    {"personal.gender", 38, STRUCT_U8, 1, Unit::UNKNOWN},
    {"personal.activitylevel", 37, STRUCT_U8, 1, Unit::FITNESS_LEVEL},
    {"personal.heartrate.max", 35, STRUCT_U8, 1, Unit::BPM},
    {"personal.heartrate.rest", 36, STRUCT_U8, 1, Unit::BPM},
    {"personal.height", 39, STRUCT_U8, 1, Unit::CENTIMETER},
    {"device.units.mode", 1, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.units.airpressure", 2, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.units.altitude", 3, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.units.distance", 4, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.units.height", 5, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.units.temperature", 6, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.units.verticalspeed", 7, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.units.weight", 8, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.formats.compass", 9, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.formats.heartrate", 10, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.formats.speed", 11, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.formats.positionformat", 12, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.formats.language", 13, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.formats.orientation", 14, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.time.alarm.hour", 17, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.time.alarm.minute", 18, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.time.alarm.active", 19, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.time.timezone", 23, STRUCT_S8, 1, Unit::UNKNOWN},
    {"device.time.daylightsaving", 24, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.time.dualtime.hour", 20, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.time.dualtime.minute", 21, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.time.dualtime.negative", 22, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.time.nogpssync", 15, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.time.format", 16, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.date.format", 25, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.display.backlight.mode", 27, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.display.backlight.brightness", 28, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.display.contrast", 29, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.display.invert", 30, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.audio.tones.tonesmode", 26, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.altibaro.profile", 40, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.altibaro.stormalarm", 41, STRUCT_U8, 1, Unit::UNKNOWN},
    {"exercise.bikepodcalibcoeff", 68, STRUCT_U16, 2, Unit::U16_COEFF},
    {"pairing.device01.type", 44, STRUCT_U8, 1, Unit::UNKNOWN},
    {"pairing.device01.id", 45, STRUCT_U16, 2, Unit::UNKNOWN},
    {"pairing.device02.type", 47, STRUCT_U8, 1, Unit::UNKNOWN},
    {"pairing.device02.id", 48, STRUCT_U16, 2, Unit::UNKNOWN},
    {"pairing.device03.type", 50, STRUCT_U8, 1, Unit::UNKNOWN},
    {"pairing.device03.id", 51, STRUCT_U16, 2, Unit::UNKNOWN},
    {"pairing.device04.type", 53, STRUCT_U8, 1, Unit::UNKNOWN},
    {"pairing.device04.id", 54, STRUCT_U16, 2, Unit::UNKNOWN},
    {"pairing.device05.type", 56, STRUCT_U8, 1, Unit::UNKNOWN},
    {"pairing.device05.id", 57, STRUCT_U16, 2, Unit::UNKNOWN},
    {"pairing.device06.type", 59, STRUCT_U8, 1, Unit::UNKNOWN},
    {"pairing.device06.id", 60, STRUCT_U16, 2, Unit::UNKNOWN},
    {"pairing.device07.type", 62, STRUCT_U8, 1, Unit::UNKNOWN},
    {"pairing.device07.id", 63, STRUCT_U16, 2, Unit::UNKNOWN},
    {"pairing.device08.type", 65, STRUCT_U8, 1, Unit::UNKNOWN},
    {"pairing.device08.id", 66, STRUCT_U16, 2, Unit::UNKNOWN},
    {nullptr, 0, STRUCT_END, 0, Unit::UNKNOWN},
};

// 55 rows and the end row.
const StructMap legacy15SettingsMap[56] = {
    {"personal.weight", 30, STRUCT_U16, 2, Unit::TEN_GRAMS},
    {"personal.birthyear", 32, STRUCT_U16, 2, Unit::UNKNOWN},
    {"personal.gender", 37, STRUCT_U8, 1, Unit::UNKNOWN},
    {"personal.activitylevel", 36, STRUCT_U8, 1, Unit::FITNESS_LEVEL},
    {"personal.heartrate.max", 34, STRUCT_U8, 1, Unit::BPM},
    {"personal.heartrate.rest", 35, STRUCT_U8, 1, Unit::BPM},
    {"personal.height", 38, STRUCT_U8, 1, Unit::CENTIMETER},
    {"device.units.mode", 1, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.units.airpressure", 2, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.units.altitude", 3, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.units.distance", 4, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.units.height", 5, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.units.temperature", 6, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.units.verticalspeed", 7, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.units.weight", 8, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.formats.compass", 9, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.formats.heartrate", 10, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.formats.speed", 11, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.formats.positionformat", 12, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.formats.language", 13, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.time.alarm.hour", 16, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.time.alarm.minute", 17, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.time.alarm.active", 18, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.time.timezone", 22, STRUCT_S8, 1, Unit::UNKNOWN},
    {"device.time.daylightsaving", 23, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.time.dualtime.hour", 19, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.time.dualtime.minute", 20, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.time.dualtime.negative", 21, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.time.nogpssync", 14, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.time.format", 15, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.date.format", 24, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.display.backlight.mode", 26, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.display.backlight.brightness", 27, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.display.contrast", 28, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.display.invert", 29, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.audio.tones.tonesmode", 25, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.altibaro.profile", 39, STRUCT_U8, 1, Unit::UNKNOWN},
    {"device.altibaro.stormalarm", 40, STRUCT_U8, 1, Unit::UNKNOWN},
    {"exercise.bikepodcalibcoeff", 67, STRUCT_U16, 2, Unit::U16_COEFF},
    {"pairing.device01.type", 43, STRUCT_U8, 1, Unit::UNKNOWN},
    {"pairing.device01.id", 44, STRUCT_U16, 2, Unit::UNKNOWN},
    {"pairing.device02.type", 46, STRUCT_U8, 1, Unit::UNKNOWN},
    {"pairing.device02.id", 47, STRUCT_U16, 2, Unit::UNKNOWN},
    {"pairing.device03.type", 49, STRUCT_U8, 1, Unit::UNKNOWN},
    {"pairing.device03.id", 50, STRUCT_U16, 2, Unit::UNKNOWN},
    {"pairing.device04.type", 52, STRUCT_U8, 1, Unit::UNKNOWN},
    {"pairing.device04.id", 53, STRUCT_U16, 2, Unit::UNKNOWN},
    {"pairing.device05.type", 55, STRUCT_U8, 1, Unit::UNKNOWN},
    {"pairing.device05.id", 56, STRUCT_U16, 2, Unit::UNKNOWN},
    {"pairing.device06.type", 58, STRUCT_U8, 1, Unit::UNKNOWN},
    {"pairing.device06.id", 59, STRUCT_U16, 2, Unit::UNKNOWN},
    {"pairing.device07.type", 61, STRUCT_U8, 1, Unit::UNKNOWN},
    {"pairing.device07.id", 62, STRUCT_U16, 2, Unit::UNKNOWN},
    {"pairing.device08.type", 64, STRUCT_U8, 1, Unit::UNKNOWN},
    {"pairing.device08.id", 65, STRUCT_U16, 2, Unit::UNKNOWN},
    {nullptr, 0, STRUCT_END, 0, Unit::UNKNOWN},
};

namespace
{

// The row counts match each table's rows before its end row. The current and 2.0 layouts share
// their hand-handled offsets, while 1.8 and 1.5 keep theirs earlier in a shorter record. In each
// layout, the altitude, vertical-speed, contrast and heart-rate offsets are the same ones its map
// uses for those keys. The declination pair sits at two offsets the map leaves out: 4-5, 42-43 or
// 41-42.
const SettingsLayout kLayouts[] = {
    // kind, size, map, rows, declination, contrast, altitude, vertical speed, hr max, hr rest,
    // pairing prefix, contrast check, short pairing ids
    {SettingsSetKind::Current, kSettingsSetSize, ostrelSettingsMap, 85, 4, 46, 10, 14, 52, 53, true, false,
     false},
    {SettingsSetKind::Legacy_2_0, kLegacy20SettingsSetSize, legacy20SettingsMap, 57, 4, 46, 10, 14, 52, 53,
     true, true, false},
    {SettingsSetKind::Legacy_1_8, kLegacy18SettingsSetSize, legacy18SettingsMap, 56, 42, 29, 3, 7, 35, 36,
     false, true, true},
    {SettingsSetKind::Legacy_1_5, kLegacy15SettingsSetSize, legacy15SettingsMap, 55, 41, 28, 3, 7, 34, 35,
     false, true, true},
};

// Slot k (0..2) of the pairing ids in the u32 records: the type that marks the slot's sensor
// class and the prefix its 16-bit id gets.
struct PairingPrefix {
    // The value that the slot's type byte at 64 + 8k must hold for the prefix to be applied.
    std::uint8_t type;
    // ORed into an id below 65536, so it sets the id's upper 16 bits.
    std::uint32_t prefix;
};
// Slot 0 expects type 2, slot 1 type 1 and slot 2 type 3. For example, slot 1 with type 1 and id
// 0x0042 is stored as 0x02030042. Only the first three of the eight pairing slots are covered.
constexpr PairingPrefix kPairingPrefixes[3] = {{2, 0x02040000}, {1, 0x02030000}, {3, 0x020B0000}};

// Matches the eight "pairing.deviceNN.id" keys of the tables, and any other key with that prefix
// and suffix.
bool isPairingId(const char* key)
{
    const std::string_view k(key);
    return k.starts_with("pairing.") && k.ends_with(".id");
}

// Range of a field's raw value.
void fieldRange(const StructMap& row, double& low, double& high)
{
    // Every other type, which in these tables means STRUCT_U32, gets the full u32 range.
    switch (row.type) {
    case STRUCT_U8:
        low = 0, high = 255;
        break;
    case STRUCT_S8:
        low = -128, high = 127;
        break;
    case STRUCT_U16:
        low = 0, high = 65535;
        break;
    default:
        low = 0, high = 4294967295.0;
        break;
    }
}

} // namespace

// The first row with a matching kind wins. A kind not in the table falls back to the current
// layout.
const SettingsLayout& settingsLayout(SettingsSetKind kind)
{
    for (const SettingsLayout& layout : kLayouts)
        if (layout.kind == kind)
            return layout;
    return kLayouts[0];
}

// Direction 0 means no declination, whatever the angle. Direction 1 gives a negative value and any
// other direction a positive one. The angle counts half degrees, computed in integers before the
// division: angle 25 gives 25 * 5 = 125, then 125 / 10.0 = 12.5 degrees.
double decodeDeclination(std::uint8_t direction, std::uint8_t angle)
{
    if (direction == 0)
        return 0;
    const double degrees = angle * 5 / 10.0;
    return direction == 1 ? -degrees : degrees;
}

// Rounds the magnitude to the nearest half degree, with halves rounded up. False leaves `angle`
// unchanged; a non-finite input also leaves `direction` unchanged.
bool encodeDeclination(double degrees, std::uint8_t& direction, std::uint8_t& angle)
{
    if (!std::isfinite(degrees))
        return false;
    double d = degrees;
    if (d < 0) {
        direction = 1;
        d = -d;
    } else {
        // A value from 0 up to but not including 1 gets direction 0, which decodeDeclination reads
        // as 0 whatever the angle holds. So 0.7 encodes as direction 0, angle 1.
        direction = std::trunc(d) != 0 ? 2 : 0;
    }
    // trunc((10d + 2.5) / 5) equals trunc(2d + 0.5). For 12.3 degrees, 125.5 / 5 = 25.1 gives 25,
    // which is 12.5 degrees. For 12.2 degrees, 124.5 / 5 = 24.9 gives 24, which is 12.0 degrees.
    const double halves = std::trunc((d * 10 + 2.5) / 5);
    // The angle is a single byte, so magnitudes from 127.75 degrees up are refused.
    if (halves > 255)
        return false;
    angle = static_cast<std::uint8_t>(halves);
    return true;
}

boost::property_tree::ptree settingsToTree(const SettingsLayout& layout, std::span<const std::uint8_t> record)
{
    const Util::ByteReader reader(record);
    // Serves only as a length check before the raw indexing below; its result is discarded.
    reader.bytesAt(0, layout.size);
    // Only the layout's first `size` bytes go through the map. Longer records are accepted, and
    // their extra bytes are ignored.
    boost::property_tree::ptree tree = Serialization::StructToTree(layout.map, record.first(layout.size));
    const std::uint8_t direction = record[layout.declinationDirection];
    const std::uint8_t angle = record[layout.declinationDirection + 1];
    const std::uint8_t contrast = record[layout.contrast];
    const double degrees = decodeDeclination(direction, angle);
    DBG_DEBUG("OstrelDevice loadSettings: Declination direction: %d, angle: %d, float angle: %f", direction,
              angle, degrees);
    DBG_DEBUG("OstrelDevice loadSettings: contrast: %d", contrast);
    // Only the legacy layouts check contrast. There, an out-of-range byte is dropped from the tree
    // instead of being passed on.
    if (layout.contrastCheck && (contrast < kContrastMin || contrast > kContrastMax)) {
        DBG_ERROR("OstrelDevice loadSetting: Got invalid contrast %d from device", contrast);
        if (auto display = tree.get_child_optional("device.display"))
            display->erase("contrast");
    }
    // The tree holds the declination in radians: 12.5 degrees becomes about 0.21817.
    tree.put("device.declination", formatNumber(degrees * std::numbers::pi / 180));
    if (layout.kind != SettingsSetKind::Legacy_1_5)
        DBG_DEBUG("OstrelDevice loadSettings: rest hr %d, max hr %d", record[layout.heartRateRest],
                  record[layout.heartRateMax]);
    return tree;
}

bool treeToSettings(const SettingsLayout& layout, const boost::property_tree::ptree& settings,
                    std::span<std::uint8_t> record)
{
    // A record that is too short is refused before any byte is touched.
    if (record.size() < layout.size)
        throw Util::ByteRangeError("OstrelSettings: the record has " + std::to_string(record.size()) +
                                   " bytes, its layout needs " + std::to_string(layout.size));
    std::span<std::uint8_t> set = record.first(layout.size);
    // Bytes the map leaves out end up 0. A false return below leaves these bytes zeroed.
    std::fill(set.begin(), set.end(), std::uint8_t{0});

    // Every value must fit its field: the record walk would keep only its low bits.
    boost::property_tree::ptree values = settings;
    // The loop only checks values and puts substitutes into `values`. The record itself is written
    // once, by TreeToStruct, after every row has passed. A missing or unreadable key counts as 0.
    for (const StructMap* row = layout.map; row->key; ++row) {
        const double tree = readNumber(settings, row->key).value_or(0);
        // Converts the tree's value into the field's raw unit, so the range check runs on what the
        // record would store.
        const double raw = Unit::Convert(row->unit, Unit::InternalTypeForUnit(row->unit), tree);
        // Applies only to the 1.8 and 1.5 layouts, whose ids are u16. An id of up to 32 bits is
        // accepted, and only its low 16 bits are kept: 0x02041234 is stored as 0x1234.
        if (layout.shortPairingIds && isPairingId(row->key)) {
            long long id = 0;
            if (!roundInto(raw, 0, 4294967295.0, id)) {
                DBG_ERROR("OstrelDevice saveSettings: %s of %s does not fit the device", row->key,
                          formatNumber(tree).c_str());
                return false;
            }
            values.put(row->key, std::to_string(id & 0xFFFF));
            continue;
        }
        // The vertical speed unit is overwritten below whatever the tree says.
        if (row->offset == layout.verticalSpeedUnit) {
            // A placeholder that passes the record walk; the final step copies the altitude unit
            // over it.
            values.put(row->key, "0");
            continue;
        }
        double low = 0;
        double high = 0;
        fieldRange(*row, low, high);
        long long value = 0;
        // A legacy watch's contrast outside its range is corrected below, never refused.
        if (layout.contrastCheck && row->offset == layout.contrast && !roundInto(raw, low, high, value)) {
            // The placeholder 0 then goes through the contrast range check near the end, like any
            // other stored contrast byte.
            values.put(row->key, "0");
            continue;
        }
        // Any other value that cannot be rounded into its field's range refuses the whole record.
        if (!roundInto(raw, low, high, value)) {
            DBG_ERROR("OstrelDevice saveSettings: %s of %s does not fit the device", row->key,
                      formatNumber(tree).c_str());
            return false;
        }
    }
    Serialization::TreeToStruct(layout.map, set, values);

    // Applies to the current and 2.0 layouts. An id is prefixed only when its slot's type matches
    // and the id is between 1 and 65535; ids of 0 or at least 65536 stay as written. The four
    // little-endian bytes replace the id in place.
    if (layout.pairingPrefix) {
        for (std::size_t k = 0; k < 3; ++k) {
            const std::size_t typeOffset = 64 + 8 * k;
            const std::size_t idOffset = 68 + 8 * k;
            Util::ByteReader reader(set);
            const std::uint32_t id = reader.peekAt<std::uint32_t>(idOffset, Util::Endian::Little);
            if (set[typeOffset] == kPairingPrefixes[k].type && id != 0 && id < 65536) {
                Util::ByteWriter writer;
                writer.u32le(id | kPairingPrefixes[k].prefix);
                std::copy(writer.buffer().begin(), writer.buffer().end(), set.begin() + idOffset);
            }
        }
    }

    // Required: a missing key throws the tree's ptree_bad_path.
    const std::string declination = settings.get<std::string>("device.declination");
    // A declination present but not a number throws with its text, just as the tree's own
    // get<double> would.
    const std::optional<double> parsed = readNumber(settings, "device.declination");
    if (!parsed)
        throw boost::property_tree::ptree_bad_data("conversion of data to type \"double\" failed",
                                                   declination);
    const double radians = *parsed;
    std::uint8_t direction = 0;
    std::uint8_t angle = 0;
    // The tree's radians are converted to degrees first. For example, 0.21817 radians gives 12.5
    // degrees, which encodes as direction 2, angle 25.
    if (!encodeDeclination(radians * 180 / std::numbers::pi, direction, angle)) {
        DBG_ERROR("OstrelDevice saveSettings: declination %s does not fit the device",
                  formatNumber(radians).c_str());
        return false;
    }
    // Written as raw bytes after TreeToStruct, at offsets none of the tables map.
    set[layout.declinationDirection] = direction;
    set[layout.declinationDirection + 1] = angle;
    DBG_DEBUG("OstrelDevice saveSettings: Declination direction: %d, angle: %d", direction, angle);
    DBG_DEBUG("OstrelDevice saveSettings: contrast: %d", set[layout.contrast]);
    // This also catches the 0 placeholder put in for an out-of-range contrast, when that value
    // falls outside the limits.
    if (layout.contrastCheck &&
        (set[layout.contrast] < kContrastMin || set[layout.contrast] > kContrastMax)) {
        set[layout.contrast] = kContrastDefault;
        DBG_ERROR("OstrelDevice saveSettings: contrast corrected to: %d", kContrastDefault);
    }
    if (layout.kind != SettingsSetKind::Legacy_1_5)
        DBG_DEBUG("OstrelDevice saveSettings: rest hr %d, max hr %d", set[layout.heartRateRest],
                  set[layout.heartRateMax]);
    // Logging only: the current layout's six swimming-style blocks of four u16 values at 138 + 8i.
    if (layout.kind == SettingsSetKind::Current) {
        const Util::ByteReader reader(set);
        for (std::size_t i = 0; i < 6; ++i) {
            std::string line = "swimming style " + std::to_string(i) + " calib params: ";
            for (std::size_t n = 0; n < 4; ++n)
                line +=
                    std::to_string(reader.peekAt<std::uint16_t>(138 + 8 * i + 2 * n, Util::Endian::Little)) +
                    " ";
            DBG_DEBUG("OstrelDevice saveSettings: %s", line.c_str());
        }
    }
    // Last step: the vertical-speed unit always takes the altitude unit's byte, replacing the
    // placeholder. In the current layout, byte 14 gets byte 10's value.
    set[layout.verticalSpeedUnit] = set[layout.altitudeUnit];
    return true;
}

} // namespace Ostrel
} // namespace Duraridev
