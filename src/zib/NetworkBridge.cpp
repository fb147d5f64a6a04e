/*
 * Redirects devices to TCP on this computer and relays NSP traffic between a real device and a
 * test application. config_network rewrites the port and protocols of the device matches chosen by
 * the network options. config_stasi_bridge registers a bridge device behind the front end's own
 * TCP server and installs the found-callback bookkeeping. That bookkeeping pairs the first real
 * device with the first bridge device and points each NSP host's fallback handler at the other
 * side; stasiBridgeHandler forwards each packet. The pair lives in s_pEndDevice/s_pStasiEndDevice
 * under deviceMutex and is mirrored in s_real/s_app; stasi_bridge waits on the main thread until
 * Ctrl+C or s_bridgeFailed.
 */
#include "zib/NetworkBridge.h"

#include "zib/DeviceWait.h"
#include "zib/Options.h"

#include "Common/debug.h"
#include "Device/DeviceFactory.h"
#include "Device/Matcher/DeviceMatcher.h"
#include "Device/Matcher/MatchDescription.h"
#include "Device/NspEndDevice.h"
#include "Duraridev/PortHost.h"
#include "Duraridev/PortManager.h"
#include "Duraridev/Protocol/NspHost.h"
#include "Duraridev/Protocol/NspPacket.h"
#include "Duraridev/Protocol/NspProtocol.h"
#include "Duraridev/Protocol/ProtocolBase.h"

#include <boost/property_tree/ptree.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <thread>

namespace pt = boost::property_tree;

namespace
{

// Written as the "tcpaddress" and "tcpport" options of the NETWORK port host for every chosen
// match.
constexpr const char* kLocalAddress = "127.0.0.1";
constexpr int kNetworkPort = 7074;

// Set on the discovery thread when a side cannot be bridged; stasi_bridge ends on it.
std::atomic<bool> s_bridgeFailed{false};

// The two sides as the bookkeeping last connected them, for the relay, which must not take
// deviceMutex while the found callback may hold it. Guarded by s_sidesMutex.
std::mutex s_sidesMutex;
std::shared_ptr<EndDevice> s_real;
std::shared_ptr<EndDevice> s_app;

// One `<protocol type="...">` node; the protocol lists are built from these.
pt::ptree protocol(const char* type)
{
    pt::ptree p;
    p.put("<xmlattr>.type", type);
    return p;
}

// Null for a null device, a device that is not an NspEndDevice, or one with no host.
std::shared_ptr<Duraridev::NspHost> nspHostOf(const std::shared_ptr<EndDevice>& device)
{
    const auto nsp = std::dynamic_pointer_cast<NspEndDevice>(device);
    return nsp ? nsp->getHost() : nullptr;
}

} // namespace

// Shape: `<port
// type="NETWORK"><match><type>network</type></match><driver>network</driver></port>`, wrapped so
// that callers can either register the whole rule or take its "port" child.
pt::ptree networkPortRule()
{
    pt::ptree port;
    port.put("<xmlattr>.type", "NETWORK");
    port.put("match.type", "network");
    port.put("driver", "network");
    pt::ptree rule;
    rule.add_child("port", port);
    return rule;
}

// The two entries keep this order, SerialFrame first and then NSP.
pt::ptree nspProtocols()
{
    pt::ptree protocols;
    protocols.add_child("protocol", protocol("SerialFrame"));
    protocols.add_child("protocol", protocol("NSP"));
    return protocols;
}

pt::ptree zarProtocols()
{
    pt::ptree protocols;
    protocols.add_child("protocol", protocol("ZAR"));
    return protocols;
}

// The bridge device's mapping entry: a NETWORK_SERVER port, an NspHost matched to "DummyBridge"
// and the NSP protocol list.
pt::ptree bridgeEntry()
{
    pt::ptree device;
    device.put("<xmlattr>.name", "Tuvaro Dummy Bridge");
    device.put("<xmlattr>.type", "DummyBridge");
    pt::ptree port;
    port.put("<xmlattr>.type", "NETWORK_SERVER");
    port.put("driver", "network_server");
    port.put("match.type", "network_server");
    device.add_child("port", port);
    pt::ptree host;
    host.put("<xmlattr>.type", "NspHost");
    host.put("match.device", "DummyBridge");
    device.add_child("host", host);
    device.add_child("protocols", nspProtocols());
    pt::ptree entry;
    entry.add_child("device", device);
    return entry;
}

int config_network()
{
    auto* ports = Duraridev::PortManager::appInstance();
    // The NETWORK host is registered and its port match created before the matches are rewritten;
    // getPortHost below depends on that registration.
    ports->addPortHost("NETWORK");
    pt::ptree rule = networkPortRule();
    auto* matcher = DeviceMatcher::appInstance();
    matcher->createPortMatch(rule);

    int chosen = 0;
    int position = 0;
    for (const auto& match : matcher->getDeviceMatches()) {
        // The position is counted for every match before any filter, so --simu compares against
        // the zero-based place in the whole list; the first match is 0.
        const int index = position++;
        if (!networkDeviceName.empty() && networkDeviceName != match->getDeviceName())
            continue;
        if (!networkDeviceType.empty() && networkDeviceType != match->getDeviceClass())
            continue;
        // Each filter applies only when its option was given: an empty name or type, or an index
        // of -1, lets every match through.
        if (networkDeviceIndex != -1 && networkDeviceIndex != index)
            continue;
        ++chosen;
        pt::ptree& entry = match->getDeviceBlock();
        // A ZarHost entry gets the ZAR protocol; every other host gets SerialFrame and NSP.
        const bool zar = entry.get<std::string>("host.<xmlattr>.type", "") == "ZarHost";
        // erase removes every "port" child, so the entry ends with exactly the one network port.
        entry.erase("port");
        entry.add_child("port", networkPortRule().get_child("port"));
        entry.erase("protocols");
        entry.add_child("protocols", zar ? zarProtocols() : nspProtocols());
        // The same options are set once per chosen match; when the host is missing the entry is
        // still rewritten and counted.
        if (auto host = ports->getPortHost(Duraridev::PORT_TYPE_NETWORK)) {
            pt::ptree options;
            options.put("tcpaddress", kLocalAddress);
            options.put("tcpport", kNetworkPort);
            host->setOptions(options);
        }
    }
    // No match gives -1. Several matches still give 0, with a warning, and all of them are
    // rewritten.
    if (chosen == 0) {
        if (!quiet)
            std::cout << std::endl
                      << "Network configuration failed: did not found matching devices." << std::endl;
        return -1;
    }
    if (!quiet) {
        if (chosen == 1)
            std::cout << "Network connection configured." << std::endl;
        else
            std::cout << std::endl
                      << "WARNING: found multiple matching devices in Devices.xml for network connection."
                      << std::endl
                      << std::endl;
    }
    return 0;
}

int config_stasi_bridge()
{
    Duraridev::PortManager::appInstance()->addPortHost("NETWORK_SERVER");
    pt::ptree entry = bridgeEntry();
    pt::ptree serverRule;
    // The server port match is made from the same port node that the registered device entry
    // carries.
    serverRule.add_child("port", entry.get_child("device.port"));
    auto* matcher = DeviceMatcher::appInstance();
    matcher->createPortMatch(serverRule);
    const std::string name = entry.get<std::string>("device.<xmlattr>.name");
    const std::string className = entry.get<std::string>("device.<xmlattr>.type");
    pt::ptree hostMatch;
    hostMatch.put("device", "DummyBridge");
    auto rule =
        std::make_shared<Duraridev::MatchDevice>(name, className, entry.get_child("device"), hostMatch);
    // The rule is registered with the device factory and appended to the matcher's list, both
    // under the bridge entry's name and type.
    DeviceFactory::appInstance()->addDeviceMatch(name, className, rule);
    matcher->getDeviceMatches().push_back(rule);
    // The flag is cleared before the callback is installed, so an earlier failure does not end a
    // new wait at once.
    s_bridgeFailed = false;
    stasi_update_devices_state = &stasiUpdateDevicesState;
    return 0;
}

// Drains the found queue. A "DummyBridgeDevice" is the app side and any other class the real side;
// only the first of each is kept and later ones are popped and dropped. Once both sides are set,
// the return below leaves any remaining queue entries for the next call, and each later call that
// pops a device installs the handlers again.
void stasiUpdateDevicesState()
{
    while (!mFoundDevices.empty()) {
        std::shared_ptr<EndDevice> device = mFoundDevices.front();
        mFoundDevices.pop_front();
        if (device->getClassName() == "DummyBridgeDevice") {
            if (!s_pStasiEndDevice) {
                if (!quiet)
                    std::cout << "Test application connected." << std::endl;
                s_pStasiEndDevice = device;
            }
        } else if (!s_pEndDevice) {
            if (!quiet)
                std::cout << "Device connected." << std::endl;
            s_pEndDevice = device;
        }
        // Until both sides are known there is nothing to bridge, so the loop goes on to the next
        // found device.
        if (!s_pEndDevice || !s_pStasiEndDevice)
            continue;
        const auto realHost = nspHostOf(s_pEndDevice);
        const auto appHost = nspHostOf(s_pStasiEndDevice);
        if (s_pEndDevice->getProtocol() != Duraridev::PROTOCOL_TYPE_NSP ||
            s_pStasiEndDevice->getProtocol() != Duraridev::PROTOCOL_TYPE_NSP || !realHost || !appHost) {
            if (!quiet)
                std::cout << "ERROR: only NSP devices are supported in stasi bridge mode" << std::endl;
            // The process ends from the main thread (stasi_bridge): exiting here would run the
            // exit handlers on the discovery thread, which they join.
            s_bridgeFailed = true;
            return;
        }
        {
            // The mirror is filled before either handler is installed, so a relay that cannot take
            // deviceMutex already finds both sides.
            std::lock_guard<std::mutex> lock(s_sidesMutex);
            s_real = s_pEndDevice;
            s_app = s_pStasiEndDevice;
        }
        // Each host's handler gets the other side as `user`: packets from the real device go to
        // the app, and packets from the app go to the real device.
        realHost->setFallbackHandler(&stasiBridgeHandler, s_pStasiEndDevice.get());
        appHost->setFallbackHandler(&stasiBridgeHandler, s_pEndDevice.get());
        if (!quiet)
            std::cout << "Bridge connected: " << std::flush;
        return;
    }
}

bool stasiBridgeHandler(void* user, NspPacket& packet, std::shared_ptr<Duraridev::NspHost> host)
{
    // The other side, held while it is used. The found callback may hold deviceMutex while it
    // installs handlers (which waits for this host's handler lock), so deviceMutex is only
    // tried: when it is busy, the sides the bookkeeping connected last stand in for it.
    std::shared_ptr<EndDevice> real, app;
    {
        std::unique_lock<std::mutex> devices(deviceMutex, std::try_to_lock);
        if (devices.owns_lock()) {
            real = s_pEndDevice;
            app = s_pStasiEndDevice;
        } else {
            std::lock_guard<std::mutex> lock(s_sidesMutex);
            real = s_real;
            app = s_app;
        }
    }
    // `user` names the destination and must still equal one of the current sides; a null `user` or
    // a side that was replaced relays nothing.
    std::shared_ptr<EndDevice> other;
    if (user && user == real.get())
        other = real;
    else if (user && user == app.get())
        other = app;
    if (!other) {
        DBG_TRACE("stasiBridgeHandler: bridge not built, cannot relay message");
        return false;
    }
    DBG_TRACE("stasiBridgeHandler: received %d bytes for %s", static_cast<int>(packet.getDataSize()),
              other->getClassName().c_str());
    const auto otherHost = nspHostOf(other);
    const auto nsp = otherHost ? otherHost->getProtocol() : nullptr;
    if (!nsp) {
        DBG_ERROR("stasiBridgeHandler: %s has no NSP layer, message dropped", other->getClassName().c_str());
        return false;
    }
    // When a query is acknowledged, its connection id is given to the receiving host, when one is
    // passed, and to the destination host, so both links use the same id.
    if (packet.getId() == NSP_MSG_ID_QUERY && packet.hasFlag(NSP_FLAG_ACK)) {
        if (host)
            host->setConnectionId(packet.getConnectionId());
        otherHost->setConnectionId(packet.getConnectionId());
    }
    // The packet is sent unchanged through the destination's NSP layer; any non-zero result counts
    // as a failed relay.
    if (nsp->transmitRawPacket(&packet) != 0) {
        DBG_ERROR("stasiBridgeHandler: relaying message %u/%u to %s failed",
                  static_cast<unsigned>(packet.getId()), static_cast<unsigned>(packet.getSubId()),
                  other->getClassName().c_str());
        return false;
    }
    if (!quiet)
        std::cout << (other == real ? "\\" : "/") << std::flush;
    return true;
}

int stasi_bridge()
{
    if (!quiet)
        std::cout << "Waiting for device and test application... " << std::endl;
    // userCancel is installed for SIGINT, and the loop polls the cancel flag and s_bridgeFailed
    // every 100 ms.
    std::signal(SIGINT, &userCancel);
    while (!userCancelled && !s_bridgeFailed)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (userCancelled && !quiet)
        std::cout << "Cancelled." << std::endl;
    // The bridge has no successful end: both Ctrl+C and a failed side return -1.
    return -1;
}
