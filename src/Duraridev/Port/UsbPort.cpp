/*
 * Puts a UsbPort over a UsbDriver that it owns and deletes when it is destroyed. Reads and writes
 * go to the driver, and each successful transfer restarts the alive timer under its own mutex.
 * isAlive relies on that timer first, and only once the silence is long enough asks the device,
 * through the driver's host and handle, for its product name. configure must succeed before the
 * cached vendor, product and serial strings hold anything but "undefined".
 */
#include "Duraridev/Port/UsbPort.h"

#include "Duraridev/Port/UsbDriver.h"
#include "Duraridev/Port/UsbPortHost.h"

#include "Common/Exceptions.h"
#include "Common/debug.h"

namespace Duraridev
{

// With a null description, the ids, bus and location are all zero.
UsbPort::UsbPort(UsbDriver* driver, const UsbPortInfo* pInfo)
    : PortBase(pInfo), mpDriver(driver), mVendorId(pInfo ? pInfo->vendorId : 0),
      mProductId(pInfo ? pInfo->productId : 0), mPortBus(pInfo ? pInfo->portBus : 0),
      mPortBusLocation(pInfo ? pInfo->portBusLocation : 0)
{
}

UsbPort::~UsbPort()
{
    DBG_DEBUG("Deleting driver 0x%04x:0x%04x (%s %s)", mVendorId, mProductId, mVendorName.c_str(),
              mProductName.c_str());
    delete mpDriver;
}

void UsbPort::resetReceive()
{
    DBG_DEBUG("UsbPort: flushing read buffer");
    if (mpDriver)
        mpDriver->flushRead();
}

bool UsbPort::configure()
{
    // The strings are asked for only after the driver's configure succeeds, since they need its
    // open handle.
    if (!mpDriver || !mpDriver->configure())
        return false;
    UsbPortHost* host = mpDriver->getHost();
    void* handle = mpDriver->getHandle();
    std::string text;
    // Each query that fails keeps the previous value, which is "undefined" until the first
    // success.
    if (host->getVendorName(handle, text))
        mVendorName = text;
    if (host->getProductName(handle, text))
        mProductName = text;
    if (host->getSerialNumber(handle, text))
        mSerialNumber = text;
    return true;
}

bool UsbPort::write(const std::uint8_t* pData, std::uint32_t length, std::uint32_t* pWritten)
{
    VERMILA_ASSERT(mpDriver);
    if (!mpDriver)
        return false;
    const bool ok = mpDriver->write(pData, length, pWritten);
    if (ok)
        restartAliveTimer();
    return ok;
}

bool UsbPort::read(std::uint8_t* pData, std::uint32_t length, std::uint32_t* pRead)
{
    VERMILA_ASSERT(mpDriver);
    if (!mpDriver)
        return false;
    std::uint32_t count = 0;
    if (!mpDriver->read(pData, length, &count))
        return false;
    // A successful read of zero bytes does not count as traffic, so a device that stays silent is
    // eventually probed by isAlive.
    if (count != 0)
        restartAliveTimer();
    if (pRead)
        *pRead = count;
    return true;
}

const char* UsbPort::getName()
{
    return mpDriver ? mpDriver->getDriverName() : "USBPORT";
}

double UsbPort::aliveElapsed()
{
    std::lock_guard<std::mutex> lock(mAliveMutex);
    return mAliveTimer.elapsed();
}

void UsbPort::restartAliveTimer()
{
    std::lock_guard<std::mutex> lock(mAliveMutex);
    mAliveTimer.restart();
}

bool UsbPort::isAlive()
{
    // If the last traffic was 1.2 s ago, the port reports alive without touching the device; after
    // 3.5 s, the product-name query decides.
    if (aliveElapsed() < kAliveSeconds)
        return true;
    VERMILA_ASSERT(mpDriver);
    if (!mpDriver)
        return false;
    std::string scratch;
    // The name itself is thrown away; only whether the query succeeded matters.
    const bool ok = mpDriver->getHost()->getProductName(mpDriver->getHandle(), scratch);
    if (ok)
        restartAliveTimer();
    return ok;
}

} // namespace Duraridev
