/*
 * Implements the Bluetooth LE port description and a port that forwards to its host.
 * BtPortHost::createPort wraps a BtPortInfo in a BtPort that keeps the host pointer and the info's
 * device handle. Each BtPort operation passes that handle to the host's matching virtual method.
 * Two descriptions are equal only when the base comparison passes and both are BtPortInfo objects
 * with the same handle.
 */
#include "Duraridev/Port/BLE/BtPort.h"

#include "Common/debug.h"

#include <boost/property_tree/ptree.hpp>

namespace Duraridev
{

bool BtPortInfo::compare(const PortInfo* pOther) const
{
    if (!PortInfo::compare(pOther))
        return false;
    const auto* other = dynamic_cast<const BtPortInfo*>(pOther);
    // A description of another port kind fails the cast, so it never equals a BtPortInfo even when
    // the base comparison passed.
    return other && other->mDeviceHandle == mDeviceHandle;
}

void BtPortInfo::copyTo(PortInfo& target) const
{
    PortInfo::copyTo(target);
    // A target that is not a BtPortInfo receives only the base fields.
    if (auto* other = dynamic_cast<BtPortInfo*>(&target))
        other->mDeviceHandle = mDeviceHandle;
}

void BtPortInfo::createMatchTree(boost::property_tree::ptree& tree) const
{
    // The match tree holds only the role, not the device handle.
    tree.put("type", mPortType == PORT_TYPE_BLE_PERIPHERAL ? "peripheral" : "central");
}

std::shared_ptr<IPort> BtPortHost::createPort(const PortInfo* pInfo)
{
    const auto* info = dynamic_cast<const BtPortInfo*>(pInfo);
    if (!info) {
        DBG_ERROR("BtPortHost::createPort: not a Bluetooth LE port description");
        return nullptr;
    }
    // The port copies the handle from the description, so the description need not outlive the
    // port.
    return std::make_shared<BtPort>(this, info);
}

void BtPortHost::deletePort(std::shared_ptr<IPort> port)
{
    // Only the port is closed here; the port object itself lives as long as any other shared_ptr
    // owner holds it.
    if (port)
        port->close();
}

BtPort::BtPort(BtPortHost* pHost, const BtPortInfo* pInfo)
    : PortBase(pInfo), mpPortHost(pHost), mDeviceHandle(pInfo->getDeviceHandle())
{
}

BtPort::~BtPort()
{
    mpPortHost->setDataAvailableCallback(mDeviceHandle, nullptr, nullptr);
}

bool BtPort::open()
{
    DBG_DEBUG("BtPort::open(), mDeviceHandle=%d", mDeviceHandle);
    return mpPortHost->openDevice(mDeviceHandle);
}

void BtPort::close()
{
    mpPortHost->closeDevice(mDeviceHandle);
}

bool BtPort::write(const std::uint8_t* pData, std::uint32_t length, std::uint32_t* pWritten)
{
    return mpPortHost->write(mDeviceHandle, pData, length, pWritten);
}

bool BtPort::read(std::uint8_t* pData, std::uint32_t length, std::uint32_t* pRead)
{
    return mpPortHost->read(mDeviceHandle, pData, length, pRead);
}

bool BtPort::isAlive()
{
    return mpPortHost->isAlive(mDeviceHandle);
}

void BtPort::setDataAvailableCallback(void (*callback)(void*), void* userData)
{
    // The callback is stored in the base first and then registered at the host, which is the one
    // that calls it when data arrives.
    PortBase::setDataAvailableCallback(callback, userData);
    mpPortHost->setDataAvailableCallback(mDeviceHandle, callback, userData);
}

} // namespace Duraridev
