/*
 * Implements the proxy-backed service jobs. Each job takes the recursive job mutex, builds its
 * body with the network-free helpers of PellumProtocol, sends it through the shared client
 * mConnection, and folds the endpoint's ReturnCode into a ServiceCode with
 * translateReturnCodeToServiceCode. The caller's tree is changed only after a 200 whose answer
 * parses; an unreadable answer gives ServiceFailed. Because the mutex is recursive, a job may call
 * another job while holding it: syncDeviceSettings runs syncTMLSettings, getBinaryAreas and
 * syncTMLPois, and getBinaryAreas calls getBinarySettings.
 */
#include "REST/PellumService.h"

#include <cstring>
#include <exception>
#include <memory>
#include <sstream>

#include <boost/property_tree/ptree.hpp>
#include <cryptopp/base64.h>
#include <cryptopp/filters.h>

#include "Common/StringConv.h"
#include "Common/debug.h"
#include "REST/PellumProtocol.h"
#include "REST/QVConn.h"
#include "Storage/LogLibrary.h"

namespace pt = boost::property_tree;

namespace Vivoda
{

namespace
{

using JobLock = std::lock_guard<std::recursive_mutex>;

// Base64 of the text's bytes with the encoder's line breaks turned off (the false argument), so a
// long rule source stays one JSON string value, e.g. "abc" gives "YWJj".
std::string base64OneLine(const std::string& text)
{
    std::string out;
    // The source owns the encoder and the encoder owns the sink, so the objects made with new are
    // freed when this temporary StringSource is destroyed; pumpAll true pushes the whole text
    // through before that.
    CryptoPP::StringSource(text, true, new CryptoPP::Base64Encoder(new CryptoPP::StringSink(out), false));
    return out;
}

// Sets the client's device serial for one request and clears it again, also on a throw.
class SerialScope
{
  public:
    SerialScope(QVConn& client, const std::string& serial) : mClient(client)
    {
        mClient.setDeviceSerial(serial);
    }
    // Resetting to the empty serial here means a later request on the same client carries no
    // serial, even when the request inside the scope throws.
    ~SerialScope() { mClient.setDeviceSerial(std::string()); }
    SerialScope(const SerialScope&) = delete;
    SerialScope& operator=(const SerialScope&) = delete;

  private:
    // A reference, so the scope must not outlive the client; copying is deleted so the serial is
    // cleared exactly once.
    QVConn& mClient;
};

} // namespace

// The base starts with an empty URL and setUrl then installs the table entry; inside this
// constructor the virtual getServerUrl resolves to PellumService's own version.
PellumService::PellumService(const std::string& appKey, Qovelo::ServiceType type)
    : QoveloService(appKey, type, std::string())
{
    setUrl(getServerUrl());
}

// The base keeps `url` in mUrl with type unknown, and the table lookup in getServerUrl then
// decides the base URL from those two.
PellumService::PellumService(const std::string& appKey, const std::string& url)
    : QoveloService(appKey, Qovelo::unknown, url)
{
    setUrl(getServerUrl());
}

PellumService::~PellumService() = default;

std::string PellumService::getServerUrl(Qovelo::ServiceType type, std::string url) const
{
    return Pellum::proxyServerUrl(type, url);
}

std::string PellumService::getServerUrl() const
{
    // Built from the type and URL stored at construction, so changing the client's host later does
    // not change this result.
    return getServerUrl(mServiceType, mUrl);
}

ServiceCode PellumService::translateReturnCodeToServiceCode(ReturnCode code) const
{
    // The enum's number is read as the HTTP status: 409 becomes 200, 500 becomes 417, and the
    // folded number is cast to ServiceCode unchanged.
    return static_cast<ServiceCode>(Pellum::translateProxyCode(code));
}

ServiceCode PellumService::getStatus(std::string& answer)
{
    JobLock lock(jobMutex());
    DBG_DEBUG("PellumService: getStatus.");
    const ReturnCode code = mConnection->getStatus("/status", answer);
    if (code != RC_OK)
        DBG_ERROR("PellumService:getStatus: %d", static_cast<int>(code));
    return translateReturnCodeToServiceCode(code);
}

// ---- settings -----------------------------------------------------------------------------------

ServiceCode PellumService::syncDeviceSettings(pt::ptree& deviceTree, bool fullRecord)
{
    JobLock lock(jobMutex());
    DBG_DEBUG("PellumService: syncDeviceSettings.");
    // The settings step runs only when the tree has tml.DeviceSettings, and the area step only
    // when it has tml.BinaryDataAreas. For example, a 401 from the settings step is returned at
    // once, and neither areas nor POIs are tried.
    if (deviceTree.get_child_optional("tml.DeviceSettings")) {
        const ServiceCode code = syncTMLSettings(deviceTree, fullRecord);
        DBG_DEBUG("PellumService: syncDeviceSettings: sync settings return code: %d", static_cast<int>(code));
        if (code != ServiceOk)
            return code;
    }
    if (deviceTree.get_child_optional("tml.BinaryDataAreas")) {
        const ServiceCode code = getBinaryAreas(deviceTree);
        DBG_DEBUG("PellumService: syncDeviceSettings: sync binary areas return code: %d",
                  static_cast<int>(code));
        if (code != ServiceOk)
            return code;
    }
    // The POI step runs in every sync that gets this far, and its code is the result of the whole
    // sync.
    const ServiceCode code = syncTMLPois(deviceTree);
    DBG_DEBUG("PellumService: syncDeviceSettings: sync POIs return code: %d", static_cast<int>(code));
    return code;
}

ServiceCode PellumService::syncDeviceSettings(pt::ptree& deviceTree, std::string& /*timestamp*/,
                                              bool fullRecord)
{
    // Taking the recursive mutex again here is allowed; the inner syncDeviceSettings locks it a
    // third time.
    JobLock lock(jobMutex());
    DBG_DEBUG("PellumService: syncDeviceSettings with settingsSyncTimestamp.");
    return syncDeviceSettings(deviceTree, fullRecord);
}

ServiceCode PellumService::getSettingsSyncTimestamp(std::string& /*timestamp*/)
{
    DBG_DEBUG("PellumService: getSettingsSyncTimestamp");
    return ServiceNotImplemented;
}

ServiceCode PellumService::syncTMLSettings(pt::ptree& deviceTree, bool /*fullRecord*/)
{
    JobLock lock(jobMutex());
    DBG_DEBUG("PellumService: syncTMLSettings.");
    // No body (a node with both a value and children) gives 417 before any request is sent.
    const auto body = Pellum::settingsRequestBody(deviceTree);
    if (!body)
        return ServiceFailed;
    std::string answer;
    ReturnCode code;
    {
        SerialScope serial(*mConnection, deviceTree.get<std::string>("device.serial", ""));
        code = mConnection->updateWithJson("/TmlSettings", *body, answer, std::string());
    }
    // On a transport or HTTP failure the tree is left as it was.
    if (code != RC_OK)
        return translateReturnCodeToServiceCode(code);
    // An answer that is not a JSON object gives 417 and leaves the tree unchanged.
    if (!Pellum::applySettingsAnswer(deviceTree, answer))
        return ServiceFailed;
    return ServiceOk;
}

ServiceCode PellumService::getBinarySettings(std::string& answer, const std::string& serial,
                                             const std::string& request)
{
    JobLock lock(jobMutex());
    DBG_DEBUG("PellumService: getBinarySettings.");
    // The serial is passed as an argument to this client call, not through SerialScope.
    const ReturnCode code = mConnection->getBinarySettings("/Area", serial, request, answer);
    if (code != RC_OK)
        DBG_ERROR("PellumService:getBinarySettings: %d", static_cast<int>(code));
    return translateReturnCodeToServiceCode(code);
}

std::filesystem::path PellumService::dataDirectory() const
{
    return Vermila::LogLibrary::appInstance()->getDataPath().string();
}

ServiceCode PellumService::getBinaryAreas(pt::ptree& deviceTree)
{
    JobLock lock(jobMutex());
    DBG_DEBUG("PellumService: getBinaryAreas");
    // This throws the property tree's bad-path error when tml.BinaryDataAreas is missing;
    // syncDeviceSettings calls this job only when it is present.
    const std::string request = Pellum::createBinaryAreaRequest(deviceTree);
    const std::string serial = deviceTree.get<std::string>("device.serial", "");
    std::string answer;
    const ServiceCode code = getBinarySettings(answer, serial, request);
    if (code != ServiceOk)
        return code;
    const std::filesystem::path directory = dataDirectory();
    // This check comes after the answer has arrived, so an empty directory gives 417 once the
    // request has been sent, and no file is written.
    if (directory.empty()) {
        DBG_ERROR("PellumService::getBinaryAreas: no data directory");
        return ServiceFailed;
    }
    // Both Failed and NotObject become 417; only Stored gives 200.
    return Pellum::handleBinaryAreaResponse(deviceTree, answer, directory) == Pellum::AreaAnswer::Stored
               ? ServiceOk
               : ServiceFailed;
}

ServiceCode PellumService::syncTMLPois(pt::ptree& deviceTree)
{
    JobLock lock(jobMutex());
    DBG_DEBUG("PellumService: syncTMLPois");
    const auto body = Pellum::poisRequestBody(deviceTree);
    if (!body)
        return ServiceFailed;
    std::string answer;
    ReturnCode code;
    {
        SerialScope serial(*mConnection, deviceTree.get<std::string>("device.serial", ""));
        // Same pattern as the settings PUT: the serial is set only for this request, and the tree
        // changes only after a 200 with a readable answer.
        code = mConnection->updateWithJson("/TmlPois", *body, answer, std::string());
    }
    if (code != RC_OK)
        return translateReturnCodeToServiceCode(code);
    if (!Pellum::applyPoisAnswer(deviceTree, answer))
        return ServiceFailed;
    return ServiceOk;
}

// ---- firmware -----------------------------------------------------------------------------------

ServiceCode PellumService::getFirmwareVersion(pt::ptree& result, const std::string& /*maxVersion*/,
                                              const pt::ptree& deviceTree)
{
    JobLock lock(jobMutex());
    pt::ptree request;
    request.put("service", "version");
    // get without a default throws the property tree's bad-path error when device.model or
    // device.version.hardware is missing. The error leaves the job, and the lock_guard releases
    // the mutex.
    request.put("device.model", deviceTree.get<std::string>("device.model"));
    request.put("device.version.hardware", deviceTree.get<std::string>("device.version.hardware"));
    return getFirmwareService(request, result);
}

ServiceCode PellumService::getFirmwareInfo(pt::ptree& result, const std::string& uri)
{
    JobLock lock(jobMutex());
    pt::ptree request;
    request.put("service", "info");
    request.push_back({"uri", pt::ptree(uri)});
    return getFirmwareService(request, result);
}

ServiceCode PellumService::getFirmwareService(pt::ptree& request, pt::ptree& result)
{
    JobLock lock(jobMutex());
    DBG_DEBUG("PellumService::getFirmwareService() called.");
    // A request tree that cannot be written gives 417 without contacting the proxy.
    const auto body = Pellum::writeJson(request);
    if (!body)
        return ServiceFailed;
    DBG_DEBUG("mpConnection->getFirmwareService... %p", static_cast<const void*>(mConnection.get()));
    std::string answer;
    const ReturnCode code = mConnection->getFirmwareService("/fwservice", *body, answer);
    DBG_DEBUG(" ret = %d", static_cast<int>(code));
    if (code != RC_OK)
        return translateReturnCodeToServiceCode(code);
    // Anything but a JSON object gives 417 and leaves `result` untouched.
    auto parsed = Pellum::parseFirmwareAnswer(answer);
    if (!parsed) {
        DBG_ERROR("read_json_thread_safe exception, Invalid json");
        return ServiceFailed;
    }
    // The parsed answer replaces `result` as a whole; the caller's earlier members do not survive.
    result = std::move(*parsed);
    return ServiceOk;
}

ServiceCode PellumService::downloadFirmware(const std::string& uri, std::uint8_t** data, std::uint32_t* size)
{
    JobLock lock(jobMutex());
    DBG_DEBUG("PellumService::downloadFirmware() called. uri: %s", uri.c_str());
    const std::string body = Pellum::firmwareUriRequest("image", uri);
    DBG_DEBUG("mpConnection->getFirmwareService2... %p", static_cast<const void*>(mConnection.get()));
    std::unique_ptr<std::uint8_t[]> buffer;
    std::uint32_t length = 0;
    // This overload fills a unique_ptr array buffer and its length instead of an answer text.
    const ReturnCode code = mConnection->getFirmwareService("/fwservice", body, buffer, length);
    DBG_DEBUG("mpConnection->getFirmwareService OK, ret=%d", static_cast<int>(code));
    // On success the caller takes ownership of the array and must free it with delete[], because
    // it came from a unique_ptr to an array. When `data` or `size` is null, the buffer is freed on
    // return and the code is still reported.
    if (code == RC_OK && data && size) {
        *data = buffer.release();
        *size = length;
    }
    return translateReturnCodeToServiceCode(code);
}

// ---- user device, rules, timeline -------------------------------------------------------------

ServiceCode PellumService::getUserDevice(pt::ptree& out, const std::string& serial, const std::string& model,
                                         const std::string& softwareVersion)
{
    JobLock lock(jobMutex());
    DBG_DEBUG("PellumService::getUserDevice: device %s", serial.c_str());
    std::string answer;
    const ReturnCode code = mConnection->getUserdevice(serial, model, softwareVersion, answer, true, false);
    if (code != RC_OK)
        return translateReturnCodeToServiceCode(code);
    auto parsed = Pellum::parseJson(answer);
    // An unparsable answer gives 417 and leaves `out` as it was.
    if (!parsed)
        return ServiceFailed;
    out = std::move(*parsed);
    return ServiceOk;
}

ServiceCode PellumService::getRules(pt::ptree& out, const std::string& ruleType)
{
    JobLock lock(jobMutex());
    std::string answer;
    const ReturnCode code = mConnection->getRules(answer, ruleType);
    if (code != RC_OK)
        return translateReturnCodeToServiceCode(code);
    auto parsed = Pellum::parseJson(answer);
    if (!parsed)
        return ServiceFailed;
    // The sources are decoded on the parsed tree before it replaces `out`, so the caller never
    // sees the undecoded form.
    decodeRuleSources(*parsed);
    out = std::move(*parsed);
    // `code` is RC_OK at this point, so this returns 200.
    return translateReturnCodeToServiceCode(code);
}

ServiceCode PellumService::postRule(pt::ptree& rule)
{
    JobLock lock(jobMutex());
    // Only the copy gets the Base64 Source, so the caller's rule keeps its plain text.
    pt::ptree copy = rule;
    if (const auto source = copy.get_child_optional("Source"))
        source->put_value(base64OneLine(source->data()));
    const auto body = Pellum::writeJson(copy);
    // An unwritable rule gives ServiceInvalidData, not ServiceFailed.
    if (!body)
        return ServiceInvalidData;
    std::string answer;
    const ReturnCode code = mConnection->postJson("/Rules", *body, answer);
    if (code != RC_OK)
        return translateReturnCodeToServiceCode(code);
    const auto parsed = Pellum::parseJson(answer);
    if (!parsed)
        return ServiceFailed;
    // The answer's "RuleID" is stored under the spelling "RuleId", and "RuleURI" under "SelfURI".
    // A missing member, or a RuleID that is not an integer, leaves the rule's value unchanged.
    if (const auto id = parsed->get_optional<std::int64_t>("RuleID"))
        rule.put("RuleId", *id);
    if (const auto uri = parsed->get_optional<std::string>("RuleURI"))
        rule.put("SelfURI", *uri);
    return ServiceOk;
}

ServiceCode PellumService::deleteRule(const std::string& ruleId)
{
    JobLock lock(jobMutex());
    // The id is appended as it stands, e.g. "42" gives "/Rules/42".
    return translateReturnCodeToServiceCode(mConnection->deleteUri("/Rules/" + ruleId));
}

ServiceCode PellumService::postTimeline(pt::ptree& part, boost::system::error_code& error)
{
    JobLock lock(jobMutex());
    const auto body = Pellum::writeJson(part);
    if (!body)
        return ServiceInvalidData;
    std::string answer;
    // The answer text is not read; only the code matters.
    return translateReturnCodeToServiceCode(mConnection->postTimeline(*body, error, answer));
}

ServiceCode PellumService::getTimeline(pt::ptree& request, boost::system::error_code& error)
{
    JobLock lock(jobMutex());
    std::string answer;
    // Missing Source, StartDate or EndDate members are sent as empty text.
    const ReturnCode code = mConnection->getTimeline(request.get<std::string>("Source", ""),
                                                     request.get<std::string>("StartDate", ""),
                                                     request.get<std::string>("EndDate", ""), error, answer);
    if (code != RC_OK)
        return translateReturnCodeToServiceCode(code);
    const auto parsed = Pellum::parseJson(answer);
    if (!parsed)
        return ServiceFailed;
    // One "Samples": a second call replaces the first answer.
    request.erase("Samples");
    // When the answer has no "Samples", an empty "Samples" node is still added.
    request.add_child("Samples", parsed->get_child("Samples", pt::ptree()));
    return translateReturnCodeToServiceCode(code);
}

ServiceCode PellumService::createDevice(const pt::ptree& /*deviceTree*/)
{
    return ServiceNotImplemented;
}

bool PellumService::settingsChangedInServer(const std::string& /*serial*/)
{
    return false;
}

ServiceCode PellumService::syncDeviceWaypoints(pt::ptree& /*deviceTree*/)
{
    return ServiceOk;
}

// ---- log upload ---------------------------------------------------------------------------------

ServiceCode PellumService::sendLogs(const std::filesystem::path& destination,
                                    const std::filesystem::path& logSource, const ExtraFiles* files) const
{
    // deleteArchive is true, so the bundle made by makeLogZip is removed after the upload.
    return sendLogs(makeLogZip(destination, logSource, files), "FileUpload", true);
}

ServiceCode PellumService::sendAutonomicLogs(const std::filesystem::path& destination,
                                             const std::filesystem::path& logSource,
                                             const ExtraFiles* files) const
{
    return sendLogs(makeLogZip(destination, logSource, files), "AutonomicFileUpload", true);
}

ServiceCode PellumService::sendLogs(const std::filesystem::path& archive, const std::string& uploadName,
                                    bool deleteArchive) const
{
    std::error_code error;
    // These checks come before the lock, so a missing archive fails without waiting for another
    // job; the error_code overloads report instead of throwing.
    if (archive.empty() || uploadName.empty() || !std::filesystem::is_regular_file(archive, error))
        return ServiceFailed;
    JobLock lock(jobMutex());
    const auto size = std::filesystem::file_size(archive, error);
    // When the size cannot be read, 0 is logged.
    DBG_DEBUG("Sending zip file %s of size %lu", archive.string().c_str(),
              static_cast<unsigned long>(error ? 0 : size));
    std::string answer;
    const ReturnCode code = mConnection->uploadFile("/" + uploadName, archive.string(), answer);
    // The archive is removed whatever the upload returned; a failed removal is ignored.
    if (deleteArchive)
        std::filesystem::remove(archive, error);
    // Only these four codes pass through as they are; every other code becomes 417 here, including
    // 409, which translateReturnCodeToServiceCode would fold to 200.
    switch (code) {
    case RC_OK:
    case RC_UNAUTHORIZED:
    case RC_TIMEOUT:
    case RC_UNAVAILABLE:
        return static_cast<ServiceCode>(code);
    default:
        return ServiceFailed;
    }
}

} // namespace Vivoda
