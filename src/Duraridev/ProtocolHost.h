// The base of the NSP, ZAR and ACW protocol hosts: the port at the bottom of the stack and the
// connection time-out.
//
// Threading: the connection timer is restarted on a host's poll thread and read on device
// threads; its start is one atomic value.
#pragma once

#include "Duraridev/IPort.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace Duraridev
{

class ProtocolHost
{
  public:
    ProtocolHost();
    ProtocolHost(const ProtocolHost&) = delete;
    ProtocolHost& operator=(const ProtocolHost&) = delete;
    virtual ~ProtocolHost() = default;

    virtual void initForPort(const std::shared_ptr<IPort>& port) { mpPort = port; }
    virtual void releasePort() { mpPort.reset(); }

    IPort* getPort() const { return mpPort.get(); }

    // True once the host has seen its port go away while it held it (a host without a reading
    // thread of its own never sees it: false). Such a host still holds the port until
    // releasePort, which also joins what the host runs on it. Any thread.
    virtual bool isPortLost() const { return false; }

    // A flag owned by the caller (it must outlive its use here; null removes it). While it is
    // set, a task's wait on this host ends at once as after a loss of the port. The device
    // matcher sets one on the hosts it is trying, so that a stop of the discovery never waits
    // for the time-outs of a silent or misbehaving device. Any thread.
    void setInterruptFlag(const std::atomic<bool>* flag) { mpInterruptFlag = flag; }
    bool interrupted() const
    {
        const std::atomic<bool>* flag = mpInterruptFlag;
        return flag && flag->load();
    }

    // Milliseconds without traffic after which the connection counts as timed out.
    void setConnectionTimeout(std::uint32_t milliseconds) { mConnectionTimeout = milliseconds; }
    std::uint32_t getConnectionTimeout() const { return mConnectionTimeout; }
    // Restarts the connection timer.
    void resetConnectionTimeout();
    // True once the time since the last restart reaches the time-out.
    bool isConnectionTimeout() const;

    static constexpr std::uint32_t kDefaultConnectionTimeout = 60000;

  protected:
    std::shared_ptr<IPort> mpPort;

  private:
    // Start of the connection timer, milliseconds on the steady clock.
    std::atomic<std::int64_t> mTimerStart;
    std::atomic<std::uint32_t> mConnectionTimeout{kDefaultConnectionTimeout};
    std::atomic<const std::atomic<bool>*> mpInterruptFlag{nullptr};
};

} // namespace Duraridev
