// GPS records of the exercise log and the location decoder of the shot and catch marks.
#include "Device/Logging/PMEM/PMemExerciseParser.h"
#include "Device/Logging/PMEM/PMemTables.h"

#include "Common/ByteReader.h"
#include "Common/DateTime.h"
#include "Common/StringConv.h"
#include "Common/UnitConv.h"
#include "Common/debug.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdio>
#include <cstring>

namespace pt = boost::posix_time;
using boost::property_tree::ptree;

namespace Logging
{

using namespace PMEM;

namespace
{

// Satellite slot, 4 bytes: u8 SV, u16 state, u8 SNR.
constexpr StructMap kLoggedGpsSatelliteDataMap[] = {
    {"SV", 0, kU8, 1, Unit::UNKNOWN},
    {"State", 1, kU16, 2, Unit::UNKNOWN},
    {"SNR", 3, kU8, 1, Unit::UNKNOWN},
};

// GPS test record, 13 bytes.
constexpr StructMap kLoggedGpsTestDataMap[] = {
    {"GPSSpeedOverGround", 0, kU16, 2, Unit::CM_PER_SEC},
    {"NumberOfSatellites", 2, kU8, 1, Unit::UNKNOWN},
    {"GpsHDOP", 3, kU8, 1, Unit::UNKNOWN},
    {"GpsVDOP", 4, kU8, 1, Unit::UNKNOWN},
    {"EHPE", 5, kU32, 4, Unit::CENTIMETER},
    {"EVPE", 9, kU32, 4, Unit::CENTIMETER},
};
// Size of the test record: the last field, EVPE, starts at byte 9 and is 4 bytes wide, so 9 + 4 =
// 13.
constexpr unsigned kGpsTestSize = 13;
// Size of the user record: 4 + 4 + 4 + 2 + 2 + 1 = 17 bytes, as laid out in the comment above
// processEpisodicGPS.
constexpr unsigned kGpsUserSize = 17;

// Field offsets of the 82-byte fix record.
enum FixField : std::size_t {
    // Byte offsets into the fix record, read and written little-endian through fixGet and fixSet.
    // The twelve 4-byte satellite slots start at kSlots, so 34 + 12 × 4 = 82 bytes.
    kNavValid = 0,
    kNavType = 2,
    kYear = 4,
    kMonth = 6,
    kDay = 7,
    kHour = 8,
    kMinute = 9,
    kMillis = 10,
    kLatitude = 12,
    kLongitude = 16,
    kAltitude = 20,
    kSpeed = 24,
    kHeading = 26,
    kEhpe = 28,
    kSatellites = 32,
    kHdop = 33,
    kSlots = 34,
};

// Reads a T little-endian at offset through a fresh ByteReader over the whole fix record.
template <typename T> T fixGet(const std::array<uint8_t, kGpsFixSize>& fix, std::size_t offset)
{
    return Util::ByteReader(fix.data(), fix.size()).peekAt<T>(offset, Util::Endian::Little);
}

// Serialises value little-endian through a ByteWriter and copies its sizeof(T) bytes over the fix
// at offset. memcpy does no bounds check, so offset + sizeof(T) must stay within kGpsFixSize.
template <typename T> void fixSet(std::array<uint8_t, kGpsFixSize>& fix, std::size_t offset, T value)
{
    Util::ByteWriter w;
    w.write<T>(value, Util::Endian::Little);
    std::memcpy(fix.data() + offset, w.buffer().data(), sizeof(T));
}

// Turns a coordinate in degrees × 1e7 into radians, e.g. 600000000 → 60° → about 1.047 rad.
double degE7ToRad(int32_t v)
{
    return Unit::Convert(Unit::RADIAN, Unit::DEGREE_E7, static_cast<double>(v));
}

// The low three bits pick the base text from navSolutionTable. Then every navBitTable row whose
// masked bits equal its value appends its text, in table order, so several rows can add to one
// explanation.
std::string navTypeExplanation(uint16_t navType)
{
    std::string text = navSolutionTable()[navType & 7];
    for (const NavBitRow& row : navBitTable())
        if ((navType & row.mask) == row.value)
            text += row.text;
    return text;
}

} // namespace

std::span<const StructMap> loggedGpsSatelliteDataMap()
{
    return kLoggedGpsSatelliteDataMap;
}
std::span<const StructMap> loggedGpsTestDataMap()
{
    return kLoggedGpsTestDataMap;
}

// GPS user record, 17 bytes: u32 fix time offset (ms), s32 latitude, s32 longitude
// (degrees x 1e7), s16 altitude (m), u16 heading (degrees x 100), u8 EHPE.
void PMemExerciseParser::processEpisodicGPS(const unsigned char* payload, unsigned size)
{
    // The payload is cut to 17 bytes and zero-padded when shorter, so the reads below stay inside
    // rec. With size 10, for example, bytes 10–16 are zero, and altitude, heading and EHPE read as
    // 0.
    const auto rec = zeroPadded(payload, size < kGpsUserSize ? size : kGpsUserSize, kGpsUserSize);
    Util::ByteReader r(rec.data(), rec.size());
    const char* fn = "processEpisodicGPS";
    ptree sample;
    // The offset stays raw here. When a GPS shift was computed, finalize turns it into "Time" by
    // subtracting the shift and erases this key; otherwise it remains.
    sample.put("GPSTimeOffset", r.u32le());
    const int32_t latRaw = r.i32le();
    const int32_t lonRaw = r.i32le();
    // The scaled degrees serve only the range check; the stored values are converted from the raw
    // integers.
    const double lat = latRaw * 1e-7;
    const double lon = lonRaw * 1e-7;
    // One bad coordinate drops both. For example, latRaw 910000000 gives 91.0°, and neither
    // Latitude nor Longitude is written.
    if (lat > 90 || lat < -90 || lon > 180 || lon < -180) {
        DBG_ERROR("[%s] PMemExerciseParser::%s: gps lat/lon is outside of limits (%f %f)", mName.c_str(), fn,
                  lat, lon);
    } else {
        sample.put("Latitude", degE7ToRad(latRaw));
        sample.put("Longitude", degE7ToRad(lonRaw));
    }
    // Signed 16-bit metres; values outside −1000 to 10000 are left out of the sample.
    const double altitude = r.i16le();
    if (altitude < -1000 || altitude > 10000)
        DBG_ERROR("[%s] PMemExerciseParser:::%s: gps altitude is outside of limits (%f)", mName.c_str(), fn,
                  altitude);
    else
        sample.put("GPSAltitude", altitude);
    // Hundredths of a degree: raw 36000 gives 360° and is kept as 2π rad, while 36001 gives
    // 360.01° and is dropped.
    const double heading = r.u16le() * 0.01;
    if (heading > 360)
        DBG_ERROR("[%s] PMemExerciseParser::%s: GPS heading outsied of limits (%f)", mName.c_str(), fn,
                  heading);
    else
        sample.put("GPSHeading", Unit::Convert(Unit::RADIAN, Unit::DEGREE, heading));
    // Stored as read, unscaled, unlike the fix records, which divide EHPE by 100.
    sample.put("EHPE", static_cast<unsigned>(r.u8()));
    // Once a fix record has set the fix reference, user records are still decoded but their sample
    // is discarded.
    if (!mHasFixRef)
        appendSample(std::move(sample));
}

void PMemExerciseParser::processEpisodicGpsData(unsigned id, unsigned timestamp, const unsigned char* payload,
                                                unsigned size)
{
    const char* fn = "processEpisodicGpsData";
    // Any id other than 15, 16 or 17 returns before mLastFix or mLastBaseFix change.
    const char* sampleType = id == 15 ? "gps-base" : id == 16 ? "gps-small" : id == 17 ? "gps-tiny" : nullptr;
    if (!sampleType) {
        DBG_ERROR("[%s] PMemExerciseParser::%s: invalid id %d", mName.c_str(), fn, static_cast<int>(id));
        return;
    }
    std::array<uint8_t, kGpsFixSize> fix{};
    if (id == 15) {
        // Cleared first so that a short payload leaves zeros, not bytes of the previous base fix,
        // in the tail. This record becomes the anchor for later small deltas.
        mLastBaseFix.fill(0);
        std::memcpy(mLastBaseFix.data(), payload, size < kGpsFixSize ? size : kGpsFixSize);
        fix = mLastBaseFix;
    } else if (id == 16) {
        // Small delta, 8 bytes: s16 latitude and longitude deltas (degrees x 1e6), u16 ms within
        // the minute, u8 EHPE (m), u8 satellites.
        const auto d = zeroPadded(payload, size, 8);
        Util::ByteReader r(d.data(), d.size());
        // Small deltas apply to the last base fix, not to the last fix, so consecutive small
        // deltas do not accumulate. Each is relative to the same base.
        fix = mLastBaseFix;
        // × 10 turns 1e6-degree units into the fix's 1e7 units: a delta of 150 becomes 1500, which
        // is 0.00015°.
        const int32_t dLat = 10 * static_cast<int32_t>(r.i16le());
        const int32_t dLon = 10 * static_cast<int32_t>(r.i16le());
        // The sum is done in uint32, so a result beyond the int32 range wraps modulo 2^32 instead
        // of being signed overflow, and is then cast back.
        fixSet<int32_t>(fix, kLatitude,
                        static_cast<int32_t>(static_cast<uint32_t>(fixGet<int32_t>(fix, kLatitude)) +
                                             static_cast<uint32_t>(dLat)));
        fixSet<int32_t>(fix, kLongitude,
                        static_cast<int32_t>(static_cast<uint32_t>(fixGet<int32_t>(fix, kLongitude)) +
                                             static_cast<uint32_t>(dLon)));
        // Only the milliseconds within the minute are replaced. The date, hour and minute stay
        // those of the base fix.
        fixSet<uint16_t>(fix, kMillis, r.u16le());
        // Whole metres become centimetres here, so the division by 100 below gives them back: 7 →
        // 700 → 7.0.
        fixSet<uint32_t>(fix, kEhpe, 100u * r.u8());
        fixSet<uint8_t>(fix, kSatellites, r.u8());
    } else {
        // Tiny delta, 3 bytes: s8 latitude and longitude deltas (degrees x 1e6), u8 second
        // within the minute in its low six bits.
        const auto d = zeroPadded(payload, size, 3);
        Util::ByteReader r(d.data(), d.size());
        // Tiny deltas apply to mLastFix, whatever kind of record produced it, so a run of tiny
        // deltas accumulates.
        fix = mLastFix;
        const int32_t dLat = 10 * static_cast<int32_t>(r.i8());
        const int32_t dLon = 10 * static_cast<int32_t>(r.i8());
        fixSet<int32_t>(fix, kLatitude,
                        static_cast<int32_t>(static_cast<uint32_t>(fixGet<int32_t>(fix, kLatitude)) +
                                             static_cast<uint32_t>(dLat)));
        fixSet<int32_t>(fix, kLongitude,
                        static_cast<int32_t>(static_cast<uint32_t>(fixGet<int32_t>(fix, kLongitude)) +
                                             static_cast<uint32_t>(dLon)));
        // Seconds sit in the low six bits: byte 0x4A gives 10, which becomes 10000 ms. The most it
        // can reach is 63 → 63000 ms.
        fixSet<uint16_t>(fix, kMillis, static_cast<uint16_t>(1000u * (r.u8() & 63u)));
        // EHPE is capped at 700 cm, which shows as 7.0 below.
        if (fixGet<uint32_t>(fix, kEhpe) > 700)
            fixSet<uint32_t>(fix, kEhpe, 700);
    }
    // Every decoded fix of any kind becomes the base for a later tiny delta.
    mLastFix = fix;

    ptree sample;
    if (id == 15) {
        // Only base records report navigation fields, satellites, altitude, heading, speed and
        // HDOP.
        const uint16_t navType = fixGet<uint16_t>(fix, kNavType);
        sample.add("NavType", Util::HexToString(navType));
        sample.add("NavValid", fixGet<uint16_t>(fix, kNavValid) == 0 ? "validated" : "not validated");
        sample.add("NavTypeExplanation", navTypeExplanation(navType));
        // Twelve 4-byte slots starting at byte 34; each becomes SV, State and SNR through the
        // satellite map.
        for (std::size_t slot = 0; slot < 12; ++slot) {
            ptree sat = structToTree(kLoggedGpsSatelliteDataMap, {fix.data() + kSlots + 4 * slot, 4});
            const unsigned state = sat.get<unsigned>("State", 0);
            // Bits 0x20 and 0x80 become flags, and the raw state is kept as hex text before
            // "State" is erased. 0xa0 gives "State 0xa0" with both flags true; a state of 0 prints
            // as "State 0", since %#x adds no prefix to zero.
            sat.add("CodeLocked", (state & 0x20) ? "true" : "false");
            sat.add("Ephemeris", (state & 0x80) ? "true" : "false");
            char custom[32];
            std::snprintf(custom, sizeof custom, "State %#x", state);
            sat.add("Custom", custom);
            sat.erase("State");
            sample.add_child("Satellites.Satellite", sat);
        }
        // Centimetres become metres and are kept in the same −1000 to 10000 range as in user
        // records.
        const double altitude = fixGet<int32_t>(fix, kAltitude) / 100.0;
        if (altitude >= -1000 && altitude <= 10000)
            sample.put("GPSAltitude", altitude);
        const uint16_t heading = fixGet<uint16_t>(fix, kHeading);
        if (heading <= 36000)
            sample.put("GPSHeading", Unit::Convert(Unit::RADIAN, Unit::DEGREE, heading * 0.01));
        // cm/s become m/s.
        sample.put("GPSSpeed", Unit::Convert(Unit::METER_PER_SEC, Unit::CM_PER_SEC,
                                             static_cast<double>(fixGet<uint16_t>(fix, kSpeed))));
        // Raw HDOP is divided by 5: 7 → 1.4.
        sample.put("GpsHDOP", fixGet<uint8_t>(fix, kHdop) / 5.0);
    }
    // Tiny records carry a satellite count copied from mLastFix but do not report it.
    if (id == 15 || id == 16)
        sample.add("NumberOfSatellites", static_cast<unsigned>(fixGet<uint8_t>(fix, kSatellites)));
    sample.put("Latitude", degE7ToRad(fixGet<int32_t>(fix, kLatitude)));
    sample.put("Longitude", degE7ToRad(fixGet<int32_t>(fix, kLongitude)));
    sample.put("EHPE", fixGet<uint32_t>(fix, kEhpe) / 100.0);
    const double t = eventTime(timestamp);
    sample.add("Time", t);

    // For delta records the date, hour and minute come from the fix they were applied to.
    const Date date{fixGet<uint16_t>(fix, kYear), fixGet<uint8_t>(fix, kMonth), fixGet<uint8_t>(fix, kDay)};
    const unsigned hour = fixGet<uint8_t>(fix, kHour);
    const unsigned minute = fixGet<uint8_t>(fix, kMinute);
    const unsigned millis = fixGet<uint16_t>(fix, kMillis);
    try {
        // Seconds come only from the milliseconds, which may pass 59999. Tiny second 63 gives
        // 63000 ms, so the instant rolls into the next minute plus 3 s.
        const pt::ptime instant = Util::DeviceTimeToTime(date, TimeHMS{static_cast<uint8_t>(hour),
                                                                       static_cast<uint8_t>(minute), 0}) +
                                  pt::milliseconds(millis);
        sample.put("UTC", Util::TimeToString(instant, true) + "Z");
        // The first fix with a valid UTC becomes the fix reference. finalize then gives a UTC to
        // samples with a time but no latitude through putFixRefUtc.
        if (!mHasFixRef) {
            mFixRefUtc = instant;
            mFixRefTime = t;
            mHasFixRef = true;
        }
    } catch (const std::exception&) {
        // With an impossible date the sample is still appended, only without "UTC", and no fix
        // reference is set from it.
        DBG_ERROR("[%s] PMemExerciseParser::%s: invalid UTC timestamp %d-%d-%d %d:%d:%d(ms)", mName.c_str(),
                  fn, date.year, date.month, date.day, hour, minute, millis);
    }
    sample.put("SampleType", sampleType);
    appendSample(std::move(sample));
}

void PMemExerciseParser::processEpisodicGPSTestData(unsigned timestamp, const unsigned char* payload,
                                                    unsigned size)
{
    // Cut to 13 bytes or zero-padded to 13 bytes, so every mapped field reads inside rec.
    const auto rec = zeroPadded(payload, size < kGpsTestSize ? size : kGpsTestSize, kGpsTestSize);
    ptree sample = structToTree(kLoggedGpsTestDataMap, rec);
    // Raw DOP values are divided by 5 and stored as doubles.
    sample.put("GpsHDOP", sample.get<double>("GpsHDOP", 0.0) / 5);
    sample.put("GpsVDOP", sample.get<double>("GpsVDOP", 0.0) / 5);
    sample.add("Time", eventTime(timestamp));
    appendSample(std::move(sample));
}

void PMemExerciseParser::processEpisodicRawGpsData(unsigned timestamp, const unsigned char* payload,
                                                   unsigned size)
{
    // An empty payload is rejected because the type byte at payload[0] is read below.
    if (size == 0) {
        DBG_ERROR("[%s] PMemExerciseParser::%s: invalid data size %d", mName.c_str(),
                  "processEpisodicRawGpsData", size);
        return;
    }
    ptree sample;
    sample.add("GPSRawMessageType", static_cast<unsigned>(payload[0]));
    sample.add("GPSRawMessage", Util::BufferToHexString(payload, size));
    // Type 41 fields are read big-endian at bytes 1, 3 and 40, unlike the little-endian records
    // elsewhere. 42 bytes are needed for the 16-bit value at byte 40.
    if (payload[0] == 41) {
        if (size >= 42) {
            const Util::ByteReader r(payload, size);
            sample.add("GPSRawNavValid", r.peekAt<uint16_t>(1, Util::Endian::Big));
            sample.add("GPSRawNavType", r.peekAt<uint16_t>(3, Util::Endian::Big));
            sample.add("GPSRawSpeedOverGround", r.peekAt<uint16_t>(40, Util::Endian::Big));
        } else {
            DBG_DEBUG("[%s] PMemExerciseParser::%s: raw message of type 41 too short (%u bytes)",
                      mName.c_str(), "processEpisodicRawGpsData", size);
        }
    }
    sample.add("Time", eventTime(timestamp));
    appendSample(std::move(sample));
}

// The record is discarded; only an error is logged.
void PMemExerciseParser::processEpisodicGPSDebugData(unsigned, const unsigned char*, unsigned)
{
    DBG_ERROR("[%s] PMemExerciseParser::%s: Old debugging output formatting removed", mName.c_str(),
              "processEpisodicGPSDebugData");
}

// Location pair, 8 bytes: latitude in bytes 0-3, longitude in 4-7, typed by the descriptor.
void PMemExerciseParser::parseEpisodicLocation(const ptree* descriptor, const unsigned char* location,
                                               ptree& target)
{
    const char* fn = "parseEpisodicLocation";
    // Each missing node below logs and returns, leaving target untouched.
    if (!descriptor) {
        DBG_ERROR("[%s] PMemExerciseParser::%s: pTreeDescriptor is NULL", mName.c_str(), fn);
        return;
    }
    const std::string name = descriptor->get<std::string>("name", "");
    const auto loc = descriptor->get_child_optional("location");
    if (!loc) {
        DBG_ERROR("[%s] PMemExerciseParser::%s: did not get location for %s", mName.c_str(), fn,
                  name.c_str());
        return;
    }
    const auto lat = loc->get_child_optional("latitude");
    if (!lat) {
        DBG_ERROR("[%s] PMemExerciseParser::%s: did not get latitude for %s", mName.c_str(), fn,
                  name.c_str());
        return;
    }
    const auto lon = loc->get_child_optional("longitude");
    if (!lon) {
        DBG_ERROR("[%s] PMemExerciseParser::%s: did not get longitude for %s", mName.c_str(), fn,
                  name.c_str());
        return;
    }
    const auto latValue = lat->get_child_optional("value");
    if (!latValue) {
        DBG_ERROR("[%s] PMemExerciseParser::%s: did not get latitude value for %s", mName.c_str(), fn,
                  name.c_str());
        return;
    }
    const auto lonValue = lon->get_child_optional("value");
    if (!lonValue) {
        DBG_ERROR("[%s] PMemExerciseParser::%s: did not get longitude value for %s", mName.c_str(), fn,
                  name.c_str());
        return;
    }
    // get without a default throws when "type" is missing, unlike the optional lookups above.
    const std::string latType = lat->get<std::string>("type");
    const std::string lonType = lon->get<std::string>("type");
    // The caller must supply at least 8 bytes at location.
    const Util::ByteReader r(location, 8);

    // Returns false to abandon the whole location; true means out holds the unscaled value.
    auto decode = [&](const char* which, const std::string& type, const ptree& value, std::size_t offset,
                      double& out) -> bool {
        // Each coordinate occupies 4 bytes, so these widths are refused. Any type not listed here
        // nor handled below decodes as 0 and is accepted.
        const std::pair<const char*, int> wrongSize[] = {
            {"uint8", 1}, {"uint16", 2}, {"int8", 1}, {"int16", 2}, {"double", 8}};
        for (const auto& [t, width] : wrongSize) {
            if (type == t) {
                DBG_ERROR("PMem: Data type %s has invalid type/size (%s (%d), size should be %d)", which,
                          type.c_str(), width, 4);
                return false;
            }
        }
        const uint32_t bits = r.peekAt<uint32_t>(offset, Util::Endian::Little);
        // "ignoreif" is compared with the value in its own type, before scaling. A match drops the
        // whole location.
        const auto ignore = value.get_child_optional("ignoreif");
        bool ignored = false;
        if (type == "uint32") {
            out = bits;
            ignored = ignore && ignore->get_value<uint32_t>() == bits;
        } else if (type == "int32") {
            const int32_t v = r.peekAt<int32_t>(offset, Util::Endian::Little);
            out = v;
            ignored = ignore && ignore->get_value<int32_t>() == v;
        } else if (type == "float") {
            const float v = r.peekAt<float>(offset, Util::Endian::Little);
            out = v;
            ignored = ignore && ignore->get_value<float>() == v;
        } else {
            out = 0;
        }
        if (ignored) {
            DBG_DEBUG("PMem: Data type %s has ignore value (%u)", which, bits);
            return false;
        }
        return true;
    };
    double latitude = 0;
    double longitude = 0;
    if (!decode("latitude", latType, *latValue, 0, latitude))
        return;
    if (!decode("longitude", lonType, *lonValue, 4, longitude))
        return;
    // The scale, 1 by default, applies after the ignore check, so limits are judged on the scaled
    // value.
    latitude *= latValue->get<double>("scale", 1.0);
    longitude *= lonValue->get<double>("scale", 1.0);
    auto checkLimits = [&](const ptree& value, double v) {
        if (auto min = value.get_optional<double>("limit.min"); min && v < *min) {
            DBG_ERROR("[%s] PMemExerciseParser::%s: value %s is outside unit type min limit (actual: %f, "
                      "limit: %f)",
                      mName.c_str(), fn, name.c_str(), v, *min);
            return false;
        }
        if (auto max = value.get_optional<double>("limit.max"); max && v > *max) {
            DBG_ERROR("[%s] PMemExerciseParser::%s: value %s is outside unit type max limit (actual: %f, "
                      "limit: %f)",
                      mName.c_str(), fn, name.c_str(), v, *max);
            return false;
        }
        return true;
    };
    if (!checkLimits(*latValue, latitude) || !checkLimits(*lonValue, longitude))
        return;
    // Only when both units are "degrees" is anything written, converted to radians; otherwise
    // target stays unchanged.
    if (latValue->get<std::string>("unit", "") == "degrees" &&
        lonValue->get<std::string>("unit", "") == "degrees") {
        target.put("Location.Latitude", Unit::Convert(Unit::RADIAN, Unit::DEGREE, latitude));
        target.put("Location.Longitude", Unit::Convert(Unit::RADIAN, Unit::DEGREE, longitude));
    }
}

} // namespace Logging
