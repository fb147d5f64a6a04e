// The sync engine's face toward its host: the engine interface, the client callback interface
// the host implements, the transfer and recovery steps reported through it, and the engine's
// job results.
//
// Order of calls: create, init once, then any operation; delete last. The object that create
// returns is owned by the caller. The virtual operations keep their slot order: hosts built
// against an earlier engine call through the table.
//
// Threading: the synchronous operations run on the caller's thread; the start operations hand
// their job to a thread of the engine and return at once. Callbacks arrive on the engine's
// threads (worker, device discovery, job, recovery check, progress, settings check, debug-log
// rotation) and on the caller's thread; a client must tolerate calls from several threads and
// must outlive the engine.
#pragma once

#include "REST/ServiceType.h"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The transfer step reported to ISyncClient::transferStepCompleted.
enum TransferSteps : int {
    LOAD_DEVICE = 0,
    SYNC_SETTINGS = 1,
    MOVES = 2,
    SGEE_UPDATE = 3,
    TIMELINE = 4,
};

// The device recovery steps reported to ISyncClient::deviceRecoveryStep.
enum RecoverySteps : int {
    INVALID = 0,
    RESET = 1,
    FORCED_FIRMWARE = 2,
    FORCED_FIRMWARE_NO_RESTORE = 3,
    CONTACT_CENTER = 4,
};

namespace Vermila
{

// The result of an engine job as an HTTP-style status number; the engine returns only these.
enum SyncResultCode : int {
    // Success, or nothing to do.
    SyncResultOk = 200,
    // No current device to work on.
    SyncResultNoDevice = 404,
    // A device or web-service step of the job failed.
    SyncResultFailed = 417,
};

} // namespace Vermila

// Implemented by the host. The engine keeps a plain pointer and never deletes it.
class ISyncClient
{
  public:
    virtual ~ISyncClient() = default;

    // Handed to the proxy facade while logs are sent.
    virtual std::string getAppName() = 0;
    // Not called by the engine.
    virtual std::string getAppVersion() = 0;
    // Fills the user name and user key for the device `serial` (empty when sending logs); false
    // when the host has no credentials. Called on the job's thread.
    virtual bool getUser(std::string& user, std::string& userKey, const std::string& serial) = 0;
    // A device in firmware-update mode became current (worker thread). The engine starts
    // nothing itself; a host that wants it repaired calls startUpdateFirmware(true) and returns.
    virtual void startFirmwareUpdateNow(const std::string& name, const std::string& serial) = 0;
    // A found device became current; clock setting and firmware check follow (worker thread).
    virtual void deviceConnectingSoon(const std::string& name) = 0;
    // After the clock setting and firmware check, while the device is still current. The
    // version text is that of newer firmware offered, empty when there is none; the list is
    // left empty by the engine.
    virtual void deviceConnected(const std::string& name, const std::string& serial,
                                 const std::string& firmwareVersion,
                                 const std::vector<std::string>& list) = 0;
    // The current device was lost while no restart was awaited (discovery thread).
    virtual void deviceDisconnected(const std::string& serial) = 0;
    // 0 to 100, during a firmware update or a device dump.
    virtual void firmwareUpdateProgress(int percent) = 0;
    // 0 for success, else a failure code 1, 2, 3, 5, 6, 7 or 8.
    virtual void firmwareUpdateFinished(int result) = 0;
    // Not called by the engine.
    virtual void transferStepProgress(int percent) = 0;
    // At the end of the timeline exchange: TIMELINE with 200 or 417; the count is 0.
    virtual void transferStepCompleted(TransferSteps step, Vermila::SyncResultCode result, int count) = 0;
    // After each pending move sent.
    virtual void pendingMoveSendingProgress() = 0;
    // At the end of the pending-moves job: its result and the number of moves sent.
    virtual void pendingMoveSendingFinished(Vermila::SyncResultCode result, int count) = 0;
    // The settings check found settings changed on the web service.
    virtual void notifySettingsChangedInServer() = 0;
    // The recovery check moved the device to a recovery step. Does nothing by default.
    virtual void deviceRecoveryStep(const std::string& serial, RecoverySteps step);
};

namespace Vermila
{

class SyncService
{
  public:
    // File name -> bytes: the in-memory files that sendLogs adds to the bundle.
    using LogBuffers = std::map<std::string, std::vector<std::uint8_t>>;

    virtual ~SyncService() = default;

    // A new engine for the data, configuration and temporary directories; nothing starts
    // before init. The caller owns it.
    static SyncService* create(const boost::filesystem::path& dataDirectory,
                               const boost::filesystem::path& configDirectory,
                               const boost::filesystem::path& tmpDirectory);
    static SyncService* create(const std::string& dataDirectory, const std::string& configDirectory,
                               const std::string& tmpDirectory);
    // "TRANSFER_STEP_" + the step's name, "UNKNOWN" outside 0..4.
    static std::string transferStepToStr(const TransferSteps& step);
    // "RECOVERY_STEP_" + the step's name, "UNKNOWN" outside 0..4.
    static std::string recoveryStepToStr(const RecoverySteps& step);

    // 1. Starts the library, the device manager and the worker; false when start-up failed.
    virtual bool init(ISyncClient* pClient, const std::string& appKey, Qovelo::ServiceType serviceType,
                      const std::string& url) = 0;
    // 2. A new random user key of 14 letters and digits; the argument is not used.
    virtual std::string generateUserkey(const std::string& unused) = 0;
    // 3. True while a current device is set.
    virtual bool isDeviceConnected() const = 0;
    // 4. True when newer firmware is offered for the current device.
    virtual bool firmwareUpdateAvailable() = 0;
    // 5. 0 none (or no device, or the check failed), 1 available, 2 available with a
    //    web-service connection only.
    virtual int firmwareUpdateAvailable2() = 0;
    // 6. Whether a device that becomes current gets its clock set (default true).
    virtual void setSyncDeviceTime(bool on) = 0;
    // 7.-9. Run the job on the job thread; false when the slot was taken.
    virtual bool startSyncPendingMoves() = 0;
    virtual bool startSyncDevice() = 0;
    virtual bool startUpdateFirmware(bool forced) = 0;
    // 10. Runs checkSettingsChangedInServer with copies of the texts on a thread of its own.
    virtual void startCheckSettingsChangedInServer(const std::string& serial, const std::string& user,
                                                   const std::string& userKey) = 0;
    // 11. Runs deviceRecoveryCheck on a recovery-check thread; false when none is free.
    virtual bool startDeviceRecoveryCheck() = 0;
    // 12. The number of logs in the local store waiting for upload.
    virtual int getNumberOfPendingMoves() = 0;
    // 13. Forgets the current device without telling the client.
    virtual void disconnectCurrentDevice() = 0;
    // 14. One step-wise sync of the current device with the web service.
    virtual SyncResultCode syncDevice() = 0;
    // 15. Sets the current device's clock when enabled (6) or forced; otherwise 200 at once.
    virtual SyncResultCode syncDeviceTime(bool force) = 0;
    // 16. Firmware update of the current device.
    virtual SyncResultCode updateFirmware(bool forced) = 0;
    // 17. Sends the logs waiting in the local store.
    virtual SyncResultCode syncPendingMoves() = 0;
    // 18. Writes the satellite-data files to the current device.
    virtual SyncResultCode updateSgeeToDevice() = 0;
    // 19. Downloads the satellite-data files.
    virtual SyncResultCode downloadSgee() = 0;
    // 20. Dumps the current device's external flash to the file (a zip archive when compress).
    virtual SyncResultCode takeDeviceDump(const std::string& fileName, bool compress) = 0;
    // 21. The current device's battery level; 0 without a current device.
    virtual int getBatteryLevel() = 0;
    // 22. Tells the client when the device's settings changed on the web service.
    virtual void checkSettingsChangedInServer(const std::string& serial, const std::string& user,
                                              const std::string& userKey) = 0;
    // 23. Moves a broken current device to its next recovery step when needed.
    virtual SyncResultCode deviceRecoveryCheck() = 0;
    // 24. Resets the current device and waits for it to come back.
    virtual SyncResultCode resetCurrentDevice() = 0;
    // 25. Sends the log bundle through the proxy; true when the upload returned 200. buffers
    //     may be null.
    virtual bool sendLogs(const LogBuffers* buffers) = 0;
};

} // namespace Vermila
