// ZuntDevice: construction, start, identity and sizes, the clock, the progress handler and the
// whole settings and device load and save.
#include "Device/Kestiva/Zunt/ZuntDevice.h"
#include "Device/Kestiva/Zunt/ZuntBinaryAreas.h"
#include "Device/Kestiva/Zunt/ZuntPoi.h"
#include "Device/Kestiva/Zunt/ZuntServiceData.h"
#include "Device/Kestiva/Zunt/ZuntTaskLink.h"

#include "Device/Kestiva/Zunt/ZuntTmlPaths.h"

#include "Common/DateTime.h"
#include "Common/debug.h"
#include "Device/Kestiva/KestivaTasks.h"
#include "Duraridev/Protocol/NspHost.h"
#include "Storage/LogLibrary.h"
#include "Tasks/DeviceTask.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>

namespace pt = boost::property_tree;

namespace
{

// Progress weights of the whole settings load (of 100) and save (the area phase weighs the
// bytes of the area files).
constexpr std::uint32_t kLoadTotal = 100;
constexpr std::uint32_t kLoadSettingsPhase = 25;
constexpr std::uint32_t kLoadLogBookPhase = 25;
constexpr std::uint32_t kLoadPoisPhase = 20;
constexpr std::uint32_t kLoadAreasPhase = 25;
// The save weights are in the same units as the bytes of the area files. This lets the TML
// settings and points of interest share one total with the area writes.
constexpr std::uint32_t kSaveSettingsPhase = 300;
constexpr std::uint32_t kSavePoisPhase = 300;

// The external flash of hardware up to revision 'A' (the low byte of the major version).
constexpr int kSmallFlashLastRevision = 65;
constexpr std::uint32_t kSmallExtFlash = 4194304;
constexpr std::uint32_t kLargeExtFlash = 8388608;
// The persistent-memory area starts at 262144 and spans the external flash less its first MiB:
// 3145728 bytes of 4 MiB, 7340032 of 8 MiB.
constexpr std::uint32_t kPMemAreaReserve = 1048576;

} // namespace

// ---- ProgressHandler ----

void ZuntDevice::ProgressHandler::reset()
{
    mCallback = nullptr;
    mTotal = 0;
    mPhase = 0;
    mDone = 0;
}

void ZuntDevice::ProgressHandler::setTotal(std::uint32_t units)
{
    // Starts a new run: phase and done restart at 0, so the first setNewPhase reports nothing.
    mTotal = units;
    mPhase = 0;
    mDone = 0;
}

void ZuntDevice::ProgressHandler::setNewPhase(std::uint32_t units)
{
    // A running phase is closed by reporting fraction 1.0 before its units are added to mDone.
    // E.g. with total 100, setNewPhase(25) twice reports 0.25 on the second call, and the new
    // phase then spans 25 to 50.
    if (mPhase != 0)
        progress(nullptr, 1.0f);
    mDone += mPhase;
    mPhase = units;
}

void ZuntDevice::ProgressHandler::setProgressCB(Callback callback, void* context)
{
    mCallback = callback;
    mContext = context;
}

void ZuntDevice::ProgressHandler::progress(Task::DeviceTask* task, float fraction)
{
    if (!mCallback || mTotal == 0)
        return;
    const float total = static_cast<float>(mTotal);
    // Overall value is done/total plus phase/total times fraction. E.g. total 100, done 25, phase
    // 25 and fraction 0.5 give 0.25 + 0.125 = 0.375.
    float value = static_cast<float>(mDone) / total + (static_cast<float>(mPhase) / total) * fraction;
    // The cap keeps any command fraction or phase size from reporting more than the whole.
    value = std::min(value, 1.0f);
    mCallback(mContext, task, value);
}

void ZuntDevice::ProgressHandler::progressCB(void* context, Task::DeviceTask* task, float fraction)
{
    // A null context is ignored, so a task without a handler reports nothing.
    if (context)
        static_cast<ProgressHandler*>(context)->progress(task, fraction);
}

void ZuntDevice::setupProgress(std::uint32_t total)
{
    // The application's callback, when set, gets the combined value directly. Otherwise
    // EndDevice::progressCB gets it, with this device as context.
    if (mProgressCallback)
        mProgressHandler.setProgressCB(mProgressCallback, mpProgressContext);
    else
        mProgressHandler.setProgressCB(&EndDevice::progressCB, this);
    mProgressHandler.setTotal(total);
}

// ---- construction ----

EndDevice* ZuntDevice::create(void* host)
{
    // The shared_ptr takes ownership of the raw pointer. `host` must not already be owned by
    // another shared_ptr, or it would be deleted twice.
    return new ZuntDevice(std::shared_ptr<Duraridev::NspHost>(static_cast<Duraridev::NspHost*>(host)));
}

EndDevice* ZuntDevice::create(void* host, DeviceInfoCache& cache)
{
    return new ZuntDevice(std::shared_ptr<Duraridev::NspHost>(static_cast<Duraridev::NspHost*>(host)), cache);
}

ZuntDevice::ZuntDevice(std::shared_ptr<Duraridev::NspHost> host) : KestivaDevice(std::move(host))
{
    initMembers();
    // getExtFlashSize reads the hardware version. Without it, major is 0 and the small flash is
    // assumed, e.g. 4194304 - 1048576 bytes.
    mPMemAreaLength = getExtFlashSize() - kPMemAreaReserve;
}

ZuntDevice::ZuntDevice(std::shared_ptr<Duraridev::NspHost> host, DeviceInfoCache& cache)
    : KestivaDevice(std::move(host), cache)
{
    initMembers();
    mPMemAreaLength = getExtFlashSize() - kPMemAreaReserve;
}

ZuntDevice::ZuntDevice(const NspExtendedDeviceInfo& info, std::shared_ptr<Duraridev::NspHost> host)
    : KestivaDevice(info, std::move(host))
{
    initMembers();
}

ZuntDevice::~ZuntDevice()
{
    // The handler's callback reaches mRequestRelay, which goes before the base's handler.
    requestHandler().stopListening();
}

void ZuntDevice::initMembers()
{
    // Shared by all three constructors. Only the third skips setting the persistent-memory area
    // length.
    mRealSerial.clear();
    mLoadMovesProgressCallback = nullptr;
    mLoadMovesProgressContext = nullptr;
}

// ---- start, identity ----

void ZuntDevice::start()
{
    // Read first so that mRealSerial, which getInfoTreeRealSerial returns, is set before the
    // device info tree is built for the library.
    queryRealSerial();
    Vermila::LogLibrary* library = Vermila::LogLibrary::appInstance();
    // A library failure is logged and start still goes on to the request handler.
    try {
        if (!library->hasDevice(getSerialNumber()))
            library->addDevice(getDeviceInfoTree());
    } catch (const std::exception& e) {
        DBG_ERROR("ZuntDevice::start: %s", e.what());
    }
    startRequestHandler(); // none for a "BSL" device
}

void ZuntDevice::queryRealSerial()
{
    // The boot loader gets no serial query, and mRealSerial keeps the value initMembers gave it.
    if (getName() == "BSL")
        return;
    Task::NSP::NspTaskReadDevSerialNumber task(this);
    if (task.runTask() != Task::TASK_RESULT_OK) {
        DBG_INFO("ZuntDevice: could not read dev serial");
        return;
    }
    // 16 bytes in a zeroed 17-byte buffer: always terminated.
    std::array<char, Task::NSP::SerialNumberCommand::kSerialSize + 1> serial{};
    task.getData(serial.data());
    // strnlen stops at the first NUL, so a shorter serial padded with zeros gives only its text.
    std::string text(serial.data(), ::strnlen(serial.data(), serial.size()));
    // One leading '#' is dropped, e.g. "#ABC123" becomes "ABC123".
    if (!text.empty() && text.front() == '#')
        text.erase(0, 1);
    mRealSerial = text;
}

bool ZuntDevice::isValid()
{
    // The base check comes first. Only when it fails is the device queried again, so a valid
    // device costs no command.
    if (NspEndDevice::isValid())
        return true;
    if (queryDevice())
        return true;
    DBG_INFO("ZuntDevice::isValid: device is not valid and query failed.");
    return false;
}

std::uint32_t ZuntDevice::getExtFlashSize()
{
    int major = 0, minor = 0, patch = 0;
    // A failed read sets major to 0, which selects the small flash.
    if (!getHardwareVersion(&major, &minor, &patch))
        major = 0;
    // Only the low byte of major is compared. E.g. 0x0141 has low byte 65 and gives 4 MiB, while
    // 0x0142 gives 8 MiB.
    return (major & 0xFF) <= kSmallFlashLastRevision ? kSmallExtFlash : kLargeExtFlash;
}

DeviceResult ZuntDevice::setDateAndTime(const boost::posix_time::ptime& localTime,
                                        const boost::posix_time::ptime& universalTime)
{
    // Special values such as not-a-date-time or infinities cannot be formatted, so they are
    // refused before anything is sent.
    if (localTime.is_special() || universalTime.is_special()) {
        DBG_ERROR("ZuntDevice::setDateAndTime: no date and time given");
        return DEVICE_RESULT_ERROR;
    }
    // The ISO-8601 text with its offset goes between the opening and closing tags of the time path
    // as one element.
    const std::string text = Zunt::startingElement(Zunt::kTimeKey) +
                             Util::ISO8601ExtendedLocalTime(localTime, universalTime) +
                             Zunt::closingElement(Zunt::kTimeKey);
    std::string answer;
    if (setTmlData(text, answer) == DEVICE_RESULT_OK) {
        DBG_DEBUG("ZuntDevice::setDateAndTime succeeded");
        return DEVICE_RESULT_OK;
    }
    DBG_DEBUG("ZuntDevice::setDateAndTime failed to write path descriptor, calling "
              "NspEndDevice::setDateAndTime to set datetime through dedicated Nsp tasks.");
    // The fallback passes only the local date and time of day; the universal time is not used.
    return NspEndDevice::setDateAndTime(localTime.date(), localTime.time_of_day());
}

// ---- whole settings and device ----

DeviceResult ZuntDevice::loadSettings(pt::ptree& settings)
{
    return loadSettings(settings, kLoadAll);
}

DeviceResult ZuntDevice::loadSettings(pt::ptree& settings, int flags)
{
    // Every TML request below needs the descriptors, so a failure here ends the load before
    // progress is set up.
    DeviceResult result = loadDescriptor(false);
    if (result != DEVICE_RESULT_OK)
        return result;
    setupProgress(kLoadTotal);
    try {
        // Every phase starts whether or not its flag is set, so each part keeps its place in the
        // fraction. E.g. with only kLoadBinaryAreas, the last phase still runs from 70 to 95 of
        // 100.
        mProgressHandler.setNewPhase(kLoadSettingsPhase);
        if (flags & kLoadTmlSettings) {
            result = loadTmlSettings(settings);
            if (result != DEVICE_RESULT_OK) {
                // Each early return resets the handler, which clears the callback so later
                // commands report nothing into this run.
                mProgressHandler.reset();
                return result;
            }
        }
        mProgressHandler.setNewPhase(kLoadLogBookPhase);
        if (flags & kLoadLogBook) {
            result = loadTmlLogBookInfo(settings);
            if (result != DEVICE_RESULT_OK) {
                mProgressHandler.reset();
                return result;
            }
        }
        mProgressHandler.setNewPhase(kLoadPoisPhase);
        if (flags & kLoadPois) {
            result = loadTmlPOIs(settings);
            // Points of interest the watch holds in a form that cannot be read do not end the load.
            if (result != DEVICE_RESULT_OK && result != DEVICE_RESULT_NOT_VALID_DATA) {
                mProgressHandler.reset();
                return result;
            }
        }
        mProgressHandler.setNewPhase(kLoadAreasPhase);
        if (flags & kLoadBinaryAreas) {
            result = getTmlBinaryAreas(settings);
            if (result != DEVICE_RESULT_OK) {
                mProgressHandler.reset();
                return result;
            }
        }
    } catch (const std::exception& e) {
        // An exception from any part becomes DEVICE_RESULT_ERROR, and the reset after the catch
        // still runs.
        DBG_ERROR("ZuntDevice::loadSettings: %s", e.what());
        result = DEVICE_RESULT_ERROR;
    }
    mProgressHandler.reset();
    return result;
}

DeviceResult ZuntDevice::saveSettings(const pt::ptree& settings)
{
    DeviceResult result = loadDescriptor(false);
    if (result != DEVICE_RESULT_OK)
        return result;
    bool customModesFailed = false;
    try {
        // `areas` collects the area list plus the files the service handlers add. It is filled
        // only when the settings carry an area list; otherwise areaWeight stays 0 and no area is
        // written.
        pt::ptree areas;
        std::uint32_t areaWeight = 0;
        if (const auto list =
                settings.get_child_optional(pt::ptree::path_type(Zunt::kBinaryDataAreasKey, '.'))) {
            areas.add_child(pt::ptree::path_type(Zunt::kBinaryDataAreasKey, '.'), *list);
            // Custom modes are built from the web-service data only when the settings lack a
            // customizations element or mCustomizations is unset. Both "sport_modes" and
            // "custom_modes" must be present.
            const bool tmlCustomizations =
                settings.get_child_optional(pt::ptree::path_type(Zunt::kCustomizationsKey, '.')) &&
                mCustomizations;
            if (!tmlCustomizations && settings.count("sport_modes") && settings.count("custom_modes")) {
                if (handleQVServiceCustomModes(settings, areas) != DEVICE_RESULT_OK) {
                    DBG_ERROR("ZuntDevice: handleQVServiceCustomModes failed");
                    // A custom-mode failure does not stop the save. It is remembered and turns an
                    // otherwise successful result into DEVICE_RESULT_ERROR at the end.
                    customModesFailed = true;
                }
            }
            if (settings.count("waypoints") && settings.count("routes"))
                handleQVServiceRoutes(settings, areas);
            if (settings.count("rules") || settings.count("userdevicerules"))
                handleQVServiceRules(settings, areas);
            if (settings.get_child_optional(pt::ptree::path_type(Zunt::kPlansKey, '.')))
                handleQVServiceTrainingProgram(settings, areas);
            // The byte total of the collected area files sets the weight of the area phase.
            areaWeight = getBinarySettingsTotalSize(areas);
        }
        // E.g. 600 bytes of areas give a total of 1200: settings cover 0 to 0.25, points of
        // interest 0.25 to 0.5, and the area writes the rest.
        setupProgress(kSaveSettingsPhase + kSavePoisPhase + areaWeight);
        mProgressHandler.setNewPhase(kSaveSettingsPhase);
        result = saveTmlSettings(settings);
        if (result != DEVICE_RESULT_OK) {
            mProgressHandler.reset();
            return result;
        }
        mProgressHandler.setNewPhase(kSavePoisPhase);
        result = saveTmlPOIs(settings);
        if (result != DEVICE_RESULT_OK) {
            mProgressHandler.reset();
            return result;
        }
        // The area writes start one phase per file themselves.
        if (areaWeight != 0)
            result = saveBinarySettings(areas);
    } catch (const std::exception& e) {
        DBG_ERROR("ZuntDevice::saveSettings: %s", e.what());
        result = DEVICE_RESULT_ERROR;
    }
    mProgressHandler.reset();
    // A later error is returned as it is. Only a save that otherwise succeeded reports the
    // custom-mode failure.
    if (result == DEVICE_RESULT_OK && customModesFailed)
        return DEVICE_RESULT_ERROR;
    return result;
}

DeviceResult ZuntDevice::loadDevice()
{
    return loadDevice(MOVES_NEW);
}

DeviceResult ZuntDevice::loadDevice(MoveLoadFilter filter)
{
    // The device tree is rebuilt from scratch. It is cleared, the info is put at "device", then
    // the settings and, on success, the moves are added to the same tree.
    pt::ptree& tree = getDeviceTree();
    tree.clear();
    tree.put_child("device", getDeviceInfoTree());
    DeviceResult result = loadSettings(tree);
    if (result == DEVICE_RESULT_OK)
        result = loadMoves(tree, filter);
    return result;
}

DeviceResult ZuntDevice::saveDevice()
{
    // The save works on a snapshot of the device tree, not on the live tree.
    const pt::ptree copy = getDeviceTree();
    return saveSettings(copy);
}

// ---- data areas and points of interest: provided by their own units ----

DeviceResult ZuntDevice::getTmlBinaryAreas(pt::ptree& tree)
{
    // Each forwarder builds a fresh link on the current data path, and the link lives only for
    // that call.
    Zunt::ZuntTaskLink link = watchLink();
    return Zunt::ZuntBinaryAreas::getTmlBinaryAreas(link, tree);
}

DeviceResult ZuntDevice::getBinaryAreas(pt::ptree& tree)
{
    return getTmlBinaryAreas(tree);
}

DeviceResult ZuntDevice::loadTmlPOIs(pt::ptree& tree)
{
    Zunt::ZuntTaskLink link = watchLink();
    return Zunt::ZuntPoi::loadTmlPOIs(link, tree);
}

DeviceResult ZuntDevice::saveTmlPOIs(const pt::ptree& tree)
{
    Zunt::ZuntTaskLink link = watchLink();
    return Zunt::ZuntPoi::saveTmlPOIs(link, tree);
}

DeviceResult ZuntDevice::handleQVServiceCustomModes(const pt::ptree& settings, pt::ptree& areas)
{
    Zunt::ZuntTaskLink link = watchLink();
    // The context carries the link, this device and the supportAltiGraphRoutePoints flag. The
    // unit's bool becomes DEVICE_RESULT_OK or DEVICE_RESULT_ERROR.
    Zunt::ZuntServiceContext context{link, this, supportAltiGraphRoutePoints()};
    return Zunt::ZuntServiceData::handleQVServiceCustomModes(context, settings, areas) ? DEVICE_RESULT_OK
                                                                                       : DEVICE_RESULT_ERROR;
}

DeviceResult ZuntDevice::handleQVServiceRoutes(const pt::ptree& settings, pt::ptree& areas)
{
    Zunt::ZuntTaskLink link = watchLink();
    Zunt::ZuntServiceContext context{link, this, supportAltiGraphRoutePoints()};
    return Zunt::ZuntServiceData::handleQVServiceRoutes(context, settings, areas) ? DEVICE_RESULT_OK
                                                                                  : DEVICE_RESULT_ERROR;
}

DeviceResult ZuntDevice::handleQVServiceRules(const pt::ptree& settings, pt::ptree& areas)
{
    Zunt::ZuntTaskLink link = watchLink();
    Zunt::ZuntServiceContext context{link, this, supportAltiGraphRoutePoints()};
    return Zunt::ZuntServiceData::handleQVServiceRules(context, settings, areas) ? DEVICE_RESULT_OK
                                                                                 : DEVICE_RESULT_ERROR;
}

DeviceResult ZuntDevice::handleQVServiceTrainingProgram(const pt::ptree& settings, pt::ptree& areas)
{
    Zunt::ZuntTaskLink link = watchLink();
    Zunt::ZuntServiceContext context{link, this, supportAltiGraphRoutePoints()};
    return Zunt::ZuntServiceData::handleQVServiceTrainingProgram(context, settings, areas)
               ? DEVICE_RESULT_OK
               : DEVICE_RESULT_ERROR;
}

std::uint32_t ZuntDevice::getBinarySettingsTotalSize(const pt::ptree& areas)
{
    const std::uint64_t total = Zunt::ZuntBinaryAreas::getBinarySettingsTotalSize(areas);
    // Clamped rather than cut to 32 bits: 4294967296 bytes would otherwise become 0, and
    // saveSettings would skip the area write.
    return total > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(total);
}

DeviceResult ZuntDevice::saveBinarySettings(pt::ptree& areas)
{
    Zunt::ZuntTaskLink link = watchLink();
    return Zunt::ZuntBinaryAreas::saveBinarySettings(link, areas);
}

DeviceResult ZuntDevice::loadPois(pt::ptree& tree)
{
    const DeviceResult result = loadDescriptor(false);
    // Point-of-interest calls outside the whole load must load the descriptors themselves, so a
    // failure returns before any command.
    return result != DEVICE_RESULT_OK ? result : loadTmlPOIs(tree);
}

DeviceResult ZuntDevice::savePois(const pt::ptree& tree)
{
    const DeviceResult result = loadDescriptor(false);
    return result != DEVICE_RESULT_OK ? result : saveTmlPOIs(tree);
}

DeviceResult ZuntDevice::getBinaryAreaTree(pt::ptree& tree)
{
    Zunt::ZuntTaskLink link = watchLink();
    return Zunt::ZuntBinaryAreas::getBinaryAreaTree(link, tree);
}

void ZuntDevice::printBinaryAreas(const pt::ptree& tree, std::ostream& out)
{
    Zunt::ZuntBinaryAreas::printBinaryAreas(tree, out);
}

DeviceResult ZuntDevice::setBinaryAreaFile(pt::ptree& tree, const std::string& areaName,
                                           const std::string& fileName)
{
    Zunt::ZuntTaskLink link = watchLink();
    return Zunt::ZuntBinaryAreas::setBinaryAreaFile(link, tree, areaName, fileName);
}

DeviceResult ZuntDevice::loadBinaryAreaToFile(const pt::ptree& tree, const std::string& areaName,
                                              const std::string& fileName)
{
    Zunt::ZuntTaskLink link = watchLink();
    return Zunt::ZuntBinaryAreas::loadBinaryAreaToFile(link, tree, areaName, fileName);
}

// ---- web-service credentials, satellite data, the watch's own requests ----

DeviceResult ZuntDevice::saveQVCredentials(const std::string& userName, const std::string& userKey)
{
    Zunt::ZuntTaskLink link = watchLink();
    return Zunt::ZuntCredentials::saveQVCredentials(link, userName, userKey);
}

DeviceResult ZuntDevice::loadQVCredentials(std::string& userName, std::string& userKey)
{
    Zunt::ZuntTaskLink link = watchLink();
    return Zunt::ZuntCredentials::loadQVCredentials(link, userName, userKey);
}

DeviceResult ZuntDevice::loadQVCredentials(pt::ptree& tree)
{
    Zunt::ZuntTaskLink link = watchLink();
    return Zunt::ZuntCredentials::loadQVCredentials(link, tree);
}

DeviceResult ZuntDevice::updateSgee(const std::uint8_t* data, std::size_t length)
{
    // Only the area name differs between this and updateGlonass.
    return updateSgeeFile(data, length, "GpsSGEE");
}

DeviceResult ZuntDevice::updateGlonass(const std::uint8_t* data, std::size_t length)
{
    return updateSgeeFile(data, length, "GlonassSGEE");
}

DeviceResult ZuntDevice::updateSgeeFile(const std::uint8_t* data, std::size_t length,
                                        const std::string& areaName)
{
    Zunt::ZuntTaskLink link = watchLink();
    // The unit copies the device tree, so an area list it reads from the watch does not enter
    // getDeviceTree.
    return Zunt::ZuntCredentials::updateSgeeFile(link, getDeviceTree(), data, length, areaName);
}

void ZuntDevice::setRequestCallback(RequestCallback callback, void* context)
{
    // The relay is a member, so its address stays valid as the handler's context until the
    // destructor stops the handler.
    mRequestRelay.setRequestCallback(requestHandler(), callback, context);
}

// The binary-area and point-of-interest units reach the watch through this link; their image
// files live in the log library's data directory.
Zunt::ZuntTaskLink ZuntDevice::watchLink()
{
    return Zunt::ZuntTaskLink(*this, Vermila::LogLibrary::appInstance()->getDataPath());
}

std::string ZuntDevice::getShortPoiName(const std::string& version, const std::string& name)
{
    // The name's fit depends on the firmware `version`, as does the buffer size below.
    return Zunt::ZuntPoi::getShortPoiName(version, name);
}

unsigned ZuntDevice::poiBufferSize(const std::string& version)
{
    return Zunt::ZuntPoi::poiBufferSize(version);
}
