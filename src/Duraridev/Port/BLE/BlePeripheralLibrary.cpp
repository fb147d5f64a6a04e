/*
 * Wraps the shared peripheral manager for two users. BlePeripheralLibrary forwards service setup,
 * writes, reads and handle lists to the manager through an atomic process-wide pointer, and keeps
 * two local lists of handles opened or closed through it. GattServerImpl owns one such facade,
 * made at its first activate, and admits only handles in that facade's filtered list of connected
 * peripheral handles. A handle closed through disconnect stays out of every handle list until
 * connect is called for it again, and the server writes on the notify characteristic and reads
 * from the write characteristic.
 */
#include "Duraridev/Port/BLE/BlePeripheralLibrary.h"

#include "Duraridev/Port/BLE/BleHandles.h"
#include "Duraridev/Port/BLE/PManager.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace Duraridev
{

namespace
{
std::atomic<PManager*> gPeripheralManager{nullptr};
} // namespace

BlePeripheralLibrary::BlePeripheralLibrary()
{
    gPeripheralManager = PManager::sharedManager();
}

BlePeripheralLibrary* BlePeripheralLibrary::create()
{
    return new BlePeripheralLibrary;
}

BlePeripheralLibrary::~BlePeripheralLibrary()
{
    gPeripheralManager = nullptr;
}

void BlePeripheralLibrary::setService(const std::string& name, const std::string& serviceUuid,
                                      const std::vector<std::string>& notifyUuids,
                                      const std::vector<std::string>& writeUuids,
                                      const std::vector<std::string>& readUuids)
{
    if (PManager* pm = gPeripheralManager)
        pm->setService(name, serviceUuid, notifyUuids, writeUuids, readUuids);
}

int BlePeripheralLibrary::startService()
{
    if (PManager* pm = gPeripheralManager)
        return static_cast<int>(pm->startService());
    return 0;
}

int BlePeripheralLibrary::stopService()
{
    if (PManager* pm = gPeripheralManager)
        return static_cast<int>(pm->stopService());
    return 0;
}

bool BlePeripheralLibrary::isServicing()
{
    PManager* pm = gPeripheralManager;
    return pm && pm->isServicing();
}

int BlePeripheralLibrary::connect(int handle)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Reopening takes the handle off the hidden list so filtered returns it again; the manager is
    // not told.
    mDisconnectedHandles.erase(std::remove(mDisconnectedHandles.begin(), mDisconnectedHandles.end(), handle),
                               mDisconnectedHandles.end());
    if (std::find(mConnectedHandles.begin(), mConnectedHandles.end(), handle) == mConnectedHandles.end())
        mConnectedHandles.push_back(handle);
    return 0;
}

int BlePeripheralLibrary::disconnect(int handle)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Only the lists change: the manager's link stays as it is, but filtered hides the handle from
    // now on.
    mConnectedHandles.erase(std::remove(mConnectedHandles.begin(), mConnectedHandles.end(), handle),
                            mConnectedHandles.end());
    if (std::find(mDisconnectedHandles.begin(), mDisconnectedHandles.end(), handle) ==
        mDisconnectedHandles.end())
        mDisconnectedHandles.push_back(handle);
    return 0;
}

bool BlePeripheralLibrary::isConnected(int handle)
{
    PManager* pm = gPeripheralManager;
    // The manager is asked first, without the facade's lock; a handle connected at the manager but
    // never passed to connect counts as not connected.
    if (!pm || !pm->isConnected(handle))
        return false;
    std::lock_guard<std::mutex> lock(mMutex);
    return std::find(mConnectedHandles.begin(), mConnectedHandles.end(), handle) != mConnectedHandles.end();
}

int BlePeripheralLibrary::dataWrite(int handle, const char* characteristicUuid, const std::uint8_t* data,
                                    std::uint32_t length)
{
    PManager* pm = gPeripheralManager;
    if (!pm)
        return 0;
    std::vector<std::uint8_t> bytes;
    // With null data or zero length an empty vector goes to the manager.
    if (data && length)
        bytes.assign(data, data + length);
    // A null UUID is passed as empty text, and any nonzero result of sendData becomes 14.
    return pm->sendData(handle, characteristicUuid ? characteristicUuid : "", bytes) == 0 ? 0 : 14;
}

void BlePeripheralLibrary::getData(int handle, const char* characteristicUuid, std::uint8_t* buffer,
                                   std::uint32_t capacity, std::uint32_t* received)
{
    std::uint32_t n = 0;
    if (PManager* pm = gPeripheralManager) {
        auto bytes = pm->getData(handle, characteristicUuid ? characteristicUuid : "", capacity);
        if (bytes && !bytes->empty()) {
            // Copies at most capacity bytes: 20 bytes returned with capacity 8 gives n = 8. With
            // no manager or no data the buffer is untouched and *received, if given, is 0.
            n = static_cast<std::uint32_t>(std::min<std::size_t>(bytes->size(), capacity));
            std::memcpy(buffer, bytes->data(), n);
        }
    }
    if (received)
        *received = n;
}

std::vector<int> BlePeripheralLibrary::filtered(std::vector<int> handles)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Removes every handle on the disconnected list: manager handles {1, 4, 6} with 4 disconnected
    // give {1, 6}.
    handles.erase(std::remove_if(handles.begin(), handles.end(),
                                 [this](int h) {
                                     return std::find(mDisconnectedHandles.begin(),
                                                      mDisconnectedHandles.end(),
                                                      h) != mDisconnectedHandles.end();
                                 }),
                  handles.end());
    return handles;
}

std::vector<int> BlePeripheralLibrary::getHandles()
{
    // The same list as getConnectedCentralHandles: the manager's handles asked with false.
    return getConnectedCentralHandles();
}

std::vector<int> BlePeripheralLibrary::getConnectedCentralHandles()
{
    PManager* pm = gPeripheralManager;
    return pm ? filtered(pm->getHandles(false)) : std::vector<int>{};
}

std::vector<int> BlePeripheralLibrary::getConnectedPeripheralHandles()
{
    PManager* pm = gPeripheralManager;
    return pm ? filtered(pm->getHandles(true)) : std::vector<int>{};
}

void BlePeripheralLibrary::setDataAvailableCallback(int handle, void (*callback)(void*), void* userData)
{
    if (PManager* pm = gPeripheralManager)
        pm->setDataAvailableCallback(handle, callback, userData);
}

// ---------------------------------------------------------------------------------------------

GattServerImpl::~GattServerImpl() = default;

bool GattServerImpl::isValidHandle(int handle)
{
    if (!mpLibrary)
        return false;
    // Validity is checked anew on every call, so a handle dropped by the manager or disconnected
    // through the facade gets 7 from connect, disconnect and dataWrite.
    const auto handles = mpLibrary->getConnectedPeripheralHandles();
    return std::find(handles.begin(), handles.end(), handle) != handles.end();
}

void GattServerImpl::activate(const std::string& name, const std::string& serviceUuid,
                              const std::vector<std::string>& notifyUuids,
                              const std::vector<std::string>& writeUuids,
                              const std::vector<std::string>& readUuids)
{
    // Creating the facade also points the process-wide manager reference at the shared manager.
    if (!mpLibrary)
        mpLibrary.reset(BlePeripheralLibrary::create());
    // Once servicing, later activates change nothing, even with other UUIDs.
    if (!mpLibrary->isServicing()) {
        mpLibrary->setService(name, serviceUuid, notifyUuids, writeUuids, readUuids);
        mpLibrary->startService();
    }
}

bool GattServerImpl::isServicing()
{
    return mpLibrary && mpLibrary->isServicing();
}

int GattServerImpl::connect(int handle)
{
    return isValidHandle(handle) ? mpLibrary->connect(handle) : 7;
}

bool GattServerImpl::isConnected(int handle)
{
    return isValidHandle(handle) && mpLibrary->isConnected(handle);
}

int GattServerImpl::disconnect(int handle)
{
    return isValidHandle(handle) ? mpLibrary->disconnect(handle) : 7;
}

int GattServerImpl::dataWrite(int handle, const std::uint8_t* data, std::uint32_t length)
{
    // Sends on the notify characteristic, where this server sends to the client.
    return isValidHandle(handle) ? mpLibrary->dataWrite(handle, NspGatt::kNotifyCharUuid, data, length) : 7;
}

void GattServerImpl::getData(int handle, std::uint8_t* buffer, std::uint32_t capacity,
                             std::uint32_t* received)
{
    // For an unknown handle nothing is written, not even *received.
    if (isValidHandle(handle))
        mpLibrary->getData(handle, NspGatt::kWriteCharUuid, buffer, capacity, received);
}

std::vector<int> GattServerImpl::getHandles()
{
    // Before the first activate no facade exists and the list is empty.
    return mpLibrary ? mpLibrary->getConnectedPeripheralHandles() : std::vector<int>{};
}

void GattServerImpl::setDataAvailableCallback(int handle, void (*callback)(void*), void* userData)
{
    // A removal always reaches the manager: a port that goes away after its handle stopped
    // counting must not be called again.
    if (mpLibrary && (!callback || isValidHandle(handle)))
        mpLibrary->setDataAvailableCallback(handle, callback, userData);
}

} // namespace Duraridev
