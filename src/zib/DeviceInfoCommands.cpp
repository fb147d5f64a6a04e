/*
 * Runs the single-shot device commands: information and battery printouts, time setting, resets,
 * sleep, power off, history clearing and flag writes, plus a console monitor of found devices.
 * Each command waits for the current device through waitDevice(), which also rejects a device of
 * the wrong protocol. It holds the returned shared pointer for the command's length and runs one
 * protocol task through runGuarded() or makes one device call. taskOutcome() and deviceOutcome()
 * turn that result into 0 or -1 and print "Done." or the error. The monitor instead polls the
 * found-device list under deviceMutex.
 */
#include "zib/DeviceInfoCommands.h"

#include "zib/DeviceWait.h"
#include "zib/MemoryDump.h"
#include "zib/Options.h"

#include "Common/debug.h"
#include "Device/EndDevice.h"
#include "Device/Kestiva/KestivaDevice.h"
#include "Device/Kestiva/KestivaTasks.h"
#include "Duraridev/IPort.h"
#include "Duraridev/Protocol/ProtocolBase.h"
#include "Tasks/DeviceTask.h"
#include "Tasks/NspTaskSession.h"
#include "Tasks/ZarTask.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <iostream>
#include <thread>

namespace
{

void printTaskError(Task::TaskResult result)
{
    // Silent in quiet mode, unlike deviceOutcome(), which always prints its error.
    if (!quiet)
        std::cout << std::endl
                  << "Error: " << Task::DeviceTask::taskResultStr(result) << std::endl
                  << std::endl;
}

int taskOutcome(Task::TaskResult result)
{
    if (result == Task::TASK_RESULT_OK) {
        if (!quiet)
            std::cout << "Done." << std::endl;
        return 0;
    }
    printTaskError(result);
    return -1;
}

int deviceOutcome(DeviceResult result)
{
    if (result == DEVICE_RESULT_OK) {
        if (!quiet)
            std::cout << "Done." << std::endl;
        return 0;
    }
    std::cout << std::endl << "Error: " << EndDevice::getResultStr(result) << std::endl;
    return -1;
}

// A task needs the host of its protocol (an NSP task the NSP host, a ZAR task the ZAR host). A
// device that is already current passes the device wait without its protocol check, so the
// commands check it here, with the wait's message.
bool speaks(EndDevice& device, int protocol)
{
    if (device.getProtocol() == protocol)
        return true;
    if (!quiet)
        std::cout << "Failed: command requires device protocol " << getProtocolName(protocol)
                  << ", device uses " << getProtocolName(device.getProtocol()) << std::endl;
    return false;
}

// Protocol 0 accepts any device and skips the check. A nonzero protocol that the current device
// does not use gives null after the message from speaks().
std::shared_ptr<EndDevice> waitDevice(int protocol)
{
    if (!waitForEndDevice(protocol))
        return nullptr;
    std::shared_ptr<EndDevice> device = currentDevice();
    if (device && protocol != 0 && !speaks(*device, protocol))
        return nullptr;
    return device;
}

// A task that cannot start (its device has no host of its protocol) fails instead of throwing.
Task::TaskResult runGuarded(Task::DeviceTask& task)
{
    try {
        return task.runTask();
    } catch (const std::exception& e) {
        DBG_ERROR("%s: %s", task.getName(), e.what());
        return Task::TASK_RESULT_ERROR;
    }
}

using VersionGetter = bool (EndDevice::*)(int*, int*, int*);

void printVersion(EndDevice& device, const char* label, VersionGetter getter, bool hardwareCode)
{
    int major = 0, minor = 0, patch = 0;
    std::cout << label;
    // On failure the label is followed by FAILED and the line ends; the remaining version lines
    // still print.
    if (!(device.*getter)(&major, &minor, &patch)) {
        std::cout << "FAILED" << std::endl;
        return;
    }
    std::cout << major << "." << minor << "." << patch;
    if (hardwareCode) {
        // The watch's hardware revision as letters and digits: 65.2.17159 reads (A2.C7).
        std::cout << " (" << static_cast<char>(major) << static_cast<char>(minor + 48) << "."
                  << static_cast<char>(patch >> 8) << static_cast<char>((patch & 0xFF) + 48) << ")";
    }
    std::cout << std::endl;
}

int setFlags(std::uint32_t flags, const char* command, const char* label, bool mode)
{
    const std::shared_ptr<EndDevice> device = waitDevice(0);
    if (!device)
        return -1;
    // The family check by name comes first and gets the command name. The cast then gives -1,
    // without a message, for a device object that is not a KestivaDevice.
    if (!requireDeviceFamily("Kestiva", command))
        return -1;
    auto* watch = dynamic_cast<KestivaDevice*>(device.get());
    if (!watch)
        return -1;
    if (!quiet)
        std::cout << std::endl << label << flags << std::endl;
    Task::TaskResult result;
    // When mode is true, the value goes to the mode-flags task; otherwise the same 32-bit value
    // goes to the run-time-flag task.
    if (mode) {
        Task::NSP::NspTaskSetModeFlags task(flags, watch);
        result = runGuarded(task);
    } else {
        Task::NSP::NspTaskWriteRunTimeFlag task(flags, watch);
        result = runGuarded(task);
    }
    return taskOutcome(result);
}

} // namespace

int print_device_info()
{
    const std::shared_ptr<EndDevice> device = waitDevice(0);
    if (!device)
        return -1;
    if (!quiet)
        std::cout << std::endl;
    // An invalid device is reported on standard error, even in quiet mode.
    if (!device->isValid()) {
        std::cerr << "End device is not valid. Try -v for more information." << std::endl;
        return -1;
    }
    // A device without a port reports an unknown connection type, bus 0 and location 0.
    Duraridev::IPort* port = device->getPort();
    std::cout << "Friendly name: " << device->getFriendlyName() << std::endl;
    std::cout << "Device name: " << device->getName() << std::endl;
    std::cout << "Driver: " << device->getClassName() << std::endl;
    std::cout << "Connection type: "
              << Duraridev::IPort::getPortTypeName(port ? port->getPortType() : Duraridev::PORT_TYPE_UNKNOWN)
              << std::endl;
    std::cout << "Bus number: " << static_cast<std::uint32_t>(port ? port->getPortBus() : 0) << std::endl;
    std::cout << "Location in bus: " << static_cast<std::uint32_t>(port ? port->getPortBusLocation() : 0)
              << std::endl;
    std::cout << "Serial: " << device->getSerialNumber() << std::endl;
    const std::string name = device->getName();
    printVersion(*device, "SW Version: ", &EndDevice::getSoftwareVersion, false);
    // Only these two device names get the letter form of the hardware version.
    printVersion(*device, "HW Version: ", &EndDevice::getHardwareVersion,
                 name == "Ostrel" || name == "Ranvit");
    printVersion(*device, "BSL Version: ", &EndDevice::getBootstrapVersion, false);
    std::cout << "RAM Size: " << formatMemSize(device->getRamSize()) << std::endl;
    std::cout << "EEPROM Size: " << formatMemSize(device->getEepromSize()) << std::endl;
    std::cout << "Flash Size: " << formatMemSize(device->getFlashSize()) << std::endl;
    std::cout << "Ext.Flash Size: " << formatMemSize(device->getExtFlashSize()) << std::endl;
    return 0;
}

void run_device_monitor(const std::function<bool()>& keepGoing, std::chrono::milliseconds pause)
{
    std::size_t printed = 0;
    // keepGoing is asked before every poll, and the list is reprinted only when its size differs
    // from the last printed one. A device lost and another found between two polls leave the size,
    // and so the output, unchanged.
    while (keepGoing()) {
        {
            // The mutex is held while the list is read and printed, and released during the pause
            // below.
            std::lock_guard<std::mutex> lock(deviceMutex);
            if (mFoundDevices.size() != printed) {
                printed = mFoundDevices.size();
                std::cout << std::endl << std::endl << "Devices:" << std::endl;
                for (const auto& device : mFoundDevices)
                    std::cout << "        " << device->getFriendlyName() << std::endl;
                std::cout << std::endl << std::endl << std::endl << "Ctrl+C to stop monitoring" << std::flush;
            }
        }
        std::this_thread::sleep_for(pause);
    }
}

void print_device_monitor()
{
    // Waits two seconds before the first poll, then polls every 200 ms under a condition that is
    // always true.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    run_device_monitor([] { return true; }, std::chrono::milliseconds(200));
    std::abort(); // not reached: the loop above ends only with the process
}

int print_battery_info()
{
    const std::shared_ptr<EndDevice> device = waitDevice(Duraridev::PROTOCOL_TYPE_NSP);
    if (!device)
        return -1;
    if (!quiet)
        std::cout << std::endl;
    // An invalid device gives -1 here without a message.
    if (!device->isValid())
        return -1;
    if (!quiet)
        std::cout << "Getting battery status..." << std::flush;
    Task::NSP::GetBatteryStatus task(device.get());
    if (runGuarded(task) != Task::TASK_RESULT_OK) {
        if (!quiet)
            std::cout << "Failed." << std::endl;
        return -1;
    }
    if (!quiet)
        std::cout << "Done." << std::endl << std::endl;
    // The cast makes the level print as a number.
    std::cout << "Battery charge: " << static_cast<unsigned>(task.getChargeLevel()) << " %";
    // A battery that is full and charging prints ", full and charging"; one that is charging but
    // not full prints only " and charging".
    if (task.isFull())
        std::cout << ", full";
    if (task.isCharging())
        std::cout << " and charging";
    std::cout << std::endl << "Charge counter: " << task.getChargeCycles() << std::endl;
    return 0;
}

int set_device_time()
{
    const std::shared_ptr<EndDevice> device = waitDevice(0);
    if (!device)
        return -1;
    DeviceResult result;
    if (!datetimeValue.empty()) {
        boost::posix_time::ptime value;
        try {
            // A string that does not parse can throw, which the empty catch absorbs, leaving the
            // default not-a-date-time value. It can also yield a special value directly; either
            // way it fails the check below.
            value = boost::posix_time::from_iso_string(datetimeValue);
        } catch (const std::exception&) {
        }
        if (value.is_special()) {
            if (!quiet)
                std::cout << "Invalid ISO date time value." << std::endl;
            return -1;
        }
        // The message shows only the time of day, rebuilt from its whole seconds.
        if (!quiet)
            std::cout << "Setting device time to "
                      << boost::posix_time::to_simple_string(
                             boost::posix_time::seconds(value.time_of_day().total_seconds()))
                      << std::endl
                      << std::flush;
        result = device->setDateAndTime(value.date(), value.time_of_day());
    } else {
        // Without a value, two separate host clock reads, local and universal, go to the other
        // form of setDateAndTime.
        const auto local = boost::posix_time::second_clock::local_time();
        const auto utc = boost::posix_time::second_clock::universal_time();
        if (!quiet)
            std::cout << "Setting device time..." << std::endl << std::flush;
        result = device->setDateAndTime(local, utc);
    }
    // A failed set prints only "Failed.", without its cause.
    if (result != DEVICE_RESULT_OK) {
        if (!quiet)
            std::cout << "Failed." << std::endl;
        return -1;
    }
    if (!quiet)
        std::cout << "Done." << std::endl;
    return 0;
}

int do_reset()
{
    const std::shared_ptr<EndDevice> device = waitDevice(0);
    if (!device)
        return -1;
    Task::TaskResult result;
    // An NSP device restarts, so the command always waits for a device with the same serial to
    // return. A failed wait turns the result into a timeout even when the reset succeeded, and a
    // failed reset stays failed even when the device returns.
    if (device->getProtocol() == Duraridev::PROTOCOL_TYPE_NSP) {
        const std::string serial = device->getSerialNumber();
        Task::NSP::SystemReset task(device.get());
        result = runGuarded(task);
        if (!waitForEndDevice(serial))
            result = Task::TASK_RESULT_ERROR_TIMEOUT;
    } else {
        // Any protocol other than NSP must be ZAR; otherwise the command returns -1 after the
        // protocol message.
        if (!speaks(*device, Duraridev::PROTOCOL_TYPE_ZAR))
            return -1;
        Task::ZAR::SystemReset task(device.get());
        result = runGuarded(task);
    }
    return taskOutcome(result);
}

int do_reset_dive_algorithm()
{
    const std::shared_ptr<EndDevice> device = waitDevice(Duraridev::PROTOCOL_TYPE_ZAR);
    if (!device)
        return -1;
    Task::ZAR::AlgorithmReset task(device.get());
    return taskOutcome(runGuarded(task));
}

int do_sleep()
{
    const std::shared_ptr<EndDevice> device = waitDevice(Duraridev::PROTOCOL_TYPE_ZAR);
    if (!device)
        return -1;
    Task::ZAR::SystemSleep task(device.get());
    return taskOutcome(runGuarded(task));
}

int resetHistory()
{
    // Any protocol is accepted; the device object carries out the reset, and on failure its
    // DeviceResult is printed by name.
    const std::shared_ptr<EndDevice> device = waitDevice(0);
    if (!device)
        return -1;
    return deviceOutcome(device->resetHistory());
}

int ClrHistFreeDive()
{
    const std::shared_ptr<EndDevice> device = waitDevice(0);
    if (!device)
        return -1;
    return deviceOutcome(device->clearFreeDiveHistory());
}

int do_poweroff()
{
    const std::shared_ptr<EndDevice> device = waitDevice(Duraridev::PROTOCOL_TYPE_NSP);
    if (!device)
        return -1;
    if (!quiet)
        std::cout << "Settings device to power off..." << std::flush;
    Task::NSP::PowerOff task(device.get());
    return taskOutcome(runGuarded(task));
}

int set_modeflags(std::uint32_t flags)
{
    // Mode flags go through the NSP set-mode-flags task; the command name is passed on to the
    // family check.
    return setFlags(flags, "set_modeflags", "Setting mode flags: ", true);
}

int set_runtimeflags(std::uint32_t flags)
{
    return setFlags(flags, "set_runtimeflags", "Setting runtime flags: ", false);
}
