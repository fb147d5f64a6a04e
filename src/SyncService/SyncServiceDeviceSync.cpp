// Device sync, timeline exchange and the settings check.
#include "SyncService/SyncServiceImplementation.h"

#include "Common/debug.h"
#include "Device/EndDevice.h"
#include "REST/QoveloService.h"
#include "REST/WebService.h"
#include "SyncService/LegacySync.h"

#include <algorithm>
#include <exception>

namespace Vermila
{

namespace
{

// The user as the engine's log lines name it: the first character and "***", so no e-mail
// address reaches the debug log.
std::string userTag(const std::string& user)
{
    return user.empty() ? std::string() : user.substr(0, 1) + "***";
}

// Uploads the device's pending timeline events through `service` and reports the TIMELINE step
// to the client: 200 when the service answered 200, else 417. An exception is reported as a
// failed step and passed on.
SyncResultCode exchangeTimeline(ISyncClient* client, Vivoda::WebService* service, const std::string& serial)
{
    DBG_INFO("SyncServiceImplementation::syncTimeline (serial: %s)", serial.c_str());
    try {
        const SyncResultCode result =
            service && service->syncTimeline(serial) == Vivoda::ServiceOk ? SyncResultOk : SyncResultFailed;
        if (client)
            client->transferStepCompleted(TIMELINE, result, 0);
        return result;
    } catch (const std::exception&) {
        if (client)
            client->transferStepCompleted(TIMELINE, SyncResultFailed, 0);
        throw;
    }
}

} // namespace

SyncResultCode SyncServiceImplementation::syncDevice()
{
    const std::shared_ptr<EndDevice> device = getCurrentDevice();
    if (!device) {
        DBG_ERROR("SyncServiceImplementation::syncDevice: no current device");
        return SyncResultFailed;
    }
    const std::string serial = device->getSerialNumber();
    // The credentials stay local to the job: another job may ask the client for its own at the
    // same time.
    std::string user;
    std::string userKey;
    if (!mpClient || !mpClient->getUser(user, userKey, serial)) {
        DBG_ERROR("Failed to get user credentials for username '%s' and serial '%s'", userTag(user).c_str(),
                  serial.c_str());
        return SyncResultFailed;
    }

    // A facade of this job's own, so that its user never reaches another job's requests.
    std::shared_ptr<Vivoda::WebService> service(createWebService());
    if (!service) {
        DBG_ERROR("SyncServiceImplementation::syncDevice: no web service");
        return SyncResultFailed;
    }
    service->setUser(user);
    service->setUserkey(userKey);

    SyncResultCode code = SyncResultFailed;
    {
        LegacySync sync;
        const SyncDeviceResult result =
            sync.sync(device, service, user, userKey, LogLibrary::appInstance(), {});
        const std::vector<StateCode>& states = *result.states;
        const auto finish = std::find_if(states.begin(), states.end(),
                                         [](const StateCode& entry) { return entry.state == SYNC_FINISH; });
        if (finish == states.end()) {
            DBG_ERROR("Sync failure!%s state not found from the LegacySync object. States: %s",
                      syncStateText(SYNC_FINISH).c_str(), statesText(states).c_str());
        } else if (finish->code == Vivoda::ServiceOk) {
            code = SyncResultOk;
        } else {
            DBG_ERROR("Sync failure! States: %s", statesText(states).c_str());
        }
    }

    // Then the device's timeline events go up on the same facade; the step's outcome reaches the
    // client as TIMELINE and leaves the sync's result as it is.
    try {
        exchangeTimeline(mpClient, service.get(), serial);
    } catch (const std::exception& e) {
        DBG_ERROR("SyncServiceImplementation::syncDevice: timeline exchange failed: %s", e.what());
    }
    return code;
}

SyncResultCode SyncServiceImplementation::syncTimeline(const std::string& serial)
{
    return exchangeTimeline(mpClient, mpWebService.get(), serial);
}

void SyncServiceImplementation::checkSettingsChangedInServer(const std::string& serial,
                                                             const std::string& user,
                                                             const std::string& userKey)
{
    // A facade of its own: the user and key given here never stay on the engine's facade.
    const std::unique_ptr<Vivoda::WebService> service = createWebService();
    auto* qovelo = dynamic_cast<Vivoda::QoveloService*>(service.get());
    if (!qovelo) {
        DBG_ERROR("SyncServiceImplementation::checkSettingsChangedInServer: no web service");
        return;
    }
    qovelo->setUser(user);
    qovelo->setUserkey(userKey);
    if (qovelo->settingsChangedInServer(serial, "", "") && mpClient)
        mpClient->notifySettingsChangedInServer();
}

} // namespace Vermila
