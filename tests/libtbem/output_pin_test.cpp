// Pins the decoders' output for large generated messages byte for byte: the SHA-256 of the TML
// text, the tree written back as TML, the JSON text and the split JSON documents. The digests
// were taken before the decode path was reworked for speed; any change of a byte shows here.
#include "Common/FileUtil.h"
#include "TbemTestUtil.h"
#include "libtbem/src/TmlDecoder.h"

#include <boost/property_tree/ptree.hpp>

#include <sstream>

namespace
{

using namespace tbemtest;

// A fixed pseudo-random sequence (64-bit LCG), the same on every platform.
class Sequence
{
  public:
    // Advances the state by multiply-and-add modulo 2^64, since unsigned overflow wraps, and
    // returns its top 31 bits, so every result is below 2^31. The pinned digests hold only while
    // this sequence and the order of every call into it stay exactly as they are.
    std::uint32_t next()
    {
        mState = mState * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint32_t>(mState >> 33);
    }
    // Returns a value in [0, n) by remainder, so n must not be zero. Each call uses up one step of
    // the sequence, even where a case ignores the result.
    std::uint32_t below(std::uint32_t n) { return next() % n; }

  private:
    // A fixed seed, so a new Sequence replays the same values and each message builder yields the
    // same bytes on every run.
    std::uint64_t mState = 20260101;
};

// Every value format, nil values, enums with unnamed values, repeats at several levels,
// blocks with closers (nested, and a closer of two), a group with modifiers and differential
// members, differentials with and without a reference, the explicit tag, a descriptor
// replaced half-way, long utf8 texts with characters XML cannot carry, and single elements
// written twice.
Bytes mixedMessage(std::uint32_t records)
{
    Bytes m = header();
    // Each descriptor call binds an id to a path and a value format. The chunks below refer only
    // to these ids, apart from id 99, which none declares.
    descriptor(m, 1, {"<PTH>Log.Header.Name", "<FRM>utf8"});
    descriptor(m, 2, {"<PTH>Log.Samples+Sample.Time", "<FRM>utc32"});
    descriptor(m, 3, {"<PTH>Log.Samples.Sample.Hr", "<FRM>uint8,nill=255", "<MOD>x*2,y/2"});
    descriptor(m, 4, {"<PTH>Log.Samples.Sample.Speed", "<FRM>uint16,prec=2", "<MOD>x/100,y*100"});
    descriptor(m, 5, {"<PTH>Log.Samples.Sample.Alt", "<FRM>dint16"});
    descriptor(m, 6, {"<PTH>Log.Samples.Sample.Temp", "<FRM>float32,prec=1"});
    // Group 7 lists descriptors 2 to 6, so a chunk on id 7 carries their values back to back: 4 +
    // 1 + 2 + 2 + 4 = 13 bytes per record, the layout that case 0 to 2 builds.
    descriptor(m, 7, {"<GRP>2,3,4,5,6"});
    descriptor(m, 8, {"<PTH>Log.Header.Mode", "<FRM>enum:0=Run,1=Bike,2=Swim"});
    // Descriptor 9 opens a Lap block named L, and 10 and 11 address its members through that name.
    // Descriptor 12 is the closer: case 4 writes 2 after opening a lap and a mark, and 1 after a
    // lap alone.
    descriptor(m, 9, {"<PTH>Log.Laps+Lap{L"});
    descriptor(m, 10, {"<PTH>L.Dist", "<FRM>uint32"});
    descriptor(m, 11, {"<PTH>L.Note", "<FRM>utf8,nill=none"});
    descriptor(m, 12, {"<PTH>}", "<FRM>uint8"});
    descriptor(m, 13, {"<PTH>L.Marks+Mark{M"});
    descriptor(m, 14, {"<PTH>M.At", "<FRM>local64"});
    descriptor(m, 15, {"<PTH>M.Pos", "<FRM>float64"});
    descriptor(m, 16, {"<PTH>Log.Events+Event", "<FRM>int8"});
    descriptor(m, 17, {"<PTH>Log.Header.Total", "<FRM>uint64"});
    // Descriptor 18 is a differential that takes 17 as its reference, while 19 is a differential
    // with none. Case 6 writes two values of 18 in a row, and case 7 two values of 19.
    descriptor(m, 18, {"<REF>17", "<FRM>duint16"});
    descriptor(m, 19, {"<PTH>Log.Header.Drift", "<FRM>dint8"});
    descriptor(m, 20, {"<PTH>Log.Header.Clock", "<FRM>time64"});
    descriptor(m, 21, {"<PTH>Log.Header.Stamp", "<FRM>utc64"});
    descriptor(m, 22, {"<PTH>Log.Header.Flag", "<FRM>bool"});
    descriptor(m, 23, {"<PTH>Log.Header.I32", "<FRM>int32,nill=-1"});
    descriptor(m, 24, {"<PTH>Log.Header.I64", "<FRM>int64"});
    descriptor(m, 25, {"<PTH>Log.Rr+", "<FRM>uint16"});
    descriptor(m, 26, {"<PTH>Log.Header.F32", "<FRM>float32,nill=0"});
    descriptor(m, 27, {"<PTH>Log.Rr", "<FRM>uint8"});
    descriptor(m, 28, {"<PTH>Log.Events.Event", "<FRM>uint8,nill=7"});
    // An id above 255, while every other declared id fits in one byte.
    descriptor(m, 300, {"<PTH>Log.Big.Value", "<FRM>uint16"});

    Sequence r;
    std::uint32_t t = 1500000000;
    // At i == records / 2 (3000 of 6000), descriptor 3 is declared again with nill=0 in place of
    // nill=255 and with no modifier. The second half of the message therefore decodes Hr under the
    // new descriptor.
    for (std::uint32_t i = 0; i < records; ++i) {
        if (i == records / 2)
            descriptor(m, 3, {"<PTH>Log.Samples.Sample.Hr", "<FRM>uint8,nill=0"});
        // below(12) picks the kind of record. Values 0 to 2 (a quarter of the records) write a
        // group chunk, 3 to 10 write one kind each, and only 11 reaches default.
        switch (r.below(12)) {
        case 0:
        case 1:
        case 2: {
            // A group chunk of one to four records; now and then a cut last record.
            Bytes p;
            const std::uint32_t n = 1 + r.below(4);
            for (std::uint32_t k = 0; k < n; ++k) {
                // About one Hr in ten is 255, the nil value of the first descriptor 3; the rest
                // lie in 60..179.
                const std::uint32_t hr = r.below(10) == 0 ? 255 : 60 + r.below(120);
                // A raw 31-bit pattern is read as a float32, so its sign bit is always clear.
                const std::uint32_t temp = r.next();
                p = cat({p,
                         le(++t, 4),
                         {static_cast<std::uint8_t>(hr)},
                         le(r.below(5000), 2),
                         le(r.next(), 2),
                         le(temp, 4)});
            }
            // One chunk in twenty loses 1 to 6 trailing bytes. Every chunk holds at least 13
            // bytes, so only the last record is cut: for n = 1 and a cut of 6, 7 bytes remain.
            if (r.below(20) == 0)
                p.resize(p.size() - 1 - r.below(6));
            chunk(m, 7, p);
            break;
        }
        case 3:
            // Group members are written here as single chunks outside the group, with an Hr that
            // can be any byte, 255 included.
            chunk(m, 2, le(++t, 4));
            chunk(m, 3, {static_cast<std::uint8_t>(r.below(256))});
            chunk(m, 5, le(r.next(), 2));
            break;
        case 4: {
            // A lap block, sometimes with a nested mark block and a closer of two.
            chunk(m, 9, {});
            chunk(m, 10, le(r.next(), 4));
            // kind 0 writes the nil text "none", kind 1 writes a note of 0 to 399 characters, and
            // kinds 2 and 3 write no note at all.
            const std::uint32_t kind = r.below(4);
            if (kind == 0) {
                chunk(m, 11, text("none"));
            } else if (kind == 1) {
                std::string note;
                const std::uint32_t len = r.below(400);
                for (std::uint32_t k = 0; k < len; ++k)
                    note += static_cast<char>(r.below(8) == 0 ? r.below(256) : 'a' + r.below(26));
                chunk(m, 11, text(note));
            }
            // Half the laps nest a mark block and close both blocks with a closer value of 2; the
            // others close only the lap with a value of 1.
            if (r.below(2) == 0) {
                chunk(m, 13, {});
                // Seven little-endian bytes of count and one arbitrary top byte, which the local64
                // writer reads as the offset. In the writer tests, a top byte of 4 gives +01:00.
                chunk(m, 14,
                      cat({le(1487671428123ull + r.next(), 7), {static_cast<std::uint8_t>(r.next())}}));
                // Two 31-bit halves form the bit pattern of a float64.
                chunk(m, 15, le((std::uint64_t(r.next()) << 32) | r.next(), 8));
                chunk(m, 12, {2});
            } else {
                chunk(m, 12, {1});
            }
            break;
        }
        case 5:
            chunk(m, 16, {static_cast<std::uint8_t>(r.next())});
            chunk(m, 25, le(r.below(2000), 2));
            if (r.below(4) == 0)
                chunk(m, 27 + r.below(2), {static_cast<std::uint8_t>(r.below(10))});
            break;
        case 6:
            // Eight bytes for a uint64, of which only the low 31 bits are ever set.
            chunk(m, 17, le(r.next(), 8));
            chunk(m, 18, le(r.below(300), 2));
            chunk(m, 18, le(r.below(300), 2));
            break;
        case 7:
            chunk(m, 19, {static_cast<std::uint8_t>(r.next())});
            chunk(m, 19, {static_cast<std::uint8_t>(r.next())});
            // Enum values 0..3; value 3 has no name in the enum list.
            chunk(m, 8, {static_cast<std::uint8_t>(r.below(4))});
            break;
        case 8:
            chunk(m, 20,
                  le((std::uint64_t(r.below(30)) << 48) | (std::uint64_t(r.below(60)) << 32) | r.next(), 8));
            // A utc64 count in microseconds; the writer tests print 1500000000123456 as .123. The
            // shift by 20 spreads values up to about 2^51.
            chunk(m, 21, le((std::uint64_t(r.next()) << 20) | r.next(), 8));
            // A bool with the values 0, 1 and 2.
            chunk(m, 22, {static_cast<std::uint8_t>(r.below(3))});
            break;
        case 9:
            // About one time in three the value is 0xFFFFFFFF, which is -1 as an int32, the
            // declared nill.
            chunk(m, 23, le(r.below(3) == 0 ? 0xFFFFFFFFu : r.next(), 4));
            chunk(m, 24, le((std::uint64_t(r.next()) << 32) | r.next(), 8));
            // About one time in three the value has all bits zero, which reads as float 0.0, the
            // declared nill=0.
            chunk(m, 26, le(r.below(3) == 0 ? 0 : r.next(), 4));
            break;
        case 10: {
            std::string name;
            // Names of up to 2999 characters. About one in fifty is any byte from 1 to 255; 1 +
            // below(255) never yields byte 0.
            const std::uint32_t len = r.below(3000);
            for (std::uint32_t k = 0; k < len; ++k)
                name += static_cast<char>(r.below(50) == 0 ? 1 + r.below(255) : 'A' + r.below(26));
            chunk(m, 1, text(name));
            break;
        }
        default:
            chunk(m, 300, le(r.next(), 2));
            chunk(m, 2, le(++t, 3)); // a short value
            chunk(m, 99, {1, 2, 3}); // an unknown id
            break;
        }
    }
    return m;
}

// Sample groups whose members carry a modifier, as a timeline message holds them.
Bytes sampleMessage(std::uint32_t groups)
{
    Bytes m = header();
    descriptor(m, 1, {"<PTH>Samples+Sample.TimeISO8601", "<FRM>utc32"});
    descriptor(m, 2, {"<PTH>Samples.Sample.Hr", "<FRM>uint8", "<MOD>x*2,y/2"});
    descriptor(m, 3, {"<PTH>Samples.Sample.Speed", "<FRM>uint16,prec=2", "<MOD>x/100,y*100"});
    descriptor(m, 4, {"<PTH>Samples.Sample.Alt", "<FRM>dint8"});
    descriptor(m, 5, {"<PTH>Samples.Sample.Source", "<FRM>utf8"});
    // Group 6 lists descriptors 1 to 4, giving 4 + 1 + 2 + 1 = 8 bytes per record and 160 bytes
    // per chunk of 20 records. Source (5) is not in the group.
    descriptor(m, 6, {"<GRP>1,2,3,4"});
    Sequence r;
    std::uint32_t t = 1500000000;
    for (std::uint32_t g = 0; g < groups; ++g) {
        Bytes p;
        // Times step 1 to 3 seconds, and 2000 groups give 40000 samples. For Alt, below(15) - 7
        // wraps below zero: 3 gives 0xFFFFFFFC, which the cast cuts to 0xFC, or -4 as a signed
        // byte, so the values run from -7 to 7.
        for (int i = 0; i < 20; ++i)
            p = cat({p,
                     le(t += 1 + r.below(3), 4),
                     {static_cast<std::uint8_t>(60 + r.below(100))},
                     le(r.below(5000), 2),
                     {static_cast<std::uint8_t>(r.below(15) - 7)}});
        chunk(m, 6, p);
        // Every seventh group (g = 0, 7, 14, ...) is followed by a Source chunk. Even g writes
        // wrist and odd g writes belt, so 0 writes wrist, 7 belt and 14 wrist.
        if (g % 7 == 0)
            chunk(m, 5, text(g % 2 == 0 ? "wrist" : "belt"));
    }
    return m;
}

std::string sha(const std::string& text)
{
    // The result must match the pinned hex strings character for character, case included.
    return Util::calcChecksum(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// Holds one digest for each output path, in the order digests() fills them.
struct Digests {
    std::string tml;
    std::string tree;
    std::string json;
    std::string split;
};

// The TML text of a decoder that keeps every record and is asked for its text afterwards.
std::string keptTmlDigest(const Bytes& message)
{
    // The parser and the decoder share the one descriptor set.
    auto set = std::make_shared<BTML::TmlDescriptor>();
    BTML::TmlParser parser(set);
    BTML::TmlDecoder decoder(set);
    BTML::DataBuffer buffer(message.data(), static_cast<std::uint32_t>(message.size()));
    // The decoder keeps every record fed to it and writes them out only at get().
    parser.parse(decoder, buffer);
    std::ostringstream os;
    decoder.get(os);
    return sha(os.str());
}

Digests digests(const Bytes& message)
{
    Digests d;
    const auto size = static_cast<std::uint32_t>(message.size());
    {
        // Each output gets its own parser, so no output depends on what an earlier decode left in
        // one.
        BTML::TmlParser parser;
        std::ostringstream os;
        parser.decodeToTml(message.data(), size, os);
        d.tml = sha(os.str());
    }
    {
        BTML::TmlParser parser;
        // Both cases pin the same digest for tree and tml, so the tree written back must equal the
        // streamed TML byte for byte.
        d.tree = sha(BTML::TmlDecoder::treeToStr(parser.decode(message.data(), size)));
    }
    {
        BTML::TmlParser parser;
        std::ostringstream os;
        parser.decodeToJson(message.data(), size, os);
        d.json = sha(os.str());
    }
    {
        BTML::TmlParser parser;
        std::vector<std::string> documents;
        BTML::TimelineJsonFormatter::Options options;
        // A limit of 1000 against the default of 100000 (see the timeline tests) forces the 40000
        // samples of the sample message to be cut.
        options.mSampleLimit = 1000;
        parser.decodeToJson(message.data(), size, documents, options);
        std::string all;
        for (const auto& document : documents)
            all += document + '\n';
        d.split = sha(all);
    }
    return d;
}

TEST(TbemOutputPin, LargeMessagesDecodeToThePinnedBytes)
{
    // Only errors are logged, because the messages hold unknown ids, cut chunks and short values.
    Vermila::setDebugLevel(LOG_LEVEL_ERROR);
    struct Case {
        const char* name;
        Bytes message;
        Digests expected;
    };
    const Case cases[] = {
        {"mixed",
         mixedMessage(6000),
         {"73FE3BB621DB954939359304D4476AD2A9DF154BA592BBDE412B34FA9EF835C7",
          "73FE3BB621DB954939359304D4476AD2A9DF154BA592BBDE412B34FA9EF835C7",
          "1B84A884AA60A06304B4A75A290C3EA62EA6A18273996C38C8E211D9F45378BE",
          "324144F31E3F181671ADD44540913679ABA172211412D11DD434E806F4F0DA9F"}},
        {"samples",
         sampleMessage(2000),
         {"CD460104A72AAF8ABBB6CC1F7F34A8D68977CEFEFEBF5C34088B7F17F26C6A9F",
          "CD460104A72AAF8ABBB6CC1F7F34A8D68977CEFEFEBF5C34088B7F17F26C6A9F",
          "168B68B02A8AE5E3E6A83BBB3FB740009F469064405336873CEFD7FE61C78473",
          "E862EFD1B41EA7D79586059166B9BD31BA05FEDF17046E31D468B06135846A4A"}},
    };
    // SCOPED_TRACE labels every failure with the name of its case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Digests got = digests(c.message);
        EXPECT_EQ(got.tml, c.expected.tml);
        // The keep-everything decoder must reach the same pinned TML digest as the streaming path.
        EXPECT_EQ(keptTmlDigest(c.message), c.expected.tml);
        EXPECT_EQ(got.tree, c.expected.tree);
        EXPECT_EQ(got.json, c.expected.json);
        EXPECT_EQ(got.split, c.expected.split);
    }
}

} // namespace
