/*
 * Routes each BLE call by handle to one of two roles: the central manager (CManager) for the
 * handles in its GATT client list, and a GATT server created on first use for all others. The
 * manager pointer is a process-wide atomic that the constructor sets and the destructor clears;
 * each call loads it once into a local. When there is no manager, manager-side calls answer 0,
 * empty or false, while server-side calls still go ahead. getPeripheralHandles lists the handles
 * of both roles together.
 */
#include "Duraridev/Port/BLE/BleCentralLibrary.h"

#include "Common/debug.h"
#include "Duraridev/Port/BLE/BlePeripheralLibrary.h"
#include "Duraridev/Port/BLE/CManager.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace Duraridev
{

namespace
{
// Shared by every BleCentralLibrary object: any object's constructor or destructor replaces it for
// all of them.
std::atomic<CManager*> gCentralBleLib{nullptr};
} // namespace

BleCentralLibrary::BleCentralLibrary()
{
    gCentralBleLib = CManager::sharedManager();
}

BleCentralLibrary::~BleCentralLibrary()
{
    // The scan is stopped before the pointer is cleared.
    if (CManager* cm = gCentralBleLib)
        cm->stopScan();
    gCentralBleLib = nullptr;
}

// Owned by this object; every server-side call goes through here, so none of them sees a null
// server.
GattServerBase* BleCentralLibrary::GattServer()
{
    if (!mpGattServer)
        mpGattServer = std::make_unique<GattServerImpl>();
    return mpGattServer.get();
}

bool BleCentralLibrary::isGattClientHandle(CManager* cm, int handle)
{
    if (!cm)
        return false;
    // Copies the manager's handle list on each call; a handle counts as a client handle only while
    // the manager lists it.
    const auto handles = cm->getGattClientUserHandles();
    return std::find(handles.begin(), handles.end(), handle) != handles.end();
}

void BleCentralLibrary::setService(const std::string& name, const std::string& serviceUuid,
                                   const std::vector<std::string>& notifyUuids,
                                   const std::vector<std::string>& writeUuids,
                                   const std::vector<std::string>& readUuids)
{
    // Server mode is set up on the manager before the server is activated; with no manager, the
    // server is activated all the same.
    if (CManager* cm = gCentralBleLib)
        cm->setupGattServerMode();
    GattServer()->activate(name, serviceUuid, notifyUuids, writeUuids, readUuids);
}

bool BleCentralLibrary::isServicing()
{
    return GattServer()->isServicing();
}

int BleCentralLibrary::startScanning(const char* serviceUuid, const char* /*name*/)
{
    // A null service id passes nullopt. The name argument is not used, and the result is always 0.
    if (CManager* cm = gCentralBleLib)
        cm->startScan(serviceUuid ? std::optional<std::string>(serviceUuid) : std::nullopt);
    return 0;
}

int BleCentralLibrary::stopScanning(bool /*unused*/)
{
    if (CManager* cm = gCentralBleLib)
        cm->stopScan();
    return 0;
}

bool BleCentralLibrary::isScanning()
{
    CManager* cm = gCentralBleLib;
    return cm && cm->isScanning();
}

int BleCentralLibrary::connect(int handle)
{
    CManager* cm = gCentralBleLib;
    if (isGattClientHandle(cm, handle)) {
        auto peripheral = cm->getPeripheralUsingGattClient(handle);
        return peripheral ? cm->connectPeripheral(peripheral, false) : 0;
    }
    return GattServer()->connect(handle);
}

int BleCentralLibrary::connect(const std::string& deviceId)
{
    DBG_DEBUG("BleCentralLibrary::connect() called. deviceID: %s", deviceId.c_str());
    CManager* cm = gCentralBleLib;
    return cm ? cm->connectDevice(deviceId) : 0;
}

bool BleCentralLibrary::isConnected(int handle)
{
    CManager* cm = gCentralBleLib;
    if (isGattClientHandle(cm, handle)) {
        auto peripheral = cm->getPeripheralUsingGattClient(handle);
        return peripheral && peripheral->state() == Ble::kPeripheralConnected;
    }
    // A server handle counts as connected only when the manager has a connected peripheral for it
    // and the server also reports it connected.
    auto peripheral = cm ? cm->getPeripheralUsingGattServer(handle) : nullptr;
    return peripheral && GattServer()->isConnected(handle) &&
           peripheral->state() == Ble::kPeripheralConnected;
}

int BleCentralLibrary::disconnect(int handle)
{
    CManager* cm = gCentralBleLib;
    if (isGattClientHandle(cm, handle)) {
        auto peripheral = cm->getPeripheralUsingGattClient(handle);
        return peripheral ? cm->disconnectPeripheral(peripheral, true) : 0;
    }
    // For a server handle, the manager drops the peripheral first and then the server forgets the
    // handle; the result is 0 either way.
    if (cm)
        if (auto peripheral = cm->getPeripheralUsingGattServer(handle))
            cm->disconnectPeripheral(peripheral, true);
    GattServer()->disconnect(handle);
    return 0;
}

int BleCentralLibrary::disconnect(const char* deviceId)
{
    CManager* cm = gCentralBleLib;
    if (!cm)
        return 0;
    const std::string id = deviceId ? deviceId : "";
    // Takes the first handle whose peripheral id matches; getPeripheralUUID looks on the client
    // side and then on the server side.
    for (int handle : cm->getPeripheralHandles()) {
        if (getPeripheralUUID(handle) != id)
            continue;
        const int status = disconnect(handle);
        // The manager may have let the handle go between the look-ups (a dropped device that
        // it is retrieving again), which leaves disconnect(handle) nothing to forget: the id is
        // forgotten as well, as for an id that no handle has, so that the retrieval under way
        // does not connect the device again by itself.
        cm->removeFilter(id);
        return status;
    }
    // No handle has this id: only the filter is removed, and its result is returned.
    return cm->removeFilter(id);
}

std::string BleCentralLibrary::getPeripheralUUID(int handle)
{
    CManager* cm = gCentralBleLib;
    if (!cm)
        return "";
    // Client lookup first, then server; empty when neither side knows the handle.
    auto peripheral = cm->getPeripheralUsingGattClient(handle);
    if (!peripheral)
        peripheral = cm->getPeripheralUsingGattServer(handle);
    return peripheral ? peripheral->identifier() : "";
}

std::string BleCentralLibrary::getPeripheralName(int handle)
{
    CManager* cm = gCentralBleLib;
    if (!cm)
        return "";
    if (auto peripheral = cm->getPeripheralUsingGattClient(handle))
        if (auto name = peripheral->name())
            return *name;
    if (auto peripheral = cm->getPeripheralUsingGattServer(handle))
        if (auto name = peripheral->name())
            return *name;
    return "";
}

int BleCentralLibrary::dataWrite(int handle, const std::uint8_t* data, std::uint32_t length)
{
    CManager* cm = gCentralBleLib;
    if (isGattClientHandle(cm, handle)) {
        auto peripheral = cm->getPeripheralUsingGattClient(handle);
        // The same status 3 that the notify calls give when no peripheral is found.
        if (!peripheral)
            return 3;
        std::vector<std::uint8_t> bytes;
        // Null data or a zero length sends an empty value.
        if (data && length)
            bytes.assign(data, data + length);
        return cm->writeValue(NspGatt::kServiceUuid, NspGatt::kWriteCharUuid, peripheral, bytes);
    }
    return GattServer()->dataWrite(handle, data, length);
}

void BleCentralLibrary::getData(int handle, std::uint8_t* buffer, std::uint32_t capacity,
                                std::uint32_t* received)
{
    CManager* cm = gCentralBleLib;
    if (isGattClientHandle(cm, handle)) {
        std::uint32_t n = 0;
        // Asks for at most capacity bytes and still clamps the copy, so a longer answer is cut to
        // fit: 30 bytes with a capacity of 20 copies 20.
        auto bytes = cm->getData(handle, NspGatt::kNotifyCharUuid, capacity);
        if (bytes && !bytes->empty()) {
            n = static_cast<std::uint32_t>(std::min<std::size_t>(bytes->size(), capacity));
            std::memcpy(buffer, bytes->data(), n);
        }
        if (received)
            *received = n;
        return;
    }
    GattServer()->getData(handle, buffer, capacity, received);
}

int BleCentralLibrary::startNotify(int handle, const char* serviceUuid, const char* characteristicUuid)
{
    CManager* cm = gCentralBleLib;
    // Notifications exist only for client handles; a server handle, an unknown handle or a missing
    // manager all give 3.
    auto peripheral = isGattClientHandle(cm, handle) ? cm->getPeripheralUsingGattClient(handle) : nullptr;
    if (!peripheral)
        return 3;
    return cm->notification(serviceUuid ? serviceUuid : "", characteristicUuid ? characteristicUuid : "",
                            peripheral, true);
}

int BleCentralLibrary::stopNotify(int handle, const char* serviceUuid, const char* characteristicUuid)
{
    CManager* cm = gCentralBleLib;
    auto peripheral = isGattClientHandle(cm, handle) ? cm->getPeripheralUsingGattClient(handle) : nullptr;
    if (!peripheral)
        return 3;
    return cm->notification(serviceUuid ? serviceUuid : "", characteristicUuid ? characteristicUuid : "",
                            peripheral, false);
}

bool BleCentralLibrary::isNotifying(int handle, const char* serviceUuid, const char* characteristicUuid)
{
    CManager* cm = gCentralBleLib;
    auto peripheral = isGattClientHandle(cm, handle) ? cm->getPeripheralUsingGattClient(handle) : nullptr;
    if (!peripheral)
        return false;
    // Null UUIDs are passed as empty strings, and any nonzero answer counts as notifying.
    return cm->isNotifying(serviceUuid ? serviceUuid : "", characteristicUuid ? characteristicUuid : "",
                           peripheral) != 0;
}

int BleCentralLibrary::startDataNotify(int handle)
{
    CManager* cm = gCentralBleLib;
    if (isGattClientHandle(cm, handle)) {
        auto peripheral = cm->getPeripheralUsingGattClient(handle);
        if (!peripheral)
            return 3;
        const int status =
            cm->notification(NspGatt::kServiceUuid, NspGatt::kNotifyCharUuid, peripheral, true);
        // A failed subscription also disconnects the peripheral, and its status is still returned.
        if (status != 0)
            cm->disconnectPeripheral(peripheral, false);
        return status;
    }
    // Server handles need no subscription: 0 for a handle the server knows, 3 otherwise.
    return GattServer()->isValidHandle(handle) ? 0 : 3;
}

std::vector<int> BleCentralLibrary::getPeripheralHandles()
{
    std::vector<int> out;
    if (CManager* cm = gCentralBleLib)
        out = cm->getGattClientUserHandles();
    // Client handles come first, then the server's; with no manager, only server handles are
    // listed.
    const auto server = GattServer()->getHandles();
    out.insert(out.end(), server.begin(), server.end());
    return out;
}

void BleCentralLibrary::setDataAvailableCallback(int handle, void (*callback)(void*), void* userData)
{
    CManager* cm = gCentralBleLib;
    if (!callback) {
        // A removal reaches both roles: the handle may have changed kind since it was set.
        if (cm)
            cm->setDataAvailableCallback(handle, nullptr, nullptr);
        GattServer()->setDataAvailableCallback(handle, nullptr, nullptr);
        return;
    }
    // An install goes to one role only, chosen by whether the manager lists the handle at this
    // moment.
    if (isGattClientHandle(cm, handle))
        cm->setDataAvailableCallback(handle, callback, userData);
    else
        GattServer()->setDataAvailableCallback(handle, callback, userData);
}

void BleCentralLibrary::setDeviceFoundCallback(BleDeviceFoundCallback callback, void* userData)
{
    if (CManager* cm = gCentralBleLib)
        cm->setDeviceDiscoveredCallback(callback, userData);
}

void BleCentralLibrary::addConnectConfig(const char* match, bool gattServerMode)
{
    if (CManager* cm = gCentralBleLib)
        cm->addConnectConfig(match ? match : "", gattServerMode);
}

} // namespace Duraridev
