// The OXML decoder: golden images, bounds, skipped children, and image -> tree -> image.
#include "Device/Kestiva/CustomMode/OXmlConverter.h"

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <vector>

using namespace Duraridev::Ostrel;
namespace pt = boost::property_tree;

namespace
{

// Wraps one converter with its own tag and id mappings. tags and ids are declared before
// converter, so they are built first and the converter is handed references to finished objects;
// declaring converter first would hand it unbuilt ones.
struct Codec {
    OXmlTagMapping tags;
    OXmlIdMapping ids;
    OXmlConverter converter{tags, ids};

    // Returns the number of bytes the converter consumed. The tests expect that to equal the image
    // size on success and 0 on any failure.
    std::uint32_t decode(const std::vector<std::uint8_t>& image, pt::ptree& tree)
    {
        return converter.convertBinaryToTree(image.data(), tree, static_cast<std::uint32_t>(image.size()),
                                             false);
    }
    // Encodes into a 10240-byte buffer and shrinks it to the length written. The overflow flag
    // must stay false, so a tree that needs more room fails the test.
    std::vector<std::uint8_t> encode(const pt::ptree& tree, bool utf8 = false)
    {
        std::vector<std::uint8_t> buffer(10240);
        bool overflow = false;
        buffer.resize(converter.convertTreeToBinary(tree, buffer.data(), 10240, utf8, &overflow));
        EXPECT_FALSE(overflow);
        return buffer;
    }
};

// Appends each int as one byte, keeping only its low 8 bits.
void append(std::vector<std::uint8_t>& out, std::initializer_list<int> bytes)
{
    for (int b : bytes)
        out.push_back(static_cast<std::uint8_t>(b));
}

// An element: tag, length, payload.
std::vector<std::uint8_t> element(int tag, const std::vector<std::uint8_t>& payload)
{
    // The header is four bytes: the tag, then the payload length, each 16 bits with the low byte
    // first. For example, tag 531 with payload {3, 0} gives {19, 2, 2, 0, 3, 0}.
    std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(tag), static_cast<std::uint8_t>(tag >> 8),
                                     static_cast<std::uint8_t>(payload.size()),
                                     static_cast<std::uint8_t>(payload.size() >> 8)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts)
{
    std::vector<std::uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The 48-byte sport-modes section.
std::vector<std::uint8_t> sportModes()
{
    // Size trace: the name padded to 24 bytes makes a 28-byte element and the two 2-byte elements
    // take 6 each. That is 40 bytes in 528's payload, 44 for element 528 and 48 for element 512.
    std::vector<std::uint8_t> name = {'D', 'e', 'f', 'a', 'u', 'l', 't'};
    name.resize(24, 0);
    return element(512,
                   element(528, concat({element(530, name), element(531, {3, 0}), element(532, {0, 0})})));
}

const std::vector<std::uint8_t> kModeType = {0x0B, 0x01, 0x02, 0x00, 0x02, 0x00};

} // namespace

TEST(OXmlDecoder, GoldenSportModes)
{
    const auto section = sportModes();
    // Pins the size trace above, so a change to the helpers fails here first.
    ASSERT_EQ(section.size(), 48u);
    const auto image = element(3, concat({element(256, kModeType), section}));
    Codec c;
    pt::ptree tree;
    // A successful decode returns the whole image length.
    EXPECT_EQ(c.decode(image, tree), image.size());
    const pt::ptree& mode = tree.get_child("DEVICE_CUSTOM.SPORT_MODES.SPORT_MODE");
    // The three entries keep the byte order of the section, and each holds one DATA child with
    // INDEX 0.
    ASSERT_EQ(mode.size(), 3u);
    auto it = mode.begin();
    struct Expect {
        const char* key;
        const char* type;
        const char* value;
    };
    for (const Expect& e :
         {Expect{"SPORT_MODE_SETTING_NAME", "string24", "Default"},
          Expect{"SPORT_MODE_ACTIVITY_ID", "uint16", "3"}, Expect{"SPORT_MODE_EXERCISE", "uint16", "0"}}) {
        EXPECT_EQ(it->first, e.key);
        EXPECT_EQ(it->second.get<std::string>("DATA.INDEX"), "0");
        EXPECT_EQ(it->second.get<std::string>("DATA.NAME"), e.key);
        EXPECT_EQ(it->second.get<std::string>("DATA.TYPE"), e.type);
        EXPECT_EQ(it->second.get<std::string>("DATA.VALUE"), e.value);
        ++it;
    }
    EXPECT_EQ(tree.get<std::string>("DEVICE_CUSTOM.EXERCISE_MODES.EXERCISE_MODES_TYPE"), "MT_EXERCISE");
    // The encoder writes the same bytes back.
    EXPECT_EQ(c.encode(tree), image);
}

TEST(OXmlDecoder, ImageWithoutSportModesAndEmptyModes)
{
    Codec c;
    pt::ptree tree;
    const auto image = element(3, element(256, kModeType));
    EXPECT_EQ(c.decode(image, tree), image.size());
    EXPECT_FALSE(tree.get_child_optional("DEVICE_CUSTOM.SPORT_MODES"));
    EXPECT_EQ(tree.get_child("DEVICE_CUSTOM.EXERCISE_MODES").size(), 1u);
    // The read stops at the top element's end: bytes after it are not looked at.
    auto padded = image;
    // Fills the image up to 10240 bytes with 0xFF. The decoded count must still equal the unpadded
    // size, and the tree must match.
    padded.resize(10240, 0xFF);
    pt::ptree again;
    EXPECT_EQ(c.decode(padded, again), image.size());
    EXPECT_EQ(again, tree);
}

TEST(OXmlDecoder, UnknownModeTypeWordFails)
{
    Codec c;
    pt::ptree tree;
    // Only the last two bytes differ from kModeType, and the whole decode returns 0.
    EXPECT_EQ(c.decode(element(3, element(256, {0x0B, 0x01, 0x02, 0x00, 0x03, 0x00})), tree), 0u);
}

TEST(OXmlDecoder, ShortSettingRecordNeedsItsOwnLayout)
{
    // The 40-byte example's record holds a name and an activity id: 18 bytes.
    std::vector<std::uint8_t> record = {'D', 'e', 'f', 'a', 'u', 'l', 't'};
    // 16 name bytes plus a 2-byte id make the 18-byte record.
    record.resize(16, 0);
    append(record, {3, 0});
    const auto image =
        element(3, concat({element(256, concat({kModeType, element(257, element(258, record))}))}));
    Codec c;
    pt::ptree tree;
    // With the default layout the converter expects 90 bytes and rejects the 18-byte record
    // outright.
    EXPECT_EQ(c.decode(image, tree), 0u) << "the full layout is 90 bytes";
    // The layout set here stays on the converter for the later decode and encode.
    c.converter.setSettingRows({{"EXERCISENAME", FieldKind::String16}, {"ACTIVITYID", FieldKind::UInt16}});
    pt::ptree again;
    EXPECT_EQ(c.decode(image, again), image.size());
    EXPECT_EQ(again.get<std::string>(
                  "DEVICE_CUSTOM.EXERCISE_MODES.EXERCISE_MODES_MODE.EXERCISE_MODES_SETTING.DATA.VALUE"),
              "Default");
    EXPECT_EQ(c.encode(again), image);
}

TEST(OXmlDecoder, NameEncodingFollowsTheTag)
{
    // 16 bytes without a zero: a text of 16 characters; Latin-1 in tag 258, UTF-8 in 259.
    std::vector<std::uint8_t> latin = {'Z', 'o', 0xEB};
    latin.resize(16, 'x');
    std::vector<std::uint8_t> utf8 = {'Z', 'o', 0xC3, 0xAB};
    // The UTF-8 name is zero-padded to 64 bytes, so its text ends at the first zero.
    utf8.resize(64, 0);
    Codec c;
    c.converter.setSettingRows({{"EXERCISENAME", FieldKind::String16}});
    const auto image = element(3, element(256, concat({kModeType, element(257, element(258, latin)),
                                                       element(257, element(259, utf8))})));
    pt::ptree tree;
    ASSERT_EQ(c.decode(image, tree), image.size());
    const auto& modes = tree.get_child("DEVICE_CUSTOM.EXERCISE_MODES");
    // Skips the first child, the mode type entry, to reach the two modes in order.
    auto it = std::next(modes.begin());
    // 0xEB in Latin-1 becomes the two UTF-8 bytes C3 AB, and the 13 'x' bytes follow: 17 bytes in
    // all.
    EXPECT_EQ(it->second.get<std::string>("EXERCISE_MODES_SETTING.DATA.VALUE"), "Zo\xC3\xABxxxxxxxxxxxxx");
    ++it;
    EXPECT_EQ(it->second.get<std::string>("EXERCISE_MODES_SETTING_NAME_LEN64.DATA.TYPE"), "string64");
    EXPECT_EQ(it->second.get<std::string>("EXERCISE_MODES_SETTING_NAME_LEN64.DATA.VALUE"), "Zo\xC3\xAB");
}

TEST(OXmlDecoder, DisplaysRulesAndSkippedChildren)
{
    const auto field =
        element(264, concat({element(265, {0, 0, 10, 0}), element(266, {1, 0}), element(999, {7})}));
    // The setting's first two bytes {4, 1}, read low byte first, give 4 + 256 = 260.
    const auto display = element(262, concat({element(263, {4, 1, 10, 0}), field}));
    // The legacy display's first setting {6, 1} gives 262 and has a single DATA child; the empty
    // 263 after it must not fail the decode.
    const auto legacy = element(262, concat({element(263, {6, 1}), element(263, {})}));
    const auto rules =
        element(268, concat({element(269, {5, 0, 1, 0, 0, 0}), element(269, {}), element(269, {9, 0})}));
    const auto mode =
        element(257, concat({element(261, concat({display, legacy})), element(0x7777, {1, 2, 3}), rules}));
    const auto image = element(3, element(256, concat({kModeType, mode})));
    Codec c;
    pt::ptree tree;
    ASSERT_EQ(c.decode(image, tree), image.size());
    const auto& m = tree.get_child("DEVICE_CUSTOM.EXERCISE_MODES.EXERCISE_MODES_MODE");
    const auto& d = m.get_child("EXERCISE_MODES_DISPLAYS");
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d.front().second.get<int>("EXERCISE_MODES_DISP_SETTING.DATA.VALUE"), 260);
    EXPECT_EQ(d.front().second.get_child("EXERCISE_MODES_DISP_FIELD").size(), 2u) << "unknown child skipped";
    const auto& legacySettings = std::next(d.begin())->second;
    EXPECT_EQ(legacySettings.front().second.get<int>("DATA.VALUE"), 262);
    EXPECT_EQ(legacySettings.front().second.size(), 1u);
    const auto& r = m.get_child("EXERCISE_MODES_RULES");
    ASSERT_EQ(r.size(), 3u);
    auto rule = r.begin();
    EXPECT_EQ(rule->second.size(), 3u);
    EXPECT_EQ((++rule)->second.size(), 0u) << "a rule of length 0 has no leaves";
    EXPECT_EQ((++rule)->second.size(), 1u) << "a short rule gives what it holds";
}

TEST(OXmlDecoder, EveryTruncationAndEveryBadLengthFailsCleanly)
{
    const auto image =
        element(3, concat({element(256, concat({kModeType, element(257, element(261, {}))})), sportModes()}));
    Codec c;
    // Every prefix, from empty up to one byte short, must decode to 0, so no truncated image is
    // ever reported as a success.
    for (std::size_t n = 0; n < image.size(); ++n) {
        std::vector<std::uint8_t> cut(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(n));
        pt::ptree tree;
        EXPECT_EQ(c.decode(cut, tree), 0u) << n;
    }
    // Any length byte raised by one overruns its parent.
    for (std::size_t at : {2u, 6u, 16u, 20u, 24u, 28u, 60u, 66u}) {
        // Each offset is changed on a fresh copy, so only one length is wrong at a time.
        auto bad = image;
        bad[at] += 1;
        pt::ptree tree;
        EXPECT_EQ(c.decode(bad, tree), 0u) << at;
    }
    pt::ptree tree;
    // A null image pointer with a nonzero length gives 0.
    EXPECT_EQ(c.converter.convertBinaryToTree(nullptr, tree, 10, false), 0u);
}
