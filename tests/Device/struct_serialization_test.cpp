// Struct walks: records to trees and back, checked against Python's struct module for units,
// rounding and text, plus the table rules (end row, overlapping keys, unknown types, size).

#include "Common/ByteReader.h"
#include "Common/Exceptions.h"
#include "Device/EndDevice.h"
#include "Device/Serialization/DeviceSerialize.h"
#include "Device/Serialization/StructSerialization.h"
#include "tests/TestSupport.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using boost::property_tree::ptree;
using namespace Duraridev::Serialization;

std::vector<std::uint8_t> fromHex(const std::string& hex)
{
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string toHex(std::span<const std::uint8_t> bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (std::uint8_t b : bytes) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

// Runs a Python program (text) and returns its output lines; empty when there is no Python.
std::vector<std::string> runPython(const std::string& program)
{
    const std::filesystem::path script =
        std::filesystem::temp_directory_path() / ("struct_walk_" + std::to_string(::getpid()) + ".py");
    {
        std::ofstream out(script);
        out << program;
    }
    int status = 0;
    const std::string output = TestSupport::runCommand("python3 " + script.string(), &status);
    std::filesystem::remove(script);
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return status == 0 ? lines : std::vector<std::string>{};
}

// The unit conversions in Python, written as the device units define them: into the internal
// unit ("in") and back ("out").
const char* kPythonPrelude = R"(import struct, math
from decimal import Decimal, ROUND_HALF_UP
UNITS = {
  0:  (lambda v: v, lambda v: v),
  2:  (lambda v: v / 100, lambda v: 100 * v),          # centimetre -> metre
  21: (lambda v: 60 * v, lambda v: v / 60),            # minute -> second
  24: (lambda v: v / 1000, lambda v: 1000 * v),        # millisecond -> second
  41: (lambda v: v / 1000, lambda v: 1000 * v),        # millivolt -> volt
  36: (lambda v: 0.01 * v, lambda v: 100 * v),         # percent -> coefficient
}
FMT = {1: 'B', 2: 'b', 3: 'H', 4: 'h', 5: 'I', 6: 'i', 7: 'f'}
def num(text):
  try:
    return float(text.strip())
  except ValueError:
    return 0.0
def saturate(n, bits):
  lo, hi = -(1 << (bits - 1)), (1 << (bits - 1)) - 1
  return max(lo, min(hi, n))
)";

struct ReadCase {
    std::uint32_t type;
    Unit::UnitType unit;
    const char* value; // a Python literal of the raw field value
};

// Raw fields read into the tree: Python packs the field, converts the unpacked value and
// formats it with 17 significant digits; the walk must print the same text.
TEST(StructWalk, RecordToTreeMatchesPythonStruct)
{
    const ReadCase cases[] = {
        {STRUCT_U8, Unit::UNKNOWN, "255"},         {STRUCT_S8, Unit::UNKNOWN, "-128"},
        {STRUCT_U16, Unit::CENTIMETER, "1234"},    {STRUCT_S16, Unit::CENTIMETER, "-32768"},
        {STRUCT_U32, Unit::UNKNOWN, "4294967295"}, {STRUCT_S32, Unit::MILLISECOND, "-2147483648"},
        {STRUCT_U16, Unit::MINUTE, "65535"},       {STRUCT_U16, Unit::MILLIVOLT, "3712"},
        {STRUCT_U8, Unit::PERCENT, "87"},          {STRUCT_FLOAT, Unit::UNKNOWN, "0.1"},
        {STRUCT_FLOAT, Unit::CENTIMETER, "-12.5"}, {STRUCT_U32, Unit::MILLISECOND, "3000000001"},
        {STRUCT_S8, Unit::UNKNOWN, "25"},
    };
    std::string program = kPythonPrelude;
    for (const ReadCase& c : cases)
        program += "raw = struct.pack('<" + std::string(1, "?BbHhIif"[c.type]) + "', " + c.value + ")\n" +
                   "v = struct.unpack('<" + std::string(1, "?BbHhIif"[c.type]) + "', raw)[0]\n" +
                   "print(raw.hex(), '%.17g' % UNITS[" + std::to_string(c.unit) + "][0](float(v)))\n";
    const std::vector<std::string> lines = runPython(program);
    if (lines.empty())
        GTEST_SKIP() << "python3 with the struct module is not available";
    ASSERT_EQ(lines.size(), std::size(cases));

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string hex = lines[i].substr(0, lines[i].find(' '));
        const std::string expected = lines[i].substr(lines[i].find(' ') + 1);
        const std::vector<std::uint8_t> record = fromHex(hex);
        const StructMap map[] = {
            {"a.b", 0, cases[i].type, static_cast<std::uint32_t>(record.size()), cases[i].unit},
            {nullptr, 0, 0, 0, Unit::UNKNOWN}};
        const ptree tree = StructToTree(map, record);
        EXPECT_EQ(tree.get<std::string>("a.b"), expected) << "case " << i << " raw " << cases[i].value;
    }
}

struct WriteCase {
    std::uint32_t type;
    Unit::UnitType unit;
    const char* treeText; // the tree's value (internal unit)
};

// Tree values written into fields: Python converts back, rounds halves away from zero
// (Decimal ROUND_HALF_UP), saturates at 32 bits (64 for u32 fields) and keeps the low bytes;
// floats are packed with '<f'. The walk must produce the same bytes.
TEST(StructWalk, TreeToRecordMatchesPythonStruct)
{
    const WriteCase cases[] = {
        {STRUCT_U8, Unit::UNKNOWN, "3.5"},          {STRUCT_S8, Unit::UNKNOWN, "-3.5"},
        {STRUCT_U8, Unit::UNKNOWN, "300"},          {STRUCT_U8, Unit::UNKNOWN, "2.4999999"},
        {STRUCT_U16, Unit::CENTIMETER, "12.34"},    {STRUCT_S16, Unit::CENTIMETER, "-0.005"},
        {STRUCT_U16, Unit::MINUTE, "90"},           {STRUCT_U32, Unit::MILLISECOND, "4294967.295"},
        {STRUCT_S32, Unit::UNKNOWN, "1e12"},        {STRUCT_S32, Unit::UNKNOWN, "-1e12"},
        {STRUCT_U32, Unit::UNKNOWN, "1e30"},        {STRUCT_U32, Unit::UNKNOWN, "-1"},
        {STRUCT_S16, Unit::MILLIVOLT, "3.7125"},    {STRUCT_U8, Unit::PERCENT, "0.875"},
        {STRUCT_FLOAT, Unit::UNKNOWN, "0.1"},       {STRUCT_FLOAT, Unit::CENTIMETER, "-1.25"},
        {STRUCT_FLOAT, Unit::UNKNOWN, "1e300"},     {STRUCT_FLOAT, Unit::UNKNOWN, "-1e300"},
        {STRUCT_U8, Unit::UNKNOWN, "not a number"}, {STRUCT_S16, Unit::UNKNOWN, " 77 "},
    };
    std::string program = kPythonPrelude;
    for (const WriteCase& c : cases) {
        program += "v = UNITS[" + std::to_string(c.unit) + "][1](num('" + std::string(c.treeText) + "'))\n";
        if (c.type == STRUCT_FLOAT) {
            program += "v = max(-3.4028234663852886e38, min(3.4028234663852886e38, v))\n"
                       "print(struct.pack('<f', v).hex())\n";
        } else {
            const int width = c.type <= 2 ? 1 : c.type <= 4 ? 2 : 4;
            program += "n = saturate(int(Decimal(v).to_integral_value(rounding=ROUND_HALF_UP)), " +
                       std::string(c.type == STRUCT_U32 ? "64" : "32") + ")\n" +
                       "print(struct.pack('<q', n)[:" + std::to_string(width) + "].hex())\n";
        }
    }
    const std::vector<std::string> lines = runPython(program);
    if (lines.empty())
        GTEST_SKIP() << "python3 with the struct and decimal modules is not available";
    ASSERT_EQ(lines.size(), std::size(cases));

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::uint32_t width = cases[i].type <= 2 ? 1 : cases[i].type <= 4 ? 2 : 4;
        const StructMap map[] = {{"x", 1, cases[i].type, width, cases[i].unit},
                                 {nullptr, 0, 0, 0, Unit::UNKNOWN}};
        ptree tree;
        tree.put("x", cases[i].treeText);
        std::vector<std::uint8_t> record(1 + width + 1, 0xEE);
        EXPECT_TRUE(TreeToStruct(map, record, tree));
        EXPECT_EQ(toHex(std::span<const std::uint8_t>(record).subspan(1, width)), lines[i])
            << "case " << i << " value '" << cases[i].treeText << "'";
        // Only the field changes.
        EXPECT_EQ(record.front(), 0xEE);
        EXPECT_EQ(record.back(), 0xEE);
    }
}

// Text fields: read up to the first zero or the field's end, written zero-padded or cut
// without a terminator; the same bytes as Python's '<Ns'.
TEST(StructWalk, TextFieldsMatchPythonStruct)
{
    const char* texts[] = {"AB", "ABCDEFGH", "ABCDEFGHIJ", ""};
    std::string program = kPythonPrelude;
    for (const char* t : texts)
        program += "print(struct.pack('<8s', b'" + std::string(t) + "').hex())\n";
    const std::vector<std::string> lines = runPython(program);
    if (lines.empty())
        GTEST_SKIP() << "python3 with the struct module is not available";
    ASSERT_EQ(lines.size(), std::size(texts));

    const StructMap map[] = {{"name", 2, STRUCT_TEXT, 8, Unit::UNKNOWN}, {nullptr, 0, 0, 0, Unit::UNKNOWN}};
    for (std::size_t i = 0; i < std::size(texts); ++i) {
        ptree tree;
        tree.put("name", texts[i]);
        std::vector<std::uint8_t> record(10, 0x55);
        TreeToStruct(map, record, tree);
        EXPECT_EQ(toHex(std::span<const std::uint8_t>(record).subspan(2, 8)), lines[i]) << texts[i];
        const std::string expectedBack = std::string(texts[i]).substr(0, 8);
        EXPECT_EQ(StructToTree(map, record).get<std::string>("name"), expectedBack);
    }
}

TEST(StructWalk, TableRules)
{
    // An end row first: empty tree, nothing written, size 0.
    const StructMap empty[] = {{nullptr, 0, STRUCT_U8, 1, Unit::UNKNOWN}};
    std::vector<std::uint8_t> record{1, 2, 3, 4};
    EXPECT_TRUE(StructToTree(empty, record).empty());
    EXPECT_TRUE(TreeToStruct(empty, record, ptree()));
    EXPECT_EQ(record, (std::vector<std::uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(StructSize(empty), 0u);
    const StructMap typeZeroEnd[] = {{"a", 0, STRUCT_U8, 1, Unit::UNKNOWN},
                                     {"b", 1, STRUCT_END, 1, Unit::UNKNOWN},
                                     {"c", 2, STRUCT_U8, 1, Unit::UNKNOWN}};
    EXPECT_EQ(StructSize(typeZeroEnd), 1u);
    EXPECT_EQ(StructToTree(typeZeroEnd, record).size(), 1u);

    // Overlapping rows with one key: the later row wins; a type-9 row is skipped but counted.
    const StructMap overlap[] = {{"v", 0, STRUCT_U16, 2, Unit::UNKNOWN},
                                 {"v", 0, STRUCT_U8, 1, Unit::UNKNOWN},
                                 {"odd", 2, 9, 5, Unit::UNKNOWN},
                                 {nullptr, 0, 0, 0, Unit::UNKNOWN}};
    const ptree tree = StructToTree(overlap, record);
    EXPECT_EQ(tree.get<std::string>("v"), "1");
    EXPECT_FALSE(tree.get_optional<std::string>("odd"));
    EXPECT_EQ(StructSize(overlap), 8u);
    EXPECT_EQ(StructExtent(overlap), 2u);

    // A missing number is 0; a missing text key fails after the rows before it are written.
    const StructMap withText[] = {{"n", 0, STRUCT_U8, 1, Unit::UNKNOWN},
                                  {"t", 1, STRUCT_TEXT, 3, Unit::UNKNOWN},
                                  {nullptr, 0, 0, 0, Unit::UNKNOWN}};
    std::vector<std::uint8_t> four{9, 9, 9, 9};
    EXPECT_THROW(TreeToStruct(withText, four, ptree()), boost::property_tree::ptree_bad_path);
    EXPECT_EQ(four, (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

// The record's size is checked against its layout before anything is read or written.
TEST(StructWalk, ShortRecordIsRefusedWhole)
{
    const StructMap map[] = {{"a", 0, STRUCT_U8, 1, Unit::UNKNOWN},
                             {"b", 6, STRUCT_U32, 4, Unit::UNKNOWN},
                             {nullptr, 0, 0, 0, Unit::UNKNOWN}};
    EXPECT_EQ(StructExtent(map), 10u);
    std::vector<std::uint8_t> record(9, 0x11);
    ptree tree;
    tree.put("a", 5);
    tree.put("b", 6);
    EXPECT_THROW(StructToTree(map, record), Util::ByteRangeError);
    EXPECT_THROW(TreeToStruct(map, record, tree), Util::ByteRangeError);
    EXPECT_EQ(record, std::vector<std::uint8_t>(9, 0x11));

    // An offset whose end would wrap around fits no record.
    const StructMap huge[] = {{"x", ~std::uint64_t{0} - 1, STRUCT_U32, 4, Unit::UNKNOWN},
                              {nullptr, 0, 0, 0, Unit::UNKNOWN}};
    EXPECT_THROW(StructToTree(huge, record), Util::ByteRangeError);
}

TEST(StructWalk, UnitWithoutConversionThrows)
{
    // Tenths of a degree Celsius become kelvin in the tree, but nothing converts kelvin back.
    const StructMap map[] = {{"t", 0, STRUCT_S16, 2, Unit::CELSIUS_TENTH}, {nullptr, 0, 0, 0, Unit::UNKNOWN}};
    std::vector<std::uint8_t> record{0xFA, 0x00};
    EXPECT_EQ(StructToTree(map, record).get<double>("t"), 0.1 * 250 + 273.15);
    ptree tree;
    tree.put("t", "300");
    try {
        TreeToStruct(map, record, tree);
        FAIL() << "no exception";
    } catch (const VermilaException& e) {
        EXPECT_STREQ(e.what(), "no valid conversion between units");
    }
}

// ---- the device document ---------------------------------------------------------------------

class SettingsDevice : public EndDevice
{
  public:
    explicit SettingsDevice(DeviceResult result) : EndDevice(nullptr), mResult(result)
    {
        getDeviceTree().put("name", "Watch");
        getDeviceTree().put("serial", "1234");
    }
    bool queryDevice() override { return true; }
    std::string getName() override { return "Watch"; }
    std::string getSerialNumber() override { return "1234"; }
    std::string getClassName() override { return "SettingsDevice"; }
    std::string getDeviceFamily() override { return "Test"; }
    DeviceResult loadSettings(ptree& settings) override
    {
        settings.put("settings.units", "metric");
        return mResult;
    }

  private:
    DeviceResult mResult;
};

TEST(DeviceSerialize, WritesDeviceAndSettingsAsXml)
{
    SettingsDevice device(DEVICE_RESULT_OK);
    Duraridev::DeviceSerialize serialize;
    std::ostringstream out;
    ASSERT_TRUE(serialize.serializeToXml(&device, out));
    const std::string xml = out.str();
    EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>", 0), 0u) << xml;
    EXPECT_NE(xml.find("\n<device>\n\t<name>Watch</name>"), std::string::npos) << xml;
    // The same object again gives the same document (its tree is emptied first).
    std::ostringstream again;
    ASSERT_TRUE(serialize.serializeToXml(&device, again));
    EXPECT_EQ(again.str(), xml);
    EXPECT_NE(xml.find("<settings>\n\t<units>metric</units>\n</settings>"), std::string::npos) << xml;

    SettingsDevice failing(DEVICE_RESULT_ERROR);
    std::ostringstream none;
    EXPECT_FALSE(serialize.serializeToXml(&failing, none));
    EXPECT_TRUE(none.str().empty());
}

} // namespace
