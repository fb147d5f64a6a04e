// The base of every dive computer that speaks ZAR: identity from the ZAR query and the device's
// EEPROM, memory reads and writes, the clock, and the dive settings operations (mixtures,
// diluents, alarms, tissue-calculation settings, set point, dive mode, history clears). Every
// operation runs one ZAR command task on the calling thread against the device's ZarHost and
// maps its result with EndDevice::taskResultToDeviceResult.
//
// Identity: the query's record (NspExtendedDeviceInfo) holds the model name, the software
// version, the maximum packet data length (120 or 240, the chunk of memory transfers) and, in
// the serial field's first byte, the EEPROM offset (35 or 36) of the four serial-number bytes.
// queryDevice then reads EEPROM bytes 0..47 and writes the serial text "%02d%02d%02d%02d" (its
// first 8 characters) over the serial field. A query whose EEPROM read fails fails as a whole,
// so that two devices never share the serial "0".
//
// Threading: none of its own; one thread drives a device at a time.
#pragma once

#include "Device/DiveEndDevice.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Duraridev
{
class ZarHost;
}

class ZarEndDevice : public DiveEndDevice
{
  public:
    // No traffic (DiveEndDevice sets the connection time-out). The flag has no effect.
    ZarEndDevice(std::shared_ptr<Duraridev::ZarHost> host, bool flag);
    // As above, then the identity from the cache or a query (DiveEndDevice::takeIdentity).
    ZarEndDevice(std::shared_ptr<Duraridev::ZarHost> host, DeviceInfoCache& cache);
    // A copy of a known record, counted as valid; no traffic.
    ZarEndDevice(const NspExtendedDeviceInfo& info, std::shared_ptr<Duraridev::ZarHost> host);
    ~ZarEndDevice() override;

    using EndDevice::getHost;
    std::shared_ptr<Duraridev::ZarHost> getHost() const;

    bool queryDevice() override;
    bool isValid() override { return mValid; }
    // A fresh query (not stored); on success restarts the connection timer.
    bool isAlive() override;
    std::string getClassName() override { return "ZarEndDevice"; }
    int getProtocol() override;

    // Models "Vk7m", "Vk5e", "Vk2e", "Vk2r", "VK" and names beginning with "PindelKrest" or
    // "TesselKrest" only; DEVICE_RESULT_NOT_SUPPORTED without traffic for the others.
    DeviceResult setDateAndTime(const boost::gregorian::date& date,
                                const boost::posix_time::time_duration& time) override;
    // The date and time of day of `localTime`; `universalTime` is not used.
    DeviceResult setDateAndTime(const boost::posix_time::ptime& localTime,
                                const boost::posix_time::ptime& universalTime) override;

    DeviceResult readRam(std::uint32_t address, std::uint8_t* buffer, std::uint32_t length) override;
    DeviceResult readEeprom(std::uint32_t address, std::uint8_t* buffer, std::uint32_t length) override;
    DeviceResult writeEeprom(std::uint32_t address, const std::uint8_t* data, std::uint32_t length) override;
    DeviceResult resetHistory() override;
    // "Vk2": value 15 in 4 bytes; "Vk7m", "Vk5e", "Vk2e", "Vk2r": value 15 in 1 byte; others
    // DEVICE_RESULT_NOT_SUPPORTED without traffic.
    DeviceResult clearFreeDiveHistory() override;

    virtual DeviceResult writeTissueCalcSetting(std::uint8_t index, const std::uint8_t* data,
                                                std::uint32_t length);
    virtual DeviceResult writeSetPoint(const std::uint8_t* data, std::uint32_t length);
    virtual DeviceResult readSetPoint(std::uint8_t* buffer, std::uint32_t length);
    virtual DeviceResult readAlarms(std::uint8_t index, std::uint8_t* buffer, std::uint32_t length);
    virtual DeviceResult readTissueCalcSetting(std::uint8_t index, std::uint8_t* buffer,
                                               std::uint32_t length);
    virtual DeviceResult writeAlarms(std::uint8_t index, const std::uint8_t* data, std::uint32_t length);
    virtual DeviceResult readMixtures(std::uint8_t* buffer, std::uint32_t length);
    virtual DeviceResult readDiluents(std::uint8_t* buffer, std::uint32_t length);
    virtual DeviceResult writeMixtures(const std::uint8_t* data, std::uint32_t length);
    virtual DeviceResult writeDiluents(const std::uint8_t* data, std::uint32_t length);
    virtual DeviceResult writeDiveMode(std::uint8_t mode);

  protected:
    // The progress callback for memory tasks: the registered one, else progressCB with this.
    template <class T> void attachProgress(T& task, bool registered);
};
