// The front end's adapter to the mobile device service (platform/mobile): it waits for the
// service to report a connected device, calls the service and prints the outcome. The command
// routines below reach it through the global deviceService, which nothing in the program sets;
// without it every command and hook fails (-1 or false) and calls nothing.
//
// Threading: the commands run on the main thread. The service's notifications arrive on its own
// threads: the connection flag is atomic, the progress bar is guarded by its own mutex.
#pragma once

#include "zib/ConsoleProgress.h"

#include "SyncService/MobileService.h"
#include "platform/mobile/MobileDeviceService.h"

#include <atomic>
#include <functional>
#include <string>

class DeviceService : public Mobile::ServiceListener
{
  public:
    // Registers itself as the service's listener; `service` must outlive the object.
    explicit DeviceService(Mobile::MobileDeviceService& service);
    ~DeviceService() override;
    DeviceService(const DeviceService&) = delete;
    DeviceService& operator=(const DeviceService&) = delete;

    bool isDeviceConnected() const { return mDeviceConnected.load(); }

    bool sync();
    bool load();
    bool load_sportModes();
    bool save_sportModes();
    bool updateFirmwareFromQV(bool flag, const std::string& firmware);
    // Connects the peripheral `deviceId` (an empty id: a scan; the text becomes
    // "non-existing-device-name") and waits up to seconds + 1 seconds for it (0: for ever).
    // -1 only when the service refuses to start.
    int connectPeripheral(std::string& deviceId, int seconds);
    // TML text, or the path of a file holding it; 0 or -1.
    int setTmlData(const std::string& data);

    virtual std::string latestFirmware();
    virtual bool isFirmwareUpdateAvailable(const std::string& firmware);
    virtual bool fetchSgeeFiles(std::string& gpsFile, std::string& glonassFile);
    virtual Vermila::MobileService::SyncResultCode writeSgeeFiles(const std::string& gpsFile,
                                                                  const std::string& glonassFile);

    // Notifications of the service (its threads).
    void deviceConnectionChanged(bool connected) override;
    void firmwareUpdateProgress(int percent) override;

    // Waits (printing "Waiting for device..." unless quiet) until a device is connected.
    void waitForDevice();

    const FrontEnd::ConsoleProgress& progress() const { return mpProgressDisplay; }

  private:
    std::atomic<bool> mDeviceConnected{false};
    Mobile::MobileDeviceService* mpService;
    FrontEnd::ConsoleProgress mpProgressDisplay;
};

// The front end's device service; null unless installDeviceService set one.
extern DeviceService* deviceService;
// Sets deviceService and wires it into the boot-loader command's peripheral link and the screen
// test's TML delivery; null removes all three.
void installDeviceService(DeviceService* service);
// The pause of the waits, in milliseconds (a sleep unless replaced; tests replace it).
void setDeviceServicePause(std::function<void(int milliseconds)> pause);

int do_mobileapp_sync();
int do_mobileapp_load();
int do_mobileapp_load_sportModes();
int do_mobileapp_save_sportModes();
int is_firmware_update_available();
int do_mobileapp_firmware_update();
int is_new_sgee_available();
int do_update_sgee();
// Never returns while a service is installed; -1 at once without one.
int do_tds_loop();
