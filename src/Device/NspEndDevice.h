// The base of every device that speaks NSP: its identity record (the query answer), the query,
// login and logout, the keep-alive, versions and match tree (NspEndDevice.cpp), and one command
// task per operation for the memories (NspEndDeviceMemory.cpp), the clock (NspEndDeviceClock.cpp),
// the display (NspEndDeviceDisplay.cpp), the battery and the sensors (NspEndDeviceSensors.cpp).
//
// Every operation builds its task on this device and runs it on the calling thread; results
// are DeviceResult values mapped from the task result (a lost port is DEVICE_RESULT_DEVICE_LOST).
//
// The packet data length the device reports is clamped to what the NSP stack carries
// (NspExtendedDeviceInfo::kMaxUsablePacketDataLength); a report of 0 makes the query fail.
//
// The login block carries credentials: it is never logged (only its length), and the copy the
// device keeps is wiped when the device is destroyed.
//
// Threading: no lock. One thread drives a device at a time; the NSP host admits one response
// handler per message id.
#pragma once

#include "Device/DeviceInfoCache.h"
#include "Device/EndDevice.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace Duraridev
{
class NspHost;
}

namespace BTML
{
class TmlDescriptor;
class TmlParser;
} // namespace BTML

class NspEndDevice : public EndDevice
{
  public:
    static constexpr std::size_t kLoginBlockSize = 16;

    // When `skipQuery` is false the device is queried at once (the result is ignored; a failed
    // query leaves the device invalid).
    NspEndDevice(std::shared_ptr<Duraridev::NspHost> host, bool skipQuery);
    // The device factory's constructor: takes the identity from a valid cache without any
    // traffic, else queries the device and, on success, fills the cache.
    NspEndDevice(std::shared_ptr<Duraridev::NspHost> host, DeviceInfoCache& cache);
    // A valid device from a known record; sends nothing. The packet data length stays 1024.
    NspEndDevice(const NspExtendedDeviceInfo& info, std::shared_ptr<Duraridev::NspHost> host);
    // An offline object without host or descriptor set.
    NspEndDevice();
    ~NspEndDevice() override;

    // ---- identity, query, login (NspEndDevice.cpp) ----
    bool queryDevice() override;
    bool isValid() override { return mValid; }
    bool isAlive() override;
    std::string getName() override;
    std::string getSerialNumber() override;
    std::string getClassName() override { return "NspEndDevice"; }
    int getProtocol() override;
    bool setFakeSerial(const std::string& serial) override;
    bool getSoftwareVersion(int* major, int* minor, int* patch) override;
    bool getHardwareVersion(int* major, int* minor, int* patch) override;
    bool getBootstrapVersion(int* major, int* minor, int* patch) override;
    // Runs the logout command and clears the logged-in flag. Reports the command's result
    // (DEVICE_RESULT_OK when the device acknowledged it).
    DeviceResult logout() override;
    // Restarts the host's connection timer.
    void resetTimeout() override;
    // True once the host's connection timer reached the host's connection time-out.
    bool isTimeouted() override;
    bool createMatchTree(boost::property_tree::ptree& tree) override;
    using EndDevice::login;
    // Copies 16 bytes from `loginBlock` and runs the login command on them.
    virtual DeviceResult login(const std::uint8_t* loginBlock);

    // ---- clock (NspEndDeviceClock.cpp) ----
    DeviceResult getDate(boost::gregorian::date& date) override;
    DeviceResult setDate(const boost::gregorian::date& date) override;
    DeviceResult getTime(boost::posix_time::time_duration& time) override;
    DeviceResult setTime(const boost::posix_time::time_duration& time) override;
    // Sets the date, then the time only when the date was set.
    DeviceResult setDateAndTime(const boost::gregorian::date& date,
                                const boost::posix_time::time_duration& time) override;
    // Writes the local date and time of day; the universal time is not used by NSP devices.
    DeviceResult setDateAndTime(const boost::posix_time::ptime& localTime,
                                const boost::posix_time::ptime& universalTime) override;
    // ---- memories (NspEndDeviceMemory.cpp) ----
    DeviceResult readRam(std::uint32_t address, std::uint8_t* buffer, std::uint32_t length) override;
    DeviceResult readFlash(std::uint32_t address, std::uint8_t* buffer, std::uint32_t length) override;
    DeviceResult readExtFlash(std::uint32_t address, std::uint8_t* buffer, std::uint32_t length) override;
    DeviceResult readEeprom(std::uint32_t address, std::uint8_t* buffer, std::uint32_t length) override;
    DeviceResult writeEeprom(std::uint32_t address, const std::uint8_t* data, std::uint32_t length) override;
    DeviceResult writeExtFlash(std::uint32_t address, const std::uint8_t* data,
                               std::uint32_t length) override;
    DeviceResult eraseExtFlash(std::uint32_t address, std::uint32_t length) override;
    // ---- display (NspEndDeviceDisplay.cpp) ----
    DeviceResult captureDisplay() override;
    DeviceResult releaseDisplay() override;
    // `image` holds width x height bytes, row after row; widths up to 255.
    DeviceResult setDisplay(int x, int y, int width, int height, const std::uint8_t* image) override;
    DeviceResult reverseDisplay() override;
    // ---- descriptors and TML data (NspEndDeviceTml.cpp) ----
    // Makes sure the descriptor set is loaded: from the descriptor cache when it holds this
    // serial number and software version, else from the device (path descriptor, or the
    // settings descriptor when the device does not support that); `force` (or a software
    // major of 255) reads the device and renews the cache. Three attempts to decode.
    virtual DeviceResult loadDescriptor(bool force);
    // Loads (not forced, result ignored) and returns the device's set.
    std::shared_ptr<BTML::TmlDescriptor> getDescriptors();
    // Encodes `query` with `parser`; DEVICE_RESULT_NOT_VALID_DATA when no descriptor matched.
    virtual DeviceResult encodeTmlQuery(BTML::TmlParser& parser, const char* query);
    // True for families whose every encoded chunk must fit one path-write packet.
    virtual bool binTmlChunkMustFitIntoOneNspPacket() { return false; }
    // Writes TML text; `response` receives the status node as TML text (empty when the text
    // names nothing the device describes).
    virtual DeviceResult setTmlData(const std::string& tml, std::string& response);
    DeviceResult setTmlData(const std::string& tml);
    // Reads what a TML query ("<tml.DeviceSettings/>") names; `response` receives the answer
    // with the status node as TML text, also on failure.
    virtual DeviceResult getTmlData(const std::string& query, std::string& response);

    // ---- battery and sensors (NspEndDeviceSensors.cpp) ----
    // Percent 0..100; 0 when the device does not answer.
    std::uint8_t getBatteryLevel() override;
    // Not implemented for NSP devices; no traffic.
    virtual DeviceResult calibrateAccelerometer(void (*callback)(unsigned int));
    virtual DeviceResult calibrateCompass(void (*callback)(unsigned int));

    // ---- non-virtual ----
    // The host as an NSP host; empty when there is none. EndDevice's getHost<H>() stays usable.
    using EndDevice::getHost;
    std::shared_ptr<Duraridev::NspHost> getHost() const;
    void getDeviceInfo(NspExtendedDeviceInfo& info) const { info = mDeviceInfo; }
    NspVersion getESWVersion() const { return mDeviceInfo.swVersion; }
    bool isLoggedIn() const { return mLoggedIn; }

  protected:
    // Takes a record as the device's identity; false (nothing changed) when its packet data
    // length is unusable.
    bool adoptDeviceInfo(const NspExtendedDeviceInfo& info);

    NspExtendedDeviceInfo mDeviceInfo;
    std::array<std::uint8_t, kLoginBlockSize> mLoginBlock{};
    bool mLoggedIn = false;
    bool mValid = false;
    // Shared with the parsers and the request handler that use this device's descriptors.
    std::shared_ptr<BTML::TmlDescriptor> mpDescriptors;

  private:
    DeviceResult readMemory(int kind, std::uint32_t address, std::uint8_t* buffer, std::uint32_t length);
    void wipeLoginBlock();
};
