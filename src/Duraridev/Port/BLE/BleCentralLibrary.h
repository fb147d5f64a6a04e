// The facade of the Bluetooth LE central role in the library's own types. GATT client handles
// (devices whose NSP service this computer uses, as the central manager lists them at the
// moment of the call) go to CManager; every other handle is taken as a GATT-server handle and
// goes to the facade's GATT server object.
//
// gCentralBleLib: one process-wide reference to CManager, set by every constructor and cleared
// by every destructor; through a cleared reference operations do nothing and give 0, false, none
// or an empty list.
//
// Results are CManager's status codes, plus 3 for a GATT client handle without a device and 7
// (from the GATT server object) for a handle nobody knows.
//
// Threading: no lock of its own; the managers lock their maps. Operations block as long as the
// manager's operation does (connect by id: up to 5 s for power; by handle: 10 s; notification:
// 60 s; disconnect: 2 s, on the radio's clock).
#pragma once

#include "Duraridev/Port/BLE/BleHandles.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Duraridev
{

class CManager;
class GattServerBase;

class BleCentralLibrary
{
  public:
    BleCentralLibrary();
    ~BleCentralLibrary();
    BleCentralLibrary(const BleCentralLibrary&) = delete;
    BleCentralLibrary& operator=(const BleCentralLibrary&) = delete;

    void setService(const std::string& name, const std::string& serviceUuid,
                    const std::vector<std::string>& notifyUuids, const std::vector<std::string>& writeUuids,
                    const std::vector<std::string>& readUuids);
    int startService() { return 0; }
    int stopService() { return 0; }
    bool isServicing();
    int startScanning(const char* serviceUuid, const char* name);
    int stopScanning(bool unused);
    bool isScanning();
    int connect(int handle);
    int connect(const std::string& deviceId);
    bool isConnected(int handle);
    bool isConnected() { return false; }
    int disconnect(int handle);
    int disconnect(const char* deviceId);
    std::string getPeripheralUUID(int handle);
    std::string getPeripheralName(int handle);
    void release(int /*handle*/) {}
    int dataWrite(int handle, const std::uint8_t* data, std::uint32_t length);
    void getData(int handle, std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t* received);
    int startNotify(int handle, const char* serviceUuid, const char* characteristicUuid);
    int stopNotify(int handle, const char* serviceUuid, const char* characteristicUuid);
    bool isNotifying(int handle, const char* serviceUuid, const char* characteristicUuid);
    int startDataNotify(int handle);
    std::vector<int> getPeripheralHandles();
    void setDataAvailableCallback(int handle, void (*callback)(void*), void* userData);
    void setDeviceFoundCallback(BleDeviceFoundCallback callback, void* userData);
    void addConnectConfig(const char* match, bool gattServerMode);

    // Made at first use.
    GattServerBase* GattServer();

  private:
    bool isGattClientHandle(CManager* cm, int handle);

    std::unique_ptr<GattServerBase> mpGattServer;
};

} // namespace Duraridev
