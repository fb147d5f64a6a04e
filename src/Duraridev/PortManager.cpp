/*
 * Keeps the registered hosts and one record per opened port, which pairs the port with the
 * description it was opened from. A pass gathers descriptions from all hosts and uses hasPortInfo
 * to split them into new ones and ones that match an open record. It then reports and closes the
 * records that none of the latter match, and opens the new descriptions through the host of their
 * type. Closing goes through closePort, which drops the record before handing the port to its
 * host. Records are compared through the stored description's virtual compare, so each description
 * type decides what counts as the same port.
 */
#include "Duraridev/PortManager.h"

#include "Common/Exceptions.h"
#include "Common/debug.h"
#include "Duraridev/Port/NetworkPort.h"
#include "Duraridev/Port/NetworkPortHost.h"
#include "Duraridev/Port/SerialPortHost.h"
#include "Duraridev/Port/UsbPort.h"
#include "Duraridev/Port/UsbPortHost.h"
#include "Duraridev/Registration.h"

#include <algorithm>

#include <cerrno>
#include <sys/socket.h>

namespace Duraridev
{

namespace
{

// True when the peer of a TCP port has closed the connection. The client host keeps listing a
// connection whose peer went away (its socket stays open), so without this test the device on
// it would never be reported lost. A peek without waiting, on the descriptor itself: the
// socket's blocking mode, which the protocol host's poll thread relies on, is not touched.
bool isNetworkPeerGone(IPort* port)
{
    // A port that is not a NetworkPort is never judged gone by this test.
    auto* network = dynamic_cast<NetworkPort*>(port);
    if (!network)
        return false;
    if (!network->socket().is_open())
        return true;
    std::uint8_t byte = 0;
    // MSG_PEEK leaves the byte in the socket for the protocol host to read, and MSG_DONTWAIT makes
    // only this one call non-blocking.
    const ssize_t n = ::recv(network->socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0)
        return false;
    // No data yet, or an interrupted call, means the peer is still there; the next pass tests
    // again.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return false;
    return true; // 0: end of stream; any other error: the connection is unusable
}

} // namespace

PortManager::~PortManager()
{
    // Reset reports every still-open port through the lost callback, so that callback and its
    // context must still be valid when the singleton is destroyed.
    reset();
}

PortType PortManager::portHostNameToType(const std::string& name)
{
    static const struct {
        const char* name;
        PortType type;
    } kNames[] = {
        {"SERIAL", PORT_TYPE_SERIAL},
        {"CDC", PORT_TYPE_USB_CDC},
        {"HID", PORT_TYPE_USB_HID},
        {"NETWORK", PORT_TYPE_NETWORK},
        {"NETWORK_SERVER", PORT_TYPE_NETWORK_SERVER},
        {"PROXY", PORT_TYPE_PROXY},
        {"BLE_CENTRAL", PORT_TYPE_BLE_CENTRAL},
        {"BLE_PERIPHERAL", PORT_TYPE_BLE_PERIPHERAL},
    };
    // A case-sensitive linear scan, so "hid" or " HID" gives PORT_TYPE_UNKNOWN.
    for (const auto& entry : kNames)
        if (name == entry.name)
            return entry.type;
    return PORT_TYPE_UNKNOWN;
}

std::shared_ptr<PortHost> PortManager::createPortHost(PortType type)
{
    switch (type) {
    case PORT_TYPE_SERIAL:
        return std::make_shared<SerialPortHost>();
    case PORT_TYPE_USB_CDC:
        return std::make_shared<UsbCdcHost>();
    case PORT_TYPE_USB_HID:
        // The result of create is converted to a shared host; an empty result registers nothing,
        // because addPortHost drops empty hosts.
        return std::shared_ptr<PortHost>(UsbHidHost::create());
    case PORT_TYPE_NETWORK:
        return std::make_shared<NetworkPortHost>();
    case PORT_TYPE_NETWORK_SERVER:
        return std::make_shared<NetworkServerPortHost>();
    case PORT_TYPE_BLE_CENTRAL:
    case PORT_TYPE_BLE_PERIPHERAL:
        return createBlePortHost(type);
    default:
        // PROXY has no host.
        return nullptr;
    }
}

void PortManager::addPortHost(PortType type)
{
    // The trace fires only for kind 0 or a kind already registered; a kind that createPortHost
    // cannot make, such as PROXY, returns here silently through the empty-host overload.
    if (type != PORT_TYPE_UNKNOWN && !getPortHost(type)) {
        addPortHost(createPortHost(type));
        return;
    }
    DBG_TRACE("PortManager::addPortHost: No port host for type %d", static_cast<int>(type));
}

void PortManager::addPortHost(const std::string& name)
{
    DBG_TRACE("addPortHost() name: %s", name.c_str());
    addPortHost(portHostNameToType(name));
}

void PortManager::addPortHost(std::shared_ptr<PortHost> host)
{
    if (host)
        mPortHosts.push_back(std::move(host));
}

// The first registered host of the kind wins; a duplicate added through the shared_ptr overload is
// never found here, so openPort and closePort never use it.
std::shared_ptr<PortHost> PortManager::getPortHost(PortType type) const
{
    for (const auto& host : mPortHosts)
        if (host->getType() == type)
            return host;
    return nullptr;
}

std::shared_ptr<PortHost> PortManager::getPortHost(const std::string& name) const
{
    return getPortHost(portHostNameToType(name));
}

void PortManager::removePortHost(const std::shared_ptr<PortHost>& host)
{
    // Matched by pointer identity. Removing a host leaves its open ports in place; closing one of
    // them later finds no host and closes the port directly.
    const auto it = std::find(mPortHosts.begin(), mPortHosts.end(), host);
    if (it != mPortHosts.end())
        mPortHosts.erase(it);
}

void PortManager::removePortHost(PortType type)
{
    // Removes only the first host of the kind.
    const auto it = std::find_if(mPortHosts.begin(), mPortHosts.end(),
                                 [type](const std::shared_ptr<PortHost>& h) { return h->getType() == type; });
    if (it != mPortHosts.end())
        mPortHosts.erase(it);
}

std::vector<std::shared_ptr<IPort>> PortManager::getNewPortsAndCleanup()
{
    DBG_TRACE("PortManager::performPortDiscoveryAndCleanup() called.");
    // Descriptions are gathered once, and every split below works on this same snapshot.
    const PortInfoArray available = getAvailablePorts();
    const PortInfoArray discovered = filterDiscoveredPorts(available);
    const PortInfoArray existing = filterExistingPorts(available);
    // Open records that no listed description matches are reported lost and closed before any new
    // port is opened.
    closePorts(filterRemovedPorts(existing));

    std::vector<std::shared_ptr<IPort>> result;
    // A description that fails to open leaves no record, so the next pass finds it new again and
    // retries it.
    for (const auto& info : discovered) {
        std::shared_ptr<IPort> port = openPort(info);
        if (port) {
            DBG_TRACE("PortManager: discovered port of type %s", IPort::getPortTypeName(info->getPortType()));
            result.push_back(std::move(port));
        } else {
            DBG_TRACE("PortManager openPort() failed");
        }
    }
    return result;
}

PortInfoArray PortManager::getAvailablePorts()
{
    DBG_TRACE("PortManager::getAvailablePorts() called.");
    PortInfoArray ports;
    for (const auto& host : mPortHosts)
        host->getAvailablePorts(ports);
    // The matcher runs on every description, including ones equal to an open record; those are not
    // stored, so an open record keeps the rule matched when it was opened. A rejected description
    // is left as the host made it.
    for (const auto& info : ports) {
        std::shared_ptr<MatchPort> matched;
        if (info && mPortMatcher && mPortMatcher(info, matched))
            info->setMatchedPort(matched);
    }
    return ports;
}

bool PortManager::hasPortInfo(const std::shared_ptr<PortInfo>& info) const
{
    // Runs once per description per pass, so a pass makes open records times available
    // descriptions comparisons; the open record's compare decides, with the new description as
    // argument.
    for (const auto& open : mOpenPorts)
        if (open->info && *open->info == *info)
            return true;
    return false;
}

PortInfoArray PortManager::filterDiscoveredPorts(const PortInfoArray& available) const
{
    PortInfoArray result;
    for (const auto& info : available)
        if (info && !hasPortInfo(info))
            result.push_back(info);
    return result;
}

PortInfoArray PortManager::filterExistingPorts(const PortInfoArray& available) const
{
    PortInfoArray result;
    for (const auto& info : available)
        if (info && hasPortInfo(info))
            result.push_back(info);
    return result;
}

std::vector<std::shared_ptr<IPort>> PortManager::filterRemovedPorts(const PortInfoArray& known) const
{
    std::vector<std::shared_ptr<IPort>> lost;
    for (const auto& open : mOpenPorts) {
        const bool present =
            std::any_of(known.begin(), known.end(), [&](const std::shared_ptr<PortInfo>& info) {
                // A record without a description never counts as present.
                return open->info && open->info->compare(info.get());
            });
        const PortType type = open->port->getPortType();
        // The peer test applies only to TCP ports that their host still lists; an unlisted TCP
        // port is lost anyway by the branch below.
        if (present) {
            if ((type == PORT_TYPE_NETWORK || type == PORT_TYPE_NETWORK_SERVER) &&
                isNetworkPeerGone(open->port.get()))
                lost.push_back(open->port);
            continue;
        }
        const PortType portType = open->port->getPortType();
        // An unlisted BLE port stays open while isAlive holds and keeps its record, so a later
        // listing matches that record and does not open the port twice.
        if (portType == PORT_TYPE_BLE_CENTRAL || portType == PORT_TYPE_BLE_PERIPHERAL) {
            if (!open->port->isAlive())
                lost.push_back(open->port);
        } else {
            lost.push_back(open->port);
        }
    }
    return lost;
}

void PortManager::callLostPortCallback(const std::shared_ptr<IPort>& port)
{
    if (mPortLostCallback)
        mPortLostCallback(port, mPortLostCallbackData);
}

void PortManager::closePorts(const std::vector<std::shared_ptr<IPort>>& ports)
{
    for (const auto& port : ports) {
        // The callback runs before closing, while the port is still open and still in the records.
        callLostPortCallback(port);
        closePort(port);
    }
}

std::shared_ptr<IPort> PortManager::openPort(const std::shared_ptr<PortInfo>& info)
{
    DBG_TRACE("PortManager:openPort() called");
    // The port is created by the first registered host of the description's type.
    std::shared_ptr<PortHost> host = getPortHost(info->getPortType());
    VERMILA_ASSERT_MSG(host, "PortManager:openPort: Cannot find porthost for port type");
    // Checked again after the assertion, so a missing host only makes this return empty.
    if (!host)
        return nullptr;
    std::shared_ptr<IPort> port = host->createPort(info.get());
    if (!port) {
        DBG_ERROR("Could not create port");
        return nullptr;
    }
    DBG_TRACE("PortManager:openPort created %p", static_cast<void*>(port.get()));
    // A port that fails to open or configure gets no record and is returned empty, like one that
    // could not be created.
    if (!port->open()) {
        DBG_TRACE("PortManager:openPort cannot open %p, skipping", static_cast<void*>(port.get()));
        return nullptr;
    }
    if (!port->configure()) {
        DBG_TRACE("PortManager:port %p configure failed", static_cast<void*>(port.get()));
        return nullptr;
    }
    // The dynamic_cast lets a CDC or HID port of another class through without logging any
    // identity.
    if (port->getPortType() == PORT_TYPE_USB_CDC || port->getPortType() == PORT_TYPE_USB_HID) {
        if (auto* usb = dynamic_cast<UsbPort*>(port.get())) {
            DBG_INFO("Vendor name: %s", usb->getVendorName().c_str());
            DBG_INFO("Product name: %s", usb->getProductName().c_str());
            DBG_INFO("Serial: %s", usb->getSerialNumber().c_str());
            DBG_DEBUG("VID: 0x%04x", static_cast<unsigned>(usb->getVID()));
            DBG_DEBUG("PID: 0x%04x", static_cast<unsigned>(usb->getPID()));
        }
    }
    DBG_TRACE("PortManager:openPort returning %p", static_cast<void*>(port.get()));
    // The record keeps the description with its matched rule; later passes compare new
    // descriptions against it.
    auto record = std::make_shared<OpenPort>();
    record->info = info;
    record->port = port;
    mOpenPorts.push_back(std::move(record));
    return port;
}

void PortManager::removeOpenPort(const std::shared_ptr<IPort>& port)
{
    // Records are found by port pointer identity.
    const auto it = std::find_if(mOpenPorts.begin(), mOpenPorts.end(),
                                 [&](const std::shared_ptr<OpenPort>& open) { return open->port == port; });
    if (it == mOpenPorts.end()) {
        VERMILA_ASSERT_MSG(FALSE, "removeOpenPort: port not found");
        return;
    }
    mOpenPorts.erase(it);
}

void PortManager::closePort(const std::shared_ptr<IPort>& port)
{
    if (!port)
        return;
    // The host is chosen by the port's own type, not by its description's type.
    std::shared_ptr<PortHost> host = getPortHost(port->getPortType());
    VERMILA_ASSERT(host);
    DBG_TRACE("PortManager: Closing port %p", static_cast<void*>(port.get()));
    removeOpenPort(port);
    if (host)
        host->deletePort(port);
    else
        port->close(); // no host to hand it to: close it here rather than leave it open
}

void PortManager::closePort(IPort* port)
{
    for (const auto& open : mOpenPorts) {
        if (open->port.get() == port) {
            // Copied before closing: removeOpenPort erases the record this loop reads, so the copy
            // keeps the port alive and the loop must return at once.
            std::shared_ptr<IPort> shared = open->port;
            closePort(shared);
            return;
        }
    }
}

void PortManager::setPortLostCallback(PortLostCallback callback, void* context)
{
    // Holds a single callback; a later call replaces both the callback and its context.
    mPortLostCallback = callback;
    mPortLostCallbackData = context;
}

void PortManager::setPortMatcher(PortMatcher matcher)
{
    mPortMatcher = std::move(matcher);
}

bool PortManager::isEventingSupported() const
{
    for (const auto& host : mPortHosts)
        if (!host->isEventingSupported())
            return false;
    return true;
}

void PortManager::closeAllPorts()
{
    // Snapshot first, because closePort erases from mOpenPorts and would invalidate a loop over
    // it.
    std::vector<std::shared_ptr<IPort>> ports;
    for (const auto& open : mOpenPorts)
        ports.push_back(open->port);
    for (const auto& port : ports) {
        callLostPortCallback(port);
        closePort(port);
    }
    VERMILA_ASSERT_MSG(mOpenPorts.size() == 0, "PortManager::closeAllPorts. Failed to close all ports.");
}

void PortManager::reset()
{
    // Ports are closed while their hosts are still registered, so each one goes to its host's
    // deletePort; the callback is cleared only after it has reported them.
    closeAllPorts();
    mPortHosts.clear();
    mPortLostCallback = nullptr;
    mPortLostCallbackData = nullptr;
}

} // namespace Duraridev
