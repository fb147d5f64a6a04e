// NSP end to end over the simulated radio: a device mapping entry of type BLE_CENTRAL stacks
// the BLE framing, serial framing, CRC-32 and NSP on the port the central host lists, the
// device manager finds the NSP device simulator behind it, and a query and a 64 KiB memory read
// succeed. In GATT-server mode a device connected in both roles has one handle, is listed by
// the central host only, and carries NSP through the peripheral manager.
#include "BleTestUtil.h"
#include "Device/DeviceFactory.h"
#include "Device/DeviceManager.h"
#include "Device/DuraridevInitialize.h"
#include "Device/NspEndDevice.h"
#include "Duraridev/Port/BLE/BleCentralPortHost.h"
#include "Duraridev/Port/BLE/BlePeripheralPortHost.h"
#include "Duraridev/Port/BLE/CManager.h"
#include "Duraridev/Port/BLE/PManager.h"
#include "Duraridev/PortManager.h"
#include "Duraridev/Protocol/NspHost.h"
#include "Tasks/TaskSettings.h"
#include "tests/sim/NspBleBridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <unistd.h>

using namespace Duraridev;
using namespace BleTest;

namespace
{

class BleSimWatch : public NspEndDevice
{
  public:
    BleSimWatch(std::shared_ptr<NspHost> host, DeviceInfoCache& cache) : NspEndDevice(std::move(host), cache)
    {
    }
    static EndDevice* create(void* host, DeviceInfoCache& cache)
    {
        return new BleSimWatch(std::shared_ptr<NspHost>(static_cast<NspHost*>(host)), cache);
    }
    std::string getDeviceFamily() override { return "BleSim"; }
};

const DeviceAdder<BleSimWatch> s_adder("BleSimWatch");

struct Found {
    std::mutex mutex;
    std::vector<std::shared_ptr<EndDevice>> devices;
};

void onFound(void* context, std::shared_ptr<EndDevice> device)
{
    auto* found = static_cast<Found*>(context);
    std::lock_guard<std::mutex> lock(found->mutex);
    found->devices.push_back(std::move(device));
}

std::string mapping(const std::string& centralOptions, bool withPeripheralEntry)
{
    const std::string stack = "<host type=\"NspHost\"><match><device>SimWatch</device></match></host>"
                              "<protocols><protocol type=\"BleFrame\"/><protocol type=\"SerialFrame\"/>"
                              "<protocol type=\"CRC32Protocol\"/><protocol type=\"NSP\"/></protocols>";
    std::string xml = "<devices><device name=\"BLE watch\" type=\"BleSimWatch\" model=\"BLE\">"
                      "<port type=\"BLE_CENTRAL\"><driver>BLE</driver><match><type>central</type></match>" +
                      centralOptions + "</port>" + stack + "</device>";
    if (withPeripheralEntry)
        xml += "<device name=\"BLE watch (peripheral)\" type=\"BleSimWatch\" model=\"BLE\">"
               "<port "
               "type=\"BLE_PERIPHERAL\"><driver>BLE</driver><match><type>peripheral</type></match></port>" +
               stack + "</device>";
    return xml + "</devices>";
}

class BleEndToEnd : public SimRadioTest
{
  protected:
    void SetUp() override
    {
        SimRadioTest::SetUp();
        // Here the device manager's thread makes the requests and waits through the clock, while
        // this thread waits on the wall clock for the device it finds: time must move meanwhile.
        testThread.reset();
        Vermila::setDebugLevel(getenv("BLE_DEBUG") ? LOG_LEVEL_TRACE : LOG_LEVEL_ERROR);
        // A success path: generous, so that a loaded machine still keeps it.
        Task::setDefaultTimeoutProvider([] { return std::optional<std::uint32_t>(10000); });
        duraridevInitialize();
        // The device manager wakes on BLE events; the counters of the fixture are not needed.
    }
    void TearDown() override
    {
        DeviceManager::appInstance()->reset();
        Task::setDefaultTimeoutProvider({});
        SimRadioTest::TearDown();
    }
    void startDiscovery(const std::string& xml)
    {
        std::istringstream in(xml);
        DeviceManager::appInstance()->init(in);
        DeviceManager::appInstance()->setPassInterval(std::chrono::milliseconds(20));
        DeviceManager::appInstance()->setDeviceFoundCallback(&onFound, &found);
        DeviceManager::appInstance()->start();
    }
    std::shared_ptr<EndDevice> waitForDevice()
    {
        // Generous: the exchange must succeed; only a broken build waits this long.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard<std::mutex> lock(found.mutex);
                if (!found.devices.empty())
                    return found.devices.front();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return nullptr;
    }
    void expectImageRead(EndDevice& device, Sim::NspSimDevice& simDevice)
    {
        std::vector<std::uint8_t> buffer(64 * 1024);
        ASSERT_EQ(device.readEeprom(0, buffer.data(), static_cast<std::uint32_t>(buffer.size())),
                  DEVICE_RESULT_OK);
        EXPECT_EQ(buffer, simDevice.image(Sim::SimArea::Eeprom));
        if (std::system("command -v cmp >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "cmp is not installed";
        const auto dir =
            std::filesystem::temp_directory_path() / ("zib_ble_e2e_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        {
            std::ofstream out(dir / "read.bin", std::ios::binary);
            out.write(reinterpret_cast<const char*>(buffer.data()),
                      static_cast<std::streamsize>(buffer.size()));
        }
        simDevice.saveImage(Sim::SimArea::Eeprom, (dir / "image.bin").string());
        const std::string command =
            "cmp -s '" + (dir / "read.bin").string() + "' '" + (dir / "image.bin").string() + "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        std::filesystem::remove_all(dir);
    }

    Found found;
};

TEST_F(BleEndToEnd, CentralPortCarriesNspToTheSimulator)
{
    auto dev = sim->addDevice(Sim::nspGattDevice(kDeviceA, "BLE Watch"));
    Sim::NspBleCentralBridge bridge(dev);
    startDiscovery(mapping("", false));
    auto host = std::dynamic_pointer_cast<BleCentralPortHost>(
        PortManager::appInstance()->getPortHost(PORT_TYPE_BLE_CENTRAL));
    ASSERT_TRUE(host);
    ASSERT_TRUE(host->connect(kDeviceA));
    auto device = waitForDevice();
    ASSERT_TRUE(device);
    EXPECT_EQ(device->getSerialNumber(), "SIM0000012345");
    EXPECT_TRUE(device->queryDevice());
    expectImageRead(*device, bridge.device());
    // The requests went out as BLE frames of at most 20 bytes, written without response.
    const auto writes = dev->writes();
    ASSERT_FALSE(writes.empty());
    EXPECT_TRUE(std::all_of(writes.begin(), writes.end(), [](const auto& w) { return w.size() <= 20; }));
}

TEST_F(BleEndToEnd, DualRoleDeviceHasOneHandleAndUsesThePeripheralRole)
{
    // The device connects to the computer's service as a central and offers its own service;
    // the connect configuration marks it as a GATT server user.
    auto config = Sim::nspGattDevice(kDeviceB, "Dual Watch");
    auto dev = sim->addDevice(config);
    auto central = sim->addCentral(kDeviceB);
    Sim::NspBlePeripheralBridge bridge(central);
    startDiscovery(mapping("<options><gattserver>true</gattserver><match>Dual*</match></options>", true));
    auto centralHost = std::dynamic_pointer_cast<BleCentralPortHost>(
        PortManager::appInstance()->getPortHost(PORT_TYPE_BLE_CENTRAL));
    auto peripheralHost = std::dynamic_pointer_cast<BlePeripheralPortHost>(
        PortManager::appInstance()->getPortHost(PORT_TYPE_BLE_PERIPHERAL));
    ASSERT_TRUE(centralHost);
    ASSERT_TRUE(peripheralHost);
    ASSERT_TRUE(centralHost->connect(kDeviceB)); // held as a GATT server user
    settle();
    central->subscribe(NspGatt::kNotifyCharUuid);
    auto device = waitForDevice();
    ASSERT_TRUE(device);
    // One handle in both roles, listed by the central host only.
    const auto serverHandles = CManager::sharedManager()->getPeripheralHandles();
    ASSERT_EQ(serverHandles.size(), 1u);
    EXPECT_EQ(PManager::sharedManager()->getHandles(true), serverHandles);
    PortInfoArray ports;
    peripheralHost->getAvailablePorts(ports);
    EXPECT_TRUE(ports.empty());
    centralHost->getAvailablePorts(ports);
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(std::dynamic_pointer_cast<BtPortInfo>(ports[0])->getDeviceHandle(), serverHandles[0]);
    EXPECT_TRUE(dev->writes().empty()); // NSP went through the peripheral role
    EXPECT_TRUE(device->queryDevice());
    expectImageRead(*device, bridge.device());
    EXPECT_TRUE(dev->writes().empty());
    EXPECT_FALSE(central->notifications().empty());
}

} // namespace
