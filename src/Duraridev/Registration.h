// The communication layer's own registrations: its protocol layers with the protocol factory
// and its USB drivers with the USB driver factory. duraridevInitialize (in the device layer)
// calls both, once, on the thread that starts the library, before the device mapping is loaded.
#pragma once

#include "Duraridev/IPort.h"

#include <memory>

namespace Duraridev
{

class PortHost;

// Registers every protocol layer in the fixed order below; the factory's lookups take the first
// match, so the order is part of the behaviour. No lock: start-up thread only. Each call
// registers again; duraridevInitialize makes sure it runs once.
void registerProtocolLayers();

// Registers every USB driver in the fixed order below (the order in which their port rules are
// tried). Same conditions as registerProtocolLayers.
void registerUsbDrivers();

// The Bluetooth LE port hosts, for PortManager::createPortHost: a new host for BLE_CENTRAL or
// BLE_PERIPHERAL (empty when the peripheral host cannot be made), empty for any other type.
std::shared_ptr<PortHost> createBlePortHost(PortType type);

} // namespace Duraridev
