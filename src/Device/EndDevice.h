// The root of every device object: one connected device reached through the protocol host on
// top of one port's protocol stack. The front end, the sync engine, the command tasks and the
// discovery machinery drive any device only through this interface. The command tasks see it
// as a Task::TaskDevice (host and packet data length) only.
//
// Operations a device family does not provide answer at once with DEVICE_RESULT_NOT_SUPPORTED
// or DEVICE_RESULT_NOT_IMPLEMENTED (both status 501), touch no output argument and never throw.
//
// Threading: the base takes no lock. One thread drives a device at a time. Friendly name, model
// and option block are set during matching on the discovery thread, before the device is
// published, and only read afterwards. The progress value is written by the thread that runs
// the device's tasks and read by others; it is one atomic 32-bit value.
#pragma once

#include "Common/Exceptions.h"
#include "Device/DeviceResult.h"
#include "Tasks/TaskDevice.h"

#include <boost/date_time/gregorian/greg_date.hpp>
#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/property_tree/ptree_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace Duraridev
{
class IPort;
class ProtocolHost;
} // namespace Duraridev

namespace Task
{
enum TaskResult : int;
class DeviceTask;
} // namespace Task

class EndDevice : public Task::TaskDevice
{
  public:
    // (context, reporting task, completed fraction 0 .. 1); the same form as the tasks' own.
    typedef void (*ProgressCallback)(void* context, Task::DeviceTask* task, float fraction);

    explicit EndDevice(std::shared_ptr<Duraridev::ProtocolHost> host);
    // An offline object that is never attached to a port (families run their converters on
    // it): no host, empty friendly name and model.
    EndDevice();
    EndDevice(const EndDevice&) = delete;
    EndDevice& operator=(const EndDevice&) = delete;
    // Releases the members; does not close or release the port.
    virtual ~EndDevice();

    std::shared_ptr<Duraridev::ProtocolHost> getHost() const { return mpHost; }
    // Task::TaskDevice: the same host.
    std::shared_ptr<Duraridev::ProtocolHost> getProtocolHost() const override { return mpHost; }
    // The host as a host of class H (NspHost, ZarHost, AcwHost); empty when it is of another
    // kind or there is none.
    template <class H> std::shared_ptr<H> getHost() const { return std::dynamic_pointer_cast<H>(mpHost); }
    // The port under the host; null (with a logged assertion) for a device without a host.
    Duraridev::IPort* getPort() const;

    boost::property_tree::ptree& getDeviceTree() { return mDeviceTree; }

    std::uint32_t getMaxPacketDataLength() const override { return mMaxPacketDataLength; }
    void setMaxPacketDataLength(std::uint32_t length) { mMaxPacketDataLength = length; }

    void setOptionBlock(const boost::property_tree::ptree& options);
    const boost::property_tree::ptree& getOptionBlock() const { return mOptionBlock; }
    // False on an empty option block; otherwise whether the "."-separated path names a child
    // (a subtree counts).
    bool hasOption(const std::string& path);
    // The child's value at the path, "" when hasOption(path) is false.
    std::string getOption(const std::string& path);

    // The progress callback device operations hand to their tasks with the device as context.
    static void progressCB(void* context, Task::DeviceTask* task, float fraction);
    // Stores the fraction as the device's progress; the task is not used.
    void taskProgressCB(Task::DeviceTask* task, float fraction);
    void resetProgress() { mProgress.store(0.0f); }

    static const char* getResultStr(DeviceResult result);
    // TASK_RESULT_PORT_DISCONNECTED and TASK_RESULT_PORT_ERROR (the port was lost while the
    // task waited) both give DEVICE_RESULT_DEVICE_LOST: a lost port is a lost device.
    static DeviceResult taskResultToDeviceResult(Task::TaskResult result);
    static std::uint16_t taskResultToStatusCode(Task::TaskResult result);
    // OK 200, invalid data 400, invalid login 401, time-out 408, not implemented or not
    // supported 501, lost device 503, anything else 500.
    static std::uint16_t deviceResultToStatusCode(DeviceResult result);

    // ---- virtual interface ----

    // Called by the matcher right after the object is created.
    virtual void configure() {}
    // Asks the device for its identity and versions; true on success.
    virtual bool queryDevice() = 0;
    // Called by the device manager right after the device is listed.
    virtual void start() {}
    virtual bool isValid() { return true; }
    virtual bool isAlive() { return false; }
    // False marks an internal device that is never reported to the found and lost callbacks.
    virtual bool isRealDevice() { return true; }
    virtual std::string getFriendlyName() const { return mFriendlyName; }
    virtual void setFriendlyName(const std::string& name) { mFriendlyName = name; }
    // The model set by the matcher, or getName() when that is empty.
    virtual std::string getModel();
    virtual void setModel(const std::string& model) { mModel = model; }
    virtual std::string getName() = 0;
    virtual std::string getSerialNumber() = 0;
    virtual std::string getClassName() = 0;
    virtual std::string getDeviceFamily() = 0;
    // The Duraridev::ProtocolType number; 0 for none.
    virtual int getProtocol() { return 0; }
    // "name", "model", "serial", ("realserial"), "realname", "version.software",
    // "version.hardware", "version.bsl".
    virtual boost::property_tree::ptree getDeviceInfoTree();
    virtual bool setFakeSerial(const std::string& serial);
    virtual bool getSoftwareVersion(int* major, int* minor, int* patch);
    virtual bool getHardwareVersion(int* major, int* minor, int* patch);
    virtual bool getBootstrapVersion(int* major, int* minor, int* patch);
    virtual DeviceResult getDate(boost::gregorian::date& date);
    virtual DeviceResult setDate(const boost::gregorian::date& date);
    virtual DeviceResult getTime(boost::posix_time::time_duration& time);
    virtual DeviceResult setTime(const boost::posix_time::time_duration& time);
    virtual DeviceResult setDateAndTime(const boost::gregorian::date& date,
                                        const boost::posix_time::time_duration& time);
    virtual DeviceResult setDateAndTime(const boost::posix_time::ptime& localTime,
                                        const boost::posix_time::ptime& universalTime);
    virtual DeviceResult login();
    virtual DeviceResult logout();
    virtual DeviceResult readRam(std::uint32_t address, std::uint8_t* buffer, std::uint32_t length);
    virtual DeviceResult readFlash(std::uint32_t address, std::uint8_t* buffer, std::uint32_t length);
    virtual DeviceResult readExtFlash(std::uint32_t address, std::uint8_t* buffer, std::uint32_t length);
    virtual DeviceResult readEeprom(std::uint32_t address, std::uint8_t* buffer, std::uint32_t length);
    virtual DeviceResult writeEeprom(std::uint32_t address, const std::uint8_t* data, std::uint32_t length);
    virtual DeviceResult writeExtFlash(std::uint32_t address, const std::uint8_t* data, std::uint32_t length);
    virtual DeviceResult eraseExtFlash(std::uint32_t address, std::uint32_t length);
    // Families that work from a copy of the external flash take the image here.
    virtual DeviceResult setExtFlash(const void* image, std::uint32_t length);
    virtual std::uint32_t getRamSize() { return 0; }
    virtual std::uint32_t getFlashSize() { return 0; }
    virtual std::uint32_t getExtFlashSize() { return 0; }
    virtual std::uint32_t getEepromSize() { return 0; }
    virtual DeviceResult loadSettings(boost::property_tree::ptree& settings);
    virtual DeviceResult saveSettings(const boost::property_tree::ptree& settings);
    virtual DeviceResult loadDevice();
    virtual DeviceResult loadEventLogs();
    virtual DeviceResult loadRndLogs();
    virtual DeviceResult loadDiveLogs();
    virtual DeviceResult saveDevice();
    virtual DeviceResult appStatus(bool& ok, std::uint32_t& errorCode);
    virtual DeviceResult loadPlans(boost::property_tree::ptree& plans);
    virtual DeviceResult savePlans(const boost::property_tree::ptree& plans);
    virtual DeviceResult loadHistory(boost::property_tree::ptree& history);
    virtual DeviceResult resetHistory();
    virtual DeviceResult clearFreeDiveHistory();
    virtual void resetTimeout() {}
    virtual bool isTimeouted() { return false; }
    virtual DeviceResult captureDisplay();
    virtual DeviceResult releaseDisplay();
    virtual DeviceResult setDisplay(int x, int y, int width, int height, const std::uint8_t* image);
    virtual DeviceResult reverseDisplay();
    // True when the device decides itself whether a mapping entry fits it (matchDevice).
    virtual bool canMatchDevice() { return false; }
    virtual bool matchDevice() { return false; }
    // Fills the device match tree ("device", "serial", "swVersion", "hwVersion", "bslVersion").
    virtual bool createMatchTree(boost::property_tree::ptree& tree);
    virtual std::uint8_t getBatteryLevel() { return 0; }
    virtual float getProgress() const { return mProgress.load(); }
    // Stored for families that hand a client's callback to their tasks; the base never calls it.
    virtual void setProgressCB(ProgressCallback callback, void* context);

  protected:
    // The serial stored under "realserial" in the summary tree; only the device class that
    // reads a second, real serial from the device has one.
    virtual std::optional<std::string> getInfoTreeRealSerial() { return std::nullopt; }

  private:
    // The device tree and the option block live behind one pointer, so that this header needs
    // only the tree's forward declarations; mDeviceTree and mOptionBlock name them.
    struct Trees;
    std::unique_ptr<Trees> mpTrees;

  protected:
    boost::property_tree::ptree& mDeviceTree;
    std::atomic<float> mProgress{0.0f};
    ProgressCallback mProgressCallback = nullptr;
    void* mpProgressContext = nullptr;
    const std::shared_ptr<Duraridev::ProtocolHost> mpHost;
    std::string mFriendlyName;
    std::string mModel;
    std::uint32_t mMaxPacketDataLength = kDefaultMaxPacketDataLength;
    boost::property_tree::ptree& mOptionBlock;

  public:
    static constexpr std::uint32_t kDefaultMaxPacketDataLength = 1024;
};
