// Builders of the byte images of a watch's named binary data areas from web-service trees:
// "Apps" (apps and guidance records) and "CustomModes" (the binary custom sport modes). They
// only build images in memory; every image is bounded by the area's store size.
//
// Apps image (little-endian; N apps; unused bytes of the store 0):
//   0        u16  N
//   2        u8   LRC of bytes 0 and 1
//   3        u8   0
//   4 + 4i   u32  offset of app i's record; then the end offset (= the image length)
//   4N + 8   the records: a 32-byte head, then the app's data bytes
// Record head:
//   0 u8 type code ("generic" 0, "guidance" 1)   1 u8 activity id (1 when missing or > 255)
//   2 u8 LRC of the data bytes (0 without data)  3 name, 29 bytes, zero-padded, no terminator
//                                                  when the name fills it
// LRC of a run of c bytes: the low 8 bits of c XORed with every byte of the run.
// No data byte is stored at the store's last two offsets; nothing is written past the store.
#pragma once

#include <boost/property_tree/ptree.hpp>
#include <boost/scoped_array.hpp>

#include <cstdint>
#include <map>
#include <span>
#include <string>

class NspEndDevice;

namespace Duraridev
{

class BinaryAreaConverter
{
  public:
    // The store size is looked up in the area list ("tml.BinaryDataAreas" of `settings`).
    BinaryAreaConverter(const boost::property_tree::ptree& settings, std::string prefix);
    BinaryAreaConverter(std::uint32_t storeSize, std::string prefix);
    virtual ~BinaryAreaConverter();

    // Builds the image into `image` (at least getAreaStoreSize() bytes) and sets `length`.
    // False (logged with the prefix) when the image cannot be built; the buffer is then partly
    // written and must not be used.
    virtual bool convert(const boost::property_tree::ptree& tree, boost::scoped_array<std::uint8_t>& image,
                         std::uint32_t& length) = 0;
    virtual std::string getAreaName() = 0;

    // The store size; when unknown, the "Size" of the last "BinaryDataArea" of the area list
    // whose "Name" is getAreaName() (kept once found). 0 while unknown.
    std::uint32_t getAreaStoreSize();
    static std::uint8_t lrcChkSize32Sum(const std::uint8_t* bytes, std::uint32_t count);

  protected:
    std::string mLogPrefix;
    std::uint32_t mStoreSize;
    boost::property_tree::ptree mAreaList;
};

class BinaryAreaAppsConverter : public BinaryAreaConverter
{
  public:
    static constexpr std::uint32_t kHeadSize = 32;
    static constexpr std::uint32_t kNameSize = 29;

    BinaryAreaAppsConverter(std::uint32_t storeSize, std::string prefix);
    ~BinaryAreaAppsConverter() override;

    // `tree` lists the apps, one child each: "type", "activityid", "name", "binarydata".
    // A "binarydata" value that is not an integer throws the tree's bad-data error.
    bool convert(const boost::property_tree::ptree& tree, boost::scoped_array<std::uint8_t>& image,
                 std::uint32_t& length) override;
    std::string getAreaName() override { return "Apps"; }
    std::uint8_t typeMapping(const std::string& text) const;

  private:
    void init();

    std::map<std::string, std::uint8_t> mTypeMap;
};

class BinaryAreaCustomModesConverter : public BinaryAreaConverter
{
  public:
    // `device` (not owned, may be null) steers the custom-mode conversion with its options.
    BinaryAreaCustomModesConverter(NspEndDevice* device, std::uint32_t storeSize, std::string prefix);
    ~BinaryAreaCustomModesConverter() override;

    // `tree` carries the web service's "custom_modes" and "sport_modes".
    bool convert(const boost::property_tree::ptree& tree, boost::scoped_array<std::uint8_t>& image,
                 std::uint32_t& length) override;
    std::string getAreaName() override { return "CustomModes"; }

  private:
    NspEndDevice* mpDevice;
};

} // namespace Duraridev
