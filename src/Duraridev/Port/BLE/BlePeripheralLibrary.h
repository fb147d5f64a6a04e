// The facade of the peripheral role in the library's own types (BlePeripheralLibrary), and the
// GATT server object through which the central facade serves devices connected in both roles
// (GattServerBase, GattServerImpl).
//
// gPeripheralManager: one process-wide reference to PManager, set by every facade's constructor
// and cleared by every destructor; through a cleared reference every operation does nothing and
// gives 0, false, none or an empty list.
//
// Threading: the facade's calls come from the discovery thread and the protocol threads; its two
// handle lists are guarded by a lock of the facade.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Duraridev
{

class BlePeripheralLibrary
{
  public:
    static BlePeripheralLibrary* create();
    ~BlePeripheralLibrary();

    void setService(const std::string& name, const std::string& serviceUuid,
                    const std::vector<std::string>& notifyUuids, const std::vector<std::string>& writeUuids,
                    const std::vector<std::string>& readUuids);
    int startService();
    int stopService();
    bool isServicing();
    // Lists only; always 0.
    int connect(int handle);
    int disconnect(int handle);
    // Connected at the manager and opened through connect.
    bool isConnected(int handle);
    // 0 sent, 14 refused or timed out.
    int dataWrite(int handle, const char* characteristicUuid, const std::uint8_t* data, std::uint32_t length);
    void getData(int handle, const char* characteristicUuid, std::uint8_t* buffer, std::uint32_t capacity,
                 std::uint32_t* received);
    std::vector<int> getHandles();
    std::vector<int> getConnectedCentralHandles();
    std::vector<int> getConnectedPeripheralHandles();
    void setDataAvailableCallback(int handle, void (*callback)(void*), void* userData);

  private:
    BlePeripheralLibrary();
    std::vector<int> filtered(std::vector<int> handles);

    std::mutex mMutex;
    std::vector<int> mConnectedHandles;
    std::vector<int> mDisconnectedHandles;
};

// The GATT server as the central facade sees it; the defaults know no handle.
class GattServerBase
{
  public:
    virtual ~GattServerBase() = default;
    virtual bool isValidHandle(int /*handle*/) { return false; }
    virtual void activate(const std::string& /*name*/, const std::string& /*serviceUuid*/,
                          const std::vector<std::string>& /*notifyUuids*/,
                          const std::vector<std::string>& /*writeUuids*/,
                          const std::vector<std::string>& /*readUuids*/)
    {
    }
    virtual bool isServicing() { return false; }
    virtual int connect(int /*handle*/) { return 7; }
    virtual bool isConnected(int /*handle*/) { return false; }
    virtual int disconnect(int /*handle*/) { return 7; }
    virtual int dataWrite(int /*handle*/, const std::uint8_t* /*data*/, std::uint32_t /*length*/)
    {
        return 7;
    }
    virtual void getData(int /*handle*/, std::uint8_t* /*buffer*/, std::uint32_t /*capacity*/,
                         std::uint32_t* /*received*/)
    {
    }
    virtual std::vector<int> getHandles() { return {}; }
    virtual void setDataAvailableCallback(int /*handle*/, void (* /*callback*/)(void*), void* /*userData*/) {}
};

// Serves the handles of devices connected in both roles (the facade's connected peripheral
// handles) through a peripheral facade made at the first activate.
class GattServerImpl : public GattServerBase
{
  public:
    ~GattServerImpl() override;
    bool isValidHandle(int handle) override;
    void activate(const std::string& name, const std::string& serviceUuid,
                  const std::vector<std::string>& notifyUuids, const std::vector<std::string>& writeUuids,
                  const std::vector<std::string>& readUuids) override;
    bool isServicing() override;
    int connect(int handle) override;
    bool isConnected(int handle) override;
    int disconnect(int handle) override;
    int dataWrite(int handle, const std::uint8_t* data, std::uint32_t length) override;
    void getData(int handle, std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t* received) override;
    std::vector<int> getHandles() override;
    void setDataAvailableCallback(int handle, void (*callback)(void*), void* userData) override;

  private:
    std::unique_ptr<BlePeripheralLibrary> mpLibrary;
};

} // namespace Duraridev
