// The web service's settings that the Zunt watch keeps in binary data areas rather than TML
// paths: custom and sport modes, waypoints, routes, rules and apps, and the training program.
// Each handler builds its area image with the converter that owns the format and hands it to
// handleBinArea, which marks the area for writing only when the image differs from what the
// watch holds. Nothing here talks to the watch; ZuntBinaryAreas::saveBinarySettings writes the
// marked areas afterwards.
//
// settings: the tree handed to the settings save, with the raw area list at
// "tml.BinaryDataAreas" and the web-service data ("custom_modes", "sport_modes", "waypoints",
// "routes", "rules", "userdevicerules", "tml.Plans"). areas: a copy of the area list that
// handleBinArea marks.
//
// Everything runs on the calling thread.
#pragma once

#include "Device/Kestiva/Zunt/ZuntWatchLink.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstdint>
#include <string>

class NspEndDevice;

namespace Zunt
{

// What the image builders need of the device besides the link.
struct ZuntServiceContext {
    ZuntWatchLink& link;
    // The device whose option block steers the custom-mode and rule conversions; may be null.
    NspEndDevice* device = nullptr;
    // The watch takes route points with altitude (the graph form).
    bool altiGraphRoutePoints = false;
};

class ZuntServiceData
{
  public:
    // Saves an image that differs from the watch's content as "<Name>.bin" in the data
    // directory and marks the first entry of that name in `areas`; an image the watch holds
    // already (checksums compared without regard to case) leaves the entry alone. Throws the
    // tree's bad-path error when `areas` has no list or the entry has no "Checksum".
    static void handleBinArea(ZuntWatchLink& link, boost::property_tree::ptree& areas,
                              const std::string& name, const std::uint8_t* data, std::uint64_t length);

    static bool handleQVServiceCustomModes(ZuntServiceContext& context,
                                           const boost::property_tree::ptree& settings,
                                           boost::property_tree::ptree& areas);
    // Always true: a route list that cannot be encoded leaves the Routes area unmarked.
    static bool handleQVServiceRoutes(ZuntServiceContext& context,
                                      const boost::property_tree::ptree& settings,
                                      boost::property_tree::ptree& areas);
    static bool handleQVServiceRules(ZuntServiceContext& context, const boost::property_tree::ptree& settings,
                                     boost::property_tree::ptree& areas);
    static bool handleQVServiceTrainingProgram(ZuntServiceContext& context,
                                               const boost::property_tree::ptree& settings,
                                               boost::property_tree::ptree& areas);
};

} // namespace Zunt
