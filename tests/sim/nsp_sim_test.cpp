// The simulated NSP device answers every command at the packet level, through each real
// framing, over the in-process loopback pair.

#include "tests/sim/SimTestUtil.h"

#include <atomic>
#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace
{

using namespace SimTest;
using Sim::SimArea;

// The parameter is a framing string, and framing() parses it on every call; "none" gives an empty
// list.
class NspSimFramingTest : public ::testing::TestWithParam<const char*>
{
  protected:
    std::vector<std::string> framing() const { return Sim::parseFraming(GetParam()); }
};

// One whole session, command after command, checks every answer's header and record.
TEST_P(NspSimFramingTest, AnswersEveryCommand)
{
    // The 2048-byte EEPROM puts the write at 0x7F0 near its end (0x7F0 + 4 = 0x7F4 < 0x800).
    Sim::NspSimConfig config;
    config.ramSize = 4096;
    config.eepromSize = 2048;
    Sim::NspSimLoopback sim(config, framing());
    HostStack host(sim.hostPort(), framing());

    // Query: extended record, connection id assigned from here on.
    NspPacket a = host.call(makeRequest(0, 0, {2, 0, 1, 0}, 0));
    EXPECT_EQ(a.getSubId(), NSP_MSG_SUBID_EXTENDED_QUERY_RESPONSE);
    EXPECT_TRUE(a.hasFlag(NSP_FLAG_DEVICE));
    EXPECT_FALSE(a.hasFlag(NSP_FLAG_PC));
    EXPECT_EQ(a.getConnectionId(), config.connectionId);
    ASSERT_EQ(a.getDataSize(), 48u);
    // The 48-byte extended record, field by field: 16 + 16 + 1 + 1 + 2 + 4 skipped + 1 + 1 + 2 + 4
    // = 48.
    Util::ByteReader r(a.payload());
    EXPECT_EQ(r.fixedString(16), "SimWatch");
    EXPECT_EQ(r.fixedString(16), "SIM0000012345");
    EXPECT_EQ(r.u8(), 2);
    EXPECT_EQ(r.u8(), 4);
    EXPECT_EQ(r.u16le(), 17);
    r.skip(4);
    EXPECT_EQ(r.u8(), 1);
    EXPECT_EQ(r.u8(), 1);
    EXPECT_EQ(r.u16le(), 5);
    EXPECT_EQ(r.u32le(), 1024u);
    // From here the host sends the device's connection id, and every answer below is checked
    // against it.
    host.nsp().setConnectionId(a.getConnectionId());

    // One request and the answer expected for it, by sub id and data.
    struct Step {
        const char* what;
        std::uint8_t id, sub;
        Bytes payload;
        std::uint8_t answerSub;
        Bytes answerData;
    };
    // RAM is copied before the session, and the expected read is its 16 bytes at 0x100.
    const std::vector<std::uint8_t> ram = sim.device().image(SimArea::Ram);
    const Bytes ramSlice(ram.begin() + 0x100, ram.begin() + 0x110);
    // The order matters: each set comes before its get, the EEPROM write before the read back that
    // spans it, the erase before the read of erased bytes, and logout comes last. The date is
    // 0x07E9 = 2025 little-endian, then month 2 and day 28; the time ends in 0x7530 = 30000 ms.
    // The read back at 0x7EE covers 0x7EE..0x7F5, where the middle four bytes are the ones written
    // and the outer bytes come from the image.
    const std::vector<Step> steps = {
        {"login", 1, 0, {1, 2, 3, 4, 5, 6, 7, 8}, 0, {}},
        {"is alive", 1, 2, {}, 3, {}},
        {"set date 2025-02-28", 3, 2, {0xE9, 0x07, 2, 28, 0, 0, 0, 0}, 2, {}},
        {"get date", 3, 3, {}, 3, {0xE9, 0x07, 2, 28}},
        {"set time 13:45:30", 3, 0, {0, 0, 0, 0, 13, 45, 0x30, 0x75}, 0, {}},
        {"get time", 3, 1, {}, 1, {13, 45, 0x30, 0x75}},
        {"battery", 3, 6, {}, 6, {0x02, 87, 42, 0}},
        {"reset", 2, 0, {}, 0, {}},
        {"update mode", 2, 2, {}, 2, {}},
        {"start app", 2, 3, {}, 3, {}},
        {"power off", 2, 4, {}, 4, {}},
        {"ram read", 5, 0, pos(0x100, 16), 0, pos(0x100, 16, ramSlice)},
        {"eeprom write", 6, 1, pos(0x7F0, 4, {9, 8, 7, 6}), 1, {}},
        {"eeprom read back", 6, 0, pos(0x7EE, 8), 0,
         pos(0x7EE, 8,
             {sim.device().image(SimArea::Eeprom)[0x7EE], sim.device().image(SimArea::Eeprom)[0x7EF], 9, 8, 7,
              6, sim.device().image(SimArea::Eeprom)[0x7F4], sim.device().image(SimArea::Eeprom)[0x7F5]})},
        {"ext flash erase", 7, 2, pos(0x10, 4), 2, {}},
        {"ext flash read erased", 7, 0, pos(0x10, 4), 0, pos(0x10, 4, {0xFF, 0xFF, 0xFF, 0xFF})},
        {"display capture", 10, 0, {}, 0, {}},
        {"display row", 10, 2, {3, 7, 4, 0, 0xA1, 0xA2, 0xA3}, 2, {}},
        {"display reverse", 10, 3, {}, 3, {}},
        {"display release", 10, 1, {}, 1, {}},
        {"logout", 1, 1, {}, 1, {}},
    };
    // Every answer must echo the request id, carry the expected sub, have the device and ack
    // flags, have no error, carry the configured connection id, and bring the expected data.
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        const NspPacket answer = host.call(makeRequest(s.id, s.sub, s.payload));
        EXPECT_EQ(answer.header().Id, s.id);
        EXPECT_EQ(answer.header().SubId, s.answerSub);
        EXPECT_EQ(answer.header().Flags, NSP_FLAG_DEVICE | NSP_FLAG_ACK);
        EXPECT_EQ(answer.header().ErrorFlags, 0);
        EXPECT_EQ(answer.getConnectionId(), config.connectionId);
        EXPECT_EQ(payloadOf(answer), s.answerData);
    }

    Sim::NspSimDevice& dev = sim.device();
    // Logout cleared the login, but the 8 login bytes stay recorded; the display was released
    // after it was reversed.
    EXPECT_FALSE(dev.isLoggedIn());
    EXPECT_EQ(dev.lastLogin(), (std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_FALSE(dev.isDisplayCaptured());
    EXPECT_TRUE(dev.isDisplayReversed());
    const Bytes row = dev.displayRow(7);
    EXPECT_EQ(Bytes(row.begin() + 3, row.begin() + 7), (Bytes{0xA1, 0xA2, 0xA3, 0x00}));
    EXPECT_EQ(dev.systemCommandCount(NSP_MSG_SUBID_RESET), 1u);
    const Sim::NspSimConfig after = dev.config();
    // The set date and set time reached the device's config: year 2025, hour 13, and 30000 ms.
    EXPECT_EQ(after.year, 2025);
    EXPECT_EQ(after.hour, 13);
    EXPECT_EQ(after.millisecond, 30000);
    // Five id-3 requests: set date, get date, set time, get time and battery. One EEPROM read.
    EXPECT_EQ(dev.requestCount(3), 5u);
    EXPECT_EQ(dev.requestCount(6, 0), 1u);
}

// Five framings, including a stack of three layers; the name generator removes commas because test
// names may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Framings, NspSimFramingTest,
                         ::testing::Values("none", "UsbFrame", "SerialFrame", "FixedFrame",
                                           "BleFrame,SerialFrame,CRC32Protocol"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             std::erase(name, ',');
                             return name;
                         });

TEST(NspSimDeviceTest, BasicQueryAnswerIsTheShortRecord)
{
    Sim::NspSimConfig config;
    config.extendedQuery = false;
    config.name = "ABCDEFGHIJKLMNOPQRS"; // 19 characters: 16 travel, without a terminator
    Sim::NspSimLoopback sim(config, kUsb);
    HostStack host(sim.hostPort(), kUsb);
    const NspPacket a = host.call(makeRequest(0, 0, {1, 0, 0, 0}, 0));
    EXPECT_EQ(a.getSubId(), NSP_MSG_SUBID_QUERY_RESPONSE);
    // The short record is 40 bytes, and only 16 of the 19 name characters are in it.
    ASSERT_EQ(a.getDataSize(), 40u);
    EXPECT_EQ(Util::ByteReader(a.payload()).fixedString(16), "ABCDEFGHIJKLMNOP");
}

// Before the query the device echoes whatever connection id the request carries; after the query
// it answers with its configured id, while the host still sends 0x0BAD.
TEST(NspSimDeviceTest, AnswersBeforeTheQueryEchoTheRequestsConnectionId)
{
    Sim::NspSimLoopback sim({}, kUsb);
    HostStack host(sim.hostPort(), kUsb);
    host.nsp().setConnectionId(0x0BAD);
    EXPECT_EQ(host.call(makeRequest(1, 2)).getConnectionId(), 0x0BAD);
    EXPECT_EQ(host.call(makeRequest(0, 0, {}, 0)).getConnectionId(), Sim::NspSimConfig{}.connectionId);
    EXPECT_EQ(host.call(makeRequest(1, 2)).getConnectionId(), Sim::NspSimConfig{}.connectionId);
}

// Refusals: which requests a device turns down and with which error flag.
TEST(NspSimDeviceTest, RefusesBadRequests)
{
    // With 1000 bytes of RAM, reading 11 at 990 and writing 3 at 998 both reach byte 1000, and an
    // erase at 1001 starts past the end.
    Sim::NspSimConfig config;
    config.ramSize = 1000;
    config.login = std::array<std::uint8_t, 8>{1, 1, 1, 1, 2, 2, 2, 2};
    config.month = 13; // the device reports what it holds, valid or not
    Sim::NspSimLoopback sim(config, kUsb);
    HostStack host(sim.hostPort(), kUsb);

    struct Case {
        const char* what;
        std::uint8_t id, sub;
        Bytes payload;
        std::uint8_t errorFlags;
    };
    // Worked values: 0xFFFFFFF0 + 0x20 wraps past 32 bits; 0x07E7 = 2023, which is not a leap
    // year, so Feb 29 is refused; 0xEA60 = 60000 ms is refused as the millisecond value.
    const std::vector<Case> cases = {
        {"wrong login", 1, 0, {1, 1, 1, 1, 2, 2, 2, 3}, NSP_ERROR_FLAG_FAILED},
        {"short login", 1, 0, {1, 1, 1}, NSP_ERROR_FLAG_FAILED},
        {"read past the end", 5, 0, pos(990, 11), NSP_ERROR_FLAG_FAILED},
        {"read at an address past the end", 5, 0, pos(0xFFFFFFF0, 0x20), NSP_ERROR_FLAG_FAILED},
        {"read of 0 bytes", 5, 0, pos(0, 0), NSP_ERROR_FLAG_FAILED},
        {"read larger than a packet", 4, 0, pos(0, 1025), NSP_ERROR_FLAG_FAILED},
        {"read without a position", 5, 0, {0, 0, 0}, NSP_ERROR_FLAG_FAILED},
        {"write whose length disagrees", 5, 1, pos(0, 4, {1, 2, 3}), NSP_ERROR_FLAG_FAILED},
        {"write past the end", 5, 1, pos(998, 3, {1, 2, 3}), NSP_ERROR_FLAG_FAILED},
        {"erase past the end", 5, 2, pos(1001, 1), NSP_ERROR_FLAG_FAILED},
        {"checksum", 5, 3, pos(0, 4), NSP_ERROR_FLAG_NOT_SUPPORTED},
        {"set date 2023-02-29", 3, 2, {0xE7, 0x07, 2, 29, 0, 0, 0, 0}, NSP_ERROR_FLAG_FAILED},
        {"set date month 0", 3, 2, {0xE7, 0x07, 0, 1, 0, 0, 0, 0}, NSP_ERROR_FLAG_FAILED},
        {"set time 24:00", 3, 0, {0, 0, 0, 0, 24, 0, 0, 0}, NSP_ERROR_FLAG_FAILED},
        {"set time 60000 ms", 3, 0, {0, 0, 0, 0, 1, 1, 0x60, 0xEA}, NSP_ERROR_FLAG_FAILED},
        {"set altitude", 3, 4, {}, NSP_ERROR_FLAG_NOT_SUPPORTED},
        {"sleep", 2, 1, {}, NSP_ERROR_FLAG_NOT_SUPPORTED},
        {"diagnostics", 9, 0, {}, NSP_ERROR_FLAG_NOT_SUPPORTED},
        {"file open without a name", 16, 0, {}, NSP_ERROR_FLAG_FAILED},
        {"display buffer write without data", 10, 8, {}, NSP_ERROR_FLAG_FAILED},
        {"file copy", 16, 6, {}, NSP_ERROR_FLAG_NOT_SUPPORTED},
    };
    const std::vector<std::uint8_t> ramBefore = sim.device().image(SimArea::Ram);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const NspPacket answer = host.call(makeRequest(c.id, c.sub, c.payload));
        // Every refusal carries the device flag without the ack flag, and no data.
        EXPECT_EQ(answer.header().Flags, NSP_FLAG_DEVICE);
        EXPECT_EQ(answer.header().ErrorFlags, c.errorFlags);
        EXPECT_EQ(answer.getDataSize(), 0u);
    }
    EXPECT_FALSE(sim.device().isLoggedIn());
    // RAM is unchanged, so the refused writes and erases stored nothing.
    EXPECT_EQ(sim.device().image(SimArea::Ram), ramBefore);
    // The get date answer is 0x07E8 = 2024, month 13 as configured, day 15; the refused set dates
    // left it unchanged.
    EXPECT_EQ(payloadOf(host.call(makeRequest(3, 3))), (Bytes{0xE8, 0x07, 13, 15}));
    // The correct login is then accepted, with the ack flag.
    EXPECT_EQ(host.call(makeRequest(1, 0, {1, 1, 1, 1, 2, 2, 2, 2})).header().Flags,
              NSP_FLAG_DEVICE | NSP_FLAG_ACK);
    EXPECT_TRUE(sim.device().isLoggedIn());
}

TEST(NspSimDeviceTest, AcknowledgementsFromTheHostGetNoAnswer)
{
    Sim::NspSimLoopback sim({}, kUsb);
    HostStack host(sim.hostPort(), kUsb);
    // A request carrying NSP_FLAG_ACK is counted by the device but gets no answer.
    host.send(makeRequest(18, 0, {}, NSP_FLAG_ACK));
    EXPECT_FALSE(host.receive(100ms));
    EXPECT_EQ(sim.device().requestCount(18), 1u);
    // A path read without its query is refused.
    EXPECT_EQ(host.call(makeRequest(18, 0)).header().ErrorFlags, NSP_ERROR_FLAG_FAILED);
}

TEST(NspSimDeviceTest, ReadRoomFollowsTheReportedPacketLength)
{
    // A reported length of 256 allows reads of 256 bytes; a reported 4096 still stops at 1036,
    // whose answer is 8 + 1036 = 1044 bytes of data.
    for (const auto& [reported, largestRead] :
         {std::pair<std::uint32_t, std::uint32_t>{256, 256}, {4096, 1036}}) {
        SCOPED_TRACE(reported);
        Sim::NspSimConfig config;
        config.maxPacketDataLength = reported;
        Sim::NspSimLoopback sim(config, kUsb);
        HostStack host(sim.hostPort(), kUsb);
        NspPacket ok = host.call(makeRequest(7, 0, pos(0, largestRead)));
        EXPECT_EQ(ok.header().ErrorFlags, 0);
        // The answer data is the 8-byte position plus the bytes read.
        EXPECT_EQ(ok.getDataSize(), 8 + largestRead);
        EXPECT_EQ(host.call(makeRequest(7, 0, pos(0, largestRead + 1))).header().ErrorFlags,
                  NSP_ERROR_FLAG_FAILED);
    }
}

TEST(NspSimDeviceTest, EraseToTheEndAndDisplayRowsWrap)
{
    Sim::NspSimConfig config;
    config.flashSize = 4096;
    Sim::NspSimLoopback sim(config, kUsb);
    HostStack host(sim.hostPort(), kUsb);
    const std::vector<std::uint8_t> before = sim.device().image(SimArea::Flash);
    // The erase starts at 4000 with length 0xFFFFFFFF and is accepted; it clears flash from 4000
    // to the end (96 bytes to 0xFF) and leaves the first 4000 bytes as they were.
    EXPECT_EQ(host.call(makeRequest(4, 2, pos(4000, 0xFFFFFFFF))).header().ErrorFlags, 0);
    const std::vector<std::uint8_t> after = sim.device().image(SimArea::Flash);
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + 4000, before.begin()));
    EXPECT_TRUE(std::all_of(after.begin() + 4000, after.end(), [](std::uint8_t b) { return b == 0xFF; }));

    // A row at x 250 is clipped to the display's 256 columns.
    Bytes row = {250, 255, 10, 0};
    for (std::uint8_t i = 1; i <= 9; ++i)
        row.push_back(i);
    EXPECT_EQ(host.call(makeRequest(10, 2, row)).header().ErrorFlags, 0);
    const Bytes stored = sim.device().displayRow(255);
    EXPECT_EQ(Bytes(stored.begin() + 250, stored.end()), (Bytes{1, 2, 3, 4, 5, 6}));
}

TEST(NspSimDeviceTest, DefaultImagesAreDeterministic)
{
    // SplitMix64 from seed 1: the first output is 0x910a2dec89025cc1, stored little-endian.
    const std::vector<std::uint8_t> flash = Sim::NspSimDevice::defaultImage(SimArea::Flash, 12, 1);
    // Only the first 8 bytes are pinned; the last four are taken from the result itself.
    EXPECT_EQ(flash, (Bytes{0xC1, 0x5C, 0x02, 0x89, 0xEC, 0x2D, 0x0A, 0x91, flash[8], flash[9], flash[10],
                            flash[11]}));
    // The same area, size and seed give the same image, while another seed or another area gives a
    // different one.
    EXPECT_EQ(Sim::NspSimDevice::defaultImage(SimArea::Ram, 4096, 7),
              Sim::NspSimDevice::defaultImage(SimArea::Ram, 4096, 7));
    EXPECT_NE(Sim::NspSimDevice::defaultImage(SimArea::Ram, 64, 7),
              Sim::NspSimDevice::defaultImage(SimArea::Ram, 64, 8));
    EXPECT_NE(Sim::NspSimDevice::defaultImage(SimArea::Ram, 64, 7),
              Sim::NspSimDevice::defaultImage(SimArea::Eeprom, 64, 7));
    Sim::NspSimConfig config;
    config.extFlashSize = 1000;
    Sim::NspSimDevice dev(config);
    // A default config fills the external flash from seed 1.
    EXPECT_EQ(dev.image(SimArea::ExtFlash), Sim::NspSimDevice::defaultImage(SimArea::ExtFlash, 1000, 1));
}

// A whole 1 MiB external flash read, chunk after chunk, equals the device's image.
TEST(NspSimDeviceTest, WholeExternalFlashReadsBackByteIdentical)
{
    Sim::NspSimLoopback sim({}, kUsb);
    HostStack host(sim.hostPort(), kUsb);
    const std::vector<std::uint8_t> expected = sim.device().image(SimArea::ExtFlash);
    ASSERT_EQ(expected.size(), 1024u * 1024u);
    Bytes got;
    // 1024 reads of 1024 bytes; each answer drops its 8 position bytes.
    for (std::uint32_t address = 0; address < expected.size(); address += 1024) {
        const NspPacket a = host.call(makeRequest(7, 0, pos(address, 1024)));
        ASSERT_EQ(a.getDataSize(), 8u + 1024u);
        got.insert(got.end(), a.payload().begin() + 8, a.payload().end());
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(sim.device().requestCount(7, 0), 1024u);
    const std::vector<Sim::SimRequest> requests = sim.device().requests();
    ASSERT_EQ(requests.size(), 1024u);
    // The request log keeps each read's position; the fourth read starts at 3 × 1024 = 3072.
    EXPECT_EQ(requests[3].position(), std::make_pair(3u * 1024u, 1024u));

    // The saved image is the same file, byte for byte, as an independent tool sees it.
    if (std::system("command -v cmp > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "cmp is missing";
    const std::string dir =
        std::string(ZIB_BINARY_DIR) + "/nsp_sim_extflash_test." + std::to_string(::getpid());
    // saveImages writes extflash.bin into dir, and cmp compares it with the bytes read over the
    // protocol.
    sim.device().saveImages(dir);
    {
        std::ofstream out(dir + "/read.bin", std::ios::binary);
        out.write(reinterpret_cast<const char*>(got.data()), static_cast<std::streamsize>(got.size()));
    }
    EXPECT_EQ(std::system(("cmp -s " + dir + "/read.bin " + dir + "/extflash.bin").c_str()), 0);
    std::filesystem::remove_all(dir);
}

TEST(NspSimPortTest, LoopbackSignalsDataAndLoss)
{
    auto [hostEnd, deviceEnd] = Sim::LoopbackPort::createPair(Duraridev::PORT_TYPE_USB_HID);
    EXPECT_EQ(hostEnd->getPortType(), Duraridev::PORT_TYPE_USB_HID);
    EXPECT_TRUE(hostEnd->isDataEventingSupported());
    std::atomic<int> calls{0};
    hostEnd->setDataAvailableCallback([](void* c) { ++*static_cast<std::atomic<int>*>(c); }, &calls);

    const std::uint8_t bytes[] = {1, 2, 3, 4, 5};
    std::uint32_t n = 0;
    // One write gives exactly one data-available callback.
    ASSERT_TRUE(deviceEnd->write(bytes, 5, &n));
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(deviceEnd->pendingBytes(), 5u);
    std::uint8_t in[8] = {};
    // Reads take what is buffered: 3 bytes, then the remaining 2, then 0 once the buffer is empty,
    // and the read still reports success.
    ASSERT_TRUE(hostEnd->read(in, 3, &n));
    EXPECT_EQ(n, 3u);
    ASSERT_TRUE(hostEnd->read(in + 3, 8, &n));
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(Bytes(in, in + 5), Bytes(bytes, bytes + 5));
    ASSERT_TRUE(hostEnd->read(in, 8, &n));
    EXPECT_EQ(n, 0u);

    // With no callback set, a write notifies nobody, so calls stays at 1.
    hostEnd->setDataAvailableCallback(nullptr, nullptr);
    ASSERT_TRUE(deviceEnd->write(bytes, 1, &n));
    EXPECT_EQ(calls, 1);

    hostEnd->setDataAvailableCallback([](void* c) { ++*static_cast<std::atomic<int>*>(c); }, &calls);
    deviceEnd->lose();
    EXPECT_EQ(calls, 2); // a lost port wakes the host to see it
    // After the loss, reads and writes fail, and isAlive and poll report false.
    EXPECT_FALSE(hostEnd->read(in, 8, &n));
    EXPECT_FALSE(hostEnd->write(bytes, 1, &n));
    EXPECT_FALSE(hostEnd->isAlive());
    EXPECT_FALSE(hostEnd->poll());
}

TEST(NspSimPortTest, UnpluggingEndsTheDeviceAndFailsTheHost)
{
    Sim::NspSimLoopback sim({}, kUsb);
    HostStack host(sim.hostPort(), kUsb);
    host.call(makeRequest(1, 2));
    sim.losePort();
    NspPacket request = makeRequest(1, 2);
    // Once the port is lost, transmitPacket returns nonzero and the host stack reports lost().
    EXPECT_NE(host.nsp().transmitPacket(&request, true), 0);
    EXPECT_FALSE(host.receive(200ms));
    EXPECT_TRUE(host.lost());
}

TEST(NspSimPortTest, UnknownFramingIsRefused)
{
    EXPECT_THROW(Sim::parseFraming("UsbFrame,Bogus"), std::invalid_argument);
    // The loopback constructor also refuses an unknown framing name.
    EXPECT_THROW(Sim::NspSimLoopback({}, {"NSP"}), std::invalid_argument);
    EXPECT_TRUE(Sim::parseFraming("none").empty());
    EXPECT_EQ(Sim::parseFraming("BleFrame,SerialFrame,CRC32Protocol").size(), 3u);
}

TEST(NspSimDeviceTest, RequestPositionNeedsEightBytes)
{
    Sim::SimRequest r;
    // Seven bytes are one short of two u32le words, so position() gives nothing; with the eighth
    // byte it reads address 1 and length 2.
    r.payload = {1, 0, 0, 0, 2, 0, 0};
    EXPECT_FALSE(r.position());
    r.payload.push_back(0);
    EXPECT_EQ(r.position(), std::make_pair(1u, 2u));
}

} // namespace
