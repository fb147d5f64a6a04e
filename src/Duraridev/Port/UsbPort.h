// A USB device as the bottom layer of a protocol stack: bytes move through its driver.
//
// Threading: read (poll thread) and write (sending threads) may run at once; the driver allows
// it. isAlive may run on any thread; the alive timer is guarded by its own mutex.
#pragma once

#include "Duraridev/IPort.h"
#include "Duraridev/Port/UsbPortInfo.h"

#include "Common/Timer.h"

#include <cstdint>
#include <mutex>
#include <string>

namespace Duraridev
{

class UsbDriver;

class UsbPort : public PortBase
{
  public:
    // Takes ownership of the driver; copies ids, bus and bus location from the description.
    UsbPort(UsbDriver* driver, const UsbPortInfo* pInfo);
    ~UsbPort() override;

    void resetReceive() override;
    // The driver's configure, then the device's strings.
    bool configure() override;
    bool write(const std::uint8_t* pData, std::uint32_t length, std::uint32_t* pWritten) override;
    bool read(std::uint8_t* pData, std::uint32_t length, std::uint32_t* pRead) override;
    const char* getName() override;
    // Alive without a device access for 3 seconds after traffic; after that the device's
    // product-name query decides (its success restarts the timer).
    bool isAlive() override;
    std::int32_t getPortBus() const override { return mPortBus; }
    std::int32_t getPortBusLocation() const override { return mPortBusLocation; }

    virtual std::string getProductName() { return mProductName; }
    virtual std::string getVendorName() { return mVendorName; }
    virtual std::string getSerialNumber() { return mSerialNumber; }

    std::uint16_t getVID() const { return mVendorId; }
    std::uint16_t getPID() const { return mProductId; }
    UsbDriver* getDriver() const { return mpDriver; }

    // Seconds without traffic after which isAlive asks the device.
    static constexpr double kAliveSeconds = 3.0;

  protected:
    // Tests shorten the silence by moving this timer.
    virtual double aliveElapsed();
    void restartAliveTimer();

  private:
    std::mutex mAliveMutex;
    Timer mAliveTimer;
    UsbDriver* mpDriver;
    std::uint16_t mVendorId;
    std::uint16_t mProductId;
    std::uint8_t mPortBus;
    std::int32_t mPortBusLocation;
    std::string mProductName = "undefined";
    std::string mVendorName = "undefined";
    std::string mSerialNumber = "undefined";
};

} // namespace Duraridev
