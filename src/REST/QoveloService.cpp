// The direct web-service facade: construction, identity, URLs and the jobs.
#include "REST/QoveloService.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <boost/make_shared.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>

#include "Adapter/JSONAdapter.h"
#include "Adapter/ServiceAdapter.h"
#include "Common/debug.h"
#include "REST/DataActivityContext.h"
#include "REST/FirmwareServiceContext.h"
#include "REST/QVConn.h"
#include "REST/QoveloServiceContextData.h"
#include "REST/SyncDeviceMovesContext.h"
#include "REST/SyncDeviceSettingsContext.h"
#include "REST/SyncDeviceWaypointsContext.h"

namespace pt = boost::property_tree;

namespace Vivoda
{

namespace
{

// True when the dotted path exists in the tree, even if its node holds no value; only the presence
// is tested, never the content.
bool hasChild(const pt::ptree& tree, const char* path)
{
    return static_cast<bool>(tree.get_child_optional(path));
}

// The Crypto++ pipeline runs completely inside the StringSource constructor (pumpAll is true), and
// the source owns the encoder and sink passed with new, so `encoded` is complete once the
// temporary is gone. Without line breaks the result is one unbroken line.
std::string base64Encode(const std::string& plain)
{
    std::string encoded;
    CryptoPP::StringSource(
        plain, true, new CryptoPP::Base64Encoder(new CryptoPP::StringSink(encoded), false /* no breaks */));
    return encoded;
}

// Same pipeline shape as base64Encode: the decoder and sink belong to the temporary source, and
// `plain` is complete when the statement ends.
std::string base64Decode(const std::string& encoded)
{
    std::string plain;
    CryptoPP::StringSource(encoded, true, new CryptoPP::Base64Decoder(new CryptoPP::StringSink(plain)));
    return plain;
}

// Fills `out` from the kernel's random source.
void systemRandom(std::uint8_t* out, std::size_t length)
{
    // getrandom may return fewer bytes than asked, so the loop advances `out` by what it got and
    // asks again for the rest. An interrupted call is retried and any other failure throws
    // std::system_error with errno.
    while (length > 0) {
        const ssize_t got = ::getrandom(out, length, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        out += got;
        length -= static_cast<std::size_t>(got);
    }
}

} // namespace

// Decodes "Source" of every "Rule" child of "Rules" in place; also used by the proxy's rules.
void decodeRuleSources(pt::ptree& tree)
{
    // A tree without a "Rules" child is left unchanged.
    auto rules = tree.get_child_optional("Rules");
    if (!rules)
        return;
    // Only children keyed "Rule" are touched; any other child of "Rules" is skipped.
    for (auto& [key, rule] : *rules) {
        if (key != "Rule")
            continue;
        // put replaces the existing "Source" value with its decoded text; a rule without "Source"
        // gets none added.
        if (auto source = rule.get_optional<std::string>("Source"))
            rule.put("Source", base64Decode(*source));
    }
}

// mUrl keeps the constructor argument as given and is not reassigned in this file. mConnection is
// created in the initialiser list because every setter below writes through it.
QoveloService::QoveloService(const std::string& appKey, Qovelo::ServiceType type, const std::string& url)
    : mServiceType(type), mUrl(url), mConnection(boost::make_shared<QVConn>())
{
    // The calls below are this class's own, also while a derived class is being constructed.
    QoveloService::setAppkey(appKey);
    // At this point mUrl is empty whenever `url` is, so for a named type getServerUrl() answers
    // with that type's server from the table.
    QoveloService::setUrl(url.empty() ? QoveloService::getServerUrl() : url);
    // Every request sent through this client is marked as JSON.
    mConnection->setContentType("application/json");
}

QoveloService::~QoveloService() = default;

Qovelo::ServiceType QoveloService::getServiceType() const
{
    return mServiceType;
}

std::string QoveloService::getServerUrl() const
{
    // Because mUrl is fixed at construction, a typed object built without a URL keeps answering
    // with the table's server here even after setUrl has changed the client's host.
    if (mServiceType != Qovelo::unknown && mUrl.empty())
        return Qovelo::getServerUrl(mServiceType);
    return mConnection->getHost();
}

std::string QoveloService::getServerUrl(Qovelo::ServiceType type)
{
    return Qovelo::getServerUrl(type);
}

std::string QoveloService::getServiceTypeStr() const
{
    return Qovelo::getServiceTypeStr(mServiceType);
}

std::string QoveloService::getAppKey() const
{
    return mConnection->getAppkey();
}

void QoveloService::setUser(const std::string& user)
{
    mConnection->setUserEmail(user);
    // mUser is kept only for logTag; the client holds its own copy of the address.
    mUser = user;
}

void QoveloService::setUserkey(const std::string& userkey)
{
    mConnection->setUserkey(userkey);
}

std::string QoveloService::getUserkey() const
{
    // The only getter here that checks mConnection for null before use.
    return mConnection ? mConnection->getUserkey() : std::string();
}

void QoveloService::setUrl(const std::string& url)
{
    mConnection->setHost(url);
}

void QoveloService::setAppName(const std::string& name)
{
    mConnection->setAppName(name);
}

void QoveloService::setAppkey(const std::string& key)
{
    mConnection->setAppkey(key);
}

std::string QoveloService::getUrl() const
{
    return mConnection->getHost();
}

std::string QoveloService::createUrl(const std::string& path, bool withAppkey) const
{
    std::string url = getUrl() + path;
    if (withAppkey)
        url += "?appkey=" + mConnection->getAppkey();
    return url;
}

void QoveloService::setAdditionalUserAgent(const std::string& text)
{
    mConnection->setAdditionalUserAgent(text);
}

// The argument is ignored; the key depends only on the random bytes.
std::string QoveloService::createUserkey(const std::string&)
{
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";
    static constexpr unsigned kAlphabetSize = sizeof kAlphabet - 1;
    static constexpr std::size_t kKeyLength = 14;
    // Bytes of 248 and above are drawn again, so each of the 62 characters is equally likely
    // (248 = 4 * 62).
    static constexpr unsigned kLimit = 256 - 256 % kAlphabetSize;
    std::string key;
    // Each round fills 32 bytes; with 248 of 256 byte values accepted, one round usually yields
    // the 14 characters, and a further round is drawn only when too many bytes were rejected.
    std::array<std::uint8_t, 32> pool{};
    while (key.size() < kKeyLength) {
        systemRandom(pool.data(), pool.size());
        for (std::uint8_t byte : pool) {
            // The size test stops at 14 characters even in the middle of a pool; the remaining
            // bytes of that round are dropped.
            if (byte < kLimit && key.size() < kKeyLength)
                key += kAlphabet[byte % kAlphabetSize];
        }
    }
    return key;
}

std::string QoveloService::logTag() const
{
    // Example: user "anna@example" gives "a***". substr takes the first byte, not the first code
    // point.
    return mUser.empty() ? std::string() : mUser.substr(0, 1) + "***";
}

template <class Context, class Fill, class Answer>
ServiceCode QoveloService::runJob(const char* name, boost::shared_ptr<Context>& member, Fill&& fill,
                                  Answer&& answer)
{
    // The mutex is recursive, so a method that already holds it, like the three-argument
    // syncDeviceSettings, can call into a job without deadlocking.
    std::lock_guard<std::recursive_mutex> lock(jobMutex());
    const std::string tag = logTag();
    DBG_TRACE("[%s] %s", tag.c_str(), name);
    // A fresh data object for every job, so nothing of an earlier job leaks in; the previous one
    // lives on only while someone still holds it through lastData().
    mData = boost::make_shared<QSContextData>();
    // `fill` runs before the client and the user are set, so any value it gives mConnection or
    // mUser is overwritten by the next two lines. If `fill` throws (for example a missing
    // "device.serial"), mData has already been replaced but no context runs, and the lock guard
    // releases the mutex.
    fill(*mData);
    mData->mConnection = mConnection;
    mData->mUser = tag;
    member = boost::make_shared<Context>();
    // The run happens on this thread and returns before `answer` reads the data, so outputs
    // written by the activity are in place by then.
    member->run(boost::static_pointer_cast<StateMachine::ActivityContextData>(mData));
    answer(*mData);
    return static_cast<ServiceCode>(mData->mResult);
}

namespace
{
// Used by jobs whose output the activity writes straight through pointers set in `fill`, such as
// mDeviceTree or the firmware buffers.
constexpr auto kNoAnswer = [](QSContextData&) {};
}

ServiceCode QoveloService::createDevice(pt::ptree& deviceTree)
{
    return runJob(
        "createDevice", mCreateDeviceContext,
        [&](QSContextData& data) {
            data.mDeviceTree = &deviceTree;
            // get without a default throws when "device.serial" is absent, and the job never
            // starts.
            data.mSerial = deviceTree.get<std::string>("device.serial");
            data.mTmlFormat = hasChild(deviceTree, "tml.DeviceSettings");
        },
        kNoAnswer);
}

ServiceCode QoveloService::syncDeviceSettings(pt::ptree& deviceTree, bool fullRecord)
{
    return runJob(
        "syncDeviceSettings", mSyncDeviceSettingsContext,
        [&](QSContextData& data) {
            data.mDeviceTree = &deviceTree;
            data.ruleCounterUp(-data.getRuleCounter());
            data.mModel = deviceTree.get<std::string>("device.model");
            data.mSoftwareVersion = deviceTree.get<std::string>("device.version.software");
            data.mSerial = deviceTree.get<std::string>("device.serial");
            data.mTmlFormat = hasChild(deviceTree, "tml.DeviceSettings");
            // A full record is sent when asked, or when the tree has neither a "settings" child
            // nor TML settings. Example: fullRecord false, no "settings", no "tml.DeviceSettings"
            // gives true.
            data.mFullSettings = fullRecord || (!hasChild(deviceTree, "settings") && !data.mTmlFormat);
        },
        kNoAnswer);
}

// The timestamp is ignored. This overload logs its own TRACE line, then the inner job logs a
// second one under the same lock.
ServiceCode QoveloService::syncDeviceSettings(pt::ptree& deviceTree, std::string&, bool fullRecord)
{
    std::lock_guard<std::recursive_mutex> lock(jobMutex());
    DBG_TRACE("[%s] %s", logTag().c_str(), "syncDeviceSettings");
    return syncDeviceSettings(deviceTree, fullRecord);
}

ServiceCode QoveloService::getDeviceSettings(pt::ptree& deviceTree, bool fullRecord)
{
    return runJob(
        "getDeviceSettings", mGetDeviceSettingsContext,
        [&](QSContextData& data) {
            data.mSerial = deviceTree.get<std::string>("device.serial");
            data.mDeviceTree = &deviceTree;
            // The conversion step picks its adapter by this flag.
            data.mTmlFormat = hasChild(deviceTree, "tml.DeviceSettings");
            // Same rule as in syncDeviceSettings: a tree without "settings" and without TML
            // settings always asks for the full record.
            data.mFullSettings = fullRecord || (!hasChild(deviceTree, "settings") && !data.mTmlFormat);
        },
        kNoAnswer);
}

// The bool is ignored. `movesSent` is only stored; any count reaches the caller through the
// activity writing to it.
ServiceCode QoveloService::syncDeviceMoves(pt::ptree& deviceTree, std::int32_t* movesSent, bool)
{
    return runJob(
        "syncDeviceMoves", mSyncDeviceMovesContext,
        [&](QSContextData& data) {
            data.mDeviceTree = &deviceTree;
            data.setLogCounter(0);
            data.mMovesSynced = movesSent;
            data.mMoveFlag = false;
            data.mTmlFormat = hasChild(deviceTree, "tml.DeviceLog");
        },
        kNoAnswer);
}

ServiceCode QoveloService::getSgeeFile(std::string& sgee)
{
    // `sgee` is both input and output. The caller's text is copied into the data first, so on any
    // result other than RC_OK the caller gets that same text back.
    return runJob(
        "getSgeeFile", mGetSgeeFileContext, [&](QSContextData& data) { data.mSgeeText = sgee; },
        [&](QSContextData& data) { sgee = data.mResult == RC_OK ? data.mSgeeFile : data.mSgeeText; });
}

ServiceCode QoveloService::getUserDevice(pt::ptree& out, const std::string& serial, const std::string& model,
                                         const std::string& softwareVersion)
{
    return runJob(
        "getUserDevice", mGetUserDeviceContext,
        [&](QSContextData& data) {
            data.mSerial = serial;
            data.mModel = model;
            data.mSoftwareVersion = softwareVersion;
            data.mFullSettings = true;
        },
        [&](QSContextData& data) { out = data.mUserDeviceTree; });
}

ServiceCode QoveloService::getRules(pt::ptree& out, const std::string& ruleType)
{
    return runJob(
        "getRules", mGetRulesContext, [&](QSContextData& data) { data.mRuleType = ruleType; },
        [&](QSContextData& data) {
            out = data.mUserDeviceTree;
            // Decoding works on the copy; the tree kept in mData still carries the Base64 sources.
            decodeRuleSources(out);
        });
}

ServiceCode QoveloService::postRule(pt::ptree& rule)
{
    // The service carries "Source" in Base64; the caller gets the plain text back whatever
    // happens, also when the run throws.
    struct SourceGuard {
        pt::ptree& rule;
        std::optional<std::string> plain;
        ~SourceGuard()
        {
            if (plain)
                rule.put("Source", *plain);
        }
    } guard{rule, std::nullopt};
    if (auto source = rule.get_optional<std::string>("Source"))
        guard.plain = *source;
    if (guard.plain)
        rule.put("Source", base64Encode(*guard.plain));
    return runJob(
        "postRule", mPostRuleContext, [&](QSContextData& data) { data.mDeviceTree = &rule; },
        [&](QSContextData& data) {
            // "RuleID" and the URI are set only when the answer carries them; the service's
            // "RuleURI" is stored under "SelfURI".
            if (auto id = data.mUserDeviceTree.get_optional<std::int64_t>("RuleID"))
                rule.put("RuleID", *id);
            if (auto uri = data.mUserDeviceTree.get_optional<std::string>("RuleURI"))
                rule.put("SelfURI", *uri);
        });
}

ServiceCode QoveloService::deleteRule(const std::string& ruleUri)
{
    return runJob(
        "deleteRule", mDeleteRuleContext, [&](QSContextData& data) { data.mRuleUri = ruleUri; }, kNoAnswer);
}

ServiceCode QoveloService::syncDeviceWaypoints(pt::ptree& deviceTree, bool, bool)
{
    return runJob(
        "syncDeviceWaypoints", mSyncDeviceWaypointsContext,
        [&](QSContextData& data) {
            data.routeCounterUp(0);
            data.mDeviceTree = &deviceTree;
            data.mFullSettings = false;
            // Unlike the other jobs, missing device fields default to empty text here instead of
            // throwing. Both bool arguments are ignored.
            data.mSerial = deviceTree.get<std::string>("device.serial", "");
            data.mModel = deviceTree.get<std::string>("device.model", "");
            data.mSoftwareVersion = deviceTree.get<std::string>("device.version.software", "");
        },
        kNoAnswer);
}

ServiceCode QoveloService::getSettingsSyncTimestamp(std::string&)
{
    // No lock and no activity: the trace line is the only effect.
    DBG_TRACE("[%s] %s", logTag().c_str(), "getSettingsSyncTimestamp");
    return ServiceNotImplemented;
}

bool QoveloService::settingsChangedInServer(const std::string& serial, const std::string& model,
                                            const std::string& softwareVersion)
{
    std::lock_guard<std::recursive_mutex> lock(jobMutex());
    std::string answer;
    // A direct call on the client, not a job: mData and the contexts stay as they were. Any failed
    // request reads as "no change".
    if (mConnection->getUserdevice(serial, model, softwareVersion, answer, false, false) != RC_OK)
        return false;
    const pt::ptree record = JSONAdapter::deserializeToPtree(answer, false);
    auto settings = record.get_child_optional("Settings");
    if (!settings)
        return false;
    pt::ptree rest = *settings;
    // erase removes every child with that key, so only settings other than custom modes and their
    // groups count. Example: "Settings" holding just "CustomModes" gives false.
    rest.erase("CustomModes");
    rest.erase("CustomModeGroups");
    return !rest.empty();
}

ServiceCode QoveloService::postTimeline(pt::ptree& part, boost::system::error_code& error)
{
    return runJob(
        "postTimeline", mTimelinePostServiceContext, [&](QSContextData& data) { data.mDeviceTree = &part; },
        [&](QSContextData& data) { error = data.getHttpCode(); });
}

ServiceCode QoveloService::getTimeline(pt::ptree& request, boost::system::error_code& error)
{
    return runJob(
        "getTimeline", mTimelineGetServiceContext, [&](QSContextData& data) { data.mDeviceTree = &request; },
        [&](QSContextData& data) {
            // An answer without "Samples" puts an empty "Samples" child; put_child replaces an
            // existing one in `request`.
            request.put_child("Samples", data.mUserDeviceTree.get_child("Samples", pt::ptree()));
            error = data.getHttpCode();
        });
}

ServiceCode QoveloService::downloadFirmware(pt::ptree& query, std::uint8_t** data, std::uint32_t* size)
{
    return runJob(
        "downloadFirmware", mFirmwareServiceContext,
        [&](QSContextData& qs) {
            qs.mDeviceTree = &query;
            // The activity writes the buffer and its size through these pointers; nothing is
            // copied back afterwards.
            qs.mFirmwareData = data;
            qs.mFirmwareSize = size;
        },
        kNoAnswer);
}

ServiceCode QoveloService::trCode(ReturnCode code)
{
    switch (code) {
    case RC_OK:
    case RC_UNAUTHORIZED:
    case RC_UNAVAILABLE:
        // The cast keeps the numeric value, so these three ReturnCode values must equal their
        // ServiceCode counterparts.
        return static_cast<ServiceCode>(code);
    default:
        return ServiceFailed;
    }
}

ServiceCode QoveloService::downloadFile(const std::string& url, std::uint8_t** data, std::uint32_t* size)
{
    std::lock_guard<std::recursive_mutex> lock(jobMutex());
    std::unique_ptr<std::uint8_t[]> buffer;
    std::uint32_t length = 0;
    const ServiceCode code = trCode(mConnection->downloadFile(url, buffer, length));
    if (code == ServiceOk) {
        if (data)
            *data = buffer.release();
        if (size)
            *size = length;
    }
    return code;
}

ServiceCode QoveloService::getFirmwareVersion(pt::ptree& result, const std::string& maxVersion,
                                              const pt::ptree& query)
{
    std::lock_guard<std::recursive_mutex> lock(jobMutex());
    // These gets run outside the try, so a query without "device.model" or
    // "device.version.hardware" throws to the caller instead of returning ServiceFailed.
    const std::string model = query.get<std::string>("device.model");
    const std::string hardware = query.get<std::string>("device.version.hardware");
    std::string answer;
    const ServiceCode code = trCode(mConnection->getFirmwareVersion(model, hardware, maxVersion, answer));
    if (code != ServiceOk)
        return code;
    try {
        // A missing adapter or a failed conversion is logged and reported as ServiceFailed;
        // `result` may then hold part of the conversion.
        const TreeAdapter& adapter = qoveloAdapter("hardware");
        adapter.convert(result, JSONAdapter::deserializeToPtree(answer, false), true, logTag());
    } catch (const std::exception& e) {
        DBG_ERROR("[%s] %s: %s", logTag().c_str(), "getFirmwareVersion", e.what());
        return ServiceFailed;
    }
    return ServiceOk;
}

ServiceCode QoveloService::getFirmwareInfo(pt::ptree& result, const std::string& uri)
{
    std::lock_guard<std::recursive_mutex> lock(jobMutex());
    std::string answer;
    const ServiceCode code = trCode(mConnection->getFirmwareInfo(uri, answer));
    if (code != ServiceOk)
        return code;
    try {
        const TreeAdapter& adapter = qoveloAdapter("firmware");
        // Unlike getFirmwareVersion, the answer is first parsed into an object and then turned
        // into a tree. Any exception from either step is logged and gives ServiceFailed.
        JSONAdapter::Object object = JSONAdapter::deserialize(answer);
        adapter.convert(result, JSONAdapter::convert(object, false), true, logTag());
    } catch (const std::exception& e) {
        DBG_ERROR("[%s] %s: %s", logTag().c_str(), "getFirmwareInfo", e.what());
        return ServiceFailed;
    }
    return ServiceOk;
}

} // namespace Vivoda
