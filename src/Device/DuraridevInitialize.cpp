#include "Device/DuraridevInitialize.h"

#include "Device/DeviceFactory.h"
#include "Device/DeviceManager.h"
#include "Device/DiveZar/FirstGenVk/FirstGenVk.h"
#include "Device/DiveZar/SecondGenBig/SecondGenBig.h"
#include "Device/DiveZar/VkUpgrade/CompactModels.h"
#include "Device/DiveZar/VkUpgrade/Vk8Device.h"
#include "Device/DiveZar/Zantro/Zantro.h"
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
    DeviceAdder<Vk8Device>("Vk8Device");
    DeviceAdder<Vk7mDevice>("Vk7mDevice");
    DeviceAdder<Vk5eDevice>("Vk5eDevice");
    DeviceAdder<Vk2eDevice>("Vk2eDevice");
    DeviceAdder<Vk2eDevice>("VeDudu");
    DeviceAdder<Vk2eDevice>("PindelKrestRental");
    DeviceAdder<Vk2eDevice>("PindelKrest");
    DeviceAdder<Vk2rDevice>("Vk2rDevice");
    DeviceAdder<Vk5eDevice>("TesselKrest");
    DeviceAdder<Vk2>("Vk2");
    DeviceAdder<Vk5>("Vk5");
    DeviceAdder<Vk7>("Vk7");
    DeviceAdder<Zantro>("Zantro");
    DeviceAdder<Brenth3>("Brenth3");
    DeviceAdder<DummyBridgeDevice>("DummyBridge");
    DeviceAdder<FactoryProgrammer>("FAP");
    Task::setSerializeDeviceFactory(&NSPSerializeDevice::createForHost);
    // The BLE managers wake the discovery thread when a device comes or goes.
    Duraridev::setBleDeviceEventHandlers([] { DeviceManager::appInstance()->deviceFound(); },
                                         [] { DeviceManager::appInstance()->deviceLost(); });
    duraridevInitialized = true;
}
