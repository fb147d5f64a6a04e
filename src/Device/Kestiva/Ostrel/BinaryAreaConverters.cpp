/*
 * Builds the byte images of named binary data areas. The base class resolves the store size,
 * either given directly or found later in the area list, and supplies the LRC used in the images.
 * The Apps converter lays out a header, an offset table and records in a zero-filled ByteWriter of
 * exactly the store size, then copies that buffer out. The CustomModes converter hands the tree to
 * OstrelCustomModeConverter and copies the finished bytes after checking them against the store
 * size.
 */
#include "Device/Kestiva/Ostrel/BinaryAreaConverters.h"

#include "Common/ByteReader.h"
#include "Common/debug.h"
#include "Device/Kestiva/CustomMode/OstrelCustomMode.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace pt = boost::property_tree;

namespace Duraridev
{

BinaryAreaConverter::BinaryAreaConverter(const pt::ptree& settings, std::string prefix)
    : mLogPrefix(std::move(prefix)), mStoreSize(0)
{
    // The store size stays 0 here and is looked up on the first getAreaStoreSize call.
    if (auto areas = settings.get_child_optional("tml.BinaryDataAreas"))
        mAreaList = *areas;
}

BinaryAreaConverter::BinaryAreaConverter(std::uint32_t storeSize, std::string prefix)
    : mLogPrefix(std::move(prefix)), mStoreSize(storeSize)
{
}

BinaryAreaConverter::~BinaryAreaConverter() = default;

std::uint32_t BinaryAreaConverter::getAreaStoreSize()
{
    // The lookup repeats while the size is 0, so an area found with Size 0 is searched again on
    // the next call; there is no break, so the last matching area wins.
    if (mStoreSize == 0 && !mAreaList.empty()) {
        const std::string name = getAreaName();
        for (const auto& area : mAreaList) {
            if (area.first == "BinaryDataArea" && area.second.get<std::string>("Name", "") == name)
                mStoreSize = area.second.get<std::uint32_t>("Size", 0);
        }
    }
    return mStoreSize;
}

std::uint8_t BinaryAreaConverter::lrcChkSize32Sum(const std::uint8_t* bytes, std::uint32_t count)
{
    // The count seeds the LRC: for the two bytes {0x03, 0x00} it is 0x02 ^ 0x03 ^ 0x00 = 0x01.
    auto lrc = static_cast<std::uint8_t>(count & 0xFF);
    for (std::uint32_t i = 0; bytes && i < count; ++i)
        lrc ^= bytes[i];
    return lrc;
}

// ---- Apps ----

BinaryAreaAppsConverter::BinaryAreaAppsConverter(std::uint32_t storeSize, std::string prefix)
    : BinaryAreaConverter(storeSize, std::move(prefix))
{
    init();
}

BinaryAreaAppsConverter::~BinaryAreaAppsConverter() = default;

void BinaryAreaAppsConverter::init()
{
    // typeMapping turns any other type into 0, the same code as "generic".
    mTypeMap = {{"generic", 0}, {"guidance", 1}};
}

std::uint8_t BinaryAreaAppsConverter::typeMapping(const std::string& text) const
{
    auto it = mTypeMap.find(text);
    return it == mTypeMap.end() ? 0 : it->second;
}

bool BinaryAreaAppsConverter::convert(const pt::ptree& apps, boost::scoped_array<std::uint8_t>& image,
                                      std::uint32_t& length)
{
    const std::uint32_t storeSize = getAreaStoreSize();
    if (storeSize == 0) {
        DBG_ERROR("[%s] BinaryAreaAppsConverter::convert: Store size unknown/invalid", mLogPrefix.c_str());
        return false;
    }
    if (!image)
        return false;
    std::uint8_t* out = image.get();
    // The caller's buffer is cleared before any check, so it is zeroed even when the conversion
    // fails later.
    std::memset(out, 0, storeSize);

    const std::size_t count = apps.size();
    // The offset table and each record head must fit the store: nothing is ever written past it.
    if (count > 0xFFFF || 4 * std::uint64_t{count} + 8 > storeSize) {
        DBG_ERROR("[%s] BinaryAreaAppsConverter::convert: Out of Apps FLASH area", mLogPrefix.c_str());
        return false;
    }
    Util::ByteWriter w(storeSize);
    w.fill(0, storeSize);
    w.putAt<std::uint16_t>(0, static_cast<std::uint16_t>(count), Util::Endian::Little);
    w.putAt<std::uint8_t>(2, lrcChkSize32Sum(w.buffer().data(), 2), Util::Endian::Little);

    // The 4-byte header plus N + 1 offsets: with 2 apps the offsets sit at 4, 8 and 12 and the
    // first record at 16.
    auto pos = static_cast<std::uint32_t>(4 * count + 8);
    std::size_t index = 0;
    std::vector<std::uint8_t> data;
    for (const auto& entry : apps) {
        const pt::ptree& app = entry.second;
        // The offset is written before its head is checked; on failure the whole image is rejected
        // anyway.
        w.putAt<std::uint32_t>(4 + 4 * index, pos, Util::Endian::Little);
        if (std::uint64_t{pos} + kHeadSize > storeSize) {
            DBG_ERROR("[%s] BinaryAreaAppsConverter::convert: Out of Apps FLASH area", mLogPrefix.c_str());
            return false;
        }
        std::uint8_t activity = 1;
        // A missing, negative or larger id leaves 1.
        if (auto id = app.get_optional<long long>("activityid"); id && *id >= 0 && *id <= 255)
            activity = static_cast<std::uint8_t>(*id);
        const std::string name = app.get<std::string>("name", "");
        w.putAt<std::uint8_t>(pos, typeMapping(app.get<std::string>("type", "generic")),
                              Util::Endian::Little);
        w.putAt<std::uint8_t>(pos + 1, activity, Util::Endian::Little);
        const std::uint32_t checkAt = pos + 2;
        // Name bytes beyond the 29th are dropped.
        for (std::uint32_t i = 0; i < kNameSize; ++i)
            w.putAt<std::uint8_t>(pos + 3 + i, i < name.size() ? static_cast<std::uint8_t>(name[i]) : 0,
                                  Util::Endian::Little);
        pos += kHeadSize;

        data.clear();
        if (auto values = app.get_child_optional("binarydata")) {
            for (const auto& value : *values) {
                const auto byte = static_cast<std::uint8_t>(value.second.get_value<long long>() & 0xFF);
                w.putAt<std::uint8_t>(pos, byte, Util::Endian::Little);
                data.push_back(byte);
                ++pos;
                // With a store of 100 bytes, a data byte written at 98 leaves pos at 99 and fails,
                // so the last byte accepted sits at offset 97.
                if (pos >= storeSize - 1) {
                    DBG_ERROR("[%s] BinaryAreaAppsConverter::convert: Out of Apps FLASH area",
                              mLogPrefix.c_str());
                    return false;
                }
            }
        }
        // The check byte is filled in after the data, because it covers those bytes.
        w.putAt<std::uint8_t>(
            checkAt, data.empty() ? 0 : lrcChkSize32Sum(data.data(), static_cast<std::uint32_t>(data.size())),
            Util::Endian::Little);
        ++index;
    }
    // The extra table slot N holds the end offset, which equals the returned length.
    w.putAt<std::uint32_t>(4 + 4 * count, pos, Util::Endian::Little);
    // All storeSize bytes are copied, and the unused ones are still zero.
    std::copy(w.buffer().begin(), w.buffer().end(), out);
    length = pos;
    return true;
}

// ---- CustomModes ----

BinaryAreaCustomModesConverter::BinaryAreaCustomModesConverter(NspEndDevice* device, std::uint32_t storeSize,
                                                               std::string prefix)
    : BinaryAreaConverter(storeSize, std::move(prefix)), mpDevice(device)
{
}

BinaryAreaCustomModesConverter::~BinaryAreaCustomModesConverter() = default;

bool BinaryAreaCustomModesConverter::convert(const pt::ptree& settings,
                                             boost::scoped_array<std::uint8_t>& image, std::uint32_t& length)
{
    const std::uint32_t storeSize = getAreaStoreSize();
    if (storeSize == 0) {
        DBG_ERROR("[%s] BinaryAreaCustomModesConverter::convert: Store size unknown/invalid",
                  mLogPrefix.c_str());
        return false;
    }
    if (!image)
        return false;
    // The image is cleared before the device check, so a failure leaves it zeroed.
    std::memset(image.get(), 0, storeSize);
    if (!mpDevice) {
        DBG_ERROR("[%s] BinaryAreaCustomModesConverter::convert: No NspEndDevice", mLogPrefix.c_str());
        return false;
    }
    Ostrel::OstrelCustomModeConverter converter(mpDevice, mLogPrefix);
    // A new converter is made for each call, so nothing from an earlier conversion is carried
    // over.
    if (!converter.convertTreeToDevice(settings))
        return false;
    length = converter.getBinaryDeviceDataLength();
    // The size is known only after converting, so a result too large for the store is rejected
    // before any copy.
    if (storeSize < length) {
        DBG_ERROR("[%s] BinaryAreaCustomModesConverter::convert: CustomModes size larger than FLASH area",
                  mLogPrefix.c_str());
        return false;
    }
    // A conversion that produces no bytes succeeds with an all-zero image and length 0.
    if (length != 0)
        std::memcpy(image.get(), converter.getBinaryDeviceData(), length);
    return true;
}

} // namespace Duraridev
