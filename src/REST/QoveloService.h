// The direct web-service facade: every job fills one QSContextData, runs one activity on the
// calling thread and returns the result code the activity left in it.
//
// The object keeps the data and the context of the last job of each kind until the next job of
// that kind (or the object's end) replaces them; nothing of them is read by a later job.
//
// Threading: every job holds the job mutex of WebService for its whole run, so two threads that
// share one object run their jobs one after the other. The setters take no lock: set the identity
// before jobs start.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/property_tree/ptree_fwd.hpp>
#include <boost/shared_ptr.hpp>

#include "REST/ReturnCode.h"
#include "REST/ServiceType.h"
#include "REST/WebService.h"

namespace Vivoda
{

class QVConn;
class QSContextData;
class SyncDeviceSettingsContext;
class SyncDeviceWaypointsContext;
class GetDeviceSettingsContext;
class SyncDeviceMovesContext;
class GetSgeeFileContext;
class CreateDeviceContext;
class FirmwareServiceContext;
class GetUserDeviceContext;
class GetRulesContext;
class PostRuleContext;
class DeleteRuleContext;
class TimelinePostServiceContext;
class TimelineGetServiceContext;

class QoveloService : public WebService
{
  public:
    // The base URL is `url` when not empty, else the server of `type` (empty for `unknown`).
    QoveloService(const std::string& appKey, Qovelo::ServiceType type, const std::string& url);
    ~QoveloService() override;

    Qovelo::ServiceType getServiceType() const override;
    // The table's server of a named type built without URL, else the client's current base URL.
    std::string getServerUrl() const override;
    std::string getServiceTypeStr() const override;
    std::string getAppKey() const override;
    void setUser(const std::string& user) override;
    void setUserkey(const std::string& userkey) override;
    std::string getUserkey() const override;
    // 14 characters of [a-zA-Z1-90] from the system's random source. Never logged.
    std::string createUserkey(const std::string& unused) override;
    void setAdditionalUserAgent(const std::string& text) override;
    ServiceCode syncDeviceMoves(boost::property_tree::ptree& deviceTree, std::int32_t* movesSent,
                                bool flag) override;
    ServiceCode syncDeviceSettings(boost::property_tree::ptree& deviceTree, bool fullRecord) override;
    ServiceCode syncDeviceSettings(boost::property_tree::ptree& deviceTree, std::string& timestamp,
                                   bool fullRecord) override;
    ServiceCode syncDeviceWaypoints(boost::property_tree::ptree& deviceTree, bool flag1, bool flag2) override;
    // 501; the text is not touched.
    ServiceCode getSettingsSyncTimestamp(std::string& timestamp) override;
    // 200, 401, 503 or 417.
    ServiceCode downloadFile(const std::string& url, std::uint8_t** data, std::uint32_t* size) override;
    ServiceCode getUserDevice(boost::property_tree::ptree& out, const std::string& serial,
                              const std::string& model, const std::string& softwareVersion) override;
    // Rule sources come back decoded from Base64.
    ServiceCode getRules(boost::property_tree::ptree& out, const std::string& ruleType) override;
    // Sends "Source" in Base64; the plain source is back in the tree afterwards, also when the
    // job throws. "RuleID" and "SelfURI" are taken from the answer.
    ServiceCode postRule(boost::property_tree::ptree& rule) override;
    ServiceCode deleteRule(const std::string& ruleUri) override;
    ServiceCode postTimeline(boost::property_tree::ptree& part, boost::system::error_code& error) override;
    ServiceCode getTimeline(boost::property_tree::ptree& request, boost::system::error_code& error) override;
    ServiceCode getFirmwareVersion(boost::property_tree::ptree& result, const std::string& maxVersion,
                                   const boost::property_tree::ptree& query) override;
    ServiceCode getFirmwareInfo(boost::property_tree::ptree& result, const std::string& uri) override;
    using WebService::downloadFirmware;
    using WebService::getFirmwareVersion;

    // The firmware activity on a query tree ("device.model", "device.version.hardware").
    virtual ServiceCode downloadFirmware(boost::property_tree::ptree& query, std::uint8_t** data,
                                         std::uint32_t* size);
    virtual ServiceCode createDevice(boost::property_tree::ptree& deviceTree);
    virtual ServiceCode getDeviceSettings(boost::property_tree::ptree& deviceTree, bool fullRecord);
    // Hands back the answer when the service answered 200, else the caller's text.
    virtual ServiceCode getSgeeFile(std::string& sgee);
    // True when the record's changed settings hold anything but custom modes.
    virtual bool settingsChangedInServer(const std::string& serial, const std::string& model,
                                         const std::string& softwareVersion);
    virtual void setUrl(const std::string& url);
    virtual void setAppName(const std::string& name);
    virtual void setAppkey(const std::string& key);
    virtual std::string getUrl() const;
    // getUrl() + path, then "?appkey=" and the key when asked; nothing is escaped.
    virtual std::string createUrl(const std::string& path, bool withAppkey) const;

    static std::string getServerUrl(Qovelo::ServiceType type);
    // Result translation of the firmware operations: 200, 401, 503 kept; everything else 417.
    static ServiceCode trCode(ReturnCode code);

    // The data of the last job (empty before the first); for callers that read more than the
    // result, and for tests.
    boost::shared_ptr<QSContextData> lastData() const { return mData; }

  protected:
    // The job pattern: TRACE line, new data with the client and the user, `fill`, new context
    // kept in `member`, run on this thread, `answer`; the data's result code. Holds the job mutex.
    template <class Context, class Fill, class Answer>
    ServiceCode runJob(const char* name, boost::shared_ptr<Context>& member, Fill&& fill, Answer&& answer);

    // The user as log lines and the activity data name it: the first character of the user text
    // and "***", so no e-mail address reaches the log; empty for no user.
    std::string logTag() const;

    Qovelo::ServiceType mServiceType;
    std::string mUrl;
    boost::shared_ptr<QVConn> mConnection;
    std::string mUser;
    boost::shared_ptr<SyncDeviceSettingsContext> mSyncDeviceSettingsContext;
    boost::shared_ptr<SyncDeviceWaypointsContext> mSyncDeviceWaypointsContext;
    boost::shared_ptr<GetDeviceSettingsContext> mGetDeviceSettingsContext;
    boost::shared_ptr<SyncDeviceMovesContext> mSyncDeviceMovesContext;
    boost::shared_ptr<GetSgeeFileContext> mGetSgeeFileContext;
    boost::shared_ptr<CreateDeviceContext> mCreateDeviceContext;
    boost::shared_ptr<FirmwareServiceContext> mFirmwareServiceContext;
    boost::shared_ptr<GetUserDeviceContext> mGetUserDeviceContext;
    boost::shared_ptr<GetRulesContext> mGetRulesContext;
    boost::shared_ptr<PostRuleContext> mPostRuleContext;
    boost::shared_ptr<DeleteRuleContext> mDeleteRuleContext;
    boost::shared_ptr<TimelinePostServiceContext> mTimelinePostServiceContext;
    boost::shared_ptr<TimelineGetServiceContext> mTimelineGetServiceContext;
    boost::shared_ptr<QSContextData> mData;
};

// Decodes from Base64 the "Source" of every "Rule" child of "Rules"; other children and rules
// without a source stay as they are. Bytes outside the Base64 alphabet are skipped.
void decodeRuleSources(boost::property_tree::ptree& tree);

} // namespace Vivoda
