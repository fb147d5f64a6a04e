// The descriptor set and the grammar of descriptor chunks.
#include "TbemTestUtil.h"

using namespace tbemtest;
using BTML::PathDescriptor;
using BTML::TmlDescriptor;

namespace
{

// Parses a raw payload (id bytes included) into the set.
void parseRaw(TmlDescriptor& set, const Bytes& payload)
{
    // The payload must begin with the two id bytes.
    set.parseDescriptor(payload.data(), static_cast<std::uint32_t>(payload.size()));
}

const PathDescriptor* parse(TmlDescriptor& set, std::uint16_t id, const std::vector<std::string>& entries)
{
    parseRaw(set, descriptorPayload(id, entries));
    return set.getDescriptor(id);
}

// Writes the id low byte first, then the text exactly as given, with no terminator added.
Bytes rawText(std::uint16_t id, const std::string& text)
{
    Bytes p{static_cast<std::uint8_t>(id & 0xFF), static_cast<std::uint8_t>(id >> 8)};
    p.insert(p.end(), text.begin(), text.end());
    return p;
}

// Returns the exception text, or a fixed marker when parsing succeeds, so a table can compare both
// outcomes as strings.
std::string throwText(TmlDescriptor& set, const Bytes& payload)
{
    try {
        parseRaw(set, payload);
    } catch (const TbemException& e) {
        return e.what();
    }
    return "(no exception)";
}

} // namespace

TEST(TbemDescriptorSet, NewSetIsEmpty)
{
    TmlDescriptor set;
    EXPECT_EQ(set.getNumberOfDescriptors(), 0u);
    EXPECT_TRUE(set.getDescriptors().empty());
    EXPECT_TRUE(set.getRawPathDescriptors().empty());
    EXPECT_EQ(set.getTagCloser(), nullptr);
    EXPECT_EQ(set.getDescriptor(std::uint16_t(3)), nullptr);
    EXPECT_TRUE(set.getDescriptors("A.B").empty());
    // This marker is the path element used for text that sits beside child elements, as the
    // PathMarks cases show.
    EXPECT_EQ(TmlDescriptor::TML_EXPLICIT_TAG, "__VERMILA_EXPLICIT_TAG__");
    EXPECT_STREQ(TbemException("exact text").what(), "exact text");
}

TEST(TbemDescriptorSet, PathListsAndCloserOrder)
{
    TmlDescriptor set;
    // Both of these are closers. getTagCloser reports id 4, which here was parsed second and is
    // also the lower id.
    parse(set, 9, {"<PTH>}", "<FRM>uint8"});
    parse(set, 4, {"<PTH>}", "<FRM>uint8"});
    parse(set, 7, {"<PTH>A.B", "<FRM>uint8"});
    parse(set, 2, {"<PTH>A.B", "<FRM>uint16"});
    EXPECT_EQ(set.getTagCloser()->mId, 4);
    // Lookup by path gives id 7, the first one parsed for "A.B", even though id 2 is lower.
    EXPECT_EQ(set.getDescriptor(std::string("A.B"))->mId, 7);
    auto list = set.getDescriptors("A.B");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->mId, 7);
    EXPECT_EQ(list[1]->mId, 2);
    // The full list here starts at the lowest id (2) and ends at the highest (9).
    auto all = set.getDescriptors();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0]->mId, 2);
    EXPECT_EQ(all[3]->mId, 9);
}

TEST(TbemDescriptorSet, CopyRepointsReferencesAndClearKeepsTables)
{
    TmlDescriptor set;
    // The first <MOD> item is the decode modifier, so decoding 2.5 gives 2.5 × 10 = 25.
    parse(set, 1, {"<PTH>A.x", "<FRM>uint8", "<MOD>x*10,y/10"});
    parse(set, 3, {"<REF>1", "<FRM>duint8"});
    TmlDescriptor copy(set);
    const PathDescriptor* c3 = copy.getDescriptor(std::uint16_t(3));
    ASSERT_NE(c3, nullptr);
    // The copy's reference points at the copy's own descriptor 1, not the original's.
    EXPECT_EQ(c3->mpReference, copy.getDescriptor(std::uint16_t(1)));
    EXPECT_NE(c3->mpReference, set.getDescriptor(std::uint16_t(1)));
    EXPECT_EQ(copy.getDescriptor(std::string("A.x")), copy.getDescriptor(std::uint16_t(1)));
    EXPECT_DOUBLE_EQ(copy.getDescriptor(std::uint16_t(1))->mDecodeModifier.eval(2.5), 25);

    // After clear, the emptied set still parses new descriptors, including their formats.
    set.clear();
    EXPECT_EQ(set.getNumberOfDescriptors(), 0u);
    EXPECT_EQ(parse(set, 5, {"<PTH>B", "<FRM>int16"})->mFormat, BTML::FORMAT_INT16);
    // The copy keeps both of its descriptors after the original is cleared.
    EXPECT_EQ(copy.getNumberOfDescriptors(), 2u);
}

TEST(TbemDescriptorSet, DebugText)
{
    TmlDescriptor set;
    EXPECT_EQ(parse(set, 7, {"<PTH>A", "<FRM>uint8"})->mDebugText, "  7  <PTH>A <FRM>uint8");
    EXPECT_EQ(parse(set, 123, {"<PTH>A"})->mDebugText.substr(0, 4), "123 ");
    // A five-digit id is written in full, followed by a space.
    EXPECT_EQ(parse(set, 12345, {"<PTH>A"})->mDebugText.substr(0, 6), "12345 ");
    // Raw text with zero-byte terminators is kept as is in the debug text, zero bytes included.
    parseRaw(set, rawText(8, std::string("<PTH>A\0<FRM>uint8\0", 18)));
    EXPECT_EQ(set.getDescriptor(std::uint16_t(8))->mDebugText, std::string("  8 <PTH>A\0<FRM>uint8\0", 22));
    // One raw entry is kept per descriptor parsed: ids 7, 123, 12345 and 8.
    EXPECT_EQ(set.getRawPathDescriptors().size(), 4u);
}

TEST(TbemDescriptorParse, StructureTable)
{
    // thrown holds the exact message text, or null when parsing must succeed.
    struct Case {
        std::string text;
        const char* thrown; // null: parses
    } cases[] = {
        {"", nullptr},                          // two bytes: all defaults
        {std::string("<PTH>A\0x", 8), nullptr}, // one trailing byte is ignored
        {std::string("<PTH>A\0\0\0", 9), "missing '<', corrupted descriptor data?"},
        {"<PTH>A", "Description attribute with no end, log corrupted?"},
        {"<PTH>A\nFRM>uint8\n", "missing '<', corrupted descriptor data?"},
        {std::string("<PTH>A\n<FRM>uint8\0", 18), nullptr}, // mixed terminators
    };
    for (const auto& c : cases) {
        TmlDescriptor set;
        // The id of each case is 6, so success and failure can both be checked by looking up id 6.
        const std::string got = throwText(set, rawText(6, c.text));
        if (c.thrown == nullptr) {
            EXPECT_EQ(got, "(no exception)") << c.text;
            EXPECT_NE(set.getDescriptor(std::uint16_t(6)), nullptr);
        } else {
            EXPECT_EQ(got, c.thrown) << c.text;
            EXPECT_EQ(set.getDescriptor(std::uint16_t(6)), nullptr);
            // A half-parsed descriptor is not left listed under its path either.
            EXPECT_TRUE(set.getDescriptors("A").empty());
        }
    }
}

TEST(TbemDescriptorParse, DefaultsOfAnEmptyText)
{
    TmlDescriptor set;
    // An empty entry list parses to a descriptor that carries only its id and the defaults.
    const PathDescriptor* d = parse(set, 6, {});
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->mId, 6);
    EXPECT_EQ(d->mFormat, BTML::FORMAT_UNDEFINED);
    // 255 is the precision of a descriptor that never set one.
    EXPECT_EQ(d->mPrecision, 255);
    EXPECT_FALSE(d->mNillable || d->mQuery || d->mRepeat || d->mBlockOpen || d->mTagCloser);
    EXPECT_EQ(d->mpReference, nullptr);
    EXPECT_FALSE(d->mDecodeModifier.isInitialized());
}

TEST(TbemDescriptorParse, FailedParseDropsTheIdItReplaces)
{
    TmlDescriptor set;
    parse(set, 6, {"<PTH>Old"});
    // "bad" lacks a '<', so the reparse throws. Neither the old nor the new descriptor remains
    // under id 6 or under either path.
    EXPECT_THROW(parseRaw(set, rawText(6, "<PTH>New\nbad\n")), TbemException);
    EXPECT_EQ(set.getDescriptor(std::uint16_t(6)), nullptr);
    EXPECT_TRUE(set.getDescriptors("Old").empty());
    EXPECT_TRUE(set.getDescriptors("New").empty());
}

TEST(TbemDescriptorParse, EntryLogsTable)
{
    struct Case {
        std::vector<std::string> entries;
        const char* logged;
    } cases[] = {
        {{"<>x"}, "TmlDescriptor::parseDescriptor: empty tag"},
        {{"<pth>A"}, "TmlDescriptor::parseDescriptor: skipping unknown tag <pth>"},
        {{"<PTH>"}, "TmlDescriptor::parseDescriptor: empty attribute for <PTH>"},
        {{"<FRM>foo"}, "TmlDescriptor::parseFormat: unidentified format 'foo'"},
        {{"<FRM>uint8,nill"}, "TmlDescriptor::parseFormat: unidentified additional 'nill'"},
        {{"<FRM>enum"}, "TmlDescriptor::parseFormatEnum: invalid enumeration 'enum'"},
        {{"<MOD>x*2"}, "TmlDescriptor::parseModifier: encoding and decoding modifiers required, got [x*2]"},
        {{"<GRP>1,99"}, "TmlDescriptor::parseGroups: unidentified id 99 in group"},
        {{"<REF>99"}, "TmlDescriptor::parseReference: reference to unknown id 99"},
        {{"<REF>2"}, "TmlDescriptor::parseReference: illegal reference to reference"},
    };
    for (const auto& c : cases) {
        TmlDescriptor set;
        // Id 2 refers to id 1, so a <REF>2 entry in the case under test is a reference to a
        // reference.
        parse(set, 1, {"<PTH>R", "<FRM>uint8"});
        parse(set, 2, {"<REF>1"});
        LogCapture log;
        // These faults are logged rather than thrown, so parse still returns. Each case's message
        // must appear exactly once.
        parse(set, 10, c.entries);
        EXPECT_EQ(log.count(c.logged), 1) << c.logged;
    }
}

TEST(TbemDescriptorParse, PathMarks)
{
    // repeatPos is the index of the '+' in the given path; for "Samples+Sample." that is 7.
    // blockPath is the text after '{', with dots for separators.
    struct Case {
        std::string value;
        std::string path;
        bool repeat;
        std::size_t repeatPos;
        bool blockOpen;
        std::string blockPath;
        bool closer;
    } cases[] = {
        {"A+B.C", "A.B.C", true, 1, false, "", false},
        {"+A", "A", true, 0, false, "", false},
        {"A+", "A.__VERMILA_EXPLICIT_TAG__", true, 1, false, "", false},
        {"A.B{C", "A.B", false, 0, true, "C", false},
        {"A.B{C+D", "A.B", false, 0, true, "C.D", false}, // '+' after '{' loses its mark
        {"A+B{C", "A.B", true, 1, true, "C", false},
        {"}", "", false, 0, false, "", true},
        {"A}+B", "", false, 0, false, "", true},
        {"Samples+Sample.", "Samples.Sample.__VERMILA_EXPLICIT_TAG__", true, 7, false, "", false},
    };
    for (const auto& c : cases) {
        TmlDescriptor set;
        const PathDescriptor* d = parse(set, 3, {"<PTH>" + c.value});
        EXPECT_EQ(d->mPath, c.path) << c.value;
        EXPECT_EQ(d->mRepeat, c.repeat) << c.value;
        EXPECT_EQ(d->mRepeatPos, c.repeatPos) << c.value;
        EXPECT_EQ(d->mBlockOpen, c.blockOpen) << c.value;
        EXPECT_EQ(d->mBlockPath, c.blockPath) << c.value;
        EXPECT_EQ(d->mTagCloser, c.closer) << c.value;
        // The descriptor is found under its stored path, which for a closer is the empty string.
        EXPECT_EQ(set.getDescriptor(c.path), d) << c.value;
        if (c.blockOpen) {
            // A block-open path with no <FRM> leaves the format as none.
            EXPECT_EQ(d->mFormat, BTML::FORMAT_NONE);
        }
    }
}

TEST(TbemDescriptorParse, FormatsAndOptions)
{
    TmlDescriptor set;
    EXPECT_EQ(parse(set, 1, {"<FRM>uint8"})->mFormat, BTML::FORMAT_UINT8);
    const PathDescriptor* d = parse(set, 2, {"<FRM>uint16,nill=0,prec=1"});
    EXPECT_EQ(d->mFormat, BTML::FORMAT_UINT16);
    EXPECT_TRUE(d->mNillable);
    // The text after "nill=" is kept as the nil value's text.
    EXPECT_EQ(d->mNilValue, "0");
    EXPECT_EQ(d->mPrecision, 1);
    // Empty items between commas are skipped. Each item splits at its first '=', so "2=A=B" names
    // value 2 "A=B".
    d = parse(set, 3, {"<FRM>enum:0=Off,1=On,,2=A=B"});
    EXPECT_EQ(d->mFormat, BTML::FORMAT_ENUM);
    EXPECT_EQ(d->mEnumNames.at(0), "Off");
    EXPECT_EQ(d->mEnumNames.at(2), "A=B");
    EXPECT_EQ(d->mEnumValues.at("On"), 1);
    // "nill" with no '=' is not taken as nillable.
    d = parse(set, 4, {"<FRM>uint8,nill"});
    EXPECT_FALSE(d->mNillable);
    d = parse(set, 5, {"<FRM>uint8,nill=0"});
    EXPECT_TRUE(d->mNillable);
    EXPECT_EQ(d->mNilValue, "0");
    EXPECT_EQ(parse(set, 6, {"<FRM>uint8,prec=300"})->mPrecision, 44);
    d = parse(set, 7, {"<FRM>enum"});
    EXPECT_EQ(d->mFormat, BTML::FORMAT_ENUM);
    EXPECT_TRUE(d->mEnumNames.empty());
    EXPECT_EQ(parse(set, 8, {"<FRM>foo"})->mFormat, BTML::FORMAT_UNDEFINED);
    // Entries apply in order: a later <FRM> overrides the format that a block-open path set, and
    // the reverse order leaves none.
    EXPECT_EQ(parse(set, 9, {"<PTH>A{B", "<FRM>uint8"})->mFormat, BTML::FORMAT_UINT8);
    EXPECT_EQ(parse(set, 10, {"<FRM>uint8", "<PTH>A{B"})->mFormat, BTML::FORMAT_NONE);
    // Format names are matched case-sensitively.
    EXPECT_EQ(parse(set, 11, {"<FRM>UINT8"})->mFormat, BTML::FORMAT_UNDEFINED);
    d = parse(set, 12, {"<FRM>float32,prec=2,nill=-1"});
    EXPECT_EQ(d->mPrecision, 2);
    EXPECT_EQ(d->mNilValue, "-1");
    d = parse(set, 13, {"<QRY>"});
    EXPECT_TRUE(d->mQuery);
    EXPECT_EQ(d->mFormat, BTML::FORMAT_UNDEFINED);
    d = parse(set, 14, {"<QRY>int32"});
    EXPECT_TRUE(d->mQuery);
    EXPECT_EQ(d->mFormat, BTML::FORMAT_INT32);
    // Only '+', '.', '{' and '}' are path marks in these tests, so '>' is kept as part of the
    // path.
    d = parse(set, 15, {"<PTH>A>B"});
    EXPECT_EQ(d->mPath, "A>B");
}

TEST(TbemDescriptorParse, ModifiersGroupsReferences)
{
    TmlDescriptor set;
    const PathDescriptor* d = parse(set, 1, {"<PTH>R.v", "<FRM>uint8", "<MOD>x*2,y/2,3,4"});
    EXPECT_TRUE(d->mDecodeModifier.isInitialized());
    // Everything after the first comma is kept as the encode expression.
    EXPECT_EQ(d->mEncodeModifier.expression(), "y/2,3,4");
    EXPECT_DOUBLE_EQ(d->mDecodeModifier.eval(4), 8);

    parse(set, 2, {"<PTH>R.w", "<FRM>uint16"});
    d = parse(set, 3, {"<GRP>1,,2,"});
    // Adjacent commas give nothing; the trailing comma gives id 0, which is not registered.
    EXPECT_EQ(d->mGroupIds, (std::vector<std::uint16_t>{1, 2}));
    d = parse(set, 4, {"<GRP>2,1"});
    EXPECT_EQ(d->mGroupIds, (std::vector<std::uint16_t>{2, 1}));
    // A member arriving later is unknown to the group; a descriptor never finds itself.
    d = parse(set, 5, {"<GRP>1,6"});
    EXPECT_EQ(d->mGroupIds, (std::vector<std::uint16_t>{1}));
    // Id 4 is not found while its own group is parsed. The 1 after it is not kept either, so the
    // list stops at the first unknown id.
    d = parse(set, 4, {"<GRP>4,1"});
    EXPECT_TRUE(d->mGroupIds.empty());

    // A reference with no path of its own takes the referenced path.
    d = parse(set, 7, {"<REF>1", "<FRM>duint8"});
    EXPECT_EQ(d->mpReference, set.getDescriptor(std::uint16_t(1)));
    EXPECT_EQ(d->mPath, "R.v");
    // Id 7 is itself a reference, so the reference is refused and the path given earlier stays.
    d = parse(set, 8, {"<PTH>Own", "<REF>7"});
    EXPECT_EQ(d->mpReference, nullptr);
    EXPECT_EQ(d->mPath, "Own");
    // A <PTH> after the <REF> overrides the inherited path.
    d = parse(set, 9, {"<REF>1", "<PTH>Later"});
    EXPECT_EQ(d->mPath, "Later");
}

TEST(TbemDescriptorParse, ReplacingLeavesNoReferenceToTheOld)
{
    TmlDescriptor set;
    parse(set, 1, {"<PTH>First", "<FRM>uint8"});
    parse(set, 2, {"<REF>1"});
    // Redefining id 1 removes its old path from the index and clears the reference that id 2 held
    // to it.
    const PathDescriptor* second = parse(set, 1, {"<PTH>Second", "<FRM>uint8"});
    EXPECT_EQ(set.getDescriptor(std::string("First")), nullptr);
    EXPECT_EQ(set.getDescriptor(std::string("Second")), second);
    EXPECT_EQ(set.getDescriptor(std::uint16_t(2))->mpReference, nullptr);
    EXPECT_EQ(set.getNumberOfDescriptors(), 2u);
}
