/*
 * Drives Ostrel watches. Memory sizes come from the hardware major version, while the external
 * flash size is fixed. Settings, waypoints and routes are handed to the free functions of
 * Duraridev::Ostrel, through an OstrelDeviceLink wrapped around this object for each call. Hooks
 * made of lambdas let those functions call back here for waypoints and routes. A write flag
 * separates building an image in memory from sending it to the watch.
 */
#include "Device/Kestiva/Ostrel/OstrelDevice.h"

#include "Common/debug.h"
#include "Device/Kestiva/Ostrel/OstrelDeviceLink.h"
#include "Device/Kestiva/Ostrel/OstrelRoutes.h"
#include "Device/Kestiva/Ostrel/OstrelSettingsStore.h"
#include "Device/Kestiva/Ostrel/OstrelVersionRules.h"
#include "Device/Kestiva/Ostrel/OstrelWaypoints.h"
#include "Duraridev/Protocol/NspHost.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>

namespace pt = boost::property_tree;
using namespace Duraridev::Ostrel;

// The cache is not used; the device is built as without one.
EndDevice* OstrelDevice::create(void* host, DeviceInfoCache&)
{
    return create(host);
}

EndDevice* OstrelDevice::create(void* host)
{
    // The new shared_ptr takes ownership of the raw host pointer and deletes it once the last
    // owner lets it go, so the caller must not own it elsewhere.
    return new OstrelDevice(std::shared_ptr<Duraridev::NspHost>(static_cast<Duraridev::NspHost*>(host)));
}

OstrelDevice::OstrelDevice(std::shared_ptr<Duraridev::NspHost> host) : KestivaDevice(std::move(host))
{
    // The persistent-memory area runs from mPMemAreaStart to the end of the external flash.
    mPMemAreaLength = kOstrelExtFlashSize - mPMemAreaStart;
}

OstrelDevice::OstrelDevice(std::shared_ptr<Duraridev::NspHost> host, DeviceInfoCache& cache)
    : KestivaDevice(std::move(host), cache)
{
    mPMemAreaLength = kOstrelExtFlashSize - mPMemAreaStart;
}

OstrelDevice::OstrelDevice(const NspExtendedDeviceInfo& info, std::shared_ptr<Duraridev::NspHost> host)
    : KestivaDevice(info, std::move(host))
{
}

OstrelDevice::OstrelDevice() = default;

OstrelDevice::~OstrelDevice() = default;

int OstrelDevice::hardwareMajor()
{
    // Major stays 0 if the call leaves it untouched; minor and patch are thrown away.
    int major = 0, minor = 0, patch = 0;
    getHardwareVersion(&major, &minor, &patch);
    return major;
}

bool OstrelDevice::isValid()
{
    // The watch is queried only when the base check fails; a successful query then goes on to the
    // hardware check.
    if (!NspEndDevice::isValid() && !queryDevice()) {
        DBG_INFO("OstrelDevice::isValid: device is not valid and query failed.");
        return false;
    }
    int major = 0, minor = 0, patch = 0;
    getHardwareVersion(&major, &minor, &patch);
    // Only the major version decides; minor and patch appear only in the log.
    if (isValidOstrelHardware(major))
        return true;
    DBG_INFO("OstrelDevice::isValid: Hardware version %d.%d.%d is not valid for this software.", major, minor,
             patch);
    return false;
}

std::uint32_t OstrelDevice::getRamSize()
{
    return ostrelRamSize(hardwareMajor());
}

std::uint32_t OstrelDevice::getFlashSize()
{
    return ostrelFlashSize(hardwareMajor());
}

std::uint32_t OstrelDevice::getExtFlashSize()
{
    return kOstrelExtFlashSize;
}

// ---- settings ----

DeviceResult OstrelDevice::loadSettingsRecord(const SettingsLayout& layout, pt::ptree& tree)
{
    OstrelDeviceLink link(*this);
    SettingsHooks hooks;
    // A load needs only the waypoint hook; the save below adds waypoints and routes.
    hooks.loadWaypoints = [this] { return loadWaypoints(); };
    return Duraridev::Ostrel::loadSettingsRecord(link, layout, hasOption("tmlsettings"), tree, hooks);
}

DeviceResult OstrelDevice::saveSettingsRecord(const SettingsLayout& layout, const pt::ptree& tree,
                                              std::uint8_t* record, bool write)
{
    OstrelDeviceLink link(*this);
    SettingsHooks hooks;
    hooks.saveWaypoints = [this](const pt::ptree& waypoints) { return saveWaypoints(waypoints); };
    hooks.saveRoutes = [this](const pt::ptree& routes) { return saveRoutes(routes); };
    // `record` must hold layout.size bytes, because the span is built from that size.
    return Duraridev::Ostrel::saveSettingsRecord(link, layout, hasOption("tmlsettings"), tree,
                                                 std::span<std::uint8_t>(record, layout.size), write, hooks);
}

const SettingsLayout& OstrelDevice::settingsRecordLayout()
{
    return settingsLayout(SettingsSetKind::Current);
}

// A trial run that writes nothing: the settings go into a scratch record and the waypoints are
// converted, with every result thrown away. Only a false from treeToSettings or an exception
// refuses the document.
bool OstrelDevice::saveTreeConverts(const pt::ptree& tree)
{
    try {
        if (const auto settings = tree.get_child_optional("settings")) {
            const SettingsLayout& layout = settingsRecordLayout();
            std::vector<std::uint8_t> record(layout.size);
            if (!treeToSettings(layout, *settings, record))
                return false;
        }
        if (const auto waypoints = tree.get_child_optional("waypoints"))
            for (const auto& [key, child] : *waypoints) {
                // The watch's record format picks which waypoint converter has to accept each
                // child.
                if (legacyWaypointRecords())
                    legacyWaypointFromTree(child);
                else
                    waypointFromTree(child);
            }
        return true;
    } catch (const std::exception& e) {
        DBG_ERROR("%s::saveDevice: document refused, the watch is left as it was: %s", getClassName().c_str(),
                  e.what());
        return false;
    }
}

DeviceResult OstrelDevice::loadSettings(pt::ptree& tree)
{
    return loadSettingsRecord(settingsLayout(SettingsSetKind::Current), tree);
}

DeviceResult OstrelDevice::saveSettings(const pt::ptree& tree)
{
    SettingsSet block;
    // The scratch block is filled and written to the watch.
    return saveSettings(tree, block, true);
}

DeviceResult OstrelDevice::saveBinSettings(const pt::ptree& tree, SettingsSet& block)
{
    // With write false, the record is built into `block` and nothing is sent.
    return saveSettings(tree, block, false);
}

DeviceResult OstrelDevice::saveSettings(const pt::ptree& tree, SettingsSet& block, bool write)
{
    return saveSettingsRecord(settingsLayout(SettingsSetKind::Current), tree, block.bytes.data(), write);
}

// ---- waypoints ----

pt::ptree OstrelDevice::loadWaypoints()
{
    OstrelDeviceLink link(*this);
    return Duraridev::Ostrel::loadWaypoints(link, false);
}

DeviceResult OstrelDevice::saveWaypoints(const pt::ptree& waypoints)
{
    OstrelDeviceLink link(*this);
    // clearRoutes is passed in so the waypoint save can clear the route store when it needs to.
    return Duraridev::Ostrel::saveWaypoints(link, waypoints, [this] { return clearRoutes(); });
}

// ---- routes ----

std::uint32_t OstrelDevice::getRouteStoreSize()
{
    return static_cast<std::uint32_t>(kRouteStoreSize);
}

DeviceResult OstrelDevice::buildRoutes(const pt::ptree& routes, bool altiGraph, std::uint8_t* image,
                                       std::uint32_t& size, bool write)
{
    const RouteForm form = altiGraph ? RouteForm::AltiGraph : RouteForm::Plain;
    RouteImage built;
    const DeviceResult result =
        buildRouteImage(routes, form, KestivaDevice::needsWaypointMapping(getModel(), ""), built);
    if (result != DEVICE_RESULT_OK)
        return result;
    // The image is copied before the write flag is checked, so `image` must hold the whole built
    // image in either case.
    std::copy(built.bytes.begin(), built.bytes.end(), image);
    if (!write) {
        // Without a write, `size` reports the full route store and not the length that was built;
        // when writing, `size` is left untouched.
        size = static_cast<std::uint32_t>(kRouteStoreSize);
        return DEVICE_RESULT_OK;
    }
    OstrelDeviceLink link(*this);
    return writeRouteImage(link, form, built);
}

DeviceResult OstrelDevice::saveRoutes(const pt::ptree& routes)
{
    // A scratch image of the full route-store size, enough for any built image.
    std::vector<std::uint8_t> image(kRouteStoreSize);
    std::uint32_t size = 0;
    return saveRoutes(routes, image.data(), size, true);
}

DeviceResult OstrelDevice::saveRoutes(const pt::ptree& routes, std::uint8_t* image, std::uint32_t& size,
                                      bool write)
{
    return buildRoutes(routes, false, image, size, write);
}

DeviceResult OstrelDevice::saveRoutesWithAltiGraphRoutePoints(const pt::ptree& routes, std::uint8_t* image,
                                                              std::uint32_t& size, bool write)
{
    return buildRoutes(routes, true, image, size, write);
}

DeviceResult OstrelDevice::saveBinRoutes(const pt::ptree& routes, std::uint8_t* image, std::uint32_t& size)
{
    return saveRoutes(routes, image, size, false);
}

DeviceResult OstrelDevice::clearRoutes()
{
    OstrelDeviceLink link(*this);
    return clearRouteStore(link);
}
