// Message framing, the chunk loop and the facade.
#include "TbemTestUtil.h"

#include "libtbem/src/TmlDecoder.h"

#include <boost/property_tree/ptree.hpp>

using namespace tbemtest;
using boost::property_tree::ptree;
using BTML::TmlParser;

namespace
{

// The exception text is returned as a string so that table cases can compare messages directly. A
// decode that does not throw yields "(no exception)".
std::string throwText(TmlParser& parser, const Bytes& message)
{
    try {
        parser.decode(message.data(), static_cast<std::uint32_t>(message.size()));
    } catch (const TbemException& e) {
        return e.what();
    }
    return "(no exception)";
}

// A parser whose set knows id 12 as uint16 at A.v and id 5 as uint8 at A.w.
struct Framing : ::testing::Test {
    // A message holding only descriptors is decoded first, so that each test's data chunks find
    // ids 12 and 5 in the parser's set.
    void SetUp() override
    {
        Bytes m = header();
        descriptor(m, 12, {"<PTH>A.v", "<FRM>uint16"});
        descriptor(m, 5, {"<PTH>A.w", "<FRM>uint8"});
        parser.decode(m.data(), static_cast<std::uint32_t>(m.size()));
    }
    TmlParser parser;
};

} // namespace

TEST(TbemDataBuffer, ShortReadConsumesTheRest)
{
    const std::uint8_t bytes[3] = {1, 2, 3};
    // Reading 2 of 3 bytes succeeds. Asking for 4 with 1 left fails, but the remaining byte 3 is
    // still copied to out[0] and nothing is left available. A zero-length read succeeds even with
    // a null target.
    BTML::DataBuffer b(bytes, 3);
    std::uint8_t out[4] = {};
    EXPECT_TRUE(b.read(out, 2));
    EXPECT_EQ(out[1], 2);
    EXPECT_FALSE(b.read(out, 4));
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(b.numAvailable(), 0u);
    EXPECT_TRUE(b.read(nullptr, 0));
}

TEST(TbemFraming, HeaderFailuresTable)
{
    struct Case {
        Bytes message;
        const char* what;
    } cases[] = {
        {{'T', 'B', 'E', 'M', '0', '1', '0'}, "TmlParser::decode: unexpected end of message"},
        {{}, "TmlParser::decode: unexpected end of message"},
        {{'X', 'B', 'E', 'M', '0', '1', '0', '2'}, "TmlParser::decode: unknown message"},
        {{'T', 'B', 'E', 'm', '0', '1', '0', '2', 5, 1, 7}, "TmlParser::decode: unknown message"},
        {cat({header(), {5}}), "Failed to read uint8 size from header, log corrupted?"},
        {cat({header(), {0xFF, 5}}), "Failed to read uint16 id from header"},
        {cat({header(), {5, 0xFF, 1, 0, 0}}), "Failed to read uint32 size from header"},
        {cat({header(), {0, 0}}), "Got descriptor size == 0"},
        // A descriptor payload too short to hold its chunk id.
        {cat({header(), {0, 1, 7}}),
         "descriptor payload shorter than its chunk id, corrupted descriptor data?"},
    };
    for (const auto& c : cases) {
        TmlParser parser;
        EXPECT_EQ(throwText(parser, c.message), c.what);
    }
}

TEST(TbemFraming, HeaderAloneAndAnyVersion)
{
    LogCapture log;
    // The four version bytes are not checked, not even all zeros. A header alone decodes to an
    // empty tree and to TML holding only kDecl, and nothing is logged.
    for (const char* version : {"0102", "0110", "\0\0\0\0"}) {
        TmlParser parser;
        Bytes m{'T',
                'B',
                'E',
                'M',
                static_cast<std::uint8_t>(version[0]),
                static_cast<std::uint8_t>(version[1]),
                static_cast<std::uint8_t>(version[2]),
                static_cast<std::uint8_t>(version[3])};
        EXPECT_TRUE(parser.decode(m.data(), 8).empty());
        EXPECT_EQ(tml(parser, m), kDecl);
    }
    EXPECT_TRUE(log.all().empty());
}

TEST_F(Framing, OneDataChunk)
{
    // "TBEM" "0102" 0C 02 34 12: id 12, size 2, payload 34 12.
    const Bytes m = cat({header(), {0x0C, 0x02, 0x34, 0x12}});
    // The payload is read little-endian as uint16: 0x1234 = 4660.
    EXPECT_EQ(parser.decode(m.data(), static_cast<std::uint32_t>(m.size())).get<std::string>("A.v"), "4660");
}

TEST_F(Framing, EscapedIdAndSize)
{
    struct Case {
        Bytes chunkBytes;
        std::string path;
        std::string value;
    } cases[] = {
        {{0xFF, 0x05, 0x00, 0x01, 0x07}, "A.w", "7"},             // escaped id 5
        {{0x05, 0xFF, 0x01, 0x00, 0x00, 0x00, 0x09}, "A.w", "9"}, // escaped size 1
        {{0xFF, 0x0C, 0x00, 0xFF, 0x02, 0, 0, 0, 0x01, 0x02}, "A.v", "513"},
    };
    for (const auto& c : cases) {
        const Bytes m = cat({header(), c.chunkBytes});
        EXPECT_EQ(parser.decode(m.data(), static_cast<std::uint32_t>(m.size())).get<std::string>(c.path),
                  c.value);
    }
}

TEST(TbemFraming, ChunkOf300BytesWithId300)
{
    // FF 2C 01 FF 2C 01 00 00: id 300 and a 300-byte payload, as the writer escapes them.
    Bytes m = header();
    descriptor(m, 300, {"<PTH>Doc.Text", "<FRM>utf8"});
    std::string body(299, 'a');
    Bytes c;
    chunk(c, 300, text(body));
    // 308 bytes = 3 for the escaped id + 5 for the escaped size + 300 of payload (0x012C), so
    // text(body) turns 299 characters into 300 bytes.
    ASSERT_EQ(c.size(), 308u);
    EXPECT_EQ((Bytes(c.begin(), c.begin() + 8)), (Bytes{0xFF, 0x2C, 0x01, 0xFF, 0x2C, 0x01, 0x00, 0x00}));
    m.insert(m.end(), c.begin(), c.end());
    TmlParser parser;
    EXPECT_EQ(parser.decode(m.data(), static_cast<std::uint32_t>(m.size())).get<std::string>("Doc.Text"),
              body);
}

TEST_F(Framing, Id255OnlyEscaped)
{
    Bytes m = header();
    descriptor(m, 255, {"<PTH>A.z", "<FRM>uint8"});
    // Id 255 cannot be written in one byte because 0xFF is the escape, so it is sent as FF FF 00,
    // followed by size 1 and 0x2A = 42.
    m.insert(m.end(), {0xFF, 0xFF, 0x00, 0x01, 0x2A});
    EXPECT_EQ(parser.decode(m.data(), static_cast<std::uint32_t>(m.size())).get<std::string>("A.z"), "42");
}

TEST_F(Framing, CutPayloadKeepsEarlierChunks)
{
    LogCapture log;
    // A chunk announcing 10 payload bytes of which 4 are there.
    const Bytes m = cat({header(), {0x05, 0x01, 0x07}, {0x0C, 0x0A, 1, 2, 3, 4}});
    const ptree t = parser.decode(m.data(), static_cast<std::uint32_t>(m.size()));
    EXPECT_EQ(t.get<std::string>("A.w"), "7");
    EXPECT_FALSE(t.get_optional<std::string>("A.v"));
    EXPECT_EQ(log.count("[ERROR] TmlParser::decode: Not enough data to read"), 1);
}

TEST_F(Framing, HugeAnnouncedSizeAllocatesNothing)
{
    LogCapture log;
    // 0xFFFFFFFF payload bytes announced, 3 present: logged, nothing allocated or read.
    const Bytes m = cat({header(), {0x05, 0x01, 0x07}, {0x0C, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3}});
    const ptree t = parser.decode(m.data(), static_cast<std::uint32_t>(m.size()));
    EXPECT_EQ(t.get<std::string>("A.w"), "7");
    EXPECT_EQ(log.count("Not enough data to read"), 1);
}

TEST_F(Framing, UnknownIdIsSkipped)
{
    LogCapture log;
    // The 2 payload bytes of the unknown id 77 are skipped by their size, so the id 5 chunk after
    // it is still read in step.
    const Bytes m = cat({header(), {77, 0x02, 1, 2}, {0x05, 0x01, 0x08}});
    EXPECT_EQ(parser.decode(m.data(), static_cast<std::uint32_t>(m.size())).get<std::string>("A.w"), "8");
    EXPECT_EQ(log.count("[INFO] TmlParser::decode: unknown chunk id: 77, skipping"), 1);
}

TEST_F(Framing, KnownIdWithoutPayloadReachesDecoderOnce)
{
    // A known id with size 0 still reaches its decoder, which sets A.w to an empty string rather
    // than leaving it out.
    const Bytes m = cat({header(), {0x05, 0x00}});
    const ptree t = parser.decode(m.data(), static_cast<std::uint32_t>(m.size()));
    EXPECT_EQ(t.get<std::string>("A.w"), "");
}

TEST(TbemFacade, NewFacadeIsEmpty)
{
    TmlParser parser;
    // A new facade has no encoded data, a null data pointer and an empty descriptor set.
    EXPECT_EQ(parser.getEncodedSize(), 0u);
    EXPECT_EQ(parser.getEncodedData(), nullptr);
    EXPECT_EQ(parser.getDescriptors().getNumberOfDescriptors(), 0u);
}

TEST(TbemFacade, DescriptorMessageFillsSharedSet)
{
    // Both facades hold the same set, so descriptors decoded through a are visible through b.
    auto set = std::make_shared<BTML::TmlDescriptor>();
    TmlParser a(set);
    TmlParser b(set);
    Bytes m = header();
    descriptor(m, 12, {"<PTH>A.v", "<FRM>uint8"});
    EXPECT_TRUE(a.decode(m.data(), static_cast<std::uint32_t>(m.size())).empty());
    EXPECT_EQ(a.getDescriptors().getNumberOfDescriptors(), 1u);
    ASSERT_NE(set->getDescriptor(12), nullptr);

    // The same id redefined through the second facade replaces it for both.
    Bytes r = header();
    // Id 12 is redefined in the same message as its data chunk, which is already read as B.v. A
    // later decode through a also uses B.v, since the set keeps one entry per id and the later
    // definition replaces the earlier one.
    descriptor(r, 12, {"<PTH>B.v", "<FRM>uint8"});
    chunk(r, 12, {3});
    EXPECT_EQ(b.decode(r.data(), static_cast<std::uint32_t>(r.size())).get<std::string>("B.v"), "3");
    const Bytes d = cat({header(), {12, 1, 4}});
    EXPECT_EQ(a.decode(d.data(), static_cast<std::uint32_t>(d.size())).get<std::string>("B.v"), "4");

    // A copy from getDescriptors does not reach the facade.
    BTML::TmlDescriptor copy = a.getDescriptors();
    const Bytes extra = descriptorPayload(13, {"<PTH>C"});
    copy.parseDescriptor(extra.data(), static_cast<std::uint32_t>(extra.size()));
    EXPECT_EQ(copy.getNumberOfDescriptors(), 2u);
    EXPECT_EQ(set->getNumberOfDescriptors(), 1u);

    // setDescriptors switches sets.
    a.setDescriptors(std::make_shared<BTML::TmlDescriptor>());
    EXPECT_EQ(a.getDescriptors().getNumberOfDescriptors(), 0u);
    EXPECT_EQ(a.getEncodedSize(), 0u);
}

TEST(TbemFacade, WrongMagicLeavesSetUnchanged)
{
    TmlParser parser;
    Bytes m = header();
    // The magic is rejected before any chunk is read, so the descriptor that follows never reaches
    // the set.
    m[0] = 'S';
    descriptor(m, 12, {"<PTH>A"});
    EXPECT_EQ(throwText(parser, m), "TmlParser::decode: unknown message");
    EXPECT_EQ(parser.getDescriptors().getNumberOfDescriptors(), 0u);
}

TEST(TbemFacade, DescriptorsBeforeAFailureStay)
{
    TmlParser parser;
    Bytes m = header();
    descriptor(m, 12, {"<PTH>A"});
    // FF 01 is an escaped id cut short. The descriptor read before it stays in the set, because
    // chunks are applied as they are read and are not rolled back.
    m.insert(m.end(), {0xFF, 0x01});
    EXPECT_EQ(throwText(parser, m), "Failed to read uint16 id from header");
    EXPECT_EQ(parser.getDescriptors().getNumberOfDescriptors(), 1u);
}

TEST(TbemFacade, DecodeToTmlReportsAFailedDecode)
{
    // A facade without a set cannot decode a descriptor chunk, but a broken frame still throws,
    // and nothing is written.
    TmlParser parser(nullptr);
    std::ostringstream os;
    const Bytes bad = cat({header(), {5}});
    // A framing error throws out of decodeToTml before anything is written to the stream. Id 5 is
    // unknown without a set and only yields the declaration.
    EXPECT_THROW(parser.decodeToTml(bad.data(), static_cast<std::uint32_t>(bad.size()), os), TbemException);
    EXPECT_TRUE(os.str().empty());
    const Bytes unknown = cat({header(), {5, 1, 1}});
    EXPECT_EQ(tml(parser, unknown), kDecl);
}

TEST(TbemLogHook, FormatsArgumentsAndFiltersByLevel)
{
    LogCapture log;
    // Arguments are formatted printf-style, and the message is prefixed with its level.
    btmlDebugOut(BTML_LOG_INFO, "libtbem/src/BTML", 1, "value %d here", 42);
    EXPECT_EQ(log.count("[INFO] value 42 here"), 1);
    // At INFO level, DEBUG messages are dropped and ERROR messages are kept. The 3000-character
    // message then comes through whole.
    Vermila::setDebugLevel(LOG_LEVEL_INFO);
    btmlDebugOut(BTML_LOG_DEBUG, "libtbem/src/BTML", 1, "hidden %d", 1);
    btmlDebugOut(BTML_LOG_ERROR, "libtbem/src/BTML", 1, "shown %d", 2);
    EXPECT_FALSE(log.has("hidden"));
    EXPECT_EQ(log.count("[ERROR] shown 2"), 1);
    const std::string longText(3000, 'x');
    btmlDebugOut(BTML_LOG_ERROR, "libtbem/src/BTML", 1, "%s", longText.c_str());
    EXPECT_TRUE(log.has(longText));
}
