// The web service through the maker's cloud-connectivity proxy ("Pellum").
//
// Derived from the direct service, whose identity, endpoint client and activity jobs it keeps; its
// base URL is the proxy's (server table in REST/PellumProtocol.h), and the jobs it overrides send
// their requests straight to the proxy's paths without activities, folding the endpoint's codes
// with translateReturnCodeToServiceCode (409 counts as success, 500 and unknown codes are 417).
//
// Paths: "/status", "/TmlSettings" (PUT), "/Area" (SEARCH), "/TmlPois" (PUT), "/Moves" and
// "/MovesBinary" (POST; 202 {"URL","ETC"} answers are polled until {"QV_HTTP_Status"}),
// "/fwservice" (SEARCH), "/Rules" (POST, DELETE "/Rules/<id>"), "/FileUpload" and
// "/AutonomicFileUpload" (POST of a zip archive). The device serial goes into the query only of
// "/TmlSettings" and "/TmlPois": it is set on the shared client just before and cleared right
// after, inside the job.
//
// Files: binary areas are written as "<name>.bin" into the log library's data directory; move
// files named by the device tree must lie inside that directory.
//
// Threading: every job holds the job mutex of WebService, so jobs of one object run one after the
// other. cancelPolling() may be called from any thread; it ends the wait of a polled move upload.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include <boost/property_tree/ptree_fwd.hpp>

#include "REST/LogBundle.h"
#include "REST/QoveloService.h"

namespace Vivoda
{

class PellumService : public QoveloService
{
  public:
    // Waits between the polls of an accepted upload; false when the wait was cancelled.
    using Sleeper = std::function<bool(std::chrono::seconds)>;

    // Base URL: the proxy table's entry for the type.
    PellumService(const std::string& appKey, Qovelo::ServiceType type);
    // Type `unknown`; base URL `url` as it stands.
    PellumService(const std::string& appKey, const std::string& url);
    ~PellumService() override;

    // The proxy table's entry; partner logs an ERROR and gives "INVALID URL".
    std::string getServerUrl(Qovelo::ServiceType type, std::string url) const;
    // From the table and the URL given at construction, not from the client's current host.
    std::string getServerUrl() const override;

    // Settings, binary areas and points of interest, in this order; the first result that is not
    // 200 ends the sync.
    ServiceCode syncDeviceSettings(boost::property_tree::ptree& deviceTree, bool fullRecord) override;
    // As above; the timestamp is neither read nor written.
    ServiceCode syncDeviceSettings(boost::property_tree::ptree& deviceTree, std::string& timestamp,
                                   bool fullRecord) override;
    // 501: not offered by the proxy.
    ServiceCode getSettingsSyncTimestamp(std::string& timestamp) override;
    // Uploads every unsynced "Entry" of "tml.DeviceLogBook.Summary.Entries": binary to
    // "/MovesBinary", else gzip+Base64 JSON to "/Moves". At most kMaxPolls polls and
    // kMaxPollTotal of waiting per move; a 202 or status answer it cannot read fails the move (417).
    ServiceCode syncDeviceMoves(boost::property_tree::ptree& deviceTree, std::int32_t* movesSent,
                                bool binary) override;
    ServiceCode getUserDevice(boost::property_tree::ptree& out, const std::string& serial,
                              const std::string& model, const std::string& softwareVersion) override;
    ServiceCode getRules(boost::property_tree::ptree& out, const std::string& ruleType) override;
    // "Source" goes out in Base64, the caller's tree keeps it plain; "RuleId" and "SelfURI" come
    // from the answer.
    ServiceCode postRule(boost::property_tree::ptree& rule) override;
    ServiceCode deleteRule(const std::string& ruleId) override;
    ServiceCode postTimeline(boost::property_tree::ptree& part, boost::system::error_code& error) override;
    ServiceCode getTimeline(boost::property_tree::ptree& request, boost::system::error_code& error) override;
    ServiceCode getFirmwareVersion(boost::property_tree::ptree& result, const std::string& maxVersion,
                                   const boost::property_tree::ptree& deviceTree) override;
    ServiceCode getFirmwareInfo(boost::property_tree::ptree& result, const std::string& uri) override;
    ServiceCode downloadFirmware(const std::string& uri, std::uint8_t** data, std::uint32_t* size) override;
    using QoveloService::createDevice;
    using QoveloService::downloadFirmware;
    using QoveloService::getFirmwareVersion;
    using QoveloService::settingsChangedInServer;
    using QoveloService::syncDeviceWaypoints;

    virtual ServiceCode getStatus(std::string& answer);
    // SEARCH "/Area" with "&serial=" and the request as body.
    virtual ServiceCode getBinarySettings(std::string& answer, const std::string& serial,
                                          const std::string& request);
    // PUT "/TmlSettings"; the answer's "device" and "tml.DeviceSettings" replace the caller's.
    virtual ServiceCode syncTMLSettings(boost::property_tree::ptree& deviceTree, bool fullRecord);
    // Always 501.
    virtual ServiceCode createDevice(const boost::property_tree::ptree& deviceTree);
    // Always false.
    virtual bool settingsChangedInServer(const std::string& serial);
    // Stores the areas the proxy answers for "tml.BinaryDataAreas" (417 when one cannot be stored
    // or the answer is not an object).
    virtual ServiceCode getBinaryAreas(boost::property_tree::ptree& deviceTree);
    // PUT "/TmlPois"; the answer's "tml.WayPoints" replaces the caller's.
    virtual ServiceCode syncTMLPois(boost::property_tree::ptree& deviceTree);
    // Always 200; nothing is sent.
    virtual ServiceCode syncDeviceWaypoints(boost::property_tree::ptree& deviceTree);

    ServiceCode translateReturnCodeToServiceCode(ReturnCode code) const;
    // The SEARCH "/fwservice" of a JSON request; the parsed answer into `result`.
    ServiceCode getFirmwareService(boost::property_tree::ptree& request, boost::property_tree::ptree& result);

    // Packs a log bundle and uploads it to "/FileUpload" (or "/AutonomicFileUpload"), then deletes
    // it. 200, 401, 408 or 503 as answered; 417 otherwise.
    ServiceCode sendLogs(const std::filesystem::path& destination, const std::filesystem::path& logSource,
                         const ExtraFiles* files) const;
    ServiceCode sendAutonomicLogs(const std::filesystem::path& destination,
                                  const std::filesystem::path& logSource, const ExtraFiles* files) const;
    ServiceCode sendLogs(const std::filesystem::path& archive, const std::string& uploadName,
                         bool deleteArchive) const;

    // Replaces the wait between polls (an empty function restores the real, cancellable wait).
    void setSleeper(Sleeper sleeper);
    // Ends the current and every later wait between polls until the next syncDeviceMoves starts.
    void cancelPolling();

  private:
    // One upload's outcome after polling: an endpoint code (417 for an unreadable answer).
    ReturnCode followAccepted(ReturnCode code, std::string& answer);
    bool sleepFor(std::chrono::seconds wait);
    std::filesystem::path dataDirectory() const;

    Sleeper mSleeper;
    std::mutex mCancelLock;
    std::condition_variable mCancelSignal;
    bool mCancelled = false; // guarded by mCancelLock
};

} // namespace Vivoda
