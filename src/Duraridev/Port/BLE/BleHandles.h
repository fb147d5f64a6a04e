// What both Bluetooth LE managers share: the process-wide handle generator, the callback
// records kept per handle, the interface through which the two managers report devices to each
// other, the NSP GATT service they both speak, and the wake-up of the device manager.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace Duraridev
{

// The NSP GATT service: the one service through which NSP bytes travel. The GATT server sends
// on the notify characteristic; the GATT client writes to the write characteristic without
// response. There is no read characteristic.
namespace NspGatt
{
inline constexpr const char* kServiceName = "Tuvaro NSP";
inline constexpr const char* kServiceUuid = "98ae7120-e62e-11e3-badd-0002a5d5c51b";
inline constexpr const char* kNotifyCharUuid = "d0fd6b80-e62e-11e3-a2e9-0002a5d5c51b";
inline constexpr const char* kWriteCharUuid = "c6339440-e62e-11e3-a5b3-0002a5d5c51b";
} // namespace NspGatt

// The source of device handles: ints from 1, unique across both roles; -1 means no handle.
//
// Threading: generate and sharedInstance lock; nextHandle and setNextHandle do not.
class HandleGenerator
{
  public:
    static HandleGenerator& sharedInstance();

    // 1, 2, 3, ... and 1 again after the largest int; never 0 or a negative value.
    int generate();

    int nextHandle() const { return mNextHandle; }
    void setNextHandle(int next) { mNextHandle = next; }

  private:
    std::mutex mMutex;
    int mNextHandle = 1;
};

// A data-available callback and its user data (neither owned). The managers read and call it
// while holding the lock of the map that keeps it.
class CallbackData
{
  public:
    using Callback = void (*)(void*);
    ~CallbackData()
    {
        mCallback = nullptr;
        mUdata = nullptr;
    }
    bool isValid() const { return mCallback != nullptr; }
    Callback callback() const { return mCallback; }
    void setCallback(Callback callback) { mCallback = callback; }
    void* udata() const { return mUdata; }
    void setUdata(void* udata) { mUdata = udata; }

  private:
    Callback mCallback = nullptr;
    void* mUdata = nullptr;
};

// The device-found callback: (user data, handle, identifier, name, RSSI, advertisement bytes).
using BleDeviceFoundCallback = void (*)(void* userData, int handle, const std::string& identifier,
                                        const std::string& name, int rssi,
                                        const std::vector<std::uint8_t>& adv);

class CallbackDevice
{
  public:
    ~CallbackDevice()
    {
        mCallback = nullptr;
        mUdata = nullptr;
    }
    bool isValid() const { return mCallback != nullptr; }
    BleDeviceFoundCallback callback() const { return mCallback; }
    void setCallback(BleDeviceFoundCallback callback) { mCallback = callback; }
    void* udata() const { return mUdata; }
    void setUdata(void* udata) { mUdata = udata; }

  private:
    BleDeviceFoundCallback mCallback = nullptr;
    void* mUdata = nullptr;
};

// How the central and the peripheral manager tell each other about devices (a device
// identifier is the platform's canonical UUID text). Called on the reporting manager's threads.
class DeviceEventDelegate
{
  public:
    virtual ~DeviceEventDelegate() = default;
    virtual void deviceFound(int handle, const std::string& deviceId) = 0;
    virtual void deviceLost(int handle, const std::string& deviceId) = 0;
    // deviceDiscarded is optional: callers ask first.
    virtual bool implementsDeviceDiscarded() const { return false; }
    virtual void deviceDiscarded(int /*handle*/, const std::string& /*deviceId*/) {}
};

// The device manager's wake-up when a BLE device comes or goes. The device layer installs it
// (this layer cannot reach the device manager); without one the calls do nothing. Any thread.
using BleDeviceEventHandler = void (*)();
void setBleDeviceEventHandlers(BleDeviceEventHandler found, BleDeviceEventHandler lost);
void bleDeviceFound();
void bleDeviceLost();

} // namespace Duraridev
