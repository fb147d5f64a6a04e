/*
 * Adapts a BlePeripheralLibrary to the BtPortHost interface. create builds the library and
 * registers and starts the GATT service unless the library is already servicing. Every port
 * operation then passes its handle straight to the library, with a library status of 0 reported as
 * true.
 */
#include "Duraridev/Port/BLE/BlePeripheralPortHost.h"

#include "Duraridev/Port/BLE/BleHandles.h"
#include "Duraridev/Port/BLE/BlePeripheralLibrary.h"

namespace Duraridev
{

BlePeripheralPortHost* BlePeripheralPortHost::create()
{
    BlePeripheralLibrary* library = BlePeripheralLibrary::create();
    if (!library)
        return nullptr;
    auto* host = new BlePeripheralPortHost;
    host->mpLibrary = library;
    // The notify characteristic carries bytes to the central (write sends on it), and the write
    // characteristic carries bytes from it (read takes from it).
    if (!library->isServicing()) {
        library->setService(NspGatt::kServiceName, NspGatt::kServiceUuid, {NspGatt::kNotifyCharUuid},
                            {NspGatt::kWriteCharUuid}, {});
        library->startService();
    }
    return host;
}

BlePeripheralPortHost::~BlePeripheralPortHost()
{
    if (mpLibrary) {
        mpLibrary->stopService();
        // The host owns the library, so the service is stopped before the library object is
        // deleted.
        delete mpLibrary;
    }
}

void BlePeripheralPortHost::getAvailablePorts(PortInfoArray& ports)
{
    for (int handle : mpLibrary->getHandles())
        ports.push_back(std::make_shared<BtPortInfo>(PORT_TYPE_BLE_PERIPHERAL, handle));
}

bool BlePeripheralPortHost::openDevice(int handle)
{
    return mpLibrary->connect(handle) == 0;
}

void BlePeripheralPortHost::closeDevice(int handle)
{
    mpLibrary->disconnect(handle);
}

bool BlePeripheralPortHost::write(int handle, const std::uint8_t* data, std::uint32_t length,
                                  std::uint32_t* written)
{
    // A zero length skips the library call and still succeeds, setting *written to 0.
    if (length > 0 && mpLibrary->dataWrite(handle, NspGatt::kNotifyCharUuid, data, length) != 0)
        return false;
    if (written)
        *written = length;
    return true;
}

bool BlePeripheralPortHost::read(int handle, std::uint8_t* buffer, std::uint32_t capacity,
                                 std::uint32_t* received)
{
    if (!mpLibrary->isConnected(handle))
        return false;
    // getData's own result is not checked: once the handle is connected, read returns true and
    // *received holds whatever getData stored.
    mpLibrary->getData(handle, NspGatt::kWriteCharUuid, buffer, capacity, received);
    return true;
}

bool BlePeripheralPortHost::isAlive(int handle)
{
    return mpLibrary->isConnected(handle);
}

void BlePeripheralPortHost::setDataAvailableCallback(int handle, void (*callback)(void*), void* userData)
{
    mpLibrary->setDataAvailableCallback(handle, callback, userData);
}

} // namespace Duraridev
