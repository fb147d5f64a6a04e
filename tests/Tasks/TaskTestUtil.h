// A scripted NSP device for task tests: a port under a bare NSP layer whose writes are parsed
// as NSP requests and answered by a script, plus the device object the tasks run against.
//
// The script sees every request on the sending (task) thread and returns the answers to queue;
// it can drop (return nothing), duplicate, change flags, packet numbers and payloads, or lose
// the port. The host's poll thread reads the queued answers back.
#pragma once

#include "Duraridev/IPort.h"
#include "Duraridev/Port/TrafficLog.h"
#include "Duraridev/Protocol/NspHost.h"
#include "Duraridev/Protocol/NspProtocol.h"
#include "Tasks/DeviceTask.h"
#include "Tasks/TaskDevice.h"
#include "Tasks/TaskSettings.h"

#include "Common/debug.h"
#include "tests/TestSupport.h"

#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace TaskTest
{

// An answer to `request`: same id, sub-id, packet number and connection id, device flags.
inline NspPacket answerTo(const NspPacket& request, bool ack = true, std::uint32_t dataSize = 0)
{
    NspPacket a;
    a.header() = request.header();
    a.header().Flags = static_cast<std::uint8_t>(NSP_FLAG_DEVICE | (ack ? NSP_FLAG_ACK : 0));
    a.header().ErrorFlags = 0;
    a.setDataSize(dataSize);
    return a;
}

class ScriptedNspPort : public Duraridev::PortBase
{
  public:
    using Script = std::function<std::vector<NspPacket>(const NspPacket& request)>;

    ScriptedNspPort() : PortBase(Duraridev::PORT_TYPE_UNKNOWN) {}
    bool configure() override { return true; }
    const char* getName() override { return "ScriptedNspPort"; }

    bool write(const std::uint8_t* pData, std::uint32_t length, std::uint32_t* pWritten) override
    {
        *pWritten = length;
        if (mLost)
            return false;
        // Dumps the traffic the way the real ports do, so tests see what a dump would show.
        DBG_TRACE("ScriptedNspPort: write %s", Duraridev::trafficDump(pData, length).c_str());
        NspPacket request;
        request.header() = NspHeader::readWire(std::span<const std::uint8_t>(pData, NSP_HEADER_SIZE));
        const std::uint32_t n = std::min<std::uint32_t>(length - NSP_HEADER_SIZE, NSP_MAX_DATA_SIZE);
        std::memcpy(request.data().data(), pData + NSP_HEADER_SIZE, n);
        Script script;
        {
            std::lock_guard<std::mutex> lock(mLock);
            mRequests.push_back(request);
            script = mScript;
        }
        if (!script)
            return true;
        for (const NspPacket& a : script(request))
            queue(a);
        return true;
    }

    bool read(std::uint8_t* pData, std::uint32_t length, std::uint32_t* pRead) override
    {
        *pRead = 0;
        if (mLost)
            return false;
        std::lock_guard<std::mutex> lock(mLock);
        if (mPending.empty())
            return true;
        std::vector<std::uint8_t>& b = mPending.front();
        const std::uint32_t n = std::min<std::uint32_t>(length, static_cast<std::uint32_t>(b.size()));
        std::memcpy(pData, b.data(), n);
        b.erase(b.begin(), b.begin() + n);
        if (b.empty())
            mPending.pop_front();
        *pRead = n;
        return true;
    }

    // Queues raw answer bytes (header + DataSize data bytes).
    void queue(const NspPacket& p)
    {
        std::vector<std::uint8_t> b(NSP_HEADER_SIZE);
        p.header().writeWire(b);
        const std::uint32_t n = std::min<std::uint32_t>(p.getDataSize(), NSP_MAX_DATA_SIZE);
        b.insert(b.end(), p.data().begin(), p.data().begin() + n);
        std::lock_guard<std::mutex> lock(mLock);
        mPending.push_back(std::move(b));
    }

    void setScript(Script script)
    {
        std::lock_guard<std::mutex> lock(mLock);
        mScript = std::move(script);
    }
    std::vector<NspPacket> requests()
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mRequests;
    }
    void lose() { mLost = true; }

  private:
    std::mutex mLock;
    Script mScript;
    std::vector<NspPacket> mRequests;
    std::deque<std::vector<std::uint8_t>> mPending;
    std::atomic<bool> mLost{false};
};

// The device the tasks run against: a host and a packet data length, with the default an end
// device starts with (1024). The task tests need no device class.
class TestDevice : public Task::TaskDevice
{
  public:
    explicit TestDevice(std::shared_ptr<Duraridev::ProtocolHost> host) : mpHost(std::move(host)) {}
    std::shared_ptr<Duraridev::ProtocolHost> getProtocolHost() const override { return mpHost; }
    std::uint32_t getMaxPacketDataLength() const override { return mMaxPacketDataLength; }
    void setMaxPacketDataLength(std::uint32_t length) { mMaxPacketDataLength = length; }

  private:
    std::shared_ptr<Duraridev::ProtocolHost> mpHost;
    std::uint32_t mMaxPacketDataLength = 1024;
};

// Port, NSP layer, host and device; the NSP default time-out is `timeoutMs` while it lives.
// The default is for answered exchanges: long, so that a loaded machine never misses one.
// `withHost` is the host to use (a test's subclass of the library's), none: a plain NspHost.
struct NspRig {
    explicit NspRig(std::uint32_t timeoutMs = 5000, std::shared_ptr<Duraridev::NspHost> withHost = {})
        : timeout(std::make_shared<std::atomic<std::uint32_t>>(timeoutMs))
    {
        Task::setDefaultTimeoutProvider(
            [t = timeout] { return std::optional<std::uint32_t>(t->load(std::memory_order_relaxed)); });
        port = std::make_shared<ScriptedNspPort>();
        nsp = std::make_shared<Duraridev::NspProtocol>();
        Duraridev::linkLayers(port, nsp);
        host = withHost ? std::move(withHost) : std::make_shared<Duraridev::NspHost>();
        host->initForPort(port);
        device = std::make_unique<TestDevice>(host);
    }
    ~NspRig()
    {
        host->releasePort();
        port->deleteProtocols();
        Task::setDefaultTimeoutProvider(nullptr);
    }
    // The time-out of the requests sent from now on. A test that answers some requests and
    // leaves others unanswered keeps a long time-out for the answered ones and shortens it from
    // inside its script, where the silence it tests begins: a loaded machine can miss a short
    // time-out for an answer, never for a silence.
    void setTimeoutMs(std::uint32_t ms) { timeout->store(ms, std::memory_order_relaxed); }

    std::shared_ptr<std::atomic<std::uint32_t>> timeout;
    std::shared_ptr<ScriptedNspPort> port;
    std::shared_ptr<Duraridev::NspProtocol> nsp;
    std::shared_ptr<Duraridev::NspHost> host;
    std::unique_ptr<TestDevice> device;
};

// Collects every debug-log line while it lives (one at a time per process).
using LogCapture = TestSupport::LogCapture;

// The plain acknowledgement of a request, as a scripted answer list.
inline std::vector<NspPacket> ack(const NspPacket& r)
{
    return {answerTo(r)};
}

// Progress reports a task made through `recordProgress` (each test runs in a process of its own).
inline std::vector<float> s_progress;
inline void recordProgress(void*, Task::DeviceTask*, float fraction)
{
    s_progress.push_back(fraction);
}

} // namespace TaskTest
