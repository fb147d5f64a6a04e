/*
 * Implements the identity side of an NSP device. Its constructors take the identity from a query,
 * a shared DeviceInfoCache or a given record, the first two through adoptDeviceInfo, which refuses
 * a zero packet length and clamps larger ones. Login, logout, keep-alive and the query each build
 * an NSP task on this device and run it on the calling thread. createMatchTree queries an invalid
 * device first and exposes the fields that device rules compare, and the destructor wipes the
 * stored login block.
 */
#include "Device/NspEndDevice.h"

#include "Duraridev/Protocol/NspHost.h"
#include "Duraridev/Protocol/ProtocolBase.h"
#include "Tasks/NspTaskQuery.h"
#include "Tasks/NspTaskSession.h"
#include "libtbem/src/TmlDescriptor.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>

namespace
{

// The source name in the assertion line is the module path, the same in every build tree.
bool writeVersion(const NspVersion& version, int* major, int* minor, int* patch, int line)
{
    // Null outputs trip the analyzer assertion and leave every output unwritten; the caller's line
    // number goes into the log line.
    if (!major || !minor || !patch) {
        DBG_ERROR("Assert failed: %s(%d) '%s'", "Device/NspEndDevice", line, "major && minor && patch");
        analyzer_assert_noret();
        return false;
    }
    *major = version.major;
    *minor = version.minor;
    *patch = version.patch;
    return true;
}

} // namespace

NspEndDevice::NspEndDevice(std::shared_ptr<Duraridev::NspHost> host, bool skipQuery)
    : EndDevice(std::move(host)), mpDescriptors(std::make_shared<BTML::TmlDescriptor>())
{
    if (!skipQuery)
        queryDevice();
}

NspEndDevice::NspEndDevice(std::shared_ptr<Duraridev::NspHost> host, DeviceInfoCache& cache)
    : EndDevice(std::move(host)), mpDescriptors(std::make_shared<BTML::TmlDescriptor>())
{
    // The cache is used only when it is valid, holds a record and adoptDeviceInfo accepts it; the
    // cached connection id then goes to this host and nothing is sent. Otherwise the device is
    // queried, and only a successful query fills the cache, so a failure leaves the cache as it
    // was.
    if (cache.valid && cache.deviceInfo && adoptDeviceInfo(*cache.deviceInfo)) {
        if (auto nspHost = getHost())
            nspHost->setConnectionId(cache.connectionId);
        return;
    }
    if (!queryDevice())
        return;
    cache.deviceInfo = std::make_shared<NspExtendedDeviceInfo>(mDeviceInfo);
    const auto nspHost = getHost();
    // Without an NSP host, the cached connection id is 0.
    cache.connectionId = nspHost ? nspHost->getConnectionId() : 0;
    cache.valid = true;
}

NspEndDevice::NspEndDevice(const NspExtendedDeviceInfo& info, std::shared_ptr<Duraridev::NspHost> host)
    : EndDevice(std::move(host)), mDeviceInfo(info), mValid(true),
      mpDescriptors(std::make_shared<BTML::TmlDescriptor>())
{
}

NspEndDevice::NspEndDevice() = default;

NspEndDevice::~NspEndDevice()
{
    wipeLoginBlock();
}

bool NspEndDevice::adoptDeviceInfo(const NspExtendedDeviceInfo& info)
{
    // A report of 0 gives no usable length, so the record is refused and the previous identity and
    // mValid stay as they were. A report above what the stack carries is logged, and the clamped
    // value is what reaches setMaxPacketDataLength.
    const auto length = info.usablePacketDataLength();
    if (!length) {
        DBG_ERROR("NspEndDevice: device '%s' reports a maximum packet data length of 0; refused",
                  info.getName().c_str());
        return false;
    }
    if (*length != info.maxPacketDataLength)
        DBG_INFO("NspEndDevice: maximum packet data length %u of device '%s' clamped to %u",
                 info.maxPacketDataLength, info.getName().c_str(), *length);
    mDeviceInfo = info;
    mValid = true;
    setMaxPacketDataLength(*length);
    return true;
}

std::shared_ptr<Duraridev::NspHost> NspEndDevice::getHost() const
{
    return EndDevice::getHost<Duraridev::NspHost>();
}

bool NspEndDevice::queryDevice()
{
    Task::NSP::QueryDevice task(this);
    // A failed task leaves the previous identity and validity unchanged.
    if (task.runTask() != Task::TASK_RESULT_OK)
        return false;
    NspExtendedDeviceInfo info;
    task.getDeviceInfo(info);
    return adoptDeviceInfo(info);
}

bool NspEndDevice::isAlive()
{
    Task::NSP::IsAlive task(this);
    if (task.runTask() != Task::TASK_RESULT_OK)
        return false;
    // Only an acknowledged ping restarts the host's connection timer.
    resetTimeout();
    return true;
}

std::string NspEndDevice::getName()
{
    return mDeviceInfo.getName();
}

std::string NspEndDevice::getSerialNumber()
{
    return mDeviceInfo.getSerial();
}

int NspEndDevice::getProtocol()
{
    return Duraridev::PROTOCOL_TYPE_NSP;
}

bool NspEndDevice::setFakeSerial(const std::string& serial)
{
    return mDeviceInfo.setSerial(serial);
}

bool NspEndDevice::getSoftwareVersion(int* major, int* minor, int* patch)
{
    return writeVersion(mDeviceInfo.swVersion, major, minor, patch, __LINE__);
}

bool NspEndDevice::getHardwareVersion(int* major, int* minor, int* patch)
{
    return writeVersion(mDeviceInfo.hwVersion, major, minor, patch, __LINE__);
}

bool NspEndDevice::getBootstrapVersion(int* major, int* minor, int* patch)
{
    return writeVersion(mDeviceInfo.bslVersion, major, minor, patch, __LINE__);
}

DeviceResult NspEndDevice::login(const std::uint8_t* loginBlock)
{
    if (!loginBlock)
        return DEVICE_RESULT_NOT_VALID_DATA;
    // Exactly kLoginBlockSize bytes are copied, so the caller's buffer must hold at least 16.
    // mLoggedIn is set only on TASK_RESULT_OK, and a failed login does not clear it.
    std::copy_n(loginBlock, kLoginBlockSize, mLoginBlock.begin());
    Task::NSP::Login task(mLoginBlock.data(), this);
    task.setProgressCallback(&EndDevice::progressCB, this);
    const auto result = task.runTask();
    if (result == Task::TASK_RESULT_OK)
        mLoggedIn = true;
    return taskResultToDeviceResult(result);
}

DeviceResult NspEndDevice::logout()
{
    Task::NSP::Logout task(this);
    task.setProgressCallback(&EndDevice::progressCB, this);
    const auto result = task.runTask();
    // The flag is cleared whatever the device answered.
    mLoggedIn = false;
    return taskResultToDeviceResult(result);
}

void NspEndDevice::resetTimeout()
{
    if (const auto& host = EndDevice::getHost())
        host->resetConnectionTimeout();
}

bool NspEndDevice::isTimeouted()
{
    const auto& host = EndDevice::getHost();
    return host && host->isConnectionTimeout();
}

bool NspEndDevice::createMatchTree(boost::property_tree::ptree& tree)
{
    // matchTrees compares swVersion and hwVersion as versions, while device, serial and bslVersion
    // compare as text.
    if (!mValid && !queryDevice())
        return false;
    tree.put("device", getName());
    tree.put("serial", getSerialNumber());
    tree.put("swVersion", mDeviceInfo.swVersion.toString());
    tree.put("hwVersion", mDeviceInfo.hwVersion.toString());
    tree.put("bslVersion", mDeviceInfo.bslVersion.toString());
    return true;
}

void NspEndDevice::wipeLoginBlock()
{
    // volatile so that the wipe of a block about to be freed is not optimised away.
    volatile std::uint8_t* p = mLoginBlock.data();
    for (std::size_t i = 0; i < mLoginBlock.size(); ++i)
        p[i] = 0;
}
