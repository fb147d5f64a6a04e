/*
 * Adapts the mobile device service to the front end's commands. A DeviceService registers itself
 * as the service's listener and keeps the connection flag that the service's notifications set.
 * Each command method first polls that flag through waitForDevice, then makes one blocking service
 * call and prints the outcome unless quiet. The free command routines reach the object through
 * deviceService and return -1 when none is installed. installDeviceService also hands lambdas that
 * capture the raw pointer to the boot-loader link and the screen test, so the object must outlive
 * them until installDeviceService(nullptr) removes them.
 */
#include "zib/DeviceService.h"

#include "zib/BootloaderMode.h"
#include "zib/Options.h"
#include "zib/ScreenTest.h"

#include "Common/debug.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <thread>

namespace MS = Vermila::MobileService;

// Non-owning pointer, set and cleared only through installDeviceService.
DeviceService* deviceService = nullptr;

namespace
{

// The id passed to the service for a scan. connectPeripheral never counts a connection as found
// while deviceId holds this text, so a scan runs until its time is up.
constexpr const char* kScanDeviceId = "non-existing-device-name";

// Empty unless setDeviceServicePause installed a replacement; while one is installed, every wait
// in this file calls it instead of sleeping.
std::function<void(int)> s_pause;

void pause(int milliseconds)
{
    if (s_pause)
        s_pause(milliseconds);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Converts the platform result by number: the step and the code are cast, not mapped, and the
// message is passed along unchanged.
MS::SyncOperationResult toResult(const Mobile::OperationResult& r)
{
    return MS::SyncOperationResult(static_cast<MS::TransferSteps>(r.step),
                                   static_cast<MS::SyncResultCode>(r.code), r.message);
}

void printSyncingLine()
{
    if (!quiet)
        std::cout << "Syncing device with Qovelo via TDS..." << std::endl << std::flush;
}

} // namespace

// Members are already initialised when the listener is registered, so a notification that arrives
// at once on a service thread finds the flag and the bar ready.
DeviceService::DeviceService(Mobile::MobileDeviceService& service) : mpService(&service)
{
    mpService->setListener(this);
}

// Unregisters first so that no notification reaches a destroyed object; the service must still be
// alive here.
DeviceService::~DeviceService()
{
    mpService->setListener(nullptr);
}

void DeviceService::deviceConnectionChanged(bool connected)
{
    mDeviceConnected.store(connected);
}

void DeviceService::firmwareUpdateProgress(int percent)
{
    // Runs on the service's thread; the bar guards itself, so no lock is taken here.
    mpProgressDisplay.advanceTo(percent);
}

void DeviceService::waitForDevice()
{
    if (!quiet)
        std::cout << "Waiting for device..." << std::endl;
    // Polls with no time-out and no cancel check, so it returns only after a connection
    // notification has set the flag.
    while (!isDeviceConnected())
        pause(100);
}

bool DeviceService::sync()
{
    waitForDevice();
    printSyncingLine();
    const MS::SyncOperationResult result = toResult(mpService->runDeviceSync(""));
    // Only SYNC_RESULT_OK counts as success; any other code prints the result's text (unless
    // quiet) and gives false.
    if (result.result == MS::SYNC_RESULT_OK) {
        if (!quiet)
            std::cout << "Done." << std::endl;
        return true;
    }
    if (!quiet)
        std::cout << result.resultString();
    return false;
}

bool DeviceService::load()
{
    waitForDevice();
    printSyncingLine();
    std::map<std::string, std::string> files;
    const MS::SyncOperationResult result = toResult(mpService->loadMovesToJson(files, ""));
    if (result.result == MS::SYNC_RESULT_OK) {
        if (!quiet) {
            std::cout << "Json files list:" << std::endl;
            // The service fills files with each log time and the JSON file written for it;
            // std::map lists them in key order.
            for (const auto& [logTime, path] : files)
                std::cout << "LogTime: " << logTime << " FilePath:" << path << std::endl;
            std::cout << "Done." << std::endl;
        }
        return true;
    }
    if (!quiet)
        std::cout << result.resultString();
    return false;
}

bool DeviceService::load_sportModes()
{
    waitForDevice();
    printSyncingLine();
    std::string jsonFile;
    const MS::SyncOperationResult result = toResult(mpService->loadSportModes(jsonFile, ""));
    if (result.result == MS::SYNC_RESULT_OK) {
        if (!quiet)
            std::cout << "Sport Modes Json file:" << jsonFile << std::endl << "Done." << std::endl;
        return true;
    }
    if (!quiet)
        std::cout << "Failed (" << result.resultString() << ")" << std::endl;
    return false;
}

bool DeviceService::save_sportModes()
{
    waitForDevice();
    if (!quiet)
        std::cout << "start write sport modes to device..." << std::endl;
    // No syncing line here; writing sport modes prints its own start message instead.
    const MS::SyncOperationResult result = toResult(mpService->saveSportModes(""));
    if (result.result == MS::SYNC_RESULT_OK) {
        if (!quiet)
            std::cout << "Done." << std::endl;
        return true;
    }
    if (!quiet)
        std::cout << "Failed (" << result.resultString() << ")" << std::endl;
    return false;
}

bool DeviceService::updateFirmwareFromQV(bool flag, const std::string& firmware)
{
    if (!quiet)
        std::cout << "Updating firmware with TuvaroDeviceService..." << std::endl;
    // This method does not wait: with no connected device it returns false at once, before the bar
    // opens.
    if (!isDeviceConnected())
        return false;
    // The bar is opened before the call because the update blocks, and its progress arrives
    // meanwhile through firmwareUpdateProgress.
    mpProgressDisplay.open();
    const int code = mpService->runFirmwareUpdate(flag, firmware, "");
    if (code == MS::SYNC_RESULT_OK) {
        if (!quiet)
            std::cout << "Done." << std::endl;
        return true;
    }
    if (!quiet)
        std::cout << "Failed." << std::endl;
    return false;
}

int DeviceService::connectPeripheral(std::string& deviceId, int seconds)
{
    if (deviceId.empty()) {
        if (!quiet) {
            if (seconds == 0)
                std::cout << "Scanning forever." << std::endl;
            else
                std::cout << "Scanning for " << seconds << " seconds." << std::endl;
        }
        deviceId = kScanDeviceId;
    } else if (!quiet) {
        std::cout << "Connecting to peripheral " << deviceId << std::endl;
    }
    // A false here is the only path to -1.
    if (!mpService->connectBlePeripheral(deviceId, 0)) {
        if (!quiet)
            std::cout << "connectPeriheral failed..." << std::flush;
        return -1;
    }
    // One pass per second. With seconds 3, passes i=0..3 each pause and i=4 returns, about 4 s in
    // all. A named device returns 0 as soon as it is connected, and a time-out also returns 0.
    // With seconds 0 there is no time-out, so a scan with 0 never returns.
    for (int i = 0;; ++i) {
        if (isDeviceConnected() && deviceId != kScanDeviceId)
            return 0;
        if (seconds != 0 && i > seconds)
            return 0;
        pause(1000);
    }
}

int DeviceService::setTmlData(const std::string& data)
{
    std::string target;
    // connectDeviceID is compared with a fixed name. For that name the text is written with the
    // name as target, without the device wait or the progress line; otherwise the target stays
    // empty.
    if (connectDeviceID == "Vermila") {
        target = "Vermila";
    } else {
        waitForDevice();
        if (!quiet)
            std::cout << "Setting TML data in device..." << std::flush;
    }
    std::string answer;
    bool written = false;
    std::error_code error;
    // A path to an existing regular file sends the file's whole content, read in binary. Anything
    // else, a missing file included, sends data itself as the TML text. The error_code keeps
    // is_regular_file from throwing.
    if (!data.empty() && std::filesystem::is_regular_file(data, error)) {
        std::ifstream in(data, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        written = mpService->writeTmlData(text, answer, target);
    } else {
        written = mpService->writeTmlData(data, answer, target);
    }
    const int result = written ? 0 : -1;
    if (!quiet)
        std::cout << answer << std::endl << (result == 0 ? "Done." : "Failed.") << std::endl;
    return result;
}

std::string DeviceService::latestFirmware()
{
    return mpService->latestFirmware();
}

bool DeviceService::isFirmwareUpdateAvailable(const std::string& firmware)
{
    return mpService->isFirmwareUpdateAvailable(firmware);
}

bool DeviceService::fetchSgeeFiles(std::string& gpsFile, std::string& glonassFile)
{
    return mpService->fetchSgeeFiles(gpsFile, glonassFile);
}

MS::SyncResultCode DeviceService::writeSgeeFiles(const std::string& gpsFile, const std::string& glonassFile)
{
    return static_cast<MS::SyncResultCode>(mpService->writeSgeeFiles(gpsFile, glonassFile));
}

// A service installs two hooks that capture the raw pointer; null clears the pointer and both
// hooks.
void installDeviceService(DeviceService* service)
{
    deviceService = service;
    if (!service) {
        setBslPeripheralLink({});
        screentestTmlService = nullptr;
        return;
    }
    setBslPeripheralLink({[service] { return service->isDeviceConnected(); },
                          [service](const std::string& deviceId, int seconds) {
                              // connectPeripheral takes a mutable id and may rewrite it to the
                              // scan id, so it gets a copy and the hook's caller keeps its own
                              // text.
                              std::string id = deviceId;
                              return service->connectPeripheral(id, seconds) == 0;
                          }});
    screentestTmlService = [service](const std::string& tml) { return service->setTmlData(tml); };
}

void setDeviceServicePause(std::function<void(int milliseconds)> pause)
{
    s_pause = std::move(pause);
}

namespace
{

// Shared by the four commands whose method takes no arguments: -1 with no service installed,
// otherwise 0 for true and -1 for false.
int commandResult(bool (DeviceService::*method)())
{
    if (!deviceService)
        return -1;
    return (deviceService->*method)() ? 0 : -1;
}

} // namespace

int do_mobileapp_sync()
{
    return commandResult(&DeviceService::sync);
}

int do_mobileapp_load()
{
    return commandResult(&DeviceService::load);
}

int do_mobileapp_load_sportModes()
{
    return commandResult(&DeviceService::load_sportModes);
}

int do_mobileapp_save_sportModes()
{
    return commandResult(&DeviceService::save_sportModes);
}

int is_firmware_update_available()
{
    if (!deviceService)
        return -1;
    deviceService->waitForDevice();
    // Asks the service whether the newest firmware it names is an update; returns 0 whichever way
    // it answers.
    const bool available = deviceService->isFirmwareUpdateAvailable(deviceService->latestFirmware());
    if (!quiet)
        std::cout << (available ? "New firmware available" : "No new firmware available") << std::endl;
    return 0;
}

int do_mobileapp_firmware_update()
{
    if (!deviceService)
        return -1;
    deviceService->waitForDevice();
    const std::string firmware = deviceService->latestFirmware();
    if (deviceService->isFirmwareUpdateAvailable(firmware) && !quiet)
        std::cout << "New firmware available" << std::endl;
    // The update runs whether or not the check above found new firmware, and the command returns 0
    // whatever the update returns.
    deviceService->updateFirmwareFromQV(false, firmware);
    return 0;
}

int is_new_sgee_available()
{
    if (!deviceService)
        return -1;
    deviceService->waitForDevice();
    std::string gps, glonass;
    // The fetch's bool alone picks the message; the file names are only printed.
    const bool available = deviceService->fetchSgeeFiles(gps, glonass);
    if (!quiet) {
        if (available)
            std::cout << "sgee and/or glonass updates available. GPSSGEE file: " << gps
                      << " GlonassSGEE file: " << glonass << std::endl;
        else
            std::cout << "No sgee and/or glonass updates available." << std::endl;
    }
    return 0;
}

int do_update_sgee()
{
    if (!deviceService)
        return -1;
    std::string gps, glonass;
    deviceService->waitForDevice();
    // Writes whatever file names the fetch left in gps and glonass.
    deviceService->fetchSgeeFiles(gps, glonass);
    if (!quiet)
        std::cout << "Writing SGEE to device";
    const MS::SyncResultCode code = deviceService->writeSgeeFiles(gps, glonass);
    std::string name;
    try {
        // SyncResultCodeString throws std::out_of_range for a code it has no name for, caught
        // below.
        name = MS::SyncResultCodeString(code).str();
    } catch (const std::out_of_range&) {
        // A status the name table does not know is shown as its number.
        name = std::to_string(static_cast<int>(code));
    }
    if (!quiet)
        std::cout << "Code: " << name << std::endl;
    return 0;
}

int do_tds_loop()
{
    if (!deviceService)
        return -1;
    // Keeps the process alive while the service's threads run; the loop has no exit.
    for (;;)
        pause(1000);
}
