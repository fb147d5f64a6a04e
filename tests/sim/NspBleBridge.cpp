/*
 * Runs an in-process NSP simulator (NspSimLoopback with the BLE framing stack) and joins its
 * host-side port to a simulated BLE peer. Bytes from the peer enter through toDevice, which writes
 * them to the host port. A pump thread reads the simulator's answers from that port and hands them
 * to the role-specific toComputer in pieces of at most mMtu bytes. Derived constructors register
 * the peer callback and then call start; their destructors clear the callback and then call stop.
 */
#include "tests/sim/NspBleBridge.h"

#include "Duraridev/Port/BLE/BleHandles.h"

#include <algorithm>
#include <chrono>

namespace Sim
{

// The mtu is raised to at least 1 so the pump's slicing step is never zero.
NspBleBridgeBase::NspBleBridgeBase(NspSimConfig config, std::size_t mtu)
    : mLoop(config, {"BleFrame", "SerialFrame", "CRC32Protocol"}), mMtu(std::max<std::size_t>(mtu, 1))
{
}

NspBleBridgeBase::~NspBleBridgeBase()
{
    // Runs again after a derived destructor has already stopped; the joinable check makes this
    // second call only set the flag and wake the port.
    stop();
}

void NspBleBridgeBase::start()
{
    mThread = std::thread([this] { pump(); });
}

void NspBleBridgeBase::stop()
{
    mStop = true;
    // Waking the port lets a pump blocked in waitForData see the flag without waiting out its 20
    // ms timeout.
    mLoop.hostPort()->wake();
    if (mThread.joinable())
        mThread.join();
}

void NspBleBridgeBase::toDevice(const std::vector<std::uint8_t>& bytes)
{
    std::uint32_t written = 0;
    mLoop.hostPort()->write(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &written);
}

void NspBleBridgeBase::pump()
{
    std::vector<std::uint8_t> buffer(4096);
    while (!mStop) {
        mLoop.hostPort()->waitForData(std::chrono::milliseconds(20));
        std::uint32_t n = 0;
        // A failed read ends the pump thread; stop still joins it.
        if (!mLoop.hostPort()->read(buffer.data(), static_cast<std::uint32_t>(buffer.size()), &n))
            return;
        // Slices the bytes read into pieces of at most mMtu: 45 bytes with mtu 20 go out as 20, 20
        // and 5.
        for (std::size_t off = 0; off < n; off += mMtu) {
            const std::size_t len = std::min<std::size_t>(mMtu, n - off);
            toComputer(std::vector<std::uint8_t>(buffer.begin() + static_cast<std::ptrdiff_t>(off),
                                                 buffer.begin() + static_cast<std::ptrdiff_t>(off + len)));
        }
    }
}

NspBleCentralBridge::NspBleCentralBridge(std::shared_ptr<Ble::SimDevice> device, NspSimConfig config,
                                         std::size_t mtu)
    : NspBleBridgeBase(std::move(config), mtu), mDevice(std::move(device))
{
    mDevice->setOnWrite([this](const std::vector<std::uint8_t>& bytes) { toDevice(bytes); });
    start();
}

NspBleCentralBridge::~NspBleCentralBridge()
{
    mDevice->setOnWrite(nullptr);
    stop();
}

bool NspBleCentralBridge::toComputer(const std::vector<std::uint8_t>& piece)
{
    return mDevice->notify(Duraridev::NspGatt::kNotifyCharUuid, piece);
}

NspBlePeripheralBridge::NspBlePeripheralBridge(std::shared_ptr<Ble::SimCentral> central, NspSimConfig config,
                                               std::size_t mtu)
    : NspBleBridgeBase(std::move(config), mtu), mCentral(std::move(central))
{
    mCentral->setOnNotify([this](const std::vector<std::uint8_t>& bytes) { toDevice(bytes); });
    start();
}

NspBlePeripheralBridge::~NspBlePeripheralBridge()
{
    mCentral->setOnNotify(nullptr);
    stop();
}

bool NspBlePeripheralBridge::toComputer(const std::vector<std::uint8_t>& piece)
{
    mCentral->write(Duraridev::NspGatt::kWriteCharUuid, piece);
    return true;
}

Ble::SimDeviceConfig nspGattDevice(const std::string& identifier, const std::string& name)
{
    using Duraridev::NspGatt::kNotifyCharUuid;
    using Duraridev::NspGatt::kServiceUuid;
    using Duraridev::NspGatt::kWriteCharUuid;
    Ble::SimDeviceConfig c;
    c.identifier = identifier;
    c.name = name;
    c.services = {Ble::Service{
        *Ble::canonicalUuid(kServiceUuid),
        {Ble::Characteristic{*Ble::canonicalUuid(kNotifyCharUuid), Ble::kPropNotify, false},
         Ble::Characteristic{*Ble::canonicalUuid(kWriteCharUuid), Ble::kPropWriteWithoutResponse, false}}}};
    return c;
}

} // namespace Sim
