// The maker's mobile device service: a component outside this program that syncs a device,
// loads its moves and sport modes, updates its firmware and satellite data, writes TML data and
// connects a Bluetooth LE peripheral. The front end reaches it through this interface only.
//
// No implementation ships with the program: nothing creates a service, and the front end's
// commands fail without one. Tests use FakeMobileDeviceService.h.
//
// Results: `code` is an HTTP-style status (200 success, 401 not authorised, 403 missing
// credentials, 404 device not connected, 408 device lost, 500 error, 503 service not available;
// a service may return others), `step` the transfer step the operation ended in (0..11, see
// the sync library's transfer steps), `message` a text for the user (may be empty).
//
// Threading: every operation is called on the front end's main thread and blocks until it is
// done. The service calls its listener on threads of its own, at any time between setListener
// and setListener(nullptr); the listener must tolerate that and outlive its registration.
#pragma once

#include <map>
#include <string>

namespace Mobile
{

struct OperationResult {
    int step = 7; // not started
    int code = 200;
    std::string message;
};

// What the service reports by itself.
class ServiceListener
{
  public:
    virtual ~ServiceListener() = default;
    // A device connected (true) or went away (false).
    virtual void deviceConnectionChanged(bool connected) = 0;
    // 0 to 100 during a firmware update.
    virtual void firmwareUpdateProgress(int percent) = 0;
};

class MobileDeviceService
{
  public:
    virtual ~MobileDeviceService() = default;

    // The listener (may be null: none); replaces the previous one.
    virtual void setListener(ServiceListener* listener) = 0;

    // Full sync of the connected device; `options` empty.
    virtual OperationResult runDeviceSync(const std::string& options) = 0;
    // Writes TML data (a document's text) to `target` ("" the connected device); fills `answer`
    // with a text for the user. True when written.
    virtual bool writeTmlData(const std::string& data, std::string& answer, const std::string& target) = 0;
    // Starts connecting the BLE peripheral with this id, or a scan for the id
    // "non-existing-device-name"; may rewrite the id. True when started.
    virtual bool connectBlePeripheral(std::string& deviceId, int flags) = 0;
    // Firmware update of the connected device to `firmware`; the status.
    virtual int runFirmwareUpdate(bool flag, const std::string& firmware, const std::string& options) = 0;
    // Loads the moves; fills `files` with log time -> JSON file path.
    virtual OperationResult loadMovesToJson(std::map<std::string, std::string>& files,
                                            const std::string& options) = 0;
    // Reads the sport modes into a JSON file and fills its path.
    virtual OperationResult loadSportModes(std::string& jsonFile, const std::string& options) = 0;
    // Writes the sport modes to the device.
    virtual OperationResult saveSportModes(const std::string& options) = 0;

    // The firmware to compare with and to install (a version or an address; may be empty).
    virtual std::string latestFirmware() = 0;
    // True when a firmware newer than the one named is available.
    virtual bool isFirmwareUpdateAvailable(const std::string& firmware) = 0;
    // Obtains new GPS and GLONASS prediction files; true when new ones came, their paths filled.
    virtual bool fetchSgeeFiles(std::string& gpsFile, std::string& glonassFile) = 0;
    // Writes the two files to the connected device; the status.
    virtual int writeSgeeFiles(const std::string& gpsFile, const std::string& glonassFile) = 0;
};

} // namespace Mobile
