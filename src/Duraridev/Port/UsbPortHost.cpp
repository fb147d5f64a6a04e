/*
 * Holds the port logic shared by the USB hosts. createPort asks createDriver, which asks the
 * driver factory, for a driver that fits the description, and wraps it in a UsbPort that takes
 * ownership of it. deletePort only logs, because the shared pointer's last owner destroys the port
 * and its driver.
 */
#include "Duraridev/Port/UsbPortHost.h"

#include "Duraridev/Port/DuraridevException.h"
#include "Duraridev/Port/UsbDriver.h"
#include "Duraridev/Port/UsbDriverFactory.h"
#include "Duraridev/Port/UsbPort.h"

#include "Common/Exceptions.h"
#include "Common/debug.h"

namespace Duraridev
{

UsbPortHost::UsbPortHost(PortType type) : PortHost(type) {}

std::shared_ptr<IPort> UsbPortHost::createPort(const PortInfo* pInfo)
{
    VERMILA_ASSERT(pInfo && pInfo->getPortType() == getType());
    // A description of some other type yields no driver, and that failure is logged like any
    // other.
    const auto* usbInfo = dynamic_cast<const UsbPortInfo*>(pInfo);
    UsbDriver* driver = usbInfo ? createDriver(usbInfo) : nullptr;
    if (!driver) {
        DBG_ERROR("Failed to create driver");
        return nullptr;
    }
    return std::make_shared<UsbPort>(driver, usbInfo);
}

void UsbPortHost::deletePort(std::shared_ptr<IPort> port)
{
    DBG_DEBUG("Deleting port %p", static_cast<void*>(port.get()));
}

UsbDriver* UsbPortHost::createDriver(const UsbPortInfo* pInfo)
{
    DBG_DEBUG("Finding USB driver for device 0x%04x:0x%04x", pInfo->vendorId, pInfo->productId);
    try {
        return UsbDriverFactory::appInstance()->createDriver(pInfo, this);
    } catch (const UsbDriverException&) {
        DBG_ERROR("exception when creating driver for 0x%04x:0x%04x", pInfo->vendorId, pInfo->productId);
        return nullptr;
    }
}

} // namespace Duraridev
