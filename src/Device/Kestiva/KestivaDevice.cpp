/*
 * KestivaDevice extends NspEndDevice with the behaviour specific to these devices. It starts and
 * stops a request handler, shifts RAM and flash read addresses by fixed offsets, and keeps an
 * external-flash image in memory. Capability rules come in two forms: static ones that judge a
 * model and version string, and instance wrappers that feed them the device's own model and ESW
 * version. Satellite-prediction data is written and activated through two NSP tasks in sequence,
 * and its age is read back through tasks that return a 9-byte record decoded by sirfSgeeAge.
 */
#include "Device/Kestiva/KestivaDevice.h"

#include "Device/Kestiva/KestivaTasks.h"
#include "Device/WatchRules.h"
#include "Firmware/TuvaroFirmware.h"
#include "Tasks/NspTaskSession.h"

#include "Common/ByteReader.h"
#include "Common/debug.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cstring>

namespace
{

// Exact, case-sensitive string comparison against each name.
bool isOneOf(const std::string& model, std::initializer_list<const char*> names)
{
    return std::any_of(names.begin(), names.end(), [&](const char* n) { return model == n; });
}

// Only major, minor and build from the parsed text are kept.
NspVersion versionOf(const std::string& text)
{
    const DDR::TFIVersionInternal v = DDR::TFIVersionInternal::fromString(text);
    return NspVersion(v.major, v.minor, v.build);
}

// version >= at
bool atLeast(const std::string& version, const NspVersion& at)
{
    // Written as "not less than", so only operator< is needed.
    return !(versionOf(version) < at);
}

} // namespace

// Record layout: valid (1 byte), year (2, little-endian), month (1), day (1), timestamp (4,
// little-endian), 9 bytes in all.
sirfSgeeAge sirfSgeeAge::decode(std::span<const std::uint8_t> data)
{
    Util::ByteReader in(data);
    sirfSgeeAge age;
    age.valid = in.u8();
    age.year = in.u16le();
    age.month = in.u8();
    age.day = in.u8();
    age.timestamp = in.u32le();
    return age;
}

// The bytes are built in the writer first and the size is checked before copying. A too-short span
// throws without writing anything. Bytes after the ninth are left untouched.
void sirfSgeeAge::encode(std::span<std::uint8_t> data) const
{
    Util::ByteWriter w;
    w.u8(valid).u16le(year).u8(month).u8(day).u32le(timestamp);
    if (data.size() < w.size())
        throw Util::ByteRangeError("sirfSgeeAge: record needs 9 bytes");
    std::copy(w.buffer().begin(), w.buffer().end(), data.begin());
}

KestivaDevice::KestivaDevice(std::shared_ptr<Duraridev::NspHost> host) : NspEndDevice(std::move(host), false)
{
}

KestivaDevice::KestivaDevice(std::shared_ptr<Duraridev::NspHost> host, DeviceInfoCache& cache)
    : NspEndDevice(std::move(host), cache)
{
}

KestivaDevice::KestivaDevice(const NspExtendedDeviceInfo& info, std::shared_ptr<Duraridev::NspHost> host)
    : NspEndDevice(info, std::move(host))
{
}

KestivaDevice::KestivaDevice() = default;

KestivaDevice::~KestivaDevice()
{
    // No request may reach a device that is going.
    mRequestHandler.stopListening();
    mExtFlashImage.reset();
}

// A device named "BSL" never gets a request handler.
bool KestivaDevice::startRequestHandler()
{
    if (getName() == "BSL")
        return false;
    return mRequestHandler.startListening(this);
}

DeviceResult KestivaDevice::setTmlData(const std::string& text)
{
    return NspEndDevice::setTmlData(text);
}

DeviceResult KestivaDevice::getTmlData(const std::string& query, std::string& response)
{
    return NspEndDevice::getTmlData(query, response);
}

void KestivaDevice::setRequestCallback(NspRequestHandler::RequestCallback callback, void* context)
{
    mRequestHandler.setCallback(callback, context);
}

// Callers pass addresses relative to this device. The offset is added before the base class reads.
DeviceResult KestivaDevice::readRam(std::uint32_t address, std::uint8_t* buffer, std::uint32_t length)
{
    return NspEndDevice::readRam(address + kRamOffset, buffer, length);
}

DeviceResult KestivaDevice::readFlash(std::uint32_t address, std::uint8_t* buffer, std::uint32_t length)
{
    return NspEndDevice::readFlash(address + kFlashOffset, buffer, length);
}

// The buffer is sized from getExtFlashSize only on first use. Later calls keep that size and just
// refill every byte with 0xFF.
void KestivaDevice::resetExtFlashImage()
{
    if (!mExtFlashImage) {
        mExtFlashImageSize = getExtFlashSize();
        mExtFlashImage = std::make_unique<std::uint8_t[]>(mExtFlashImageSize);
    }
    std::fill_n(mExtFlashImage.get(), mExtFlashImageSize, 0xFF);
}

// The whole image is erased to 0xFF first, so bytes outside the copied area end up 0xFF. Example:
// image 1000, area start 900, area length 200, length 500 gives room 100, so 100 bytes are copied.
DeviceResult KestivaDevice::setExtFlash(const void* data, std::uint32_t length)
{
    resetExtFlashImage();
    // The area never reaches past the image, whatever the member set as its length.
    const std::uint32_t room = mExtFlashImageSize > mPMemAreaStart ? mExtFlashImageSize - mPMemAreaStart : 0;
    const std::uint32_t n = std::min({length, mPMemAreaLength, room});
    if (n != 0 && data)
        std::memcpy(mExtFlashImage.get() + mPMemAreaStart, data, n);
    mExtFlashImageStale = false;
    return DEVICE_RESULT_OK;
}

// ok and errorCode are set only when the task succeeds. On failure they keep their previous
// values.
DeviceResult KestivaDevice::appStatus(bool& ok, std::uint32_t& errorCode)
{
    Task::NSP::AppStatus task(NSP_MSG_ID_APP_CUSTOM, Task::NSP::appSubId(38), this);
    const Task::TaskResult r = task.runTask();
    if (r == Task::TASK_RESULT_OK) {
        ok = task.isOk();
        errorCode = task.errorCode();
    }
    return taskResultToDeviceResult(r);
}

// ---- capability rules ----

bool KestivaDevice::needsWaypointAltitude(const std::string& model, const std::string&)
{
    // The version is ignored; only the model decides.
    return isOneOf(model, {"Lupex", "Qolm"});
}

bool KestivaDevice::needsWaypointMapping(const std::string& model, const std::string& version)
{
    // Exactly the models that do not need waypoint altitude.
    return !needsWaypointAltitude(model, version);
}

// The checks run in order. Empty input gives false, and the five listed models never qualify.
// Sarkel, Trovel and Zunt need 1.4.0 or later, so 1.3.9 gives false and 1.4.0 gives true. Every
// other model, including unknown ones, gives true.
bool KestivaDevice::supportsUtf8Encoding(const std::string& model, const std::string& version)
{
    if (model.empty() || version.empty())
        return false;
    if (isOneOf(model, {"Ostrel", "Pelmo", "Vondo", "Fulmor", "Ranvit"}))
        return false;
    if (isOneOf(model, {"Sarkel", "Trovel", "Zunt"}) && !atLeast(version, NspVersion(1, 4, 0)))
        return false;
    return true;
}

bool KestivaDevice::supportsTmlCustomModes(const std::string& model, const std::string& version)
{
    return WatchRules::supportsTmlCustomModes(model, version);
}

bool KestivaDevice::supportAltiGraphRoutePoints(const std::string& model, const std::string& version)
{
    if (model.empty() || version.empty())
        return false;
    if (isOneOf(model, {"Nirko", "Qolm"}))
        return true;
    if (model == "Lupex")
        return atLeast(version, NspVersion(1, 6, 0));
    if (isOneOf(model, {"Sarkel", "Trovel", "Zunt"}))
        return atLeast(version, NspVersion(2, 2, 20));
    return false;
}

bool KestivaDevice::needsWaypointMapping()
{
    return needsWaypointMapping(getModel(), getESWVersion().toString());
}

bool KestivaDevice::supportsUtf8Encoding()
{
    return supportsUtf8Encoding(getModel(), getESWVersion().toString());
}

bool KestivaDevice::supportsTmlCustomModes()
{
    return supportsTmlCustomModes(getModel(), getESWVersion().toString());
}

bool KestivaDevice::supportAltiGraphRoutePoints()
{
    // The device option turns the feature on whatever the model and version.
    if (hasOption("supportAltiGraphRoutePoints"))
        return true;
    return supportAltiGraphRoutePoints(getModel(), getESWVersion().toString());
}

DeviceResult KestivaDevice::updateSgee(const std::uint8_t*, std::size_t)
{
    return DEVICE_RESULT_OK;
}

// Lengths over 32 bits are refused before the task is built. The data is written first and
// activated only if the write succeeds. A failed write returns its mapped task result, while a
// failed activation returns the generic DEVICE_RESULT_ERROR.
DeviceResult KestivaDevice::writeSgeeByCommand(const std::uint8_t* data, std::size_t length)
{
    const std::string name = getClassName();
    if (length > UINT32_MAX) {
        DBG_ERROR("%s::updateSgee: %zu bytes of satellite data refused", name.c_str(), length);
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    Task::NSP::NspTaskWriteSgee write(data, static_cast<std::uint32_t>(length), this);
    Task::TaskResult result = write.runTask();
    if (result != Task::TASK_RESULT_OK) {
        DBG_ERROR("%s::updateSgee: writing sgee failed with %s", name.c_str(),
                  Task::DeviceTask::taskResultStr(result));
        return taskResultToDeviceResult(result);
    }
    Task::NSP::NspTaskActivateSgee activate(this);
    result = activate.runTask();
    if (result != Task::TASK_RESULT_OK) {
        DBG_ERROR("%s::updateSgee: activating sgee failed with %s", name.c_str(),
                  Task::DeviceTask::taskResultStr(result));
        return DEVICE_RESULT_ERROR;
    }
    DBG_DEBUG("%s::updateSgee: updating sgee succeeded.", name.c_str());
    return DEVICE_RESULT_OK;
}

DeviceResult KestivaDevice::updateGlonass(const std::uint8_t*, std::size_t)
{
    return DEVICE_RESULT_OK;
}

void KestivaDevice::validateSettings(const boost::property_tree::ptree&) {}

// ---- satellite-prediction ages ----

namespace
{

// Rejects a null output, runs the age task and copies its data into a zero-filled kSize-byte
// buffer, then decodes it. On task failure *age is left unchanged.
template <class AgeTaskT> DeviceResult readAge(KestivaDevice* device, sirfSgeeAge* age)
{
    if (!age) {
        DBG_ERROR("Assert failed: %s(%d) 'ageData'", __FILE__, __LINE__);
        return DEVICE_RESULT_ERROR;
    }
    AgeTaskT task(device);
    const Task::TaskResult r = task.runTask();
    if (r != Task::TASK_RESULT_OK)
        return EndDevice::taskResultToDeviceResult(r);
    std::uint8_t record[sirfSgeeAge::kSize] = {};
    task.getData(record, sizeof record);
    *age = sirfSgeeAge::decode(record);
    return DEVICE_RESULT_OK;
}

} // namespace

DeviceResult KestivaDevice::getSgeeAge(sirfSgeeAge* age)
{
    return readAge<Task::NSP::NspTaskAppGetSgeeAge>(this, age);
}

// The null check comes before the option check, so a null pointer is an error even on devices
// without GLONASS. Without the option, no task runs and the mapped NOT_IMPLEMENTED result is
// returned.
DeviceResult KestivaDevice::getGlonassAge(sirfSgeeAge* age)
{
    if (!age) {
        DBG_ERROR("Assert failed: %s(%d) 'ageData'", __FILE__, __LINE__);
        return DEVICE_RESULT_ERROR;
    }
    if (!hasOption("glonass.download"))
        return taskResultToDeviceResult(Task::TASK_RESULT_NOT_IMPLEMENTED);
    return readAge<Task::NSP::NspTaskAppGetGlonassAge>(this, age);
}
