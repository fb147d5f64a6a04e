/*
 * Plays a factory programmer on the far end of a loopback port pair. serve reads the computer's
 * bytes and cuts out packets made of start byte 0x11, type, a 16-bit little-endian length and the
 * payload, passing each to handle. handle answers queries and feeds the data of type 3 packets to
 * the attached slave. After each pass, serve drains the slave's answers into type 3 packets.
 * mMutex guards the slave and the recorded packets, and mWriteMutex keeps writes from the serving
 * thread and from callers from interleaving.
 */
#include "tests/sim/FapSimProgrammer.h"

#include <algorithm>
#include <chrono>

namespace Sim
{

FapSimProgrammer::FapSimProgrammer(Options options) : mOptions(options)
{
    auto [host, device] = LoopbackPort::createPair(Duraridev::PORT_TYPE_USB_CDC);
    mHostPort = host;
    mPort = device;
    mThread = std::thread([this] { serve(); });
}

FapSimProgrammer::~FapSimProgrammer()
{
    mStop = true;
    // mStop is set before the port is woken, so the serving loop sees it as soon as its wait
    // returns.
    mPort->wake();
    if (mThread.joinable())
        mThread.join();
    std::lock_guard<std::mutex> lock(mMutex);
    // The slave is released only after the thread has joined, so serve cannot be reading from it.
    mSlave.reset();
}

void FapSimProgrammer::sendRaw(const std::vector<std::uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lock(mWriteMutex);
    std::uint32_t written = 0;
    mPort->write(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &written);
}

void FapSimProgrammer::sendPacket(std::uint8_t type, const std::vector<std::uint8_t>& payload)
{
    // Example: sendPacket(0, {0x01}) writes 11 00 01 00 01.
    std::vector<std::uint8_t> bytes{0x11, type, static_cast<std::uint8_t>(payload.size() & 0xFF),
                                    static_cast<std::uint8_t>(payload.size() >> 8)};
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    sendRaw(bytes);
}

void FapSimProgrammer::attachSlave(std::shared_ptr<NspSimDevice> device, const FapSimSlave& slave,
                                   const std::vector<std::string>& framing)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // The slave is installed before the announcement goes out, so data the computer sends as
        // soon as it sees the announcement already has a slave to reach.
        mSlave = NspSimLoopback::forDevice(std::move(device), framing);
    }
    // 0 unused, 1 u16 product id, 3 u16 vendor id, 5 name[32], 37 manufacturer[32], 69 serial.
    std::vector<std::uint8_t> payload(69, 0);
    payload[1] = static_cast<std::uint8_t>(slave.productId & 0xFF);
    payload[2] = static_cast<std::uint8_t>(slave.productId >> 8);
    payload[3] = static_cast<std::uint8_t>(slave.vendorId & 0xFF);
    payload[4] = static_cast<std::uint8_t>(slave.vendorId >> 8);
    // At most 31 bytes go into each 32-byte field, so the zero-filled payload leaves each name
    // terminated.
    std::copy_n(slave.device.begin(), std::min<std::size_t>(slave.device.size(), 31), payload.begin() + 5);
    std::copy_n(slave.manufacturer.begin(), std::min<std::size_t>(slave.manufacturer.size(), 31),
                payload.begin() + 37);
    // The serial starts at offset 69 and gets its own terminating zero; 'SLAVE0001' makes a
    // 79-byte payload.
    payload.insert(payload.end(), slave.serial.begin(), slave.serial.end());
    payload.push_back(0);
    sendPacket(1, payload);
}

void FapSimProgrammer::detachSlave()
{
    // The removal packet goes out before the slave is dropped, so serve may still relay slave
    // answers that were already waiting.
    sendPacket(2, {});
    std::lock_guard<std::mutex> lock(mMutex);
    mSlave.reset();
}

std::vector<std::vector<std::uint8_t>> FapSimProgrammer::slaveDataPackets() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mSlaveData;
}

void FapSimProgrammer::handle(std::uint8_t type, const std::vector<std::uint8_t>& payload)
{
    if (type == 0) {
        // Every query is counted, answered or not; with ignoreQueries=2 the first two get no reply
        // and the third gets 11 00 01 00 01.
        if (++mQueries > mOptions.ignoreQueries)
            sendPacket(0, {0x01});
        return;
    }
    if (type != 3)
        return;
    std::lock_guard<std::mutex> lock(mMutex);
    // Every type 3 payload is recorded, even a malformed one or one that arrives while no slave is
    // attached.
    mSlaveData.push_back(payload);
    // 0..1 not defined, 2 n + 2, 3 0x3F, 4 n, 5 data: the report goes to the slave.
    if (!mSlave || payload.size() < 5 || payload[3] != 0x3F || payload[4] + 5u > payload.size())
        return;
    // Worked example: payload xx xx 05 3F 03 A B C passes (3+5 is not above 8) and A B C go to the
    // slave; a length byte of 4 would be refused.
    std::uint32_t written = 0;
    mSlave->hostPort()->write(payload.data() + 5, payload[4], &written);
}

void FapSimProgrammer::serve()
{
    std::vector<std::uint8_t> pending;
    std::uint8_t buffer[256];
    // The loop ends on stop or when the port is lost, and after that nothing is answered.
    while (!mStop && !mPort->isLost()) {
        mPort->waitForData(std::chrono::milliseconds(1));
        std::uint32_t received = 0;
        if (mPort->read(buffer, sizeof(buffer), &received) && received)
            pending.insert(pending.end(), buffer, buffer + received);
        // Whole packets from the computer; bytes before a start byte are skipped.
        for (;;) {
            // Only bytes before the first 0x11 are dropped, so a started packet that is still
            // short stays in pending and waits for more reads.
            const auto start = std::find(pending.begin(), pending.end(), std::uint8_t{0x11});
            pending.erase(pending.begin(), start);
            if (pending.size() < 4)
                break;
            // The length is little-endian: bytes 03 01 mean 259 payload bytes.
            const std::size_t length = pending[2] | (pending[3] << 8);
            if (pending.size() < 4 + length)
                break;
            const std::vector<std::uint8_t> payload(
                pending.begin() + 4, pending.begin() + 4 + static_cast<std::ptrdiff_t>(length));
            const std::uint8_t type = pending[1];
            pending.erase(pending.begin(), pending.begin() + 4 + static_cast<std::ptrdiff_t>(length));
            // Packets are handled in arrival order, before the slave's answers from this pass are
            // relayed.
            handle(type, payload);
        }
        // The slave's answers, relayed in packets of at most 62 data bytes.
        std::vector<std::vector<std::uint8_t>> fromSlave;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            std::uint32_t n = 0;
            // Reading stops at the first empty read, and nothing is relayed without a slave. If
            // 100 bytes are read as 62 and then 38, they go out as two payloads, each led by 00 00
            // and its count.
            while (mSlave && mSlave->hostPort()->read(buffer, 62, &n) && n) {
                std::vector<std::uint8_t> payload{0, 0, static_cast<std::uint8_t>(n)};
                payload.insert(payload.end(), buffer, buffer + n);
                fromSlave.push_back(std::move(payload));
            }
        }
        // These packets are sent after mMutex is released, so a write never holds the slave lock.
        for (const auto& payload : fromSlave)
            sendPacket(3, payload);
    }
}

} // namespace Sim
