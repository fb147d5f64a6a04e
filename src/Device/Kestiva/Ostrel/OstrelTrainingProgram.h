// A training program (the web service's "tml.Plans" with the user's heart-rate zones) as the
// watch's binary training-program area. The conversion runs in the constructor.
//
// Area image (little-endian; bytes not written are 0xFF):
//   header, 12 bytes:
//     0 u16 year, 2 u8 month, 3 u8 day of the first plan's date
//     4..7 u8 heart-rate zone limits Moderate, Hard, VeryHard, Maximal in percent
//     8 u16 number of plan records, 10 two bytes 0xFF
//   plan record, 40 bytes each, from offset 12 without gaps:
//     0 u8 days after the first plan's date   1 u8 0   2 u16 activity id   4 u32 plan id
//     8 u32 distance (unconverted)   12 u16 duration in minutes   14 u8 intensity   15 u8 0xFF
//     16 name, 24 bytes: at most 23 characters, zero-filled
// A record is stored only when it ends strictly before the end of the area.
//
// A program that cannot be stored whole (a plan that does not fit, a day offset outside 0..255,
// a date that does not read) is refused with a log line: the object is then not valid.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

class OstrelTrainingProgram
{
  public:
    static constexpr std::uint32_t kDefaultAddress = 4096;
    static constexpr std::uint32_t kDefaultSize = 3072;
    static constexpr std::uint32_t kRecordSize = 40;
    static constexpr std::uint32_t kNameLength = 23;

    // A plan without "Date" or "Intensity", or without both "Activity.LocalizedName" and
    // "Activity.ID", throws the tree's bad-path error.
    explicit OstrelTrainingProgram(const boost::property_tree::ptree& tree);
    OstrelTrainingProgram(const boost::property_tree::ptree& tree, std::uint32_t address, std::uint32_t size);
    ~OstrelTrainingProgram();
    OstrelTrainingProgram(const OstrelTrainingProgram&) = delete;
    OstrelTrainingProgram& operator=(const OstrelTrainingProgram&) = delete;

    bool isValid() const { return mValid; }
    bool isEmpty() const { return mEmpty; }
    // The whole area (binaryDataSize() bytes); null when the tree had no plans list.
    const std::uint8_t* binaryData() const { return mBinaryData.get(); }
    std::uint32_t binaryDataAddr() const { return mAddress; }
    std::uint32_t binaryDataSize() const { return mSize; }
    static std::uint32_t headerSize() { return 12; }

    // "Easy" 0, "Moderate" 1, "Hard" 2, "VeryHard" 3, "Maximal" 4, anything else 0.
    static std::uint8_t convertIntensity(const std::string& intensity);

  private:
    void convert(const boost::property_tree::ptree& tree);

    std::unique_ptr<std::uint8_t[]> mBinaryData;
    bool mValid = false;
    bool mEmpty = true;
    std::uint32_t mAddress;
    std::uint32_t mSize;
};
