/*
 * Implements the factory programmer and a dummy bridge device. matchDevice runs a FAP query
 * handshake directly on the port, using timing that is shared process-wide. start then hands that
 * port to a new FAPHost, runs the host's loop on mBridgeThread and registers the host with the
 * port manager, so the slave appears as its own port. The destructor undoes these steps in
 * reverse: it stops the loop, joins the thread and unregisters the host.
 */
#include "Device/FactoryProgrammer/FactoryProgrammer.h"

#include "Common/debug.h"
#include "Duraridev/PortManager.h"
#include "Duraridev/Protocol/NspHost.h"
#include "Duraridev/Protocol/NspProtocol.h"
#include "Duraridev/ProtocolHost.h"

#include <array>
#include <mutex>

namespace
{
// One timing setting is shared by every programmer; a caller gets a copy, so a concurrent change
// never alters a handshake already under way.
std::mutex s_timingMutex;
FactoryProgrammer::HandshakeTiming s_timing;
} // namespace

void FactoryProgrammer::setHandshakeTiming(const HandshakeTiming& timing)
{
    std::lock_guard<std::mutex> lock(s_timingMutex);
    s_timing = timing;
}

FactoryProgrammer::HandshakeTiming FactoryProgrammer::handshakeTiming()
{
    std::lock_guard<std::mutex> lock(s_timingMutex);
    return s_timing;
}

FactoryProgrammer::FactoryProgrammer(std::shared_ptr<Duraridev::ProtocolHost> host)
    : EndDevice(host), mpPort(host ? host->getPort() : nullptr)
{
}

FactoryProgrammer::~FactoryProgrammer()
{
    // The loop must be stopped before the join, or join would never return; the host is removed
    // only after its thread has ended.
    if (mpHost) {
        mpHost->setRunning(false);
        if (mBridgeThread.joinable())
            mBridgeThread.join();
        Duraridev::PortManager::appInstance()->removePortHost(mpHost);
    }
}

EndDevice* FactoryProgrammer::create(void* host, DeviceInfoCache&)
{
    return create(host);
}

EndDevice* FactoryProgrammer::create(void* host)
{
    // The new object's shared_ptr takes ownership of the raw host pointer, so the caller must not
    // delete it.
    return new FactoryProgrammer(
        std::shared_ptr<Duraridev::ProtocolHost>(static_cast<Duraridev::ProtocolHost*>(host)));
}

bool FactoryProgrammer::matchDevice()
{
    if (!mpPort)
        return false;
    const HandshakeTiming timing = handshakeTiming();
    DBG_DEBUG("FAP: device reset delay");
    std::this_thread::sleep_for(timing.resetDelay);

    Duraridev::FapReceiver receiver;
    std::array<std::uint8_t, 64> buffer{};
    // Two attempts, each of which resends the query and waits replyWindow. With a reply window of
    // 200 ms, the wait lasts about resetDelay plus 400 ms at most. A failed read ends the
    // handshake at once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        DBG_DEBUG("FAP: sending query");
        Duraridev::sendData(*mpPort, Duraridev::kFapQuery, nullptr, 0);
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < timing.replyWindow) {
            std::uint32_t received = 0;
            if (!mpPort->read(buffer.data(), static_cast<std::uint32_t>(buffer.size()), &received))
                return false;
            for (std::uint32_t i = 0; i < received; ++i) {
                if (!receiver.receive(buffer[i]))
                    continue;
                Duraridev::PcPacket packet;
                receiver.getPacket(packet);
                DBG_DEBUG("FAP: got reply from device");
                // Packets of any other type are skipped, and waiting continues.
                if (packet.type == Duraridev::kFapQuery) {
                    DBG_DEBUG("FAP: got query reply from device");
                    return true;
                }
            }
            // Sleeps only when nothing arrived, so bursts are read without delay.
            if (received == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        DBG_DEBUG("FAP: timeout");
    }
    DBG_DEBUG("FAP: timeout while waiting for device");
    return false;
}

void FactoryProgrammer::runThreadCB(std::shared_ptr<Duraridev::FAPHost> host)
{
    host->runThread();
}

void FactoryProgrammer::start()
{
    if (mpHost) {
        DBG_ERROR("Assert failed: %s(%d) 'mpHost == NULL'", __FILE__, __LINE__);
        // The running bridge keeps the port; a second one would read the same bytes.
        return;
    }
    mpHost = std::make_shared<Duraridev::FAPHost>(mpPort);
    // The flag is set before the thread starts; otherwise runThread would see false and exit at
    // once.
    mpHost->setRunning(true);
    mBridgeThread = std::thread(&FactoryProgrammer::runThreadCB, mpHost);
    Duraridev::PortManager::appInstance()->addPortHost(mpHost);
}

DummyBridgeDevice::DummyBridgeDevice(std::shared_ptr<Duraridev::NspHost> host) : NspEndDevice(host, true)
{
    if (host) {
        // With no protocol object, the flags are left as they were.
        if (auto protocol = host->getProtocol())
            protocol->setDefaultFlags(0);
    }
}

EndDevice* DummyBridgeDevice::create(void* host, DeviceInfoCache&)
{
    return create(host);
}

EndDevice* DummyBridgeDevice::create(void* host)
{
    return new DummyBridgeDevice(std::shared_ptr<Duraridev::NspHost>(static_cast<Duraridev::NspHost*>(host)));
}
