// The log headers of every model generation, their events and alarm records: each scenario
// image of gen_models.py (written from the record layouts, independently of this code) must
// decode to its golden tree, and to what the generator's own reader makes of the same bytes.
#include "tests/Device/DiveModels/DiveModelsTestUtil.h"

#include "Common/DateTime.h"

#include <gtest/gtest.h>

using namespace DiveModelsTest;

namespace
{

struct Scenario {
    const char* name;
    const char* cls;
};

// What each scenario shows, beyond the header fields of its generation.
const Scenario kScenarios[] = {
    {"vk8_v1_ean", "Vk8Device"},   // start gas, used pressure on the first highest-helium mix,
                                   // gas switches, two bookmarks in one sample, a base alarm
    {"vk8_v2_ccr", "Vk8Device"},   // oxygen + diluents, flags 0x81 (gas 3 and an empty set
                                   // point), automatic and high set points, fallback date
    {"vk8_gauge", "Vk8Device"},    // no algorithm times, one gas "Off"
    {"vk2e_v1", "Vk2eDevice"},     // a mix in state 0 keeps its values
    {"vk2e_v2", "Vk2eDevice"},     // air without used pressure, no time from reset
    {"vk5e_108", "Vk5eDevice"},    // two mixtures, the 4-byte gas change of V1 logs
    {"vk5e_114", "Vk5eDevice"},    // three mixtures, code 4 is "Unknow"
    {"vk5e_122", "Vk5eDevice"},    // V2 gas changes always start a sample
    {"vk7m_mixed", "Vk7mDevice"},  // "Mixed", states 4 and 5, helium tissues
    {"vk2_seconds", "Vk2"},        // duration in seconds, mix marked off keeps its oxygen
    {"vk5_minutes", "Vk5"},        // alarm records 04 05 / 84 05 / 08 00 / 88 00 / 8D 00, id 19
    {"vk7_gauge", "Vk7"},          // gauge with used pressure
    {"vk7_ean", "Vk7"},            // three mixtures, no pressure for 0xFFFF
    {"brenth3_unknow", "Brenth3"}, // mode 3 is "Unknow"; 8D 00 is "Tank Pressure", id 16
    {"brenth3_ean", "Brenth3"},    // no algorithm, no OLF
    {"zantro_mixed", "Zantro"},    // "Mixed", helium tissues, states 3 and 4 left out
    {"zantro_air", "Zantro"},      // no used pressure for 0xFFFF
};

class DiveModelsGolden : public ::testing::TestWithParam<Scenario>
{
};

} // namespace

TEST_P(DiveModelsGolden, ImageDecodesToTheGoldenTree)
{
    if (!TestSupport::haveTool("python3"))
        GTEST_SKIP() << "python3 is missing";
    const Scenario& s = GetParam();
    const auto image = scenarioImage(s.name);
    ASSERT_FALSE(image.empty());
    auto model = makeModel(s.cls);
    const std::string ours = toXml(parseImage(*model, image));
    EXPECT_EQ(ours, readText(sourceDir() + "/golden/" + s.name + ".xml"));
    EXPECT_EQ(ours, python(std::string("decode ") + s.name));
}

INSTANTIATE_TEST_SUITE_P(Scenarios, DiveModelsGolden, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

namespace
{

// An image whose log area starts with `header` (the bytes after the block id).
std::vector<std::uint8_t> imageWith(std::uint32_t size, const std::vector<std::uint8_t>& header)
{
    std::vector<std::uint8_t> image(size, 0);
    std::copy(header.begin(), header.end(), image.begin() + 410);
    return image;
}

struct TagCase {
    const char* cls;
    std::uint32_t size;
    const char* expected;
};

} // namespace

TEST(DiveModelsHeaders, AWrongTagIsLoggedWithTheModelsTag)
{
    const TagCase cases[] = {
        {"Vk8Device", 65536, "Invalid log tag: 12345678/18922062"},
        {"Vk2eDevice", 65536, "Invalid log tag: 12345678/1871c062"},
        {"Vk5eDevice", 65536, "Invalid log tag: 12345678/1871c063"},
        {"Vk7mDevice", 65536, "Invalid log tag: 12345678/1871c062"},
        {"Vk2", 32768, "Invalid log tag: 12345678/1662a061"},
        {"Vk5", 32768, "Invalid log tag: 12345678/16629061"},
        {"Brenth3", 32768, "Invalid log tag: 12345678/16629061"},
        {"Zantro", 32768, "Invalid log tag: 12345678/18919062"},
    };
    for (const TagCase& c : cases) {
        SCOPED_TRACE(c.cls);
        std::vector<std::uint8_t> header(300, 0);
        header[0] = 0x78;
        header[1] = 0x56;
        header[2] = 0x34;
        header[3] = 0x12;
        auto model = makeModel(c.cls);
        const auto image = imageWith(c.size, header);
        model->setExtFlash(image.data(), c.size);
        model->loadEeprom();
        TestSupport::LogCapture capture;
        ptree log;
        EXPECT_EQ(model->ParseLogHeader(410, 300, log), 0);
        EXPECT_EQ(capture.count(c.expected), 1u);
        EXPECT_TRUE(log.empty());
    }
}

namespace
{

struct LengthCase {
    const char* cls;
    std::uint32_t tag;
    std::uint16_t length;  // header bytes
    std::uint16_t paramAt; // offset of the parameter count
};

} // namespace

// A header needs its own length plus three bytes per parameter; one byte less gives 0 without a
// log line, and the right length consumes exactly that much.
TEST(DiveModelsHeaders, EachLayoutConsumesItsLengthPlusTheConfiguration)
{
    const LengthCase cases[] = {
        {"Vk8Device", 0x18922062, 260, 258},  {"Vk8Device", 0x18924062, 262, 260},
        {"Vk2eDevice", 0x1871C062, 102, 100}, {"Vk2eDevice", 0x18724062, 110, 108},
        {"Vk5eDevice", 0x1871C062, 108, 106}, {"Vk5eDevice", 0x1871C063, 114, 112},
        {"Vk5eDevice", 0x18724062, 122, 120}, {"Vk7mDevice", 0x1871C062, 184, 182},
        {"Vk2", 0x1662A061, 60, 58},          {"Vk5", 0x16629061, 59, 57},
        {"Brenth3", 0x16629061, 59, 57},      {"Zantro", 0x18919062, 133, 131},
    };
    for (const LengthCase& c : cases) {
        SCOPED_TRACE(std::string(c.cls) + " " + std::to_string(c.length));
        std::vector<std::uint8_t> header(c.length + 3, 0);
        for (int i = 0; i < 4; ++i)
            header[i] = std::uint8_t(c.tag >> (8 * i));
        header[c.paramAt] = 1;
        header[c.length] = 'd';
        header[c.length + 1] = 1;
        auto model = makeModel(c.cls);
        const std::uint32_t size = model->getEepromSize();
        const auto image = imageWith(size, header);
        model->setExtFlash(image.data(), size);
        model->loadEeprom();
        TestSupport::LogCapture capture;
        ptree shortLog;
        EXPECT_EQ(model->ParseLogHeader(410, std::uint16_t(c.length + 2), shortLog), 0);
        ptree tooShort;
        EXPECT_EQ(model->ParseLogHeader(410, std::uint16_t(c.length - 1), tooShort), 0);
        EXPECT_TRUE(tooShort.empty());
        EXPECT_EQ(capture.count("Invalid log tag"), 0u);
        ptree log;
        EXPECT_EQ(model->ParseLogHeader(410, std::uint16_t(c.length + 3), log), c.length + 3);
        EXPECT_EQ(log.get<std::string>("header.DateTime"), "1980-01-01T00:00:00");
        EXPECT_EQ(log.get<int>("Samples.Sample.Time"), 0);
    }
}

TEST(DiveModelsHeaders, Vk5eRemembersTheLayoutUntilTheNextKnownTag)
{
    auto model = makeModel("Vk5eDevice");
    auto& vk5e = static_cast<Vk5eDevice&>(*model);
    std::vector<std::uint8_t> header(200, 0);
    const auto parseTag = [&](std::uint32_t tag) {
        for (int i = 0; i < 4; ++i)
            header[i] = std::uint8_t(tag >> (8 * i));
        const auto image = imageWith(65536, header);
        model->setExtFlash(image.data(), 65536);
        model->loadEeprom();
        ptree log;
        model->ParseLogHeader(410, 200, log);
    };
    EXPECT_FALSE(vk5e.mLogHeaderV2);
    parseTag(0x18724062);
    EXPECT_TRUE(vk5e.mLogHeaderV2);
    parseTag(0xDEADBEEF);
    EXPECT_TRUE(vk5e.mLogHeaderV2);
    parseTag(0x1871C063);
    EXPECT_FALSE(vk5e.mLogHeaderV2);
}

// The date check holds for every model: an impossible date or time is replaced, each on its own.
TEST(DiveModelsHeaders, ImpossibleDatesAndTimesAreReplaced)
{
    struct Case {
        Date date;
        TimeHMS time;
        const char* expected;
    };
    const Case cases[] = {
        {{2101, 5, 4}, {10, 20, 30}, "1980-01-01 10:20:30"},
        {{2016, 5, 4}, {24, 0, 0}, "2016-05-04 01:00:00"},
        {{1979, 0, 32}, {1, 60, 0}, "1980-01-01 01:00:00"},
        {{2016, 2, 29}, {23, 59, 59}, "2016-02-29 23:59:59"},
    };
    for (const Case& c : cases) {
        Date d = c.date;
        TimeHMS t = c.time;
        validateDateTime(d, t);
        char text[32];
        std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d", d.year, d.month, d.day, t.hour,
                      t.minute, t.second);
        EXPECT_STREQ(text, c.expected);
    }
}
