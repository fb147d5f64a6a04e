// NspEndDevice: the device clock (date and time), one command task each.
#include "Device/NspEndDevice.h"

#include "Tasks/NspTaskSession.h"

// Runs one GetDate task with progress reported through EndDevice::progressCB; date is written only
// when the task returns OK, so on any failure the caller's value is left as it was.
DeviceResult NspEndDevice::getDate(boost::gregorian::date& date)
{
    Task::NSP::GetDate task(this);
    task.setProgressCallback(&EndDevice::progressCB, this);
    const auto result = task.runTask();
    if (result == Task::TASK_RESULT_OK)
        task.getDate(date);
    return taskResultToDeviceResult(result);
}

DeviceResult NspEndDevice::setDate(const boost::gregorian::date& date)
{
    // A special date, such as not-a-date-time or infinity, is refused here before any command
    // reaches the device.
    if (date.is_special())
        return DEVICE_RESULT_NOT_VALID_DATA;
    Task::NSP::SetDate task(date, this);
    task.setProgressCallback(&EndDevice::progressCB, this);
    return taskResultToDeviceResult(task.runTask());
}

DeviceResult NspEndDevice::getTime(boost::posix_time::time_duration& time)
{
    Task::NSP::GetTime task(this);
    task.setProgressCallback(&EndDevice::progressCB, this);
    const auto result = task.runTask();
    if (result == Task::TASK_RESULT_OK)
        task.getTime(time);
    return taskResultToDeviceResult(result);
}

DeviceResult NspEndDevice::setTime(const boost::posix_time::time_duration& time)
{
    if (time.is_special())
        return DEVICE_RESULT_NOT_VALID_DATA;
    Task::NSP::SetTime task(time, this);
    task.setProgressCallback(&EndDevice::progressCB, this);
    return taskResultToDeviceResult(task.runTask());
}

// Sends the date first and stops at its first failure, so the time is sent only after the date has
// been accepted; if setTime then fails, the new date is already on the device.
DeviceResult NspEndDevice::setDateAndTime(const boost::gregorian::date& date,
                                          const boost::posix_time::time_duration& time)
{
    const DeviceResult result = setDate(date);
    if (result != DEVICE_RESULT_OK)
        return result;
    return setTime(time);
}

// The second ptime is ignored: only the local time's date and time of day are sent, through the
// two-step overload.
DeviceResult NspEndDevice::setDateAndTime(const boost::posix_time::ptime& localTime,
                                          const boost::posix_time::ptime&)
{
    if (localTime.is_special())
        return DEVICE_RESULT_NOT_VALID_DATA;
    return setDateAndTime(localTime.date(), localTime.time_of_day());
}
