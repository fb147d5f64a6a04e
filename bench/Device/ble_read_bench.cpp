// The cost of the Bluetooth LE layers: a 64 KiB EEPROM read from the NSP device simulator over
// the simulated radio (BLE port, central host, facade, central manager, notifications on the
// manager queue) against the same read over the in-process loopback port with the same
// framings (BleFrame, SerialFrame, CRC32Protocol, NSP). Run both in one process and compare.
#include "Duraridev/Port/BLE/BleCentralPortHost.h"
#include "Duraridev/Port/BLE/BtPort.h"
#include "tests/Device/NspDeviceRig.h"
#include "tests/sim/NspBleBridge.h"

#include <benchmark/benchmark.h>

namespace
{

constexpr std::uint32_t kReadSize = 64 * 1024;
const std::vector<std::string> kFraming = {"BleFrame", "SerialFrame", "CRC32Protocol"};

void readLoop(benchmark::State& state, EndDevice& device)
{
    std::vector<std::uint8_t> buffer(kReadSize);
    for (auto _ : state) {
        if (device.readEeprom(0, buffer.data(), kReadSize) != DEVICE_RESULT_OK) {
            state.SkipWithError("read failed");
            return;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kReadSize);
}

// One simulated device and one open BLE port for the whole process (the managers live as long).
struct BleRig {
    BleRig()
    {
        Vermila::setDebugLevel(LOG_LEVEL_ERROR);
        Ble::setRadio(sim);
        device = sim->addDevice(Sim::nspGattDevice("11111111-2222-3333-4444-555555555555", "Bench"));
        bridge = std::make_unique<Sim::NspBleCentralBridge>(device);
        host = std::make_unique<Duraridev::BleCentralPortHost>();
        if (!host->connect("11111111-2222-3333-4444-555555555555"))
            return;
        Duraridev::PortInfoArray ports;
        host->getAvailablePorts(ports);
        if (ports.empty())
            return;
        port = host->createPort(ports[0].get());
        if (!port->open())
            return;
        nsp = Sim::stackLayers(port, kFraming);
        nspHost = std::make_shared<Duraridev::NspHost>();
        nspHost->initForPort(port);
        watch = std::make_unique<DeviceTest::TestNspDevice>(nspHost, false);
    }

    std::shared_ptr<Ble::SimRadio> sim = std::make_shared<Ble::SimRadio>();
    std::shared_ptr<Ble::SimDevice> device;
    std::unique_ptr<Sim::NspBleCentralBridge> bridge;
    std::unique_ptr<Duraridev::BleCentralPortHost> host;
    std::shared_ptr<Duraridev::IPort> port;
    std::shared_ptr<Duraridev::NspProtocol> nsp;
    std::shared_ptr<Duraridev::NspHost> nspHost;
    std::unique_ptr<DeviceTest::TestNspDevice> watch;
};

void BM_ReadEeprom64KiB_SimulatedBle(benchmark::State& state)
{
    Task::setDefaultTimeoutProvider({});
    static BleRig* rig = new BleRig;
    if (!rig->watch || !rig->watch->isValid()) {
        state.SkipWithError("BLE set-up failed");
        return;
    }
    readLoop(state, *rig->watch);
}
BENCHMARK(BM_ReadEeprom64KiB_SimulatedBle)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadEeprom64KiB_Loopback(benchmark::State& state)
{
    DeviceTest::NspDeviceRig rig({}, kFraming);
    Task::setDefaultTimeoutProvider({});
    auto device = rig.device();
    if (!device->isValid()) {
        state.SkipWithError("query failed");
        return;
    }
    readLoop(state, *device);
}
BENCHMARK(BM_ReadEeprom64KiB_Loopback)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
