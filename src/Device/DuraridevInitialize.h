// Registration of every protocol layer, USB driver and device class by name, once, on the
// thread that starts the library and before the device mapping is loaded.
#pragma once

#include "Device/DeviceFactory.h"

#include <string>
#include <vector>

// Registers in a fixed order and installs the device task lists serialize against
// (Task::setSerializeDeviceFactory); a second call does nothing. No lock: start-up thread only.
// A device class of a module above this one is registered when its module has handed in its
// creator with provideDeviceClass before the call; the others are skipped, keeping the order.
void duraridevInitialize();

// Hands in the creator of one registration name of the fixed device-class table (a family
// module above the device layer). Start-up thread, before duraridevInitialize; a later
// creator for the same name replaces the earlier one. Names outside the table are ignored.
void provideDeviceClass(const std::string& registrationName, DeviceFactory::CreateFunction create);

// The fixed order of the device-class registration names, whether provided or not.
const std::vector<std::string>& deviceClassRegistrationOrder();
