// The Ostrel watch line on the watch platform: settings in one binary record, waypoints, routes,
// custom modes, rules, a training program and satellite data in the watch's persistent memory,
// exercise logs read from the persistent-memory log area into the log library.
//
// The data formats live beside this class (OstrelSettingsSet.h, OstrelWaypoints.h,
// OstrelRoutes.h, OstrelRules.h, OstrelTrainingProgram.h); the class runs their commands
// through OstrelDeviceLink. Firmware generations are subclasses (OstrelLegacyDevices.h) that
// override only what their firmware does differently, so every operation a generation may
// change is virtual here.
//
// Persistent-memory areas this class writes (raw write, then finalize):
//   custom modes 8192 (at most 10240 bytes), satellite data 460000 (at most 160000 bytes),
//   training program 4096 (12-byte header or the whole 3072-byte area), routes 270000,
//   rules where the device's options put them.
//
// Threading: no lock; every operation runs its commands on the calling thread.
#pragma once

#include "Device/Kestiva/KestivaDevice.h"
#include "Device/Kestiva/Ostrel/OstrelSettingsSet.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstdint>
#include <memory>
#include <string>

class OstrelDevice : public KestivaDevice
{
  public:
    static constexpr std::uint32_t kCustomModesAddress = 8192;
    static constexpr std::uint32_t kCustomModesMaxLength = 10240;
    static constexpr std::uint32_t kSgeeAddress = 460000;
    static constexpr std::uint32_t kSgeeMaxLength = 160000;
    static constexpr std::uint32_t kSgeeRetryCount = 5;
    static constexpr std::uint32_t kSgeeRetryWait = 5000;

    // The factory's creator: ignores the cache (the host-only constructor).
    static EndDevice* create(void* host, DeviceInfoCache& cache);
    static EndDevice* create(void* host);

    explicit OstrelDevice(std::shared_ptr<Duraridev::NspHost> host);
    OstrelDevice(std::shared_ptr<Duraridev::NspHost> host, DeviceInfoCache& cache);
    OstrelDevice(const NspExtendedDeviceInfo& info, std::shared_ptr<Duraridev::NspHost> host);
    // Without a host: only for building images (routes, settings) with write false.
    OstrelDevice();
    ~OstrelDevice() override;

    // Hardware 'B', 'E', 'F', 'G', 'J', 'K' or 'S'; queries the device first when it holds no
    // identity yet.
    bool isValid() override;
    std::string getClassName() override { return "OstrelDevice"; }
    std::uint32_t getRamSize() override;
    std::uint32_t getFlashSize() override;
    std::uint32_t getExtFlashSize() override;

    // Reads the 188-byte block (or the settings stream with the option "tmlsettings") and the
    // waypoints into the tree's "settings" and "waypoints" (a second load replaces them).
    DeviceResult loadSettings(boost::property_tree::ptree& tree) override;
    // saveSettings(tree, block, true) with a block of its own.
    DeviceResult saveSettings(const boost::property_tree::ptree& tree) override;
    // Fills the device tree ("device", "settings", "waypoints") and stores every new exercise
    // log in the log library as "log-<serial>-<start time>.xml" (OstrelDeviceLoadSave.cpp).
    DeviceResult loadDevice() override;
    // Erases the waypoints, then writes settings (with waypoints and routes), custom modes,
    // rules and the training program from a copy of the device tree; the first failure ends it.
    DeviceResult saveDevice() override;

    // ---- the family's operations, in their slot order ----
    // The three-argument saveSettings with write false: the caller's block holds the image.
    virtual DeviceResult saveBinSettings(const boost::property_tree::ptree& tree,
                                         Duraridev::Ostrel::SettingsSet& block);
    // Writes at most 160000 bytes at 460000 (the watch may answer "retry" 5 times, 5 s each)
    // and finalizes them. Overrides the base's one satellite-data operation.
    DeviceResult updateSgee(const std::uint8_t* data, std::size_t length) override;
    // Throws DeviceException when the waypoint count cannot be read.
    virtual boost::property_tree::ptree loadWaypoints();
    // Validates every waypoint before the watch's list is erased and rewritten.
    virtual DeviceResult saveWaypoints(const boost::property_tree::ptree& waypoints);
    virtual std::uint32_t getRouteStoreSize();
    virtual DeviceResult saveRoutes(const boost::property_tree::ptree& routes);
    // Builds the plain route image into `image` (getRouteStoreSize() bytes). Without `write`,
    // `size` becomes the store size and nothing is sent; with it the image is written.
    virtual DeviceResult saveRoutes(const boost::property_tree::ptree& routes, std::uint8_t* image,
                                    std::uint32_t& size, bool write);
    virtual DeviceResult saveRoutesWithAltiGraphRoutePoints(const boost::property_tree::ptree& routes,
                                                            std::uint8_t* image, std::uint32_t& size,
                                                            bool write);
    virtual DeviceResult saveBinRoutes(const boost::property_tree::ptree& routes, std::uint8_t* image,
                                       std::uint32_t& size);
    virtual DeviceResult clearRoutes();
    // Converts the service's custom modes and writes the image at 8192 (at most 10240 bytes).
    virtual DeviceResult saveCustomModes(const boost::property_tree::ptree& tree);
    // Fills `block` from the tree's "settings"; with `write` sends it (not with "tmlsettings":
    // DEVICE_RESULT_NOT_SUPPORTED), then the tree's "waypoints" and "routes".
    virtual DeviceResult saveSettings(const boost::property_tree::ptree& tree,
                                      Duraridev::Ostrel::SettingsSet& block, bool write);
    virtual DeviceResult saveRules(const boost::property_tree::ptree& rules);
    virtual DeviceResult saveTrainingProgram(const boost::property_tree::ptree& tree);

    // The custom-mode image step of saveCustomModes: the length check, the write at 8192 and
    // the finalize.
    DeviceResult writeCustomModeImage(const std::uint8_t* image, std::uint32_t length);

  protected:
    // The settings record this firmware keeps, and whether its waypoints are the 34-byte
    // records of firmware 1.0.
    virtual const Duraridev::Ostrel::SettingsLayout& settingsRecordLayout();
    virtual bool legacyWaypointRecords() { return false; }
    // Whether the settings and waypoints of a tree to save convert into records: checked before
    // saveDevice erases anything, so a bad document leaves the watch as it was.
    bool saveTreeConverts(const boost::property_tree::ptree& tree);
    // Settings load and save of one record layout, with this device's waypoint and route
    // operations.
    DeviceResult loadSettingsRecord(const Duraridev::Ostrel::SettingsLayout& layout,
                                    boost::property_tree::ptree& tree);
    DeviceResult saveSettingsRecord(const Duraridev::Ostrel::SettingsLayout& layout,
                                    const boost::property_tree::ptree& tree, std::uint8_t* record,
                                    bool write);
    // Both route builders; `image` must hold getRouteStoreSize() bytes.
    DeviceResult buildRoutes(const boost::property_tree::ptree& routes, bool altiGraph, std::uint8_t* image,
                             std::uint32_t& size, bool write);
    int hardwareMajor();
};
