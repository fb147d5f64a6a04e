/*
 * Registers each watch device class name with the factory function that builds it. Three names
 * share the one Mivor creator, and each Ostrel legacy version gets its own class.
 */
#include "Device/Kestiva/KestivaRegistration.h"

#include "Device/DuraridevInitialize.h"
#include "Device/Kestiva/Mivor/MivorDevice.h"
#include "Device/Kestiva/Ostrel/OstrelLegacyDevices.h"
#include "Device/Kestiva/Ostrel/RanvitDevice.h"

namespace
{
// Casting to CreateFunction picks the overload of T::create whose signature matches that type.
// Classes with more than one create can therefore be registered through this helper.
template <class T> DeviceFactory::CreateFunction kestivaCreator()
{
    return static_cast<DeviceFactory::CreateFunction>(&T::create);
}
} // namespace
#include "Device/Kestiva/Zunt/ZuntDevice.h"

void provideKestivaDeviceClasses()
{
    // The declared type selects the matching overload of MivorDevice::create, so all three names
    // below get the same creator.
    const DeviceFactory::CreateFunction mivor = &MivorDevice::create;
    for (const char* name : {"Corboot", "Corbelt", "Mivor"})
        provideDeviceClass(name, mivor);
    provideDeviceClass("Zunt", static_cast<DeviceFactory::CreateFunction>(&ZuntDevice::create));
    provideDeviceClass("Ostrel", kestivaCreator<OstrelDevice>());
    provideDeviceClass("OstrelDevice_Legacy_1_0", kestivaCreator<OstrelDevice_Legacy_1_0>());
    provideDeviceClass("OstrelDevice_Legacy_1_5", kestivaCreator<OstrelDevice_Legacy_1_5>());
    provideDeviceClass("OstrelDevice_Legacy_1_8", kestivaCreator<OstrelDevice_Legacy_1_8>());
    provideDeviceClass("OstrelDevice_Legacy_2_0", kestivaCreator<OstrelDevice_Legacy_2_0>());
    provideDeviceClass("Ranvit", kestivaCreator<RanvitDevice>());
}
