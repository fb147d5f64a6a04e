// Bluetooth LE devices as ports. Both BLE port hosts (central, BleCentralPortHost; peripheral,
// BlePeripheralPortHost) name each connected device by an int handle (HandleGenerator); a port
// and its description carry the handle, and every device operation of a host takes it first.
//
// BtPort adds nothing of its own: each operation is its host's, with the port's handle.
//
// Threading: the discovery thread calls getAvailablePorts, createPort, open, configure,
// isAlive, close and deletePort; the protocol host's poll thread and the task threads call
// read and write. The data-available callback runs on the serial queue of the manager that
// received the data. Neither the port nor the host base locks; the managers lock their maps.
#pragma once

#include "Duraridev/IPort.h"
#include "Duraridev/PortHost.h"
#include "Duraridev/PortInfo.h"

#include <cstdint>
#include <memory>

namespace Duraridev
{

// Identity: port type and device handle.
class BtPortInfo : public PortInfo
{
  public:
    BtPortInfo(PortType type, int handle) : PortInfo(type), mDeviceHandle(handle) {}

    bool compare(const PortInfo* pOther) const override;
    void copyTo(PortInfo& target) const override;
    using PortInfo::operator=;
    // "type": "peripheral" for BLE_PERIPHERAL, "central" for any other type.
    void createMatchTree(boost::property_tree::ptree& tree) const override;

    int getDeviceHandle() const { return mDeviceHandle; }

  private:
    int mDeviceHandle;
};

// The base of both BLE port hosts: ports per handle, and the device operations each host kind
// supplies. Eventing is supported: the managers wake the device manager when a device comes or
// goes.
class BtPortHost : public PortHost
{
  public:
    explicit BtPortHost(PortType type) : PortHost(type) {}

    // A new BtPort for a BtPortInfo this host listed.
    std::shared_ptr<IPort> createPort(const PortInfo* pInfo) override;
    // Closes the port (its close runs the host's closeDevice).
    void deletePort(std::shared_ptr<IPort> port) override;
    bool isEventingSupported() override { return true; }

    // Connects the device when needed and makes its data flow; false when it cannot.
    virtual bool openDevice(int handle) = 0;
    // Ends the device's use as a port.
    virtual void closeDevice(int handle) = 0;
    // Sends `length` bytes; *written (when given) is set to `length` on success only.
    virtual bool write(int handle, const std::uint8_t* data, std::uint32_t length,
                       std::uint32_t* written) = 0;
    // Takes at most `capacity` buffered bytes; false (received untouched) when not connected.
    virtual bool read(int handle, std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t* received) = 0;
    // True while the device is connected and usable for data.
    virtual bool isAlive(int handle) = 0;
    // A null callback removes the handle's callback.
    virtual void setDataAvailableCallback(int handle, void (*callback)(void*), void* userData) = 0;
};

class BtPort : public PortBase
{
  public:
    BtPort(BtPortHost* pHost, const BtPortInfo* pInfo);
    // Clears the handle's data-available callback at the host first, so the host never calls
    // into a destroyed port.
    ~BtPort() override;

    bool configure() override { return true; }
    bool open() override;
    void close() override;
    bool write(const std::uint8_t* pData, std::uint32_t length, std::uint32_t* pWritten) override;
    bool read(std::uint8_t* pData, std::uint32_t length, std::uint32_t* pRead) override;
    const char* getName() override { return "Bluetooth (LE)"; }
    bool isAlive() override;
    bool isDataEventingSupported() override { return true; }
    void setDataAvailableCallback(void (*callback)(void*), void* userData) override;

    int getDeviceHandle() const { return mDeviceHandle; }

  private:
    BtPortHost* mpPortHost; // not owned; outlives the port
    int mDeviceHandle;
};

} // namespace Duraridev
