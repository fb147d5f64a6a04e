// The ZAR and ACW layers and hosts: wire forms of requests, parsing of answers in any chunks,
// checksums, the ACW answer kinds and over-long answers, and the hosts' routing.
#include "Duraridev/Protocol/AcwHost.h"
#include "Duraridev/Protocol/DiveTiming.h"
#include "Duraridev/Protocol/ZarHost.h"
#include "tests/Duraridev/LayerTestUtil.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

using namespace Duraridev;
using namespace DuraridevTest;

namespace
{

// No pause after ACW answers unless a test asks for one.
struct NoPause {
    explicit NoPause(std::optional<std::uint32_t> pause = 0)
    {
        Duraridev::setDiveTimingProvider([pause](const std::string& key) -> std::optional<std::uint32_t> {
            if (key == kAcwPacketPauseKey)
                return pause;
            return std::nullopt;
        });
    }
    ~NoPause() { Duraridev::setDiveTimingProvider(nullptr); }
};

template <class Layer> struct Stack {
    std::shared_ptr<ScriptedPort> port = std::make_shared<ScriptedPort>();
    std::shared_ptr<Layer> layer = std::make_shared<Layer>();
    StackGuard guard{port};
    Stack() { linkLayers(port, layer); }
};

std::vector<ZarPacket> zarReceive(const std::vector<Bytes>& chunks)
{
    ZarProtocol zar;
    for (const Bytes& c : chunks) {
        auto p = packetOf(c);
        EXPECT_EQ(zar.receivePacket(&p), 0);
    }
    std::vector<ZarPacket> out;
    ZarPacket p;
    while (zar.getReceivedPacket(p))
        out.push_back(p);
    return out;
}

// The answers the ACW layer queues from `chunks`, after it sent the requests `sent` (commands
// in that order).
std::vector<AcwPacket> acwReceive(const std::vector<Bytes>& chunks, const std::vector<AcwMsgId>& sent = {})
{
    Stack<AcwProtocol> s;
    AcwProtocol& acw = *s.layer;
    for (const AcwMsgId command : sent) {
        AcwPacket request;
        request.hdr = AcwHeader{command, 0, 0, 1};
        EXPECT_EQ(acw.transmitPacket(&request), 0);
    }
    for (const Bytes& c : chunks) {
        auto p = packetOf(c);
        EXPECT_EQ(acw.receivePacket(&p), 0);
    }
    std::vector<AcwPacket> out;
    AcwPacket p;
    while (acw.getReceivedPacket(p))
        out.push_back(p);
    return out;
}

} // namespace

TEST(ZarProtocol, RequestsGoOutWithTheirXorChecksum)
{
    Stack<ZarProtocol> s;
    ZarPacket query;
    query.hdr.commandId = ZAR_MSG_ID_QUERY;
    ASSERT_EQ(s.layer->transmitPacket(&query), 0);
    ZarPacket read;
    read.hdr.commandId = ZAR_MSG_ID_READ_EEPROM;
    read.hdr.sizeLow = 3;
    read.data[0] = 0x01;
    read.data[1] = 0x00;
    read.data[2] = 0xF0;
    ASSERT_EQ(s.layer->transmitPacket(&read), 0);
    ASSERT_EQ(s.port->writes.size(), 2u);
    EXPECT_EQ(s.port->writes[0], (Bytes{0x0F, 0x00, 0x00, 0x0F}));
    EXPECT_EQ(s.port->writes[1], (Bytes{0x05, 0x00, 0x03, 0x01, 0x00, 0xF0, 0x05 ^ 0x03 ^ 0x01 ^ 0xF0}));

    TestSupport::LogCapture log;
    ZarProtocol alone;
    EXPECT_EQ(alone.transmitPacket(&query), -1);
    EXPECT_TRUE(log.contains("ZAR: missing lower layer"));
    auto raw = packetOf({1, 2});
    EXPECT_EQ(alone.transmitPacket(&raw), -1);
    EXPECT_TRUE(log.contains("Not implemented"));
}

TEST(ZarProtocol, AnswersInAnyChunksAreAssembledAndBadChecksumsDropped)
{
    const Bytes a = {0x0F, 0x00, 0x04, 27, 1, 4, 2, static_cast<std::uint8_t>(0x0F ^ 0x04 ^ 27 ^ 1 ^ 4 ^ 2)};
    const Bytes b = {0x10, 0x00, 0x01, 0x01, 0x10 ^ 0x01 ^ 0x01};
    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    // One byte at a time, all at once.
    std::vector<Bytes> single;
    for (auto byte : both)
        single.push_back({byte});
    for (const auto& chunks : {single, std::vector<Bytes>{both}}) {
        const auto got = zarReceive(chunks);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].hdr.commandId, 0x0F);
        EXPECT_EQ(got[0].hdr.sizeLow, 4);
        EXPECT_EQ(got[0].data[0], 27);
        EXPECT_EQ(got[1].hdr.commandId, 0x10);
        EXPECT_EQ(got[1].data[0], 1);
    }
    Bytes bad = a;
    bad.back() ^= 1;
    bad.insert(bad.end(), b.begin(), b.end());
    const auto got = zarReceive({bad});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].hdr.commandId, 0x10);
    // The high size byte enters the checksum but not the count.
    const auto high = zarReceive({{0x20, 0x01, 0x00, 0x21}});
    ASSERT_EQ(high.size(), 1u);
    EXPECT_EQ(high[0].hdr.getMessageSize(), 256);
}

TEST(AcwProtocol, RequestsAreLaidOutByTheirCommand)
{
    NoPause pause;
    const struct {
        std::uint8_t cmd, b1, b2, n;
        Bytes data;
        Bytes wire;
    } table[] = {
        {8, 0, 0, 0, {}, {0x08, 0xA5, 0xAD}},
        {9, 0, 0, 0, {}, {0x09, 0xA5, 0xAC}},
        {7, 0, 0, 0xA5, {}, {0x07, 0xA5, 0xA2}},
        {5, 0x12, 0x34, 0x10, {}, {0x05, 0x12, 0x34, 0x10, 0x33}},
        // RAM reads take the layout of EEPROM reads.
        {2, 0x01, 0x02, 0x1B, {}, {0x02, 0x01, 0x02, 0x1B, 0x02 ^ 0x01 ^ 0x02 ^ 0x1B}},
        {6,
         0x00,
         0x10,
         3,
         {0xAA, 0xBB, 0xCC},
         {0x06, 0x00, 0x10, 0x03, 0xAA, 0xBB, 0xCC, 0x06 ^ 0x10 ^ 0x03 ^ 0xAA ^ 0xBB ^ 0xCC}},
    };
    for (const auto& row : table) {
        Stack<AcwProtocol> s;
        AcwPacket p;
        p.hdr = AcwHeader{static_cast<AcwMsgId>(row.cmd), row.b1, row.b2, row.n};
        std::copy(row.data.begin(), row.data.end(), p.data.begin());
        ASSERT_EQ(s.layer->transmitPacket(&p), 0) << int(row.cmd);
        ASSERT_EQ(s.port->writes.size(), 1u);
        EXPECT_EQ(s.port->writes[0], row.wire) << int(row.cmd);
    }
    // Commands the layer cannot lay out, and writes beyond the data area, are refused.
    for (std::uint8_t cmd : {0, 1, 3, 10, 0xFF}) {
        Stack<AcwProtocol> s;
        AcwPacket p;
        p.hdr.commandId = static_cast<AcwMsgId>(cmd);
        EXPECT_EQ(s.layer->transmitPacket(&p), -1);
        EXPECT_TRUE(s.port->writes.empty());
    }
    Stack<AcwProtocol> s;
    AcwPacket big;
    big.hdr = AcwHeader{ACW_MSG_ID_WRITE_EEPROM, 0, 0, 35};
    EXPECT_EQ(s.layer->transmitPacket(&big), -1);
}

TEST(AcwProtocol, AnswerKinds)
{
    NoPause pause;
    struct Row {
        const char* what;
        Bytes wire;
        bool queued;
        AcwHeader hdr;
        Bytes data;
        // Requests sent before the bytes arrive.
        std::vector<AcwMsgId> sent = {};
    };
    const auto noisy = [](Bytes answer) {
        answer.insert(answer.begin(), {0x01, 0x02, 0x03});
        return answer;
    };
    const Bytes readAnswer = {0x05, 0x00, 0x20, 0x02, 0x11, 0x22, 0x05 ^ 0x20 ^ 0x02 ^ 0x11 ^ 0x22};
    const Bytes ramAnswer = {0x02, 0x01, 0x00, 0x01, 0x99, 0x02 ^ 0x01 ^ 0x01 ^ 0x99};
    const Row table[] = {
        {"empty profile answer", {0x08, 0xA5, 0xAD}, true, {ACW_MSG_ID_FIRST_PROFILE, 0, 0xA5, 0}, {}},
        {"short header, no data", {0x07, 0x00, 0x07}, true, {ACW_MSG_ID_WRITE_ENABLE, 0, 0, 0}, {}},
        {"write answer",
         {0x06, 0x12, 0x34, 0x10, 0x06 ^ 0x12 ^ 0x34 ^ 0x10},
         true,
         {ACW_MSG_ID_WRITE_EEPROM, 0x12, 0x34, 0x10},
         {0x10}},
        {"read answer",
         {0x05, 0x00, 0x20, 0x02, 0x11, 0x22, 0x05 ^ 0x20 ^ 0x02 ^ 0x11 ^ 0x22},
         true,
         {ACW_MSG_ID_READ_EEPROM, 0, 0x20, 2},
         {0x11, 0x22}},
        {"profile piece",
         {0x09, 0x01, 0x7E, 0x09 ^ 0x01 ^ 0x7E},
         true,
         {ACW_MSG_ID_NEXT_PROFILE, 0, 0, 1},
         {0x7E}},
        // Noise before an answer is skipped; a 0x02 starts an answer only while a RAM read waits.
        {"garbage before an answer",
         {0x01, 0x03, 0x04, 0xFF, 0x07, 0x00, 0x07},
         true,
         {ACW_MSG_ID_WRITE_ENABLE, 0, 0, 0},
         {}},
        {"01 02 03 before an answer",
         noisy(readAnswer),
         true,
         {ACW_MSG_ID_READ_EEPROM, 0, 0x20, 2},
         {0x11, 0x22}},
        {"01 02 03 before the answer to an EEPROM read",
         noisy(readAnswer),
         true,
         {ACW_MSG_ID_READ_EEPROM, 0, 0x20, 2},
         {0x11, 0x22},
         {ACW_MSG_ID_READ_EEPROM}},
        {"01 02 03 before the answer to an EEPROM read sent after a RAM read",
         noisy(readAnswer),
         true,
         {ACW_MSG_ID_READ_EEPROM, 0, 0x20, 2},
         {0x11, 0x22},
         {ACW_MSG_ID_READ_RAM, ACW_MSG_ID_READ_EEPROM}},
        {"RAM read answer while a RAM read waits",
         ramAnswer,
         true,
         {ACW_MSG_ID_READ_RAM, 1, 0, 1},
         {0x99},
         {ACW_MSG_ID_READ_EEPROM, ACW_MSG_ID_READ_RAM}},
        {"RAM read answer that no RAM read waits for", ramAnswer, false, {}, {}, {ACW_MSG_ID_READ_EEPROM}},
        {"bad checksum", {0x05, 0x00, 0x20, 0x01, 0x11, 0x00}, false, {}, {}},
        {"write answer for more than a write carries", {0x06, 0x00, 0x00, 0x40, 0x46}, false, {}, {}},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.what);
        std::vector<Bytes> single;
        for (auto b : row.wire)
            single.push_back({b});
        for (const auto& chunks : {single, std::vector<Bytes>{row.wire}}) {
            const auto got = acwReceive(chunks, row.sent);
            ASSERT_EQ(got.size(), row.queued ? 1u : 0u);
            if (!row.queued)
                continue;
            EXPECT_EQ(got[0].hdr.commandId, row.hdr.commandId);
            EXPECT_EQ(got[0].hdr.byte1, row.hdr.byte1);
            EXPECT_EQ(got[0].hdr.byte2, row.hdr.byte2);
            EXPECT_EQ(got[0].hdr.size, row.hdr.size);
            EXPECT_TRUE(std::equal(row.data.begin(), row.data.end(), got[0].data.begin()));
        }
    }
}

TEST(AcwProtocol, AnswersOfThirtyFourBytesFitLongerOnesAreRefusedAndTheStreamStaysInStep)
{
    NoPause pause;
    TestSupport::LogCapture log;
    auto answer = [](std::uint8_t n) {
        Bytes w = {0x05, 0x00, 0x00, n};
        for (std::uint8_t i = 0; i < n; ++i)
            w.push_back(i);
        std::uint8_t sum = 0;
        for (auto b : w)
            sum ^= b;
        w.push_back(sum);
        return w;
    };
    const Bytes fits = answer(34);
    const Bytes over = answer(60);
    const Bytes after = {0x07, 0x00, 0x07};
    Bytes stream = over;
    stream.insert(stream.end(), fits.begin(), fits.end());
    stream.insert(stream.end(), after.begin(), after.end());
    const auto got = acwReceive({stream});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].hdr.size, 34);
    EXPECT_EQ(got[0].data[33], 33);
    EXPECT_EQ(got[1].hdr.commandId, ACW_MSG_ID_WRITE_ENABLE);
    EXPECT_TRUE(log.contains("34: AcwProtocol - Serial port errors !"));
}

namespace
{

struct Routed {
    std::vector<int> ids;
    std::vector<std::uint8_t> sizes;
    std::vector<bool> closing;
};

bool zarHandler(void* user, ZarPacket& p, std::shared_ptr<ZarHost>)
{
    static_cast<Routed*>(user)->ids.push_back(p.hdr.commandId);
    return true;
}

bool acwHandler(void* user, AcwPacket& p, std::shared_ptr<AcwHost>)
{
    auto* r = static_cast<Routed*>(user);
    r->ids.push_back(p.hdr.commandId);
    r->sizes.push_back(p.hdr.size);
    r->closing.push_back(p.closing);
    return true;
}

} // namespace

TEST(ZarHost, RoutesEveryAnswerOfAPollOldestFirstAndKeepsTheFirstHandler)
{
    Stack<ZarProtocol> s;
    auto host = std::make_shared<ZarHost>();
    host->initForPort(s.port);
    ASSERT_EQ(host->getProtocol(), s.layer);
    Routed first, second;
    TestSupport::LogCapture log;
    host->addHandler(ZAR_MSG_ID_QUERY, &zarHandler, &first);
    host->addHandler(ZAR_MSG_ID_QUERY, &zarHandler, &second);
    EXPECT_TRUE(log.contains("Already has handler for this messageid"));
    host->addHandler(ZAR_MSG_ID_SET_TIME, &zarHandler, &first);
    s.port->reads.push_back({true, {0x0F, 0x00, 0x00, 0x0F, 0x10, 0x00, 0x00, 0x10, 0x33, 0x00, 0x00, 0x33}});
    host->setConnectionTimeout(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(host->isConnectionTimeout());
    EXPECT_EQ(host->poll(0), 0);
    EXPECT_EQ(first.ids, (std::vector<int>{0x0F, 0x10}));
    EXPECT_TRUE(second.ids.empty());
    EXPECT_TRUE(log.contains("ZarHost: Cannot find handler for packet with id 51"));
    host->setConnectionTimeout(60000);
    EXPECT_FALSE(host->isConnectionTimeout());
    host->removeHandler(ZAR_MSG_ID_QUERY);
    host->removeHandler(ZAR_MSG_ID_QUERY);
    host->releasePort();
    EXPECT_EQ(host->poll(0), -3);
}

TEST(AcwHost, ClosesEveryPollThatRoutedAnswersWithAnEmptyCopy)
{
    NoPause pause;
    Stack<AcwProtocol> s;
    auto host = std::make_shared<AcwHost>();
    host->initForPort(s.port);
    Routed r;
    host->addHandler(ACW_MSG_ID_FIRST_PROFILE, &acwHandler, &r);
    Bytes three;
    for (int i = 0; i < 3; ++i)
        three.insert(three.end(), {0x08, 0x01, 0x55, 0x08 ^ 0x01 ^ 0x55});
    s.port->reads.push_back({true, three});
    EXPECT_EQ(host->poll(0), 0);
    EXPECT_EQ(r.ids.size(), 4u);
    EXPECT_EQ(r.sizes, (std::vector<std::uint8_t>{1, 1, 1, 0}));
    EXPECT_EQ(r.closing, (std::vector<bool>{false, false, false, true}));
    EXPECT_EQ(host->getLastRouted(), 3u);
    EXPECT_EQ(host->poll(0), 0);
    EXPECT_EQ(r.ids.size(), 4u);
}

TEST(AcwHost, APollPaysThePauseOnceHoweverManyAnswersItCompleted)
{
    // Each look-up of the pause is one pause taken; the length is 0 so nothing sleeps.
    auto pauses = std::make_shared<std::atomic<int>>(0);
    setDiveTimingProvider([pauses](const std::string& key) -> std::optional<std::uint32_t> {
        if (key != kAcwPacketPauseKey)
            return std::nullopt;
        ++*pauses;
        return 0;
    });
    Bytes three;
    for (int i = 0; i < 3; ++i)
        three.insert(three.end(), {0x07, 0x00, 0x07});
    Bytes badLast = three;
    badLast.back() ^= 1;
    // Five zero bytes are one answer: a line sending zeros completes 13107 of them in 64 KiB.
    std::vector<Bytes> zeros(64, Bytes(1024, 0x00));
    const struct {
        const char* name;
        std::vector<Bytes> reads;
        std::uint32_t routed;
        int pauses;
    } table[] = {
        {"three answers", {three}, 3, 1},
        {"the last checksum wrong", {badLast}, 2, 1},
        {"64 KiB of zeros", zeros, 13107, 1},
        {"nothing", {}, 0, 0},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        Stack<AcwProtocol> s;
        auto host = std::make_shared<AcwHost>();
        host->initForPort(s.port);
        for (const Bytes& r : row.reads)
            s.port->reads.push_back({true, r});
        *pauses = 0;
        EXPECT_EQ(host->poll(0), 0);
        EXPECT_EQ(host->getLastRouted(), row.routed);
        EXPECT_EQ(*pauses, row.pauses);
        EXPECT_EQ(host->poll(0), 0);
        EXPECT_EQ(*pauses, row.pauses) << "a poll without answers owes nothing";
        host->releasePort();
    }
    setDiveTimingProvider(nullptr);

    // The nominal pause is really slept.
    Stack<AcwProtocol> s;
    auto host = std::make_shared<AcwHost>();
    host->initForPort(s.port);
    s.port->reads.push_back({true, three});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(host->poll(0), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    host->releasePort();
}

TEST(DiveHosts, AnInterruptedHostEndsTheWaitAsALostPort)
{
    NoPause pause;
    std::atomic<bool> interrupt{false};
    Stack<ZarProtocol> z;
    auto zar = std::make_shared<ZarHost>();
    zar->initForPort(z.port);
    Stack<AcwProtocol> a;
    auto acw = std::make_shared<AcwHost>();
    acw->initForPort(a.port);
    zar->setInterruptFlag(&interrupt);
    acw->setInterruptFlag(&interrupt);
    EXPECT_EQ(zar->poll(0), 0);
    EXPECT_EQ(acw->poll(0), 0);
    interrupt = true;
    EXPECT_EQ(zar->poll(0), -3);
    EXPECT_EQ(acw->poll(0), -3);
    zar->setInterruptFlag(nullptr);
    acw->setInterruptFlag(nullptr);
    EXPECT_EQ(zar->poll(0), 0);
    EXPECT_EQ(acw->poll(0), 0);
}

TEST(DiveHosts, AStackWithoutTheirLayerIsNotUsed)
{
    TestSupport::LogCapture log;
    auto port = std::make_shared<ScriptedPort>();
    port->reads.push_back({true, {0x0F, 0, 0, 0x0F}});
    auto zar = std::make_shared<ZarHost>();
    zar->initForPort(port);
    EXPECT_TRUE(log.contains("Upper protocol is not ZAR"));
    EXPECT_EQ(zar->poll(0), -1);
    auto acw = std::make_shared<AcwHost>();
    acw->initForPort(port);
    EXPECT_TRUE(log.contains("Upper protocol is not ACW"));
    EXPECT_EQ(acw->poll(0), -1);
    EXPECT_EQ(port->reads.size(), 1u);
}

TEST(DiveTiming, SettingsScaleTimeoutsAndReplaceThePause)
{
    EXPECT_EQ(diveTimeout(2000), 2000u);
    EXPECT_EQ(acwPacketPause(), 200u);
    setDiveTimingProvider([](const std::string& key) -> std::optional<std::uint32_t> {
        if (key == kDiveTimeoutPercentKey)
            return 5;
        if (key == kAcwPacketPauseKey)
            return 3;
        return std::nullopt;
    });
    EXPECT_EQ(diveTimeout(2000), 100u);
    EXPECT_EQ(diveTimeout(10), 1u);
    EXPECT_EQ(acwPacketPause(), 3u);
    setDiveTimingProvider(nullptr);
    EXPECT_EQ(diveTimeout(4000), 4000u);
}
