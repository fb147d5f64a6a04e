// The entry point's dump sequence in-process against the ZAR simulator on a pseudo-terminal:
// library start-up from a scratch directory with a mapping entry of the ZAR stack, real
// discovery through the serial port host, and the EEPROM dump to "dump.dat".
#include "zib/DumpSequence.h"

#include "tests/zib/ZibTestUtil.h"

#include "Device/DeviceFactory.h"
#include "Device/DeviceManager.h"
#include "Duraridev/PortManager.h"
#include "tests/TestSupport.h"
#include "tests/sim/DiveSimRig.h"

#include <cstdlib>

using namespace ZibTest;
namespace fs = std::filesystem;

namespace
{

// A ZAR dive computer whose event logs load without traffic (the dive-log parsing is not
// this test's business).
class ZibSimDive : public Sim::SimZarDevice
{
  public:
    using SimZarDevice::SimZarDevice;
    static EndDevice* create(void* host, DeviceInfoCache& cache)
    {
        return new ZibSimDive(std::shared_ptr<Duraridev::ZarHost>(static_cast<Duraridev::ZarHost*>(host)),
                              cache);
    }
    DeviceResult loadEventLogs() override { return DEVICE_RESULT_OK; }
};

const DeviceAdder<ZibSimDive> s_diveAdder("ZibSimDive");

class ZarDumpSequenceTest : public FrontEndTest
{
  protected:
    ScratchDir dir;
};

TEST_F(ZarDumpSequenceTest, DumpDatIsTheSimulatorsEeprom)
{
    Sim::ZarSimDevice sim;
    Sim::DiveSimPty pty(sim);
    fs::copy_file(fs::path(ZIB_SOURCE_DIR) / "config" / "ServiceAdapter.xml", "ServiceAdapter.xml");
    writeText("VermilaSettings.xml",
              "<vermila><settings><debugLevel>LOG_LEVEL_ERROR</debugLevel>"
              "<DiveTasks><timeoutPercent>100</timeoutPercent></DiveTasks></settings></vermila>");
    writeText("Devices.xml", "<devices>\n"
                             "  <device name=\"Sim Dive\" type=\"ZibSimDive\" model=\"Vk7m\">\n"
                             "    <port type=\"SERIAL\"><match><type>serial</type>"
                             "<description>Tuvaro USB Serial Port</description></match>\n"
                             "      <options><baudrate>115200</baudrate></options></port>\n"
                             "    <host type=\"ZarHost\"><match><device>Vk7m</device></match></host>\n"
                             "    <protocols><protocol type=\"ZAR\"/></protocols>\n"
                             "  </device>\n"
                             "</devices>\n");
    Duraridev::PortManager::appInstance()->addPortHost(std::make_shared<PtySerialPortHost>(pty.path()));

    std::vector<std::string> args = {"zib"};
    std::vector<char*> argv = {args[0].data(), nullptr};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int r = zib_main(1, argv.data());
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    DeviceManager::appInstance()->stop();
    EXPECT_EQ(r, 0) << out << err;
    EXPECT_TRUE(contains(out, "\nReading 32768 bytes from device\n")) << out;
    EXPECT_TRUE(contains(out, "Done. (")) << out;
    sim.saveEeprom((dir.path() / "eeprom.bin").string());
    if (TestSupport::haveTool("cmp")) {
        EXPECT_EQ(std::system("cmp -s dump.dat eeprom.bin"), 0);
    }
    EXPECT_EQ(readFile("dump.dat"), sim.eeprom());
    DeviceManager::appInstance()->reset();
}

} // namespace
