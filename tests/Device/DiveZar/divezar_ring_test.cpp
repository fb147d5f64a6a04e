// The log pointer block, the ring arithmetic and the two walks along the chain of logs.
#include "tests/Device/DiveZar/DiveTestModel.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>

using namespace DiveTest;

namespace
{

// A body that decodes: header with one depth parameter and one sample of depth `cm`.
Bytes dive(int cm, int interval = 1)
{
    Bytes values;
    le16(values, unsigned(cm));
    return cat({headerBlock(interval, {{'d', 1, fmt(1, 6, false)}}), sampleBlock(1, 1, values)});
}

std::vector<std::string> depths(const ptree& tree)
{
    std::vector<std::string> out;
    for (const ptree& log : logs(tree)) {
        const auto samples = log.get_child_optional("Samples");
        out.push_back(samples ? samples->back().second.get<std::string>("Depth", "-") : "-");
    }
    return out;
}

std::vector<std::string> walk(ImageBuilder& b, const DiveDeviceConfig& config = kUpgradeConfig)
{
    auto model = std::make_unique<TestDiveModel>(config);
    model->load(b.image());
    ptree tree;
    model->ParseLogs(tree);
    return depths(tree);
}

} // namespace

TEST(DiveRing, PointerBlockChecksumAddsEachByteToItsAddress)
{
    ImageBuilder b;
    EXPECT_EQ(ImageBuilder::fartCrc(b.image(), 400), 3228u);
    TestDiveModel model;
    model.load(b.image());
    EXPECT_FALSE(model.GetFart().has_value()); // eight zero bytes and a zero checksum
    b.putFart(0, 0, 0, 0, 3228);
    model.load(b.image());
    ASSERT_TRUE(model.GetFart().has_value());
    ptree tree;
    EXPECT_FALSE(model.ParseLogs(tree)); // logs 0: nothing to walk
    EXPECT_TRUE(tree.empty());

    b.putFart(1234, 2, 77, 999);
    model.load(b.image());
    const auto fart = model.GetFart();
    ASSERT_TRUE(fart);
    EXPECT_EQ(fart->last, 1234);
    EXPECT_EQ(fart->logs, 2);
    EXPECT_EQ(fart->head, 77);
    EXPECT_EQ(fart->tail, 999);
    b.image()[405] ^= 1;
    model.load(b.image());
    TestSupport::LogCapture log;
    EXPECT_FALSE(model.GetFart());
    EXPECT_TRUE(log.contains("Fart CRC failed"));
    ptree none;
    EXPECT_FALSE(model.ParseLogs(none));
    EXPECT_TRUE(none.empty());
}

TEST(DiveRing, OffsetsSizesAndCopiesWrapAtTheEndOfTheArea)
{
    TestDiveModel up;
    TestDiveModel old(kFirstGenConfig);
    struct Case {
        TestDiveModel* model;
        unsigned offset;
        bool valid;
    } cases[] = {{&up, 410, true},    {&up, 409, false},    {&up, 60399, true}, {&up, 60400, false},
                 {&old, 32765, true}, {&old, 32766, false}, {&old, 410, true},  {&old, 0, false}};
    for (const Case& c : cases)
        EXPECT_EQ(c.model->IsValidLogOffset(static_cast<std::uint16_t>(c.offset)), c.valid) << c.offset;

    TestSupport::LogCapture log;
    std::uint16_t o = 60400 - 5;
    up.AddLogOffset(o, 10);
    EXPECT_EQ(o, 415);
    EXPECT_TRUE(log.contains("Log end -> start"));
    o = 409;
    up.AddLogOffset(o, 4);
    EXPECT_EQ(o, 409);
    EXPECT_TRUE(log.contains("Invalid log offset 410 <= 409 < 60400"));

    EXPECT_EQ(up.CalculateLogSize(500, 600), 100);
    EXPECT_EQ(up.CalculateLogSize(600, 600), 0);
    EXPECT_EQ(up.CalculateLogSize(60390, 420), 20);

    ImageBuilder b;
    b.ringWrite(60398, {1, 2, 3, 4});
    up.load(b.image());
    std::uint8_t out[4] = {};
    up.ReadLog(out, 60398, 4);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(b.image()[410], 3);

    const unsigned char data[] = {0x10, 0x20, 0x32};
    EXPECT_EQ(up.CalcCRC(data, 2), 0x10 ^ 0x20 ^ 2);
    EXPECT_TRUE(up.IsCrcOk(data, 2));
}

// The builder and gen_dive.py place a log at logEnd - 10, - 4 and - 2 byte for byte alike, and
// the walk reads each back whole.
TEST(DiveRing, LogsPlacedAcrossTheEndMatchTheIndependentGenerator)
{
    if (!TestSupport::haveTool("python3"))
        GTEST_SKIP() << "python3 is missing";
    for (int delta : {-10, -4, -2}) {
        ImageBuilder b;
        const unsigned at = b.logEnd() + delta;
        const Bytes body =
            cat({headerBlock(2, {{'d', 1, fmt(1, 6, false)}}), sampleBlock(0, 1, {0xCE, 0x04})});
        const unsigned next = b.add(at, unsigned(4 + body.size()));
        b.putLog(at, 0, next, body);
        b.putFart(at, 1, next, at);
        const std::string path = ::testing::TempDir() + "place" + std::to_string(-delta) + ".bin";
        int status = 0;
        python("place " + std::to_string(delta) + " " + path, &status);
        ASSERT_EQ(status, 0);
        const auto theirs = readFile(path);
        ASSERT_EQ(theirs.size(), b.image().size());
        EXPECT_EQ(std::memcmp(theirs.data(), b.image().data(), theirs.size()), 0) << delta;
        EXPECT_EQ(walk(b), (std::vector<std::string>{"12.300000000000001"})) << delta;
    }
}

TEST(DiveRing, ALogStraddlingTheEndHasItsSizeInRingOrder)
{
    ImageBuilder b;
    TestDiveModel model;
    // At logEnd - 10 with next 420: size 10 + (420 - 410) = 20, body 16 bytes from logEnd - 6.
    const unsigned at = b.logEnd() - 10;
    b.putLog(at, 0, 420, {7, 13, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    b.putFart(at, 1, 420, at);
    model.load(b.image());
    EXPECT_EQ(model.CalculateLogSize(static_cast<std::uint16_t>(at), 420), 20);
    ptree tree;
    model.ParseLogs(tree);
    ASSERT_EQ(logs(tree).size(), 1u); // one variable-size block of 14 bytes fills the body
    EXPECT_TRUE(logs(tree)[0].empty());
}

TEST(DiveRing, ForwardWalkKeepsOldestFirstAndDropsOnlyUndecodableLogs)
{
    ImageBuilder b;
    Bytes bad = dive(300);
    bad.push_back(9);
    b.chain(1000, {dive(100), dive(200), bad, dive(400), Bytes{}});
    TestSupport::LogCapture log;
    // The empty body (a log of 4 bytes) decodes to an empty "log".
    EXPECT_EQ(walk(b), (std::vector<std::string>{"1", "2", "4", "-"}));
    EXPECT_TRUE(log.contains("Invalid log block ID 9"));
}

TEST(DiveRing, BrokenLinksFallBackToTheBackwardWalk)
{
    struct Case {
        const char* name;
        int brokenIndex; // which log's link is damaged
        int kind;        // 0 prev wrong, 1 size 0, 2 next outside the area
        std::vector<std::string> expected;
        const char* message;
    } cases[] = {
        {"second prev wrong", 1, 0, {"1", "5", "4", "3", "2"}, "Invalid previous slice offset"},
        {"middle size 0", 2, 1, {"1", "2", "5", "4"}, "Corrupted log chain (battery died middle of dive)"},
        {"newest size 0", 4, 1, {"1", "2", "3", "4"}, "Reverse log parse stop from chain corruption"},
        // The damaged log runs on to 70 in ring order, over the logs after it, and fails.
        {"next outside", 1, 2, {"1", "5", "4", "3"}, "Invalid next slice offset 70"},
    };
    for (const Case& c : cases) {
        ImageBuilder b;
        const auto offs = b.chain(2000, {dive(100), dive(200), dive(300), dive(400), dive(500)});
        const unsigned at = offs[c.brokenIndex];
        Bytes link;
        if (c.kind == 0) {
            le16(link, offs[c.brokenIndex - 1] + 1);
            b.ringWrite(at, link);
        } else if (c.kind == 1) {
            le16(link, at);
            b.ringWrite(at + 2, link);
        } else {
            le16(link, 70);
            b.ringWrite(at + 2, link);
        }
        TestSupport::LogCapture log;
        EXPECT_EQ(walk(b), c.expected) << c.name;
        EXPECT_TRUE(log.contains(c.message)) << c.name;
    }
}

TEST(DiveRing, ReverseWalkReadsNewestFirstAndStopsAtABrokenLink)
{
    ImageBuilder b;
    const auto offs = b.chain(3000, {dive(100), dive(200), dive(300)});
    TestDiveModel model;
    model.load(b.image());
    ptree tree;
    EXPECT_TRUE(model.ReverseParseLogs(3, static_cast<std::uint16_t>(offs[2]), tree));
    EXPECT_EQ(depths(tree), (std::vector<std::string>{"3", "2", "1"}));
    Bytes link;
    le16(link, 1);
    b.ringWrite(offs[1] + 2, link);
    model.load(b.image());
    ptree again;
    TestSupport::LogCapture log;
    EXPECT_FALSE(model.ReverseParseLogs(3, static_cast<std::uint16_t>(offs[2]), again));
    EXPECT_EQ(depths(again), (std::vector<std::string>{"3"}));
    EXPECT_TRUE(log.contains("Invalid next slice offset"));
}

// A log of 1 to 3 bytes cannot hold its own link header: the chain is broken there, no body
// length wraps to about 65532.
TEST(DiveRing, ALogShorterThanItsLinkHeaderBreaksTheChain)
{
    for (unsigned size : {1u, 2u, 3u}) {
        ImageBuilder b;
        const auto offs = b.chain(5000, {dive(100), dive(200), dive(300)});
        Bytes link;
        le16(link, offs[1] + size);
        b.ringWrite(offs[1] + 2, link);
        TestSupport::LogCapture log;
        TestDiveModel model;
        model.load(b.image());
        ptree tree;
        model.ParseLogs(tree);
        EXPECT_EQ(depths(tree), (std::vector<std::string>{"1", "3"})) << size;
        EXPECT_TRUE(log.contains("Corrupted log chain")) << size;
        EXPECT_EQ(model.headerCalls, 2) << size;
    }
}

// A chain that runs in a circle with consistent links never repeats a dive.
TEST(DiveRing, ACycleEndsAtTheFirstOffsetAlreadyRead)
{
    ImageBuilder b;
    const auto offs = b.chain(7000, {dive(100), dive(200), dive(300)});
    // The newest points back to the oldest, whose prev names the newest: a consistent loop.
    Bytes link;
    le16(link, offs[2]);
    le16(link, offs[1]);
    b.ringWrite(offs[0], link);
    Bytes back;
    le16(back, offs[0]);
    b.ringWrite(offs[2] + 2, back);
    b.putFart(offs[2], 60000, offs[0], offs[0]);
    TestSupport::LogCapture log;
    TestDiveModel model;
    model.load(b.image());
    ptree tree;
    model.ParseLogs(tree);
    // The newest log runs round the ring to the oldest and fails to decode; nothing repeats.
    EXPECT_EQ(depths(tree), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(log.count("Offset: "), 3u); // each log walked once
    EXPECT_EQ(log.count("already read"), 2u);
}

TEST(DiveRing, HostileImagesEndQuickly)
{
    std::vector<std::pair<std::string, ImageBuilder>> images;
    {
        // Every log claims almost the whole ring: the bytes walked are capped by the area.
        ImageBuilder b;
        unsigned off = 410;
        for (int i = 0; i < 200; ++i) {
            const unsigned next = off + 8;
            Bytes body{7, 250};
            b.putLog(off, off >= 418 ? off - 8 : 0, next, body);
            off = next;
        }
        b.putFart(off - 8, 65535, 0, 410);
        images.emplace_back("long logs", b);
    }
    {
        // Sample blocks of 65535 samples without values, in logs of 9 bytes each.
        ImageBuilder b;
        std::vector<Bytes> bodies(5000, Bytes{1, 0, 0, 0xFF, 0xFF});
        b.chain(410, bodies);
        images.emplace_back("empty samples", b);
    }
    {
        // A header with one parameter of rate 255 and a huge sample block, in every log.
        ImageBuilder b;
        std::vector<Bytes> bodies;
        for (int i = 0; i < 150; ++i)
            bodies.push_back(
                cat({headerBlock(1, {{'d', 255, fmt(0, 0, false)}}), sampleBlock(1, 65535, Bytes(258, 5))}));
        b.chain(410, bodies);
        images.emplace_back("sparse samples", b);
    }
    {
        ImageBuilder b;
        std::uint32_t s = 12345;
        for (auto& byte : b.image()) {
            s = s * 1103515245u + 12345u;
            byte = static_cast<std::uint8_t>(s >> 16);
        }
        b.putFart(30000, 65535, 0, 20000);
        images.emplace_back("random bytes", b);
    }
    for (auto& [name, b] : images) {
        TestDiveModel model;
        model.load(b.image());
        // Processor time, not wall time: a loaded machine slows the walk but cannot make it
        // loop. The bound only guards against a hang; the figures are printed for the record.
        const std::clock_t c0 = std::clock();
        ptree tree;
        model.ParseLogs(tree);
        const double seconds = double(std::clock() - c0) / CLOCKS_PER_SEC;
        std::printf("%s: %.3f s processor time\n", name.c_str(), seconds);
        EXPECT_LT(seconds, 30.0) << name;
        // The work is bounded by the ring, whatever the image claims.
        std::size_t samples = 0;
        for (const ptree& log : logs(tree))
            if (auto s = log.get_child_optional("Samples"))
                samples += s->size();
        EXPECT_LE(samples, 2u * kUpgradeLogAreaLength + logs(tree).size()) << name;
        EXPECT_LE(logs(tree).size(), std::size_t(kUpgradeLogAreaLength / 4)) << name;
    }
}
