#include "Device/DuraridevInitialize.h"

#include "Device/DeviceFactory.h"
#include "Device/DeviceManager.h"
#include "Device/DiveZar/ACWDevice/ACWDevice.h"
#include "Device/FactoryProgrammer/FactoryProgrammer.h"
#include "Device/NspSerializeDevice.h"
#include "Duraridev/Port/BLE/BleHandles.h"
#include "Duraridev/Registration.h"
#include "Tasks/SerializeDevice.h"

namespace
{
bool duraridevInitialized = false;
}

// Each layer registers its own: the communication layer its protocol layers and USB drivers
// (Duraridev/Registration.cpp), the device layer below its
// device classes, in this order:
//   [Vk8Device ... FAP].
// The device layer also installs the device that task lists serialize against.
void duraridevInitialize()
{
    if (duraridevInitialized)
        return;
    Duraridev::registerProtocolLayers();
    Duraridev::registerUsbDrivers();
    DeviceAdder<ACWDevice>("ACWDevice");
    DeviceAdder<DummyBridgeDevice>("DummyBridge");
    DeviceAdder<FactoryProgrammer>("FAP");
    Task::setSerializeDeviceFactory(&NSPSerializeDevice::createForHost);
    // The BLE managers wake the discovery thread when a device comes or goes.
    Duraridev::setBleDeviceEventHandlers([] { DeviceManager::appInstance()->deviceFound(); },
                                         [] { DeviceManager::appInstance()->deviceLost(); });
    duraridevInitialized = true;
}
