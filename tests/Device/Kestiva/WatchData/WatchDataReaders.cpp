// Readers of the watch-data images, for the tests and the fuzz targets: the product only
// writes these images.
#include "tests/Device/Kestiva/WatchData/WatchDataReaders.h"

#include "Common/ByteReader.h"
#include "Device/Kestiva/Ostrel/BinaryAreaConverters.h"
#include "Device/Kestiva/Ostrel/OstrelRules.h"
#include "Device/Kestiva/Ostrel/OstrelTrainingProgram.h"

#include <boost/property_tree/ptree.hpp>

#include <cstdio>
#include <vector>

namespace pt = boost::property_tree;
using Duraridev::BinaryAreaAppsConverter;
using Duraridev::Ostrel::OstrelRulesConverter;

namespace WatchDataReaders
{

namespace
{
constexpr std::uint32_t kRuleStoreHeaderSize = 7; // count, its LRC, the end offset
} // namespace

// The image holds a u16 count, a one-byte LRC over those two bytes and count + 1 u32 offsets. Rule
// i is the bytes from offset i up to offset i + 1; the last of these bytes is that rule's LRC. The
// tree is built locally and moved into rules only when every check passes. A read past the image
// raises ByteRangeError, which becomes false with its message.
bool readRuleStore(std::span<const std::uint8_t> image, pt::ptree& rules, std::string& error)
{
    try {
        Util::ByteReader r(image);
        const std::uint16_t count = r.u16le();
        const std::uint8_t headerLrc = r.u8();
        if (headerLrc != OstrelRulesConverter::lrcChkSize32Sum(image.data(), 2)) {
            error = "header check does not match";
            return false;
        }
        // The table ends at 3 + 4 * (count + 1) = 4 * count + 7, e.g. 15 for two rules. The 64-bit
        // sum cannot wrap even for count 65535.
        const std::uint64_t tableEnd = 4ull * count + kRuleStoreHeaderSize;
        if (tableEnd > image.size()) {
            error = "offset table larger than the image";
            return false;
        }
        std::vector<std::uint32_t> offsets(count + 1u);
        for (auto& offset : offsets)
            offset = r.u32le();
        if (offsets.front() != tableEnd) {
            error = "first rule does not follow the offset table";
            return false;
        }
        pt::ptree result;
        for (std::size_t i = 0; i < count; ++i) {
            // A strictly rising offset makes the difference at least 1, so the data length below
            // is never negative.
            if (offsets[i + 1] <= offsets[i] || offsets[i + 1] > image.size()) {
                error = "rule " + std::to_string(i) + " has a bad offset";
                return false;
            }
            // Offsets 15 and 20 give 4 data bytes at 15..18 and the check byte at 19.
            const std::uint32_t length = offsets[i + 1] - offsets[i] - 1;
            auto bytes = r.bytesAt(offsets[i], length);
            if (OstrelRulesConverter::lrcChkSize32Sum(bytes.data(), length) !=
                r.peekAt<std::uint8_t>(offsets[i] + length, Util::Endian::Little)) {
                error = "rule " + std::to_string(i) + " check does not match";
                return false;
            }
            pt::ptree& rule = result.add_child("rule", pt::ptree());
            pt::ptree& data = rule.put_child("binarydata", pt::ptree());
            for (std::uint8_t b : bytes)
                data.add("value", static_cast<unsigned>(b));
        }
        rules = std::move(result);
        return true;
    } catch (const Util::ByteRangeError& e) {
        error = e.what();
        return false;
    }
}

// The header is a u16 year, month, day, four zone bytes, a u16 count and two 0xFF bytes. The count
// selects how many fixed-size records follow. On any mismatch false is returned with program
// untouched; out-of-range reads surface as ByteRangeError.
bool readTrainingProgram(std::span<const std::uint8_t> image, pt::ptree& program, std::string& error)
{
    try {
        Util::ByteReader r(image);
        pt::ptree result;
        pt::ptree& header = result.put_child("header", pt::ptree());
        const std::uint16_t year = r.u16le();
        const std::uint8_t month = r.u8();
        const std::uint8_t day = r.u8();
        std::uint8_t zones[4];
        for (auto& z : zones)
            z = r.u8();
        const std::uint16_t count = r.u16le();
        if (r.u8() != 0xFF || r.u8() != 0xFF) {
            error = "header bytes 10 and 11 are not 0xFF";
            return false;
        }
        // The check is made before the date is formatted, so an erased area yields only
        // header.count = 0.
        if (count == 0xFFFF) {
            // An area without plans is all 0xFF.
            program = pt::ptree();
            program.put("header.count", 0);
            return true;
        }
        // The 64-bit sum keeps the product of a large count and the record size from wrapping.
        if (OstrelTrainingProgram::headerSize() + std::uint64_t{count} * OstrelTrainingProgram::kRecordSize >=
            image.size()) {
            error = "the records do not fit the image";
            return false;
        }
        char dateText[16];
        // Sixteen bytes always suffice: the widest case, "65535-255-255", is 13 characters plus
        // the terminator.
        std::snprintf(dateText, sizeof dateText, "%04u-%02u-%02u", static_cast<unsigned>(year),
                      static_cast<unsigned>(month), static_cast<unsigned>(day));
        header.put("date", dateText);
        header.put("moderate", zones[0]);
        header.put("hard", zones[1]);
        header.put("veryhard", zones[2]);
        header.put("maximal", zones[3]);
        header.put("count", count);
        for (std::uint16_t i = 0; i < count; ++i) {
            // Each record gets its own sub-reader of exactly the record size, so reads within it
            // cannot spill into the next record.
            Util::ByteReader rec = r.sub(OstrelTrainingProgram::kRecordSize);
            pt::ptree plan;
            // Record fields take 16 bytes: day offset, a zero byte, u16 activity, u32 id, u32
            // distance, u16 duration, intensity 0..4 and a 0xFF filler.
            plan.put("dayoffset", rec.u8());
            if (rec.u8() != 0) {
                error = "record " + std::to_string(i) + ": byte 1 is not 0";
                return false;
            }
            plan.put("activityid", rec.u16le());
            plan.put("id", rec.u32le());
            plan.put("distance", rec.u32le());
            plan.put("duration", rec.u16le());
            const std::uint8_t intensity = rec.u8();
            if (intensity > 4 || rec.u8() != 0xFF) {
                error = "record " + std::to_string(i) + ": bad intensity or filler";
                return false;
            }
            plan.put("intensity", intensity);
            // The name fills the rest of the record, and its last byte must be zero so the fixed
            // string ends inside the record.
            if (rec.peekAt<std::uint8_t>(OstrelTrainingProgram::kRecordSize - 1, Util::Endian::Little) != 0) {
                error = "record " + std::to_string(i) + ": name without terminator";
                return false;
            }
            // The name stays in the watch's code: the image does not say which one it is.
            plan.put("name", rec.fixedString(OstrelTrainingProgram::kRecordSize - 16));
            result.add_child("plan", plan);
        }
        program = std::move(result);
        return true;
    } catch (const Util::ByteRangeError& e) {
        error = e.what();
        return false;
    }
}

// The header is a u16 count, the LRC of those two bytes and a zero byte, followed by count + 1 u32
// offsets. Each record is a head (type, activity, data check, fixed-size name) followed by data up
// to the next offset. A record without data has check 0.
bool readAppsImage(std::span<const std::uint8_t> image, pt::ptree& apps, std::string& error)
{
    try {
        Util::ByteReader r(image);
        const std::uint16_t count = r.u16le();
        if (r.u8() != BinaryAreaAppsConverter::lrcChkSize32Sum(image.data(), 2) || r.u8() != 0) {
            error = "header check does not match";
            return false;
        }
        // Four header bytes plus 4 * (count + 1) offsets: three apps give 20.
        const std::uint64_t tableEnd = 4ull * count + 8;
        if (tableEnd > image.size()) {
            error = "offset table larger than the image";
            return false;
        }
        std::vector<std::uint32_t> offsets(count + 1u);
        for (auto& offset : offsets)
            offset = r.u32le();
        if (offsets.front() != tableEnd || offsets.back() > image.size()) {
            error = "offset table does not match the image";
            return false;
        }
        pt::ptree result;
        for (std::size_t i = 0; i < count; ++i) {
            const std::string where = "app " + std::to_string(i);
            // The order test comes first so the subtraction cannot wrap. Each offset lies at least
            // one head past the one before and the last lies within the image, so every record
            // lies within it.
            if (offsets[i + 1] < offsets[i] ||
                offsets[i + 1] - offsets[i] < BinaryAreaAppsConverter::kHeadSize) {
                error = where + ": bad offset";
                return false;
            }
            Util::ByteReader rec(r.bytesAt(offsets[i], offsets[i + 1] - offsets[i]));
            const std::uint8_t type = rec.u8();
            const std::uint8_t activity = rec.u8();
            const std::uint8_t check = rec.u8();
            const std::string name = rec.fixedString(BinaryAreaAppsConverter::kNameSize);
            auto data = rec.bytes(rec.remaining());
            const std::uint8_t expected = data.empty()
                                              ? 0
                                              : BinaryAreaAppsConverter::lrcChkSize32Sum(
                                                    data.data(), static_cast<std::uint32_t>(data.size()));
            // Only types 0 ("generic") and 1 ("guidance") are accepted.
            if (type > 1 || check != expected) {
                error = where + ": bad type or data check";
                return false;
            }
            pt::ptree& app = result.add_child("app", pt::ptree());
            app.put("type", type == 1 ? "guidance" : "generic");
            app.put("activityid", static_cast<unsigned>(activity));
            app.put("name", name);
            pt::ptree& values = app.put_child("binarydata", pt::ptree());
            for (std::uint8_t b : data)
                values.add("value", static_cast<unsigned>(b));
        }
        apps = std::move(result);
        return true;
    } catch (const Util::ByteRangeError& e) {
        error = e.what();
        return false;
    }
}

} // namespace WatchDataReaders
