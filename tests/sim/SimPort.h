// Ports for simulated devices: an in-process loopback pair and a connected TCP socket.
//
// Both are real Duraridev ports (PortBase), so the host side stacks framings, the NSP layer
// and an NspHost on them exactly as on a USB or network port. SimPort adds what the
// simulator's own loop needs: a wait for incoming data and a way to lose the port on purpose.
#pragma once

#include "Duraridev/IPort.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace Sim
{

class SimPort : public Duraridev::PortBase
{
  public:
    using Duraridev::PortBase::PortBase;

    // Blocks until data may be readable, the port is lost, wake() is called or the time passes.
    virtual void waitForData(std::chrono::milliseconds timeout) = 0;
    // Ends waitForData early.
    virtual void wake() {}
    // Drops the connection: from now on reads and writes fail at both ends.
    virtual void lose() = 0;
    virtual bool isLost() const = 0;
};

struct LoopbackChannel;

// One end of an in-process byte pipe. Whatever one end writes, the other reads, in order and
// without loss, until either end is lost; then both ends fail every read and write (bytes in
// flight are gone, as on an unplugged cable). It supports data eventing: a write calls the
// other end's data-available callback (the NspHost's), so a host on it needs no busy polling.
//
// Threading: read, write, lose and the callback registration may run on any threads at once;
// the callback is called outside the byte lock and never after setDataAvailableCallback(null)
// has returned.
class LoopbackPort : public SimPort
{
  public:
    // Returns {host end, device end}. `type` is what getPortType reports on both ends.
    static std::pair<std::shared_ptr<LoopbackPort>, std::shared_ptr<LoopbackPort>>
    createPair(Duraridev::PortType type = Duraridev::PORT_TYPE_UNKNOWN);

    LoopbackPort(Duraridev::PortType type, std::shared_ptr<LoopbackChannel> channel, int side);

    bool open() override { return !isLost(); }
    bool configure() override { return true; }
    void close() override {}
    bool write(const std::uint8_t* pData, std::uint32_t length, std::uint32_t* pWritten) override;
    bool read(std::uint8_t* pData, std::uint32_t length, std::uint32_t* pRead) override;
    const char* getName() override { return "LoopbackPort"; }
    bool isAlive() override { return !isLost(); }
    bool isDataEventingSupported() override { return true; }
    void setDataAvailableCallback(void (*callback)(void*), void* context) override;

    void waitForData(std::chrono::milliseconds timeout) override;
    void wake() override;
    void lose() override;
    bool isLost() const override;

    // Bytes written by this end that the other end has not read yet.
    std::size_t pendingBytes() const;

  private:
    std::shared_ptr<LoopbackChannel> mChannel;
    int mSide;
};

// A connected TCP socket (the simulator's side of a connection). Reads never block; the socket
// is closed with the port object.
class SocketPort : public SimPort
{
  public:
    // Takes ownership of the connected socket descriptor.
    explicit SocketPort(int fd);
    ~SocketPort() override;

    bool open() override { return !isLost(); }
    bool configure() override { return true; }
    void close() override { lose(); }
    bool write(const std::uint8_t* pData, std::uint32_t length, std::uint32_t* pWritten) override;
    // Takes what has arrived; false at the end of the stream or on an error.
    bool read(std::uint8_t* pData, std::uint32_t length, std::uint32_t* pRead) override;
    const char* getName() override { return "SimSocketPort"; }
    bool isAlive() override { return !isLost(); }

    void waitForData(std::chrono::milliseconds timeout) override;
    void lose() override;
    bool isLost() const override { return mLost; }

  private:
    int mFd;
    std::atomic<bool> mLost{false};
};

} // namespace Sim
