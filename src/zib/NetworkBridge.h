// Devices over TCP: chosen entries of the device mapping redirected to a TCP connection to this
// computer (config_network), and the bridge mode that relays every NSP packet between a real
// device and a test application connected to the front end's own TCP server (config_stasi_bridge,
// then stasi_bridge). Both listen and connect on 127.0.0.1 only.
//
// Threads: the set-ups run on the command's thread before discovery starts. The bridge
// bookkeeping runs on the discovery thread inside the found callback (deviceMutex held); the
// relay, stasiBridgeHandler, runs on the poll thread of the NSP host that received the packet.
// The relay never waits for deviceMutex: the found callback holds it while it installs the
// handlers, which needs the hosts' handler locks that a running relay holds.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <memory>

class NspPacket;
namespace Duraridev
{
class NspHost;
}

int config_network();
int config_stasi_bridge();
// The found callback's bridge bookkeeping (installed as stasi_update_devices_state by
// config_stasi_bridge). Never ends the process: a side that does not speak NSP is reported and
// stasi_bridge returns -1.
void stasiUpdateDevicesState();
bool stasiBridgeHandler(void* user, NspPacket& packet, std::shared_ptr<Duraridev::NspHost> host);
// Waits until Ctrl+C or a failed bridge; prints "Cancelled." for Ctrl+C. Returns -1.
int stasi_bridge();

// The trees the set-ups build (exposed for their golden tests).
boost::property_tree::ptree networkPortRule();
boost::property_tree::ptree nspProtocols();
boost::property_tree::ptree zarProtocols();
boost::property_tree::ptree bridgeEntry();
