// The discoverer and creator of one kind of port (serial lines, USB CDC, USB HID, TCP, BLE).
//
// Life: created by the port manager from the device mapping's host names (or by a test) on the
// start-up thread, and kept for the life of the process; ports and port descriptions it made
// must be released before it is destroyed.
//
// Threading: every method runs on the discovery thread (the device manager's worker), one at a
// time; a host takes no lock for them. Ports it makes are then used on other threads (see
// IPort); a host shares nothing with its ports that needs a lock unless it says so.
//
// Failure: no method throws; discovery that fails lists nothing, creation that fails is empty.
#pragma once

#include "Duraridev/IPort.h"
#include "Duraridev/PortInfo.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <memory>

namespace Duraridev
{

class PortHost
{
  public:
    explicit PortHost(PortType type) : mPortType(type) {}
    PortHost(const PortHost&) = delete;
    PortHost& operator=(const PortHost&) = delete;
    virtual ~PortHost() = default;

    // Serves the host's event source, for hosts that have one; the Linux hosts enumerate on
    // every pass instead and do nothing here. The port manager does not call it.
    virtual void poll() {}
    // Appends the descriptions of the ports available now, after what the list already holds;
    // the caller owns them. A description that is equal to one of an earlier pass (PortInfo's
    // operator==) names the same port. Nothing is appended when enumeration fails (logged).
    virtual void getAvailablePorts(PortInfoArray& ports) = 0;
    // A new, unopened port for a description this host listed (the host keeps no owning
    // reference it relies on); empty when the port cannot be made (logged).
    virtual std::shared_ptr<IPort> createPort(const PortInfo* pInfo) = 0;
    // Lets go of a port this host made; the host closes it or leaves that to the last owner.
    // The port may still be referenced elsewhere and must stay safe to use until then.
    virtual void deletePort(std::shared_ptr<IPort> port) = 0;
    // True when the host reports attach and detach events itself; false hosts are enumerated on
    // every discovery pass. No Linux host has events.
    virtual bool isEventingSupported() { return false; }
    // Takes the host's own settings from the device mapping's port entry (a TCP host: address and
    // port to connect to). Start-up thread, before the first pass; unknown keys are ignored.
    virtual void setOptions(const boost::property_tree::ptree& /*options*/) {}

    PortType getType() const { return mPortType; }

  private:
    PortType mPortType;
};

} // namespace Duraridev
