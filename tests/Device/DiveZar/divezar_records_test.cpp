// The dive data records, the profile model and its sample series, the base's own accessors,
// and the number texts of the trees.
#include "Common/ByteReader.h"
#include "Device/DiveZar/oldsdk/DiveComputer.h"
#include "tests/Device/DiveZar/DiveTestModel.h"

#include <gtest/gtest.h>

#include <map>

using namespace DiveTest;
using Tuvaro::DiveComputer;
using Tuvaro::DiveProfile;

namespace
{

// Each byte becomes two lowercase hex digits through snprintf, so {0x01, 0xAB} gives "01ab". The
// buffer of 3 holds the two digits and the terminator.
template <std::size_t N> std::string hex(const std::array<std::uint8_t, N>& bytes)
{
    std::string out;
    char b[3];
    for (std::uint8_t v : bytes) {
        std::snprintf(b, sizeof(b), "%02x", v);
        out += b;
    }
    return out;
}

// Parses the other side's text back into bytes two digits at a time and compares raw bytes. A text
// of any length other than 2 * N returns false before parsing, so substr never runs past the end;
// for example, N = 4 needs exactly 8 characters.
template <std::size_t N> bool sameBytes(const std::array<std::uint8_t, N>& ours, const std::string& theirs)
{
    if (theirs.size() != 2 * N)
        return false;
    std::array<std::uint8_t, N> bytes{};
    for (std::size_t i = 0; i < N; ++i)
        bytes[i] = static_cast<std::uint8_t>(std::stoul(theirs.substr(2 * i, 2), nullptr, 16));
    return std::memcmp(ours.data(), bytes.data(), N) == 0;
}

} // namespace

// The packed images of the records, byte for byte against Python's struct.
TEST(DiveRecords, PackedImagesMatchPythonStruct)
{
    // The expected images come only from the Python helper, so without python3 there is nothing to
    // compare against.
    if (!TestSupport::haveTool("python3"))
        GTEST_SKIP() << "python3 is missing";
    // The helper prints whitespace-separated name and hex pairs; if a name repeats, its last pair
    // wins.
    std::map<std::string, std::string> theirs;
    std::istringstream in(python("records"));
    std::string name, bytes;
    while (in >> name >> bytes)
        theirs[name] = bytes;
    // All twelve names must be present before any comparison, so a short or failed helper output
    // stops here instead of failing key by key.
    ASSERT_EQ(theirs.size(), 12u);

    // This record is filled field by field before packing.
    DiveComputer::FreeDiveHistory free;
    free.m_deepestDiveDepth = 31.5;
    free.m_deepestDiveTime = 95;
    free.m_longestDiveDepth = 12.0;
    free.m_longestDiveTime = 180;
    free.m_totalTime = 4000;
    free.m_dives = 77;
    // Each name matches the helper's name for the same record, and names carry the arguments: "m2"
    // stands for -2, and 70000 is a value wider than 16 bits.
    const std::pair<std::string, std::string> ours[] = {
        {"DevAlarmData_9_1_0102", hex(DevAlarmData(9, true, 0x0102).toBytes())},
        {"DevAlarmData_3_0_70000", hex(DevAlarmData(3, false, 70000).toBytes())},
        {"DevCalcSetting_1_m2", hex(DevCalcSetting(1, -2).toBytes())},
        {"DevCalcSetting_0_0", hex(DevCalcSetting(0, 0).toBytes())},
        {"DiveHistory", hex(DiveComputer::DiveHistory(123.5, 3600, 42, 7.25, 60, 0).toBytes())},
        {"FreeDiveHistory", hex(free.toBytes())},
        {"TissueCalcSetting", hex(DiveComputer::TissueCalcSetting(-2, 1).toBytes())},
        {"AlarmData", hex(DiveComputer::AlarmData(true, 4000).toBytes())},
        {"SetPoint", hex(DiveComputer::SetPoint(7, 13, true, false, 600, 2100).toBytes())},
        {"Mixture", hex(DiveProfile::Mixture(DiveProfile::Mixture::Primary, 32, 0, 14, 0).toBytes())},
        {"MixtureSet", hex(DiveProfile::MixtureSet().toBytes())},
        {"PersonalInfo", hex(DiveComputer::PersonalInfo("ABC").toBytes())},
    };
    for (const auto& [key, text] : ours) {
        // Asserting first stops before theirs[key], which would otherwise insert an empty string
        // for a missing key and compare against it.
        ASSERT_TRUE(theirs.count(key)) << key;
        EXPECT_EQ(text, theirs[key]) << key;
    }
    // This checks the other way round: the helper's hex is parsed back to bytes, so a difference
    // in hex formatting alone cannot hide a byte mismatch.
    EXPECT_TRUE(sameBytes(DevAlarmData(9, true, 0x0102).toBytes(), theirs["DevAlarmData_9_1_0102"]));
}

TEST(DiveRecords, DeviceFormsReadBack)
{
    // The bytes are id, enabled flag and then the value with the high byte first: 0x11, 0x70 reads
    // as 0x1170.
    const std::uint8_t alarm[] = {0x09, 0x01, 0x11, 0x70};
    const DevAlarmData a = DevAlarmData::fromBytes(alarm);
    EXPECT_EQ(a.m_alarm, 9);
    EXPECT_TRUE(a.enabled());
    EXPECT_EQ(a.value(), 0x1170);
    // The stored third byte is the conservatism plus 2: byte 4 reads back as 2, and
    // DevCalcSetting(0, 0) below packs a 2 there.
    const std::uint8_t calc[] = {0, 3, 4};
    const DevCalcSetting c = DevCalcSetting::fromBytes(calc);
    EXPECT_EQ(c.altitude(), 3);
    EXPECT_EQ(c.conservatism(), 2);
    // Three bytes are one short of the four-byte record, so fromBytes throws ByteRangeError
    // instead of reading past the span.
    EXPECT_THROW(DevAlarmData::fromBytes(std::span<const std::uint8_t>(alarm, 3)), Util::ByteRangeError);
    EXPECT_EQ(flipBytes(0x1234), 0x3412);
    EXPECT_EQ(flipBytes(0x00FF), 0xFF00);
    EXPECT_EQ(flipBytes(flipBytes(0xBEEF)), 0xBEEF);
    EXPECT_EQ(makeWord(0x12, 0x34), 0x1234u);
}

TEST(DiveRecords, PersonalInfoEndsAtZeroOrErasedMemoryAndSendsNothingElse)
{
    // null passes a null pointer instead of input; text is what c_str() must give back.
    struct Case {
        std::string input;
        bool null;
        std::string text;
    } cases[] = {
        {"", true, ""},
        {"", false, ""},
        {std::string(60, 'x'), false, std::string(39, 'x')},
        {"ABC" + std::string(37, '\xFF'), false, "ABC"},
        {std::string(40, '\xFF'), false, ""},
    };
    for (const Case& c : cases) {
        // A null pointer and an empty string both give an empty text. Sixty characters are cut to
        // 39, and the first 0xFF byte ends the text like a zero.
        const DiveComputer::PersonalInfo info(c.null ? nullptr : c.input.c_str());
        EXPECT_EQ(std::string(info.c_str()), c.text);
        const auto bytes = info.toBytes();
        // Every byte from the end of the text to the end of the record must be zero, including the
        // bytes where 0xFF or surplus input stood.
        for (std::size_t i = c.text.size(); i < bytes.size(); ++i)
            EXPECT_EQ(bytes[i], 0) << i; // nothing of process memory after the terminator
    }
    // The destination is prefilled with 'q' so that a missing terminator would show.
    char dst[4] = {'q', 'q', 'q', 'q'};
    // A size of 1 leaves room only for the terminator: nothing is copied, the return is 0 and
    // dst[0] becomes 0.
    EXPECT_EQ(Tuvaro::SwToolkit::textCopy(dst, 1u, "abc"), 0u);
    EXPECT_EQ(dst[0], 0);
    EXPECT_EQ(Tuvaro::SwToolkit::textCopy<char>(nullptr, 4u, "abc"), 0u);
    // A size of 4 holds three characters and the terminator, so "abcdef" is cut to "abc" and the
    // count returned is 3.
    EXPECT_EQ(Tuvaro::SwToolkit::textCopy(dst, 4u, "abcdef"), 3u);
    EXPECT_STREQ(dst, "abc");
}

TEST(DiveRecords, DefaultsAndConstructors)
{
    const DiveProfile::MixtureSet set;
    // Every default mixture and diluent is Off with 21, 0, 14, 0.
    for (const auto& m : set.m_mixtures)
        EXPECT_EQ(m, DiveProfile::Mixture(DiveProfile::Mixture::Off, 21, 0, 14, 0));
    for (const auto& m : set.m_diluents)
        EXPECT_EQ(m, DiveProfile::Mixture(DiveProfile::Mixture::Off, 21, 0, 14, 0));
    EXPECT_EQ(DiveComputer::DiveHistory(), DiveComputer::DiveHistory(0.0, 0, 0, 0.0, 0, 0));
    const DiveComputer::DiveHistory h(12.5, 60, 3, 0, 0, 0);
    EXPECT_EQ(h.getMaximumDepth(), 12.5);
    EXPECT_EQ(h.getTotalDiveTime(), 60);
    EXPECT_EQ(h.getTotalDives(), 3);
    // A conservatism of 0 is stored as 2 in the third byte.
    EXPECT_EQ(DevCalcSetting(0, 0).toBytes(), (std::array<std::uint8_t, 3>{0, 0, 2}));

    const DiveProfile::ProfileHeader header;
    EXPECT_EQ(header.m_startTime, Tuvaro::DiveTime());
    EXPECT_EQ(header.m_maxDepth, 0);
    EXPECT_EQ(header.m_surfaceTime, 0);
    // The default header carries default mixtures, so slot 7 also has po2 14.
    EXPECT_EQ(header.m_mixtures.m_mixtures[7].m_po2, 14u);
    const DiveComputer::ProfileInfo info;
    EXPECT_EQ(info.m_time.year(), 0);
    EXPECT_EQ(info.m_numberInSeries, 0);
}

TEST(DiveProfileModel, EventRecordsAndLists)
{
    struct Heading {
        unsigned raw;
        double degrees;
    } headings[] = {{720, 360.0}, {721, -1.0}, {0xFFFFFFFFu, -1.0}, {45, 22.5}, {0, 0.0}};
    for (const Heading& h : headings)
        EXPECT_EQ(DiveProfile::BookMarkRecord(1, h.raw, 30).m_heading, h.degrees) << h.raw;
    // An inactive alarm has 0x80 added to its code: 17 becomes 145 and 4 becomes 0x84.
    EXPECT_EQ(DiveProfile::AlarmRecord(17, 40, true).m_code, 17u);
    EXPECT_EQ(DiveProfile::AlarmRecord(17, 40, false).m_code, 145u);
    EXPECT_EQ(DiveProfile::GasRecord(32, 60, 0, 0, 0).getO2(), 32);

    DiveProfile profile(0.3048, 1.0, 1.0);
    auto& gases = profile.gasList();
    EXPECT_EQ(gases.size(), 0u);
    // at() past the end returns nullptr instead of throwing, both on an empty list and at index 2
    // after two pushes.
    EXPECT_EQ(gases.at(0), nullptr);
    gases.push_back(DiveProfile::GasRecord(21, 0, 0, 0, 0));
    gases.push_back(DiveProfile::GasRecord(50, 600, 0, 0, 0));
    ASSERT_EQ(gases.size(), 2u);
    EXPECT_EQ(gases.at(1)->m_time, 600);
    EXPECT_EQ(gases.at(2), nullptr);
    profile.alarmList().push_back(DiveProfile::AlarmRecord(4, 10, false));
    EXPECT_EQ(profile.alarmList().at(0)->m_code, 0x84u);
    profile.bookMarkList().push_back(DiveProfile::BookMarkRecord(1, 90, 20));
    EXPECT_EQ(profile.bookMarkList().size(), 1u);
    EXPECT_EQ(profile.header().m_diveMode, 0);
}

TEST(DiveProfileModel, SeriesValueAtATime)
{
    // An empty series gives 0.0 for any index or time and stays inactive until setActive.
    Tuvaro::DiveParameter empty(1.0);
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(empty.at(0), 0.0);
    EXPECT_EQ(empty.atTime(0), 0.0);
    EXPECT_EQ(empty.atTime(1000), 0.0);
    EXPECT_FALSE(empty.isActive());

    // Raw values 0, 10 and 20 with factor 0.5 give 0, 5 and 10. With sample rate 10, atTime
    // interpolates linearly between samples: t = 5 lies halfway between 0 and 5, giving 2.5. Times
    // past the last sample hold 10.0.
    Tuvaro::DiveParameter series(0.5);
    for (int raw : {0, 10, 20})
        series.push_back(raw);
    series.setSampleRate(10);
    series.setActive();
    struct Case {
        unsigned t;
        double v;
    } cases[] = {{0, 0.0}, {2, 1.0}, {5, 2.5}, {10, 5.0}, {15, 7.5}, {20, 10.0}, {25, 10.0}, {1000, 10.0}};
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(series.atTime(c.t), c.v) << c.t;
    // Index 3 is past the three samples and gives 0.0.
    EXPECT_EQ(series.at(3), 0.0);
    EXPECT_TRUE(series.isActive());

    // With a rate of 1, time equals index, so atTime(2) is sample 2.
    series.setSampleRate(0); // counts as 1
    EXPECT_EQ(series.atTime(2), series.at(2));
    // The factor applies when a value is read, so raw 10 now reads 10 × 0.3048 = 3.048.
    series.setConversionFactor(0.3048);
    EXPECT_DOUBLE_EQ(series.at(1), 3.048);
    series.clear();
    EXPECT_EQ(series.size(), 0u);
    // clear empties the samples but keeps the active flag.
    EXPECT_TRUE(series.isActive());

    // A single sample is returned for every time: 7 × 2.0 = 14.0.
    Tuvaro::DiveParameter one(2.0);
    one.push_back(7);
    one.setSampleRate(3);
    for (unsigned t : {0u, 1u, 3u, 100u})
        EXPECT_EQ(one.atTime(t), 14.0) << t;
}

TEST(DiveBase, SerialVersionAndCopy)
{
    // The model built without device info reports "xxxxxxxx". The one built from a zeroed info
    // record reports an empty serial.
    TestDiveModel hostOnly;
    EXPECT_EQ(hostOnly.GetDeviceSerialNumber(), "xxxxxxxx");
    NspExtendedDeviceInfo info{};
    TestDiveModel known(info, kUpgradeConfig);
    EXPECT_EQ(known.GetDeviceSerialNumber(), "");
    struct Version {
        unsigned char a, b, c;
        const char* text;
    } versions[] = {{255, 255, 255, "255.255.255"}, {0, 0, 7, "0.0.7"}, {1, 10, 255, "1.10.255"}};
    for (const Version& v : versions) {
        hostOnly.SetVersion(v.a, v.b, v.c);
        EXPECT_EQ(hostOnly.GetDeviceVersion(), v.text);
    }

    // A 32768-byte model assigned to a filled 65536-byte one changes only the first 32768.
    TestDiveModel big;
    std::memset(big.GetMemoryPointer(), 0xAA, DiveAbs::kMemorySize);
    big.alarmTable() = {1, 2, 3};
    TestDiveModel small(kFirstGenConfig);
    std::memset(small.GetMemoryPointer(), 0x55, DiveAbs::kMemorySize);
    small.sampleInterval() = 20;
    // Assignment takes the memory image and the sample interval from small. The following checks
    // show that big keeps its own alarm table and serial text.
    big = small;
    EXPECT_EQ(big.GetMemoryPointer()[32767], 0x55);
    EXPECT_EQ(big.GetMemoryPointer()[32768], 0xAA);
    EXPECT_EQ(big.sampleInterval(), 20);
    EXPECT_EQ(big.alarmTable(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(big.GetDeviceSerialNumber(), "xxxxxxxx");
}

// Number texts of the trees are Python's '%.17g' for doubles and '%.9g' for floats.
TEST(DiveTrees, NumberTextsAgreeWithPython)
{
    if (!TestSupport::haveTool("python3"))
        GTEST_SKIP() << "python3 is missing";
    // Each row of the helper's "numbers" output holds the value, its '%.17g' text and its '%.9g'
    // text.
    std::istringstream in(python("numbers"));
    std::string value, g17, g9;
    int rows = 0;
    while (in >> value >> g17 >> g9) {
        const double v = std::stod(value);
        ptree t;
        t.put("d", v);
        t.put("f", static_cast<float>(v));
        EXPECT_EQ(t.get<std::string>("d"), g17) << value;
        EXPECT_EQ(t.get<std::string>("f"), g9) << value;
        ++rows;
    }
    // Counting rows keeps a helper that printed nothing from passing silently.
    EXPECT_EQ(rows, 12);
}
