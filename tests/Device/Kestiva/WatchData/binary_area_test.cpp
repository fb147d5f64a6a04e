// The binary area images: the Apps layout and its limits (nothing is written past the store),
// the store size from the area list, the CustomModes image and the Apps image reader.
#include "Device/Kestiva/Ostrel/BinaryAreaConverters.h"

#include "tests/Device/Kestiva/WatchData/WatchDataReaders.h"
#include "tests/Device/Kestiva/WatchData/WatchDataTestUtil.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

using namespace WatchDataTest;
using Duraridev::BinaryAreaAppsConverter;
using Duraridev::BinaryAreaConverter;
using Duraridev::BinaryAreaCustomModesConverter;
namespace pt = boost::property_tree;

namespace
{

// One tree child to build. A null type or activity, or an empty name, leaves that key out. hasData
// false leaves out "binarydata" entirely, whereas an empty data list adds an empty child.
struct App {
    App(const char* type = nullptr, const char* activity = nullptr, std::string name = "",
        std::vector<long long> data = {}, bool hasData = true)
        : type(type), activity(activity), name(std::move(name)), data(std::move(data)), hasData(hasData)
    {
    }
    const char* type; // null: no "type"
    const char* activity;
    std::string name;
    std::vector<long long> data;
    bool hasData;
};

pt::ptree apps(const std::vector<App>& list)
{
    pt::ptree tree;
    for (const App& a : list) {
        pt::ptree app;
        if (a.type)
            app.put("type", a.type);
        if (a.activity)
            app.put("activityid", a.activity);
        if (!a.name.empty())
            app.put("name", a.name);
        if (a.hasData) {
            pt::ptree& data = app.put_child("binarydata", pt::ptree());
            for (long long v : a.data)
                data.add("v", v);
        }
        tree.add_child("app", app);
    }
    return tree;
}

struct Built {
    bool ok = false;
    Bytes image; // the whole store
    std::uint32_t length = 0;
};

// The store is never allocated with zero length; at size 0 the copied image is empty. Bytes past
// the reported length come from the converter, and the layout case shows them as zeros.
Built build(const pt::ptree& tree, std::uint32_t storeSize)
{
    BinaryAreaAppsConverter converter(storeSize, "t");
    // Exactly the store size, so that AddressSanitizer sees any write past it.
    boost::scoped_array<std::uint8_t> image(new std::uint8_t[storeSize == 0 ? 1 : storeSize]);
    Built b;
    b.ok = converter.convert(tree, image, b.length);
    b.image.assign(image.get(), image.get() + storeSize);
    return b;
}

} // namespace

// With no apps the image is the 4-byte header plus one offset, 8. The check byte 2 is the LRC of
// two zero bytes: the length XOR each byte, as the 0x10/0x20 example gives 0x10 ^ 0x20 ^ 2 = 0x32.
TEST(AppsArea, LayoutOfHeaderTableAndRecords)
{
    Built empty = build(pt::ptree(), 64);
    ASSERT_TRUE(empty.ok);
    EXPECT_EQ(empty.length, 8u);
    EXPECT_EQ(Bytes(empty.image.begin(), empty.image.begin() + 8), (Bytes{0, 0, 2, 0, 8, 0, 0, 0}));

    App guidance{"guidance", "12", "Hill repeats", {1, 2, 3}};
    App bare{nullptr, nullptr, "", {}, false};
    App third{"generic", "255", "x", {300, -1}};
    Built b = build(apps({guidance, bare, third}), 256);
    ASSERT_TRUE(b.ok);
    const std::uint8_t* d = b.image.data();
    // Three apps: count 3, check 3 ^ 0 ^ 2 = 1, and a table of four offsets ending at 4 + 16 = 20.
    EXPECT_EQ(Bytes(d, d + 4), (Bytes{3, 0, 1, 0}));
    EXPECT_EQ(u32At(d, 4), 20u);
    EXPECT_EQ(u32At(d, 8), 55u);  // 20 + 32 + 3
    EXPECT_EQ(u32At(d, 12), 87u); // a record without data is its head alone
    EXPECT_EQ(u32At(d, 16), 121u);
    EXPECT_EQ(b.length, 121u);
    EXPECT_EQ(Bytes(d + 20, d + 23), (Bytes{1, 12, 3 ^ 1 ^ 2 ^ 3}));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d + 23)), "Hill repeats");
    EXPECT_EQ(Bytes(d + 52, d + 55), (Bytes{1, 2, 3}));
    EXPECT_EQ(Bytes(d + 55, d + 58), (Bytes{0, 1, 0})); // generic, activity 1, no data check
    // Data 300 is stored as 44 (300 mod 256) and -1 as 255. The check is 2 ^ 44 ^ 255 for the two
    // bytes, and the record ends at 87 + 32 + 2 = 121.
    EXPECT_EQ(Bytes(d + 87, d + 90), (Bytes{0, 255, static_cast<std::uint8_t>(2 ^ 44 ^ 255)}));
    EXPECT_EQ(Bytes(d + 119, d + 121), (Bytes{44, 255}));
    EXPECT_EQ(Bytes(d + 121, d + 256), Bytes(135, 0));
}

// For one app the table ends at 12, so type, activity and check sit at bytes 12, 13 and 14 and the
// 29-byte name starts at 15. Type matching is case-sensitive, and an unknown type gives 0. An
// activity that is too large, not a number or negative gives 1. A name of 28 bytes keeps its
// terminator; 40 bytes are cut to 29 with none.
TEST(AppsArea, FieldRules)
{
    struct Case {
        const char* what;
        App app;
        std::uint8_t type;
        std::uint8_t activity;
        std::string name; // the 29 name bytes, as text up to the first zero
        bool terminated;
    };
    const std::string name40(40, 'n');
    const Case cases[] = {
        {"case of the type matters", {"Guidance", "7", "a"}, 0, 7, "a", true},
        {"unknown type", {"race", "0", "a"}, 0, 0, "a", true},
        {"activity above 255", {"guidance", "300", "a"}, 1, 1, "a", true},
        {"activity not a number", {"guidance", "run", "a"}, 1, 1, "a", true},
        {"activity negative", {"guidance", "-1", "a"}, 1, 1, "a", true},
        {"name of 28 bytes", {"generic", "2", std::string(28, 'm')}, 0, 2, std::string(28, 'm'), true},
        {"name of 40 bytes", {"generic", "2", name40}, 0, 2, std::string(29, 'n'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Built b = build(apps({c.app}), 128);
        ASSERT_TRUE(b.ok);
        EXPECT_EQ(b.image[12], c.type);
        EXPECT_EQ(b.image[13], c.activity);
        const std::string head(reinterpret_cast<const char*>(b.image.data() + 15), 29);
        EXPECT_EQ(head.substr(0, head.find('\0')), c.name);
        EXPECT_EQ(head.find('\0') != std::string::npos, c.terminated);
    }
    BinaryAreaAppsConverter converter(1, "");
    EXPECT_EQ(converter.typeMapping("guidance"), 1);
    EXPECT_EQ(converter.typeMapping("generic"), 0);
    EXPECT_EQ(converter.typeMapping("GUIDANCE"), 0);
}

// Every refused case must log the out-of-area message and every accepted one must not. Sizes are
// worked from the layout: 12 + 32 + 54 = 98 fits in 100, while the 55th byte is refused. Thirty
// apps need a table of 4 + 4 * 31 = 128. Three bare apps need 4 + 16 + 3 * 32 = 116. An empty list
// needs exactly 8.
TEST(AppsArea, NeverWritesPastTheStore)
{
    TestSupport::LogCapture log;
    struct Case {
        const char* what;
        pt::ptree tree;
        std::uint32_t size;
        bool ok;
    };
    std::vector<App> many(30, App{"generic", "1", "n"});
    const Case cases[] = {
        {"54 data bytes fit a store of 100", apps({App{"generic", "1", "a", std::vector<long long>(54, 5)}}),
         100, true},
        {"the 55th lands at the store size less 2",
         apps({App{"generic", "1", "a", std::vector<long long>(55, 5)}}), 100, false},
        {"offset table alone too large", apps(many), 100, false},
        {"record heads run past the store", apps({App{}, App{}, App{}}), 100, false},
        {"empty list in a store of 7", pt::ptree(), 7, false},
        {"empty list in a store of 8", pt::ptree(), 8, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        Built b = build(c.tree, c.size);
        EXPECT_EQ(b.ok, c.ok);
        EXPECT_EQ(log.contains("[t] BinaryAreaAppsConverter::convert: Out of Apps FLASH area"), !c.ok);
    }
    log.clear();
    // Store size 0 is refused with its own message before any layout is tried.
    EXPECT_FALSE(build(apps({App{}}), 0).ok);
    EXPECT_TRUE(log.contains("[t] BinaryAreaAppsConverter::convert: Store size unknown/invalid"));

    pt::ptree bad = apps({App{}});
    bad.get_child("app.binarydata").add("v", "x");
    // A non-numeric data value throws instead of returning false.
    EXPECT_THROW(build(bad, 100), pt::ptree_bad_data);
}

// The size is read from each BinaryDataArea whose Name equals getAreaName. Other element kinds are
// ignored, and with two Apps entries the later 8192 is the one returned. Without a list the size
// is 0, and a size given to the constructor is used as is.
TEST(AppsArea, StoreSizeFromTheAreaList)
{
    struct Probe : BinaryAreaConverter {
        using BinaryAreaConverter::BinaryAreaConverter;
        bool convert(const pt::ptree&, boost::scoped_array<std::uint8_t>&, std::uint32_t&) override
        {
            return false;
        }
        std::string getAreaName() override { return "Apps"; }
    };
    pt::ptree settings = parseXml("<tml><BinaryDataAreas>"
                                  "<BinaryDataArea><Name>Apps</Name><Size>4096</Size></BinaryDataArea>"
                                  "<BinaryDataArea><Name>CustomModes</Name><Size>9000</Size></BinaryDataArea>"
                                  "<Other><Name>Apps</Name><Size>1</Size></Other>"
                                  "<BinaryDataArea><Name>Apps</Name><Size>8192</Size></BinaryDataArea>"
                                  "</BinaryDataAreas></tml>");
    Probe fromList(settings, "");
    EXPECT_EQ(fromList.getAreaStoreSize(), 8192u);
    Probe none(pt::ptree(), "");
    EXPECT_EQ(none.getAreaStoreSize(), 0u);
    Probe given(512, "");
    EXPECT_EQ(given.getAreaStoreSize(), 512u);
    const std::uint8_t bytes[] = {0x10, 0x20};
    EXPECT_EQ(BinaryAreaConverter::lrcChkSize32Sum(bytes, 2), 0x32);
}

// An empty custom_modes list converts to 14 bytes with the remainder of the store zeroed. A
// 13-byte store is refused but still reports the 14 it needed. A null watch is refused with its
// own log line.
TEST(CustomModesArea, ImageOfTheConverterInAZeroFilledStore)
{
    TestSupport::LogCapture log;
    pt::ptree settings;
    settings.put_child("custom_modes", pt::ptree());
    FakeWatch watch;

    {
        BinaryAreaCustomModesConverter converter(&watch, 64, "cm");
        boost::scoped_array<std::uint8_t> image(new std::uint8_t[64]);
        std::uint32_t length = 0;
        ASSERT_TRUE(converter.convert(settings, image, length));
        EXPECT_EQ(converter.getAreaName(), "CustomModes");
        EXPECT_EQ(length, 14u);
        EXPECT_EQ(Bytes(image.get(), image.get() + 4), (Bytes{0x03, 0x00, 0x0A, 0x00}));
        EXPECT_EQ(Bytes(image.get() + 14, image.get() + 64), Bytes(50, 0));
    }
    {
        BinaryAreaCustomModesConverter converter(&watch, 13, "cm");
        boost::scoped_array<std::uint8_t> image(new std::uint8_t[13]);
        std::uint32_t length = 0;
        EXPECT_FALSE(converter.convert(settings, image, length));
        EXPECT_EQ(length, 14u);
        EXPECT_TRUE(log.contains(
            "[cm] BinaryAreaCustomModesConverter::convert: CustomModes size larger than FLASH area"));
    }
    {
        BinaryAreaCustomModesConverter converter(nullptr, 64, "cm");
        boost::scoped_array<std::uint8_t> image(new std::uint8_t[64]);
        std::uint32_t length = 0;
        EXPECT_FALSE(converter.convert(settings, image, length));
        EXPECT_TRUE(log.contains("[cm] BinaryAreaCustomModesConverter::convert: No NspEndDevice"));
    }
}

// Two apps give a table ending at 16, so the first record's type sits at 16, its check at 18 and
// its data at 48. The bare record spans 51..82, making the image 83 bytes. Rebuilding from the
// tree read back reproduces all 128 store bytes.
TEST(AppsArea, ReaderAcceptsBuiltImagesAndRefusesBrokenOnes)
{
    App guidance{"guidance", "12", "Hill repeats", {1, 2, 3}};
    App bare{nullptr, nullptr, "", {}, false};
    Built b = build(apps({guidance, bare}), 128);
    ASSERT_TRUE(b.ok);
    pt::ptree back;
    std::string error;
    ASSERT_TRUE(
        WatchDataReaders::readAppsImage(Bytes(b.image.begin(), b.image.begin() + b.length), back, error))
        << error;
    ASSERT_EQ(back.size(), 2u);
    const pt::ptree& first = back.begin()->second;
    EXPECT_EQ(first.get<std::string>("type"), "guidance");
    EXPECT_EQ(first.get<int>("activityid"), 12);
    EXPECT_EQ(first.get<std::string>("name"), "Hill repeats");
    EXPECT_EQ(first.get_child("binarydata").size(), 3u);

    // The image read back builds the same bytes.
    Built again = build(back, 128);
    EXPECT_EQ(again.image, b.image);

    struct Damage {
        const char* what;
        std::size_t offset;
        std::uint8_t value;
    };
    // Each change breaks exactly one check. Count 7 moves the table end away from 16, and the
    // first offset 17 no longer equals 16. Offset 30 sits less than a head after 16, and the 0xF0
    // low byte puts the end past 83.
    const Damage damages[] = {
        {"count", 0, 7},         {"header check", 2, 9},   {"reserved byte", 3, 1},
        {"first offset", 4, 17}, {"record offset", 8, 30}, {"end offset", 12, 0xF0},
        {"type", 16, 2},         {"data check", 18, 0},    {"data byte", 48, 9},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        Bytes broken(b.image.begin(), b.image.begin() + b.length);
        broken[d.offset] = d.value;
        EXPECT_FALSE(WatchDataReaders::readAppsImage(broken, back, error));
    }
    // The header claims one app, but the image ends before its offset table, so the range error
    // turns into false.
    EXPECT_FALSE(WatchDataReaders::readAppsImage(Bytes{1, 0, 3}, back, error));
}
