// The whole Bluetooth LE receive path, as the device mapping stacks it: BLE chunks, serial
// framing, CRC-32 and NSP, fed arbitrary chunks. Every packet that reaches the NSP queue is
// within limits; nothing crashes or hangs. Byte 0 seeds the chunking.
#include "Duraridev/Protocol/BleFrameProtocol.h"
#include "Duraridev/Protocol/CRC32Protocol.h"
#include "Duraridev/Protocol/NspProtocol.h"
#include "Duraridev/Protocol/ProtocolPacket.h"
#include "Duraridev/Protocol/SerialFrameProtocol.h"
#include "tests/Duraridev/FuzzUtil.h"
#include "tests/Duraridev/LayerTestUtil.h"

#include <memory>

using namespace DuraridevTest;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    DuraridevFuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    auto port = std::make_shared<RecordingLayer>();
    auto ble = std::make_shared<Duraridev::BleFrameProtocol>(20);
    auto serial = std::make_shared<Duraridev::SerialFrameProtocol>(1024);
    auto crc = std::make_shared<Duraridev::CRC32Protocol>();
    auto nsp = std::make_shared<Duraridev::NspProtocol>();
    Duraridev::linkLayers(port, ble);
    Duraridev::linkLayers(ble, serial);
    Duraridev::linkLayers(serial, crc);
    Duraridev::linkLayers(crc, nsp);
    StackGuard guard(port);

    if (!DuraridevFuzz::receiveChunked(*ble, {data + 1, size - 1}, data[0]))
        DuraridevFuzz::fail();
    NspPacket out;
    while (nsp->getReceivedPacket(out))
        if (out.getDataSize() > NSP_MAX_DATA_SIZE)
            DuraridevFuzz::fail();

    // Sending the input as NSP data goes out in chunks of at most 20 bytes.
    NspPacket send(NSP_MSG_ID_FILE, NSP_MSG_SUBID_FILE_WRITE, 0);
    const std::size_t n = std::min<std::size_t>(size - 1, NSP_MAX_DATA_SIZE);
    std::copy(data + 1, data + 1 + n, send.data().begin());
    send.setDataSize(static_cast<std::uint32_t>(n));
    if (nsp->transmitPacket(&send, true) != 0)
        DuraridevFuzz::fail();
    for (const Bytes& chunk : port->transmitted)
        if (chunk.empty() || chunk.size() > 20)
            DuraridevFuzz::fail();
    return 0;
}
