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
    // Installs a provider that answers only the pause key, with `pause` (0 by default); every
    // other key gets nullopt and so keeps its default. The destructor removes the provider, so a
    // later test sees the defaults again.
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

// A scripted port with one layer on top, linked in the constructor body after all three members
// are built in declaration order.
template <class Layer> struct Stack {
    std::shared_ptr<ScriptedPort> port = std::make_shared<ScriptedPort>();
    std::shared_ptr<Layer> layer = std::make_shared<Layer>();
    StackGuard guard{port};
    Stack() { linkLayers(port, layer); }
};

// Every chunk goes to a fresh ZarProtocol that has no lower layer, and each receive must return 0.
// The packets it completed are then drained oldest first.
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

// One step on an ACW line: the layer sends `sent` (commands in that order), then the task of the
// RAM read ends when `ramReadEnds` is set (its handler leaves the host), then `wire` arrives.
struct LineStep {
    std::vector<AcwMsgId> sent;
    Bytes wire;
    bool ramReadEnds = false;
};

// The answers the ACW layer queues over `steps`, with every byte arriving in a chunk of its own
// or each step's bytes in one.
std::vector<AcwPacket> acwLine(const std::vector<LineStep>& steps, bool byteByByte)
{
    // The host is attached to the port so that a step can add and remove the RAM read handler on
    // it.
    Stack<AcwProtocol> s;
    auto host = std::make_shared<AcwHost>();
    host->initForPort(s.port);
    AcwProtocol& acw = *s.layer;
    for (const LineStep& step : steps) {
        for (const AcwMsgId command : step.sent) {
            AcwPacket request;
            request.hdr = AcwHeader{command, 0, 0, 1};
            EXPECT_EQ(acw.transmitPacket(&request), 0);
        }
        // The handler is added only so that removing it right away ends the RAM read's task before
        // the step's bytes arrive.
        if (step.ramReadEnds) {
            host->addHandler(
                ACW_MSG_ID_READ_RAM, [](void*, AcwPacket&, std::shared_ptr<AcwHost>) { return true; },
                nullptr);
            host->removeHandler(ACW_MSG_ID_READ_RAM);
        }
        // byteByByte gives each wire byte a chunk of its own, so a row must come out the same
        // whichever way the bytes are split.
        std::vector<Bytes> chunks;
        if (byteByByte)
            for (const std::uint8_t b : step.wire)
                chunks.push_back({b});
        else
            chunks.push_back(step.wire);
        for (const Bytes& c : chunks) {
            auto p = packetOf(c);
            EXPECT_EQ(acw.receivePacket(&p), 0);
        }
    }
    // The port is released before draining, and the answers already queued in the layer are still
    // read out below.
    host->releasePort();
    std::vector<AcwPacket> out;
    AcwPacket p;
    while (acw.getReceivedPacket(p))
        out.push_back(p);
    return out;
}

// `b` followed by its XOR: an answer on the wire.
Bytes withSum(Bytes b)
{
    // For {0x02, 0x01, 0x40, 0x02, 0x11, 0x22} the XOR runs 0x03, 0x43, 0x41, 0x50 and ends at
    // 0x72, which is appended.
    std::uint8_t sum = 0;
    for (const std::uint8_t x : b)
        sum ^= x;
    b.push_back(sum);
    return b;
}

// Concatenates the parts in the order given.
Bytes joined(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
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
    // The wire form is command, high size byte, low size byte, data and then the XOR of all of
    // them. The zero bytes drop out of the written checksum, and QUERY with no data gives 0x0F
    // twice.
    EXPECT_EQ(s.port->writes[1], (Bytes{0x05, 0x00, 0x03, 0x01, 0x00, 0xF0, 0x05 ^ 0x03 ^ 0x01 ^ 0xF0}));

    TestSupport::LogCapture log;
    ZarProtocol alone;
    // A layer with no lower layer refuses with -1. A raw packet that is not a ZarPacket is refused
    // with -1 as well and logged.
    EXPECT_EQ(alone.transmitPacket(&query), -1);
    EXPECT_TRUE(log.contains("ZAR: missing lower layer"));
    auto raw = packetOf({1, 2});
    EXPECT_EQ(alone.transmitPacket(&raw), -1);
    EXPECT_TRUE(log.contains("Not implemented"));
}

TEST(ZarProtocol, AnswersInAnyChunksAreAssembledAndBadChecksumsDropped)
{
    // Command 0x0F, size 4, four data bytes and their XOR; b is a second answer with one data
    // byte.
    const Bytes a = {0x0F, 0x00, 0x04, 27, 1, 4, 2, static_cast<std::uint8_t>(0x0F ^ 0x04 ^ 27 ^ 1 ^ 4 ^ 2)};
    const Bytes b = {0x10, 0x00, 0x01, 0x01, 0x10 ^ 0x01 ^ 0x01};
    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    // One byte at a time, all at once.
    std::vector<Bytes> single;
    for (auto byte : both)
        single.push_back({byte});
    // The same two answers are expected whether the bytes come one at a time or all at once.
    for (const auto& chunks : {single, std::vector<Bytes>{both}}) {
        const auto got = zarReceive(chunks);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].hdr.commandId, 0x0F);
        EXPECT_EQ(got[0].hdr.sizeLow, 4);
        EXPECT_EQ(got[0].data[0], 27);
        EXPECT_EQ(got[1].hdr.commandId, 0x10);
        EXPECT_EQ(got[1].data[0], 1);
    }
    // Flipping one bit of a's checksum drops only a: the parser still finds b right after it.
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
    // Each row is a header (command, byte1, byte2, size), the data and the expected wire. Commands
    // 8 and 9 send a fixed 0xA5 and the XOR whatever the header holds. Command 7 sends its size
    // byte in place of 0xA5: 0x07 ^ 0xA5 = 0xA2. Command 5 sends byte1, byte2 and size: 0x05 ^
    // 0x12 ^ 0x34 ^ 0x10 = 0x33.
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
    // A write header asking for 35 bytes is refused; the next test shows 34 bytes fitting.
    big.hdr = AcwHeader{ACW_MSG_ID_WRITE_EEPROM, 0, 0, 35};
    EXPECT_EQ(s.layer->transmitPacket(&big), -1);
}

TEST(AcwProtocol, AnswerKinds)
{
    NoPause pause;
    struct Answer {
        AcwHeader hdr;
        Bytes data;
    };
    struct Row {
        const char* what;
        std::vector<LineStep> steps;
        std::vector<Answer> answers;
    };
    // A single step that sends nothing first, so no read is waiting when the bytes arrive.
    const auto arrive = [](Bytes wire) { return std::vector<LineStep>{{{}, std::move(wire)}}; };
    // Prepends the noise bytes 01 02 03 to an answer.
    const auto noisy = [](Bytes answer) {
        answer.insert(answer.begin(), {0x01, 0x02, 0x03});
        return answer;
    };
    const Bytes noiseAfter = {0x02, 0x03};
    const Bytes readAnswer = {0x05, 0x00, 0x20, 0x02, 0x11, 0x22, 0x05 ^ 0x20 ^ 0x02 ^ 0x11 ^ 0x22};
    const Answer read = {{ACW_MSG_ID_READ_EEPROM, 0, 0x20, 2}, {0x11, 0x22}};
    const Bytes ramAnswer = {0x02, 0x01, 0x00, 0x01, 0x99, 0x02 ^ 0x01 ^ 0x01 ^ 0x99};
    // RAM read answers of 2 bytes from 0x0140 and of 3 bytes from 0x0080 (with a 2 among them).
    const Bytes ramA = withSum({0x02, 0x01, 0x40, 0x02, 0x11, 0x22});
    const Answer ramAGot = {{ACW_MSG_ID_READ_RAM, 0x01, 0x40, 2}, {0x11, 0x22}};
    const Bytes ramB = withSum({0x02, 0x00, 0x80, 0x03, 0xA1, 0x02, 0xB3});
    const Answer ramBGot = {{ACW_MSG_ID_READ_RAM, 0x00, 0x80, 3}, {0xA1, 0x02, 0xB3}};
    // 01 02 03 before this one make the false start 02 03 02 00 with the checksum 03.
    const Bytes ramAt3 = withSum({0x02, 0x00, 0x03, 0x02, 0x11, 0x22});
    const Answer ramAt3Got = {{ACW_MSG_ID_READ_RAM, 0x00, 0x03, 2}, {0x11, 0x22}};
    const auto RAM = ACW_MSG_ID_READ_RAM;
    const auto EEPROM = ACW_MSG_ID_READ_EEPROM;
    // Each row lists its steps and the answers they must yield, in order and in number. Answers
    // made of false starts, such as the empty RAM read answers, count like any other.
    const Row table[] = {
        {"empty profile answer", arrive({0x08, 0xA5, 0xAD}), {{{ACW_MSG_ID_FIRST_PROFILE, 0, 0xA5, 0}, {}}}},
        {"short header, no data", arrive({0x07, 0x00, 0x07}), {{{ACW_MSG_ID_WRITE_ENABLE, 0, 0, 0}, {}}}},
        {"write answer",
         arrive({0x06, 0x12, 0x34, 0x10, 0x06 ^ 0x12 ^ 0x34 ^ 0x10}),
         {{{ACW_MSG_ID_WRITE_EEPROM, 0x12, 0x34, 0x10}, {0x10}}}},
        {"read answer", arrive(readAnswer), {read}},
        {"profile piece",
         arrive({0x09, 0x01, 0x7E, 0x09 ^ 0x01 ^ 0x7E}),
         {{{ACW_MSG_ID_NEXT_PROFILE, 0, 0, 1}, {0x7E}}}},
        // Noise before an answer is skipped; a 0x02 starts an answer only while a RAM read waits.
        {"garbage before an answer",
         arrive({0x01, 0x03, 0x04, 0xFF, 0x07, 0x00, 0x07}),
         {{{ACW_MSG_ID_WRITE_ENABLE, 0, 0, 0}, {}}}},
        {"01 02 03 before an answer", arrive(noisy(readAnswer)), {read}},
        {"01 02 03 before the answer to an EEPROM read", {{{EEPROM}, noisy(readAnswer)}}, {read}},
        {"01 02 03 before the answer to an EEPROM read sent after a RAM read",
         {{{RAM, EEPROM}, noisy(readAnswer)}},
         {read}},
        {"RAM read answer while a RAM read waits",
         {{{EEPROM, RAM}, ramAnswer}},
         {{{ACW_MSG_ID_READ_RAM, 1, 0, 1}, {0x99}}}},
        {"RAM read answer that no RAM read waits for", {{{EEPROM}, ramAnswer}}, {}},
        {"bad checksum", arrive({0x05, 0x00, 0x20, 0x01, 0x11, 0x00}), {}},
        {"write answer for more than a write carries", arrive({0x06, 0x00, 0x00, 0x40, 0x46}), {}},
        // While a RAM read waits, a false start is looked at again from its second byte on.
        {"01 02 03 before a RAM read answer (a false start with a wrong checksum)",
         {{{RAM}, noisy(ramA)}},
         {ramAGot}},
        {"01 02 03 before the answer to a RAM read from 0x0003 (a false start that passes as empty)",
         {{{RAM}, noisy(ramAt3)}},
         {{{ACW_MSG_ID_READ_RAM, 0x03, 0x02, 0}, {}}, ramAt3Got}},
        {"a 02 right before a RAM read answer (a false start whose count passes the data area)",
         {{{RAM}, joined({{0x02}, ramA})}},
         {ramAGot}},
        {"01 02 03 before every answer, RAM and EEPROM reads in turn",
         {{{RAM}, noisy(ramA)}, {{EEPROM}, noisy(readAnswer)}, {{RAM}, noisy(ramB)}, {{RAM}, noisy(ramA)}},
         {ramAGot, read, ramBGot, ramAGot}},
        // Once a RAM read answer with data is in, a 2 starts no answer until the next RAM read.
        {"02 03 after every answer, taken before the next request goes out",
         {{{RAM}, joined({ramA, noiseAfter})},
          {{EEPROM}, joined({readAnswer, noiseAfter})},
          {{RAM}, joined({ramB, noiseAfter})},
          {{RAM}, joined({ramA, noiseAfter})}},
         {ramAGot, read, ramBGot, ramAGot}},
        {"02 03 after every answer, taken after the next request went out",
         {{{RAM}, ramA},
          {{EEPROM}, joined({noiseAfter, readAnswer})},
          {{RAM}, joined({noiseAfter, ramB})},
          {{RAM}, joined({noiseAfter, ramA})}},
         {ramAGot, read, ramBGot, ramAGot}},
        {"a stray 02 after a RAM read answer, then an EEPROM and a RAM read",
         {{{RAM}, joined({ramA, {0x02}})}, {{EEPROM}, readAnswer}, {{RAM}, ramB}},
         {ramAGot, read, ramBGot}},
        {"an empty RAM read answer leaves the read waiting",
         {{{RAM}, {0x02, 0x01, 0x40, 0xA5, 0x02 ^ 0x01 ^ 0xA5}}, {{}, noisy(ramA)}},
         {{{ACW_MSG_ID_READ_RAM, 0x01, 0xA5, 0}, {}}, ramAGot}},
        // Once the RAM read's task has ended, a 2 starts no answer either.
        {"02 03 before an answer after the RAM read's task ended",
         {{{RAM}, {}, true}, {{}, joined({noiseAfter, readAnswer})}},
         {read}},
        {"a RAM read answer after its task ended", {{{RAM}, {}, true}, {{}, ramA}}, {}},
        {"an unfinished RAM read answer is given up when its task ends",
         {{{RAM}, Bytes(ramA.begin(), ramA.begin() + 5)}, {{}, {}, true}, {{EEPROM}, readAnswer}},
         {read}},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.what);
        // Each row is run twice, byte by byte and one chunk per step, on a fresh stack and host
        // each time.
        for (const bool byteByByte : {true, false}) {
            SCOPED_TRACE(byteByByte ? "byte by byte" : "in one piece per step");
            const auto got = acwLine(row.steps, byteByByte);
            EXPECT_EQ(got.size(), row.answers.size());
            // When the counts differ, comparing element by element would index past the shorter
            // vector, so the row reports the count mismatch and moves on.
            if (got.size() != row.answers.size())
                continue;
            for (std::size_t i = 0; i < got.size(); ++i) {
                const Answer& want = row.answers[i];
                EXPECT_EQ(got[i].hdr.commandId, want.hdr.commandId) << i;
                EXPECT_EQ(got[i].hdr.byte1, want.hdr.byte1) << i;
                EXPECT_EQ(got[i].hdr.byte2, want.hdr.byte2) << i;
                EXPECT_EQ(got[i].hdr.size, want.hdr.size) << i;
                // Only the first want.data.size() data bytes are compared; anything beyond them is
                // not checked.
                EXPECT_TRUE(std::equal(want.data.begin(), want.data.end(), got[i].data.begin())) << i;
            }
        }
    }
}

TEST(AcwProtocol, AnswersOfThirtyFourBytesFitLongerOnesAreRefusedAndTheStreamStaysInStep)
{
    NoPause pause;
    TestSupport::LogCapture log;
    // An EEPROM read answer (command 5) whose n data bytes are 0 to n−1, followed by the XOR of
    // everything before it.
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
    // The 60-byte answer comes first, then the 34-byte one and a short answer. Exactly two answers
    // must come out: the over-long one is dropped without swallowing the answers after it.
    const auto got = acwLine({{{}, stream}}, false);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].hdr.size, 34);
    // Byte i holds i, so the last of the 34 data bytes is 33.
    EXPECT_EQ(got[0].data[33], 33);
    EXPECT_EQ(got[1].hdr.commandId, ACW_MSG_ID_WRITE_ENABLE);
    // The refusal of the over-long answer is logged.
    EXPECT_TRUE(log.contains("34: AcwProtocol - Serial port errors !"));
}

namespace
{

// The handlers record each answer they are given, in call order: its command id, its size and its
// closing flag.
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
    // A second handler for the same id is refused with a log line, and the first one stays.
    host->addHandler(ZAR_MSG_ID_QUERY, &zarHandler, &first);
    host->addHandler(ZAR_MSG_ID_QUERY, &zarHandler, &second);
    EXPECT_TRUE(log.contains("Already has handler for this messageid"));
    host->addHandler(ZAR_MSG_ID_SET_TIME, &zarHandler, &first);
    // One read brings three 4-byte answers: 0x0F and 0x10 have a handler, and 0x33 has none.
    s.port->reads.push_back({true, {0x0F, 0x00, 0x00, 0x0F, 0x10, 0x00, 0x00, 0x10, 0x33, 0x00, 0x00, 0x33}});
    // A timeout of 1 and a 5 ms sleep make the host report a timeout before the poll; the poll
    // still routes the answers.
    host->setConnectionTimeout(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(host->isConnectionTimeout());
    EXPECT_EQ(host->poll(0), 0);
    EXPECT_EQ(first.ids, (std::vector<int>{0x0F, 0x10}));
    EXPECT_TRUE(second.ids.empty());
    // The answer with no handler is logged with its id in decimal (0x33 is 51) and routed nowhere.
    EXPECT_TRUE(log.contains("ZarHost: Cannot find handler for packet with id 51"));
    host->setConnectionTimeout(60000);
    EXPECT_FALSE(host->isConnectionTimeout());
    host->removeHandler(ZAR_MSG_ID_QUERY);
    // Removing a handler that is already gone is tolerated.
    host->removeHandler(ZAR_MSG_ID_QUERY);
    host->releasePort();
    // After releasePort the poll returns -3, the same code an interrupted host gives below.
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
    // Three answers plus one closing copy with size 0 and closing set make four calls.
    // getLastRouted counts only the three real answers.
    EXPECT_EQ(r.ids.size(), 4u);
    EXPECT_EQ(r.sizes, (std::vector<std::uint8_t>{1, 1, 1, 0}));
    EXPECT_EQ(r.closing, (std::vector<bool>{false, false, false, true}));
    EXPECT_EQ(host->getLastRouted(), 3u);
    // A poll with nothing to read routes nothing and sends no closing copy.
    EXPECT_EQ(host->poll(0), 0);
    EXPECT_EQ(r.ids.size(), 4u);
}

TEST(AcwHost, APollPaysThePauseOnceHoweverManyAnswersItCompleted)
{
    // Each look-up of the pause is one pause taken; the length is 0 so nothing sleeps.
    auto pauses = std::make_shared<std::atomic<int>>(0);
    // Counts the look-ups of the pause key and answers 0, so each pause taken costs no time.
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
        // The poll returns 0 in every row. Answers cost one pause in all, even when a checksum
        // fails or 13107 answers complete; no answers cost none.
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
    // Both hosts watch the same flag; while it is false, polling works as usual.
    zar->setInterruptFlag(&interrupt);
    acw->setInterruptFlag(&interrupt);
    EXPECT_EQ(zar->poll(0), 0);
    EXPECT_EQ(acw->poll(0), 0);
    interrupt = true;
    // Once the flag is set, both polls end with -3, the code a released port gives.
    EXPECT_EQ(zar->poll(0), -3);
    EXPECT_EQ(acw->poll(0), -3);
    // Detaching the flag restores normal polling even though it is still set.
    zar->setInterruptFlag(nullptr);
    acw->setInterruptFlag(nullptr);
    EXPECT_EQ(zar->poll(0), 0);
    EXPECT_EQ(acw->poll(0), 0);
}

TEST(DiveHosts, AStackWithoutTheirLayerIsNotUsed)
{
    TestSupport::LogCapture log;
    auto port = std::make_shared<ScriptedPort>();
    // The port has no ZAR or ACW layer above it: both hosts log this and their polls return -1.
    port->reads.push_back({true, {0x0F, 0, 0, 0x0F}});
    auto zar = std::make_shared<ZarHost>();
    zar->initForPort(port);
    EXPECT_TRUE(log.contains("Upper protocol is not ZAR"));
    EXPECT_EQ(zar->poll(0), -1);
    auto acw = std::make_shared<AcwHost>();
    acw->initForPort(port);
    EXPECT_TRUE(log.contains("Upper protocol is not ACW"));
    EXPECT_EQ(acw->poll(0), -1);
    // Neither poll read from the port, so the scripted read is still queued.
    EXPECT_EQ(port->reads.size(), 1u);
}

TEST(DiveTiming, SettingsScaleTimeoutsAndReplaceThePause)
{
    // Without a provider, timeouts pass through unchanged and the pause is 200.
    EXPECT_EQ(diveTimeout(2000), 2000u);
    EXPECT_EQ(acwPacketPause(), 200u);
    setDiveTimingProvider([](const std::string& key) -> std::optional<std::uint32_t> {
        if (key == kDiveTimeoutPercentKey)
            return 5;
        if (key == kAcwPacketPauseKey)
            return 3;
        return std::nullopt;
    });
    // A percentage of 5 scales 2000 to 100. For 10 the scaled value, 0.5, comes out as 1 rather
    // than 0.
    EXPECT_EQ(diveTimeout(2000), 100u);
    EXPECT_EQ(diveTimeout(10), 1u);
    EXPECT_EQ(acwPacketPause(), 3u);
    // Removing the provider brings back the unscaled timeouts.
    setDiveTimingProvider(nullptr);
    EXPECT_EQ(diveTimeout(4000), 4000u);
}
