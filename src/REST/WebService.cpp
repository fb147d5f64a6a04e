// The service interface's codes, factory and the operations every implementation shares.
#include "REST/WebService.h"

#include <ostream>
#include <stdexcept>

#include <boost/property_tree/ptree.hpp>

#include "Common/debug.h"
#include "REST/QoveloService.h"

#if __has_include("REST/PellumService.h")
#include "REST/PellumService.h"
// Defined only when the proxy service's header is present; both create overloads test it to choose
// between building a proxy service and throwing logic_error.
#define VIVODA_HAVE_PELLUM 1
#endif

namespace Vivoda
{

std::ostream& operator<<(std::ostream& out, ServiceCode code)
{
    switch (code) {
    case ServiceRunning:
        return out << "ServiceRunning";
    case ServiceDataUpdated:
        return out << "ServiceDataUpdated";
    case ServiceOk:
        return out << "ServiceOk";
    case ServiceAccepted:
        return out << "ServiceAccepted";
    case ServiceInvalidData:
        return out << "ServiceInvalidData";
    case ServiceNotAuthorized:
        return out << "ServiceNotAuthorized";
    case ServiceForbidden:
        return out << "ServiceForbidden";
    case ServiceNotFound:
        return out << "ServiceNotFound";
    case ServiceTimeout:
        return out << "ServiceTimeout";
    case ServiceConflict:
        return out << "ServiceConflict";
    case ServiceFailed:
        return out << "ServiceFailed";
    case ServiceInternalServerError:
        return out << "ServiceInternalServerError";
    case ServiceNotImplemented:
        return out << "ServiceNotImplemented";
    case ServiceBadGateway:
        return out << "ServiceBadGateway";
    case ServiceNotAvailable:
        return out << "ServiceNotAvailable";
    case ServiceGatewayTimeout:
        return out << "ServiceGatewayTimeout";
    }
    // Reached only for a value outside the enumeration, since every named code returns from its
    // own case.
    return out;
}

std::uint16_t webResultToStatusCode(ServiceCode code)
{
    // The named codes here equal their HTTP statuses, so the cast passes them through
    // (ServiceNotFound gives 404). ServiceAccepted (202), ServiceForbidden (403) and
    // ServiceRunning (0) fall to the default and give 500.
    switch (code) {
    case ServiceDataUpdated:
    case ServiceOk:
        return 200;
    case ServiceInvalidData:
    case ServiceNotAuthorized:
    case ServiceNotFound:
    case ServiceTimeout:
    case ServiceNotImplemented:
    case ServiceNotAvailable:
        return static_cast<std::uint16_t>(code);
    default:
        return 500;
    }
}

namespace
{
// The application key is a credential: the log gets its length only.
std::string hiddenKey(const std::string& key)
{
    // A 32-character key logs as "<32 bytes>", and an empty key as "<0 bytes>".
    return "<" + std::to_string(key.size()) + " bytes>";
}
} // namespace

WebService::WebService() = default;

WebService::~WebService() = default;

WebService* WebService::create(const std::string& appKey, Qovelo::ServiceType type, bool thruPellum)
{
    DBG_DEBUG("WebService::create. appKey=%s, serviceType=%d, thruPellum=%d", hiddenKey(appKey).c_str(),
              static_cast<int>(type), thruPellum ? 1 : 0);
#ifdef VIVODA_HAVE_PELLUM
    // A proxy build never reaches the direct service when thruPellum is set; a build without it
    // throws rather than quietly going direct.
    if (thruPellum)
        return new PellumService(appKey, type);
#else
    if (thruPellum)
        throw std::logic_error("WebService::create: no proxy service in this build");
#endif
    // The empty URL leaves the base address to the service type.
    return new QoveloService(appKey, type, std::string());
}

WebService* WebService::create(const std::string& appKey, const std::string& url, bool thruPellum)
{
    DBG_DEBUG("WebService::create. appKey=%s, serviceUrl=%s, thruPellum=%d", hiddenKey(appKey).c_str(),
              url.c_str(), thruPellum ? 1 : 0);
#ifdef VIVODA_HAVE_PELLUM
    if (thruPellum)
        return new PellumService(appKey, url);
#else
    if (thruPellum)
        throw std::logic_error("WebService::create: no proxy service in this build");
#endif
    // The type is unknown here, so the base address is the caller's url.
    return new QoveloService(appKey, Qovelo::unknown, url);
}

ServiceCode WebService::downloadFirmware(const std::string& url, std::uint8_t** data, std::uint32_t* size)
{
    // Calls through the virtual table, so a subclass's downloadFile override also serves firmware
    // downloads.
    return downloadFile(url, data, size);
}

ServiceCode WebService::getFirmwareVersion(const std::string& model, const std::string& hwVersion,
                                           const std::string& maxVersion, boost::property_tree::ptree& result)
{
    // The tree overload receives only these two keys plus maxVersion and writes its answer into
    // result.
    boost::property_tree::ptree query;
    query.put("device.model", model);
    query.put("device.version.hardware", hwVersion);
    return getFirmwareVersion(result, maxVersion, query);
}

void WebService::setClock(Clock clock)
{
    // Taking the job mutex means the clock is not replaced while this object's job holds the
    // mutex.
    std::lock_guard<std::recursive_mutex> lock(mJobMutex);
    mClock = std::move(clock);
}

std::time_t WebService::now() const
{
    // An empty Clock falls back to the system time, so tests can pin now() by setting a function.
    return mClock ? mClock() : std::time(nullptr);
}

} // namespace Vivoda
