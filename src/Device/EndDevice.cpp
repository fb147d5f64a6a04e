/*
 * Supplies the default behaviour of every device object and the helpers its subclasses and callers
 * share. The constructors bind the device tree and option block references into one heap block.
 * Option lookups walk that block by dotted paths. Static helpers turn task results into device
 * results, result names and status codes. getDeviceInfoTree builds a summary from the virtual
 * getters. Every family operation a subclass does not override answers with a fixed refusal.
 */
#include "Device/EndDevice.h"

#include "Duraridev/ProtocolHost.h"
#include "Tasks/DeviceTask.h"

#include <boost/property_tree/ptree.hpp>

#include <cstdio>

namespace
{

// Three ints of at most 11 characters each, plus two dots and the terminator, need 36 bytes, so 48
// always holds the whole text; snprintf would cut it short rather than overflow.
std::string versionText(int major, int minor, int patch)
{
    char text[48];
    std::snprintf(text, sizeof(text), "%d.%d.%d", major, minor, patch);
    return text;
}

} // namespace

struct EndDevice::Trees {
    boost::property_tree::ptree deviceTree;
    boost::property_tree::ptree optionBlock;
};

// mpTrees is declared before both references, so it is built first and the references bind to
// trees that already exist. Reordering the members would bind them to an unconstructed object.
EndDevice::EndDevice(std::shared_ptr<Duraridev::ProtocolHost> host)
    : mpTrees(std::make_unique<Trees>()), mDeviceTree(mpTrees->deviceTree), mpHost(std::move(host)),
      mFriendlyName("unknown device"), mOptionBlock(mpTrees->optionBlock)
{
}

// mpHost stays null here, so getPort asserts and returns null, and getHost<H> returns empty.
EndDevice::EndDevice()
    : mpTrees(std::make_unique<Trees>()), mDeviceTree(mpTrees->deviceTree), mOptionBlock(mpTrees->optionBlock)
{
}

EndDevice::~EndDevice() = default;

void EndDevice::setOptionBlock(const boost::property_tree::ptree& options)
{
    // The member is a reference, so this copies the new tree into the block the object owns; it
    // does not rebind the reference.
    mOptionBlock = options;
}

Duraridev::IPort* EndDevice::getPort() const
{
    // The assertion only logs; the null test below still keeps a hostless device from
    // dereferencing.
    VERMILA_ASSERT(mpHost);
    return mpHost ? mpHost->getPort() : nullptr;
}

bool EndDevice::hasOption(const std::string& path)
{
    if (mOptionBlock.empty())
        return false;
    // The path is split on '.', so "display.brightness" finds child "brightness" under "display".
    // An interior node counts as present even when it has no value.
    return static_cast<bool>(
        mOptionBlock.get_child_optional(boost::property_tree::ptree::path_type(path, '.')));
}

std::string EndDevice::getOption(const std::string& path)
{
    if (!hasOption(path))
        return std::string();
    // get_child cannot throw here, because hasOption has just proved the path exists. For a
    // subtree the result is that node's own data, often "".
    return mOptionBlock.get_child(boost::property_tree::ptree::path_type(path, '.')).data();
}

// Plain function trampoline for tasks that take a C-style callback; a null context is ignored
// rather than dereferenced.
void EndDevice::progressCB(void* context, Task::DeviceTask* task, float fraction)
{
    if (context)
        static_cast<EndDevice*>(context)->taskProgressCB(task, fraction);
}

void EndDevice::taskProgressCB(Task::DeviceTask*, float fraction)
{
    // The fraction is stored unchanged; nothing clamps it to 0 .. 1.
    mProgress.store(fraction);
}

const char* EndDevice::getResultStr(DeviceResult result)
{
    switch (result) {
    case DEVICE_RESULT_OK:
        return "DEVICE_RESULT_OK";
    case DEVICE_RESULT_NOT_SUPPORTED:
        return "DEVICE_RESULT_NOT_SUPPORTED";
    case DEVICE_RESULT_ERROR_INVALID_LOGIN:
        return "DEVICE_RESULT_ERROR_INVALID_LOGIN";
    case DEVICE_RESULT_ERROR_TIMEOUT:
        return "DEVICE_RESULT_ERROR_TIMEOUT";
    case DEVICE_RESULT_ERROR:
        return "DEVICE_RESULT_ERROR";
    case DEVICE_RESULT_DEVICE_LOST:
        return "DEVICE_RESULT_DEVICE_LOST";
    case DEVICE_RESULT_NOT_IMPLEMENTED:
        return "DEVICE_RESULT_NOT_IMPLEMENTED";
    case DEVICE_RESULT_NOT_VALID_DATA:
        return "DEVICE_RESULT_NOT_VALID_DATA";
    case DEVICE_RESULT_NOT_DONE:
        return "DEVICE_RESULT_NOT_DONE";
    case DEVICE_RESULT_PROTOCOL_ERROR:
        return "DEVICE_RESULT_PROTOCOL_ERROR";
    case DEVICE_RESULT_PORT_ERROR:
        return "DEVICE_RESULT_PORT_ERROR";
    }
    // Reached for any value that no case names, including casts of out-of-range integers.
    return "UNKNOWN";
}

DeviceResult EndDevice::taskResultToDeviceResult(Task::TaskResult result)
{
    // Switching on the int means unlisted and out-of-range values reach default and become
    // DEVICE_RESULT_ERROR.
    switch (static_cast<int>(result)) {
    case Task::TASK_RESULT_OK:
        return DEVICE_RESULT_OK;
    case Task::TASK_RESULT_ERROR:
        return DEVICE_RESULT_ERROR;
    case Task::TASK_RESULT_ERROR_TIMEOUT:
        return DEVICE_RESULT_ERROR_TIMEOUT;
    case Task::TASK_RESULT_PORT_DISCONNECTED:
    case Task::TASK_RESULT_PORT_ERROR:
        return DEVICE_RESULT_DEVICE_LOST;
    case Task::TASK_RESULT_PROTOCOL_ERROR:
        return DEVICE_RESULT_PROTOCOL_ERROR;
    case Task::TASK_RESULT_NOT_DONE:
        return DEVICE_RESULT_NOT_DONE;
    case Task::TASK_RESULT_NOT_SUPPORTED:
        return DEVICE_RESULT_NOT_SUPPORTED;
    case Task::TASK_RESULT_NOT_IMPLEMENTED:
        return DEVICE_RESULT_NOT_IMPLEMENTED;
    default:
        return DEVICE_RESULT_ERROR;
    }
}

std::uint16_t EndDevice::taskResultToStatusCode(Task::TaskResult result)
{
    // Two steps, for example: TASK_RESULT_PORT_ERROR becomes DEVICE_RESULT_DEVICE_LOST, which is
    // 503; TASK_RESULT_PROTOCOL_ERROR becomes DEVICE_RESULT_PROTOCOL_ERROR, which falls through to
    // 500.
    return deviceResultToStatusCode(taskResultToDeviceResult(result));
}

std::uint16_t EndDevice::deviceResultToStatusCode(DeviceResult result)
{
    switch (result) {
    case DEVICE_RESULT_OK:
        return 200;
    case DEVICE_RESULT_NOT_VALID_DATA:
        return 400;
    case DEVICE_RESULT_ERROR_INVALID_LOGIN:
        return 401;
    case DEVICE_RESULT_ERROR_TIMEOUT:
        return 408;
    case DEVICE_RESULT_NOT_SUPPORTED:
    case DEVICE_RESULT_NOT_IMPLEMENTED:
        return 501;
    case DEVICE_RESULT_DEVICE_LOST:
        return 503;
    // DEVICE_RESULT_ERROR, PROTOCOL_ERROR, PORT_ERROR and NOT_DONE all land here as 500.
    default:
        return 500;
    }
}

std::string EndDevice::getModel()
{
    // With no model set, a device whose getName returns "X1" reports "X1" as its model.
    return mModel.empty() ? getName() : mModel;
}

boost::property_tree::ptree EndDevice::getDeviceInfoTree()
{
    boost::property_tree::ptree tree;
    tree.put("name", getFriendlyName());
    tree.put("model", getModel());
    tree.put("serial", getSerialNumber());
    // Present only when a subclass returns a value; the base returns nullopt, so the key is then
    // absent.
    if (const auto realSerial = getInfoTreeRealSerial())
        tree.put("realserial", *realSerial);
    tree.put("realname", getName());
    // One set of integers for all three getters: a getter that writes nothing leaves the
    // previous getter's values in place.
    int major = 0;
    int minor = 0;
    int patch = 0;
    getSoftwareVersion(&major, &minor, &patch);
    // The dotted key makes one "version" node with children "software", "hardware" and "bsl". On
    // the base, no getter writes, so all three read "0.0.0".
    tree.put("version.software", versionText(major, minor, patch));
    getHardwareVersion(&major, &minor, &patch);
    tree.put("version.hardware", versionText(major, minor, patch));
    getBootstrapVersion(&major, &minor, &patch);
    tree.put("version.bsl", versionText(major, minor, patch));
    return tree;
}

bool EndDevice::setFakeSerial(const std::string&)
{
    return false;
}

// Returning false without writing leaves the caller's integers as they were; getDeviceInfoTree
// ignores the return value and relies on that.
bool EndDevice::getSoftwareVersion(int*, int*, int*)
{
    return false;
}

bool EndDevice::getHardwareVersion(int*, int*, int*)
{
    return false;
}

bool EndDevice::getBootstrapVersion(int*, int*, int*)
{
    return false;
}

DeviceResult EndDevice::getDate(boost::gregorian::date&)
{
    return DEVICE_RESULT_NOT_SUPPORTED;
}

DeviceResult EndDevice::setDate(const boost::gregorian::date&)
{
    return DEVICE_RESULT_NOT_SUPPORTED;
}

DeviceResult EndDevice::getTime(boost::posix_time::time_duration&)
{
    return DEVICE_RESULT_NOT_SUPPORTED;
}

DeviceResult EndDevice::setTime(const boost::posix_time::time_duration&)
{
    return DEVICE_RESULT_NOT_SUPPORTED;
}

DeviceResult EndDevice::setDateAndTime(const boost::gregorian::date&, const boost::posix_time::time_duration&)
{
    return DEVICE_RESULT_NOT_SUPPORTED;
}

DeviceResult EndDevice::setDateAndTime(const boost::posix_time::ptime&, const boost::posix_time::ptime&)
{
    return DEVICE_RESULT_NOT_SUPPORTED;
}

DeviceResult EndDevice::login()
{
    return DEVICE_RESULT_NOT_SUPPORTED;
}

DeviceResult EndDevice::logout()
{
    return DEVICE_RESULT_NOT_SUPPORTED;
}

DeviceResult EndDevice::readRam(std::uint32_t, std::uint8_t*, std::uint32_t)
{
    return DEVICE_RESULT_NOT_SUPPORTED;
}

DeviceResult EndDevice::readFlash(std::uint32_t, std::uint8_t*, std::uint32_t)
{
    return DEVICE_RESULT_NOT_SUPPORTED;
}

DeviceResult EndDevice::readExtFlash(std::uint32_t, std::uint8_t*, std::uint32_t)
{
    return DEVICE_RESULT_NOT_SUPPORTED;
}

DeviceResult EndDevice::readEeprom(std::uint32_t, std::uint8_t*, std::uint32_t)
{
    return DEVICE_RESULT_NOT_SUPPORTED;
}

DeviceResult EndDevice::writeEeprom(std::uint32_t, const std::uint8_t*, std::uint32_t)
{
    return DEVICE_RESULT_NOT_SUPPORTED;
}

DeviceResult EndDevice::writeExtFlash(std::uint32_t, const std::uint8_t*, std::uint32_t)
{
    return DEVICE_RESULT_NOT_SUPPORTED;
}

DeviceResult EndDevice::eraseExtFlash(std::uint32_t, std::uint32_t)
{
    return DEVICE_RESULT_NOT_SUPPORTED;
}

DeviceResult EndDevice::setExtFlash(const void*, std::uint32_t)
{
    return DEVICE_RESULT_NOT_SUPPORTED;
}

// The load/save group answers NOT_IMPLEMENTED, whereas date, memory and display calls answer
// NOT_SUPPORTED. Both map to 501, but getResultStr names them differently.
DeviceResult EndDevice::loadSettings(boost::property_tree::ptree&)
{
    return DEVICE_RESULT_NOT_IMPLEMENTED;
}

DeviceResult EndDevice::saveSettings(const boost::property_tree::ptree&)
{
    return DEVICE_RESULT_NOT_IMPLEMENTED;
}

DeviceResult EndDevice::loadDevice()
{
    return DEVICE_RESULT_NOT_IMPLEMENTED;
}

DeviceResult EndDevice::loadEventLogs()
{
    return DEVICE_RESULT_NOT_IMPLEMENTED;
}

DeviceResult EndDevice::loadRndLogs()
{
    return DEVICE_RESULT_NOT_IMPLEMENTED;
}

DeviceResult EndDevice::loadDiveLogs()
{
    return DEVICE_RESULT_NOT_IMPLEMENTED;
}

DeviceResult EndDevice::saveDevice()
{
    return DEVICE_RESULT_NOT_IMPLEMENTED;
}

DeviceResult EndDevice::appStatus(bool&, std::uint32_t&)
{
    return DEVICE_RESULT_NOT_IMPLEMENTED;
}

DeviceResult EndDevice::loadPlans(boost::property_tree::ptree&)
{
    return DEVICE_RESULT_NOT_IMPLEMENTED;
}

DeviceResult EndDevice::savePlans(const boost::property_tree::ptree&)
{
    return DEVICE_RESULT_NOT_IMPLEMENTED;
}

DeviceResult EndDevice::loadHistory(boost::property_tree::ptree&)
{
    return DEVICE_RESULT_NOT_IMPLEMENTED;
}

DeviceResult EndDevice::resetHistory()
{
    return DEVICE_RESULT_NOT_IMPLEMENTED;
}

DeviceResult EndDevice::clearFreeDiveHistory()
{
    return DEVICE_RESULT_NOT_IMPLEMENTED;
}

DeviceResult EndDevice::captureDisplay()
{
    return DEVICE_RESULT_NOT_SUPPORTED;
}

DeviceResult EndDevice::releaseDisplay()
{
    return DEVICE_RESULT_NOT_SUPPORTED;
}

DeviceResult EndDevice::setDisplay(int, int, int, int, const std::uint8_t*)
{
    return DEVICE_RESULT_NOT_SUPPORTED;
}

DeviceResult EndDevice::reverseDisplay()
{
    return DEVICE_RESULT_NOT_SUPPORTED;
}

// The tree is left untouched on false.
bool EndDevice::createMatchTree(boost::property_tree::ptree&)
{
    return false;
}

// A later call replaces both values; a null callback simply leaves nothing stored to hand on.
void EndDevice::setProgressCB(ProgressCallback callback, void* context)
{
    mProgressCallback = callback;
    mpProgressContext = context;
}
