// The synchronous face of the web service: the interface that the sync engine and the front end
// hold, its result codes and its factory.
//
// Every job runs to its end on the calling thread and returns one ServiceCode, an HTTP-style
// number. The timeline upload and the firmware check and download are built once here on the
// virtual operations, so they run unchanged on every implementation.
//
// Threading: an implementation runs one job at a time per object; the operations built here take
// the object's job mutex (recursive, so a job may call another job of the same object) for their
// whole run. Two threads may share one object; their jobs then run one after the other.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>

#include <boost/property_tree/ptree_fwd.hpp>
#include <boost/system/error_code.hpp>

#include "REST/ServiceType.h"

namespace Vivoda
{

enum ServiceCode : std::int32_t {
    ServiceRunning = 0,
    ServiceDataUpdated = 1,
    ServiceOk = 200,
    ServiceAccepted = 202,
    ServiceInvalidData = 400,
    ServiceNotAuthorized = 401,
    ServiceForbidden = 403,
    ServiceNotFound = 404,
    ServiceTimeout = 408,
    ServiceConflict = 409,
    ServiceFailed = 417,
    ServiceInternalServerError = 500,
    ServiceNotImplemented = 501,
    ServiceBadGateway = 502,
    ServiceNotAvailable = 503,
    ServiceGatewayTimeout = 504,
};

// Writes the value's name; a value outside the enumeration writes nothing.
std::ostream& operator<<(std::ostream& out, ServiceCode code);

// 1 and 200 -> 200; 400, 401, 404, 408, 501, 503 as they are; every other value 500.
std::uint16_t webResultToStatusCode(ServiceCode code);

class WebService
{
  public:
    // Seconds since 1970-01-01 UTC; the timeline give-up rule reads the time through it.
    using Clock = std::function<std::time_t()>;

    WebService();
    WebService(const WebService&) = delete;
    WebService& operator=(const WebService&) = delete;
    virtual ~WebService();

    // A direct service for the type's server (its base URL from the server table), or a proxy
    // service. The caller owns the object. The DEBUG line names the application key.
    static WebService* create(const std::string& appKey, Qovelo::ServiceType type, bool thruPellum);
    // The same with an explicit base URL: the direct service then has the type `unknown`.
    static WebService* create(const std::string& appKey, const std::string& url, bool thruPellum);

    virtual Qovelo::ServiceType getServiceType() const = 0;
    virtual std::string getServerUrl() const = 0;
    virtual std::string getServiceTypeStr() const = 0;
    virtual std::string getAppKey() const = 0;
    // The e-mail address the service knows the user by.
    virtual void setUser(const std::string& user) = 0;
    virtual void setUserkey(const std::string& userkey) = 0;
    virtual std::string getUserkey() const = 0;
    // A newly generated user key; the argument is not used.
    virtual std::string createUserkey(const std::string& unused) = 0;
    virtual void setAdditionalUserAgent(const std::string& text) = 0;
    // `movesSent` (may be null) is raised once per move the service accepted.
    virtual ServiceCode syncDeviceMoves(boost::property_tree::ptree& deviceTree, std::int32_t* movesSent,
                                        bool flag) = 0;
    virtual ServiceCode syncDeviceSettings(boost::property_tree::ptree& deviceTree, bool fullRecord) = 0;
    virtual ServiceCode syncDeviceSettings(boost::property_tree::ptree& deviceTree, std::string& timestamp,
                                           bool fullRecord) = 0;
    virtual ServiceCode syncDeviceWaypoints(boost::property_tree::ptree& deviceTree, bool flag1,
                                            bool flag2) = 0;
    virtual ServiceCode getSettingsSyncTimestamp(std::string& timestamp) = 0;
    // On 200 *data holds a new array (release with delete[]) of *size bytes.
    virtual ServiceCode downloadFile(const std::string& url, std::uint8_t** data, std::uint32_t* size) = 0;
    virtual ServiceCode getUserDevice(boost::property_tree::ptree& out, const std::string& serial,
                                      const std::string& model, const std::string& softwareVersion) = 0;
    virtual ServiceCode getRules(boost::property_tree::ptree& out, const std::string& ruleType) = 0;
    virtual ServiceCode postRule(boost::property_tree::ptree& rule) = 0;
    virtual ServiceCode deleteRule(const std::string& ruleUri) = 0;
    // The tree holds "Samples" with one "Sample" per event. `error` receives the first recorded
    // failure (category "HTTP", the status as value), or stays empty.
    virtual ServiceCode postTimeline(boost::property_tree::ptree& part, boost::system::error_code& error) = 0;
    // Reads "Source", "StartDate", "EndDate"; adds "Samples" with the answer.
    virtual ServiceCode getTimeline(boost::property_tree::ptree& request,
                                    boost::system::error_code& error) = 0;
    // Uploads the pending timeline events of every known device (or only of `serial`): 401 without
    // a user key; else the first failure among the devices posted, 200 when none failed.
    virtual ServiceCode syncTimeline(const std::string& serial);
    // Answer mapped into "hardware.firmware.version" and "hardware.firmware.uri".
    virtual ServiceCode getFirmwareVersion(boost::property_tree::ptree& result, const std::string& maxVersion,
                                           const boost::property_tree::ptree& query) = 0;
    // Answer mapped into "firmware.binaryUri", "firmware.size", "firmware.sha256".
    virtual ServiceCode getFirmwareInfo(boost::property_tree::ptree& result, const std::string& uri) = 0;
    // downloadFile through the virtual table.
    virtual ServiceCode downloadFirmware(const std::string& url, std::uint8_t** data, std::uint32_t* size);
    // The tree form with a query of "device.model" and "device.version.hardware".
    virtual ServiceCode getFirmwareVersion(const std::string& model, const std::string& hwVersion,
                                           const std::string& maxVersion,
                                           boost::property_tree::ptree& result);

    // The pending events of one source ("tuvaro-" + real serial), batch first, then one by one.
    ServiceCode postPendingTimeline(const std::string& source, const std::string& serial);
    // Fetches the account's timeline of one source into the timeline database.
    ServiceCode getQoveloTimeline(const std::string& source, const std::string& startDate);

    // True when the service offers firmware to install on the device of that record (newer, or
    // any with force or a valid maximum); the four outs are written only then.
    bool isNewFirmwareAvailable(const boost::property_tree::ptree& deviceRecord, std::string& uri,
                                std::string& version, std::string& model, std::string& hwVersion,
                                const std::string& maxVersion, bool force);
    bool isNewFirmwareAvailable(const std::string& serial, std::string& uri, std::string& version,
                                std::string& model, std::string& hwVersion, const std::string& maxVersion,
                                bool force);
    // A URL or zip path is downloaded as it is; any other text names a firmware record first.
    ServiceCode fetchFirmware(std::string uri, std::uint8_t** data, std::uint32_t* size);
    // Checks, downloads, verifies and stores the firmware of a stored device.
    void downloadAndSaveNewFirmware(const std::string& serial, const std::string& maxVersion, bool force);

    // Replaces the clock (an empty function restores the system clock).
    void setClock(Clock clock);

  protected:
    // Held by every job for its whole run; recursive, so operations built on jobs nest.
    std::recursive_mutex& jobMutex() const { return mJobMutex; }
    std::time_t now() const;

  private:
    // What fetchFirmware learnt on its way: the address downloaded and the firmware record's
    // digest (empty when the image was addressed directly and no record was read).
    struct FetchedFirmware {
        std::string binaryUri;
        std::string sha256;
        std::uint64_t recordSize = 0;
    };
    ServiceCode fetchFirmware(std::string uri, std::uint8_t** data, std::uint32_t* size,
                              FetchedFirmware& fetched);

    mutable std::recursive_mutex mJobMutex;
    Clock mClock;
};

} // namespace Vivoda
