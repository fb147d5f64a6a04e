// The base of the older dive computers that speak ACW: identity from a fixed stretch of the
// EEPROM, RAM and EEPROM reads, EEPROM writes behind a write-enable command (sent once per
// device object), and the dive profiles read one after another. Every operation runs one ACW
// command task on the calling thread against the device's AcwHost.
//
// EEPROM identity (addresses in bytes): 36 model code (hardware major), 37 firmware version
// (software major), 38..41 serial number, two decimal digits per byte. Every ACW device is named
// "ACW"; the model shows in the hardware version ("<code>.0.0").
//
// Threading: none of its own; one thread drives a device at a time.
#pragma once

#include "Device/DiveEndDevice.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Duraridev
{
class AcwHost;
}

class AcwEndDevice : public DiveEndDevice
{
  public:
    // The buffer size readFirstProfile and readNextProfile need.
    static constexpr std::uint32_t kProfileBufferSize = 8192;

    AcwEndDevice(std::shared_ptr<Duraridev::AcwHost> host, bool flag);
    AcwEndDevice(std::shared_ptr<Duraridev::AcwHost> host, DeviceInfoCache& cache);
    // A copy of a known record, counted as valid for createMatchTree; no traffic.
    AcwEndDevice(const NspExtendedDeviceInfo& info, std::shared_ptr<Duraridev::AcwHost> host);
    ~AcwEndDevice() override;

    using EndDevice::getHost;
    std::shared_ptr<Duraridev::AcwHost> getHost() const;

    // Reads EEPROM 27..53 and takes the identity from it; false for an unknown model code (the
    // hardware major then holds the code read) or when the read fails.
    bool queryDevice() override;
    bool isValid() override { return true; }
    bool isAlive() override;
    std::string getClassName() override { return "AcwEndDevice"; }
    int getProtocol() override;

    // Not supported; no traffic.
    DeviceResult setDateAndTime(const boost::gregorian::date& date,
                                const boost::posix_time::time_duration& time) override;
    // The (local, universal) form keeps the base's answer, also not supported.
    using EndDevice::setDateAndTime;

    DeviceResult readRam(std::uint32_t address, std::uint8_t* buffer, std::uint32_t length) override;
    DeviceResult readEeprom(std::uint32_t address, std::uint8_t* buffer, std::uint32_t length) override;
    // writeEnable first (DEVICE_RESULT_NOT_VALID_DATA without writing when it fails), then the
    // write.
    DeviceResult writeEeprom(std::uint32_t address, const std::uint8_t* data, std::uint32_t length) override;

    // DEVICE_RESULT_OK at once once writing was enabled on this object.
    virtual DeviceResult writeEnable();
    // The profile's length (0 on failure, the buffer untouched); `result` gets the
    // DeviceResult. `buffer` must hold kProfileBufferSize bytes.
    virtual std::uint16_t readFirstProfile(std::uint8_t* buffer, int& result);
    virtual std::uint16_t readNextProfile(std::uint8_t* buffer, int& result);
    bool isWriteEnabled() const { return mWriteEnabled; }

  protected:
    bool mWriteEnabled = false;
};
