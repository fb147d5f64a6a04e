/*
 * Builds the binary image of a training program for the watch from the tree's "tml.Plans". The
 * image is mSize bytes, prefilled with 0xFF. A 12-byte header holds the first plan's date, the
 * heart-rate zone percentages and the plan count; plan records of kRecordSize bytes follow from
 * offset 12. Each record carries its day offset from the first plan, fields from
 * trainingProgItemMap, an intensity code and a zero-padded name. mValid is set only at the two
 * successful ends of convert; every failure returns before that.
 */
#include "Device/Kestiva/Ostrel/OstrelTrainingProgram.h"

#include "Common/ByteReader.h"
#include "Common/ConvertISO8859.h"
#include "Common/DateTime.h"
#include "Common/debug.h"
#include "Device/Serialization/StructSerialization.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <tuple>

using Duraridev::Serialization::StructMap;
namespace pt = boost::property_tree;

namespace
{

// The zone percentages go into header bytes 4-7 and are read from the whole tree, not from a plan.
constexpr StructMap trainingProgHeadMap[] = {
    {"tml.DeviceSettings.Personal.HeartRateZones.Moderate", 4, Duraridev::Serialization::STRUCT_U8, 1,
     Unit::PERCENT},
    {"tml.DeviceSettings.Personal.HeartRateZones.Hard", 5, Duraridev::Serialization::STRUCT_U8, 1,
     Unit::PERCENT},
    {"tml.DeviceSettings.Personal.HeartRateZones.VeryHard", 6, Duraridev::Serialization::STRUCT_U8, 1,
     Unit::PERCENT},
    {"tml.DeviceSettings.Personal.HeartRateZones.Maximal", 7, Duraridev::Serialization::STRUCT_U8, 1,
     Unit::PERCENT},
    {nullptr, 0, Duraridev::Serialization::STRUCT_END, 0, Unit::UNKNOWN},
};

// These rows cover record bytes 2-13. convert writes byte 0 (day offset), byte 1, byte 14
// (intensity) and bytes 16 onward (name); nothing writes byte 15, so it stays 0xFF.
constexpr StructMap trainingProgItemMap[] = {
    {"Activity.ID", 2, Duraridev::Serialization::STRUCT_U16, 2, Unit::UNKNOWN},
    {"ID", 4, Duraridev::Serialization::STRUCT_U32, 4, Unit::UNKNOWN},
    {"Distance", 8, Duraridev::Serialization::STRUCT_U32, 4, Unit::UNKNOWN},
    {"Duration", 12, Duraridev::Serialization::STRUCT_U16, 2, Unit::MINUTE},
    {nullptr, 0, Duraridev::Serialization::STRUCT_END, 0, Unit::UNKNOWN},
};

// The header holds the date in bytes 0-3, the zones in 4-7 and the count in 8-9. Bytes 10-11 are
// never written and stay 0xFF.
constexpr std::uint32_t kHeaderSize = 12;

// The watch platform's rule for names: models whose firmware shows only single-byte text get
// their names converted to the watch's 8-bit code. Versions are "major.minor.patch".
bool supportsUtf8Encoding(const std::string& model, const std::string& version)
{
    if (model.empty() || version.empty())
        return false;
    for (const char* m : {"Ostrel", "Pelmo", "Vondo", "Fulmor", "Ranvit"})
        if (model == m)
            return false;
    int major = 0, minor = 0, patch = 0;
    // Parts that do not parse stay 0. For example "1.3" reads as 1.3.0, which is below 1.4.0, so a
    // "Sarkel" on it gets 8-bit names; on "1.4.0" it gets UTF-8.
    std::sscanf(version.c_str(), "%d.%d.%d", &major, &minor, &patch);
    if (std::make_tuple(major, minor, patch) < std::make_tuple(1, 4, 0))
        for (const char* m : {"Sarkel", "Trovel", "Zunt"})
            if (model == m)
                return false;
    return true;
}

} // namespace

OstrelTrainingProgram::OstrelTrainingProgram(const pt::ptree& tree)
    : OstrelTrainingProgram(tree, kDefaultAddress, kDefaultSize)
{
}

OstrelTrainingProgram::OstrelTrainingProgram(const pt::ptree& tree, std::uint32_t address, std::uint32_t size)
    : mAddress(address), mSize(size)
{
    convert(tree);
}

OstrelTrainingProgram::~OstrelTrainingProgram() = default;

std::uint8_t OstrelTrainingProgram::convertIntensity(const std::string& intensity)
{
    static const std::map<std::string, std::uint8_t> kCodes = {
        {"Easy", 0}, {"Moderate", 1}, {"Hard", 2}, {"VeryHard", 3}, {"Maximal", 4}};
    // An unknown intensity maps to 0, the same code as "Easy".
    auto it = kCodes.find(intensity);
    return it == kCodes.end() ? 0 : it->second;
}

void OstrelTrainingProgram::convert(const pt::ptree& tree)
{
    auto plans = tree.get_child_optional("tml.Plans");
    // With no plans, or an area smaller than the header, no image is allocated and mValid stays
    // unset.
    if (!plans || mSize < kHeaderSize)
        return;

    mBinaryData = std::make_unique<std::uint8_t[]>(mSize);
    std::span<std::uint8_t> image(mBinaryData.get(), mSize);
    std::fill(image.begin(), image.end(), std::uint8_t{0xFF});

    const bool utf8 = supportsUtf8Encoding(tree.get<std::string>("device.model", ""),
                                           tree.get<std::string>("device.version.software", ""));
    std::array<std::uint8_t, kRecordSize> record;
    record.fill(0xFF);
    std::uint16_t count = 0;
    std::uint32_t position = kHeaderSize;
    std::string firstDate;

    for (const auto& entry : *plans) {
        const pt::ptree& plan = entry.second;
        // mEmpty is cleared as soon as any plan exists, even if the conversion later fails.
        mEmpty = false;
        if (!Duraridev::Serialization::TreeToStruct(trainingProgItemMap, record, plan))
            return;

        // A plan without "Date" makes get throw ptree_bad_path out of the constructor.
        const std::string date = plan.get<std::string>("Date");
        if (count == 0) {
            record[0] = 0;
            firstDate = date;
        } else {
            std::int32_t days = 0;
            try {
                days = Util::DateOffset(firstDate, date);
            } catch (const std::exception& e) {
                DBG_ERROR(
                    "OstrelTrainingProgram: plan %u has a date that does not read (%s); program refused",
                    static_cast<unsigned>(count), e.what());
                return;
            }
            // Plans must not lie before the first plan and must fit a byte: a plan 3 days after
            // the first stores 3, and one 256 days after it is refused.
            if (days < 0 || days > 0xFF) {
                DBG_ERROR("OstrelTrainingProgram: plan %u lies %d days from the first plan, outside 0..255; "
                          "program refused",
                          static_cast<unsigned>(count), static_cast<int>(days));
                return;
            }
            record[0] = static_cast<std::uint8_t>(days);
        }

        std::string name;
        if (auto localized = plan.get_optional<std::string>("Activity.LocalizedName"))
            name = *localized;
        else
            name = "Activity " + plan.get<std::string>("Activity.ID");

        record[1] = 0;
        record[14] = convertIntensity(plan.get<std::string>("Intensity"));
        // Zeroing the name area pads short names. A name of kNameLength bytes or more is cut and
        // has no zero after it.
        std::fill(record.begin() + 16, record.end(), std::uint8_t{0});
        if (!utf8)
            name = Util::ConvertToISO8859(name);
        std::copy_n(name.begin(), std::min<std::size_t>(name.size(), kNameLength), record.begin() + 16);

        // A record must end strictly before mSize, so the last byte of the area is never used. The
        // 64-bit sum cannot overflow.
        if (std::uint64_t{position} + kRecordSize >= mSize) {
            DBG_ERROR("OstrelTrainingProgram: plan %u does not fit the training program area of %u bytes; "
                      "program refused",
                      static_cast<unsigned>(count), static_cast<unsigned>(mSize));
            return;
        }
        std::copy(record.begin(), record.end(), image.begin() + position);
        position += kRecordSize;
        ++count;
    }

    // With no plans the image stays all 0xFF, with no header written, and still counts as valid.
    if (count == 0) {
        mValid = true;
        return;
    }
    if (!Duraridev::Serialization::TreeToStruct(trainingProgHeadMap, image.first(kHeaderSize), tree))
        return;
    Date first{};
    try {
        first = Util::StringToDeviceDate(firstDate);
    } catch (const std::exception& e) {
        DBG_ERROR("OstrelTrainingProgram: the first plan's date does not read (%s); program refused",
                  e.what());
        return;
    }
    // The date is written as year u16 little-endian at 0, then month at 2 and day at 3.
    Util::ByteWriter w;
    w.u16le(first.year).u8(first.month).u8(first.day);
    std::copy(w.buffer().begin(), w.buffer().end(), image.begin());
    // A fresh writer keeps the date bytes out of the count, which goes to bytes 8-9.
    w = Util::ByteWriter();
    w.u16le(count);
    std::copy(w.buffer().begin(), w.buffer().end(), image.begin() + 8);
    mValid = true;
}
