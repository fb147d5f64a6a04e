// Every scripted fault happens as written: on the right requests, with the right effect on the
// wire, and nowhere else.

#include "tests/sim/SimTestUtil.h"

namespace
{

using namespace SimTest;
using Sim::FaultAction;
using Sim::SimArea;

// Each test drives a loopback simulator through a host stack on USB framing; script replaces all
// of the device's fault rules.
struct NspSimFaultTest : ::testing::Test {
    void script(const char* text) { sim.device().setFaults(Sim::parseFaultScript(text)); }
    NspPacket ramRead(std::uint32_t address = 0, std::uint32_t length = 16)
    {
        return makeRequest(NSP_MSG_ID_RAM, NSP_MSG_SUBID_READ, pos(address, length));
    }

    // sim must be declared before host, because members are built in declaration order and host
    // needs sim.hostPort().
    Sim::NspSimLoopback sim{Sim::NspSimConfig{}, kUsb};
    HostStack host{sim.hostPort(), kUsb};
};

TEST_F(NspSimFaultTest, DropSkipsOnlyTheChosenAnswersButCarriesOutTheRequest)
{
    // n=2 times=2 leaves the 2nd and 3rd writes (id 6, sub 1) without an answer, but the device
    // still carries all five writes out.
    script("id=6 sub=1 n=2 times=2 drop");
    const Bytes data = {0xDE, 0xAD};
    std::vector<bool> answered;
    for (std::uint32_t i = 0; i < 5; ++i) {
        host.send(makeRequest(6, 1, pos(i * 2, 2, data)));
        // The short waits for the two expected drops keep the test fast; the answered ones get
        // three seconds.
        answered.push_back(host.receive(i == 1 || i == 2 ? 150ms : 3000ms).has_value());
    }
    EXPECT_EQ(answered, (std::vector<bool>{true, false, false, true, true}));
    const std::vector<std::uint8_t> eeprom = sim.device().image(SimArea::Eeprom);
    // The five writes put DE AD at addresses 0, 2, 4, 6 and 8, so all ten bytes show the writes
    // whose answers were dropped.
    EXPECT_EQ(Bytes(eeprom.begin(), eeprom.begin() + 10),
              (Bytes{0xDE, 0xAD, 0xDE, 0xAD, 0xDE, 0xAD, 0xDE, 0xAD, 0xDE, 0xAD}));
    // Other messages are not touched by the rule.
    EXPECT_TRUE(host.receive(10ms) == std::nullopt);
    host.call(ramRead());
}

TEST_F(NspSimFaultTest, TimesZeroFiresOnEveryMatchFromTheNth)
{
    // times=0 means no limit: requests 1 and 2 are answered, and every request from the third on
    // is dropped.
    script("id=1 sub=2 n=3 times=0 drop");
    for (int i = 1; i <= 6; ++i) {
        SCOPED_TRACE(i);
        host.send(makeRequest(1, 2));
        EXPECT_EQ(host.receive(i >= 3 ? 100ms : 3000ms).has_value(), i < 3);
    }
}

TEST_F(NspSimFaultTest, DuplicateSendsTheSameAnswerTwice)
{
    // A rule with no sub= matches every sub id of message 5, so the RAM read answer is sent twice.
    script("id=5 duplicate");
    const std::uint16_t number = host.send(ramRead(0x20, 8));
    const auto first = host.receive();
    const auto second = host.receive();
    ASSERT_TRUE(first && second);
    // Both copies are identical down to the header, including the request's packet number.
    EXPECT_EQ(first->header(), second->header());
    EXPECT_EQ(first->header().PacketNumber, number);
    EXPECT_EQ(payloadOf(*first), payloadOf(*second));
    EXPECT_FALSE(host.receive(100ms));
}

TEST_F(NspSimFaultTest, DelayedAnswerComesLateAndIsOvertaken)
{
    script("id=5 delay=500");
    const auto start = std::chrono::steady_clock::now();
    const std::uint16_t late = host.send(ramRead());
    // An undelayed request sent afterwards is answered first.
    const std::uint16_t prompt = host.send(makeRequest(1, 2));
    const auto first = host.receive();
    ASSERT_TRUE(first);
    // The later request's answer arrives first and within the 500 ms, so a delay holds back only
    // the matching answer.
    EXPECT_EQ(first->header().PacketNumber, prompt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    const auto second = host.receive();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->header().PacketNumber, late);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
}

TEST_F(NspSimFaultTest, WrongPacketNumberShiftsTheNumberOnly)
{
    // wrongnum adds its value to the packet number modulo 16 bits, so 0xFFFF acts as minus one;
    // for example request 10 gets an answer numbered 9.
    script("id=5 wrongnum=1; id=1 sub=2 wrongnum=0xFFFF");
    const std::uint16_t n1 = host.send(ramRead(0, 4));
    const auto a1 = host.receive();
    ASSERT_TRUE(a1);
    EXPECT_EQ(a1->header().PacketNumber, static_cast<std::uint16_t>(n1 + 1));
    const std::vector<std::uint8_t> ram = sim.device().image(SimArea::Ram);
    // Only the number changes: the payload is still address 0, length 4 and the first four RAM
    // bytes.
    EXPECT_EQ(payloadOf(*a1), pos(0, 4, Bytes(ram.begin(), ram.begin() + 4)));
    const std::uint16_t n2 = host.send(makeRequest(1, 2));
    const auto a2 = host.receive();
    ASSERT_TRUE(a2);
    EXPECT_EQ(a2->header().PacketNumber, static_cast<std::uint16_t>(n2 - 1));
}

// Error flags replace the answer and the request is not carried out.
TEST_F(NspSimFaultTest, ErrorFlagsRefuseWithoutEffect)
{
    struct Case {
        const char* rule;
        std::uint8_t flags;
    };
    // error= takes a name or a number, and the number is used as the flag bits directly, so 3
    // carries both FAILED and NOT_SUPPORTED.
    const Case cases[] = {
        {"id=6 sub=1 error=failed", NSP_ERROR_FLAG_FAILED},
        {"id=6 sub=1 error=notsupported", NSP_ERROR_FLAG_NOT_SUPPORTED},
        {"id=6 sub=1 error=retry", NSP_ERROR_FLAG_RETRY},
        {"id=6 sub=1 error=3", NSP_ERROR_FLAG_FAILED | NSP_ERROR_FLAG_NOT_SUPPORTED},
    };
    const std::vector<std::uint8_t> before = sim.device().image(SimArea::Eeprom);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        script(c.rule);
        // A 2-byte EEPROM write at address 0; the refusal comes back as a device packet with no
        // data and the request's sub id.
        const NspPacket a = host.call(makeRequest(6, 1, pos(0, 2, {0, 0})));
        EXPECT_EQ(a.header().ErrorFlags, c.flags);
        EXPECT_EQ(a.header().Flags, NSP_FLAG_DEVICE);
        EXPECT_EQ(a.getDataSize(), 0u);
        EXPECT_EQ(a.header().SubId, 1);
    }
    // The EEPROM is the same as before all four refused writes, so none of them was carried out.
    EXPECT_EQ(sim.device().image(SimArea::Eeprom), before);
    // A RETRY burst: the first three battery requests are refused, the fourth is answered.
    script("id=3 sub=6 error=retry times=3");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(host.call(makeRequest(3, 6)).header().ErrorFlags, NSP_ERROR_FLAG_RETRY);
    // times=3 makes the burst end by itself: the fourth request gets the device's usual battery
    // answer.
    EXPECT_EQ(payloadOf(host.call(makeRequest(3, 6))), (Bytes{0x02, 87, 42, 0}));
}

TEST_F(NspSimFaultTest, ShortAnswerCutsTheData)
{
    // short=N cuts the answer's data to N bytes; id=0 with no sub covers the query, and short=0
    // empties the id 3, sub 3 answer.
    script("id=0 short=10; id=3 sub=3 short=0");
    const NspPacket q = host.call(makeRequest(0, 0, {}, 0));
    EXPECT_EQ(q.getSubId(), NSP_MSG_SUBID_EXTENDED_QUERY_RESPONSE);
    EXPECT_EQ(q.getDataSize(), 10u);
    EXPECT_EQ(Bytes(q.payload().begin(), q.payload().end()),
              (Bytes{'S', 'i', 'm', 'W', 'a', 't', 'c', 'h', 0, 0}));
    EXPECT_EQ(host.call(makeRequest(3, 3)).getDataSize(), 0u);
}

TEST_F(NspSimFaultTest, OversizedReadAnswerClaimsMoreThanAsked)
{
    // oversize=N adds N bytes to the answer and, for a read, to its length field as well.
    script("id=5 oversize=16; id=1 sub=2 oversize=3");
    const NspPacket a = host.call(ramRead(0x40, 100));
    // 8 bytes of address and length, 100 bytes read, and 16 extra bytes make 124.
    ASSERT_EQ(a.getDataSize(), 8u + 100u + 16u);
    Util::ByteReader r(a.payload());
    EXPECT_EQ(r.u32le(), 0x40u);
    // The length field claims 100 + 16 = 116 bytes, more than were asked for.
    EXPECT_EQ(r.u32le(), 116u);
    const std::vector<std::uint8_t> ram = sim.device().image(SimArea::Ram);
    // The data that was really asked for is still the right RAM slice.
    EXPECT_EQ(Bytes(a.payload().begin() + 8, a.payload().begin() + 108),
              Bytes(ram.begin() + 0x40, ram.begin() + 0x40 + 100));
    // The alive answer, which carries no data, grows to 3 bytes.
    EXPECT_EQ(host.call(makeRequest(1, 2)).getDataSize(), 3u);
}

// DataSize above 1044 reaches the host's NSP layer, which must refuse it. The receiver then
// takes the bytes after the refused header as further headers; with a RAM of 0xEE bytes and a
// packet of 12 * 88 bytes each of them claims DataSize 0xEEEEEEEE and is refused too, so the
// stream is in step again for the next answer.
TEST_F(NspSimFaultTest, AnswerBeyondThePacketLimitIsRefusedByTheReceiver)
{
    sim.device().setImage(SimArea::Ram, Bytes(4096, 0xEE));
    script("id=5 n=1 oversize=24");
    host.send(ramRead(0, 1024)); // DataSize 8 + 1024 + 24 = 1056 > 1044
    EXPECT_FALSE(host.receive(200ms));
    const NspPacket ok = host.call(ramRead(0, 1024));
    // 8 + 1024 = 1032, so the next answer is whole and no stray bytes are left over from the
    // refused one.
    EXPECT_EQ(ok.getDataSize(), 1032u);
}

TEST_F(NspSimFaultTest, PortLossUnplugsInsteadOfAnswering)
{
    // n=2: the first RAM read is answered and the second unplugs the port.
    script("id=5 n=2 portloss");
    host.call(ramRead());
    host.send(ramRead());
    EXPECT_FALSE(host.receive(2000ms));
    EXPECT_TRUE(host.lost());
    EXPECT_TRUE(sim.hostPort()->isLost());
}

TEST_F(NspSimFaultTest, DelayedPortLossKeepsThePortUntilDue)
{
    // portloss=500 delays the loss by 500 ms after the matching request, and other requests are
    // still answered until then.
    script("id=5 portloss=500");
    const auto start = std::chrono::steady_clock::now();
    host.send(ramRead());
    host.call(makeRequest(1, 2)); // still answered meanwhile
    EXPECT_FALSE(sim.hostPort()->isLost());
    // The loss is what ends this wait, since the read's answer never comes.
    EXPECT_FALSE(host.receive(3000ms));
    EXPECT_TRUE(host.lost());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
}

TEST_F(NspSimFaultTest, RulesOnOneRequestCombine)
{
    // Two rules on the same request both apply: the answer is delayed by 150 ms and then sent
    // twice.
    script("id=1 sub=2 delay=150\nid=1 sub=2 duplicate # both fire");
    const auto start = std::chrono::steady_clock::now();
    host.send(makeRequest(1, 2));
    EXPECT_TRUE(host.receive());
    EXPECT_TRUE(host.receive());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    // After clearFaults the same request gets exactly one answer.
    sim.device().clearFaults();
    host.call(makeRequest(1, 2));
    EXPECT_FALSE(host.receive(50ms));
}

TEST(NspSimFaultScriptTest, ParsesRules)
{
    const auto rules =
        Sim::parseFaultScript("# comment line\n"
                              "id=6 sub=0 n=2 drop; id=0x03 sub=6 error=retry times=3\n"
                              "  \n"
                              "delay=250 ; portloss ; portloss=0x10; wrongnum=2 id=7 # trailing\n"
                              "short=4;oversize=2000;duplicate;error=notsupported;error=failed;error=5");
    ASSERT_EQ(rules.size(), 12u);
    EXPECT_EQ(rules[0].id, 6);
    EXPECT_EQ(rules[0].subId, 0);
    EXPECT_EQ(rules[0].nth, 2u);
    // times is 1 when not given, so a rule fires once.
    EXPECT_EQ(rules[0].times, 1u);
    EXPECT_EQ(rules[0].action, FaultAction::Drop);
    EXPECT_EQ(rules[1].id, 3);
    EXPECT_EQ(rules[1].times, 3u);
    EXPECT_EQ(rules[1].action, FaultAction::ErrorFlags);
    EXPECT_EQ(rules[1].arg, NSP_ERROR_FLAG_RETRY);
    // No id= means the rule matches every message.
    EXPECT_FALSE(rules[2].id);
    EXPECT_EQ(rules[2].action, FaultAction::Delay);
    EXPECT_EQ(rules[2].arg, 250u);
    EXPECT_EQ(rules[3].action, FaultAction::PortLoss);
    EXPECT_EQ(rules[3].arg, 0u);
    // portloss=0x10 is read as hexadecimal, giving 16.
    EXPECT_EQ(rules[4].arg, 16u);
    EXPECT_EQ(rules[5].action, FaultAction::WrongPacketNumber);
    // Keys in a rule may come in any order: wrongnum=2 before id=7.
    EXPECT_EQ(rules[5].id, 7);
    EXPECT_EQ(rules[6].action, FaultAction::Short);
    EXPECT_EQ(rules[7].arg, 2000u);
    EXPECT_EQ(rules[8].action, FaultAction::Duplicate);
    EXPECT_EQ(rules[9].arg, NSP_ERROR_FLAG_NOT_SUPPORTED);
    EXPECT_EQ(rules[10].arg, NSP_ERROR_FLAG_FAILED);
    EXPECT_EQ(rules[11].arg, 5u);
    EXPECT_TRUE(Sim::parseFaultScript("").empty());
    // A script of only separators and comments gives no rules, the same as an empty one.
    EXPECT_TRUE(Sim::parseFaultScript(" ;\n# only a comment\n;").empty());
}

TEST(NspSimFaultScriptTest, RefusesBadRules)
{
    // Each bad script must throw invalid_argument whose message contains the token or the problem,
    // for example an id above 255, a times value too large for its field, an action given a value
    // it does not take, or "0x" with no digits.
    const struct {
        const char* text;
        const char* mentions;
    } cases[] = {
        {"id=6", "no action"},      {"drop duplicate", "second action"},
        {"id=256 drop", "id=256"},  {"id=x drop", "id=x"},
        {"n=0 drop", "n=0"},        {"delay drop", "delay"},
        {"delay=-5", "delay=-5"},   {"error=oops", "error=oops"},
        {"error=300", "error=300"}, {"explode", "explode"},
        {"drop=1", "drop=1"},       {"times=99999999999 drop", "times=99999999999"},
        {"short=0x", "short=0x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            Sim::parseFaultScript(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
        }
    }
}

} // namespace
