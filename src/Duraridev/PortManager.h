// The process-wide registry of port hosts and of the ports opened through them, and the
// discovery pass that the device manager's worker runs once per loop.
//
// A pass asks every host, in registration order, for the ports it sees; the port matcher (the
// device mapping's port rules, installed by the device matcher) attaches its rule to each
// description; open ports no host lists any more are reported through the port-lost callback
// and then closed (a BLE port only once it is no longer alive); new descriptions are opened and
// configured and returned. A port that fails to open has no record and is tried again in the
// next pass. A TCP port whose peer has closed the connection counts as lost even while its
// host still lists it (the connection is then closed for good, never reconnected).
//
// Threading: no lock. Hosts named in the device mapping are added on the start-up thread before
// discovery starts; the discovery thread runs the passes, closePort and isEventingSupported;
// reset runs after the discovery thread has stopped. The port-lost callback runs on the thread
// that runs the pass or reset, while the manager holds nothing.
#pragma once

#include "Common/Singleton.h"
#include "Duraridev/IPort.h"
#include "Duraridev/PortHost.h"
#include "Duraridev/PortInfo.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Duraridev
{

class PortManager : public Util::Singleton<PortManager>
{
  public:
    typedef void (*PortLostCallback)(const std::shared_ptr<IPort>& port, void* context);
    // Asked for each available description; true (with the accepting rule in `matched`) when a
    // port rule of the device mapping accepts it. The device matcher installs it, so this layer
    // needs nothing of the device model.
    using PortMatcher =
        std::function<bool(const std::shared_ptr<PortInfo>& port, std::shared_ptr<MatchPort>& matched)>;

    struct OpenPort {
        std::shared_ptr<PortInfo> info;
        std::shared_ptr<IPort> port;
    };

    ~PortManager() override;

    // "SERIAL" 1, "CDC" 2, "HID" 3, "NETWORK" 4, "NETWORK_SERVER" 5, "PROXY" 6, "BLE_CENTRAL" 7,
    // "BLE_PERIPHERAL" 8, anything else 0; compared exactly.
    static PortType portHostNameToType(const std::string& name);
    // A new host of that kind, not registered; empty for PROXY, unknown kinds and the BLE
    // kinds this platform lacks.
    std::shared_ptr<PortHost> createPortHost(PortType type);
    // Registers a new host of the kind unless the kind is 0 or already has a host.
    void addPortHost(PortType type);
    void addPortHost(const std::string& name);
    // Appends the host (empty ignored), without checking for a host of the same kind.
    void addPortHost(std::shared_ptr<PortHost> host);
    std::shared_ptr<PortHost> getPortHost(PortType type) const;
    std::shared_ptr<PortHost> getPortHost(const std::string& name) const;
    void removePortHost(const std::shared_ptr<PortHost>& host);
    void removePortHost(PortType type);

    // One discovery pass; returns the ports opened in it, in the order the hosts listed them.
    // A host's exception leaves the pass before anything is closed or opened.
    std::vector<std::shared_ptr<IPort>> getNewPortsAndCleanup();

    void closePort(const std::shared_ptr<IPort>& port);
    // The open port at that address; nothing when there is none.
    void closePort(IPort* port);

    void setPortLostCallback(PortLostCallback callback, void* context);
    void setPortMatcher(PortMatcher matcher);
    // True when every registered host supports eventing (also with no host).
    bool isEventingSupported() const;
    // Reports every open port lost and closes it, drops all hosts and clears the callback.
    void reset();

    const std::vector<std::shared_ptr<PortHost>>& getPortHosts() const { return mPortHosts; }
    const std::vector<std::shared_ptr<OpenPort>>& getOpenPorts() const { return mOpenPorts; }

  private:
    PortInfoArray getAvailablePorts();
    PortInfoArray filterDiscoveredPorts(const PortInfoArray& available) const;
    PortInfoArray filterExistingPorts(const PortInfoArray& available) const;
    std::vector<std::shared_ptr<IPort>> filterRemovedPorts(const PortInfoArray& known) const;
    bool hasPortInfo(const std::shared_ptr<PortInfo>& info) const;
    void closePorts(const std::vector<std::shared_ptr<IPort>>& ports);
    void callLostPortCallback(const std::shared_ptr<IPort>& port);
    std::shared_ptr<IPort> openPort(const std::shared_ptr<PortInfo>& info);
    void removeOpenPort(const std::shared_ptr<IPort>& port);
    void closeAllPorts();

    std::vector<std::shared_ptr<PortHost>> mPortHosts;
    std::vector<std::shared_ptr<OpenPort>> mOpenPorts;
    PortLostCallback mPortLostCallback = nullptr;
    void* mPortLostCallbackData = nullptr;
    PortMatcher mPortMatcher;
};

} // namespace Duraridev
