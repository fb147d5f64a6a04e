// The settings records against their byte tables, and the settings load and save through a fake
// watch.
#include "Common/Exceptions.h"
#include "Device/Kestiva/Ostrel/OstrelSettingsSet.h"
#include "Device/Kestiva/Ostrel/OstrelSettingsStore.h"
#include "tests/Device/Kestiva/Ostrel/OstrelFakeLink.h"
#include "tests/TestSupport.h"

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <set>
#include <vector>

using namespace Duraridev::Ostrel;
using boost::property_tree::ptree;

namespace
{

using Bytes = std::vector<std::uint8_t>;

// Counts rows up to the terminating row whose key is null; the table test compares this walk with
// layout.rows so the two counts cannot drift apart.
std::size_t rowCount(const Duraridev::Serialization::StructMap* map)
{
    std::size_t n = 0;
    while (map[n].key)
        ++n;
    return n;
}

// A record whose every byte is distinct from its neighbours, with the declination bytes set.
Bytes patterned(std::size_t size, std::size_t declination, std::uint8_t direction, std::uint8_t angle)
{
    // Byte i holds (i*7+3) mod 256, so neighbouring bytes differ by 7 and a value read from or
    // written to the wrong offset shows up: bytes 0, 1, 2 hold 3, 10, 17. The caller's direction
    // and angle then replace the two declination bytes.
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i)
        b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    b[declination] = direction;
    b[declination + 1] = angle;
    return b;
}

// Bytes covered by a table's rows.
std::set<std::size_t> mappedBytes(const SettingsLayout& layout)
{
    std::set<std::size_t> bytes;
    // Expands each row, up to the null-key terminator, into every byte from offset to
    // offset+size-1, so a two-byte row at 48 adds 48 and 49.
    for (const auto* row = layout.map; row->key; ++row)
        for (std::size_t i = 0; i < row->size; ++i)
            bytes.insert(row->offset + i);
    return bytes;
}

// Builds a tree holding only device.declination, in radians, which every save needs; each test
// puts its other keys on top.
ptree withDeclination(double radians)
{
    ptree settings;
    settings.put("device.declination", radians);
    return settings;
}

// Converts a tree into a block of the record's size; ok, when given, receives whether every value
// fitted its field.
Bytes save(SettingsSetKind kind, const ptree& settings, bool* ok = nullptr)
{
    const SettingsLayout& layout = settingsLayout(kind);
    // The block is prefilled with 0xEE so a byte the converter leaves alone stays distinguishable;
    // the round trip expects every unmapped byte to come back 0.
    Bytes out(layout.size, 0xEE);
    const bool converted = treeToSettings(layout, settings, out);
    if (ok)
        *ok = converted;
    return out;
}

} // namespace

TEST(OstrelSettingsTables, RowCountsSizesAndDistinctKeys)
{
    struct Case {
        SettingsSetKind kind;
        std::size_t rows;
        std::size_t size;
    };
    for (const Case& c :
         {Case{SettingsSetKind::Current, 85, 188}, Case{SettingsSetKind::Legacy_2_0, 57, 132},
          Case{SettingsSetKind::Legacy_1_8, 56, 70}, Case{SettingsSetKind::Legacy_1_5, 55, 69}}) {
        const SettingsLayout& layout = settingsLayout(c.kind);
        EXPECT_EQ(rowCount(layout.map), c.rows);
        EXPECT_EQ(layout.rows, c.rows);
        EXPECT_EQ(layout.size, c.size);
        // The extent only bounds the rows, so it may be below the block size but never above it.
        EXPECT_LE(Duraridev::Serialization::StructExtent(layout.map), c.size);
        std::set<std::string> keys;
        std::set<std::size_t> bytes;
        for (const auto* row = layout.map; row->key; ++row) {
            // insert(...).second is false for a key or byte already seen, so each duplicate key or
            // shared byte fails with the row's key in the message.
            EXPECT_TRUE(keys.insert(row->key).second) << row->key;
            for (std::size_t i = 0; i < row->size; ++i)
                EXPECT_TRUE(bytes.insert(row->offset + i).second) << row->key << " overlaps";
        }
        // The declination bytes belong to no row.
        EXPECT_EQ(bytes.count(layout.declinationDirection) + bytes.count(layout.declinationDirection + 1),
                  0u);
    }
}

TEST(OstrelSettingsTables, FieldPlacesThatDifferBetweenRecords)
{
    struct Case {
        SettingsSetKind kind;
        const char* key;
        long offset; // -1: absent
        std::uint32_t size;
    };
    // Sums keep a group's base and step visible: Current pairing slots are 8 bytes apart from 68,
    // so device08.id is at 68 + 7*8 = 124, while Legacy_1_8 ids are 3 bytes apart from 45, so
    // device08.id is at 45 + 21 = 66.
    const Case cases[] = {
        {SettingsSetKind::Current, "personal.weight", 48, 2},
        {SettingsSetKind::Current, "device.time.timezone", 33, 1},
        {SettingsSetKind::Current, "exercise.swimmingstyle.free.classification4", 138 + 32 + 6, 2},
        {SettingsSetKind::Current, "pairing.device08.id", 68 + 56, 4},
        {SettingsSetKind::Current, "sports.plans.source", 186, 1},
        {SettingsSetKind::Legacy_2_0, "exercise.footpodcalibcoeff", 130, 2},
        {SettingsSetKind::Legacy_2_0, "exercise.bikepodcalibcoeff2", -1, 0},
        {SettingsSetKind::Legacy_2_0, "device.buttonlock.sportmode", -1, 0},
        {SettingsSetKind::Legacy_2_0, "device.altibaro.fusedaltidisabled", -1, 0},
        {SettingsSetKind::Legacy_1_8, "device.formats.orientation", 14, 1},
        {SettingsSetKind::Legacy_1_8, "device.time.nogpssync", 15, 1},
        {SettingsSetKind::Legacy_1_8, "pairing.device08.id", 45 + 21, 2},
        {SettingsSetKind::Legacy_1_8, "exercise.bikepodcalibcoeff", 68, 2},
        {SettingsSetKind::Legacy_1_8, "exercise.footpodcalibcoeff", -1, 0},
        {SettingsSetKind::Legacy_1_5, "device.formats.orientation", -1, 0},
        {SettingsSetKind::Legacy_1_5, "device.time.nogpssync", 14, 1},
        {SettingsSetKind::Legacy_1_5, "pairing.device01.type", 43, 1},
        {SettingsSetKind::Legacy_1_5, "exercise.bikepodcalibcoeff", 67, 2},
    };
    for (const Case& c : cases) {
        const Duraridev::Serialization::StructMap* found = nullptr;
        // Linear search by key name; the distinct-keys check above rules out a second match.
        for (const auto* row = settingsLayout(c.kind).map; row->key; ++row)
            if (std::string(row->key) == c.key)
                found = row;
        if (c.offset < 0) {
            EXPECT_EQ(found, nullptr) << c.key;
            continue;
        }
        ASSERT_NE(found, nullptr) << c.key;
        // Row offsets are unsigned 64-bit, hence the cast of the signed case value, which is known
        // to be non-negative here.
        EXPECT_EQ(found->offset, static_cast<std::uint64_t>(c.offset)) << c.key;
        EXPECT_EQ(found->size, c.size) << c.key;
    }
}

// Block -> tree -> block is byte-identical except the documented bytes, for every record.
TEST(OstrelSettingsRoundTrip, EveryRecordComesBackExceptTheDocumentedBytes)
{
    // For each record a patterned block goes to a tree and back, and every byte of the result is
    // checked against the rules in the loop below.
    for (SettingsSetKind kind : {SettingsSetKind::Current, SettingsSetKind::Legacy_2_0,
                                 SettingsSetKind::Legacy_1_8, SettingsSetKind::Legacy_1_5}) {
        const SettingsLayout& layout = settingsLayout(kind);
        Bytes in = patterned(layout.size, layout.declinationDirection, 1, 23);
        // Legacy loads keep contrast only within 30..110 and a save then writes 73 instead (see
        // the contrast test), so a patterned value could change; 50 passes in every record.
        in[layout.contrast] = 50; // inside the legacy range
        // Pairing slots 1-3 of a u32 record meet the prefix rule: type fits, id below 65536.
        if (layout.pairingPrefix) {
            // In prefixed records slot k has its type byte at 64+8k and a four-byte little-endian
            // id at 68+8k; slots 1-3 get types 2, 1, 3 and id 0x1234, which is below 65536, so the
            // saved id gains a prefix.
            for (int k = 0; k < 3; ++k) {
                in[64 + 8 * k] = std::array<std::uint8_t, 3>{2, 1, 3}[k];
                in[68 + 8 * k] = 0x34, in[69 + 8 * k] = 0x12, in[70 + 8 * k] = 0, in[71 + 8 * k] = 0;
            }
        }
        const ptree settings = settingsToTree(layout, in);
        // Because save prefilled 0xEE, a byte the converter skipped would fail both the equality
        // and the zero checks below.
        const Bytes out = save(kind, settings);
        const std::set<std::size_t> mapped = mappedBytes(layout);
        for (std::size_t i = 0; i < layout.size; ++i) {
            SCOPED_TRACE("kind " + std::to_string(static_cast<int>(kind)) + " byte " + std::to_string(i));
            // The vertical-speed unit is not stored on its own: saving copies the altitude unit's
            // byte there, as the conversion test shows with altitude 1 and vertical speed 2 giving
            // byte 14 = 1.
            if (i == layout.verticalSpeedUnit) {
                EXPECT_EQ(out[i], in[layout.altitudeUnit]);
            } else if (layout.pairingPrefix &&
                       (i == 70 || i == 71 || i == 78 || i == 79 || i == 86 || i == 87))
                continue; // the prefixed ids are checked below
            else if (mapped.count(i) || i == layout.declinationDirection ||
                     i == layout.declinationDirection + 1)
                EXPECT_EQ(out[i], in[i]);
            else
                EXPECT_EQ(out[i], 0);
        }
        // Each saved id carries 0x02 and a type-dependent byte above the 0x1234 low half: type 2
        // gives 0x04, type 1 gives 0x03, type 3 gives 0x0B.
        if (layout.pairingPrefix) {
            const std::uint32_t expected[3] = {0x02041234, 0x02031234, 0x020B1234};
            for (int k = 0; k < 3; ++k) {
                const std::size_t at = 68 + 8 * k;
                // Reassembles the little-endian u32; the top byte is cast before the 24-bit shift
                // so the value stays unsigned.
                EXPECT_EQ(out[at] | out[at + 1] << 8 | out[at + 2] << 16 |
                              static_cast<std::uint32_t>(out[at + 3]) << 24,
                          expected[k]);
            }
        }
    }
}

// A ptree keeps insertion order, so the children must appear in table order: groups personal
// through pairing, weight first in personal and device08 last in pairing.
TEST(OstrelSettingsRoundTrip, KeysComeInTableOrder)
{
    const SettingsLayout& layout = settingsLayout(SettingsSetKind::Current);
    // An all-zero block suffices because only the order of keys is checked.
    const ptree tree = settingsToTree(layout, Bytes(188, 0));
    std::vector<std::string> top;
    for (const auto& child : tree)
        top.push_back(child.first);
    EXPECT_EQ(top, (std::vector<std::string>{"personal", "device", "exercise", "sports", "pairing"}));
    EXPECT_EQ(tree.get_child("personal").begin()->first, "weight");
    EXPECT_EQ(tree.get_child("pairing").rbegin()->first, "device08");
}

// -0.2 rad is about -11.46 degrees; the record keeps half degrees, so byte 5 is 23 (11.5 degrees)
// with direction 1 in byte 4, read back as -11.5 degrees in radians.
TEST(OstrelSettingsConversion, UnitsDeclinationAndPairingEdges)
{
    ptree settings = withDeclination(-0.2);
    // Scaling traced through the record: heart rate max 3 becomes 180 in byte 52, weight 75.5
    // becomes 7550, height 1.8 becomes 180, activity level 7.5 becomes 75 and the bike pod
    // coefficient 1.2345 becomes 12345.
    settings.put("personal.heartrate.max", 3);
    settings.put("personal.weight", 75.5);
    settings.put("personal.height", 1.8);
    settings.put("personal.activitylevel", 7.5);
    settings.put("exercise.bikepodcalibcoeff", 1.2345);
    // Slots 1 and 4 get the same type and id, but only slot 1 (offset 68) gains the 0x0204 prefix
    // and slot 4 (offset 92) keeps plain 4660; slot 2's id 0x10000 is not below 65536 and is
    // stored unchanged.
    settings.put("pairing.device01.type", 2);
    settings.put("pairing.device01.id", 4660);
    settings.put("pairing.device04.type", 2);
    settings.put("pairing.device04.id", 4660);
    settings.put("pairing.device02.type", 1);
    settings.put("pairing.device02.id", 0x10000);
    // The vertical speed of 2 is dropped; byte 14 takes the altitude unit's 1.
    settings.put("device.units.altitude", 1);
    settings.put("device.units.verticalspeed", 2);
    const Bytes b = save(SettingsSetKind::Current, settings);
    EXPECT_EQ(b[4], 1);
    EXPECT_EQ(b[5], 23);
    EXPECT_EQ(b[52], 180);
    EXPECT_EQ(b[48] | b[49] << 8, 7550);
    EXPECT_EQ(b[56], 180);
    EXPECT_EQ(b[54], 75);
    EXPECT_EQ(b[128] | b[129] << 8, 12345);
    EXPECT_EQ(b[68] | b[69] << 8 | b[70] << 16 | b[71] << 24, 0x02040000 | 4660);
    EXPECT_EQ(b[92] | b[93] << 8 | b[94] << 16 | b[95] << 24, 4660);
    EXPECT_EQ(b[76] | b[77] << 8 | b[78] << 16 | b[79] << 24, 0x10000);
    EXPECT_EQ(b[14], 1);

    const ptree back = settingsToTree(settingsLayout(SettingsSetKind::Current), b);
    // The heart-rate byte 180 loads back as 3, so the save's factor is undone exactly.
    EXPECT_DOUBLE_EQ(back.get<double>("device.declination"), -11.5 * std::numbers::pi / 180);
    EXPECT_DOUBLE_EQ(back.get<double>("personal.heartrate.max"), 3);

    // +0.6 degree: direction 0, angle 1, read back as 0.
    const Bytes small = save(SettingsSetKind::Current, withDeclination(0.6 * std::numbers::pi / 180));
    // 0.6 degrees is 1.2 half degrees, stored as angle 1 with direction 0, and loading reads
    // direction 0 as zero declination whatever the angle.
    EXPECT_EQ(small[4], 0);
    EXPECT_EQ(small[5], 1);
    EXPECT_EQ(
        settingsToTree(settingsLayout(SettingsSetKind::Current), small).get<double>("device.declination"), 0);
}

TEST(OstrelSettingsConversion, OnlyDeclinationGivesZerosElsewhere)
{
    // 0.1 rad is about 5.73 degrees, positive, giving direction 2; every byte outside the pair at
    // 4 and 5 must be zero even though save prefilled 0xEE.
    const Bytes b = save(SettingsSetKind::Current, withDeclination(0.1));
    for (std::size_t i = 0; i < b.size(); ++i)
        if (i != 4 && i != 5) {
            EXPECT_EQ(b[i], 0) << i;
        }
    EXPECT_EQ(b[4], 2);
}

// Only device.declination is required: without it the save throws ptree_bad_path, and text that
// does not parse as a number throws ptree_bad_data, in a legacy record as well.
TEST(OstrelSettingsConversion, MissingDeclinationOrBadTextThrows)
{
    ptree settings;
    settings.put("personal.weight", 70);
    EXPECT_THROW(save(SettingsSetKind::Current, settings), boost::property_tree::ptree_bad_path);
    settings.put("device.declination", "west");
    EXPECT_THROW(save(SettingsSetKind::Legacy_1_5, settings), boost::property_tree::ptree_bad_data);
}

// A value that does not fit its field is refused, not stored as its low bits.
TEST(OstrelSettingsConversion, ValuesBeyondTheirFieldAreRefused)
{
    struct Case {
        SettingsSetKind kind;
        const char* key;
        double value;
        bool ok;
    };
    // Boundaries traced: contrast is an unsigned byte, timezone a signed byte, weight 655.35
    // scales to 65535 while 655.36 scales to 65536, and a Current pairing id must stay below 2^32.
    // In Legacy_1_8 a two-byte id of 70000 is accepted; the legacy test shows it saved as 70000 -
    // 65536 = 4464.
    const Case cases[] = {
        {SettingsSetKind::Current, "device.display.contrast", 300, false},
        {SettingsSetKind::Current, "device.display.contrast", -1, false},
        {SettingsSetKind::Current, "device.display.contrast", 255, true},
        {SettingsSetKind::Current, "device.time.timezone", -128, true},
        {SettingsSetKind::Current, "device.time.timezone", 128, false},
        {SettingsSetKind::Current, "personal.heartrate.max", 4.3, false}, // 258 bpm
        {SettingsSetKind::Current, "personal.weight", 655.35, true},
        {SettingsSetKind::Current, "personal.weight", 655.36, false},
        {SettingsSetKind::Current, "pairing.device05.id", 4294967296.0, false},
        {SettingsSetKind::Legacy_1_8, "device.units.mode", 256, false},
        {SettingsSetKind::Legacy_1_8, "pairing.device01.id", 70000, true},
        {SettingsSetKind::Legacy_1_8, "pairing.device01.id", -1, false},
        // Never stored: the altitude unit's copy takes its place.
        {SettingsSetKind::Current, "device.units.verticalspeed", 300, true},
    };
    for (const Case& c : cases) {
        // A fresh capture for each case, so the "does not fit the device" line is matched only
        // against that case's save.
        TestSupport::LogCapture log;
        ptree settings = withDeclination(0);
        settings.put(c.key, c.value);
        bool ok = false;
        save(c.kind, settings, &ok);
        EXPECT_EQ(ok, c.ok) << c.key << " " << c.value;
        EXPECT_EQ(log.contains("does not fit the device"), !c.ok) << c.key;
    }
    // A declination beyond 127.5 degrees has no angle byte.
    bool ok = true;
    // 3.0 rad is about 171.9 degrees, or 343.8 half degrees, more than the 255 an angle byte
    // holds.
    save(SettingsSetKind::Current, withDeclination(3.0), &ok);
    EXPECT_FALSE(ok);
}

// For each legacy record, loading keeps a contrast only within 30..110 and logs and omits any
// other value; saving then writes 73 where the value is missing and logs the correction. 30 and
// 110 pass, 29 and 111 do not.
TEST(OstrelLegacySettings, ContrastIsCheckedBothWays)
{
    for (SettingsSetKind kind :
         {SettingsSetKind::Legacy_2_0, SettingsSetKind::Legacy_1_8, SettingsSetKind::Legacy_1_5}) {
        const SettingsLayout& layout = settingsLayout(kind);
        for (int contrast : {29, 30, 110, 111}) {
            TestSupport::LogCapture log;
            Bytes in(layout.size, 0);
            in[layout.contrast] = static_cast<std::uint8_t>(contrast);
            const ptree tree = settingsToTree(layout, in);
            const bool valid = contrast >= 30 && contrast <= 110;
            EXPECT_EQ(tree.get_optional<double>("device.display.contrast").has_value(), valid) << contrast;
            EXPECT_EQ(log.count("Got invalid contrast " + std::to_string(contrast) + " from device"),
                      valid ? 0u : 1u);
            const Bytes out = save(kind, tree);
            EXPECT_EQ(out[layout.contrast], valid ? contrast : 73) << contrast;
            EXPECT_EQ(log.contains("OstrelDevice saveSettings: contrast corrected to: 73"), !valid);
        }
        // On save alone, a contrast outside 30..110 (120, 300, -5) becomes 73 and the save goes
        // on, whereas the Current record refuses 300.
        for (auto [given, stored] :
             {std::pair{120, 73}, std::pair{50, 50}, std::pair{300, 73}, std::pair{-5, 73}}) {
            ptree settings = withDeclination(0);
            settings.put("device.display.contrast", given);
            EXPECT_EQ(save(kind, settings)[layout.contrast], stored);
        }
    }
}

// Legacy records hold two-byte pairing ids with no prefix. Legacy_1_8 puts the id at 45, the
// declination at 42-43 and the orientation at 14; Legacy_1_5 puts the id at 44 and the declination
// direction at 41, and its byte 14 is nogpssync.
TEST(OstrelLegacySettings, ShortPairingIdsDeclinationAndMissingKeys)
{
    ptree settings = withDeclination(-0.2);
    settings.put("pairing.device01.type", 2);
    settings.put("pairing.device01.id", 70000);
    settings.put("device.formats.orientation", 3);
    settings.put("sports.plans.source", 4);
    const Bytes b18 = save(SettingsSetKind::Legacy_1_8, settings);
    EXPECT_EQ(b18[45] | b18[46] << 8, 4464); // no prefix either
    EXPECT_EQ(b18[42], 1);
    EXPECT_EQ(b18[43], 23);
    EXPECT_EQ(b18[14], 3);
    const Bytes b15 = save(SettingsSetKind::Legacy_1_5, settings);
    EXPECT_EQ(b15[44] | b15[45] << 8, 4464);
    EXPECT_EQ(b15[41], 1);
    EXPECT_EQ(b15[14], 0); // nogpssync, not the orientation

    // Keys without a row in Legacy_1_5 are saved nowhere and are absent after loading, though the
    // saved tree held two of them.
    const ptree tree15 = settingsToTree(settingsLayout(SettingsSetKind::Legacy_1_5), b15);
    EXPECT_FALSE(tree15.get_optional<std::string>("device.formats.orientation"));
    EXPECT_FALSE(tree15.get_optional<std::string>("sports.plans.source"));
    EXPECT_FALSE(tree15.get_optional<std::string>("exercise.footpodcalibcoeff"));
}

// A Current save logs heart-rate and swimming-calibration lines, even for styles left unset (style
// 5 all zeros), each params line ending in a space; a Legacy_1_5 save logs neither.
TEST(OstrelSettingsLog, HeartRateAndSwimmingLinesByRecord)
{
    TestSupport::LogCapture log;
    ptree settings = withDeclination(0);
    settings.put("exercise.swimmingstyle.back.classification2", 7);
    save(SettingsSetKind::Current, settings);
    EXPECT_TRUE(log.contains("OstrelDevice saveSettings: swimming style 2 calib params: 0 7 0 0 "));
    EXPECT_TRUE(log.contains("OstrelDevice saveSettings: swimming style 5 calib params: 0 0 0 0 "));
    EXPECT_TRUE(log.contains("OstrelDevice saveSettings: rest hr 0, max hr 0"));
    log.clear();
    save(SettingsSetKind::Legacy_1_5, settings);
    EXPECT_FALSE(log.contains("rest hr"));
    EXPECT_FALSE(log.contains("swimming style"));
}

// ---- load and save through the watch ----

namespace
{

// Records what the hooks did: how often waypoints were loaded and, in call order, which of
// waypoints or routes were saved.
struct HookLog {
    int waypointsLoaded = 0;
    std::vector<std::string> saved;
};

// The hooks capture log by reference, so log must outlive every call through them; the waypoint
// save returns waypointResult, and throwOnLoad makes the waypoint load throw after counting the
// call.
SettingsHooks hooks(HookLog& log, DeviceResult waypointResult = DEVICE_RESULT_OK, bool throwOnLoad = false)
{
    SettingsHooks h;
    h.loadWaypoints = [&log, throwOnLoad]() {
        ++log.waypointsLoaded;
        if (throwOnLoad)
            throw DeviceException("Failed to get waypoint amount");
        ptree w;
        w.add("waypoint.name", "A");
        return w;
    };
    h.saveWaypoints = [&log, waypointResult](const ptree&) {
        log.saved.push_back("waypoints");
        return waypointResult;
    };
    h.saveRoutes = [&log](const ptree&) {
        log.saved.push_back("routes");
        return DEVICE_RESULT_OK;
    };
    return h;
}

} // namespace

// A 10-byte answer fills only the Current record's first ten bytes: units.mode (byte 8) reads 5
// and the contrast reads 0. Existing settings and waypoints children are replaced, so each count
// stays 1 and the stale keys are gone.
TEST(OstrelSettingsStore, LoadZeroFillsShortAnswersAndReplacesChildren)
{
    OstrelTest::FakeLink link;
    link.settingsAnswer = Bytes(10, 0x05); // short: bytes 10.. stay zero
    HookLog hl;
    ptree tree;
    tree.put("settings.stale", 1);
    tree.put("waypoints.stale", 1);
    ASSERT_EQ(loadSettingsRecord(link, settingsLayout(SettingsSetKind::Current), false, tree, hooks(hl)),
              DEVICE_RESULT_OK);
    EXPECT_EQ(tree.count("settings"), 1u);
    EXPECT_EQ(tree.count("waypoints"), 1u);
    EXPECT_FALSE(tree.get_optional<std::string>("settings.stale"));
    EXPECT_EQ(tree.get<double>("settings.device.units.mode"), 5);
    EXPECT_EQ(tree.get<double>("settings.device.display.contrast"), 0);
    EXPECT_EQ(tree.get<std::string>("waypoints.waypoint.name"), "A");
    // Without tml the link gets a single "read" command; the waypoints child comes from the hook.
    EXPECT_EQ(link.commands, (std::vector<std::string>{"read"}));

    // The settings stream of a "tmlsettings" watch is cut to the block.
    OstrelTest::FakeLink stream;
    // With tml set the settings arrive through the "stream" command, and the 400-byte answer is
    // cut to the 188-byte record.
    stream.settingsAnswer = Bytes(400, 0x01);
    ptree t2;
    ASSERT_EQ(loadSettingsRecord(stream, settingsLayout(SettingsSetKind::Current), true, t2, hooks(hl)),
              DEVICE_RESULT_OK);
    EXPECT_EQ(stream.commands, (std::vector<std::string>{"stream"}));
}

TEST(OstrelSettingsStore, LoadFailures)
{
    // A read that times out once returns DEVICE_RESULT_ERROR_TIMEOUT; the tree stays empty and the
    // waypoint hook is never called, so the hooks run only after a good read.
    OstrelTest::FakeLink link;
    link.failures["read"] = {1, Task::TASK_RESULT_ERROR_TIMEOUT};
    HookLog hl;
    ptree tree;
    EXPECT_EQ(loadSettingsRecord(link, settingsLayout(SettingsSetKind::Legacy_1_8), false, tree, hooks(hl)),
              DEVICE_RESULT_ERROR_TIMEOUT);
    EXPECT_TRUE(tree.empty());
    EXPECT_EQ(hl.waypointsLoaded, 0);

    OstrelTest::FakeLink ok;
    ok.settingsAnswer = Bytes(188, 0);
    TestSupport::LogCapture log;
    // An exception from the waypoint load becomes DEVICE_RESULT_ERROR with its message logged, yet
    // the settings child already placed in the tree stays.
    EXPECT_EQ(loadSettingsRecord(ok, settingsLayout(SettingsSetKind::Current), false, tree,
                                 hooks(hl, DEVICE_RESULT_OK, true)),
              DEVICE_RESULT_ERROR);
    EXPECT_TRUE(log.contains("Ostrel: loadwaypoints exception: Failed to get waypoint amount"));
    EXPECT_EQ(tree.count("settings"), 1u);
}

TEST(OstrelSettingsStore, SaveSendsRecordThenWaypointsThenRoutes)
{
    // One tree serves every case: declination and units.mode 1 under settings, plus empty
    // waypoints and routes children.
    ptree tree;
    tree.put_child("settings", withDeclination(0));
    tree.put("settings.device.units.mode", 1);
    tree.put_child("waypoints", ptree());
    tree.put_child("routes", ptree());
    struct Case {
        SettingsSetKind kind;
        bool tml;
        bool write;
        DeviceResult waypoints;
        DeviceResult expected;
        std::vector<std::string> commands;
        std::vector<std::string> saved;
    };
    // The order traced is record, then waypoints, then routes. With write false nothing is sent
    // and the result is OK; tml with the Current record gives NOT_SUPPORTED before any command,
    // while Legacy_1_5 with tml still writes; a waypoint error stops before routes and is
    // returned.
    const Case cases[] = {
        {SettingsSetKind::Current,
         false,
         true,
         DEVICE_RESULT_OK,
         DEVICE_RESULT_OK,
         {"write"},
         {"waypoints", "routes"}},
        {SettingsSetKind::Current, false, false, DEVICE_RESULT_OK, DEVICE_RESULT_OK, {}, {}},
        {SettingsSetKind::Current, true, true, DEVICE_RESULT_OK, DEVICE_RESULT_NOT_SUPPORTED, {}, {}},
        {SettingsSetKind::Legacy_1_5,
         true,
         true,
         DEVICE_RESULT_OK,
         DEVICE_RESULT_OK,
         {"write"},
         {"waypoints", "routes"}},
        {SettingsSetKind::Legacy_2_0,
         false,
         true,
         DEVICE_RESULT_ERROR,
         DEVICE_RESULT_ERROR,
         {"write"},
         {"waypoints"}},
    };
    for (const Case& c : cases) {
        OstrelTest::FakeLink link;
        HookLog hl;
        const SettingsLayout& layout = settingsLayout(c.kind);
        Bytes record(layout.size, 0xAA);
        EXPECT_EQ(saveSettingsRecord(link, layout, c.tml, tree, record, c.write, hooks(hl, c.waypoints)),
                  c.expected);
        EXPECT_EQ(link.commands, c.commands);
        EXPECT_EQ(hl.saved, c.saved);
        // The record is converted in every case, even when nothing is sent: units.mode 1 lands at
        // byte 8 in Current and Legacy_2_0 and at byte 1 in the older records.
        EXPECT_EQ(
            record[1 + (c.kind == SettingsSetKind::Current || c.kind == SettingsSetKind::Legacy_2_0 ? 7 : 0)],
            1);
        if (c.write && !c.commands.empty()) {
            // The written payload is the whole record, layout.size bytes.
            EXPECT_EQ(link.writtenSettings.size(), layout.size);
        }
    }

    // A failing write stops before waypoints and routes; a refused value before the write.
    OstrelTest::FakeLink failing;
    // The write fails once with a task error, which surfaces as DEVICE_RESULT_ERROR.
    failing.failures["write"] = {1, Task::TASK_RESULT_ERROR};
    HookLog hl;
    Bytes record(188);
    EXPECT_EQ(saveSettingsRecord(failing, settingsLayout(SettingsSetKind::Current), false, tree, record, true,
                                 hooks(hl)),
              DEVICE_RESULT_ERROR);
    EXPECT_TRUE(hl.saved.empty());
    ptree bad = tree;
    // A units.mode of 300 does not fit its byte, so conversion fails and no command reaches the
    // link.
    bad.put("settings.device.units.mode", 300);
    OstrelTest::FakeLink untouched;
    EXPECT_EQ(saveSettingsRecord(untouched, settingsLayout(SettingsSetKind::Current), false, bad, record,
                                 true, hooks(hl)),
              DEVICE_RESULT_ERROR);
    EXPECT_TRUE(untouched.commands.empty());
}
