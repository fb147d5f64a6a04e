// The device object that TaskList::serializeTasks runs its tasks against: an end device over
// the serialization stack's NSP host that never talks to real hardware. The device layer
// installs its factory with the task library at registration (duraridevInitialize).
#pragma once

#include "Device/EndDevice.h"

#include <memory>
#include <string>

namespace Duraridev
{
class NspHost;
}

class NSPSerializeDevice : public EndDevice
{
  public:
    explicit NSPSerializeDevice(std::shared_ptr<Duraridev::NspHost> host);

    // The factory installed with Task::setSerializeDeviceFactory.
    static std::shared_ptr<Task::TaskDevice> createForHost(std::shared_ptr<Duraridev::NspHost> host);

    bool queryDevice() override { return true; }
    std::string getName() override { return std::string(); }
    std::string getSerialNumber() override { return std::string(); }
    std::string getClassName() override { return std::string(); }
    std::string getDeviceFamily() override { return std::string(); }
};
