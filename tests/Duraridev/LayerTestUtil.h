// Test doubles for protocol stacks: a layer that records what reaches it from either side, and
// a port whose writes are captured and whose reads are scripted.
#pragma once

#include "Duraridev/IPort.h"
#include "Duraridev/Protocol/ProtocolBase.h"
#include "Duraridev/Protocol/ProtocolPacket.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace DuraridevTest
{

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytesOf(const Duraridev::ProtocolPacket& p)
{
    return Bytes(p.bytes().begin(), p.bytes().end());
}

inline Bytes unreadOf(const Duraridev::ProtocolPacket& p)
{
    return Bytes(p.unread().begin(), p.unread().end());
}

inline Duraridev::ProtocolPacket packetOf(const Bytes& b)
{
    return Duraridev::ProtocolPacket(b.data(), static_cast<std::uint32_t>(b.size()));
}

// Cuts every link of the stack that starts at `bottom` (neighbours hold each other through
// shared pointers, so a linked stack never frees itself).
inline void cutLinks(const std::shared_ptr<Duraridev::ProtocolBase>& bottom)
{
    std::shared_ptr<Duraridev::ProtocolBase> current = bottom;
    while (current) {
        std::shared_ptr<Duraridev::ProtocolBase> next = current->getUpperLayer();
        current->resetUpperLayer();
        current->resetLowerLayer();
        current = next;
    }
}

// Cuts the stack above `bottom` when it goes out of scope.
struct StackGuard {
    explicit StackGuard(std::shared_ptr<Duraridev::ProtocolBase> b) : bottom(std::move(b)) {}
    ~StackGuard() { cutLinks(bottom); }
    std::shared_ptr<Duraridev::ProtocolBase> bottom;
};

// Sits above or below the layer under test. Records the unread bytes of every packet handed to
// it; transmitPacket answers with `transmitResult` (from the n-th call on when
// `failFromCall` is set). resetReceive calls are counted.
class RecordingLayer : public Duraridev::ProtocolBase
{
  public:
    RecordingLayer() : ProtocolBase("Recorder") {}
    int transmitPacket(Duraridev::ProtocolPacket* p) override
    {
        ++transmitCalls;
        if (failFromCall != 0 && transmitCalls >= failFromCall)
            return transmitResult;
        transmitted.push_back(unreadOf(*p));
        return 0;
    }
    int receivePacket(Duraridev::ProtocolPacket* p) override
    {
        received.push_back(unreadOf(*p));
        return 0;
    }
    void resetReceive() override { ++resets; }

    // Everything transmitted, joined into one byte stream.
    Bytes transmittedStream() const
    {
        Bytes all;
        for (const Bytes& b : transmitted)
            all.insert(all.end(), b.begin(), b.end());
        return all;
    }

    std::vector<Bytes> transmitted;
    std::vector<Bytes> received;
    int transmitCalls = 0;
    int failFromCall = 0;
    int transmitResult = -1;
    int resets = 0;
};

// A port that captures writes and plays scripted reads.
class ScriptedPort : public Duraridev::PortBase
{
  public:
    struct Read {
        bool ok;
        Bytes data;
        // When set, the count reported instead of data.size().
        std::uint32_t reportedCount = 0;
    };

    ScriptedPort() : PortBase(Duraridev::PORT_TYPE_USB_HID) {}
    bool configure() override { return true; }
    bool write(const std::uint8_t* pData, std::uint32_t length, std::uint32_t* pWritten) override
    {
        writes.emplace_back(pData, pData + length);
        *pWritten = shortWrite ? length / 2 : length;
        return writeOk;
    }
    bool read(std::uint8_t* pData, std::uint32_t length, std::uint32_t* pRead) override
    {
        *pRead = 0;
        if (reads.empty())
            return true;
        Read r = std::move(reads.front());
        reads.pop_front();
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(r.data.size(), length));
        std::copy(r.data.begin(), r.data.begin() + n, pData);
        *pRead = r.reportedCount ? r.reportedCount : n;
        return r.ok;
    }
    const char* getName() override { return "ScriptedPort"; }

    std::vector<Bytes> writes;
    std::deque<Read> reads;
    bool writeOk = true;
    bool shortWrite = false;
};

} // namespace DuraridevTest

#include "Common/debug.h"
#include "tests/TestSupport.h"

namespace DuraridevTest
{

// Collects the debug log's lines while alive (every level), without writing them out.
using LogCapture = TestSupport::LogCapture;

} // namespace DuraridevTest
