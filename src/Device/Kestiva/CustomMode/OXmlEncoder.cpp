// The OXML encoder (device tree to binary image) and the "vuelith.xml" rewrite.
#include "Common/ByteReader.h"
#include "Common/ConvertISO8859.h"
#include "Common/debug.h"
#include "Device/Kestiva/CustomMode/OXmlConverter.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace pt = boost::property_tree;

namespace Duraridev::Ostrel
{

namespace
{

// Replaces byte sequences that are not UTF-8, and control characters other than tab, line feed
// and carriage return (which XML 1.0 cannot hold), by U+FFFD.
std::string validUtf8(const std::string& text)
{
    std::string out;
    // Each refused byte becomes three output bytes, so the result can outgrow this reservation,
    // which only covers input that is already valid.
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    static const char kReplacement[] = "\xEF\xBF\xBD";
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        std::size_t len = 0;
        std::uint32_t cp = 0;
        // The lead byte fixes the sequence length and its payload bits. Bytes 0x80 to 0xC1 and
        // 0xF5 to 0xFF leave len at 0 and are refused at once. Leaving out 0xC0 and 0xC1, which
        // could only start overlong two-byte forms, is the whole overlong check for len 2.
        // Example: C3 A9 gives cp = (0x03 << 6) | 0x29 = 0xE9.
        if (c < 0x80) {
            len = 1;
            cp = c;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        }
        // A sequence cut short by the end of the string fails here, before any byte past n is
        // read.
        bool ok = len != 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80)
                ok = false;
            else
                cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if (ok) {
            // Overlong forms, surrogates, beyond U+10FFFF, and characters XML refuses.
            if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
                (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF ||
                (cp < 0x20 && cp != 0x09 && cp != 0x0A && cp != 0x0D))
                ok = false;
        }
        // On failure only the lead byte is consumed, so the bytes after it are tried again as
        // possible leads. Example: E2 82 41 gives two replacements and then the 'A'.
        if (ok) {
            out.append(text, i, len);
            i += len;
        } else {
            out += kReplacement;
            ++i;
        }
    }
    return out;
}

} // namespace

// Appends a DATA child holding INDEX, NAME, TYPE and VALUE as text. add_child never merges, so
// successive calls give sibling leaves in call order. The encoder reads only TYPE and VALUE, while
// the device-to-service converters read NAME.
void addDataLeaf(pt::ptree& node, int index, const std::string& name, const std::string& type,
                 const std::string& value)
{
    pt::ptree leaf;
    leaf.add("INDEX", std::to_string(index));
    leaf.add("NAME", name);
    leaf.add("TYPE", type);
    leaf.add("VALUE", value);
    node.add_child("DATA", leaf);
}

// Width counts bytes. If the byte at the cut is a continuation byte, the end moves back to that
// character's lead, so the character is dropped whole. Example: 61 C3 A9 with width 2 sees A9 at
// index 2, backs to index 1 and returns "a". Text made only of continuation bytes backs to 0 and
// gives an empty string.
std::string cutUtf8(const std::string& text, std::size_t width)
{
    if (text.size() <= width)
        return text;
    std::size_t end = width;
    // Back over continuation bytes to the lead byte of the character that straddles the cut.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

// Setting rows start from all options with the non-UTF-8 name row. convertDeviceToTree replaces
// them through setSettingRows before decoding.
OXmlConverter::OXmlConverter(const OXmlMapping& tags, const OXmlMapping& ids)
    : mTags(tags), mIds(ids), mSettingRows(settingRows(SettingOptions::all(), false))
{
}

// Parses the decimal width after "string": "string24" gives 24. "string", "string24x", a sign, a
// value too large for 32 bits and "string0" all give 0, which both callers log and skip.
std::uint32_t OXmlConverter::stringWidth(const std::string& typeWord)
{
    if (typeWord.size() <= 6 || typeWord.compare(0, 6, "string") != 0)
        return 0;
    std::uint32_t width = 0;
    const char* first = typeWord.data() + 6;
    const char* last = typeWord.data() + typeWord.size();
    auto [ptr, ec] = std::from_chars(first, last, width);
    if (ec != std::errc() || ptr != last || *first == '+' || *first == '-')
        return 0;
    return width;
}

// The result is the root payload size, or limit after an overflow. At most limit bytes are copied,
// so buffer must hold limit bytes. overflow may be null when the caller needs no flag.
std::uint32_t OXmlConverter::convertTreeToBinary(const pt::ptree& node, std::uint8_t* buffer,
                                                 std::uint32_t limit, bool utf8, bool* overflow) const
{
    Util::ByteWriter out(limit);
    bool over = false;
    const std::uint32_t result = encodeNode(node, out, limit, utf8, over);
    // After an overflow the headers hold their windows' sizes, as far as they were written.
    const std::size_t n = std::min<std::size_t>(out.size(), limit);
    if (n)
        std::memcpy(buffer, out.data().data(), n);
    if (overflow)
        *overflow = over;
    return result;
}

// Encodes the node's payload into a window of `limit` bytes that begins at out.size().
std::uint32_t OXmlConverter::encodeNode(const pt::ptree& node, Util::ByteWriter& out, std::uint32_t limit,
                                        bool utf8, bool& overflow) const
{
    // A node whose text names an id is encoded as that id's 16-bit little-endian value alone, and
    // its children are ignored. Example: EXERCISE_MODES_TYPE holding "MT_EXERCISE" writes 02 00.
    const std::string& text = node.data();
    if (!text.empty() && mIds.nameExists(text)) {
        if (limit < 2) {
            overflow = true;
            return limit;
        }
        out.u16le(static_cast<std::uint16_t>(mIds.getTagValue(text)));
        return 2;
    }
    std::uint32_t pos = 0;
    for (const auto& [key, child] : node) {
        const std::uint32_t room = limit - pos;
        // Every write checks its size against room first, so limit - pos never wraps. A DATA leaf
        // whose type is neither a number nor a valid string word adds no bytes.
        if (key == "DATA") {
            const std::string type = child.get<std::string>("TYPE", "");
            if (type == "uint8" || type == "uint16") {
                const std::uint32_t need = type == "uint8" ? 1 : 2;
                if (need > room) {
                    overflow = true;
                    return limit;
                }
                // VALUE is read as int32 and truncated to the field. For uint16, -1 writes FF FF
                // and 70000 writes 0x1170 (70000 - 65536).
                const auto value = static_cast<std::uint32_t>(child.get<std::int32_t>("VALUE", 0));
                if (need == 1)
                    out.u8(static_cast<std::uint8_t>(value));
                else
                    out.u16le(static_cast<std::uint16_t>(value));
                pos += need;
            } else if (type == "uint32") {
                if (room < 4) {
                    overflow = true;
                    return limit;
                }
                out.u32le(child.get<std::uint32_t>("VALUE", 0));
                pos += 4;
            } else if (type.compare(0, 6, "string") == 0 && type.size() > 6) {
                const std::uint32_t width = stringWidth(type);
                if (width == 0) {
                    DBG_ERROR("Refused type word <%s> in oxml conversion tree", type.c_str());
                    continue;
                }
                if (width > room) {
                    overflow = true;
                    return limit;
                }
                std::string value = child.get<std::string>("VALUE", "");
                // The field takes width bytes of the window however short the text is. UTF-8
                // devices get the text cut on a character boundary; others get it converted to ISO
                // 8859 first and then cut by bytes.
                value = utf8 ? cutUtf8(value, width) : Util::ConvertToISO8859(value).substr(0, width);
                out.fixedString(value, width, 0);
                pos += width;
            }
        } else if (mTags.nameExists(key)) {
            if (room < 4) {
                overflow = true;
                return limit;
            }
            // A tag block is a 4-byte header (tag value, then payload length, both 16-bit
            // little-endian) followed by the child's payload. The header is written as zeros, the
            // child is encoded into the room left after it, and then both fields are patched.
            // Example: SPORT_MODE_ACTIVITY_ID around a uint16 DATA of 5 gives 13 02 02 00 05 00.
            const std::size_t headerAt = out.size();
            out.u16le(0).u16le(0);
            const std::uint32_t n = encodeNode(child, out, room - 4, utf8, overflow);
            out.putAt<std::uint16_t>(headerAt, static_cast<std::uint16_t>(mTags.getTagValue(key)),
                                     Util::Endian::Little);
            out.putAt<std::uint16_t>(headerAt + 2, static_cast<std::uint16_t>(n), Util::Endian::Little);
            pos += 4 + n;
            // The header is patched before this check, so each enclosing block still records what
            // its child wrote before stopping, and limit is passed upward.
            if (overflow)
                return limit;
        } else {
            // Keys that are neither DATA nor a known tag write no bytes and do not stop the walk.
            DBG_ERROR("Unknown node <%s> in oxml conversion tree", key.c_str());
        }
    }
    return pos;
}

// Rewrites the tree in place for export. A node's DATA leaves become one line of items, each
// ending in ';' and separated by a space, and tag children are rewritten recursively. A node whose
// text names an id is kept as it is.
void OXmlConverter::convertTreeToVuelithXml(pt::ptree& tree, bool utf8) const
{
    if (mIds.nameExists(tree.data()))
        return;
    std::string text;
    auto append = [&text](const std::string& item) {
        if (!text.empty())
            text += ' ';
        text += item;
        text += ';';
    };
    for (auto it = tree.begin(); it != tree.end(); ++it) {
        const std::string& key = it->first;
        pt::ptree& child = it->second;
        if (key == "DATA") {
            const std::string type = child.get<std::string>("TYPE", "");
            // Numbers as the image holds them: cut to the field's width like the encoder does.
            if (type == "uint8") {
                const auto low = static_cast<std::uint8_t>(child.get<std::int32_t>("VALUE", 0));
                std::uint8_t high = 0;
                auto next = std::next(it);
                if (next != tree.end() && next->second.get<std::string>("TYPE", "") == "uint8") {
                    high = static_cast<std::uint8_t>(next->second.get<std::int32_t>("VALUE", 0));
                    it = next;
                }
                append(std::to_string((static_cast<unsigned>(high) << 8) | low));
            } else if (type == "uint16") {
                append(std::to_string(static_cast<std::uint16_t>(child.get<std::int32_t>("VALUE", 0))));
            } else if (type == "uint32") {
                // A uint32 becomes two items, low half first: 0x00010002 gives "2; 1;".
                const std::uint32_t v = child.get<std::uint32_t>("VALUE", 0);
                append(std::to_string(v & 0xFFFF));
                append(std::to_string(v >> 16));
            } else if (type.compare(0, 6, "string") == 0 && type.size() > 6) {
                const std::uint32_t width = stringWidth(type);
                if (width == 0) {
                    DBG_ERROR("Refused type word <%s> in oxml conversion tree", type.c_str());
                    continue;
                }
                const std::string value = child.get<std::string>("VALUE", "");
                // The text as the watch gets it, shown as UTF-8.
                const std::string shown =
                    utf8 ? validUtf8(cutUtf8(value, width))
                         : Util::ConvertFromISO8859(Util::ConvertToISO8859(value).substr(0, width));
                // Example item for width 24 and the text Run: OXML_STRING_24:"Run";
                append("OXML_STRING_" + std::to_string(width) + ":\"" + shown + "\"");
            }
        } else if (mTags.nameExists(key)) {
            convertTreeToVuelithXml(child, utf8);
        } else {
            DBG_ERROR("Unknown node <%s> in oxml conversion tree", key.c_str());
        }
    }
    // A node with at least one item loses all its children, including rewritten tag children, and
    // keeps only the line. A node without items keeps its rewritten children.
    if (!text.empty()) {
        tree.clear();
        tree.data() = text;
    }
}

} // namespace Duraridev::Ostrel
