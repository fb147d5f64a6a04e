/*
 * Bridges a slave device behind the factory programmer. FAPHost's bridge thread reads the
 * programmer's port byte by byte into FAP packets. It records slave arrival and departure and
 * pushes slave data into the FAPPort's queue. FAPPort hands that queue to its reader and sends its
 * writes back through the host as slave-data packets. The discovery side reaches the slave only
 * through the single port description and port object kept under mSlaveMutex.
 */
#include "Device/FactoryProgrammer/FAPHost.h"

#include "Common/debug.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

namespace Duraridev
{

// The port keeps a raw pointer that write dereferences, so the host must outlive the port.
FAPPort::FAPPort(const PortInfo* info, FAPHost* host) : PortBase(info), mpBridgeHost(host) {}

bool FAPPort::write(const std::uint8_t* data, std::uint32_t size, std::uint32_t* written)
{
    if (mDisconnected)
        return false;
    // The size is checked before any payload is built, so an oversized write sends nothing.
    if (size > kFapMaxSlaveData) {
        DBG_ERROR("FAPPort: %u bytes refused, one packet carries at most %u", static_cast<unsigned>(size),
                  static_cast<unsigned>(kFapMaxSlaveData));
        return false;
    }
    const std::vector<std::uint8_t> payload = makeSlaveDataPayload(std::span<const std::uint8_t>(data, size));
    if (!mpBridgeHost->addSendPacket(kFapSlaveData, payload.data(), payload.size()))
        return false;
    // The byte count is reported only once the host has taken the whole packet.
    if (written)
        *written = size;
    return true;
}

bool FAPPort::read(std::uint8_t* buffer, std::uint32_t size, std::uint32_t* received)
{
    // The count is cleared first, so every false return also reports 0 bytes.
    if (received)
        *received = 0;
    if (mDisconnected)
        return false;
    std::lock_guard<std::mutex> lock(mRxMutex);
    // This never waits: with 10 bytes queued and size 64, 10 are copied and erased and true is
    // returned; an empty queue returns true with 0.
    const std::size_t n = std::min<std::size_t>(size, mRxQueue.size());
    std::copy_n(mRxQueue.begin(), n, buffer);
    mRxQueue.erase(mRxQueue.begin(), mRxQueue.begin() + static_cast<std::ptrdiff_t>(n));
    if (received)
        *received = static_cast<std::uint32_t>(n);
    return true;
}

void FAPPort::addData(const std::uint8_t* data, std::size_t count)
{
    std::lock_guard<std::mutex> lock(mRxMutex);
    mRxQueue.insert(mRxQueue.end(), data, data + count);
}

FAPHost::FAPHost(IPort* port) : PortHost(PORT_TYPE_PROXY), mpPort(port) {}

void FAPHost::getAvailablePorts(PortInfoArray& ports)
{
    // At most one entry is added, and only between a slave-found packet and a slave-gone packet.
    std::lock_guard<std::mutex> lock(mSlaveMutex);
    if (mpSlaveInfo)
        ports.push_back(mpSlaveInfo);
}

std::shared_ptr<IPort> FAPHost::createPort(const PortInfo* info)
{
    std::lock_guard<std::mutex> lock(mSlaveMutex);
    // An existing port is only logged, then replaced; the new port is not checked against
    // mpSlaveInfo.
    if (mSlavePort)
        DBG_ERROR("Assert failed: %s(%d) '!mSlavePort.get()'", __FILE__, __LINE__);
    mSlavePort = std::make_shared<FAPPort>(info, this);
    return mSlavePort;
}

void FAPHost::deletePort(std::shared_ptr<IPort> port)
{
    std::lock_guard<std::mutex> lock(mSlaveMutex);
    if (mSlavePort != port)
        DBG_ERROR("Assert failed: %s(%d) 'mSlavePort == port'", __FILE__, __LINE__);
    mSlavePort.reset();
}

bool FAPHost::addSendPacket(std::uint8_t type, const std::uint8_t* data, std::size_t length)
{
    DBG_DEBUG("FAP: sending slave packet");
    std::lock_guard<std::mutex> lock(mSendMutex);
    // False when there is no programmer port; the lock keeps one packet's writes together.
    return mpPort && sendData(*mpPort, type, data, length);
}

bool addSendPacket(FAPHost* host, std::uint8_t type, const std::uint8_t* data, std::size_t length)
{
    // Forwards without a null check; the host must be valid.
    return host->addSendPacket(type, data, length);
}

void FAPHost::runThread()
{
    DBG_INFO("FAP: host started");
    std::array<std::uint8_t, 64> buffer{};
    while (mRunning) {
        std::uint32_t received = 0;
        // The receiver keeps partial packets between reads, so a packet split across two 64-byte
        // chunks is still assembled.
        if (mpPort && mpPort->read(buffer.data(), static_cast<std::uint32_t>(buffer.size()), &received)) {
            for (std::uint32_t i = 0; i < received; ++i) {
                if (mReceiver.receive(buffer[i])) {
                    PcPacket packet;
                    mReceiver.getPacket(packet);
                    processPacket(packet);
                }
            }
        }
        // Sleeps every pass, even after data, which bounds how fast setRunning(false) is noticed.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    DBG_INFO("FAP: host exiting");
}

void FAPHost::processPacket(const PcPacket& packet)
{
    std::lock_guard<std::mutex> lock(mSlaveMutex);
    switch (packet.type) {
    case kFapSlaveFound: {
        // A second found packet is ignored while a slave port exists.
        if (mSlavePort)
            return;
        const auto description = parseSlaveDescription(packet.payload);
        if (!description) {
            DBG_ERROR("FAP: slave description of %u bytes refused",
                      static_cast<unsigned>(packet.payload.size()));
            return;
        }
        DBG_INFO("FAP: slave device found");
        DBG_INFO("VID: 0x%04x PID: 0x%04x", static_cast<unsigned>(description->vendorId),
                 static_cast<unsigned>(description->productId));
        DBG_INFO("Device: %s", description->device.c_str());
        DBG_INFO("Manufacturer: %s", description->manufacturer.c_str());
        DBG_INFO("Serial: %s", description->serial.c_str());
        mpSlaveInfo =
            std::make_shared<UsbPortInfo>(PORT_TYPE_PROXY, description->vendorId, description->productId);
        break;
    }
    case kFapSlaveGone:
        if (mSlavePort) {
            // The port is only marked dead; it stays in mSlavePort until deletePort, so its reads
            // and writes fail from now on.
            mSlavePort->setDisconnected();
            DBG_INFO("FAP: slave device disconnected");
        } else {
            DBG_DEBUG("FAP: unused slave device disconnected");
        }
        mpSlaveInfo.reset();
        break;
    case kFapSlaveData:
        // Data arriving while no slave port is open is dropped.
        if (mSlavePort) {
            const auto data = parseSlaveData(packet.payload);
            if (!data) {
                DBG_ERROR("FAP: slave data packet of %u bytes refused",
                          static_cast<unsigned>(packet.payload.size()));
                return;
            }
            mSlavePort->addData(data->data(), data->size());
        }
        break;
    case kFapIgnored:
        break;
    default:
        DBG_ERROR("FAP: invalid cmd 0x%02x received", static_cast<unsigned>(packet.type));
        break;
    }
}

} // namespace Duraridev
