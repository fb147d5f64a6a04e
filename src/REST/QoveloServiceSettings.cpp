// The record, conversion and device-creation steps, and the helpers the steps share.
#include "REST/QoveloServiceSettings.h"

#include <stdexcept>

#include <boost/property_tree/ptree.hpp>

#include "Adapter/JSONAdapter.h"
#include "Adapter/ServiceAdapter.h"
#include "Common/debug.h"
#include "Device/WatchRules.h"
#include "REST/QVConn.h"
#include "REST/QoveloServiceContextData.h"
#include "REST/QoveloServiceSteps.h"
#include "REST/VivodaException.h"
#include "platform/http/http_options.h"

namespace pt = boost::property_tree;

namespace Vivoda
{

// Each ID is its class name, returned by getID and printed by trace.
const std::string GetUserDevice::ID = "GetUserDevice";
const std::string UpdateUserDevice::ID = "UpdateUserDevice";
const std::string ConvertSettings::ID = "ConvertSettings";
const std::string UpdateSettings::ID = "UpdateSettings";
const std::string CreateDevice::ID = "CreateDevice";
const std::string CreateNotFoundDevice::ID = "CreateNotFoundDevice";
const std::string CreateUnauthorizedDevice::ID = "CreateUnauthorizedDevice";
const std::string GetSgeeFile::ID = "GetSgeeFile";

bool isInvalidSerial(const std::string& serial)
{
    // npos means no character other than '0' was found: "" and "000" are invalid, while "0012" is
    // valid.
    return serial.find_first_not_of('0') == std::string::npos;
}

// Splits on commas, keeping pieces in their original order. Looping while start <= size takes the
// last piece even without a trailing comma. For example, "a,,b," gives "a", skips the empty piece
// at index 2, gives "b" at index 3, and stops after start reaches 6.
std::vector<std::string> splitUriList(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        if (comma > start)
            out.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

// hasAdapter is checked first, so an unregistered service yields the runtime_error rather than
// whatever getAdapter does for an unknown name.
std::shared_ptr<ServiceAdapter> qoveloService()
{
    ServiceAdapterFactory* const factory = ServiceAdapterFactory::appInstance();
    std::shared_ptr<ServiceAdapter> service =
        factory->hasAdapter("Qovelo") ? factory->getAdapter("Qovelo") : nullptr;
    if (!service)
        throw std::runtime_error("adapter service \"Qovelo\" is not defined");
    return service;
}

const TreeAdapter& qoveloAdapter(const std::string& name)
{
    const TreeAdapter* adapter = qoveloService()->getAdapter(name);
    if (!adapter)
        throw std::runtime_error("tree adapter \"" + name + "\" is not defined");
    return *adapter;
}

// Both adapters convert into the same tree. The settings schema is then applied with the device
// record passed as the base object, so the result carries both sets of members.
std::string recordText(const pt::ptree& deviceTree, const std::string& tag,
                       const std::string& settingsAdapter)
{
    const TreeAdapter& device = qoveloAdapter("device");
    const TreeAdapter* settings = settingsAdapter.empty() ? nullptr : &qoveloAdapter(settingsAdapter);
    pt::ptree converted;
    device.convert(converted, deviceTree, false, tag);
    if (settings)
        settings->convert(converted, deviceTree, false, tag);
    JSONAdapter::Object record = JSONAdapter::convert(converted, device.getSchema(), nullptr, true);
    if (settings)
        record = JSONAdapter::convert(converted, settings->getSchema(), &record, true);
    return JSONAdapter::serialize(record);
}

namespace steps
{

// Throws logic_error when the activity data is not a QSContextData, so every step that calls this
// needs that context type.
QSContextData& context(const DataPtr& data)
{
    auto* context = dynamic_cast<QSContextData*>(data.get());
    if (!context)
        throw std::logic_error("context != 0");
    return *context;
}

// `blank` only adds a trailing space to the line; null data logs an empty user.
void trace(const DataPtr& data, const std::string& id, const char* function, bool blank)
{
    const std::string user = data ? data->mUser : std::string();
    if (blank)
        DBG_TRACE("[%s] %s %s ", user.c_str(), id.c_str(), function);
    else
        DBG_TRACE("[%s] %s %s", user.c_str(), id.c_str(), function);
}

pt::ptree& deviceTree(QSContextData& context)
{
    if (!context.mDeviceTree)
        throw std::logic_error("the activity has no device tree");
    return *context.mDeviceTree;
}

// The result is set to 400 before the throw, so it is already recorded whichever handler catches
// the exception.
void checkSerial(StateMachine::ActivityContextData& data, const std::string& serial)
{
    if (!isInvalidSerial(serial))
        return;
    data.mResult = RC_BAD_REQUEST;
    throw VivodaException(urdl::http::make_error_code(400), "Invalid Serial Number");
}

// mTmlFormat selects the adapter; the same choice is used when converting the record into the
// device tree and when building the request body.
const char* settingsAdapterName(bool tmlFormat)
{
    return tmlFormat ? "settings_tml2rest" : "settings";
}

} // namespace steps

using namespace steps;

// checkSerial and the connection check run outside any try, so an invalid serial or a missing
// client leaves run as an exception.
ReturnCode GetUserDevice::run(DataPtr data)
{
    trace(data, ID, "run", false);
    std::string answer;
    const boost::shared_ptr<QVConn> connection = data->getQVConnection();
    const std::string serial = data->mSerial;
    checkSerial(*data, serial);
    // Clearing the member lasts for the step object's lifetime, so later runs of this step also
    // omit the extra custom modes.
    if (!WatchRules::supportsTmlCustomModes(data->mModel, data->mSoftwareVersion))
        mIncludeAllCustomModes = false;
    if (!connection)
        throw std::logic_error("the activity has no endpoint client");
    const ReturnCode code = connection->getUserdevice(serial, data->mModel, data->mSoftwareVersion, answer,
                                                      data->mFullSettings, mIncludeAllCustomModes);
    return response(data, code, "", answer);
}

ReturnCode GetUserDevice::response(DataPtr data, ReturnCode code, std::string, std::string answer)
{
    trace(data, ID, "response", false);
    try {
        // A wait answer is passed through without touching the record.
        if (code == RC_WAIT) {
            data->mResult = RC_WAIT;
            return RC_WAIT;
        }
        if (code != RC_OK) {
            data->mResult = code;
            return code;
        }
        data->mResult = RC_OK;
        // The parsed answer replaces the whole mUserDeviceTree.
        pt::ptree record = JSONAdapter::deserializeToPtree(answer, false);
        context(data).mUserDeviceTree.swap(record);
        return RC_OK;
    } catch (const std::exception& e) {
        handleException(data, "response", e.what());
        return RC_SERVER_ERROR;
    }
}

// Sends mRequestBody as it stands; in this file only UpdateSettings and CreateDevice write it, so
// one of them must run first for the body to hold the record.
ReturnCode UpdateUserDevice::run(DataPtr data)
{
    trace(data, ID, "run", true);
    try {
        std::string answer;
        const boost::shared_ptr<QVConn> connection = data->getQVConnection();
        if (!connection)
            throw std::logic_error("the activity has no endpoint client");
        const ReturnCode code = connection->updateUserdevice(data->mSerial, data->mRequestBody, answer);
        return response(data, code, "", answer);
    } catch (const std::exception& e) {
        handleException(data, "run", e.what());
        return RC_SERVER_ERROR;
    }
}

// Every code, success included, becomes the activity result.
ReturnCode UpdateUserDevice::response(DataPtr data, ReturnCode code, std::string, std::string)
{
    trace(data, ID, "response", false);
    data->mResult = code;
    return code;
}

// Converts the service record into the device tree, the reverse of UpdateSettings, using the TML
// adapter when mTmlFormat is set.
ReturnCode ConvertSettings::run(DataPtr data)
{
    trace(data, ID, "run", false);
    try {
        QSContextData& qs = context(data);
        const TreeAdapter& settings = qoveloAdapter(settingsAdapterName(qs.mTmlFormat));
        settings.convert(deviceTree(qs), qs.mUserDeviceTree, true, qs.mUser);
        return RC_OK;
    } catch (const std::exception& e) {
        handleException(data, "run", e.what());
        return RC_SERVER_ERROR;
    }
}

ReturnCode ConvertSettings::response(DataPtr data, ReturnCode code, std::string, std::string)
{
    trace(data, ID, "response", false);
    return code;
}

// Builds the record JSON from the device tree and stores it in mRequestBody; nothing is sent here.
ReturnCode UpdateSettings::run(DataPtr data)
{
    trace(data, ID, "run", true);
    try {
        QSContextData& qs = context(data);
        qs.mRequestBody = recordText(deviceTree(qs), qs.mUser, settingsAdapterName(qs.mTmlFormat));
        qs.mResult = RC_OK;
        return RC_OK;
    } catch (const std::exception& e) {
        handleException(data, "run", e.what());
        return RC_SERVER_ERROR;
    }
}

ReturnCode UpdateSettings::response(DataPtr data, ReturnCode code, std::string, std::string)
{
    trace(data, ID, "response", false);
    return code;
}

// Calling qoveloService first makes a missing service fail before any check or conversion.
ReturnCode CreateDevice::run(DataPtr data)
{
    trace(data, ID, "run", true);
    try {
        QSContextData& qs = context(data);
        qoveloService();
        const pt::ptree& device = deviceTree(qs);
        checkSerial(qs, device.get<std::string>("device.serial", ""));
        std::string settings;
        const char* note = "No settings from device. Getting full settings from QV.";
        // Plain "settings" wins over "tml.DeviceSettings". With neither present the adapter name
        // stays empty, so the body carries only the device members.
        if (device.get_child_optional("settings")) {
            settings = "settings";
            note = "Found settings from device. Convert them for sending to QV";
        } else if (device.get_child_optional("tml.DeviceSettings")) {
            settings = "settings_tml2rest";
            note = "Found tml-settings from device. Convert them for sending to QV";
        }
        // mTmlFormat is only ever set to true here, never reset, so a flag set earlier in the
        // activity stays set.
        if (settings == "settings_tml2rest")
            qs.mTmlFormat = true;
        // The body is built before being moved into mRequestBody, so a conversion failure leaves
        // the previous body in place.
        std::string body = recordText(device, qs.mUser, settings);
        DBG_DEBUG("[%s] %s %s %s", qs.mUser.c_str(), ID.c_str(), "run", note);
        qs.mRequestBody = std::move(body);
        return response(data, RC_OK, "", "");
    } catch (const std::exception& e) {
        handleException(data, "run", e.what());
        return RC_SERVER_ERROR;
    }
}

ReturnCode CreateDevice::response(DataPtr data, ReturnCode code, std::string, std::string)
{
    trace(data, ID, "response", false);
    return code;
}

// Posts the prepared record so that a device the service did not find gets created.
ReturnCode CreateNotFoundDevice::run(DataPtr data)
{
    trace(data, ID, "run", false);
    QSContextData& qs = context(data);
    // A second run of the same step object gives up with 404 instead of posting again.
    if (mPosted) {
        DBG_DEBUG("[%s] %s %s The created device is still not found; giving up", qs.mUser.c_str(), ID.c_str(),
                  "run");
        qs.mResult = RC_NOT_FOUND;
        return RC_NOT_FOUND;
    }
    qs.clearHttpCode();
    checkSerial(qs, deviceTree(qs).get<std::string>("device.serial", ""));
    std::string answer;
    const boost::shared_ptr<QVConn> connection = qs.getQVConnection();
    if (!connection)
        throw std::logic_error("the activity has no endpoint client");
    // The flag is set before the request, so even a failed post counts as the one allowed attempt.
    mPosted = true;
    const ReturnCode code = connection->postUserdevice(qs.mRequestBody, answer);
    return response(data, code, "", answer);
}

ReturnCode CreateNotFoundDevice::response(DataPtr data, ReturnCode code, std::string, std::string)
{
    trace(data, ID, "response", true);
    data->mResult = code;
    return code;
}

// Posts the record like CreateNotFoundDevice, but has no once-only guard and does not clear the
// HTTP code first.
ReturnCode CreateUnauthorizedDevice::run(DataPtr data)
{
    trace(data, ID, "run", true);
    QSContextData& qs = context(data);
    checkSerial(qs, deviceTree(qs).get<std::string>("device.serial", ""));
    std::string answer;
    const boost::shared_ptr<QVConn> connection = qs.getQVConnection();
    if (!connection)
        throw std::logic_error("the activity has no endpoint client");
    const ReturnCode code = connection->postUserdevice(qs.mRequestBody, answer);
    return response(data, code, "", answer);
}

ReturnCode CreateUnauthorizedDevice::response(DataPtr data, ReturnCode code, std::string, std::string)
{
    trace(data, ID, "response", true);
    data->mResult = code;
    return code;
}

// Sends mSgeeText; a missing client throws out of run, since there is no try here.
ReturnCode GetSgeeFile::run(DataPtr data)
{
    trace(data, ID, "run", true);
    std::string answer;
    const boost::shared_ptr<QVConn> connection = data->getQVConnection();
    if (!connection)
        throw std::logic_error("the activity has no endpoint client");
    const ReturnCode code = connection->getSgeeFile(data->mSgeeText, answer);
    return response(data, code, "", answer);
}

ReturnCode GetSgeeFile::response(DataPtr data, ReturnCode code, std::string, std::string answer)
{
    trace(data, ID, "response", true);
    // Only a 200 stores the answer in mSgeeFile; any other code only becomes the result, leaving
    // any earlier file text as it was.
    if (code == RC_OK) {
        QSContextData& qs = context(data);
        qs.mResult = RC_OK;
        qs.mSgeeFile = answer;
    } else {
        data->mResult = code;
    }
    return code;
}

} // namespace Vivoda
