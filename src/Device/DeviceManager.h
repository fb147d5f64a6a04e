// The owner of device discovery: loads the device mapping into the matcher, runs the worker
// thread that turns new ports into devices once a pass, keeps the list of live devices, drops
// silent serial devices and reports real devices found and lost to two callbacks.
//
// Threading and locks:
// - The worker thread runs the passes. It calls the found callback with the device-list mutex
//   held, and the lost callback of a silent serial device without it.
// - portLost runs on the thread that runs the port manager's pass (the worker) or its reset
//   (the thread that resets the manager) and calls the lost callback with the device-list
//   mutex held.
// - Hence the callbacks MUST NOT call back into the manager (addActiveDevice, hasActiveDevice,
//   removeActiveDevice, closeDevice, portLost, stop, reset ...): the mutex is not recursive and
//   stop would join the very thread that runs the callback. A callback may take its own locks
//   (order: device-list mutex, then the user's lock) and hand work to another thread.
// - Callbacks and contexts are plain members: set them before start().
// - An exception escaping a pass is logged and the next pass runs; the worker never dies of it.
#pragma once

#include "Common/Singleton.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class EndDevice;

namespace Duraridev
{
class IPort;
class ProtocolHost;
} // namespace Duraridev

class DeviceManager : public Util::Singleton<DeviceManager>
{
  public:
    typedef void (*DeviceCallback)(void* context, std::shared_ptr<EndDevice> device);

    DeviceManager();
    ~DeviceManager() override;

    // Reads the stream as XML and hands the tree to the matcher; every error propagates.
    void init(std::istream& stream);
    // The mapping file at `path`, or the built-in mapping for an empty path. Any failure is
    // logged and thrown as FatalError.
    void init(const std::string& path);

    void setDeviceFoundCallback(DeviceCallback callback, void* context);
    void setDeviceLostCallback(DeviceCallback callback, void* context);

    void start();
    // Returns after the worker has ended (at most the rest of a pass and its sleep). A device
    // whose port was lost meanwhile is then handled as a pass would (see portLost).
    void stop();
    void halt(bool halted);
    void deviceEvent();
    void deviceFound() { deviceEvent(); }
    void deviceLost() { deviceEvent(); }

    // A new host of the named kind ("NspHost", "ZarHost", "AcwHost", "ProtocolHost"), owned by
    // the caller and not yet bound; null for any other name.
    static Duraridev::ProtocolHost* createProtocolHost(const std::string& type);
    // Whether createProtocolHost knows the name.
    static bool isProtocolHostType(const std::string& type);

    void portLost(const std::shared_ptr<Duraridev::IPort>& port);
    static void portLostCB(const std::shared_ptr<Duraridev::IPort>& port, void* context);

    void closeDevice(std::shared_ptr<EndDevice> endDevice);
    void addActiveDevice(std::shared_ptr<EndDevice> device);
    bool hasActiveDevice(std::shared_ptr<EndDevice> device);
    void removeActiveDevice(std::shared_ptr<EndDevice> device);
    // A copy of the list, in the order found.
    std::vector<std::shared_ptr<EndDevice>> getActiveDevices();

    // Stops, empties the matcher and the port manager (reporting open ports lost while the
    // callbacks are still set), clears the callbacks and the list.
    void reset();

    // The pause between passes. Tests shorten it; the library never changes it.
    void setPassInterval(std::chrono::milliseconds interval) { mPassInterval = interval.count(); }
    static constexpr std::chrono::milliseconds kPassInterval{1000};

    // The mapping used for an empty path: config/Devices.xml as it was at build time.
    static std::string getBuiltInMapping();

  private:
    // Reports and closes the ports of active devices whose host saw its port go away.
    void closeLostPorts();
    void workerThread();
    void runPass();
    bool hasActiveDeviceLocked(const std::shared_ptr<EndDevice>& device) const;
    void removeActiveDeviceLocked(const std::shared_ptr<EndDevice>& device);

    DeviceCallback mFoundCallback = nullptr;
    DeviceCallback mLostCallback = nullptr;
    void* mFoundContext = nullptr;
    void* mLostContext = nullptr;
    std::thread mThread;
    std::mutex mDeviceListMutex;
    std::vector<std::shared_ptr<EndDevice>> mActiveDevices;
    bool mDeviceEvent = false;
    std::atomic<bool> mRunning{false};
    std::mutex mEventMutex;
    std::condition_variable mEventCondition;
    bool mHalted = false;
    std::mutex mHaltMutex;
    std::condition_variable mHaltCondition;
    std::atomic<std::int64_t> mPassInterval{kPassInterval.count()};
};
