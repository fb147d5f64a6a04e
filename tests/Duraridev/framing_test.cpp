// The link framings: USB frames, serial and fixed frames, BLE chunks and the CRC-32 trailer.
#include "Duraridev/Protocol/BleFrameProtocol.h"
#include "Duraridev/Protocol/CRC32Protocol.h"
#include "Duraridev/Protocol/Crc.h"
#include "Duraridev/Protocol/FixedFrameProtocol.h"
#include "Duraridev/Protocol/SerialFrameProtocol.h"
#include "Duraridev/Protocol/UsbFrameProtocol.h"
#include "tests/Duraridev/LayerTestUtil.h"

#include "Common/Exceptions.h"

#include <gtest/gtest.h>

#include <numeric>

using namespace Duraridev;
using namespace DuraridevTest;

namespace
{

// Builds n bytes counting up from start. The value is a uint8_t, so it wraps after 255: seq(700)
// runs 0..255 twice and then 0..187, and still holds 700 bytes.
Bytes seq(std::size_t n, std::uint8_t start = 0)
{
    Bytes b(n);
    std::iota(b.begin(), b.end(), start);
    return b;
}

// Joins the parts in order into one buffer. The tests use it to glue frames, noise and corrupted
// bytes into a single receive stream.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A layer under test with recorders above and below it.
template <typename Layer> struct Sandwich {
    // Forwards the arguments to Layer's constructor, such as the maximum frame size. It then links
    // a recorder below the layer and another above it. What the layer sends lands in
    // down->transmitted, and what it delivers lands in up->received.
    template <typename... Args> explicit Sandwich(Args... args) : layer(std::make_shared<Layer>(args...))
    {
        linkLayers(down, layer);
        linkLayers(layer, up);
    }
    // Cuts the links starting from the bottom recorder when the sandwich goes out of scope.
    ~Sandwich() { cutLinks(down); }
    // Wraps the bytes in a packet and passes the layer's transmit result back unchanged, so tests
    // can check error codes as well as output.
    int send(const Bytes& b)
    {
        ProtocolPacket p = packetOf(b);
        return layer->transmitPacket(&p);
    }
    // Same as send but through receivePacket. A single call may hold several frames, partial
    // frames or noise.
    int feed(const Bytes& b)
    {
        ProtocolPacket p = packetOf(b);
        return layer->receivePacket(&p);
    }
    std::shared_ptr<RecordingLayer> down = std::make_shared<RecordingLayer>();
    std::shared_ptr<Layer> layer;
    std::shared_ptr<RecordingLayer> up = std::make_shared<RecordingLayer>();
};

// One USB frame, built independently of the layer.
Bytes usbFrame(std::uint8_t marker, const Bytes& data, std::uint16_t countOrNumber)
{
    // Header: marker, data length in one byte, then a 16-bit field stored low byte first. The
    // field holds the total frame count in the first frame and the frame number in later frames.
    Bytes hdr = {marker, static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(countOrNumber),
                 static_cast<std::uint8_t>(countOrNumber >> 8)};
    Crc16CcittFalse crc;
    crc.process_bytes(hdr.data(), hdr.size());
    const auto h = static_cast<std::uint16_t>(crc.checksum());
    // The data is added to the same CRC state that produced h, so f is read over header and data
    // together, and the header CRC bytes are left out.
    crc.process_bytes(data.data(), data.size());
    const auto f = static_cast<std::uint16_t>(crc.checksum());
    // Both CRCs are stored low byte first. For the 12-byte packet of the next test, the header CRC
    // comes out as 0x8E2D and is written as 2d 8e.
    return cat({hdr,
                {static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8)},
                data,
                {static_cast<std::uint8_t>(f), static_cast<std::uint8_t>(f >> 8)}});
}

} // namespace

// "123456789" is the usual check string for both CRCs. On empty input, CRC-16/CCITT-FALSE returns
// its initial value 0xFFFF, and CRC-32 returns 0 because its initial value and final XOR cancel.
TEST(Crc, CheckValues)
{
    const Bytes check = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(crc16CcittFalse(check), 0x29B1);
    EXPECT_EQ(crc32IsoHdlc(check), 0xCBF43926u);
    EXPECT_EQ(crc16CcittFalse({}), 0xFFFF);
    EXPECT_EQ(crc32IsoHdlc({}), 0u);
}

// Expected frame: marker 5d, length 0x0c (12), count 1 as 01 00, header CRC, the twelve data
// bytes, then the trailer CRC.
TEST(UsbFrame, TwelveBytePacketFrame)
{
    Sandwich<UsbFrameProtocol> s(64u);
    ASSERT_EQ(s.send(seq(12)), 0);
    ASSERT_EQ(s.down->transmitted.size(), 1u);
    EXPECT_EQ(s.down->transmitted[0],
              (Bytes{0x5d, 0x0c, 0x01, 0x00, 0x2d, 0x8e, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0x47, 0xc9}));
}

// With a 64-byte frame size each frame carries at most 54 data bytes. So 55 bytes go as 54+1, and
// 109 bytes go as 54+54+1.
TEST(UsbFrame, FrameSplit)
{
    struct Case {
        std::size_t size;
        std::vector<std::size_t> frameData;
    };
    const Case cases[] = {
        {1, {1}},        {54, {54}},         {55, {54, 1}},
        {108, {54, 54}}, {109, {54, 54, 1}}, {1056, std::vector<std::size_t>(19, 54)},
    };
    // The case is copied by value, so appending the last 30 bytes for 1056 (19*54 = 1026, plus 30)
    // leaves the const table alone and gives 20 frames.
    for (Case c : cases) {
        if (c.size == 1056)
            c.frameData.push_back(1056 - 19 * 54);
        Sandwich<UsbFrameProtocol> s(64u);
        const Bytes packet = seq(c.size, 3);
        ASSERT_EQ(s.send(packet), 0);
        ASSERT_EQ(s.down->transmitted.size(), c.frameData.size()) << c.size;
        std::size_t offset = 0;
        for (std::size_t i = 0; i < c.frameData.size(); ++i) {
            const Bytes data(packet.begin() + offset, packet.begin() + offset + c.frameData[i]);
            offset += c.frameData[i];
            // Only the first frame carries 0x5D and the total count. Later frames carry 0x5E and
            // their index, starting at 1.
            const Bytes expected = i == 0
                                       ? usbFrame(0x5D, data, static_cast<std::uint16_t>(c.frameData.size()))
                                       : usbFrame(0x5E, data, static_cast<std::uint16_t>(i));
            EXPECT_EQ(s.down->transmitted[i], expected) << c.size << " frame " << i;
        }
        // And back.
        Sandwich<UsbFrameProtocol> rx(64u);
        // A second layer fed everything that was sent, as one buffer, must rebuild exactly the
        // original packet.
        rx.feed(s.down->transmittedStream());
        ASSERT_EQ(rx.up->received.size(), 1u);
        EXPECT_EQ(rx.up->received[0], packet);
    }
}

TEST(UsbFrame, TransmitEdges)
{
    Sandwich<UsbFrameProtocol> s(64u);
    // An empty packet produces no frames and still reports success.
    EXPECT_EQ(s.send({}), 0);
    EXPECT_TRUE(s.down->transmitted.empty());

    {
        LogCapture log;
        // 65536 bytes exceed what the 16-bit count allows, so the packet is refused before any
        // frame goes out.
        EXPECT_EQ(s.send(Bytes(65536, 1)), -1);
        EXPECT_TRUE(log.contains("'pPacket->getSize() <= 65535'"));
        EXPECT_TRUE(s.down->transmitted.empty());
    }
    // 65535 bytes is the largest packet. It needs ceil(65535/54) = 1214 frames, and the first
    // frame's count field reads 1214.
    ASSERT_EQ(s.send(Bytes(65535, 1)), 0);
    EXPECT_EQ(s.down->transmitted.size(), 1214u);
    EXPECT_EQ(s.down->transmitted[0][2] | s.down->transmitted[0][3] << 8, 1214);

    // The lower layer refusing a frame stops the packet with its result.
    Sandwich<UsbFrameProtocol> f(64u);
    // The recorder fails from its second transmit on. 200 bytes would need four frames, but the
    // layer stops at the refused second frame and returns -5 itself.
    f.down->failFromCall = 2;
    f.down->transmitResult = -5;
    EXPECT_EQ(f.send(seq(200)), -5);
    EXPECT_EQ(f.down->transmitCalls, 2);

    LogCapture log;
    // A layer with no neighbours refuses both directions with -1 and logs which neighbour is
    // missing.
    UsbFrameProtocol alone(64);
    ProtocolPacket p = packetOf(seq(3));
    EXPECT_EQ(alone.transmitPacket(&p), -1);
    EXPECT_EQ(alone.receivePacket(&p), -1);
    EXPECT_TRUE(log.contains("[ERROR] UsbFrame: missing lower layer"));
    EXPECT_TRUE(log.contains("[ERROR] UsbFrame: missing upper layer"));
}

TEST(UsbFrame, ReassemblesOutOfOrderFrames)
{
    // 150 bytes split as 54, 54 and 42. The first frame says 3 frames, and the others are numbered
    // 1 and 2.
    const Bytes packet = seq(150, 9);
    const Bytes f0 = usbFrame(0x5D, Bytes(packet.begin(), packet.begin() + 54), 3);
    const Bytes f1 = usbFrame(0x5E, Bytes(packet.begin() + 54, packet.begin() + 108), 1);
    const Bytes f2 = usbFrame(0x5E, Bytes(packet.begin() + 108, packet.end()), 2);

    Sandwich<UsbFrameProtocol> s(64u);
    // Frame 2 arrives before frame 1. The data is placed by frame number, not by arrival order.
    s.feed(cat({f0, f2, f1}));
    ASSERT_EQ(s.up->received.size(), 1u);
    EXPECT_EQ(s.up->received[0], packet);

    // Noise before the first frame and a 0x5D while further frames are awaited are skipped.
    s.up->received.clear();
    // The 0x5E inside the leading noise is ignored because no first frame has been seen yet. The
    // stray 0x5D 0x42 after f0 does not restart the packet already in progress.
    s.feed(cat({{0x00, 0x5E, 0x11}, f0, {0x5D, 0x42}, f1, f2}));
    ASSERT_EQ(s.up->received.size(), 1u);
    EXPECT_EQ(s.up->received[0], packet);
}

TEST(UsbFrame, RejectsBrokenSequences)
{
    const Bytes packet = seq(150, 9);
    const Bytes f0 = usbFrame(0x5D, Bytes(packet.begin(), packet.begin() + 54), 3);
    const Bytes f1 = usbFrame(0x5E, Bytes(packet.begin() + 54, packet.begin() + 108), 1);
    const Bytes f2 = usbFrame(0x5E, Bytes(packet.begin() + 108, packet.end()), 2);
    const Bytes good = usbFrame(0x5D, seq(5), 1);

    struct Case {
        const char* name;
        Bytes stream;
        const char* log;
    };
    // No case may deliver anything, and each must log the given reason. Valid frame numbers run
    // from 1 to count-1, so 3 is refused when the count is 3. The count must lie between 1 and
    // 1214, the frame count of a 65535-byte packet. A frame's data length must be between 1 and
    // 54.
    const Case cases[] = {
        // A repeated frame is not counted twice: the packet completes only with frame 2.
        {"duplicate", cat({f0, f1, f1}), "duplicate frame 1 ignored"},
        {"frame number equal to count", cat({f0, f1, usbFrame(0x5E, seq(42), 3)}),
         "header packet num invalid 03 > 03"},
        {"frame number above count", cat({f0, usbFrame(0x5E, seq(54), 9)}),
         "header packet num invalid 09 > 03"},
        {"frame number 0", cat({f0, usbFrame(0x5E, seq(54), 0)}), "header packet num invalid 00 > 03"},
        {"frame count 0", usbFrame(0x5D, seq(5), 0), "invalid first frame, 0 frames"},
        {"frame count too large", usbFrame(0x5D, seq(5), 1215), "invalid first frame, 1215 frames"},
        {"zero-length first frame", usbFrame(0x5D, {}, 1), "invalid first frame, 1 frames of 0 bytes"},
        {"zero-length further frame", cat({f0, usbFrame(0x5E, {}, 1)}), "invalid frame length 0"},
        {"overlong frame", usbFrame(0x5D, seq(55), 1), "invalid first frame, 1 frames of 55 bytes"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        Sandwich<UsbFrameProtocol> s(64u);
        s.feed(c.stream);
        EXPECT_TRUE(s.up->received.empty()) << c.name;
        EXPECT_TRUE(log.contains(c.log)) << c.name;
        // The layer recovers on the next first frame.
        s.feed(good);
        ASSERT_EQ(s.up->received.size(), 1u) << c.name;
        EXPECT_EQ(s.up->received[0], seq(5)) << c.name;
    }

    // The duplicate case completes once the missing frame arrives.
    Sandwich<UsbFrameProtocol> d(64u);
    // Adding the missing frame 2 after the duplicate completes the packet exactly once.
    d.feed(cat({f0, f1, f1, f2}));
    ASSERT_EQ(d.up->received.size(), 1u);
    EXPECT_EQ(d.up->received[0], packet);
}

TEST(UsbFrame, NeverJoinsFramesOfTwoPackets)
{
    // Mirrors the layer's split: ceil(size/54) frames, with the first carrying the count and the
    // rest their index.
    auto frames = [](const Bytes& packet) {
        std::vector<Bytes> out;
        const auto count = static_cast<std::uint16_t>((packet.size() + 53) / 54);
        for (std::uint16_t i = 0; i < count; ++i) {
            const Bytes data(packet.begin() + i * 54,
                             packet.begin() + std::min<std::size_t>(packet.size(), (i + 1) * 54));
            out.push_back(usbFrame(i == 0 ? 0x5D : 0x5E, data, i == 0 ? count : i));
        }
        return out;
    };
    const auto a = frames(seq(150, 0));
    const auto b = frames(seq(150, 100));
    // The last frame of packet a is lost; packet b follows whole.
    Sandwich<UsbFrameProtocol> s(64u);
    // a's last frame is lost. b[0] is a new first frame, so the partial a is dropped rather than
    // completed with b[1] and b[2], which carry the same numbers 1 and 2.
    s.feed(cat({a[0], a[1], b[0], b[1], b[2]}));
    ASSERT_EQ(s.up->received.size(), 1u);
    EXPECT_EQ(s.up->received[0], seq(150, 100));

    // A false 0x5D between further frames (its header fails the CRC) loses nothing, even when
    // the real marker hides among the bytes taken for its header.
    Sandwich<UsbFrameProtocol> t(64u);
    // After the false 0x5D 0x01, the would-be header takes a[1]'s first bytes, including its real
    // 0x5E marker. When that header's CRC fails, the layer must search again inside those bytes,
    // or a[1] and the whole packet would be lost.
    t.feed(cat({a[0], {0x5D, 0x01}, a[1], {0x5D}, a[2]}));
    ASSERT_EQ(t.up->received.size(), 1u);
    EXPECT_EQ(t.up->received[0], seq(150, 0));
}

TEST(UsbFrame, CorruptionLosesOnlyThatPacket)
{
    // 28-byte frame: bytes 0-3 header, 4-5 header CRC, 6-25 data, 26-27 trailer CRC.
    const Bytes frame = usbFrame(0x5D, seq(20), 1);
    // Header, header CRC, data, trailer.
    for (std::size_t at : {1u, 3u, 4u, 5u, 6u, 15u, 25u, 26u, 27u}) {
        LogCapture log;
        Bytes bad = frame;
        bad[at] ^= 0x10;
        Sandwich<UsbFrameProtocol> s(64u);
        // The intact copy of the frame follows the corrupted one and must still arrive.
        s.feed(cat({bad, frame}));
        ASSERT_EQ(s.up->received.size(), 1u) << at;
        EXPECT_EQ(s.up->received[0], seq(20));
        // A flip before byte 6 spoils the header or its CRC, so the header check catches it. Later
        // flips pass the header and fail the trailer check instead.
        if (at < 6)
            EXPECT_TRUE(log.contains("[DEBUG] UsbFrameProtocol: header checksum mismatch")) << at;
        else
            EXPECT_TRUE(log.contains("[DEBUG] frame checksum mismatch")) << at;
    }
}

TEST(UsbFrame, ResetReceiveWaitsForANewFirstFrame)
{
    const Bytes packet = seq(100);
    const Bytes f0 = usbFrame(0x5D, Bytes(packet.begin(), packet.begin() + 54), 2);
    const Bytes f1 = usbFrame(0x5E, Bytes(packet.begin() + 54, packet.end()), 1);
    Sandwich<UsbFrameProtocol> s(64u);
    s.feed(f0);
    // Dropping the half-received packet also passes the reset down once. f1 then arrives with no
    // first frame to belong to and is discarded.
    s.layer->resetReceive();
    EXPECT_EQ(s.down->resets, 1);
    s.feed(f1);
    EXPECT_TRUE(s.up->received.empty());
    s.feed(cat({f0, f1}));
    EXPECT_EQ(s.up->received.size(), 1u);
}

TEST(UsbFrame, UpperLayerMayResetFromInsideReceive)
{
    // The NSP layer resets the stack from within the call this layer makes; that must not
    // deadlock on the framing's lock.
    struct Resetter : RecordingLayer {
        // Delivers the packet and then, while still inside the framing's own delivery call, resets
        // the framing below it.
        int receivePacket(ProtocolPacket* p) override
        {
            RecordingLayer::receivePacket(p);
            getLowerLayer()->resetReceive();
            return 0;
        }
    };
    auto usb = std::make_shared<UsbFrameProtocol>(64);
    auto up = std::make_shared<Resetter>();
    linkLayers(usb, up);
    StackGuard guard(usb);
    // Two one-frame packets in one buffer. The second must still be found after the reset ran
    // during delivery of the first.
    ProtocolPacket p = packetOf(cat({usbFrame(0x5D, seq(4), 1), usbFrame(0x5D, seq(6), 1)}));
    usb->receivePacket(&p);
    EXPECT_EQ(up->received.size(), 2u);
}

TEST(SerialFrame, EscapesBothWays)
{
    // 0x7E is the flag and 0x7D the escape. An escaped byte is sent as 0x7D followed by the byte
    // XOR 0x20, so 0x7E becomes 7D 5E and 0x7D becomes 7D 5D. Each frame opens and closes with a
    // flag.
    Sandwich<SerialFrameProtocol> s(1024u);
    const Bytes packet = {0x01, 0x7E, 0x02, 0x7D, 0x03};
    const Bytes frame = {0x7E, 0x01, 0x7D, 0x5E, 0x02, 0x7D, 0x5D, 0x03, 0x7E};
    ASSERT_EQ(s.send(packet), 0);
    ASSERT_EQ(s.down->transmitted.size(), 1u);
    EXPECT_EQ(s.down->transmitted[0], frame);
    ASSERT_EQ(s.feed(frame), 0);
    ASSERT_EQ(s.up->received.size(), 1u);
    EXPECT_EQ(s.up->received[0], packet);
}

TEST(SerialFrame, ReceiveTable)
{
    struct Case {
        const char* name;
        std::vector<Bytes> pieces;
        std::vector<Bytes> handedUp;
    };
    // Cases: back-to-back flags make empty frames that are never delivered; an escape just before
    // a flag discards that frame; one flag closes a frame and opens the next; decoding state,
    // including a pending escape, carries across separate feeds; bytes before the first flag still
    // form a frame; a frame with no closing flag is held back.
    const Case cases[] = {
        {"flag runs", {{0x7E, 0x7E, 0x41, 0x7E, 0x7E}}, {{0x41}}},
        {"escape then flag", {{0x7E, 0x41, 0x7D, 0x7E}, {0x7E, 0x42, 0x7E}}, {{0x42}}},
        {"shared flag", {{0x7E, 0x41, 0x7E, 0x42, 0x7E}}, {{0x41}, {0x42}}},
        {"split frame", {{0x7E, 0x01}, {0x7D}, {0x5E, 0x02}, {0x7E}}, {{0x01, 0x7E, 0x02}}},
        {"no opening flag", {{0x41, 0x42, 0x7E}}, {{0x41, 0x42}}},
        {"unfinished", {{0x7E, 0x41, 0x42}}, {}},
    };
    for (const Case& c : cases) {
        Sandwich<SerialFrameProtocol> s(1024u);
        for (const Bytes& piece : c.pieces)
            EXPECT_EQ(s.feed(piece), 0) << c.name;
        EXPECT_EQ(s.up->received, c.handedUp) << c.name;
    }
}

TEST(SerialFrame, ErrorsAndMessages)
{
    LogCapture log;
    Sandwich<SerialFrameProtocol> s(1024u);
    // The escape has nothing to apply to when the flag arrives, so the collected frame is thrown
    // away.
    s.feed({0x7E, 0x41, 0x7D, 0x7E});
    EXPECT_TRUE(log.contains("[INFO] SerialFrame: Discarding incomplete packet"));
    EXPECT_EQ(s.send({}), -1);
    EXPECT_EQ(s.feed({}), -1);
    EXPECT_EQ(log.count("[ERROR] SerialFrame: empty packet"), 2u);

    // Unlike the USB framing, this layer turns a lower-layer failure into -1 and only logs the
    // original code.
    s.down->failFromCall = 1;
    s.down->transmitResult = -9;
    EXPECT_EQ(s.send({1}), -1);
    EXPECT_TRUE(log.contains("[ERROR] SerialFrame: lower layer returned -9"));

    SerialFrameProtocol alone(1024);
    ProtocolPacket p = packetOf({1});
    EXPECT_EQ(alone.transmitPacket(&p), -1);
    EXPECT_EQ(alone.receivePacket(&p), -1);
    EXPECT_TRUE(log.contains("[ERROR] SerialFrame: missing lower layer"));
    EXPECT_TRUE(log.contains("[ERROR] SerialFrame: missing upper layer"));
}

TEST(SerialFrame, BoundsTheFrameItCollects)
{
    LogCapture log;
    Sandwich<SerialFrameProtocol> s(1024u);
    // The data between the flags is ten bytes over the receive bound.
    Bytes huge(SerialFrameProtocol::kMaxReceiveFrame + 10, 0x41);
    huge.insert(huge.begin(), 0x7E);
    huge.push_back(0x7E);
    s.feed(huge);
    EXPECT_TRUE(s.up->received.empty());
    EXPECT_TRUE(log.contains("frame longer than"));
    // Everything up to the next flag was skipped; the next frame arrives.
    s.feed({0x42, 0x7E});
    EXPECT_EQ(s.up->received, (std::vector<Bytes>{{0x42}}));

    // A frame exactly at the bound still arrives.
    Sandwich<SerialFrameProtocol> t(1024u);
    // A frame of exactly kMaxReceiveFrame data bytes is still delivered whole.
    Bytes max(SerialFrameProtocol::kMaxReceiveFrame, 0x43);
    max.insert(max.begin(), 0x7E);
    max.push_back(0x7E);
    t.feed(max);
    ASSERT_EQ(t.up->received.size(), 1u);
    EXPECT_EQ(t.up->received[0].size(), SerialFrameProtocol::kMaxReceiveFrame);
}

TEST(FixedFrame, FrameLayout)
{
    // Layout: start byte 0x7a, one length byte, the data, then a 16-bit CRC low byte first, so
    // 0x82ca is stored as ca 82.
    Sandwich<FixedFrameProtocol> s(64u);
    ASSERT_EQ(s.send({'a', 'b', 'c'}), 0);
    EXPECT_EQ(s.down->transmitted, (std::vector<Bytes>{{0x7a, 0x03, 0x61, 0x62, 0x63, 0xca, 0x82}}));
    s.feed(s.down->transmitted[0]);
    EXPECT_EQ(s.up->received, (std::vector<Bytes>{{'a', 'b', 'c'}}));
}

TEST(FixedFrame, SixtyOneBytesTravelAsTwoFrames)
{
    // A 64-byte frame holds 60 data bytes after start, length and two CRC bytes. The 61st byte
    // goes in a 5-byte frame: 1+1+1+2.
    Sandwich<FixedFrameProtocol> s(64u);
    const Bytes packet = seq(61);
    ASSERT_EQ(s.send(packet), 0);
    ASSERT_EQ(s.down->transmitted.size(), 2u);
    EXPECT_EQ(s.down->transmitted[0].size(), 64u);
    EXPECT_EQ(s.down->transmitted[1].size(), 5u);
    // Noise before the first start byte is ignored; each frame goes up on its own.
    s.feed(cat({{0x00, 0x11, 0x7B}, s.down->transmittedStream()}));
    ASSERT_EQ(s.up->received.size(), 2u);
    EXPECT_EQ(s.up->received[0], seq(60));
    EXPECT_EQ(s.up->received[1], Bytes{60});
}

TEST(FixedFrame, RefusesBadFrames)
{
    const Bytes good = {0x7a, 0x03, 0x61, 0x62, 0x63, 0xca, 0x82};
    struct Case {
        const char* name;
        Bytes stream;
        const char* log;
    };
    // Lengths from 1 to 60 are accepted. The empty log string matches any log, so the
    // stray-start-byte case checks only that the good frame right after it is still found.
    const Case cases[] = {
        {"bad crc",
         {0x7a, 0x03, 0x61, 0x62, 0x63, 0xca, 0x83},
         "[ERROR] FixedFrameProtocol: invalid checksum received 83ca != 82ca"},
        {"zero length", {0x7a, 0x00, 0x61}, "[ERROR] FixedFrame: invalid frame length 0"},
        {"overlong", {0x7a, 61}, "[ERROR] FixedFrame: invalid frame length 61"},
        {"stray start byte", {0x7a}, ""},
    };
    for (const Case& c : cases) {
        LogCapture log;
        Sandwich<FixedFrameProtocol> s(64u);
        s.feed(cat({c.stream, good}));
        ASSERT_EQ(s.up->received.size(), 1u) << c.name;
        EXPECT_EQ(s.up->received[0], (Bytes{'a', 'b', 'c'})) << c.name;
        EXPECT_TRUE(log.contains(c.log)) << c.name;
    }

    // Without an upper layer a good frame goes nowhere, and receiving still succeeds.
    FixedFrameProtocol alone(64);
    ProtocolPacket p = packetOf(good);
    EXPECT_EQ(alone.receivePacket(&p), 0);
}

TEST(FixedFrame, LooksAtTheLowerLayerResult)
{
    // 100 bytes need two frames. The first transmit fails with -4, which is returned directly, and
    // no second frame is tried.
    Sandwich<FixedFrameProtocol> s(64u);
    s.down->failFromCall = 1;
    s.down->transmitResult = -4;
    EXPECT_EQ(s.send(seq(100)), -4);
    EXPECT_EQ(s.down->transmitCalls, 1);

    LogCapture log;
    FixedFrameProtocol alone(64);
    ProtocolPacket p = packetOf({1});
    EXPECT_EQ(alone.transmitPacket(&p), -1);
    EXPECT_TRUE(log.contains("[ERROR] FixedFrame: missing lower layer"));
}

TEST(BleFrame, Chunks)
{
    struct Case {
        std::size_t size;
        std::vector<std::size_t> chunks;
    };
    // Chunks are at most the 20-byte frame size, with the last one holding the rest. A size of 0
    // sends nothing and returns 0. No header is added, so the chunks joined back together equal
    // the packet.
    const Case cases[] = {{45, {20, 20, 5}}, {20, {20}}, {1, {1}}, {0, {}}, {40, {20, 20}}};
    for (const Case& c : cases) {
        Sandwich<BleFrameProtocol> s(20u);
        const Bytes packet = seq(c.size);
        ASSERT_EQ(s.send(packet), 0);
        ASSERT_EQ(s.down->transmitted.size(), c.chunks.size()) << c.size;
        for (std::size_t i = 0; i < c.chunks.size(); ++i)
            EXPECT_EQ(s.down->transmitted[i].size(), c.chunks[i]);
        EXPECT_EQ(s.down->transmittedStream(), packet);
    }
}

TEST(BleFrame, PassesChunksUpAndFailsCleanly)
{
    Sandwich<BleFrameProtocol> s(20u);
    // Each incoming chunk goes up unchanged, with no reassembly. An empty chunk is refused with
    // -1.
    EXPECT_EQ(s.feed({1, 2, 3}), 0);
    EXPECT_EQ(s.up->received, (std::vector<Bytes>{{1, 2, 3}}));
    EXPECT_EQ(s.feed({}), -1);

    s.layer->resetReceive();
    EXPECT_EQ(s.down->resets, 1);

    // 60 bytes make three chunks. The second is refused, so sending stops there with -3.
    s.down->failFromCall = 2;
    s.down->transmitResult = -3;
    EXPECT_EQ(s.send(seq(60)), -3);
    EXPECT_EQ(s.down->transmitCalls, 2);

    LogCapture log;
    BleFrameProtocol alone(20);
    ProtocolPacket p = packetOf({1});
    EXPECT_EQ(alone.transmitPacket(&p), -1);
    EXPECT_EQ(alone.receivePacket(&p), -1);
    EXPECT_TRUE(log.contains("[ERROR] BleFrame: missing lower layer"));
    EXPECT_TRUE(log.contains("[ERROR] BleFrame: missing upper layer"));
}

TEST(BleFrame, ChunkSizeLimits)
{
    LogCapture log;
    // A 1024-byte frame size trips an assertion on send that throws AssertException, while 300 is
    // accepted. A size of 0 returns -1. With 300, 700 bytes go as 300, 300 and 100.
    Sandwich<BleFrameProtocol> big(1024u);
    EXPECT_THROW(big.send({1}), AssertException);
    EXPECT_TRUE(log.contains("'mMaxFrameSize < MAX_FRAME_DATA_SIZE'"));

    Sandwich<BleFrameProtocol> zero(0u);
    EXPECT_EQ(zero.send({1}), -1);

    Sandwich<BleFrameProtocol> wide(300u);
    ASSERT_EQ(wide.send(seq(700)), 0);
    ASSERT_EQ(wide.down->transmitted.size(), 3u);
    EXPECT_EQ(wide.down->transmitted[0].size(), 300u);
    EXPECT_EQ(wide.down->transmitted[2].size(), 100u);
}

TEST(CRC32Layer, AppendsTheTrailerToTheCallersPacket)
{
    Sandwich<CRC32Protocol> s;
    ProtocolPacket p = packetOf({'1', '2', '3', '4', '5', '6', '7', '8', '9'});
    // The trailer is appended to the caller's own packet, not to a copy. That is the CRC-32 of
    // "123456789", 0xCBF43926, stored low byte first.
    ASSERT_EQ(s.layer->transmitPacket(&p), 0);
    const Bytes expected = {'1', '2', '3', '4', '5', '6', '7', '8', '9', 0x26, 0x39, 0xF4, 0xCB};
    EXPECT_EQ(bytesOf(p), expected);
    EXPECT_EQ(s.down->transmitted, (std::vector<Bytes>{expected}));

    // Receive checks the last four bytes against the rest and hands up the data without them.
    ASSERT_EQ(s.feed(expected), 0);
    EXPECT_EQ(s.up->received, (std::vector<Bytes>{{'1', '2', '3', '4', '5', '6', '7', '8', '9'}}));
}

TEST(CRC32Layer, ReceiveEdges)
{
    LogCapture log;
    Sandwich<CRC32Protocol> s;
    // Five bytes: one data byte and its CRC.
    Bytes five = {0x41};
    const std::uint32_t crc = crc32IsoHdlc(five);
    for (int i = 0; i < 4; ++i)
        five.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
    EXPECT_EQ(s.feed(five), 0);
    EXPECT_EQ(s.up->received, (std::vector<Bytes>{{0x41}}));

    // Four bytes cannot hold data and a trailer, so they are refused with -1.
    EXPECT_EQ(s.feed({1, 2, 3, 4}), -1);
    EXPECT_TRUE(log.contains("[ERROR] CRC32Protocol: too short packet"));

    // A mismatch drops the packet silently.
    log.clear();
    // Flipping a data bit breaks the match. The packet is dropped, yet receive still returns 0 and
    // nothing new goes up.
    five[0] ^= 1;
    EXPECT_EQ(s.feed(five), 0);
    EXPECT_EQ(s.up->received.size(), 1u);

    // Sending an empty packet is refused. A lower-layer failure code is returned unchanged, here
    // -6.
    EXPECT_EQ(s.send({}), -1);
    EXPECT_TRUE(log.contains("[ERROR] CRC32Protocol: empty packet"));
    s.down->failFromCall = 1;
    s.down->transmitResult = -6;
    EXPECT_EQ(s.send({1}), -6);

    // Without neighbours, both directions return -1 and log which neighbour is missing.
    CRC32Protocol alone;
    ProtocolPacket p = packetOf({1, 2, 3, 4, 5, 6});
    EXPECT_EQ(alone.transmitPacket(&p), -1);
    EXPECT_EQ(alone.receivePacket(&p), -1);
    EXPECT_TRUE(log.contains("[ERROR] CRC32Protocol: missing lower layer"));
    EXPECT_TRUE(log.contains("[ERROR] CRC32Protocol: missing upper layer"));
}
