// The device mapping loader: any text as "Devices.xml", then the port rules it built against a
// few port descriptions. Port hosts are stand-ins registered up front, so a mapping never
// makes the loader open sockets or devices.
#include "Device/DuraridevInitialize.h"
#include "Device/Matcher/DeviceMatcher.h"
#include "Duraridev/PortManager.h"
#include "tests/Device/manager_fakes.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

namespace
{

// Stands in for every port host: it lists no ports, creates none and ignores deletion, so a
// mapping that names a port type finds a registered host but never reaches a socket or device.
class NullHost : public Duraridev::PortHost
{
  public:
    explicit NullHost(Duraridev::PortType type) : PortHost(type) {}
    void getAvailablePorts(Duraridev::PortInfoArray&) override {}
    std::shared_ptr<Duraridev::IPort> createPort(const Duraridev::PortInfo*) override { return nullptr; }
    void deletePort(std::shared_ptr<Duraridev::IPort>) override {}
};

// Runs once per process, through the static at the top of the entry point, before any mapping is
// loaded; one NullHost is registered for each port type value from 1 to 8.
bool setUp()
{
    Vermila::setDebugLevel(5); // silent
    duraridevInitialize();
    for (int type = 1; type <= 8; ++type)
        Duraridev::PortManager::appInstance()->addPortHost(
            std::make_shared<NullHost>(static_cast<Duraridev::PortType>(type)));
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool ready = setUp();
    (void)ready;
    // Inputs over 64 KiB return at once without being parsed.
    if (size > 64 * 1024)
        return 0;
    using DiscoveryTest::FakePortInfo;
    using DiscoveryTest::tree;
    // The matcher is one instance shared by every run, so reset is called at the end of each input
    // before the next one loads its own mapping.
    DeviceMatcher* matcher = DeviceMatcher::appInstance();
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    try {
        // Malformed or rejected mapping text may throw; the error is dropped and matching still
        // runs against whatever the matcher holds afterwards.
        matcher->init(in);
    } catch (const std::exception&) {
    }
    // Three descriptions of different port types (serial, USB HID, proxy), each carrying a small
    // property tree that the loaded rules can test keys against.
    const std::shared_ptr<Duraridev::PortInfo> ports[] = {
        std::make_shared<FakePortInfo>(Duraridev::PORT_TYPE_SERIAL, "s",
                                       tree({{"type", "serial"}, {"description", "Tuvaro USB Serial Port"}})),
        std::make_shared<FakePortInfo>(Duraridev::PORT_TYPE_USB_HID, "h",
                                       tree({{"vid", "0xfff0"}, {"pid", "0x0001"}})),
        std::make_shared<FakePortInfo>(Duraridev::PORT_TYPE_PROXY, "p", tree({{"type", "network"}})),
    };
    for (const auto& port : ports) {
        std::shared_ptr<Duraridev::MatchPort> matched;
        try {
            // Only completion is checked here: exceptions are dropped and the matched port is
            // never looked at.
            matcher->matchPort(port, matched);
        } catch (const std::exception&) {
        }
    }
    matcher->reset();
    return 0;
}
