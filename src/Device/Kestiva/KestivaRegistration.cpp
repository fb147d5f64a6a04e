#include "Device/Kestiva/KestivaRegistration.h"

#include "Device/DuraridevInitialize.h"
#include "Device/Kestiva/Mivor/MivorDevice.h"
#include "Device/Kestiva/Zunt/ZuntDevice.h"

void provideKestivaDeviceClasses()
{
    const DeviceFactory::CreateFunction mivor = &MivorDevice::create;
    for (const char* name : {"Corboot", "Corbelt", "Mivor"})
        provideDeviceClass(name, mivor);
    provideDeviceClass("Zunt", static_cast<DeviceFactory::CreateFunction>(&ZuntDevice::create));
}
