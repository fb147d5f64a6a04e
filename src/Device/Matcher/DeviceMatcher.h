// The device mapping ("Devices.xml") as the discovery code uses it: a port rule and a device
// rule per entry, the port hosts and options the entries name, and the lookup of the device on
// a newly opened port.
//
// Mapping format (property-tree XML reader without flags: text is not trimmed, comments stay
// as "<xmlcomment>" children):
//   <devices>
//     <device name="Entry name" type="DeviceClassRegistrationName" model="optional">
//       <port type="HID|CDC|SERIAL|NETWORK|NETWORK_SERVER|PROXY|BLE_CENTRAL|BLE_PERIPHERAL">
//         <driver>OstrelDriver</driver>            optional, default "not_valid"
//         <match><vid>0x1234</vid>...</match>      port rule (keys of the port's match tree)
//         <options>...</options>                   optional port options
//       </port>
//       <host type="NspHost"><match>...</match></host>  device rule (op attributes allowed)
//       <protocols><protocol type="UsbFrame"/><protocol type="NSP"/></protocols>  bottom first
//       <options>...</options>                     optional device option block
//     </device>
//
// An entry whose protocols or host name nothing registered (or that has none) is refused when
// the mapping loads, with an ERROR line naming it; it gets neither rule.
//
// Threading: no lock. init and reset run while discovery is stopped; matchPort and getDevice
// run on the device manager's discovery thread, one port at a time.
#pragma once

#include "Common/Singleton.h"
#include "Device/Matcher/MatchDescription.h"

#include <boost/property_tree/ptree.hpp>

#include <atomic>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

class EndDevice;

namespace Duraridev
{
class IPort;
class PortInfo;
} // namespace Duraridev

class DeviceMatcher : public Util::Singleton<DeviceMatcher>
{
  public:
    ~DeviceMatcher() override;

    // Reader errors (a file that cannot be opened included) go to the caller.
    void init(const std::string& path);
    void init(std::istream& stream);
    // Appends the document's entries (call reset() first to reload). A document without
    // "devices" throws boost::property_tree::ptree_bad_path. Also installs the matcher as the
    // port manager's port matcher.
    void init(const boost::property_tree::ptree& tree);
    // Empties the tree and both rule lists; registrations already made elsewhere stay.
    void reset();

    // The first port rule that accepts the description; `matched` then holds the rule's kind
    // and driver name with the port's own match tree.
    bool matchPort(std::shared_ptr<Duraridev::PortInfo> port, std::shared_ptr<Duraridev::MatchPort>& matched);
    // The device of the first candidate entry that fits, with its stack and host in place;
    // empty when none fits (the port is then left without protocol layers).
    std::shared_ptr<EndDevice> getDevice(std::shared_ptr<Duraridev::IPort> port);

    std::vector<std::shared_ptr<Duraridev::MatchDevice>>& getDeviceMatches() { return mDeviceMatches; }
    const std::vector<std::shared_ptr<Duraridev::MatchPort>>& getPortMatches() const { return mPortMatches; }

    // interrupt(true) ends the waits of a match in progress (on another thread) and makes
    // getDevice find nothing until interrupt(false): the device manager's stop must not wait
    // for the tasks of a silent or misbehaving device. Any thread.
    void interrupt(bool on);

    void addPortHosts();
    void createDeviceMatches();
    bool createPortMatch(boost::property_tree::ptree& entry);

  private:
    // Null when the entry can be stacked and hosted, else the reason.
    static std::string checkStack(const boost::property_tree::ptree& entry);

    // The interrupt flag of the hosts being tried (a matched device's host loses it).
    std::atomic<bool> mInterrupted{false};

    boost::property_tree::ptree mDevices;
    std::vector<std::shared_ptr<Duraridev::MatchDevice>> mDeviceMatches;
    std::vector<std::shared_ptr<Duraridev::MatchPort>> mPortMatches;
};
