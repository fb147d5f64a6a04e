#include "zib/BootloaderMode.h"

#include "zib/DeviceWait.h"
#include "zib/Options.h"

#include "Common/debug.h"
#include "Device/EndDevice.h"
#include "Duraridev/Protocol/ProtocolBase.h"
#include "Tasks/DeviceTask.h"
#include "Tasks/NspTaskSession.h"
#include "Tasks/ZarTask.h"

#include <chrono>
#include <iostream>
#include <thread>

namespace
{

BslPeripheralLink s_peripheral;
std::function<double()> s_now;
std::function<void()> s_disconnectPause;

double nowSeconds()
{
    if (s_now)
        return s_now();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void disconnectPause()
{
    if (s_disconnectPause)
        s_disconnectPause();
    else
        std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::seconds(1));
}

// A switch that cannot start (no host of its protocol) fails instead of throwing.
Task::TaskResult runSwitch(Task::DeviceTask& task)
{
    try {
        return task.runTask();
    } catch (const std::exception& e) {
        DBG_ERROR("%s: %s", task.getName(), e.what());
        return Task::TASK_RESULT_ERROR;
    }
}

// After a successful switch over Bluetooth LE: waits for the peripheral to drop its link, then
// connects it again. False when no peripheral link is installed.
bool reconnectPeripheral()
{
    if (!s_peripheral.isDeviceConnected || !s_peripheral.connectPeripheral) {
        if (!quiet)
            std::cout << "Error: no device service for peripheral " << connectDeviceID << std::endl;
        return false;
    }
    if (!quiet)
        std::cout << "Waiting for peripheral to disconnect." << std::endl;
    while (s_peripheral.isDeviceConnected())
        disconnectPause();
    if (!quiet)
        std::cout << "Reconnecting to peripheral " << connectDeviceID << std::endl;
    s_peripheral.connectPeripheral(connectDeviceID, 0);
    return true;
}

// One switch of an NSP device and its return: 0 when it came back in boot-loader mode.
Task::TaskResult nspAttempt(const std::string& serial)
{
    const std::shared_ptr<EndDevice> device = currentDevice();
    if (!device)
        return Task::TASK_RESULT_PORT_DISCONNECTED;
    Task::TaskResult result;
    {
        Task::NSP::SystemUpdateMode task(device.get());
        result = runSwitch(task);
    }
    if (result != Task::TASK_RESULT_OK)
        return result;
    if (!connectDeviceID.empty() && !reconnectPeripheral())
        return Task::TASK_RESULT_ERROR_TIMEOUT;
    if (waitForEndDevice(serial)) {
        const std::shared_ptr<EndDevice> back = currentDevice();
        // A watch of the platform is in its boot loader only under an entry that allows uploads.
        if (back && (back->getDeviceFamily() != "Kestiva" || back->hasOption("firmware.upload")))
            return Task::TASK_RESULT_OK;
    }
    return Task::TASK_RESULT_ERROR_TIMEOUT;
}

} // namespace

void setBslPeripheralLink(BslPeripheralLink link)
{
    s_peripheral = std::move(link);
}

void setBslClock(std::function<double()> now)
{
    s_now = std::move(now);
}

void setBslDisconnectPause(std::function<void()> pause)
{
    s_disconnectPause = std::move(pause);
}

int do_bsl(int maxTries, int maxSeconds)
{
    if (!waitForEndDevice(0))
        return -1;
    const std::shared_ptr<EndDevice> device = currentDevice();
    if (!device)
        return -1;
    if (!quiet)
        std::cout << "Booting device to BSL mode..." << std::flush;
    // No attempt at all (0 tries or 0 seconds) reports the task as not done.
    Task::TaskResult result = Task::TASK_RESULT_NOT_DONE;
    if (device->getProtocol() == Duraridev::PROTOCOL_TYPE_NSP) {
        if (!quiet)
            std::cout << std::endl;
        const std::string serial = device->getSerialNumber();
        const double start = nowSeconds();
        int tries = 0;
        for (;;) {
            const int t = tries++;
            if (t >= maxTries || static_cast<double>(maxSeconds) <= nowSeconds() - start)
                break;
            result = nspAttempt(serial);
            if (result == Task::TASK_RESULT_OK)
                break;
            if (!quiet)
                std::cout << "Timeout. Tries: " << tries << " / 5 Total time: " << (nowSeconds() - start)
                          << " s / 120 s" << std::endl;
        }
    } else {
        // The ZAR switch needs the device's ZAR host.
        if (device->getProtocol() != Duraridev::PROTOCOL_TYPE_ZAR) {
            if (!quiet)
                std::cout << std::endl
                          << "Failed: command requires device protocol "
                          << getProtocolName(Duraridev::PROTOCOL_TYPE_ZAR) << ", device uses "
                          << getProtocolName(device->getProtocol()) << std::endl;
            return -1;
        }
        Task::ZAR::SystemUpdateMode task(device.get());
        result = runSwitch(task);
    }
    if (result == Task::TASK_RESULT_OK) {
        if (!quiet)
            std::cout << "Done." << std::endl;
        return 0;
    }
    if (!quiet)
        std::cout << std::endl
                  << "Error: " << Task::DeviceTask::taskResultStr(result) << std::endl
                  << std::endl;
    return -1;
}
