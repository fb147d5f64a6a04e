// The OXML decoder: a binary custom-mode image back to the OXML device tree.
//
// Fields carry no marks, so each reader knows its record. Every element header is checked
// against the end of its parent (and so against the image); after an element the read goes on
// at its start + 4 + length, whatever its reader consumed, and children a reader does not know
// are stepped over.
#include "Common/ByteReader.h"
#include "Common/ConvertISO8859.h"
#include "Device/Kestiva/CustomMode/OXmlConverter.h"

#include <boost/property_tree/ptree.hpp>

namespace pt = boost::property_tree;

namespace Duraridev::Ostrel
{

// One element header and where its payload lies in the image.
struct OXmlConverter::Header {
    // The 16-bit tag number as read from the image, matched against the OXmlTag values by the
    // readers.
    int tag = 0;
    // At most 65535, since it is read as a u16; readHeader makes sure payload() + length stays
    // within the parent.
    std::uint32_t length = 0;
    std::size_t start = 0; // offset of the header
    // With start 10 and length 6 the payload lies at 14 to 19 and end() is 20, where the next
    // sibling's header begins.
    std::size_t payload() const { return start + 4; }
    std::size_t end() const { return start + 4 + length; }
};

namespace
{

// Reads one field of `kind` at the reader's cursor into a value leaf.
void addBinaryData(pt::ptree& node, Util::ByteReader& in, const std::string& name, FieldKind kind, int& index)
{
    // Numbers become decimal text; a string field always consumes its full width and then keeps
    // only the bytes before its first zero.
    std::string value;
    switch (kind) {
    case FieldKind::UInt8:
        value = std::to_string(in.u8());
        break;
    case FieldKind::UInt16:
        value = std::to_string(in.u16le());
        break;
    case FieldKind::UInt32:
        value = std::to_string(in.u32le());
        break;
    case FieldKind::String16:
    case FieldKind::String24:
    case FieldKind::String64: {
        const std::uint32_t width = fieldWidth(kind);
        std::string raw = in.fixedString(width);
        const std::size_t zero = raw.find('\0');
        if (zero != std::string::npos)
            raw.resize(zero);
        // The 64-byte name fields are kept as their UTF-8 bytes, while the 16- and 24-byte ones
        // are converted from the watch's one-byte set.
        value = kind == FieldKind::String64 ? raw : Util::ConvertFromISO8859(raw);
        break;
    }
    }
    addDataLeaf(node, index, name, typeWord(kind), value);
    // The caller's counter numbers the leaves of one element, from 0 for each element.
    ++index;
}

} // namespace

bool OXmlConverter::readHeader(Util::ByteReader& in, std::size_t end, Header& header) const
{
    header.start = in.offset();
    // The end < 4 test keeps end - 4 from wrapping; with end 20, a header at 17 is refused because
    // only three bytes remain.
    if (end < 4 || header.start > end - 4)
        return false;
    header.tag = in.u16le();
    header.length = in.u16le();
    // A header at 10 under a parent ending at 20 may claim at most 6 payload bytes; on false the
    // cursor is already past the header, and every caller then fails.
    return header.length <= end - header.payload();
}

pt::ptree& OXmlConverter::addElement(pt::ptree& parent, const Header& header) const
{
    // The new element is keyed by the tag's name and starts empty; callers fill it through the
    // returned reference.
    return parent.add_child(mTags.getTagName(header.tag), pt::ptree());
}

std::uint32_t OXmlConverter::convertBinaryToTree(const std::uint8_t* image, pt::ptree& tree,
                                                 std::uint32_t length, bool /*utf8*/) const
{
    if (!image)
        return 0;
    Util::ByteReader in(image, length);
    try {
        Header top;
        // Only a top tag held in the tag table is accepted, so the getTagName call in addElement
        // finds it.
        if (!readHeader(in, length, top) || !mTags.valueExists(top.tag))
            return 0;
        pt::ptree& element = addElement(tree, top);
        // Children other than the two sections are skipped unread by the seek below.
        while (in.offset() < top.end()) {
            Header child;
            if (!readHeader(in, top.end(), child))
                return 0;
            bool ok = true;
            if (child.tag == kTagExerciseModes)
                ok = readExerciseModes(in, child, element);
            else if (child.tag == kTagSportModes)
                ok = readSportModes(in, child, element);
            if (!ok)
                return 0;
            // Reading goes on at the child's end whatever its reader consumed, so a reader that
            // stops early cannot shift the next header.
            in.seek(child.end());
        }
        // Bytes after the top element are not read: a 30-byte image whose top length is 20 returns
        // 24.
        return static_cast<std::uint32_t>(top.end());
    } catch (const Util::ByteRangeError&) {
        // Not reached while every length is checked first; a bad image all the same.
        return 0;
    }
}

bool OXmlConverter::readExerciseModes(Util::ByteReader& in, const Header& section, pt::ptree& parent) const
{
    // The section element is added before any check, so on failure it stays in the tree, partly
    // filled.
    pt::ptree& element = addElement(parent, section);
    // The section opens with the mode-type element, whose value word must be known.
    Header type;
    // The type element only needs a known tag, not a particular one, and at least the 2 bytes of
    // its word.
    if (!readHeader(in, section.end(), type) || !mTags.valueExists(type.tag) || type.length < 2)
        return false;
    // Only a mode type (MT_MAIN, MT_EXERCISE, MT_NONE) may stand there.
    const int word = in.u16le();
    // The word must be in the id table and its name must begin with MT_, so a word whose name is,
    // for instance, a display template is refused.
    if (!mIds.valueExists(word) || mIds.getTagName(word).compare(0, 3, "MT_") != 0)
        return false;
    // The mode type becomes the element's text under the type tag's name, so the tree holds the
    // word, not the number.
    element.add(mTags.getTagName(type.tag), mIds.getTagName(word));
    // Any bytes of the type element past its 2-byte word are skipped.
    in.seek(type.end());
    while (in.offset() < section.end()) {
        Header child;
        if (!readHeader(in, section.end(), child))
            return false;
        // Children other than modes are stepped over unread, and a failing mode fails the whole
        // decode.
        if (child.tag == kTagExerciseModesMode && !readMode(in, child, element))
            return false;
        in.seek(child.end());
    }
    return true;
}

bool OXmlConverter::readMode(Util::ByteReader& in, const Header& mode, pt::ptree& parent) const
{
    pt::ptree& element = addElement(parent, mode);
    while (in.offset() < mode.end()) {
        Header child;
        if (!readHeader(in, mode.end(), child))
            return false;
        bool ok = true;
        // Both setting tags go to readSetting, which tells the name widths apart by tag; other
        // children, such as the mode type, are skipped.
        switch (child.tag) {
        case kTagExerciseModesSetting:
        case kTagExerciseModesSettingNameLen64:
            ok = readSetting(in, child, element);
            break;
        case kTagExerciseModesDisplays:
            ok = readDisplays(in, child, element);
            break;
        case kTagExerciseModesRules:
            ok = readRules(in, child, element);
            break;
        default:
            break;
        }
        if (!ok)
            return false;
        in.seek(child.end());
    }
    return true;
}

bool OXmlConverter::readSetting(Util::ByteReader& in, const Header& setting, pt::ptree& parent) const
{
    // A copy, so the name row can change here while the method stays const and the stored layout
    // keeps its kind.
    std::vector<SettingRow> rows = mSettingRows;
    if (rows.empty())
        return false;
    // The name's width and character set go with the tag.
    rows.front().kind =
        setting.tag == kTagExerciseModesSettingNameLen64 ? FieldKind::String64 : FieldKind::String16;
    // The element must match the layout byte for byte: with every option set, a 258 setting must
    // be 90 bytes long and a 259 one 138, so every field read below stays inside it.
    if (settingRowsSize(rows) != setting.length)
        return false;
    // Added only after the size check, so a mismatched setting leaves no element behind.
    pt::ptree& element = addElement(parent, setting);
    int index = 0;
    for (const SettingRow& row : rows)
        addBinaryData(element, in, row.name, row.kind, index);
    return true;
}

void OXmlConverter::readWords(Util::ByteReader& in, const Header& element,
                              std::initializer_list<const char*> names, pt::ptree& node) const
{
    int index = 0;
    for (const char* name : names) {
        // Stops at the element's end: a 2-byte display setting yields only TEMPLATE, and so does a
        // 3-byte one, whose odd byte the caller's seek skips.
        if (in.offset() + 2 > element.end())
            break;
        addBinaryData(node, in, name, FieldKind::UInt16, index);
    }
}

bool OXmlConverter::readDisplays(Util::ByteReader& in, const Header& displays, pt::ptree& parent) const
{
    pt::ptree& element = addElement(parent, displays);
    while (in.offset() < displays.end()) {
        Header child;
        if (!readHeader(in, displays.end(), child))
            return false;
        // Non-display children are skipped; a failing display fails the whole decode.
        if (child.tag == kTagExerciseModesDisplay && !readDisplay(in, child, element))
            return false;
        in.seek(child.end());
    }
    return true;
}

bool OXmlConverter::readDisplay(Util::ByteReader& in, const Header& display, pt::ptree& parent) const
{
    pt::ptree& element = addElement(parent, display);
    while (in.offset() < display.end()) {
        Header child;
        if (!readHeader(in, display.end(), child))
            return false;
        if (child.tag == kTagExerciseModesDispField) {
            if (!readDisplayField(in, child, element))
                return false;
        } else if (child.tag == kTagExerciseModesDispSetting) {
            // Four bytes (template, display type) or, on devices with the legacy display
            // setting, the template word alone; a template the watch's table lacks is empty.
            readWords(in, child, {"TEMPLATE", "TYPE"}, addElement(element, child));
        }
        in.seek(child.end());
    }
    return true;
}

bool OXmlConverter::readDisplayField(Util::ByteReader& in, const Header& field, pt::ptree& parent) const
{
    pt::ptree& element = addElement(parent, field);
    while (in.offset() < field.end()) {
        Header child;
        if (!readHeader(in, field.end(), child))
            return false;
        // Setting and shortcut children each become an element whose words are read as far as
        // their payload allows; a 4-byte setting gives INDEX and TYPE.
        if (child.tag == kTagExerciseModesDispFieldSetting)
            readWords(in, child, {"INDEX", "TYPE"}, addElement(element, child));
        else if (child.tag == kTagExerciseModesDispFieldShortcut)
            readWords(in, child, {"TYPE"}, addElement(element, child));
        in.seek(child.end());
    }
    return true;
}

bool OXmlConverter::readRules(Util::ByteReader& in, const Header& rules, pt::ptree& parent) const
{
    pt::ptree& element = addElement(parent, rules);
    while (in.offset() < rules.end()) {
        Header child;
        if (!readHeader(in, rules.end(), child))
            return false;
        // Each rule element is read as up to three words; other children are skipped.
        if (child.tag == kTagExerciseModesRule)
            readWords(in, child, {"RULEIDX", "USERULE", "LOGRULE"}, addElement(element, child));
        in.seek(child.end());
    }
    return true;
}

bool OXmlConverter::readSportModes(Util::ByteReader& in, const Header& section, pt::ptree& parent) const
{
    pt::ptree& element = addElement(parent, section);
    while (in.offset() < section.end()) {
        Header child;
        if (!readHeader(in, section.end(), child))
            return false;
        // Only sport-mode children are read; the rest are stepped over.
        if (child.tag == kTagSportMode && !readSportMode(in, child, element))
            return false;
        in.seek(child.end());
    }
    return true;
}

bool OXmlConverter::readSportMode(Util::ByteReader& in, const Header& mode, pt::ptree& parent) const
{
    pt::ptree& element = addElement(parent, mode);
    while (in.offset() < mode.end()) {
        Header child;
        if (!readHeader(in, mode.end(), child))
            return false;
        FieldKind kind;
        bool known = true;
        switch (child.tag) {
        case kTagSportModeSettingName:
            // The 530 name is a 24-byte field in the one-byte set, and the 533 name a 64-byte
            // UTF-8 field.
            kind = FieldKind::String24;
            break;
        case kTagSportModeSettingNameLen64:
            kind = FieldKind::String64;
            break;
        case kTagSportModeActivityId:
        case kTagSportModeExercise:
            kind = FieldKind::UInt16;
            break;
        default:
            known = false;
            kind = FieldKind::UInt16;
            break;
        }
        if (known) {
            // A known child shorter than its field fails the decode; a longer one has its extra
            // bytes skipped by the seek.
            if (child.length < fieldWidth(kind))
                return false;
            const std::string& name = mTags.getTagName(child.tag);
            int index = 0;
            // Each known child becomes an element named by its tag, holding one DATA leaf of that
            // same name at index 0.
            addBinaryData(element.add_child(name, pt::ptree()), in, name, kind, index);
        }
        in.seek(child.end());
    }
    return true;
}

} // namespace Duraridev::Ostrel
