// What the device bases of the two dive-computer protocols (ZarEndDevice, AcwEndDevice) share:
// the identity record (NspExtendedDeviceInfo) with its name, serial text and versions, the
// match tree, the connection time-out of their host, and the operations neither protocol has.
//
// Threading: none of its own; one thread drives a device at a time.
#pragma once

#include "Device/DeviceInfoCache.h"
#include "Device/EndDevice.h"
#include "Duraridev/Protocol/DiveTiming.h"
#include "Duraridev/Protocol/NspDeviceInfo.h"
#include "Duraridev/ProtocolHost.h"

#include "Common/Exceptions.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

class DiveEndDevice : public EndDevice
{
  public:
    // No traffic. Sets the host's connection time-out to 4000 milliseconds (scaled by the
    // dive-link settings).
    explicit DiveEndDevice(std::shared_ptr<Duraridev::ProtocolHost> host) : EndDevice(std::move(host))
    {
        if (const auto& h = EndDevice::getHost())
            h->setConnectionTimeout(Duraridev::diveTimeout(kConnectionTimeout));
    }
    // A copy of a known record, counted as valid; no traffic, the connection time-out untouched.
    DiveEndDevice(const NspExtendedDeviceInfo& info, std::shared_ptr<Duraridev::ProtocolHost> host)
        : EndDevice(std::move(host)), mDeviceInfo(info), mValid(true)
    {
    }

    void resetTimeout() override
    {
        if (const auto& host = EndDevice::getHost())
            host->resetConnectionTimeout();
    }
    bool isTimeouted() override
    {
        const auto& host = EndDevice::getHost();
        return host && host->isConnectionTimeout();
    }
    std::string getName() override { return mDeviceInfo.getName(); }
    // The serial field without its leading '0' characters; "0" when nothing is left.
    std::string getSerialNumber() override { return serialText(mDeviceInfo); }
    bool getSoftwareVersion(int* major, int* minor, int* patch) override
    {
        return writeVersion(mDeviceInfo.swVersion, major, minor, patch);
    }
    bool getHardwareVersion(int* major, int* minor, int* patch) override
    {
        return writeVersion(mDeviceInfo.hwVersion, major, minor, patch);
    }
    bool getBootstrapVersion(int* major, int* minor, int* patch) override
    {
        return writeVersion(mDeviceInfo.bslVersion, major, minor, patch);
    }
    // Queries the device first unless its record is valid.
    bool createMatchTree(boost::property_tree::ptree& tree) override
    {
        if (!mValid && !queryDevice())
            return false;
        tree.put("device", getName());
        tree.put("serial", getSerialNumber());
        tree.put("swVersion", mDeviceInfo.swVersion.toString());
        tree.put("hwVersion", mDeviceInfo.hwVersion.toString());
        tree.put("bslVersion", mDeviceInfo.bslVersion.toString());
        return true;
    }

    // Not supported by these devices; no traffic.
    DeviceResult getDate(boost::gregorian::date&) override { return DEVICE_RESULT_NOT_SUPPORTED; }
    DeviceResult setDate(const boost::gregorian::date&) override { return DEVICE_RESULT_NOT_SUPPORTED; }
    DeviceResult getTime(boost::posix_time::time_duration&) override { return DEVICE_RESULT_NOT_SUPPORTED; }
    DeviceResult setTime(const boost::posix_time::time_duration&) override
    {
        return DEVICE_RESULT_NOT_SUPPORTED;
    }
    DeviceResult readFlash(std::uint32_t, std::uint8_t*, std::uint32_t) override
    {
        return DEVICE_RESULT_NOT_SUPPORTED;
    }
    DeviceResult readExtFlash(std::uint32_t, std::uint8_t*, std::uint32_t) override
    {
        return DEVICE_RESULT_NOT_SUPPORTED;
    }
    DeviceResult writeExtFlash(std::uint32_t, const std::uint8_t*, std::uint32_t) override
    {
        return DEVICE_RESULT_NOT_SUPPORTED;
    }

    // Keeps at most 16 characters (the field's size; 16 leave no terminator).
    virtual void setName(std::string name) { storeName(mDeviceInfo, name); }
    virtual void extractSerialNumber(unsigned char*, unsigned char*) {}

    void getDeviceInfo(NspExtendedDeviceInfo& info) const { info = mDeviceInfo; }

    // The serial text of four EEPROM bytes ("%02d%02d%02d%02d", at most 8 characters kept)
    // written over the serial field, the rest of it zeroed.
    static void storeSerial(NspExtendedDeviceInfo& info, const std::uint8_t bytes[4])
    {
        char text[16];
        std::snprintf(text, sizeof(text), "%02d%02d%02d%02d", bytes[0], bytes[1], bytes[2], bytes[3]);
        info.serial.fill(0);
        std::memcpy(info.serial.data(), text, std::min<std::size_t>(std::strlen(text), 8));
    }
    // The serial field without leading '0's, "0" when nothing is left.
    static std::string serialText(const NspExtendedDeviceInfo& info)
    {
        const std::string serial = info.getSerial();
        const auto first = serial.find_first_not_of('0');
        return first == std::string::npos ? std::string("0") : serial.substr(first);
    }
    // Copies at most 16 characters of `name` into the name field, zeroing the rest.
    static void storeName(NspExtendedDeviceInfo& info, const std::string& name)
    {
        info.name.fill(0);
        std::memcpy(info.name.data(), name.data(), std::min(name.size(), info.name.size()));
    }

  protected:
    // The identity from a valid cache without traffic, else by a query whose success fills the
    // cache. Called by the protocol bases' constructors, so that their query runs.
    void takeIdentity(DeviceInfoCache& cache)
    {
        if (cache.valid && cache.deviceInfo) {
            mDeviceInfo = *cache.deviceInfo;
            mValid = true;
            setMaxPacketDataLength(mDeviceInfo.maxPacketDataLength);
            return;
        }
        if (!queryDevice())
            return;
        cache.deviceInfo = std::make_shared<NspExtendedDeviceInfo>(mDeviceInfo);
        cache.valid = true;
    }

    NspExtendedDeviceInfo mDeviceInfo;
    bool mValid = false;

  private:
    static constexpr std::uint32_t kConnectionTimeout = 4000;

    static bool writeVersion(const NspVersion& version, int* major, int* minor, int* patch)
    {
        if (!major || !minor || !patch) {
            VERMILA_ASSERT(major && minor && patch);
            return false;
        }
        *major = version.major;
        *minor = version.minor;
        *patch = version.patch;
        return true;
    }
};
