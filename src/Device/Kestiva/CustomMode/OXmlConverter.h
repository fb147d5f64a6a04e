// The OXML vocabulary and the binary custom-mode image of the watches.
//
// OXML device tree: a property tree whose element keys are tag names of OXmlTagMapping. An
// element's own text may be a value word of OXmlIdMapping (it then stands for that number
// alone); typed values sit in "DATA" children holding "INDEX", "NAME", "TYPE" and "VALUE".
// Type words: "uint8", "uint16", "uint32" and "string<N>" (N decimal digits, N > 0).
//
// Binary image: every element is
//   0 u16 tag      (little-endian)
//   2 u16 length   payload bytes after this 4-byte header
//   4 payload      either a 2-byte value word, or the children in tree order: value leaves as
//                  bare fields of their type's width (numbers little-endian, strings
//                  zero-filled to the width), child elements with their own header
// The root has no header: its children are the image. There is no magic, version, checksum or
// padding; a reader must know each record's field layout.
//
// Threading: the tables are built and read on one thread; a converter holds only references
// to two tables and no state, so several may run at once over their own tables.
#pragma once

#include "Device/Kestiva/CustomMode/CustomModeSettingRows.h"

#include <boost/bimap.hpp>
#include <boost/bimap/set_of.hpp>
#include <boost/property_tree/ptree_fwd.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace Util
{
class ByteReader;
class ByteWriter;
} // namespace Util

namespace Duraridev::Ostrel
{

// A two-way table of names and numbers; both sides unique and matched exactly. An insertion
// whose name or number is already held is refused whole (the first pair stays).
class OXmlMapping
{
  public:
    struct Entry {
        const char* name;
        int value;
    };

    OXmlMapping() = default;
    OXmlMapping(const OXmlMapping&) = delete;
    OXmlMapping& operator=(const OXmlMapping&) = delete;

    bool nameExists(std::string name) const;
    // Throws std::out_of_range for a name that is not held.
    int getTagValue(std::string name) const;
    bool valueExists(int value) const;
    // Throws std::out_of_range for a number that is not held.
    const std::string& getTagName(int value) const;
    std::size_t size() const { return mMap.size(); }

  protected:
    // False when the pair was refused.
    bool insert(const std::string& name, int value);
    void insertAll(std::span<const Entry> entries);

  private:
    boost::bimap<boost::bimaps::set_of<std::string>, boost::bimaps::set_of<int>> mMap;
};

// The 26 element tags.
class OXmlTagMapping : public OXmlMapping
{
  public:
    OXmlTagMapping();
    // The insertions in their order (26, all held).
    static std::span<const Entry> entries();
};

// The value words: mode types, field types, display templates. Three of the insertions
// (FT_TIME 1, FT_TIME_SEC 2, PID_RUNNER_GPS_TEMPLATE_NONE 65534) are refused because their
// numbers are held already; 1, 2 and 65534 read back as MT_MAIN, MT_EXERCISE and MT_NONE.
class OXmlIdMapping : public OXmlMapping
{
  public:
    OXmlIdMapping();
    // The insertions in their order (98, of which 95 are held).
    static std::span<const Entry> entries();
};

// Tag numbers the decoder reads by number.
enum OXmlTag : int {
    kTagDeviceCustom = 3,
    kTagExerciseModes = 256,
    kTagExerciseModesMode = 257,
    kTagExerciseModesSetting = 258,
    kTagExerciseModesSettingNameLen64 = 259,
    kTagExerciseModesDisplays = 261,
    kTagExerciseModesDisplay = 262,
    kTagExerciseModesDispSetting = 263,
    kTagExerciseModesDispField = 264,
    kTagExerciseModesDispFieldSetting = 265,
    kTagExerciseModesDispFieldShortcut = 266,
    kTagExerciseModesType = 267,
    kTagExerciseModesRules = 268,
    kTagExerciseModesRule = 269,
    kTagSportModes = 512,
    kTagSportMode = 528,
    kTagSportModeSettingName = 530,
    kTagSportModeActivityId = 531,
    kTagSportModeExercise = 532,
    kTagSportModeSettingNameLen64 = 533,
};

class OXmlConverter
{
  public:
    // Field kinds of the decoder: uint8, uint16, uint32, string16, string24, string64.
    using BinaryDataType = FieldKind;

    // Keeps references to both tables; the caller keeps them alive.
    OXmlConverter(const OXmlMapping& tags, const OXmlMapping& ids);

    // Encodes `node` (its children are the image) into `buffer`, never touching a byte at or
    // beyond `limit`. Returns the bytes written; when the tree does not fit it returns `limit`
    // and sets *overflow (an exact fit also returns `limit`, with *overflow false). Strings
    // go in as UTF-8 when `utf8` is true, else in the watch's one-byte set; a string cut to
    // its field never splits a character.
    std::uint32_t convertTreeToBinary(const boost::property_tree::ptree& node, std::uint8_t* buffer,
                                      std::uint32_t limit, bool utf8, bool* overflow = nullptr) const;

    // The setting-record layout the decoder expects (the writer's rows for the same device
    // options); the full layout until set.
    void setSettingRows(std::vector<SettingRow> rows) { mSettingRows = std::move(rows); }

    // Decodes an image of `length` bytes into a new top element under `tree`. Returns the
    // bytes consumed (the top element's end), 0 when the image is malformed; what was
    // appended before a failure stays. Every length is checked against the image and against
    // its parent's end; children a reader does not know are skipped. The name fields' width
    // and character set follow their tag (258/530: one-byte set, 259/533: UTF-8), not `utf8`.
    std::uint32_t convertBinaryToTree(const std::uint8_t* image, boost::property_tree::ptree& tree,
                                      std::uint32_t length, bool utf8) const;

    // Rewrites `tree` in place for "vuelith.xml": every element holding value leaves becomes
    // a leaf whose text lists its values ("513; 300; OXML_STRING_16:\"name\";"). String
    // values appear as the watch gets them (cut to the field, in the watch's character set
    // when `utf8` is false), always written as UTF-8.
    void convertTreeToVuelithXml(boost::property_tree::ptree& tree, bool utf8) const;

    // Width of a "string<N>" type word, 0 when the word is not one (a word like "string-5"
    // or "string" alone).
    static std::uint32_t stringWidth(const std::string& typeWord);

  private:
    struct Header;

    std::uint32_t encodeNode(const boost::property_tree::ptree& node, Util::ByteWriter& out,
                             std::uint32_t limit, bool utf8, bool& overflow) const;

    bool readHeader(Util::ByteReader& in, std::size_t end, Header& header) const;
    bool readExerciseModes(Util::ByteReader& in, const Header& section,
                           boost::property_tree::ptree& parent) const;
    bool readMode(Util::ByteReader& in, const Header& mode, boost::property_tree::ptree& parent) const;
    bool readSetting(Util::ByteReader& in, const Header& setting, boost::property_tree::ptree& parent) const;
    bool readDisplays(Util::ByteReader& in, const Header& displays,
                      boost::property_tree::ptree& parent) const;
    bool readDisplay(Util::ByteReader& in, const Header& display, boost::property_tree::ptree& parent) const;
    bool readDisplayField(Util::ByteReader& in, const Header& field,
                          boost::property_tree::ptree& parent) const;
    bool readRules(Util::ByteReader& in, const Header& rules, boost::property_tree::ptree& parent) const;
    bool readSportModes(Util::ByteReader& in, const Header& section,
                        boost::property_tree::ptree& parent) const;
    bool readSportMode(Util::ByteReader& in, const Header& mode, boost::property_tree::ptree& parent) const;
    // Reads as many uint16 fields named `names` as the element's payload holds.
    void readWords(Util::ByteReader& in, const Header& element, std::initializer_list<const char*> names,
                   boost::property_tree::ptree& node) const;
    boost::property_tree::ptree& addElement(boost::property_tree::ptree& parent, const Header& header) const;

    const OXmlMapping& mTags;
    const OXmlMapping& mIds;
    std::vector<SettingRow> mSettingRows;
};

// Appends a value leaf "DATA" with INDEX, NAME, TYPE and VALUE, in that order.
void addDataLeaf(boost::property_tree::ptree& node, int index, const std::string& name,
                 const std::string& type, const std::string& value);

// Cuts a UTF-8 text to at most `width` bytes without splitting a character.
std::string cutUtf8(const std::string& text, std::size_t width);

} // namespace Duraridev::Ostrel
