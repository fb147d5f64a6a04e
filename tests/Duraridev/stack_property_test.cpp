// Whole stacks under random traffic: random NSP packets sent down one stack, the byte stream
// cut into random pieces and fed up a second stack, with single bytes corrupted in some
// packets. Every good packet must arrive whole and in order, every corrupted one be dropped.
#include "Duraridev/Protocol/BleFrameProtocol.h"
#include "Duraridev/Protocol/CRC32Protocol.h"
#include "Duraridev/Protocol/FixedFrameProtocol.h"
#include "Duraridev/Protocol/NspProtocol.h"
#include "Duraridev/Protocol/SerialFrameProtocol.h"
#include "Duraridev/Protocol/UsbFrameProtocol.h"
#include "tests/Duraridev/LayerTestUtil.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

using namespace Duraridev;
using namespace DuraridevTest;

namespace
{

using Maker = std::function<std::shared_ptr<ProtocolBase>()>;

// Framings listed from the port upward, NSP on top, a recorder below.
struct Stack {
    // Chains the recorder, then each framing in the order given, then NSP on top, so data sent
    // from NSP passes down through the framings to the recorder. The list must not be empty,
    // because feed hands bytes to layers.front(), the framing just above the recorder.
    explicit Stack(const std::vector<Maker>& framings)
    {
        std::shared_ptr<ProtocolBase> below = bottom;
        for (const Maker& make : framings) {
            auto layer = make();
            linkLayers(below, layer);
            layers.push_back(layer);
            below = layer;
        }
        linkLayers(below, nsp);
    }
    ~Stack() { cutLinks(bottom); }
    // Hands a piece up to the lowest framing as if it had come from the port, passing the recorder
    // by; the framings above decide when NSP sees a whole packet.
    void feed(const Bytes& piece)
    {
        ProtocolPacket p = packetOf(piece);
        layers.front()->receivePacket(&p);
    }

    std::shared_ptr<RecordingLayer> bottom = std::make_shared<RecordingLayer>();
    std::vector<std::shared_ptr<ProtocolBase>> layers;
    std::shared_ptr<NspProtocol> nsp = std::make_shared<NspProtocol>();
};

struct Sent {
    NspPacket packet;
    // Read from the recorder's stream length before and after this packet is sent, so [begin, end)
    // covers every byte the framings added for it.
    std::size_t begin, end; // byte range of its encoding in the stream
    bool corrupted = false;
};

struct Options {
    // A fresh pair of stacks is built for each round, so nothing left half-parsed in one round
    // reaches the next.
    int rounds = 12;
    int packetsPerRound = 40;
    // Chance, per packet, that one byte of its encoding is changed.
    double corruptRate = 0.25;
    // Receive pieces run from 1 to maxChunk bytes; a value of 1 feeds the stream byte by byte.
    std::size_t maxChunk = 300;
    // Largest piece the bottom layer passes down (BLE chunks), 0 for no check.
    std::size_t maxTransmitted = 0;
};

void checkStack(const std::vector<Maker>& framings, const Options& opt, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    for (int round = 0; round < opt.rounds; ++round) {
        Stack tx(framings);
        Stack rx(framings);
        std::vector<Sent> sent;
        for (int i = 0; i < opt.packetsPerRound; ++i) {
            // Device-originated packets: the receiving side keeps the default PC flags.
            NspPacket p;
            p.header().Id = static_cast<std::uint8_t>(rng() % 19);
            p.header().SubId = static_cast<std::uint8_t>(rng());
            // The device flag is always set and only bits 0x3C are random; the other bits stay
            // clear.
            p.header().Flags = static_cast<std::uint8_t>(NSP_FLAG_DEVICE | (rng() & 0x3C));
            p.header().PacketNumber = static_cast<std::uint16_t>(rng());
            p.header().ConnectionId = static_cast<std::uint16_t>(rng());
            // A quarter of packets get 0 to 2 data bytes, the rest 0 to NSP_MAX_DATA_SIZE; the
            // check below then forces one packet in sixteen to exactly the maximum, so both edges
            // come up often.
            std::uint32_t size =
                rng() % 4 == 0 ? static_cast<std::uint32_t>(rng() % 3) : rng() % (NSP_MAX_DATA_SIZE + 1);
            if (rng() % 16 == 0)
                size = NSP_MAX_DATA_SIZE;
            p.setDataSize(size);
            for (std::uint32_t k = 0; k < size; ++k) {
                // Plenty of the framings' special bytes.
                static constexpr std::uint8_t kSpecial[] = {0x7E, 0x7D, 0x5D, 0x5E, 0x7A, 0x00};
                // One byte in eight comes from kSpecial, so the escaping and delimiter paths of
                // the framings get regular use.
                p.data()[k] = rng() % 8 == 0 ? kSpecial[rng() % 6] : static_cast<std::uint8_t>(rng());
            }
            const std::size_t before = tx.bottom->transmittedStream().size();
            ASSERT_EQ(tx.nsp->transmitRawPacket(&p), 0);
            const std::size_t after = tx.bottom->transmittedStream().size();
            sent.push_back({p, before, after});
        }
        // Each recorded piece is checked on its own, so one oversized write fails the test even
        // when the total stream is correct.
        if (opt.maxTransmitted) {
            for (const Bytes& piece : tx.bottom->transmitted) {
                ASSERT_LE(piece.size(), opt.maxTransmitted);
            }
        }

        Bytes stream = tx.bottom->transmittedStream();
        for (Sent& s : sent) {
            if (std::uniform_real_distribution<>(0, 1)(rng) < opt.corruptRate) {
                // The offset falls in [begin, end), which needs each packet to add at least one
                // byte. XOR with 1 to 255 is never zero, so the chosen byte always changes.
                const std::size_t at = s.begin + rng() % (s.end - s.begin);
                stream[at] ^= static_cast<std::uint8_t>(1 + rng() % 255);
                s.corrupted = true;
            }
        }
        for (std::size_t pos = 0; pos < stream.size();) {
            // Takes the drawn length or what is left of the stream, whichever is smaller; with 10
            // bytes left and a draw of 300, the last piece is 10 bytes.
            const std::size_t n = std::min<std::size_t>(1 + rng() % opt.maxChunk, stream.size() - pos);
            rx.feed(Bytes(stream.begin() + pos, stream.begin() + pos + n));
            pos += n;
        }

        std::vector<NspPacket> got;
        NspPacket p;
        // Drains everything NSP holds after the whole stream has been fed.
        while (rx.nsp->getReceivedPacket(p))
            got.push_back(p);
        std::vector<const Sent*> good;
        for (const Sent& s : sent)
            if (!s.corrupted)
                good.push_back(&s);
        // A count equal to the uncorrupted packets shows that each damaged packet was dropped
        // alone, without taking a good neighbour with it.
        ASSERT_EQ(got.size(), good.size()) << "round " << round;
        for (std::size_t i = 0; i < got.size(); ++i) {
            const NspPacket& want = good[i]->packet;
            // Comparing in order against the good list also checks that nothing was reordered.
            ASSERT_EQ(got[i].header(), want.header()) << "round " << round << " packet " << i;
            ASSERT_TRUE(std::equal(want.payload().begin(), want.payload().end(), got[i].payload().begin()))
                << "round " << round << " packet " << i;
        }
    }
}

const Maker kUsb = [] { return std::make_shared<UsbFrameProtocol>(64); };
const Maker kBle = [] { return std::make_shared<BleFrameProtocol>(20); };
const Maker kSerial = [] { return std::make_shared<SerialFrameProtocol>(1024); };
const Maker kCrc32 = [] { return std::make_shared<CRC32Protocol>(); };
const Maker kFixed = [] { return std::make_shared<FixedFrameProtocol>(64); };

} // namespace

TEST(StackProperty, UsbFramingUnderNsp)
{
    checkStack({kUsb}, Options{}, 1);
}

TEST(StackProperty, UsbFramingUnderNspByteByByte)
{
    Options opt;
    opt.rounds = 3;
    opt.maxChunk = 1;
    checkStack({kUsb}, opt, 2);
}

TEST(StackProperty, BleSerialCrc32UnderNsp)
{
    Options opt;
    // Matches the 20 given to BleFrameProtocol in kBle, so no piece written to the port may be
    // longer than that.
    opt.maxTransmitted = 20;
    checkStack({kBle, kSerial, kCrc32}, opt, 3);
}

TEST(StackProperty, BleSerialCrc32UnderNspByteByByte)
{
    Options opt;
    opt.rounds = 3;
    opt.maxChunk = 1;
    opt.maxTransmitted = 20;
    checkStack({kBle, kSerial, kCrc32}, opt, 4);
}

TEST(StackProperty, FixedFramingUnderNspWithoutCorruption)
{
    // The fixed framing hands each frame up on its own and a dropped frame would leave NSP out
    // of step, so this stack is only checked with clean traffic.
    Options opt;
    opt.corruptRate = 0;
    checkStack({kFixed}, opt, 5);
}

TEST(StackProperty, EveryDataSizeRoundTripsThroughUsb)
{
    // One pair of stacks carries every size in turn, so each packet must also leave the receiver
    // ready for the next one.
    Stack tx({kUsb});
    Stack rx({kUsb});
    for (std::uint32_t size = 0; size <= NSP_MAX_DATA_SIZE; ++size) {
        NspPacket p(NSP_MSG_ID_EEPROM, NSP_MSG_SUBID_READ, 0);
        p.header().Flags = NSP_FLAG_DEVICE;
        p.setDataSize(size);
        for (std::uint32_t k = 0; k < size; ++k)
            p.data()[k] = static_cast<std::uint8_t>(k * 7 + size);
        // Clearing the recorder makes transmittedStream hold only this packet's bytes.
        tx.bottom->transmitted.clear();
        ASSERT_EQ(tx.nsp->transmitRawPacket(&p), 0);
        // The whole encoding goes in as a single piece, so exactly one packet must come out.
        rx.feed(tx.bottom->transmittedStream());
        NspPacket got;
        ASSERT_TRUE(rx.nsp->getReceivedPacket(got)) << size;
        ASSERT_EQ(got.getDataSize(), size);
        ASSERT_TRUE(std::equal(p.payload().begin(), p.payload().end(), got.payload().begin())) << size;
    }
}
