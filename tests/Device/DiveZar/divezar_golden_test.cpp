// A whole 64 KiB ring of 40 dives from the independent generator: one log wraps at the end of
// the area, dive 10 holds a bad block and dive 25's link to the dive before it is broken.
#include "tests/Device/DiveZar/DiveTestModel.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace DiveTest;

namespace
{

std::string readText(const std::string& path)
{
    const auto bytes = readFile(path);
    return std::string(bytes.begin(), bytes.end());
}

std::string dateOf(int n)
{
    char text[40];
    std::snprintf(text, sizeof(text), "2024-%02d-%02dT%02d:%02d:07.000", 1 + n % 12, 1 + n % 28, n % 24,
                  n % 60);
    return text;
}

} // namespace

TEST(DiveGolden, TheRingDecodesToTheGoldenTrees)
{
    if (!TestSupport::haveTool("python3"))
        GTEST_SKIP() << "python3 is missing";
    const std::string image = ::testing::TempDir() + "dive_ring.bin";
    int status = 0;
    python("image " + image, &status);
    ASSERT_EQ(status, 0);
    const auto bytes = readFile(image);
    ASSERT_EQ(bytes.size(), 65536u);

    TestDiveModel model;
    model.load(bytes);
    ptree collection;
    EXPECT_TRUE(model.ParseLogs(collection)); // the backward walk took every remaining dive

    // Oldest first up to the broken link (dive 10 left out), then newest first down to it.
    std::vector<std::string> expected;
    for (int n = 1; n <= 24; ++n)
        if (n != 10)
            expected.push_back(dateOf(n));
    for (int n = 40; n >= 25; --n)
        expected.push_back(dateOf(n));
    std::vector<std::string> got;
    for (const ptree& log : logs(collection))
        got.push_back(log.get<std::string>("header.DateTime"));
    EXPECT_EQ(got, expected);

    ptree root;
    root.add_child("logs", collection);
    const std::string ours = toXml(root);
    EXPECT_EQ(ours, readText(sourceDir() + "/golden_ring.xml"));
    EXPECT_EQ(ours, python("decode " + image)); // the generator's own reader of the same image

    if (!TestSupport::haveTool("xmllint"))
        GTEST_SKIP() << "xmllint is missing";
    const std::string path = ::testing::TempDir() + "dive_ring.xml";
    {
        std::ofstream out(path);
        out << ours;
    }
    TestSupport::runCommand("xmllint --noout " + path + " 2>&1", &status);
    EXPECT_EQ(status, 0);
}

// The first dive of the golden file, against the values the log's bytes spell out.
TEST(DiveGolden, TheFirstDiveCarriesItsHeaderFlagsAndEvents)
{
    const std::string golden = readText(sourceDir() + "/golden_ring.xml");
    std::istringstream in(golden);
    ptree tree;
    boost::property_tree::read_xml(in, tree);
    const ptree& first = tree.get_child("logs").front().second;
    std::vector<std::string> order;
    for (const auto& [k, v] : first)
        order.push_back(k);
    EXPECT_EQ(order, (std::vector<std::string>{"Device", "header", "Samples"}));
    EXPECT_EQ(first.get<std::string>("header.Diving.DiveMode"), "EAN"); // mode 1
    const ptree& start = first.get_child("Samples").front().second;
    EXPECT_EQ(start.get<std::string>("Time"), "0");
    EXPECT_EQ(start.get<std::string>("Depth"), "0");
    // State 0x01 and alarm flag bit 0 (Safety Stop) in force at the start: marked inactive.
    EXPECT_EQ(start.get<std::string>("Events.State.Type"), "Below Surface");
    EXPECT_EQ(start.get<std::string>("Events.Notify.Type"), "Safety Stop");
    EXPECT_EQ(start.get<std::string>("Events.Notify.Active"), "false");
}
