// Host-side helpers for the simulator's own tests: an NSP stack on a port that sends requests
// and collects answers by polling the port directly (no NspHost), so that these tests see
// exactly what the device put on the wire.
#pragma once

#include "tests/sim/NspSimEndpoint.h"

#include "Common/ByteReader.h"
#include "Common/debug.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace SimTest
{

// The stacks log every header at TRACE; these tests read the wire, not the log.
inline const bool kQuietLog = (Vermila::setDebugLevel(LOG_LEVEL_ERROR), true);

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

inline NspPacket makeRequest(std::uint8_t id, std::uint8_t sub, const Bytes& payload = {},
                             std::uint8_t flags = NSP_FLAG_REQUIRE_ACK)
{
    NspPacket p(static_cast<NspMsgId>(id), static_cast<NspMsgSubId>(sub),
                static_cast<std::uint16_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), p.data().begin());
    p.setFlag(flags);
    return p;
}

// NspPos {address u32, length u32}, optionally followed by data.
inline Bytes pos(std::uint32_t address, std::uint32_t length, const Bytes& data = {})
{
    Util::ByteWriter w;
    w.u32le(address).u32le(length).bytes(data);
    return w.take();
}

inline Bytes payloadOf(const NspPacket& p)
{
    return Bytes(p.payload().begin(), p.payload().end());
}

class HostStack
{
  public:
    HostStack(std::shared_ptr<Duraridev::IPort> port, const std::vector<std::string>& framing)
        : mPort(std::move(port)), mNsp(Sim::stackLayers(mPort, framing, NSP_FLAG_PC))
    {
    }
    ~HostStack() { mPort->deleteProtocols(); }

    Duraridev::NspProtocol& nsp() { return *mNsp; }

    // Sends with a new packet number; returns the number used.
    std::uint16_t send(NspPacket request)
    {
        EXPECT_EQ(mNsp->transmitPacket(&request, true), 0);
        return request.header().PacketNumber;
    }

    // The next answer within `timeout`, or nothing (also when the port is lost).
    std::optional<NspPacket> receive(std::chrono::milliseconds timeout = 3000ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            NspPacket p;
            if (mNsp->getReceivedPacket(p))
                return p;
            if (!mPort->poll()) {
                mLost = true;
                return std::nullopt;
            }
            if (mNsp->getReceivedPacket(p))
                return p;
            if (std::chrono::steady_clock::now() >= deadline)
                return std::nullopt;
            std::this_thread::sleep_for(1ms);
        }
    }

    // Sends and waits for the answer, which must carry the request's number.
    NspPacket call(const NspPacket& request)
    {
        const std::uint16_t number = send(request);
        std::optional<NspPacket> answer = receive();
        if (!answer) {
            ADD_FAILURE() << "no answer to id " << int(request.header().Id) << " sub "
                          << int(request.header().SubId);
            return NspPacket();
        }
        EXPECT_EQ(answer->header().PacketNumber, number);
        return *answer;
    }

    bool lost() const { return mLost; }

  private:
    std::shared_ptr<Duraridev::IPort> mPort;
    std::shared_ptr<Duraridev::NspProtocol> mNsp;
    bool mLost = false;
};

// The protocol stack of a USB-framed NSP link.
inline const std::vector<std::string> kUsb = {"UsbFrame"};

} // namespace SimTest
