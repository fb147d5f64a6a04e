/*
 * Runs one legacy device sync as a fixed sequence of states. handleState handles each state,
 * records a result through storeResult and returns the next state, and setState loops until
 * SYNC_FINISH returns none. IM sync is switched on once the start checks pass, and switched off
 * after the timeline step or after a failed load. The recorded states and codes, plus the last
 * result's message, form the SyncDeviceResult, and this file's own progress reports all use the
 * SETTINGS phase.
 */
#include "SyncService/LegacySync.h"

#include "Common/debug.h"
#include "Device/EndDevice.h"
#include "REST/WebService.h"
#include "Storage/LogLibrary.h"

namespace Vermila
{

LegacySync::~LegacySync() = default;

SyncDeviceResult LegacySync::sync(std::shared_ptr<EndDevice> device,
                                  std::shared_ptr<Vivoda::WebService> webService, const std::string& user,
                                  const std::string& /*userKey*/, LogLibrary* logLibrary,
                                  SyncProgressCallback progress)
{
    // Resets every per-run member so one object can run several syncs; the whole sequence runs
    // synchronously inside setState.
    mStates.clear();
    mpDevice = std::move(device);
    mpWebService = std::move(webService);
    mpLogLibrary = logLibrary;
    mUser = user;
    mProgressCallback = std::move(progress);
    mLastResult = SyncStep::Result();

    setState(SYNC_START);

    // Every handled state is recorded before the next is chosen, so the last record should be
    // SYNC_FINISH. Any other state there means the loop stopped in the default case, which records
    // nothing.
    if (!mStates.empty() && mStates.back().state != SYNC_FINISH)
        DBG_ERROR("LegacySync finished in state '%s', should always be '%s'.",
                  syncStateText(mStates.back().state).c_str(), syncStateText(SYNC_FINISH).c_str());
    return SyncDeviceResult(mStates, mLastResult.message);
}

SyncStep::Result LegacySync::canSyncDevice(const std::shared_ptr<EndDevice>& device)
{
    if (!device)
        return {Vivoda::ServiceNotFound, "Device was NULL!"};
    // Only a null device or the "Kindra" model is refused here.
    if (device->getModel() == "Kindra")
        return {Vivoda::ServiceNotAvailable, "Device not supported!"};
    return {};
}

void LegacySync::storeResult(SyncState state, SyncStep::Result result)
{
    mStates.emplace_back(state, result.code);
    mLastResult = std::move(result);
}

// Stricter than the code checks in handleState: a ServiceOk result that carries any message counts
// as a failure.
bool LegacySync::lastOperationSuccess() const
{
    return mLastResult.code == Vivoda::ServiceOk && mLastResult.message.empty();
}

// Scans the records in order and reports the first one that is not ServiceOk. At SYNC_FINISH, a
// failure in SYNC_SETTINGS is therefore named again, even though SYNC_FINISH_SETTINGS already
// summarised it. The summary is appended as a record too, so it becomes the last result.
void LegacySync::addSummaryResult(SyncState state)
{
    for (const StateCode& entry : mStates) {
        if (entry.code != Vivoda::ServiceOk) {
            storeResult(state, {entry.code, "Sync failed in " + syncStateText(entry.state)});
            return;
        }
    }
    storeResult(state, {});
}

void LegacySync::updateProgress(SyncProgressState phase, unsigned percent, const SyncProgressMap* map)
{
    if (mProgressCallback)
        mProgressCallback(phase, percent, map);
}

// Sends the message under the key ErrorMessage in the SETTINGS phase.
void LegacySync::reportFailure(unsigned percent, const std::string& text)
{
    const SyncProgressMap map = {{"ErrorMessage", text}};
    updateProgress(SETTINGS, percent, &map);
}

// The sequence is driven as a loop over next states rather than by nested entry calls, so a
// run's depth of calls stays flat; the order of steps, records, reports and lines is the same.
void LegacySync::setState(SyncState state)
{
    std::optional<SyncState> next = state;
    while (next) {
        // Compares with the last recorded state, which is the one just handled; a jump back is
        // only logged and is still handled.
        if (!mStates.empty() && *next < mStates.back().state)
            DBG_ERROR("LegacySync::setState: State should always go forward! Changing from '%s' to '%s'.",
                      syncStateText(mStates.back().state).c_str(), syncStateText(*next).c_str());
        next = handleState(*next);
    }
}

std::optional<SyncState> LegacySync::handleState(SyncState state)
{
    switch (state) {
    case SYNC_START:
        // Without a log library nothing else runs: the sequence goes straight to SYNC_FINISH, and
        // IM sync is never enabled.
        if (!mpLogLibrary) {
            storeResult(state, {Vivoda::ServiceInvalidData, "LogLibrary is required!"});
            return SYNC_FINISH;
        }
        storeResult(state, canSyncDevice(mpDevice));
        if (lastOperationSuccess()) {
            updateProgress(SETTINGS, 0, nullptr);
            return SYNC_ENABLE_IM_SYNC;
        }
        reportFailure(100, "Failed to start sync");
        return SYNC_FINISH;

    case SYNC_ENABLE_IM_SYNC:
        SyncStep::setImSync(mpDevice, true);
        storeResult(state, {});
        updateProgress(SETTINGS, 5, nullptr);
        return SYNC_LOAD_DEVICE_STATE;

    case SYNC_LOAD_DEVICE_STATE:
        storeResult(state, SyncStep::loadDeviceState(mpDevice, mpLogLibrary));
        if (mLastResult.code == Vivoda::ServiceOk) {
            updateProgress(SETTINGS, 20, nullptr);
            return SYNC_SETTINGS;
        }
        // A failed load skips settings, waypoints, moves and the timeline, but still passes
        // through SYNC_DISABLE_IM_SYNC.
        reportFailure(100, "Failed to load device state");
        return SYNC_DISABLE_IM_SYNC;

    case SYNC_SETTINGS:
        storeResult(state, SyncStep::syncSettings(mpDevice, mpWebService, mpLogLibrary));
        if (mLastResult.code == Vivoda::ServiceOk) {
            updateProgress(SETTINGS, 40, nullptr);
            return SYNC_WAYPOINTS;
        }
        // A settings or waypoint failure skips only the rest of the settings part; moves and the
        // timeline still run.
        reportFailure(100, "Failed to sync settings");
        return SYNC_FINISH_SETTINGS;

    case SYNC_WAYPOINTS:
        storeResult(state, SyncStep::syncWaypoints(mpDevice, mpWebService, mpLogLibrary));
        if (mLastResult.code == Vivoda::ServiceOk) {
            updateProgress(SETTINGS, 70, nullptr);
            return SYNC_SAVE_DEVICE_STATE;
        }
        reportFailure(100, "Failed to sync waypoints");
        return SYNC_FINISH_SETTINGS;

    case SYNC_SAVE_DEVICE_STATE:
        if (mLastResult.code != Vivoda::ServiceOk) {
            storeResult(state,
                        {Vivoda::ServiceFailed, "Not saving device state because last operation failed."});
        } else {
            const DeviceResult saved = mpDevice->saveDevice();
            // Records the settings group's outcome with an empty time, which setLastSyncStatus
            // turns into the current UTC time.
            if (mpLogLibrary)
                mpLogLibrary->setLastSyncStatus(mpDevice->getSerialNumber(), LogLibrary::SYNC_GROUP_SETTINGS,
                                                saved == DEVICE_RESULT_OK, "");
            if (saved == DEVICE_RESULT_OK)
                storeResult(state, {});
            else
                storeResult(state, {Vivoda::ServiceFailed, "Saving device state failed with DeviceResult: " +
                                                               deviceResultText(saved)});
        }
        updateProgress(SETTINGS, 100, nullptr);
        return SYNC_FINISH_SETTINGS;

    case SYNC_FINISH_SETTINGS:
        addSummaryResult(state);
        return SYNC_UNSYNCED_MOVES;

    // The results of moves and the timeline are recorded but never change the next state.
    case SYNC_UNSYNCED_MOVES: {
        const SyncProgressCallback progress = mProgressCallback;
        storeResult(state,
                    SyncStep::syncUnsyncedMoves(mpDevice, mpWebService, mUser, mpLogLibrary, progress));
        return SYNC_TIMELINE;
    }

    case SYNC_TIMELINE:
        storeResult(state, SyncStep::syncTimeline(mpDevice, mpWebService));
        return SYNC_DISABLE_IM_SYNC;

    case SYNC_DISABLE_IM_SYNC:
        SyncStep::setImSync(mpDevice, false);
        storeResult(state, {});
        return SYNC_FINISH;

    // The final summary ends the loop by returning no next state.
    case SYNC_FINISH:
        addSummaryResult(state);
        return std::nullopt;

    case SYNC_WAITING:
    default:
        DBG_ERROR("LegacySync::setState: Unsupported state transition to '%s'! Don't know how to continue!",
                  syncStateText(state).c_str());
        return std::nullopt;
    }
}

} // namespace Vermila
