// Vermila::LegacySync: one complete synchronisation of a connected device with the web service,
// as a fixed, forward-only sequence of states. Every run that starts ends in SYNC_FINISH, whose
// record entry carries the outcome of the whole run.
//
// Threading: a run executes entirely on the thread that calls sync(); one object is never used
// by two threads at once. The progress callback is called on that thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SyncService/LegacySyncResult.h"
#include "SyncService/SyncStep.h"

class EndDevice;

namespace Vivoda
{
class WebService;
}

namespace Vermila
{

class LogLibrary;

class LegacySync
{
  public:
    LegacySync() = default;
    LegacySync(const LegacySync&) = delete;
    LegacySync& operator=(const LegacySync&) = delete;
    virtual ~LegacySync();

    // Runs the whole sequence and returns its record and the message of the last result. The user
    // key is not used: the caller has set it on the facade. `logLibrary` and `progress` may be
    // empty. Exceptions that a step does not handle end the run and pass to the caller.
    virtual SyncDeviceResult sync(std::shared_ptr<EndDevice> device,
                                  std::shared_ptr<Vivoda::WebService> webService, const std::string& user,
                                  const std::string& userKey, LogLibrary* logLibrary,
                                  SyncProgressCallback progress);

    // (404, "Device was NULL!"), (503, "Device not supported!") for the model "Kindra", else
    // (200, empty).
    static SyncStep::Result canSyncDevice(const std::shared_ptr<EndDevice>& device);

  private:
    void setState(SyncState state);
    // Handles one state and returns the next one; nothing when the sequence ends.
    std::optional<SyncState> handleState(SyncState state);
    void storeResult(SyncState state, SyncStep::Result result);
    bool lastOperationSuccess() const;
    void addSummaryResult(SyncState state);
    void updateProgress(SyncProgressState phase, unsigned percent, const SyncProgressMap* map);
    void reportFailure(unsigned percent, const std::string& text);

    std::vector<StateCode> mStates;
    std::shared_ptr<EndDevice> mpDevice;
    std::shared_ptr<Vivoda::WebService> mpWebService;
    SyncStep::Result mLastResult;
    LogLibrary* mpLogLibrary = nullptr;
    std::string mUser;
    SyncProgressCallback mProgressCallback;
};

} // namespace Vermila
