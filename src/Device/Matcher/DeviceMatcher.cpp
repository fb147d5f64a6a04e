/*
 * Loads the device mapping into two rule lists and uses them during discovery. init reads the XML,
 * registers each entry's port host with its options, builds a port rule and a device rule for each
 * accepted entry, hands the USB rules to the USB driver factory and installs matchPort as the port
 * manager's matcher. matchPort picks the first port rule that accepts a new port and records the
 * port's own match tree. getDevice later tests that tree against each entry's port block, then
 * tries the candidates in mapping order by stacking protocols, creating a host and a device, and
 * checking the device's identity. mInterrupted is shared with every host being tried.
 */
#include "Device/Matcher/DeviceMatcher.h"

#include "Common/Exceptions.h"
#include "Common/XmlRead.h"
#include "Common/debug.h"
#include "Device/DeviceFactory.h"
#include "Device/DeviceInfoCache.h"
#include "Device/DeviceManager.h"
#include "Device/EndDevice.h"
#include "Duraridev/IPort.h"
#include "Duraridev/Port/UsbDriverFactory.h"
#include "Duraridev/PortInfo.h"
#include "Duraridev/PortManager.h"
#include "Duraridev/Protocol/ProtocolFactory.h"
#include "Duraridev/ProtocolHost.h"

#include <boost/property_tree/xml_parser.hpp>

#include <fstream>

namespace pt = boost::property_tree;
using Duraridev::MatchDevice;
using Duraridev::MatchPort;

DeviceMatcher::~DeviceMatcher() = default;

void DeviceMatcher::init(const std::string& path)
{
    std::ifstream stream(path);
    init(stream);
}

void DeviceMatcher::init(std::istream& stream)
{
    pt::ptree tree;
    Util::readXml(stream, tree);
    init(tree);
}

void DeviceMatcher::init(const pt::ptree& tree)
{
    DBG_DEBUG("DeviceMatcher::init() called.");
    // The stored tree is replaced on each call, while the rule lists built below are appended to.
    mDevices = tree.get_child("devices");
    // Hosts are registered for every "device" entry before any entry is checked, so an entry that
    // checkStack later refuses still has its port host added.
    addPortHosts();
    createDeviceMatches();
    // Only USB CDC and HID rules go to the USB driver factory; rules of other port kinds are used
    // only through matchPort.
    for (const auto& rule : mPortMatches) {
        const auto type = rule->getPortType();
        if (type == Duraridev::PORT_TYPE_USB_CDC || type == Duraridev::PORT_TYPE_USB_HID)
            Duraridev::UsbDriverFactory::appInstance()->addDriverMatch(rule);
    }
    // The installed matcher calls the singleton's matchPort each time a port is matched.
    Duraridev::PortManager::appInstance()->setPortMatcher(
        [](const std::shared_ptr<Duraridev::PortInfo>& port, std::shared_ptr<MatchPort>& matched) {
            return DeviceMatcher::appInstance()->matchPort(port, matched);
        });
}

void DeviceMatcher::reset()
{
    mDevices.clear();
    mDeviceMatches.clear();
    mPortMatches.clear();
}

// An entry without a port or a port type throws inside the try, is logged and is skipped, while
// the other entries still register; options default to an empty tree when the entry has none.
void DeviceMatcher::addPortHosts()
{
    auto* manager = Duraridev::PortManager::appInstance();
    for (const auto& child : mDevices) {
        if (child.first != "device")
            continue;
        try {
            const pt::ptree& port = child.second.get_child("port");
            const std::string type = port.get<std::string>("<xmlattr>.type");
            manager->addPortHost(type);
            if (auto host = manager->getPortHost(type))
                host->setOptions(port.get_child("options", pt::ptree()));
        } catch (const std::exception& e) {
            DBG_ERROR("DeviceMatcher::error while parsing porthosts: %s", e.what());
        }
    }
}

// Walks the protocol elements in order, skipping other children such as comments, and stops at the
// first type that no ProtocolFactory definition names. Example: UsbFrame then NSP, both defined,
// gives count 2 and moves on to the host check; an empty protocols element gives count 0 and "no
// protocols". The empty string means the entry is accepted.
std::string DeviceMatcher::checkStack(const pt::ptree& entry)
{
    const auto protocols = entry.get_child_optional("protocols");
    if (!protocols)
        return "no protocols";
    const auto& definitions = Duraridev::ProtocolFactory::appInstance()->getDefinitions();
    int count = 0;
    for (const auto& protocol : *protocols) {
        if (protocol.first != "protocol")
            continue;
        const std::string type = protocol.second.get<std::string>("<xmlattr>.type", "");
        bool known = false;
        for (const auto& definition : definitions)
            known = known || definition.name == type;
        if (!known)
            return "unknown protocol '" + type + "'";
        ++count;
    }
    if (count == 0)
        return "no protocols";
    // A missing host type reads as "" and is judged by DeviceManager::isProtocolHostType like any
    // other name.
    const std::string host = entry.get<std::string>("host.<xmlattr>.type", "");
    if (!DeviceManager::isProtocolHostType(host))
        return "unknown protocol host '" + host + "'";
    return std::string();
}

// A missing port, port type or match block throws, is logged and gives false with nothing
// appended; the port type text is converted to a PortType through the port manager.
bool DeviceMatcher::createPortMatch(pt::ptree& entry)
{
    try {
        const pt::ptree& port = entry.get_child("port");
        const std::string type = port.get<std::string>("<xmlattr>.type");
        const std::string driver = port.get<std::string>("driver", "not_valid");
        const pt::ptree& match = port.get_child("match");
        mPortMatches.push_back(
            std::make_shared<MatchPort>(Duraridev::PortManager::portHostNameToType(type), driver, match));
        return true;
    } catch (const std::exception& e) {
        DBG_ERROR("DeviceMatcher::error while parsing device port match: %s", e.what());
        return false;
    }
}

// Each entry passes three gates in order: the stack check, then the port rule, then its name,
// class and host.match for the device rule. The device rule is registered with DeviceFactory under
// the entry name and class before it is kept here. An exception at any step is logged, and the
// loop moves on to the next entry.
void DeviceMatcher::createDeviceMatches()
{
    for (auto& child : mDevices) {
        if (child.first != "device")
            continue;
        pt::ptree& entry = child.second;
        try {
            const std::string name = entry.get<std::string>("<xmlattr>.name");
            const std::string reason = checkStack(entry);
            if (!reason.empty()) {
                DBG_ERROR("DeviceMatcher: refusing device %s: %s", name.c_str(), reason.c_str());
                continue;
            }
            if (!createPortMatch(entry)) {
                DBG_ERROR("DeviceMatcher: Failed to parse, not creating device %s", name.c_str());
                continue;
            }
            const std::string type = entry.get<std::string>("<xmlattr>.type");
            const pt::ptree match = entry.get_child("host.match");
            // The rule copies the whole entry as its device block, which getDevice later reads for
            // stack, host and options.
            auto rule = std::make_shared<MatchDevice>(name, type, entry, match);
            DeviceFactory::appInstance()->addDeviceMatch(name, type, rule);
            DBG_TRACE("DeviceMatcher: Added device %s", name.c_str());
            mDeviceMatches.push_back(std::move(rule));
        } catch (const std::exception& e) {
            DBG_ERROR("DeviceMatcher::error while parsing devices: %s", e.what());
        }
    }
}

// Rules are tried in load order and the first that accepts wins. `matched` is built from the
// port's own match tree, not the rule's, together with the rule's port kind and driver name.
// getDevice later uses that tree as the rule against each entry's port.match block. When nothing
// matches, `matched` is left untouched.
bool DeviceMatcher::matchPort(std::shared_ptr<Duraridev::PortInfo> port, std::shared_ptr<MatchPort>& matched)
{
    for (const auto& rule : mPortMatches) {
        if (!rule->match(port))
            continue;
        pt::ptree tree;
        port->createMatchTree(tree);
        matched = std::make_shared<MatchPort>(rule->getPortType(), rule->getPortName(), tree);
        return true;
    }
    return false;
}

void DeviceMatcher::interrupt(bool on)
{
    // getDevice checks this before each candidate, and hosts read it through the pointer handed to
    // them in getDevice.
    mInterrupted = on;
}

std::shared_ptr<EndDevice> DeviceMatcher::getDevice(std::shared_ptr<Duraridev::IPort> port)
{
    DBG_DEBUG("DeviceMatcher::matchDevice() called.");
    // Candidates stay in mapping order. A null port, or one without a matched port, yields no
    // candidates and an empty result.
    std::vector<std::shared_ptr<MatchDevice>> candidates;
    const std::shared_ptr<MatchPort> portMatch = port ? port->getMatchedPort() : nullptr;
    if (portMatch) {
        for (const auto& rule : mDeviceMatches) {
            // An entry without a port.match block is never a candidate. An exception while
            // matching, such as a version text that does not parse, drops only that entry.
            const auto block = rule->getDeviceBlock().get_child_optional("port.match");
            // Roles swapped: the port's own tree is the rule, the entry's block is tested.
            try {
                if (block && portMatch->match(*block))
                    candidates.push_back(rule);
            } catch (const std::exception& e) {
                DBG_ERROR("DeviceMatcher: caught exception while matching device %s: %s",
                          rule->getDeviceName().c_str(), e.what());
            }
        }
    }

    // One cache serves every attempt on this port, so consecutive candidates of one class can
    // reuse what an earlier creation stored in it (for example NspEndDevice's identity and
    // connection id). The first candidate fixes the class, and a candidate of another class calls
    // reset() on the cache.
    DeviceInfoCache cache;
    for (const auto& candidate : candidates) {
        // A stop ends the search at once, and getDevice returns empty.
        if (mInterrupted)
            break;
        pt::ptree& block = candidate->getDeviceBlock();
        const std::string deviceClass = block.get<std::string>("<xmlattr>.type", "");
        const std::string deviceName = block.get<std::string>("<xmlattr>.name", "");
        const std::string deviceModel = block.get<std::string>("<xmlattr>.model", "");
        DBG_DEBUG(" deviceClass: %s, deviceName: %s, deviceModel: %s", deviceClass.c_str(),
                  deviceName.c_str(), deviceModel.c_str());

        if (cache.className.empty())
            cache.className = deviceClass;
        if (cache.className != deviceClass)
            cache.reset();

        // The entry's port options are applied before the stack is built; a failed configure is
        // only logged and the attempt goes on.
        if (const auto options = block.get_child_optional("port.options")) {
            DBG_DEBUG(" deviceBlock.get_child_optional(port.options)");
            port->setOptions(*options);
            if (!port->configure())
                DBG_ERROR("Failed to configure port for device %s", deviceName.c_str());
        }

        // Stack the layers bottom first. An unknown name was refused at load; should the
        // factory still fail, the attempt ends here instead of leaving a gap in the stack.
        bool stacked = true;
        // The port is the bottom layer; each new protocol is linked both ways to the one below it
        // and becomes the new top. Example: UsbFrame then NSP gives port <-> UsbFrame <-> NSP.
        std::shared_ptr<Duraridev::ProtocolBase> current = port;
        if (const auto protocols = block.get_child_optional("protocols")) {
            for (const auto& protocol : *protocols) {
                if (protocol.first != "protocol")
                    continue;
                const std::string type = protocol.second.get<std::string>("<xmlattr>.type", "");
                DBG_DEBUG("%s", ("Creating protocol \"" + type + "\"").c_str());
                std::shared_ptr<Duraridev::ProtocolBase> pProtocol(
                    Duraridev::ProtocolFactory::appInstance()->createProtocol(type));
                VERMILA_ASSERT(pProtocol);
                if (!pProtocol) {
                    stacked = false;
                    break;
                }
                current->setUpperLayer(pProtocol);
                pProtocol->setLowerLayer(current);
                current = pProtocol;
            }
        }
        if (!stacked) {
            // Every failed attempt removes the layers it stacked, so the next candidate starts
            // from the bare port.
            port->deleteProtocols();
            continue;
        }

        const std::string hostType = block.get<std::string>("host.<xmlattr>.type", "");
        // When no host of this type can be created, the stacked layers are removed and the next
        // candidate is tried.
        Duraridev::ProtocolHost* host = DeviceManager::createProtocolHost(hostType);
        if (!host) {
            DBG_INFO("Could not create protocolhost of type '%s'", hostType.c_str());
            port->deleteProtocols();
            continue;
        }
        // With the matcher's flag, interrupt(true) from another thread ends this host's waits
        // during the attempt.
        host->setInterruptFlag(&mInterrupted);
        host->initForPort(port);

        std::shared_ptr<EndDevice> device;
        try {
            device.reset(DeviceFactory::appInstance()->create(deviceClass, host, cache));
        } catch (const std::exception& e) {
            // The creator owned the host from its first step; what it built is gone with it.
            DBG_ERROR("DeviceMatcher: caught exception while matching device %s: %s", deviceName.c_str(),
                      e.what());
            port->deleteProtocols();
            continue;
        }
        // A null result without an exception leaves the host with this code, so it is released and
        // deleted here before the layers go.
        if (!device) {
            DBG_INFO("Could not instantiate deviceclass '%s'", deviceClass.c_str());
            host->releasePort();
            delete host;
            port->deleteProtocols();
            continue;
        }

        try {
            device->configure();
            // The device's own check is used when it offers one. If it offers none or says no, the
            // entry's host.match rule is tested against the device's match tree, which may query
            // the device. Example: canMatchDevice false leaves the decision to candidate->match
            // alone.
            const bool fits =
                (device->canMatchDevice() && device->matchDevice()) || candidate->match(device.get());
            if (fits) {
                // The device's host keeps the interrupt flag until the manager has started the
                // device (DeviceManager::runPass): a stop during a start that talks to a
                // silent device ends it at once too.
                device->setFriendlyName(deviceName);
                device->setModel(deviceModel);
                // An entry without options gives the device an empty option block.
                device->setOptionBlock(block.get_child("options", pt::ptree()));
                return device;
            }
        } catch (const std::exception& e) {
            DBG_ERROR("DeviceMatcher: caught exception while matching device %s: %s", deviceName.c_str(),
                      e.what());
        }
        // Release the host (its poll thread stops) before the stack is cut.
        if (auto deviceHost = device->getHost())
            deviceHost->releasePort();
        // Reached when the device does not fit or an exception was thrown after creation. The
        // device is dropped and the layers are cut before the next candidate.
        device.reset();
        port->deleteProtocols();
    }
    // Reached when there were no candidates, none fitted, or interrupt stopped the loop.
    return nullptr;
}
