/*
 * Runs device discovery on one worker thread: each pass takes the port manager's new ports, has
 * the matcher turn each into a device or closes the port, then probes timed-out serial devices and
 * drops one that stays silent. mActiveDevices, guarded by mDeviceListMutex, is the list the pass,
 * portLost and the public list calls all edit. halt pauses the worker between passes, and
 * deviceEvent wakes it when the port manager supports eventing. reset stops first, then empties
 * the matcher and port manager before clearing callbacks.
 */
#include "Device/DeviceManager.h"

#include "Common/Exceptions.h"
#include "Common/XmlRead.h"
#include "Common/debug.h"
#include "Device/EndDevice.h"
#include "Device/Matcher/DeviceMatcher.h"
#include "Duraridev/IPort.h"
#include "Duraridev/PortManager.h"
#include "Duraridev/Protocol/AcwHost.h"
#include "Duraridev/Protocol/NspHost.h"
#include "Duraridev/Protocol/ZarHost.h"
#include "Duraridev/ProtocolHost.h"

#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace pt = boost::property_tree;

DeviceManager::DeviceManager() = default;

DeviceManager::~DeviceManager()
{
    reset();
}

void DeviceManager::init(std::istream& stream)
{
    pt::ptree tree;
    Util::readXml(stream, tree);
    DeviceMatcher::appInstance()->init(tree);
}

void DeviceManager::init(const std::string& path)
{
    // Both sources go through the stream form, so parse and matcher errors from either become one
    // FatalError.
    try {
        if (!path.empty()) {
            DBG_INFO("DeviceManager: using mapping file '%s'", path.c_str());
            std::ifstream stream(path);
            init(stream);
        } else {
            std::istringstream stream(getBuiltInMapping());
            init(stream);
        }
    } catch (const std::exception& e) {
        DBG_ERROR("DeviceManager: Exception catched when reading device mapping: %s", e.what());
        // Only the message survives; the original exception type does not reach the caller.
        throw FatalError(e.what());
    }
}

void DeviceManager::setDeviceFoundCallback(DeviceCallback callback, void* context)
{
    mFoundCallback = callback;
    // A null callback also clears its context, so no stale context outlives the callback.
    mFoundContext = callback ? context : nullptr;
}

void DeviceManager::setDeviceLostCallback(DeviceCallback callback, void* context)
{
    mLostCallback = callback;
    mLostContext = callback ? context : nullptr;
}

void DeviceManager::start()
{
    if (mRunning)
        return;
    DBG_DEBUG("DeviceManager: starting worker thread");
    // From here on, lost ports reach portLost from the port manager.
    Duraridev::PortManager::appInstance()->setPortLostCallback(&DeviceManager::portLostCB, this);
    // Clears an interrupt left by an earlier stop, so the new worker's matches can run.
    DeviceMatcher::appInstance()->interrupt(false);
    // Set before the thread starts, otherwise its loop condition could read false and the worker
    // would end at once.
    mRunning = true;
    mThread = std::thread(&DeviceManager::workerThread, this);
}

void DeviceManager::stop()
{
    if (!mRunning)
        return;
    DBG_DEBUG("DeviceManager: stopping worker thread");
    {
        std::lock_guard<std::mutex> lock(mHaltMutex);
        // Clearing mHalted releases a worker blocked in the halt wait, which then sees mRunning
        // false and leaves the loop.
        mRunning = false;
        mHalted = false;
    }
    mHaltCondition.notify_one();
    // A match in progress must not keep the stop waiting for a silent device's time-outs.
    DeviceMatcher::appInstance()->interrupt(true);
    {
        // Taken whether or not the hosts event: a worker about to wait sees the cleared flag.
        std::lock_guard<std::mutex> lock(mEventMutex);
    }
    mEventCondition.notify_all();
    if (mThread.joinable()) {
        try {
            mThread.join();
        } catch (const std::exception& e) {
            DBG_ERROR("DeviceManager::stop: Thread::join() threw exception %s", e.what());
        }
    }
    // No pass comes after a stop to notice a port lost during the last task.
    closeLostPorts();
}

void DeviceManager::closeLostPorts()
{
    auto* ports = Duraridev::PortManager::appInstance();
    // Collected under the list lock and handled after it, since portLost takes the same
    // non-recursive mutex; the shared pointers keep each port alive until it is closed.
    std::vector<std::shared_ptr<Duraridev::IPort>> lost;
    {
        std::lock_guard<std::mutex> lock(mDeviceListMutex);
        for (const auto& device : mActiveDevices) {
            auto host = device->getHost();
            if (!host || !host->isPortLost())
                continue;
            // The host only knows the raw port; the owning shared pointer is found among the port
            // manager's open ports by address.
            for (const auto& open : ports->getOpenPorts())
                if (open->port.get() == host->getPort())
                    lost.push_back(open->port);
        }
    }
    // As a pass handles a removed port: reported lost, the host released (which joins its
    // ended poll thread), the stack cut and the port closed.
    for (const auto& port : lost) {
        portLost(port);
        ports->closePort(port);
    }
}

void DeviceManager::halt(bool halted)
{
    std::lock_guard<std::mutex> lock(mHaltMutex);
    mHalted = halted;
    // Only an unhalt needs a wake-up; a halt takes effect at the worker's next halt wait, after
    // the pass in progress.
    if (halted)
        DBG_DEBUG("DeviceManager: halted device connection thread");
    else
        mHaltCondition.notify_one();
}

void DeviceManager::deviceEvent()
{
    DBG_DEBUG("DeviceManager: deviceEvent()");
    // Set under the mutex so a worker about to wait cannot miss it; the flag stays set until the
    // worker consumes it, so several events before one wait count once.
    std::lock_guard<std::mutex> lock(mEventMutex);
    mDeviceEvent = true;
    mEventCondition.notify_all();
}

bool DeviceManager::isProtocolHostType(const std::string& type)
{
    // Must list the same names createProtocolHost builds.
    return type == "NspHost" || type == "ZarHost" || type == "AcwHost" || type == "ProtocolHost";
}

Duraridev::ProtocolHost* DeviceManager::createProtocolHost(const std::string& type)
{
    DBG_DEBUG("DeviceManager: createProtocolHost(): %s", type.c_str());
    // Raw pointer from new: the receiver must delete it or hand it on, for instance to a
    // DeviceFactory creator, which takes ownership.
    if (type == "NspHost")
        return new Duraridev::NspHost();
    if (type == "ZarHost")
        return new Duraridev::ZarHost();
    if (type == "AcwHost")
        return new Duraridev::AcwHost();
    if (type == "ProtocolHost")
        return new Duraridev::ProtocolHost();
    return nullptr;
}

void DeviceManager::workerThread()
{
    DBG_DEBUG("DeviceManager: worker thread started");
    while (mRunning) {
        {
            std::unique_lock<std::mutex> lock(mHaltMutex);
            mHaltCondition.wait(lock, [this] { return !mHalted; });
        }
        if (!mRunning)
            break;
        // A pass that throws is logged and the loop goes on; the following waits still run, so a
        // failing pass never spins.
        try {
            runPass();
        } catch (const std::exception& e) {
            DBG_ERROR("DeviceManager: exception in discovery pass: %s", e.what());
        } catch (...) {
            DBG_ERROR("DeviceManager: unknown exception in discovery pass");
        }
        // With eventing the worker waits for a port-manager event or stop before the usual sleep;
        // without it, every interval brings a pass.
        if (Duraridev::PortManager::appInstance()->isEventingSupported()) {
            std::unique_lock<std::mutex> lock(mEventMutex);
            mEventCondition.wait(lock, [this] { return mDeviceEvent || !mRunning; });
            // Consumed here, so an event raised during the next pass triggers the pass after it.
            mDeviceEvent = false;
        }
        // The sleep ends early on stop, so stop never waits for a whole interval.
        std::unique_lock<std::mutex> lock(mHaltMutex);
        mHaltCondition.wait_for(lock, std::chrono::milliseconds(mPassInterval.load()),
                                [this] { return !mRunning; });
    }
    DBG_DEBUG("DeviceManager: worker thread stopped");
}

void DeviceManager::runPass()
{
    auto* ports = Duraridev::PortManager::appInstance();
    // Each port handed out here either becomes a device or is closed below, so none stays open
    // unmatched.
    const std::vector<std::shared_ptr<Duraridev::IPort>> newPorts = ports->getNewPortsAndCleanup();
    {
        // The lock spans matching and the found callback, so getActiveDevices and portLost wait
        // until all new ports are handled.
        std::lock_guard<std::mutex> lock(mDeviceListMutex);
        for (const auto& port : newPorts) {
            std::shared_ptr<EndDevice> device = DeviceMatcher::appInstance()->getDevice(port);
            if (device) {
                mActiveDevices.push_back(device);
                // Started before the callback, so the receiver gets a running device.
                device->start();
                // From here the device is the manager's: a later stop leaves its tasks alone.
                if (auto host = device->getHost())
                    host->setInterruptFlag(nullptr);
                const bool real = device->isRealDevice();
                // Internal devices join the list but are never reported.
                if (real && mFoundCallback)
                    mFoundCallback(mFoundContext, device);
                DBG_DEBUG("DeviceManager: New device found! type=%s", real ? "real" : "internal ");
            } else {
                DBG_DEBUG("DeviceManager: Could not create device for port 0x%0lx",
                          static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(port.get())));
                ports->closePort(port);
            }
        }
    }

    std::vector<std::shared_ptr<EndDevice>> snapshot;
    {
        std::lock_guard<std::mutex> lock(mDeviceListMutex);
        // A copy, so the slow isAlive probes run without the lock and removeActiveDevice can take
        // it.
        snapshot = mActiveDevices;
    }
    for (const auto& device : snapshot) {
        auto host = device->getHost();
        Duraridev::IPort* port = host ? host->getPort() : nullptr;
        // Only serial ports are probed, and only once the device's own time-out has passed; other
        // ports are left to the port manager's lost reports.
        if (!port || port->getPortType() != Duraridev::PORT_TYPE_SERIAL || !device->isTimeouted())
            continue;
        if (device->isAlive())
            continue;
        if (device->isRealDevice() && mLostCallback)
            mLostCallback(mLostContext, device);
        // Keep the port alive across the release; release first so the host's poll thread
        // has stopped reading before the stack under it is cut.
        std::shared_ptr<Duraridev::IPort> keep;
        for (const auto& open : ports->getOpenPorts())
            if (open->port.get() == port)
                keep = open->port;
        host->releasePort();
        port->deleteProtocols();
        ports->closePort(port);
        removeActiveDevice(device);
        // At most one device is dropped per pass; the rest of the snapshot waits for the next
        // pass.
        break;
    }
}

void DeviceManager::portLost(const std::shared_ptr<Duraridev::IPort>& port)
{
    std::lock_guard<std::mutex> lock(mDeviceListMutex);
    DBG_DEBUG("DeviceManager: portLost()");
    for (auto it = mActiveDevices.begin(); it != mActiveDevices.end(); ++it) {
        // A local copy keeps the device alive after the erase while its host is released.
        std::shared_ptr<EndDevice> device = *it;
        auto host = device->getHost();
        if (!host || host->getPort() != port.get())
            continue;
        DBG_DEBUG("DeviceManager: connection lost for device %s, closing", device->getName().c_str());
        if (device->isRealDevice() && mLostCallback)
            mLostCallback(mLostContext, device);
        // Erasing invalidates the iterator, so the loop must end right after.
        mActiveDevices.erase(it);
        // Stop the host's poll thread before the stack under it is cut below.
        host->releasePort();
        break;
    }
    // The protocol stack is cut even when no active device used the port.
    if (port)
        port->deleteProtocols();
}

void DeviceManager::portLostCB(const std::shared_ptr<Duraridev::IPort>& port, void* context)
{
    // A null context is ignored, so such a registration does nothing.
    if (context)
        static_cast<DeviceManager*>(context)->portLost(port);
}

void DeviceManager::closeDevice(std::shared_ptr<EndDevice> endDevice)
{
    if (!endDevice) {
        VERMILA_ASSERT(endDevice);
        return;
    }
    DBG_DEBUG("DeviceManager: closing device %s", endDevice->getName().c_str());
    // Only takes the device off the list; its port stays open and no lost callback runs.
    removeActiveDevice(endDevice);
}

void DeviceManager::addActiveDevice(std::shared_ptr<EndDevice> device)
{
    std::lock_guard<std::mutex> lock(mDeviceListMutex);
    DBG_DEBUG("DeviceManager: addActiveDevice()");
    if (!device) {
        VERMILA_ASSERT(device);
        return;
    }
    // A duplicate is only logged and still appended; each removeActiveDevice call then takes out
    // one copy.
    if (hasActiveDeviceLocked(device))
        DBG_ERROR("Assert failed: %s(%d) '%s'", __FILE__, __LINE__, "!hasActiveDevice(device)");
    mActiveDevices.push_back(std::move(device));
}

bool DeviceManager::hasActiveDevice(std::shared_ptr<EndDevice> device)
{
    std::lock_guard<std::mutex> lock(mDeviceListMutex);
    DBG_DEBUG("DeviceManager: hasActiveDevice()");
    return hasActiveDeviceLocked(device);
}

bool DeviceManager::hasActiveDeviceLocked(const std::shared_ptr<EndDevice>& device) const
{
    // Shared pointers compare by the object they point to, so only the very same device counts.
    return std::find(mActiveDevices.begin(), mActiveDevices.end(), device) != mActiveDevices.end();
}

void DeviceManager::removeActiveDevice(std::shared_ptr<EndDevice> device)
{
    std::lock_guard<std::mutex> lock(mDeviceListMutex);
    DBG_DEBUG("DeviceManager: removeActiveDevice()");
    if (!device) {
        VERMILA_ASSERT(device);
        return;
    }
    removeActiveDeviceLocked(device);
}

void DeviceManager::removeActiveDeviceLocked(const std::shared_ptr<EndDevice>& device)
{
    const auto it = std::find(mActiveDevices.begin(), mActiveDevices.end(), device);
    if (it != mActiveDevices.end())
        mActiveDevices.erase(it);
}

std::vector<std::shared_ptr<EndDevice>> DeviceManager::getActiveDevices()
{
    std::lock_guard<std::mutex> lock(mDeviceListMutex);
    return mActiveDevices;
}

void DeviceManager::reset()
{
    // Stopping first keeps the worker away from the matcher and port manager while they are
    // emptied.
    stop();
    DeviceMatcher::appInstance()->reset();
    // Runs while the callbacks are still set, so ports it reports lost reach portLost and the lost
    // callback.
    Duraridev::PortManager::appInstance()->reset();
    std::lock_guard<std::mutex> lock(mDeviceListMutex);
    mFoundCallback = nullptr;
    mLostCallback = nullptr;
    mFoundContext = nullptr;
    mLostContext = nullptr;
    {
        // Lock order here is the device-list mutex, then the event mutex.
        std::lock_guard<std::mutex> eventLock(mEventMutex);
        mDeviceEvent = false;
    }
    if (!mActiveDevices.empty()) {
        // Devices left after the port reset are reported as an error and then dropped without
        // callbacks.
        VERMILA_ASSERT_MSG(mActiveDevices.size() == 0,
                           "DeviceManager error: there are active devices after destruction.");
        mActiveDevices.clear();
    }
}
