// NspEndDevice: the battery level and the sensor calibrations.
#include "Device/NspEndDevice.h"

#include "Tasks/NspTaskSession.h"

// Returns 0 both when the query fails and when the device reports an empty battery, so callers
// cannot tell the two apart.
std::uint8_t NspEndDevice::getBatteryLevel()
{
    Task::NSP::GetBatteryStatus task(this);
    if (task.runTask() != Task::TASK_RESULT_OK)
        return 0;
    return task.getChargeLevel();
}

// Sends nothing and never calls the progress callback; calibrateCompass below behaves the same
// way.
DeviceResult NspEndDevice::calibrateAccelerometer(void (*)(unsigned int))
{
    return DEVICE_RESULT_NOT_IMPLEMENTED;
}

DeviceResult NspEndDevice::calibrateCompass(void (*)(unsigned int))
{
    return DEVICE_RESULT_NOT_IMPLEMENTED;
}
