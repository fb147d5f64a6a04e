#include "Device/DuraridevInitialize.h"

#include "Device/DeviceManager.h"
#include "Device/DiveZar/ACWDevice/ACWDevice.h"
#include "Device/DiveZar/FirstGenVk/FirstGenVk.h"
#include "Device/DiveZar/SecondGenBig/SecondGenBig.h"
#include "Device/DiveZar/VkUpgrade/CompactModels.h"
#include "Device/DiveZar/VkUpgrade/Vk8Device.h"
#include "Device/DiveZar/Zantro/Zantro.h"
#include "Device/FactoryProgrammer/FactoryProgrammer.h"
#include "Device/NspSerializeDevice.h"
#include "Device/Talvo/TalvoDevice.h"
#include "Duraridev/Port/BLE/BleHandles.h"
#include "Duraridev/Registration.h"
#include "Tasks/SerializeDevice.h"

#include <algorithm>
#include <map>

namespace
{
bool duraridevInitialized = false;

// The creator a class registers: its static create(host, cache).
template <class T> DeviceFactory::CreateFunction creator()
{
    return static_cast<DeviceFactory::CreateFunction>(&T::create);
}

std::map<std::string, DeviceFactory::CreateFunction>& providedClasses()
{
    static std::map<std::string, DeviceFactory::CreateFunction> classes;
    return classes;
}
} // namespace

const std::vector<std::string>& deviceClassRegistrationOrder()
{
    static const std::vector<std::string> order = {
        "Corboot",
        "Corbelt",
        "Vk8Device",
        "Vk7mDevice",
        "Vk5eDevice",
        "Vk2eDevice",
        "VeDudu",
        "PindelKrestRental",
        "PindelKrest",
        "Vk2rDevice",
        "TesselKrest",
        "Vk2",
        "Vk5",
        "Vk7",
        "Zantro",
        "Brenth3",
        "ACWDevice",
        "Zunt",
        "Mivor",
        "Ostrel",
        "OstrelDevice_Legacy_1_0",
        "OstrelDevice_Legacy_1_5",
        "OstrelDevice_Legacy_1_8",
        "OstrelDevice_Legacy_2_0",
        "Ranvit",
        "DummyBridge",
        "Talvo",
        "FAP",
    };
    return order;
}

void provideDeviceClass(const std::string& registrationName, DeviceFactory::CreateFunction create)
{
    const auto& order = deviceClassRegistrationOrder();
    if (std::find(order.begin(), order.end(), registrationName) == order.end())
        return;
    providedClasses()[registrationName] = create;
}

// Each layer registers its own: the communication layer its protocol layers and USB drivers
// (Duraridev/Registration.cpp), the device layer below its device classes in the order of
// deviceClassRegistrationOrder(), the device layer's own (DummyBridge, Talvo, FAP) and those the
// family modules provided. The device layer also installs the device that task lists
// serialize against.
void duraridevInitialize()
{
    if (duraridevInitialized)
        return;
    Duraridev::registerProtocolLayers();
    Duraridev::registerUsbDrivers();
    std::map<std::string, DeviceFactory::CreateFunction> classes = providedClasses();
    classes["Vk8Device"] = creator<Vk8Device>();
    classes["Vk7mDevice"] = creator<Vk7mDevice>();
    classes["Vk5eDevice"] = creator<Vk5eDevice>();
    classes["Vk2eDevice"] = creator<Vk2eDevice>();
    classes["VeDudu"] = creator<Vk2eDevice>();
    classes["PindelKrestRental"] = creator<Vk2eDevice>();
    classes["PindelKrest"] = creator<Vk2eDevice>();
    classes["Vk2rDevice"] = creator<Vk2rDevice>();
    classes["TesselKrest"] = creator<Vk5eDevice>();
    classes["Vk2"] = creator<Vk2>();
    classes["Vk5"] = creator<Vk5>();
    classes["Vk7"] = creator<Vk7>();
    classes["Zantro"] = creator<Zantro>();
    classes["Brenth3"] = creator<Brenth3>();
    classes["ACWDevice"] = creator<ACWDevice>();
    classes["DummyBridge"] = creator<DummyBridgeDevice>();
    classes["Talvo"] = creator<TalvoDevice>();
    classes["FAP"] = creator<FactoryProgrammer>();
    for (const std::string& name : deviceClassRegistrationOrder()) {
        const auto it = classes.find(name);
        if (it != classes.end())
            DeviceFactory::appInstance()->addDeviceClass(name, it->second);
    }
    Task::setSerializeDeviceFactory(&NSPSerializeDevice::createForHost);
    // The BLE managers wake the discovery thread when a device comes or goes.
    Duraridev::setBleDeviceEventHandlers([] { DeviceManager::appInstance()->deviceFound(); },
                                         [] { DeviceManager::appInstance()->deviceLost(); });
    duraridevInitialized = true;
}
