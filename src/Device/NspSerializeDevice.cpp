/*
 * Constructs the serialization device over a given NSP host and supplies the factory that returns
 * it as a task device.
 */
#include "Device/NspSerializeDevice.h"

#include "Duraridev/Protocol/NspHost.h"

NSPSerializeDevice::NSPSerializeDevice(std::shared_ptr<Duraridev::NspHost> host) : EndDevice(std::move(host))
{
}

std::shared_ptr<Task::TaskDevice> NSPSerializeDevice::createForHost(std::shared_ptr<Duraridev::NspHost> host)
{
    return std::make_shared<NSPSerializeDevice>(std::move(host));
}
