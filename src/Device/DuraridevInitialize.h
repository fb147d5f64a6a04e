// Registration of every protocol layer, USB driver and device class by name, once, on the
// thread that starts the library and before the device mapping is loaded.
#pragma once

// Registers in a fixed order and installs the device task lists serialize against
// (Task::setSerializeDeviceFactory); a second call does nothing. No lock: start-up thread only.
void duraridevInitialize();
