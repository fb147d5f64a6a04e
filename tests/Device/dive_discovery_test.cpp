// Discovery of a ZAR dive computer simulated on a pseudo-terminal: the real serial port host
// (listing the pseudo-terminal), the matcher with a mapping entry of the ZAR stack, and the
// device manager's worker. The device is found, reported lost once it falls silent for longer
// than its connection time-out, and found again when it answers; stty confirms the line
// settings of the entry while the device is in use.
#include "Device/DeviceFactory.h"
#include "Device/DeviceManager.h"
#include "Device/DuraridevInitialize.h"
#include "Duraridev/PortManager.h"
#include "tests/TestSupport.h"
#include "tests/sim/DiveSimRig.h"

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>

namespace
{

// Lists one pseudo-terminal as a serial device.
class PtyPortHost : public Duraridev::SerialPortHost
{
  public:
    explicit PtyPortHost(std::string path) : SerialPortHost(nullptr), mPath(std::move(path)) {}
    void getAvailablePorts(Duraridev::PortInfoArray& ports) override
    {
        ports.push_back(std::make_shared<Duraridev::SerialPortInfo>(mPath, kDescription));
    }

  private:
    std::string mPath;
};

struct Events {
    std::mutex mutex;
    int found = 0;
    int lost = 0;
    std::string serial;
};

void onFound(void* context, std::shared_ptr<EndDevice> device)
{
    auto* e = static_cast<Events*>(context);
    std::lock_guard<std::mutex> lock(e->mutex);
    ++e->found;
    e->serial = device->getSerialNumber();
}

void onLost(void* context, std::shared_ptr<EndDevice>)
{
    auto* e = static_cast<Events*>(context);
    std::lock_guard<std::mutex> lock(e->mutex);
    ++e->lost;
}

bool waitFor(Events& events, int Events::*field, int want)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> lock(events.mutex);
            if (events.*field >= want)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

} // namespace

TEST(DiveDiscovery, FoundLostAfterSilenceAndFoundAgain)
{
    // Time-outs at a quarter: the connection counts as lost after one second of silence.
    Sim::DiveTimingScope timing(25);
    Sim::ZarSimDevice sim;
    Sim::DiveSimPty pty(sim);
    duraridevInitialize();
    DeviceAdder<Sim::SimZarDevice>("SimZarDevice");
    Duraridev::PortManager::appInstance()->addPortHost(std::make_shared<PtyPortHost>(pty.path()));
    std::istringstream mapping(
        "<devices><device name=\"Sim Dive\" type=\"SimZarDevice\" model=\"Vk7m\">"
        "<port type=\"SERIAL\"><match><type>serial</type><description>Tuvaro USB Serial "
        "Port</description></match>"
        "<options><baudrate>19200</baudrate><bits>8</bits><parity>none</parity><stopbits>1</stopbits>"
        "<flow>none</flow></options></port>"
        "<host type=\"ZarHost\"><match><device>Vk7m</device></match></host>"
        "<protocols><protocol type=\"ZAR\"/></protocols></device></devices>");
    DeviceManager* manager = DeviceManager::appInstance();
    manager->init(mapping);
    manager->setPassInterval(std::chrono::milliseconds(50));
    Events events;
    manager->setDeviceFoundCallback(&onFound, &events);
    manager->setDeviceLostCallback(&onLost, &events);
    manager->start();

    ASSERT_TRUE(waitFor(events, &Events::found, 1));
    EXPECT_EQ(events.serial, "12345607");
    if (TestSupport::haveTool("stty")) {
        const std::string settings = TestSupport::runCommand("stty -F " + pty.path() + " -a 2>&1");
        for (const char* word :
             {"speed 19200 baud", "cs8", "-parenb", "-cstopb", "-crtscts", "-icanon", "-echo"})
            EXPECT_NE(settings.find(word), std::string::npos) << word << " in " << settings;
    }

    pty.setSilent(true);
    ASSERT_TRUE(waitFor(events, &Events::lost, 1));
    EXPECT_EQ(events.found, 1);
    pty.setSilent(false);
    ASSERT_TRUE(waitFor(events, &Events::found, 2));
    manager->reset();
    EXPECT_EQ(events.lost, 2) << "the reset reports the open device lost";
}
