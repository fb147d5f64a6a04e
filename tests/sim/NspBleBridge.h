// The NSP device simulator behind the simulated Bluetooth LE radio: a device served in-process
// (NspSimLoopback) whose byte stream is carried by a simulated remote device.
//
// Central role (NspBleCentralBridge): the SimDevice offers the NSP GATT service; what the
// computer writes to its write characteristic goes to the simulator, and the simulator's
// answers come back as notifications on the notify characteristic, cut into `mtu`-byte pieces.
//
// Peripheral role (NspBlePeripheralBridge): the SimCentral uses the service the computer
// offers; the computer's notifications go to the simulator, and the answers are written to the
// computer's write characteristic in `mtu`-byte requests.
//
// The simulator's framings are those of a BLE port: "BleFrame", "SerialFrame",
// "CRC32Protocol", then NSP. One pump thread per bridge carries the answers.
#pragma once

#include "tests/sim/NspSimEndpoint.h"
#include "tests/sim/SimRadio.h"

#include <atomic>
#include <memory>
#include <thread>

namespace Sim
{

class NspBleBridgeBase
{
  public:
    NspBleBridgeBase(NspSimConfig config, std::size_t mtu);
    virtual ~NspBleBridgeBase();
    NspBleBridgeBase(const NspBleBridgeBase&) = delete;
    NspBleBridgeBase& operator=(const NspBleBridgeBase&) = delete;

    NspSimDevice& device() { return mLoop.device(); }
    std::shared_ptr<NspSimDevice> sharedDevice() const { return mLoop.sharedDevice(); }

  protected:
    // Starts the pump; derived constructors call it last.
    void start();
    // Bytes from the computer, to the simulator.
    void toDevice(const std::vector<std::uint8_t>& bytes);
    // One piece of the simulator's answer, to the computer; true when it was delivered.
    virtual bool toComputer(const std::vector<std::uint8_t>& piece) = 0;
    // Ends the pump; derived destructors call it first.
    void stop();

  private:
    void pump();

    NspSimLoopback mLoop;
    std::size_t mMtu;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

class NspBleCentralBridge : public NspBleBridgeBase
{
  public:
    NspBleCentralBridge(std::shared_ptr<Ble::SimDevice> device, NspSimConfig config = {},
                        std::size_t mtu = 20);
    ~NspBleCentralBridge() override;

  private:
    bool toComputer(const std::vector<std::uint8_t>& piece) override;
    std::shared_ptr<Ble::SimDevice> mDevice;
};

class NspBlePeripheralBridge : public NspBleBridgeBase
{
  public:
    NspBlePeripheralBridge(std::shared_ptr<Ble::SimCentral> central, NspSimConfig config = {},
                           std::size_t mtu = 20);
    ~NspBlePeripheralBridge() override;

  private:
    bool toComputer(const std::vector<std::uint8_t>& piece) override;
    std::shared_ptr<Ble::SimCentral> mCentral;
};

// A device config offering the NSP GATT service with both characteristics.
Ble::SimDeviceConfig nspGattDevice(const std::string& identifier, const std::string& name);

} // namespace Sim
