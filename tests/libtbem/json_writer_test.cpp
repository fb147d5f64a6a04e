// The JSON decoder writes its document itself: its time texts, its numbers, its member order
// and escapes, and the timeline embedding must give exactly what the time conversion and the
// Util::Json writer give for the same values.
#include "TbemTestUtil.h"

#include "libtbem/src/DecoderBase.h"
#include "libtbem/src/JsonDecoder.h"
#include "libtbem/src/TextNum.h"

#include <cmath>
#include <cstring>
#include <limits>

using namespace tbemtest;

namespace
{

// A fixed pseudo-random sequence (64-bit LCG).
struct Lcg {
    // Starting from the fixed seed 17 gives the same sequence on every run. Each step wraps modulo
    // 2^64 through unsigned overflow.
    std::uint64_t state = 17;
    std::uint64_t next()
    {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return state;
    }
};

// Decodes one payload under path V with the given format and returns the whole document text, such
// as {"V":...}.
std::string decodeOne(const std::string& format, const Bytes& payload)
{
    BTML::TmlParser parser;
    return json(parser, tbemMessage({{1, {"<PTH>V", "<FRM>" + format}}}, {{1, payload}}));
}

// The decoder's text against its document as a Util::Json::Value, embedded by the
// timeline formatter and written by Util::Json::write.
void expectSameAsValueRoute(const DescriptorList& descriptors,
                            const std::vector<std::pair<std::uint16_t, Bytes>>& chunks, const char* name)
{
    // Feeds the chunks to one decoder, sending an empty payload as nullptr with length 0. The
    // value tree from get() is reshaped by embedNodes and written by Util::Json::write. The
    // comparison relies on get() leaving the document in place for the following get(os).
    auto set = descriptorSet(descriptors);
    BTML::JsonDecoder decoder(set);
    for (const auto& [id, payload] : chunks)
        decoder.handleChunk(set->getDescriptor(id), payload.empty() ? nullptr : payload.data(),
                            static_cast<std::uint32_t>(payload.size()));
    Util::Json::Value value = decoder.get();
    // The direct text from get(os) must already match the tree after the timeline formatter has
    // reshaped it.
    BTML::TimelineJsonFormatter::embedNodes(set, value);
    std::ostringstream os;
    decoder.get(os);
    EXPECT_EQ(os.str(), Util::Json::write(value)) << name;
}

} // namespace

TEST(JsonWriterTimes, EveryFormatAsTheTimeConversionGivesIt)
{
    struct Format {
        const char* name;
        BTML::TmlFormat format;
        int width;
    };
    const std::vector<Format> formats = {{"utc32", BTML::FORMAT_UTC32, 4},
                                         {"utc64", BTML::FORMAT_UTC64, 8},
                                         {"local64", BTML::FORMAT_LOCAL64, 8},
                                         {"time64", BTML::FORMAT_TIME64, 8}};
    // The list holds edge values: zero, one day apart, the 32-bit maximum, the years near 9999,
    // and high bytes that set a zone or offset for local64 and time64.
    std::vector<std::uint64_t> values = {0,
                                         1,
                                         86399,
                                         86400,
                                         951782400,  // 2000-02-29
                                         4102444800, // 2100-01-01
                                         0xFFFFFFFFull,
                                         253402300799ull * 1000000u, // the last second of 9999
                                         253402300800ull * 1000000u,
                                         0x00FFFFFFFFFFFFFFull,
                                         0x80000000000003E8ull, // local64 zone -32:00
                                         0xFF00000000000001ull, // local64 zone -00:15
                                         0x7F0000000000D431ull,
                                         0x0000FFC400000E10ull, // time64 minutes -60
                                         0x0000FFC500000E10ull, // time64 -00:59
                                         0x8000000000000000ull,
                                         ~0ull};
    // Three values per round: raw 64-bit patterns, seconds below 4102444800, and those seconds
    // times 1000 plus the round number. In total, 900 values are added.
    Lcg lcg;
    for (int i = 0; i < 300; ++i) {
        values.push_back(lcg.next());
        values.push_back(lcg.next() % 4102444800ull);
        values.push_back((lcg.next() % 4102444800ull) * 1000u + i);
    }
    for (const Format& f : formats) {
        for (std::uint64_t v : values) {
            // For utc32 only the low 32 bits are sent. The expected text is computed from the same
            // cut value, so both sides see the same input.
            const std::uint64_t cut = f.width == 4 ? (v & 0xFFFFFFFFu) : v;
            const std::string expected = "{\"V\":" +
                                         Util::Json::write(Util::Json::Value(
                                             BTML::DecoderBase::iso8601TimeConversion(cut, f.format))) +
                                         "}";
            // ASSERT stops at the first mismatch instead of reporting thousands of failures.
            ASSERT_EQ(decodeOne(f.name, le(cut, f.width)), expected) << f.name << " " << cut;
        }
    }
}

TEST(JsonWriterTimes, TimesInOneDocumentAcrossHoursAndDays)
{
    // The writer keeps the text of the hour and the day written last: each time of a sequence
    // (seconds, as utc64 microseconds) must still read as its own conversion.
    const std::vector<std::pair<const char*, std::vector<std::uint64_t>>> sequences = {
        {"seconds over an hour", {3598, 3599, 3600, 3601, 7199, 7200}},
        {"over a day and back", {86399, 86400, 86399, 172800 + 3600, 3600, 0}},
        {"same hour of other days", {1500001200, 1500001200 + 86400, 1500001200 + 2 * 86400, 1500001200}},
        {"outside the years written by arithmetic", {3600, 253402300800ull, 3601, 0xFFFFFFFFFFull, 3602}},
    };
    for (const auto& [name, seconds] : sequences) {
        std::vector<std::pair<std::uint16_t, Bytes>> chunks;
        // The expected array joins each time's own conversion, written as a JSON string, with
        // commas between them.
        std::string expected = R"({"L":[)";
        for (std::size_t i = 0; i < seconds.size(); ++i) {
            // 3600 seconds becomes 3,600,000,000 microseconds as the utc64 payload.
            const std::uint64_t micro = seconds[i] * 1000000u;
            chunks.emplace_back(1, le(micro, 8));
            expected += i == 0 ? "" : ",";
            expected += Util::Json::write(
                Util::Json::Value(BTML::DecoderBase::iso8601TimeConversion(micro, BTML::FORMAT_UTC64)));
        }
        expected += "]}";
        BTML::TmlParser parser;
        EXPECT_EQ(json(parser, tbemMessage({{1, {"<PTH>L+t", "<FRM>utc64"}}}, chunks)), expected) << name;
    }
}

TEST(JsonWriterNumbers, RealsAsTheValueWriterWritesThem)
{
    // The list covers signed zero, values around 1e15 and 2^53, large and tiny magnitudes, NaN and
    // both infinities. For each, the expected text is whatever Util::Json::write gives.
    std::vector<double> values = {0.0,
                                  -0.0,
                                  1.0,
                                  -1.0,
                                  0.1,
                                  1.0 / 3,
                                  12.5,
                                  999999999999999.0,
                                  1e15,
                                  -1e15,
                                  1e15 + 1,
                                  9007199254740992.0,
                                  -9007199254740994.0,
                                  1e17,
                                  123456789012345678.0,
                                  1e20,
                                  -1e300,
                                  5e-324,
                                  std::numeric_limits<double>::max(),
                                  std::numeric_limits<double>::quiet_NaN(),
                                  std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity()};
    Lcg lcg;
    for (int i = 0; i < 500; ++i) {
        // Random bit patterns reinterpreted as doubles reach subnormal values, NaN payloads and
        // the whole exponent range.
        const std::uint64_t bits = lcg.next();
        double d = 0;
        std::memcpy(&d, &bits, sizeof d);
        values.push_back(d);
        // Shifts the pattern right by i % 64 and divides by 10, except on every seventh round, to
        // get integers and one-decimal values.
        values.push_back(static_cast<double>(static_cast<std::int64_t>(bits >> (i % 64))) /
                         (i % 7 == 0 ? 1 : 10));
    }
    for (double d : values) {
        // The bits of d are sent as the little-endian float64 payload, so the decoder reads
        // exactly d.
        std::uint64_t bits = 0;
        std::memcpy(&bits, &d, sizeof d);
        const std::string expected = "{\"V\":" + Util::Json::write(Util::Json::Value(d)) + "}";
        ASSERT_EQ(decodeOne("float64", le(bits, 8)), expected) << bits;
    }
    // Rounded values: a whole number keeps its value, others read back from the fixed text.
    for (std::uint16_t raw : {0, 1, 7, 12345, 65535}) {
        // For example, the raw 12345 becomes 123.45, is fixed to two decimals as text, and is read
        // back. The decoded value must be written as that read-back double.
        const double x = raw / 100.0;
        const std::string fixedText = BTML::TextNum::fixed(x, 2);
        double rounded = 0;
        ASSERT_TRUE(BTML::TextNum::wholeDouble(fixedText, rounded));
        EXPECT_EQ(decodeOne("uint16,prec=2\n<MOD>x/100,y*100", le(raw, 2)),
                  "{\"V\":" + Util::Json::write(Util::Json::Value(rounded)) + "}")
            << raw;
    }
}

// Reals that are neither whole nor huge are written, and rounded to a precision, from integer
// arithmetic on their bits: ties, powers of ten, the ends of that range and values around them.
TEST(JsonWriterNumbers, RealsWorkedOutWithIntegersAsThePrintfTexts)
{
    std::vector<double> values = {1234567890123456.25,
                                  1234567890123456.75,
                                  -1234567890123456.25,
                                  2345678901234567.5,
                                  999999999999999.9,
                                  9999999999999998.0,
                                  1e15 + 0.5,
                                  0.125,
                                  2.5,
                                  -0.5,
                                  1e-4,
                                  9.9999999999999991e-5,
                                  1e-5,
                                  1e-11,
                                  9.9999999999999994e-12,
                                  1.5e-12,
                                  0.1,
                                  1.0 / 3,
                                  2.0 / 3,
                                  123.456,
                                  4503599627370495.5};
    Lcg lcg;
    for (int i = 0; i < 600; ++i) {
        const std::uint64_t r = lcg.next();
        // Mantissas with few and with many fraction bits, and short decimals.
        values.push_back(std::ldexp(static_cast<double>(r >> 11), -static_cast<int>(r % 100)));
        // r >> 44 leaves 20 bits with up to 13 fraction bits, giving short binary fractions.
        values.push_back(std::ldexp(static_cast<double>(r >> 44), -static_cast<int>(r % 14)));
        // An integer divided by 10^0 through 10^11, with a sign taken from the low bit, gives
        // short decimals.
        values.push_back(static_cast<double>(static_cast<std::int64_t>(r >> 30)) / std::pow(10.0, r % 12) *
                         ((r & 1) != 0 ? -1 : 1));
    }
    for (double d : values) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &d, sizeof d);
        ASSERT_EQ(decodeOne("float64", le(bits, 8)),
                  "{\"V\":" + Util::Json::write(Util::Json::Value(d)) + "}")
            << bits;
    }
    // The precisions run from 0 to beyond double's 17 significant digits. Only every third value
    // is rounded, to keep the run short.
    for (int precision : {0, 1, 2, 3, 6, 10, 15, 17, 22, 23, 40}) {
        for (std::size_t i = 0; i < values.size(); i += 3) {
            const double d = values[i];
            double rounded = 0;
            // The expected value is the one read back from the fixed text at that precision.
            ASSERT_TRUE(BTML::TextNum::wholeDouble(BTML::TextNum::fixed(d, precision), rounded));
            std::uint64_t bits = 0;
            std::memcpy(&bits, &d, sizeof d);
            ASSERT_EQ(decodeOne("float64,prec=" + std::to_string(precision), le(bits, 8)),
                      "{\"V\":" + Util::Json::write(Util::Json::Value(rounded)) + "}")
                << precision << " " << bits;
        }
    }
}

TEST(JsonWriterDocument, SameTextAsTheValueRoute)
{
    // Many members (the object gets a name index), members written twice, names in byte order
    // with escapes and ill-formed UTF-8, arrays turning up beside plain members.
    DescriptorList many;
    std::vector<std::pair<std::uint16_t, Bytes>> manyChunks;
    // These names contain a quote, a control byte, a two-byte character, a lone 0xFF byte, upper
    // and lower case letters, and a backslash. They test escaping and ordering.
    const std::vector<std::string> odd = {"n\"q",
                                          "\x01"
                                          "c",
                                          "\xC3\xA9",
                                          "\xFF",
                                          "Z",
                                          "a",
                                          "b\\"};
    std::uint16_t id = 1;
    for (const std::string& name : odd)
        many.push_back({id++, {"<PTH>O." + name, "<FRM>uint8"}});
    // The 40 int16 members are added with descending numbers, so the names do not arrive in sorted
    // order.
    for (int i = 0; i < 40; ++i)
        many.push_back({id++, {"<PTH>O.m" + std::to_string(39 - i), "<FRM>int16"}});
    many.push_back({id++, {"<PTH>O+r", "<FRM>utf8"}});
    // repeated is the id of "O+r", the last descriptor, which puts an array inside O beside its
    // plain members.
    const std::uint16_t repeated = static_cast<std::uint16_t>(id - 1);
    // Every member below repeated gets the value k. Every third one then gets 1000+k, so it is
    // written twice.
    for (std::uint16_t k = 1; k < repeated; ++k)
        manyChunks.push_back({k, le(k, 2)});
    for (std::uint16_t k = 1; k < repeated; k += 3)
        manyChunks.push_back({k, le(1000 + k, 2)});
    // The array gets one text holding a newline and one ending in an incomplete multibyte
    // sequence.
    manyChunks.push_back({repeated, text("x\ny")});
    manyChunks.push_back({repeated, text("\xE2\x82")});
    expectSameAsValueRoute(many, manyChunks, "many members");

    // Timeline samples with attributes: the intervals become "Data" and the attributes text.
    const DescriptorList timeline = {
        {1, {"<PTH>Samples+TimelineSample.TimeISO8601", "<FRM>utc32"}},
        {2, {"<PTH>Samples.TimelineSample.Attributes.tuvaro/tml.R-R+IBI", "<FRM>uint16"}},
        {3, {"<PTH>Samples.TimelineSample.Attributes.tuvaro/tml.Hr", "<FRM>uint8"}},
        {4, {"<PTH>Samples.TimelineSample.Attributes.tuvaro/tml.R-R.Data", "<FRM>utf8"}},
        {5, {"<PTH>Samples.TimelineSample.Attributes.Note", "<FRM>utf8"}},
        {6, {"<PTH>Samples.TimelineSample.Source", "<FRM>utf8"}}};
    // Id 2 is the array IBI under R-R, and id 4 writes Data under the same R-R. Samples without
    // attributes, or with only Source, sit between samples that have them.
    expectSameAsValueRoute(timeline,
                           {{1, le(1500000000, 4)},
                            {2, le(812, 2)},
                            {2, le(790, 2)},
                            {3, {60}},
                            {5, text("a\"b")},
                            {1, le(1500000001, 4)},
                            {4, text("1,2")},
                            {2, le(805, 2)},
                            {1, le(1500000002, 4)},
                            {6, text("wrist")},
                            {1, le(1500000003, 4)},
                            {3, {61}}},
                           "timeline");

    // Times, enumeration names, differentials and nil values inside arrays and blocks.
    const DescriptorList mixed = {{1, {"<PTH>L+S.t", "<FRM>local64"}},
                                  {2, {"<PTH>L.S.e", "<FRM>enum:0=Off,1=\"On\""}},
                                  {3, {"<PTH>L.S.d", "<FRM>dint8"}},
                                  {4, {"<PTH>L.S.n", "<FRM>uint8,nill=0"}},
                                  {5, {"<PTH>B+Day{D"}},
                                  {6, {"<PTH>D.v", "<FRM>float32,prec=1"}},
                                  {7, {"<PTH>}", "<FRM>uint8"}}};
    // local64 values with zone bytes, an enum name that holds quotes, running dint8 deltas and a
    // nil value fill two array elements. Two blocks are opened and each is closed by a closer of
    // value 1.
    expectSameAsValueRoute(mixed,
                           {{1, le(0xFC00000000000400ull, 8)},
                            {2, {1}},
                            {3, {5}},
                            {4, {0}},
                            {1, le(0x04000000000005DCull, 8)},
                            {2, {0}},
                            {3, {0xFD}},
                            {4, {3}},
                            {5, {}},
                            {6, {0, 0, 0x20, 0x41}},
                            {7, {1}},
                            {5, {}},
                            {6, {0xCD, 0xCC, 0x8C, 0x3F}},
                            {7, {1}}},
                           "mixed");
}
