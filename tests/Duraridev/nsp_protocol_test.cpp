// The NSP packet, its name tables and the NSP layer.
#include "Duraridev/Protocol/NspProtocol.h"
#include "Duraridev/Protocol/ProtocolPacket.h"
#include "tests/Duraridev/LayerTestUtil.h"

#include "Common/ByteReader.h"
#include "Common/Exceptions.h"

#include <gtest/gtest.h>

#include <thread>

using namespace Duraridev;
using namespace DuraridevTest;

namespace
{

// One NSP packet on the wire.
Bytes wirePacket(std::uint8_t id, std::uint8_t sub, std::uint8_t flags, const Bytes& data,
                 std::uint16_t conn = 0, std::uint16_t number = 0, std::uint8_t errors = 0)
{
    // The header is 12 bytes: id, sub id, flags and error flags one byte each, then the connection
    // id and packet number as little-endian 16-bit values, then the data size as a little-endian
    // 32-bit value.
    const auto n = static_cast<std::uint32_t>(data.size());
    Bytes b = {id,
               sub,
               flags,
               errors,
               static_cast<std::uint8_t>(conn),
               static_cast<std::uint8_t>(conn >> 8),
               static_cast<std::uint8_t>(number),
               static_cast<std::uint8_t>(number >> 8),
               static_cast<std::uint8_t>(n),
               static_cast<std::uint8_t>(n >> 8),
               static_cast<std::uint8_t>(n >> 16),
               static_cast<std::uint8_t>(n >> 24)};
    // The data follows the header directly. The size field is taken from the data length, so a
    // test that wants a false size must patch bytes 8 to 11 afterwards.
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// Puts a RecordingLayer below an NspProtocol, so received bytes can be pushed in from below and
// sent packets inspected in down. The destructor undoes the link made in the constructor.
struct NspStack {
    NspStack() { linkLayers(down, nsp); }
    ~NspStack() { cutLinks(down); }
    void feed(const Bytes& b)
    {
        // Every piece, even one that ends in the middle of a header, must be accepted with 0.
        // Partial bytes are kept inside the layer until a packet completes.
        ProtocolPacket p = packetOf(b);
        EXPECT_EQ(nsp->receivePacket(&p), 0);
    }
    std::vector<NspPacket> drain()
    {
        std::vector<NspPacket> out;
        NspPacket p;
        // getReceivedPacket returns false once the queue is empty, which ends the loop. The
        // packets come out in arrival order.
        while (nsp->getReceivedPacket(p))
            out.push_back(p);
        return out;
    }
    std::shared_ptr<RecordingLayer> down = std::make_shared<RecordingLayer>();
    std::shared_ptr<NspProtocol> nsp = std::make_shared<NspProtocol>();
};

} // namespace

TEST(NspPacket, HeaderWireLayout)
{
    NspHeader h;
    h.Id = 0x10;
    h.SubId = 0x03;
    h.Flags = 0x06;
    h.ErrorFlags = 0x02;
    h.ConnectionId = 0x1234;
    h.PacketNumber = 0xABCD;
    h.DataSize = 0x00000414;
    std::array<std::uint8_t, 12> wire{};
    h.writeWire(wire);
    // 0x1234 and 0xABCD appear low byte first, and the data size 0x414 becomes 14 04 00 00.
    EXPECT_EQ(Bytes(wire.begin(), wire.end()),
              (Bytes{0x10, 0x03, 0x06, 0x02, 0x34, 0x12, 0xCD, 0xAB, 0x14, 0x04, 0x00, 0x00}));
    EXPECT_EQ(NspHeader::readWire(wire), h);
    // Eleven bytes are one short of the header, so readWire throws instead of reading past the
    // span.
    EXPECT_THROW(NspHeader::readWire(std::span<const std::uint8_t>(wire).first(11)), VermilaException);
}

TEST(NspPacket, ConstructionFlagsAndRecords)
{
    NspPacket p(NSP_MSG_ID_FILE, NSP_MSG_SUBID_FILE_SEEK, 8);
    EXPECT_EQ(p.getId(), NSP_MSG_ID_FILE);
    EXPECT_EQ(p.getSubId(), NSP_MSG_SUBID_FILE_SEEK);
    EXPECT_EQ(p.getDataSize(), 8u);
    EXPECT_EQ(p.header().Flags, 0);
    // hasFlag is true when any bit of the mask is set. Here only REQUIRE_ACK of ACK|REQUIRE_ACK is
    // present, yet the check passes.
    p.setFlag(NSP_FLAG_PC | NSP_FLAG_REQUIRE_ACK);
    EXPECT_TRUE(p.hasFlag(NSP_FLAG_PC));
    EXPECT_TRUE(p.hasFlag(NSP_FLAG_ACK | NSP_FLAG_REQUIRE_ACK));
    p.clearFlag(NSP_FLAG_PC);
    EXPECT_EQ(p.header().Flags, NSP_FLAG_REQUIRE_ACK);
    p.header().ErrorFlags = NSP_ERROR_FLAG_RETRY;
    // hasErrorFlag works the same way: RETRY alone satisfies RETRY|FAILED, but FAILED alone does
    // not match.
    EXPECT_TRUE(p.hasErrorFlag(NSP_ERROR_FLAG_RETRY | NSP_ERROR_FLAG_FAILED));
    EXPECT_FALSE(p.hasErrorFlag(NSP_ERROR_FLAG_FAILED));

    // A payload record travels through its own encode/decode over the data area.
    struct Pos {
        std::uint32_t address, length;
        static Pos decode(std::span<const std::uint8_t> d)
        {
            Util::ByteReader r(d);
            return {r.u32le(), r.u32le()};
        }
        void encode(std::span<std::uint8_t> d) const
        {
            Util::ByteWriter w(8);
            w.u32le(address).u32le(length);
            std::copy(w.data().begin(), w.data().end(), d.begin());
        }
    };
    // setData writes the record through its own encode, so 0x01020304 lands in the data area as 04
    // 03 02 01. getData reads it back through decode.
    p.setData(Pos{0x01020304, 16});
    EXPECT_EQ(p.data()[0], 0x04);
    EXPECT_EQ(p.getData<Pos>().length, 16u);

    // The copy must carry the same header and an equal data area.
    NspPacket copy(p);
    EXPECT_EQ(copy.header(), p.header());
    EXPECT_TRUE(std::equal(copy.data().begin(), copy.data().end(), p.data().begin()));

    std::uint16_t v = 0x1234;
    SwapEndian(v);
    EXPECT_EQ(v, 0x3412);
}

TEST(NspPacket, FlagNames)
{
    struct Case {
        std::uint8_t value;
        const char* flags;
        const char* errors;
    };
    // Named flags are printed each followed by a space, and zero prints "NONE ". In 0xC0, bits
    // 0x40 and 0x80 have no name, so the value is non-zero but both texts come out empty. The same
    // byte is printed through both tables to check each separately.
    const Case cases[] = {
        {0x00, "NONE ", "NONE "},
        {0x0D, "NSP_FLAG_ACK NSP_FLAG_PC NSP_FLAG_REQUIRE_ACK ",
         "NSP_ERROR_FLAG_FAILED NSP_ERROR_FLAG_RETRY "},
        {0x3F,
         "NSP_FLAG_ACK NSP_FLAG_DEVICE NSP_FLAG_PC NSP_FLAG_REQUIRE_ACK NSP_FLAG_ENCRYPTED "
         "NSP_FLAG_DATA_CONTINUE ",
         "NSP_ERROR_FLAG_FAILED NSP_ERROR_FLAG_NOT_SUPPORTED NSP_ERROR_FLAG_RETRY "},
        {0xC0, "", ""},
        {0x02, "NSP_FLAG_DEVICE ", "NSP_ERROR_FLAG_NOT_SUPPORTED "},
    };
    char buf[1024];
    for (const Case& c : cases) {
        debugPrintNspFlag(c.value, buf);
        EXPECT_STREQ(buf, c.flags) << int(c.value);
        debugPrintNspErrorFlag(c.value, buf);
        EXPECT_STREQ(buf, c.errors) << int(c.value);
    }
}

TEST(NspPacket, IdNames)
{
    struct Case {
        std::uint8_t id, sub;
        const char* text;
    };
    // An id without a name gives "UNKNOWN!" for the whole text. A known id with an unknown sub id
    // gives the id name followed by "UNKNOWN", as for 16/11 just past FILE_DIRECTORY_CLOSE.
    const Case cases[] = {
        {16, 3, "NSP_MSG_ID_FILE, NSP_MSG_SUBID_FILE_SEEK"},
        {12, 0, "UNKNOWN!"},
        {18, 0, "UNKNOWN!"},
        {255, 1, "UNKNOWN!"},
        {0, 2, "NSP_MSG_ID_QUERY, NSP_MSG_SUBID_EXTENDED_QUERY_RESPONSE"},
        {0, 3, "NSP_MSG_ID_QUERY, UNKNOWN"},
        {3, 5, "NSP_MSG_ID_SET, UNKNOWN"},
        {3, 6, "NSP_MSG_ID_SET, NSP_MSG_SUBID_GET_BATTERY_STATUS"},
        {7, 3, "NSP_MSG_ID_EXT_FLASH, NSP_MSG_SUBID_CHECKSUM"},
        {8, 0, "NSP_MSG_ID_LOG, UNKNOWN"},
        {9, 0, "NSP_MSG_ID_DIAGNOSTICS, UNKNOWN"},
        {11, 1, "NSP_MSG_ID_APP_CUSTOM, UNKNOWN"},
        {10, 5, "NSP_MSG_ID_DEBUG, NSP_MSG_SUBID_EVENT_LOG_GET"},
        {13, 3, "NSP_MSG_ID_SYSTEM_TESTS, NSP_MSG_SUBID_SYSTEM_TESTS_VIEW_QUERY"},
        {14, 1, "NSP_MSG_ID_FIRMWARE, NSP_MSG_SUBID_FIRMWARE_UPLOAD_DATA"},
        {15, 5, "NSP_MSG_ID_FILESYSTEM, NSP_MSG_SUBID_FILESYSTEM_SPARSE_SECTOR_READ"},
        {16, 10, "NSP_MSG_ID_FILE, NSP_MSG_SUBID_FILE_DIRECTORY_CLOSE"},
        {16, 11, "NSP_MSG_ID_FILE, UNKNOWN"},
        {17, 3, "NSP_MSG_ID_SETTINGS, NSP_MSG_SUBID_SETTINGS_SAVE_TO_FILE"},
        {1, 3, "NSP_MSG_ID_LOGIN, NSP_MSG_SUBID_ALIVE"},
        {2, 4, "NSP_MSG_ID_SYSTEM, NSP_MSG_SUBID_POWEROFF"},
    };
    char buf[1024];
    for (const Case& c : cases) {
        debugPrintId(c.id, c.sub, buf);
        EXPECT_STREQ(buf, c.text) << int(c.id) << "/" << int(c.sub);
    }
}

TEST(NspProtocol, AssemblesPacketsFromAnyPieces)
{
    NspStack s;
    // Packet a has six data bytes, connection 9 and number 7. Packet b has no data and exists to
    // check that an empty packet is split correctly from the one after it.
    const Bytes a = wirePacket(16, 3, 0x02, {1, 2, 3, 4, 5, 6}, 9, 7);
    const Bytes b = wirePacket(0, 1, 0x06, {});
    // Two pieces: 5 bytes, then the rest.
    s.feed(Bytes(a.begin(), a.begin() + 5));
    EXPECT_FALSE(s.nsp->hasReceivedPackets());
    s.feed(Bytes(a.begin() + 5, a.end()));
    // Two packets in one piece.
    Bytes both = b;
    both.insert(both.end(), a.begin(), a.end());
    s.feed(both);

    // The three packets come out in completion order: a from the two pieces, then b and a from the
    // combined piece.
    auto got = s.drain();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].getId(), 16);
    EXPECT_EQ(got[0].header().PacketNumber, 7);
    EXPECT_EQ(got[0].getConnectionId(), 9);
    EXPECT_EQ(Bytes(got[0].payload().begin(), got[0].payload().end()), (Bytes{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(got[1].getId(), 0);
    EXPECT_EQ(got[1].getDataSize(), 0u);
    EXPECT_EQ(got[2].getId(), 16);

    // Byte by byte.
    for (std::uint8_t byte : a)
        s.feed({byte});
    EXPECT_EQ(s.drain().size(), 1u);
}

TEST(NspProtocol, ZeroSizeIsQueuedAtTheTwelfthByte)
{
    NspStack s;
    const Bytes p = wirePacket(1, 2, 0x02, {});
    // With a data size of zero, the packet is complete once its last header byte arrives. The
    // eleventh byte must not queue it and the twelfth must.
    s.feed(Bytes(p.begin(), p.begin() + 11));
    EXPECT_FALSE(s.nsp->hasReceivedPackets());
    s.feed({p[11]});
    EXPECT_TRUE(s.nsp->hasReceivedPackets());
}

TEST(NspProtocol, DataSizeLimit)
{
    NspStack s;
    // 1044 bytes is the largest data size accepted, and the whole payload arrives as one packet.
    const Bytes max = wirePacket(6, 0, 0x02, Bytes(1044, 0x5A));
    s.feed(max);
    auto got = s.drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].getDataSize(), 1044u);

    LogCapture log;
    Bytes over = wirePacket(6, 0, 0x02, {});
    // Bytes 8 and 9 hold the size little-endian, so 0x15, 0x04 give 0x0415 = 1045, one above the
    // limit.
    over[8] = 0x15; // 1045
    over[9] = 0x04;
    const Bytes next = wirePacket(3, 1, 0x02, {0x42});
    over.insert(over.end(), next.begin(), next.end());
    s.feed(over);
    EXPECT_TRUE(log.contains(
        "[ERROR] NspProtocol: received packet has invalid data size in header, ignoring 1045 bytes."));
    // The byte after the bad header starts a new header, and the layer below was reset.
    EXPECT_EQ(s.down->resets, 1);
    got = s.drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].getId(), 3);
}

TEST(NspProtocol, DropsItsOwnEchoes)
{
    struct Case {
        std::uint8_t defaultFlags, flags;
        bool queued;
    };
    // Each row sets the layer's default flags and feeds one packet. Whether it is queued or logged
    // as our own and dropped depends on both values. For example, with default flags PC, a packet
    // with flags 0x01 is dropped while 0x03 is kept. With default flags 0, a packet with flags
    // 0x00 is dropped.
    const Case cases[] = {
        {NSP_FLAG_PC, 0x01, false},
        {NSP_FLAG_PC, 0x05, false},
        {NSP_FLAG_PC, 0x02, true},
        {NSP_FLAG_PC, 0x06, true},
        {NSP_FLAG_PC, 0x00, true},
        {NSP_FLAG_PC, 0x03, true},
        {0, 0x00, false},
        {0, 0x0C, false},
        {0, 0x01, true},
        {0, 0x02, true},
    };
    for (const Case& c : cases) {
        LogCapture log;
        // A fresh stack and log capture for every row, so an earlier row's queue or log lines
        // cannot decide a later one.
        NspStack s;
        s.nsp->setDefaultFlags(c.defaultFlags);
        s.feed(wirePacket(3, 1, c.flags, {1}));
        EXPECT_EQ(s.nsp->hasReceivedPackets(), c.queued) << int(c.defaultFlags) << "/" << int(c.flags);
        EXPECT_EQ(log.contains("[DEBUG] NspProtocol: Packet is from us, ignoring"), !c.queued);
    }
}

TEST(NspProtocol, EmptyQueueLeavesTheArgument)
{
    NspStack s;
    NspPacket p(NSP_MSG_ID_RAM, NSP_MSG_SUBID_READ, 3);
    // With the queue empty, the call returns false and leaves the argument's id and size as they
    // were.
    EXPECT_FALSE(s.nsp->getReceivedPacket(p));
    EXPECT_EQ(p.getId(), NSP_MSG_ID_RAM);
    EXPECT_EQ(p.getDataSize(), 3u);
}

TEST(NspProtocol, ResetReceiveDropsAPartialPacketButKeepsTheQueue)
{
    NspStack s;
    const Bytes a = wirePacket(4, 0, 0x02, {9, 9, 9});
    s.feed(a);
    // The second feed stops seven bytes into a header. resetReceive throws that partial header
    // away, so the next full packet is parsed from its own first byte. The packet already queued
    // survives the reset.
    s.feed(Bytes(a.begin(), a.begin() + 7));
    s.nsp->resetReceive();
    EXPECT_EQ(s.down->resets, 1);
    s.feed(a);
    EXPECT_EQ(s.drain().size(), 2u);
}

TEST(NspProtocol, NumberedSendsStampHeaderAndCount)
{
    NspStack s;
    s.nsp->setConnectionId(0x0102);
    for (int i = 0; i < 3; ++i) {
        NspPacket p(NSP_MSG_ID_RAM, NSP_MSG_SUBID_READ, 2);
        p.data()[0] = 0xA0;
        p.data()[1] = 0xA1;
        // A numbered send stamps the layer's connection id, the next packet number and the PC flag
        // into the caller's packet before passing it down.
        ASSERT_EQ(s.nsp->transmitPacket(&p, true), 0);
        EXPECT_EQ(p.header().PacketNumber, i);
        EXPECT_EQ(p.getConnectionId(), 0x0102);
        EXPECT_TRUE(p.hasFlag(NSP_FLAG_PC));
    }
    ASSERT_EQ(s.down->transmitted.size(), 3u);
    // The third send went out with number 2 and connection 0x0102, written little-endian in the
    // wire bytes.
    EXPECT_EQ(s.down->transmitted[2], wirePacket(5, 0, 0x01, {0xA0, 0xA1}, 0x0102, 2));

    // An unnumbered send keeps its number and does not advance the counter.
    NspPacket resend(NSP_MSG_ID_RAM, NSP_MSG_SUBID_READ, 0);
    resend.header().PacketNumber = 77;
    s.nsp->transmitPacket(&resend, false);
    EXPECT_EQ(resend.header().PacketNumber, 77);

    // The counter wraps after 65535.
    for (int i = 3; i < 65536; ++i) {
        NspPacket p(NSP_MSG_ID_QUERY, NSP_MSG_SUBID_QUERY, 0);
        s.nsp->transmitPacket(&p, true);
    }
    NspPacket wrapped(NSP_MSG_ID_QUERY, NSP_MSG_SUBID_QUERY, 0);
    s.nsp->transmitPacket(&wrapped, true);
    EXPECT_EQ(wrapped.header().PacketNumber, 0);
}

TEST(NspProtocol, ConcurrentSendersNeverShareANumber)
{
    auto nsp = std::make_shared<NspProtocol>();
    // The recorder is not thread-safe; a layer that only counts is.
    struct Sink : ProtocolBase {
        Sink() : ProtocolBase("Sink") {}
        int transmitPacket(ProtocolPacket*) override { return 0; }
        int receivePacket(ProtocolPacket*) override { return 0; }
    };
    auto sink = std::make_shared<Sink>();
    linkLayers(sink, nsp);
    StackGuard guard(sink);
    std::vector<std::vector<std::uint16_t>> numbers(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                NspPacket p(NSP_MSG_ID_QUERY, NSP_MSG_SUBID_QUERY, 0);
                nsp->transmitPacket(&p, true);
                numbers[t].push_back(p.header().PacketNumber);
            }
        });
    for (auto& th : threads)
        th.join();
    // 4 threads × 2000 sends = 8000 numbers, well under 65536, so the counter cannot wrap. Any
    // repeated number means two sends took the same value.
    std::vector<bool> seen(65536, false);
    for (const auto& list : numbers)
        for (std::uint16_t n : list) {
            EXPECT_FALSE(seen[n]) << n;
            seen[n] = true;
        }
}

TEST(NspProtocol, AckAndErrorAnswers)
{
    NspStack s;
    s.nsp->setConnectionId(0x33);
    NspPacket request;
    // The request is built from a wire header: id 16, sub 3, flags 0x06, connection 0x99, number 7
    // and error flags 0x04. Its data size is then set to 5.
    request.header() = NspHeader::readWire(wirePacket(16, 3, 0x06, {}, 0x99, 7, 0x04));
    request.header().DataSize = 5;

    ASSERT_EQ(s.nsp->transmitAckFor(&request), 0);
    // The ack keeps the request's id, sub id and number 7. It carries our connection 0x33 instead
    // of 0x99, flags 0x09, no error flags and no data, whatever the request's size.
    EXPECT_EQ(s.down->transmitted.back(), wirePacket(16, 3, 0x09, {}, 0x33, 7, 0));

    ASSERT_EQ(s.nsp->transmitErrorFor(&request, NSP_ERROR_FLAG_NOT_SUPPORTED), 0);
    // The error answer has flags 0x01 and carries exactly the error flag passed in, here 0x02.
    EXPECT_EQ(s.down->transmitted.back(), wirePacket(16, 3, 0x01, {}, 0x33, 7, 0x02));

    // Flag bits from 0x10 upward of the request are kept.
    request.header().Flags = 0x36;
    s.nsp->transmitAckFor(&request);
    // With request flags 0x36, the high part 0x30 is kept and the low bits become the ack's 0x09,
    // giving 0x39.
    EXPECT_EQ(s.down->transmitted.back()[2], 0x39);
}

TEST(NspProtocol, RawSendsLeaveTheHeaderAlone)
{
    NspStack s;
    s.nsp->setConnectionId(0x44);
    NspPacket p(NSP_MSG_ID_DEBUG, NSP_MSG_SUBID_DISPLAY_SET, 1);
    p.header().Flags = 0x02;
    p.header().PacketNumber = 0x1111;
    p.data()[0] = 0xEE;
    ASSERT_EQ(s.nsp->transmitRawPacket(&p), 0);
    // The raw path sends the header exactly as set: connection 0, not the layer's 0x44, number
    // 0x1111 and flags 0x02.
    EXPECT_EQ(s.down->transmitted.back(), wirePacket(10, 2, 0x02, {0xEE}, 0, 0x1111));
}

TEST(NspProtocol, RefusesWhatItCannotSend)
{
    LogCapture log;
    auto nsp = std::make_shared<NspProtocol>();
    NspPacket p(NSP_MSG_ID_RAM, NSP_MSG_SUBID_READ, 0);
    // With no layer below, both send paths return -1 and each logs the missing layer once, hence
    // the count of two.
    EXPECT_EQ(nsp->transmitPacket(&p, true), -1);
    EXPECT_EQ(nsp->transmitRawPacket(&p), -1);
    EXPECT_EQ(log.count("[ERROR] NSP: missing lower layer"), 2u);

    ProtocolPacket generic;
    // A plain ProtocolPacket that is not an NspPacket is refused with -1 and an assertion message.
    EXPECT_EQ(nsp->transmitPacket(&generic), -1);
    EXPECT_TRUE(log.contains("'FALSE': Not implemented"));

    // A data size above 1044 is refused before anything is stamped or sent.
    auto down = std::make_shared<RecordingLayer>();
    linkLayers(down, nsp);
    StackGuard guard(down);
    p.setDataSize(1045);
    // The size check runs before stamping, so the PC flag stays clear and nothing reaches the
    // recorder.
    EXPECT_EQ(nsp->transmitPacket(&p, true), -1);
    EXPECT_EQ(nsp->transmitRawPacket(&p), -1);
    EXPECT_FALSE(p.hasFlag(NSP_FLAG_PC));
    EXPECT_TRUE(down->transmitted.empty());
    // The refused packet took no number, so the first successful numbered send gets 0.
    NspPacket next(NSP_MSG_ID_RAM, NSP_MSG_SUBID_READ, 0);
    nsp->transmitPacket(&next, true);
    EXPECT_EQ(next.header().PacketNumber, 0) << "a refused packet takes no number";

    // The lower layer's failure code comes back unchanged.
    down->failFromCall = 1;
    down->transmitResult = -7;
    EXPECT_EQ(nsp->transmitPacket(&next, true), -7);
    EXPECT_EQ(nsp->transmitRawPacket(&next), -7);
}

TEST(NspProtocol, LogsTheHeaderAtTrace)
{
    LogCapture log;
    NspStack s;
    s.feed(wirePacket(16, 3, 0x0D, {1, 2}, 5, 0x21, 0x01));
    // 14 bytes are the 12-byte header plus 2 data bytes. The lines that follow check that every
    // header field is logged, with flags and ids shown both as hex and as names.
    EXPECT_TRUE(log.contains("[TRACE] NspProtocol:receivePacket, 14 bytes"));
    EXPECT_TRUE(log.contains("[TRACE] NspHeader:"));
    EXPECT_TRUE(log.contains("[TRACE] Flags: 0x0d ( NSP_FLAG_ACK NSP_FLAG_PC NSP_FLAG_REQUIRE_ACK )"));
    EXPECT_TRUE(log.contains("[TRACE] Errorflags: 0x01 ( NSP_ERROR_FLAG_FAILED )"));
    EXPECT_TRUE(log.contains("[TRACE] PacketNumber: 0x21"));
    EXPECT_TRUE(log.contains("[TRACE] ConnectionId: 5"));
    EXPECT_TRUE(log.contains("[TRACE] Id: 0x10, subId: 0x03 (NSP_MSG_ID_FILE, NSP_MSG_SUBID_FILE_SEEK)"));
    EXPECT_TRUE(log.contains("[TRACE] Data size: 2 bytes"));
    EXPECT_TRUE(log.contains("[TRACE] NspProtocol: processPacket"));

    log.clear();
    ProtocolPacket empty;
    // A ProtocolPacket with no data available trips the assertion on the receive path, which is
    // logged rather than thrown.
    s.nsp->receivePacket(&empty);
    EXPECT_TRUE(log.contains("'pPacket->getDataAvailable() > 0'"));
}

// A peer that sends faster than the host takes packets cannot grow the queue without bound:
// the oldest packets go, the newest stay, in order.
TEST(NspProtocol, FullQueueDropsTheOldest)
{
    NspStack s;
    const std::size_t extra = 100;
    Bytes burst;
    // Each packet's number and only data byte are its index, so the survivors can be checked for
    // which ones were kept and in what order. They are marked as from the device so they are not
    // dropped as our own.
    for (std::size_t n = 0; n < NspProtocol::kMaxReceivedPackets + extra; ++n) {
        const Bytes one = wirePacket(1, 2, NSP_FLAG_DEVICE, {static_cast<std::uint8_t>(n)}, 0,
                                     static_cast<std::uint16_t>(n));
        burst.insert(burst.end(), one.begin(), one.end());
    }
    s.feed(burst);
    // Pushing 100 packets past the capacity drops exactly 100. The queue then starts at number 100
    // and runs in order.
    EXPECT_EQ(s.nsp->droppedPackets(), extra);
    const std::vector<NspPacket> got = s.drain();
    ASSERT_EQ(got.size(), NspProtocol::kMaxReceivedPackets);
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i].header().PacketNumber, extra + i);
}
