/*
 * Runs the front end's device commands over the sync engine. Most do_ functions build a Wendry on
 * the stack, and its constructor creates and initialises the engine with the object as its client.
 * They poll until a callback sets the atomic connected flag, then run one blocking engine
 * operation and map true to 0 and false to -1. Engine callbacks print through say and drive
 * mProgress. The recovery callback calls back into the engine. Both the engine factory and the
 * wait's pause are file-level hooks that tests can replace.
 */
#include "zib/Wendry.h"

#include "zib/Options.h"
#include "zib/QoveloCommands.h"

#include "Common/Exceptions.h"
#include "Common/debug.h"
#include "Common/version.h"
#include "Main/Vermila.h"

#include <chrono>
#include <iostream>
#include <thread>

namespace
{

// Empty unless setEngineFactory was called; the constructor then creates the library's engine from
// the Vermila data, config and tmp directories.
Wendry::EngineFactory s_engineFactory;
// While empty, waits really sleep; a test can install a function that returns at once, so polling
// loops run without delay.
std::function<void(int)> s_wendryPause;

void wendryPause(int milliseconds)
{
    if (s_wendryPause)
        s_wendryPause(milliseconds);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Polls every 100 ms with no timeout, so it returns only once deviceConnected or
// startFirmwareUpdateNow has set the flag; until then the calling command blocks.
void waitForWendryDevice(const Wendry& client)
{
    while (!client.isDeviceConnected())
        wendryPause(100);
}

} // namespace

// Read only in the constructor, so it affects clients created after the call; the client deletes
// what the factory returns.
void Wendry::setEngineFactory(EngineFactory factory)
{
    s_engineFactory = std::move(factory);
}

void setWendryPause(std::function<void(int milliseconds)> pause)
{
    s_wendryPause = std::move(pause);
}

Wendry::Wendry()
{
    if (s_engineFactory)
        mpSyncService.reset(s_engineFactory());
    else
        mpSyncService.reset(Vermila::SyncService::create(
            Vermila::getDataDirectory(), Vermila::getConfigDirectory(), Vermila::getTmpDirectory()));
    // A null engine from the factory and a failed init both throw, so a Wendry never exists
    // without a working engine; when the constructor throws, the unique_ptr member still deletes
    // the engine.
    if (!mpSyncService ||
        !mpSyncService->init(this, applicationKey(), selectedServiceType(), selectedServiceUrl()))
        throw VermilaException("Failed to initialize SyncService");
    say([] {
        if (!quiet)
            std::cout << "ISyncClient initialized" << std::endl;
    });
}

// The release() after the delete only stops the unique_ptr from deleting the engine a second time.
Wendry::~Wendry()
{
    // The engine's threads call back into this object, and through it into the engine, until
    // the engine's destructor has ended them: the pointer stays valid meanwhile (reset() would
    // clear it first).
    delete mpSyncService.get();
    (void)mpSyncService.release();
}

void Wendry::openProgress()
{
    mProgress.open();
}

// Returns false without touching the bar when no device is connected; otherwise the bar is opened
// first so firmwareUpdateProgress callbacks during the blocking call can advance it.
bool Wendry::updateFirmwareFromQV()
{
    say([] { std::cout << "Updating firmware with SyncService..." << std::endl; });
    if (!isDeviceConnected())
        return false;
    openProgress();
    const bool ok = mpSyncService->updateFirmware(true) == Vermila::SyncResultOk;
    say([ok] { std::cout << (ok ? "Done." : "Failed.") << std::endl; });
    return ok;
}

// The bar is opened even when the connection check then fails; the dump file name is fixed and
// only SyncResultOk counts as success.
bool Wendry::dump()
{
    say([] { std::cout << "Taking device dump with SyncService..." << std::endl; });
    openProgress();
    if (!isDeviceConnected())
        return false;
    const bool ok = mpSyncService->takeDeviceDump("dumpster.bin", true) == Vermila::SyncResultOk;
    say([ok] { std::cout << (ok ? "Done." : "Failed.") << std::endl; });
    return ok;
}

bool Wendry::deviceRecovery()
{
    say([] { std::cout << "Device recovery with SyncService..." << std::endl; });
    if (!isDeviceConnected())
        return false;
    const bool ok = mpSyncService->deviceRecoveryCheck() == Vermila::SyncResultOk;
    say([ok] { std::cout << (ok ? "Done." : "Failed.") << std::endl; });
    return ok;
}

// Neither waits for nor checks the connection flag, and the engine's sendLogs result is used
// directly as a bool rather than compared with SyncResultOk.
bool Wendry::sendLogs()
{
    say([] {
        if (!quiet)
            std::cout << "Sending device logs to  Qovelo..." << std::flush;
    });
    const bool ok = mpSyncService->sendLogs(nullptr);
    say([ok] {
        if (!quiet)
            std::cout << (ok ? "Done." : "Failed.") << std::endl;
    });
    return ok;
}

bool Wendry::sync()
{
    if (!isDeviceConnected())
        return false;
    say([] {
        if (!quiet)
            std::cout << "Syncing device with Qovelo..." << std::flush;
    });
    const bool ok = mpSyncService->syncDevice() == Vermila::SyncResultOk;
    say([ok] {
        if (!quiet)
            std::cout << (ok ? "Done." : "Failed.") << std::endl;
    });
    return ok;
}

void Wendry::setLogLevel(int level)
{
    Vermila::setDebugLevel(level);
}

std::string Wendry::getAppName()
{
    return "zib";
}

std::string Wendry::getAppVersion()
{
    return Vermila::getVersionString();
}

// The serial is ignored: every device gets the same userEmail and userKey, and the answer is
// always true.
bool Wendry::getUser(std::string& email, std::string& key, const std::string&)
{
    email = userEmail;
    key = userKey;
    return true;
}

bool Wendry::getUserEmail(std::string& email)
{
    email = userEmail;
    return true;
}

bool Wendry::getUserKey(std::string& key)
{
    key = userKey;
    return true;
}

// Setting the connected flag here releases waitForWendryDevice even without a deviceConnected
// callback; a failure to start the update is only logged, not reported to the command.
void Wendry::startFirmwareUpdateNow(const std::string&, const std::string&)
{
    say([] {
        if (!quiet)
            std::cout << "Device not OK, starting forced firmware update." << std::endl;
    });
    mDeviceConnected = true;
    openProgress();
    if (!mpSyncService->startUpdateFirmware(true))
        DBG_ERROR("Wendry: the forced firmware update could not be started");
}

void Wendry::deviceConnectingSoon(const std::string&) {}

// Forwards to the virtual two-argument overload, so a subclass that overrides it sees every
// connection; serial, firmware and list are dropped.
void Wendry::deviceConnected(const std::string& name, const std::string&, const std::string&,
                             const std::vector<std::string>&)
{
    deviceConnected(name, std::string());
}

void Wendry::deviceConnected(const std::string& name, const std::string&)
{
    say([&name] {
        if (!quiet)
            std::cout << "Device connected: " << name << std::endl;
    });
    mDeviceConnected = true;
}

void Wendry::deviceDisconnected(const std::string&) {}

void Wendry::firmwareUpdateProgress(int percent)
{
    mProgress.advanceTo(percent);
}

// Quiet skips even the leading newline. Codes 5 to 8 have their own line, 0 prints only the
// newline and any other code the generic line; for example 6 prints a blank line, then "failed to
// start updating the device".
void Wendry::firmwareUpdateFinished(int code)
{
    if (quiet)
        return;
    say([code] {
        std::cout << std::endl;
        switch (code) {
        case 0:
            break;
        case 5:
            std::cout << "SyncService: failed to contact server" << std::endl;
            break;
        case 6:
            std::cout << "SyncService: failed to start updating the device" << std::endl;
            break;
        case 7:
            std::cout << "SyncService: failed to finish device update" << std::endl;
            break;
        case 8:
            std::cout << "SyncService: failed to restore settings" << std::endl;
            break;
        default:
            std::cout << "SyncService: error occured" << std::endl;
            break;
        }
    });
}

void Wendry::firmwareUpdateFinished(bool) {}

void Wendry::transferStepProgress(int) {}

// Both a zero status and SyncResultOk print OK; any other status prints its number.
void Wendry::transferStepCompleted(TransferSteps step, Vermila::SyncResultCode status, int)
{
    if (quiet)
        return;
    const std::string name = Vermila::SyncService::transferStepToStr(step);
    say([&name, status] {
        std::cout << "Step: " << name << " status: ";
        if (status == 0 || status == Vermila::SyncResultOk)
            std::cout << "OK" << std::endl;
        else
            std::cout << "Failed with code: " << static_cast<int>(status) << std::endl;
    });
}

void Wendry::pendingMoveSendingProgress() {}

void Wendry::pendingMoveSendingFinished(Vermila::SyncResultCode, int) {}

void Wendry::notifySettingsChangedInServer() {}

// RESET and FORCED_FIRMWARE_NO_RESTORE only rerun the check; FORCED_FIRMWARE updates the firmware
// with a fresh bar before rechecking; any other step is only printed.
void Wendry::deviceRecoveryStep(const std::string&, RecoverySteps step)
{
    if (!quiet) {
        const std::string name = Vermila::SyncService::recoveryStepToStr(step);
        say([&name] { std::cout << "Recovery step: " << name << std::endl; });
    }
    // The nested checks run on this (the engine's) thread; each may report the
    // next step.
    switch (step) {
    case RESET:
    case FORCED_FIRMWARE_NO_RESTORE:
        mpSyncService->deviceRecoveryCheck();
        break;
    case FORCED_FIRMWARE:
        openProgress();
        mpSyncService->updateFirmware(true);
        mpSyncService->deviceRecoveryCheck();
        break;
    default:
        break;
    }
}

int do_wendry_firmware_update()
{
    Wendry client;
    waitForWendryDevice(client);
    return client.updateFirmwareFromQV() ? 0 : -1;
}

int do_wendry_device_dump()
{
    Wendry client;
    waitForWendryDevice(client);
    return client.dump() ? 0 : -1;
}

int do_wendry_device_recovery()
{
    Wendry client;
    waitForWendryDevice(client);
    return client.deviceRecovery() ? 0 : -1;
}

// Unlike the other commands it does not wait for the device; sendLogs runs straight after the
// engine is initialised.
int do_wendry_send_lib_metadata()
{
    Wendry client;
    client.say([] {
        if (!quiet)
            std::cout << "wait for device to connect..." << std::endl
                      << std::flush << "Starting to send the log..." << std::endl
                      << std::flush;
    });
    return client.sendLogs() ? 0 : -1;
}

// Returns -1 before any engine is created when the Qovelo data check fails; the log level is set
// before the wait, so the whole wait and sync log at that level.
int output_to_qovelo(int logLevel)
{
    if (!check_qovelo_data())
        return -1;
    Wendry client;
    client.setLogLevel(logLevel);
    client.say([] {
        if (!quiet)
            std::cout << "Waiting for device..." << std::endl << std::flush;
    });
    waitForWendryDevice(client);
    client.say([] {
        if (!quiet)
            std::cout << "Starting sync..." << std::endl << std::flush;
    });
    return client.sync() ? 0 : -1;
}
