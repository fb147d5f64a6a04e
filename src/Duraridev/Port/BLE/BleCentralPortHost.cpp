/*
 * Adapts the BLE central facade to the port-host interface: each method forwards to the
 * BleCentralLibrary the host owns and turns its status codes, where 0 means success, into bools.
 * Port handles are the facade's peripheral handles, so a port's handle is the one used for
 * connect, notification, reads and writes. Opening a port takes a connect followed by data
 * notification, and options may first define the NSP service for GATT-server mode and add connect
 * configurations.
 */
#include "Duraridev/Port/BLE/BleCentralPortHost.h"

#include "Common/debug.h"
#include "Duraridev/Port/BLE/BleCentralLibrary.h"

#include <boost/property_tree/ptree.hpp>

namespace Duraridev
{

BleCentralPortHost::BleCentralPortHost()
    : BtPortHost(PORT_TYPE_BLE_CENTRAL), mpLibrary(std::make_unique<BleCentralLibrary>())
{
}

BleCentralPortHost::~BleCentralPortHost()
{
    // Scanning is stopped while the facade still exists; after the reset no call can reach it.
    mpLibrary->stopScanning(false);
    mpLibrary.reset();
}

void BleCentralPortHost::getAvailablePorts(PortInfoArray& ports)
{
    // One port per handle the facade lists at this moment; the array is appended to, not cleared.
    for (int handle : mpLibrary->getPeripheralHandles())
        ports.push_back(std::make_shared<BtPortInfo>(PORT_TYPE_BLE_CENTRAL, handle));
}

void BleCentralPortHost::setOptions(const boost::property_tree::ptree& options)
{
    if (options.empty())
        return;
    // Each ptree entry is read on its own, so a "match" takes the "gattserver" value of the same
    // entry: with gattserver true and match "X", the service is set up and X is added in server
    // mode.
    const bool gattServer = options.get<bool>("gattserver", false);
    if (gattServer)
        setupService();
    const std::string match = options.get<std::string>("match", "");
    if (!match.empty())
        mpLibrary->addConnectConfig(match.c_str(), gattServer);
}

void BleCentralPortHost::setupService()
{
    // Repeated options with gattserver true define the service only once.
    if (mpLibrary->isServicing())
        return;
    mpLibrary->setService(NspGatt::kServiceName, NspGatt::kServiceUuid, {NspGatt::kNotifyCharUuid},
                          {NspGatt::kWriteCharUuid}, {});
}

bool BleCentralPortHost::openDevice(int handle)
{
    DBG_DEBUG("BleCentralPortHost::openDevice() called. handle=%d", handle);
    if (mpLibrary->connect(handle) != 0)
        return false;
    // Read before notification starts, because after a failed start the handle may no longer map
    // to the device but its id still does.
    const std::string deviceId = mpLibrary->getPeripheralUUID(handle);
    if (mpLibrary->startDataNotify(handle) != 0) {
        // The facade has dropped the link already, and the central manager may have released
        // the handle meanwhile; by its id the device is still forgotten (under a new handle if
        // retrieval was quicker), so that it is not connected again by itself.
        if (deviceId.empty())
            mpLibrary->disconnect(handle);
        else
            mpLibrary->disconnect(deviceId.c_str());
        return false;
    }
    return true;
}

void BleCentralPortHost::closeDevice(int handle)
{
    mpLibrary->disconnect(handle);
}

bool BleCentralPortHost::write(int handle, const std::uint8_t* data, std::uint32_t length,
                               std::uint32_t* written)
{
    // A zero-length write never reaches the facade and reports 0 bytes written as success;
    // otherwise the whole length counts as written.
    if (length > 0 && mpLibrary->dataWrite(handle, data, length) != 0)
        return false;
    if (written)
        *written = length;
    return true;
}

bool BleCentralPortHost::read(int handle, std::uint8_t* buffer, std::uint32_t capacity,
                              std::uint32_t* received)
{
    if (!mpLibrary->isConnected(handle))
        return false;
    mpLibrary->getData(handle, buffer, capacity, received);
    return true;
}

bool BleCentralPortHost::isAlive(int handle)
{
    return mpLibrary->isConnected(handle);
}

void BleCentralPortHost::setDataAvailableCallback(int handle, void (*callback)(void*), void* userData)
{
    DBG_DEBUG("BleCentralPortHost::setDataAvailableCallback() handle = %d, cb = %p", handle,
              reinterpret_cast<void*>(callback));
    mpLibrary->setDataAvailableCallback(handle, callback, userData);
}

bool BleCentralPortHost::startScanning(const std::string& name, bool serviceOnly)
{
    // Without serviceOnly a null UUID is passed, so the scan is not limited to the NSP service.
    return mpLibrary->startScanning(serviceOnly ? NspGatt::kServiceUuid : nullptr, name.c_str()) == 0;
}

bool BleCentralPortHost::stopScanning()
{
    return mpLibrary->stopScanning(true) == 0;
}

bool BleCentralPortHost::disconnect(const std::string& deviceId)
{
    return mpLibrary->disconnect(deviceId.c_str()) == 0;
}

bool BleCentralPortHost::connect(const std::string& deviceId)
{
    DBG_DEBUG("BleCentralPortHost::connect() called. deviceID: %s", deviceId.c_str());
    const std::string copy = deviceId;
    return mpLibrary->connect(copy) == 0;
}

void BleCentralPortHost::setDeviceFoundCallback(BleDeviceFoundCallback callback, void* userData)
{
    DBG_DEBUG("BleCentralPortHost::setDeviceFoundCallback() +-cb = %p", reinterpret_cast<void*>(callback));
    mpLibrary->setDeviceFoundCallback(callback, userData);
}

} // namespace Duraridev
