// The protocol host of an ACW stack (a serial port with the ACW layer directly on top). It
// serves the stack as ZarHost serves a ZAR stack: no thread, poll() on the caller's thread
// routes every answer the port's bytes completed to the handler of its command byte.
//
// After a poll that routed at least one answer it routes one more: an empty copy of the last
// answer (count 0, data byte 0 = the command byte, AcwPacket::closing set), to the same
// command's handler.
//
// Threading: as ZarHost. The ACW layer's pause after received answers blocks the polling thread
// inside poll(), once per poll that completed answers.
#pragma once

#include "Duraridev/Protocol/AcwProtocol.h"
#include "Duraridev/ProtocolHost.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace Duraridev
{

class AcwHost : public ProtocolHost, public std::enable_shared_from_this<AcwHost>
{
  public:
    typedef bool (*PacketHandlerFunc)(void* userData, AcwPacket& packet, std::shared_ptr<AcwHost> host);

    struct AcwPacketHandler {
        PacketHandlerFunc handler = nullptr;
        void* userData = nullptr;
    };

    AcwHost();
    ~AcwHost() override;

    void initForPort(const std::shared_ptr<IPort>& port) override;
    void releasePort() override;

    // 0; -3 without a port, when the port is no longer alive or the interrupt flag is set; -1 when the stack
    // has no ACW layer (the port is then not read).
    virtual int poll(std::uint32_t msec);
    virtual bool routePacket(AcwPacket& packet);

    void addHandler(AcwMsgId mid, PacketHandlerFunc handler, void* userData);
    // Removing the handler of command 2 (the RAM read's task ends) also ends the ACW layer's
    // wait for a RAM read answer.
    void removeHandler(AcwMsgId mid);

    std::shared_ptr<AcwProtocol> getProtocol() const { return mpAcw; }
    // How many answers (the closing copy not counted) the last poll routed.
    std::uint32_t getLastRouted() const { return mLastRouted; }

  private:
    std::shared_ptr<AcwProtocol> mpAcw;
    std::recursive_mutex mHandlerLock;
    std::map<std::uint8_t, AcwPacketHandler> mPacketHandlers;
    std::uint32_t mLastRouted = 0;
};

} // namespace Duraridev
