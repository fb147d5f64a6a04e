// The port host of BLE_PERIPHERAL ports: this computer is the GATT server offering the NSP
// GATT service; every central that connects and subscribes becomes a port (unless it is
// connected in the central role as well: the central host serves those in GATT-server mode).
// The host keeps no state: every operation goes to its BlePeripheralLibrary.
//
// Threading: as BtPortHost. write blocks while the peripheral manager waits for room in the
// transmit queue (up to 5 s on the radio's clock).
#pragma once

#include "Duraridev/Port/BLE/BtPort.h"

#include <memory>

namespace Duraridev
{

class BlePeripheralLibrary;

class BlePeripheralPortHost : public BtPortHost
{
  public:
    // A host with its facade; starts the service unless the manager already serves. None when
    // no facade can be made.
    static BlePeripheralPortHost* create();
    // Stops the service (advertising ends, every connection record is forgotten).
    ~BlePeripheralPortHost() override;

    void getAvailablePorts(PortInfoArray& ports) override;
    bool openDevice(int handle) override;
    void closeDevice(int handle) override;
    bool write(int handle, const std::uint8_t* data, std::uint32_t length, std::uint32_t* written) override;
    bool read(int handle, std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t* received) override;
    bool isAlive(int handle) override;
    void setDataAvailableCallback(int handle, void (*callback)(void*), void* userData) override;

    BlePeripheralLibrary* library() { return mpLibrary; }

  private:
    BlePeripheralPortHost() : BtPortHost(PORT_TYPE_BLE_PERIPHERAL) {}
    BlePeripheralLibrary* mpLibrary = nullptr; // owned
};

} // namespace Duraridev
