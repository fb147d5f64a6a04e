// Wendry: the front end's client of the sync engine. A command creates one on its stack; the
// engine it creates finds devices and reports them, and progress and results, through the
// ISyncClient callbacks, which Wendry turns into console lines and a progress bar. The commands
// wait for the engine's connection callback and then run one blocking engine operation.
//
// Threading: the commands and the operations run on the main thread; the callbacks arrive on
// the engine's threads (worker, job, progress, recovery check). The connection flag is atomic;
// the progress bar and every console line of the client go through one mutex of its own, so a
// callback's line never cuts into another. The nested recovery checks run inside the engine's
// recovery callback on its thread (the engine's check lock is recursive).
#pragma once

#include "zib/ConsoleProgress.h"

#include "SyncService/SyncService.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class Wendry : public ISyncClient
{
  public:
    // Creates and initialises the engine; throws VermilaException "Failed to initialize
    // SyncService" when its initialisation fails.
    Wendry();
    // Destroys the engine, which ends its threads, then the progress bar.
    ~Wendry() override;
    Wendry(const Wendry&) = delete;
    Wendry& operator=(const Wendry&) = delete;

    bool isDeviceConnected() const { return mDeviceConnected.load(); }

    // Each blocks until the engine's operation has returned; true on success.
    bool updateFirmwareFromQV();
    bool dump();
    bool deviceRecovery();
    bool sendLogs();
    bool sync();
    // The library's debug level, 0 TRACE to 4 ERROR.
    void setLogLevel(int level);

    // ISyncClient (the engine's threads).
    std::string getAppName() override;
    std::string getAppVersion() override;
    bool getUser(std::string& email, std::string& key, const std::string& serial) override;
    void startFirmwareUpdateNow(const std::string& name, const std::string& serial) override;
    void deviceConnectingSoon(const std::string& name) override;
    void deviceConnected(const std::string& name, const std::string& serial, const std::string& firmware,
                         const std::vector<std::string>& list) override;
    void deviceDisconnected(const std::string& name) override;
    void firmwareUpdateProgress(int percent) override;
    void firmwareUpdateFinished(int code) override;
    void transferStepProgress(int percent) override;
    void transferStepCompleted(TransferSteps step, Vermila::SyncResultCode status, int count) override;
    void pendingMoveSendingProgress() override;
    void pendingMoveSendingFinished(Vermila::SyncResultCode result, int count) override;
    void notifySettingsChangedInServer() override;
    void deviceRecoveryStep(const std::string& serial, RecoverySteps step) override;

    // Wendry's own.
    virtual bool getUserEmail(std::string& email);
    virtual bool getUserKey(std::string& key);
    virtual void deviceConnected(const std::string& name, const std::string& text);
    virtual void firmwareUpdateFinished(bool ok);

    // Console output written under the client's mutex: callbacks print from other threads.
    template <class F> void say(F&& write) { mProgress.print(std::forward<F>(write)); }

    // The bar's count (0 without a bar), for tests.
    unsigned long progressCount() const { return mProgress.count(); }

    // Creates the engine (the library's engine unless replaced; tests replace it). The client
    // owns what it returns.
    using EngineFactory = std::function<Vermila::SyncService*()>;
    static void setEngineFactory(EngineFactory factory);

  private:
    void openProgress();
    std::atomic<bool> mDeviceConnected{false};
    FrontEnd::ConsoleProgress mProgress;
    std::unique_ptr<Vermila::SyncService> mpSyncService;
};

// The pause of the device waits, in milliseconds (a sleep unless replaced; tests replace it).
void setWendryPause(std::function<void(int milliseconds)> pause);

int do_wendry_firmware_update();
int do_wendry_device_dump();
int do_wendry_device_recovery();
int do_wendry_send_lib_metadata();
int output_to_qovelo(int logLevel);
