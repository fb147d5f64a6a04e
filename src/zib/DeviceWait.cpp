#include "zib/DeviceWait.h"

#include "zib/Options.h"

#include "Common/debug.h"
#include "Device/EndDevice.h"
#include "Duraridev/ProtocolHost.h"
#include "REST/WebConnection.h"
#include "Tasks/NspTask.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <thread>

std::shared_ptr<EndDevice> s_pEndDevice;
std::shared_ptr<EndDevice> s_pStasiEndDevice;
std::list<std::shared_ptr<EndDevice>> mFoundDevices;
std::mutex deviceMutex;
std::atomic<bool> userCancelled{false};
std::atomic<bool> waitForSpecific{false};
std::atomic<bool> stasiBridgeMode{false};
void (*stasi_update_devices_state)() = nullptr;

namespace
{

// Set only by the signal handler, which may run on any thread; a lock-free atomic is
// async-signal-safe and needs no volatile.
std::atomic<int> s_sigintSeen{0};
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> s_pollInterval{100};
// Set by the signal handler while a CommandInterruptScope lives; the current device's host
// reads it as its interrupt flag.
std::atomic<bool> s_commandInterrupt{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// A device that answers "retry" again and again holds a transfer with only a stalled bar on
// screen; say why.
void retryNotice(const char*, std::uint32_t times)
{
    if (!quiet)
        std::cout << "\nThe device keeps asking to retry (" << times << " times so far)." << std::endl;
}

[[maybe_unused]] const bool s_retryNoticeInstalled = (Task::setRetryNotice(&retryNotice), true);

void defaultCancelAction()
{
    if (!quiet)
        std::cout << "\n\nCancelled." << std::endl;
    std::exit(-1);
}

std::atomic<void (*)()> s_cancelAction{&defaultCancelAction};

// Installs userCancel for SIGINT for its lifetime and sets the default action back afterwards.
class SigintGuard
{
  public:
    // A flag left from an earlier wait is stale: the handler is only installed while waiting.
    SigintGuard()
    {
        s_sigintSeen = 0;
        std::signal(SIGINT, userCancel);
    }
    ~SigintGuard() { std::signal(SIGINT, SIG_DFL); }
    SigintGuard(const SigintGuard&) = delete;
    SigintGuard& operator=(const SigintGuard&) = delete;
};

// Sleeps one poll interval; true when the user has cancelled (after the cancel action ran).
bool sleepAndCheckCancel()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(s_pollInterval.load()));
    if (s_sigintSeen) {
        userCancelled = true;
        waitForSpecific = false;
        s_cancelAction.load()();
        return true;
    }
    return false;
}

} // namespace

extern "C" void userCancel(int)
{
    s_sigintSeen = 1;
    s_commandInterrupt = true;
    // A download in progress ends and removes its partial file.
    Vivoda::WebConnection::cancelTransfers();
}

CommandInterruptScope::CommandInterruptScope()
{
    s_sigintSeen = 0;
    s_commandInterrupt = false;
    if (const std::shared_ptr<EndDevice> device = currentDevice())
        mHost = device->getHost();
    if (mHost)
        mHost->setInterruptFlag(&s_commandInterrupt);
    std::signal(SIGINT, userCancel);
}

CommandInterruptScope::~CommandInterruptScope()
{
    std::signal(SIGINT, SIG_DFL);
    if (mHost)
        mHost->setInterruptFlag(nullptr);
}

bool commandCancelRequested()
{
    if (!s_sigintSeen)
        return false;
    userCancelled = true;
    return true;
}

std::shared_ptr<EndDevice> currentDevice()
{
    std::lock_guard<std::mutex> lock(deviceMutex);
    return s_pEndDevice;
}

const char* getProtocolName(int protocol)
{
    switch (protocol) {
    case 4:
        return "PROTOCOL_NSP";
    case 5:
        return "PROTOCOL_ZAR";
    default:
        return "Unknown";
    }
}

bool waitForEndDevice(int protocol)
{
    waitForSpecific = false;
    std::shared_ptr<EndDevice> device = currentDevice();
    if (device)
        return true;
    {
        SigintGuard guard;
        if (!quiet)
            std::cout << "Waiting for device connect..." << std::endl;
        while (!device) {
            if (sleepAndCheckCancel())
                return false;
            std::lock_guard<std::mutex> lock(deviceMutex);
            if (!mFoundDevices.empty()) {
                s_pEndDevice = mFoundDevices.front();
                mFoundDevices.pop_front();
                device = s_pEndDevice;
            }
        }
    }
    if (protocol != 0 && device->getProtocol() != protocol) {
        if (!quiet)
            std::cout << "Failed: command requires device protocol " << getProtocolName(protocol)
                      << ", device uses " << getProtocolName(device->getProtocol()) << std::endl;
        return false;
    }
    return true;
}

bool waitForEndDevice(const std::string& serial)
{
    waitForSpecific = true;
    SigintGuard guard;
    if (!quiet)
        std::cout << "Waiting for device " << serial << " to connect..." << std::endl;
    bool found = false;
    while (!found) {
        if (sleepAndCheckCancel())
            break;
        std::lock_guard<std::mutex> lock(deviceMutex);
        for (auto it = mFoundDevices.begin(); it != mFoundDevices.end(); ++it) {
            if ((*it)->getSerialNumber() == serial) {
                s_pEndDevice = *it;
                mFoundDevices.erase(it);
                found = true;
                break;
            }
        }
    }
    // While the flag is set the lost callback ignores every loss; a later loss of this very
    // device must clear it again, so the flag holds only while this wait runs.
    waitForSpecific = false;
    return found;
}

static bool requireImpl(const char* what, const std::string& wanted, const std::string& command,
                        std::string (EndDevice::*getter)())
{
    std::shared_ptr<EndDevice> device = currentDevice();
    if (device && (device.get()->*getter)() == wanted)
        return true;
    if (!quiet)
        std::cout << "Error: " << (command.empty() ? std::string() : command + " ")
                  << "supported only for device " << what << wanted << std::endl;
    return false;
}

bool requireDevice(const std::string& name, const std::string& command)
{
    return requireImpl("", name, command, &EndDevice::getName);
}

bool requireDeviceFamily(const std::string& family, const std::string& command)
{
    return requireImpl("family ", family, command, &EndDevice::getDeviceFamily);
}

bool waitForDeviceDisconnect()
{
    if (!currentDevice())
        return true;
    SigintGuard guard;
    while (currentDevice()) {
        if (sleepAndCheckCancel())
            return false;
    }
    return true;
}

void deviceFoundCB(void*, std::shared_ptr<EndDevice> device)
{
    if (!device)
        return;
    std::lock_guard<std::mutex> lock(deviceMutex);
    if (!fakeDeviceSerial.empty()) {
        if (device->setFakeSerial(fakeDeviceSerial)) {
            if (!quiet)
                std::cout << "Fake serial used: " << fakeDeviceSerial << std::endl;
        } else if (!quiet) {
            std::cout << "Error: fake serial too long or not supported by end device type." << std::endl;
        }
    }
    mFoundDevices.push_back(device);
    if (stasiBridgeMode && stasi_update_devices_state)
        stasi_update_devices_state();
}

void deviceLostCB(void*, std::shared_ptr<EndDevice> device)
{
    DBG_DEBUG("DeviceLost: 0x%08x", static_cast<unsigned>(static_cast<std::uint32_t>(
                                        reinterpret_cast<std::uintptr_t>(device.get()))));
    if (waitForSpecific)
        return;
    std::lock_guard<std::mutex> lock(deviceMutex);
    if (s_pEndDevice == device)
        s_pEndDevice.reset();
    if (s_pStasiEndDevice == device)
        s_pStasiEndDevice.reset();
    for (auto it = mFoundDevices.begin(); it != mFoundDevices.end(); ++it) {
        if (*it == device) {
            mFoundDevices.erase(it);
            break;
        }
    }
}

void releaseDevices()
{
    std::lock_guard<std::mutex> lock(deviceMutex);
    s_pEndDevice.reset();
    mFoundDevices.clear();
}

void setCancelAction(void (*action)())
{
    s_cancelAction = action ? action : &defaultCancelAction;
}

void setWaitPollInterval(int milliseconds)
{
    s_pollInterval = milliseconds;
}
