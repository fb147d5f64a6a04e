// Throughput of the CRCs and of each framing, transmit and receive, in bytes per second.
// Receive benchmarks feed a byte stream that the matching transmitter produced, in 64-byte
// pieces (one HID report each).
#include "Duraridev/Protocol/BleFrameProtocol.h"
#include "Duraridev/Protocol/CRC32Protocol.h"
#include "Duraridev/Protocol/Crc.h"
#include "Duraridev/Protocol/FixedFrameProtocol.h"
#include "Duraridev/Protocol/NspProtocol.h"
#include "Duraridev/Protocol/SerialFrameProtocol.h"
#include "Duraridev/Protocol/UsbFrameProtocol.h"

#include "Common/debug.h"

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <random>
#include <vector>

using namespace Duraridev;

namespace
{

using Bytes = std::vector<std::uint8_t>;

// A fixed seed of 42 makes every call with the same n return the same bytes, so each run frames
// and checks identical data.
Bytes randomBytes(std::size_t n)
{
    std::mt19937 rng(42);
    Bytes b(n);
    for (auto& v : b)
        v = static_cast<std::uint8_t>(rng());
    return b;
}

// Swallows what reaches it; keeps the total and the pieces when asked to.
class Sink : public ProtocolBase
{
  public:
    Sink() : ProtocolBase("Sink") {}
    // Counts the bytes a layer sends down. Only when keep is set does it also copy the unread part
    // as one piece, so receive benchmarks can replay the exact output.
    int transmitPacket(ProtocolPacket* p) override
    {
        bytes += p->getDataAvailable();
        if (keep)
            pieces.emplace_back(p->unread().begin(), p->unread().end());
        return 0;
    }
    // Counts bytes and delivered packets from below; receiveBench checks packets to tell whether
    // anything got through.
    int receivePacket(ProtocolPacket* p) override
    {
        bytes += p->getDataAvailable();
        ++packets;
        return 0;
    }
    std::size_t bytes = 0;
    std::size_t packets = 0;
    bool keep = false;
    std::vector<Bytes> pieces;
};

// Places one layer between two sinks: down collects what it transmits, and up collects what it
// passes up on receive.
struct Sandwich {
    explicit Sandwich(std::shared_ptr<ProtocolBase> l) : layer(std::move(l))
    {
        linkLayers(down, layer);
        linkLayers(layer, up);
    }
    // Unlinks every pair in both directions before the shared pointers are released.
    ~Sandwich()
    {
        down->resetUpperLayer();
        layer->resetLowerLayer();
        layer->resetUpperLayer();
        up->resetLowerLayer();
    }
    std::shared_ptr<Sink> down = std::make_shared<Sink>();
    std::shared_ptr<ProtocolBase> layer;
    std::shared_ptr<Sink> up = std::make_shared<Sink>();
};

void quiet()
{
    Vermila::setDebugLevel(LOG_LEVEL_ERROR + 1);
}

void BM_Crc16CcittFalse(benchmark::State& state)
{
    // Sizes 64, 1056 and 65536 are registered below; bytes processed is iterations times the size,
    // giving a rate in bytes per second.
    const Bytes data = randomBytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(crc16CcittFalse(data));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc16CcittFalse)->Arg(64)->Arg(1056)->Arg(65536);

void BM_Crc32(benchmark::State& state)
{
    const Bytes data = randomBytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32IsoHdlc(data));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32)->Arg(64)->Arg(1056)->Arg(65536);

using Factory = std::function<std::shared_ptr<ProtocolBase>()>;

void transmitBench(benchmark::State& state, const Factory& make)
{
    quiet();
    Sandwich s(make());
    const Bytes data = randomBytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        // A fresh packet wraps the same buffer each iteration; the sink below only counts the
        // output, since keep stays false, so no copy enters the timing.
        ProtocolPacket p(data.data(), static_cast<std::uint32_t>(data.size()));
        s.layer->transmitPacket(&p);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void receiveBench(benchmark::State& state, const Factory& make)
{
    quiet();
    // Frame 64 packets once, then feed the stream in 64-byte pieces.
    Bytes stream;
    {
        // The transmitter gets its own sandwich with keep set. Its pieces are joined into one
        // stream before the timed receiver is built from a fresh layer.
        Sandwich tx(make());
        tx.down->keep = true;
        const Bytes data = randomBytes(static_cast<std::size_t>(state.range(0)));
        for (int i = 0; i < 64; ++i) {
            ProtocolPacket p(data.data(), static_cast<std::uint32_t>(data.size()));
            tx.layer->transmitPacket(&p);
        }
        for (const Bytes& piece : tx.down->pieces)
            stream.insert(stream.end(), piece.begin(), piece.end());
    }
    Sandwich rx(make());
    for (auto _ : state) {
        // The stream goes in 64-byte pieces with a shorter last one: a 1100-byte stream gives 17
        // full pieces and then 12 bytes.
        for (std::size_t pos = 0; pos < stream.size(); pos += 64) {
            const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(64, stream.size() - pos));
            ProtocolPacket p(stream.data() + pos, n);
            rx.layer->receivePacket(&p);
        }
    }
    // If no packet reached the top sink, the receiver delivered nothing from the stream and the
    // result is marked as an error.
    if (rx.up->packets == 0)
        state.SkipWithError("nothing received");
    // Payload bytes delivered.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 64 * state.range(0));
}

// Each factory call builds a new layer, so the transmitting and receiving sandwiches never share
// state.
const Factory kUsb = [] { return std::make_shared<UsbFrameProtocol>(64); };
const Factory kSerial = [] { return std::make_shared<SerialFrameProtocol>(1024); };
const Factory kFixed = [] { return std::make_shared<FixedFrameProtocol>(64); };
const Factory kBle = [] { return std::make_shared<BleFrameProtocol>(20); };
const Factory kCrc32 = [] { return std::make_shared<CRC32Protocol>(); };

void BM_UsbFrameTransmit(benchmark::State& s)
{
    transmitBench(s, kUsb);
}
void BM_UsbFrameReceive(benchmark::State& s)
{
    receiveBench(s, kUsb);
}
void BM_SerialFrameTransmit(benchmark::State& s)
{
    transmitBench(s, kSerial);
}
void BM_SerialFrameReceive(benchmark::State& s)
{
    receiveBench(s, kSerial);
}
void BM_FixedFrameTransmit(benchmark::State& s)
{
    transmitBench(s, kFixed);
}
void BM_FixedFrameReceive(benchmark::State& s)
{
    receiveBench(s, kFixed);
}
void BM_BleFrameTransmit(benchmark::State& s)
{
    transmitBench(s, kBle);
}
void BM_CRC32LayerTransmit(benchmark::State& s)
{
    transmitBench(s, kCrc32);
}
// All framings run at 1056 bytes; the BLE and CRC-32 layers have transmit benchmarks only.
BENCHMARK(BM_UsbFrameTransmit)->Arg(1056);
BENCHMARK(BM_UsbFrameReceive)->Arg(1056);
BENCHMARK(BM_SerialFrameTransmit)->Arg(1056);
BENCHMARK(BM_SerialFrameReceive)->Arg(1056);
BENCHMARK(BM_FixedFrameTransmit)->Arg(1056);
BENCHMARK(BM_FixedFrameReceive)->Arg(1056);
BENCHMARK(BM_BleFrameTransmit)->Arg(1056);
BENCHMARK(BM_CRC32LayerTransmit)->Arg(1056);

// The NSP assembler on a stream of full packets.
void BM_NspReceive(benchmark::State& state)
{
    quiet();
    Bytes stream;
    // The stream is 64 packets, each a hand-written 12-byte header followed by NSP_MAX_DATA_SIZE
    // random bytes.
    const Bytes data = randomBytes(NSP_MAX_DATA_SIZE);
    for (int i = 0; i < 64; ++i) {
        const Bytes header = {4, 0, NSP_FLAG_DEVICE, 0, 0, 0, 0, 0, 0x14, 0x04, 0, 0};
        stream.insert(stream.end(), header.begin(), header.end());
        stream.insert(stream.end(), data.begin(), data.end());
    }
    NspProtocol nsp;
    NspPacket out;
    for (auto _ : state) {
        for (std::size_t pos = 0; pos < stream.size(); pos += 64) {
            const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(64, stream.size() - pos));
            ProtocolPacket p(stream.data() + pos, n);
            nsp.receivePacket(&p);
        }
        // All packets assembled in this pass are taken out before the next pass feeds the stream
        // again.
        while (nsp.getReceivedPacket(out))
            benchmark::DoNotOptimize(out);
    }
    // Bytes processed is the whole stream, headers included.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_NspReceive);

// A full NSP packet down and up the whole Bluetooth LE stack (BLE chunks, serial framing,
// CRC-32, NSP), counted in NSP bytes.
void BM_BleStackRoundTrip(benchmark::State& state)
{
    quiet();
    auto port = std::make_shared<Sink>();
    port->keep = true;
    auto ble = std::make_shared<BleFrameProtocol>(20);
    auto serial = std::make_shared<SerialFrameProtocol>(1024);
    auto crc = std::make_shared<CRC32Protocol>();
    auto nsp = std::make_shared<NspProtocol>();
    nsp->setDefaultFlags(NSP_FLAG_DEVICE); // receive our own PC packets
    // Linked bottom to top: a transmit from nsp runs down to port, which keeps each chunk, and
    // feeding those chunks into ble sends them back up to nsp.
    linkLayers(port, ble);
    linkLayers(ble, serial);
    linkLayers(serial, crc);
    linkLayers(crc, nsp);
    NspPacket packet(NSP_MSG_ID_EEPROM, NSP_MSG_SUBID_WRITE, static_cast<std::uint16_t>(NSP_MAX_DATA_SIZE));
    const Bytes data = randomBytes(NSP_MAX_DATA_SIZE);
    std::copy(data.begin(), data.end(), packet.data().begin());
    NspPacket out;
    benchmark::IterationCount received = 0;
    for (auto _ : state) {
        // Cleared so that only this iteration's chunks are replayed.
        port->pieces.clear();
        nsp->transmitPacket(&packet, true);
        for (Bytes& chunk : port->pieces) {
            ProtocolPacket p(chunk.data(), static_cast<std::uint32_t>(chunk.size()));
            ble->receivePacket(&p);
        }
        while (nsp->getReceivedPacket(out))
            ++received;
    }
    // Each iteration sends one packet, so the count of packets taken out of nsp must equal the
    // iteration count.
    if (received != state.iterations())
        state.SkipWithError("packets lost");
    // Counted in NSP bytes: header plus full data per packet, whatever the lower framings add.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            (NSP_HEADER_SIZE + NSP_MAX_DATA_SIZE));
    // Each link is undone in both directions, as Sandwich does, before the shared pointers go out
    // of scope.
    port->resetUpperLayer();
    ble->resetLowerLayer();
    ble->resetUpperLayer();
    serial->resetLowerLayer();
    serial->resetUpperLayer();
    crc->resetLowerLayer();
    crc->resetUpperLayer();
    nsp->resetLowerLayer();
}
BENCHMARK(BM_BleStackRoundTrip);

} // namespace
