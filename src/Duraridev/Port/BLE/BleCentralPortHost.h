// The port host of BLE_CENTRAL ports: this computer is the GATT client of devices offering the
// NSP GATT service; each device the central manager has accepted (and so given a handle) is a
// port. With the port option "gattserver" the host also works in GATT-server mode: the
// computer offers the service itself, and devices connected to it in both roles are ports of
// this host too. The host keeps no state: every operation goes to its BleCentralLibrary.
//
// Port options (the device mapping's port `options`, one entry at a time): "gattserver" (bool,
// default false) turns on GATT-server mode; "match" (text, default empty) adds a connect
// configuration: the device-name pattern, with this entry's "gattserver" as its option.
//
// Threading: as BtPortHost. openDevice blocks while the central manager connects (up to 10 s)
// and turns notification on (up to 60 s).
#pragma once

#include "Duraridev/Port/BLE/BleHandles.h"
#include "Duraridev/Port/BLE/BtPort.h"

#include <memory>
#include <string>

namespace Duraridev
{

class BleCentralLibrary;

class BleCentralPortHost : public BtPortHost
{
  public:
    BleCentralPortHost();
    ~BleCentralPortHost() override;

    void getAvailablePorts(PortInfoArray& ports) override;
    void setOptions(const boost::property_tree::ptree& options) override;
    bool openDevice(int handle) override;
    void closeDevice(int handle) override;
    bool write(int handle, const std::uint8_t* data, std::uint32_t length, std::uint32_t* written) override;
    bool read(int handle, std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t* received) override;
    bool isAlive(int handle) override;
    void setDataAvailableCallback(int handle, void (*callback)(void*), void* userData) override;

    // True (always) once asked; the service UUID limits the scan when serviceOnly.
    virtual bool startScanning(const std::string& name, bool serviceOnly);
    virtual bool stopScanning();
    virtual bool disconnect(const std::string& deviceId);
    virtual bool connect(const std::string& deviceId);
    virtual void setDeviceFoundCallback(BleDeviceFoundCallback callback, void* userData);
    // GATT-server mode: defines the NSP GATT service once.
    virtual void setupService();

    BleCentralLibrary* library() { return mpLibrary.get(); }

  private:
    std::unique_ptr<BleCentralLibrary> mpLibrary;
};

} // namespace Duraridev
