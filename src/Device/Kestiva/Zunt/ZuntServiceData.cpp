/*
 * Builds the binary images for the watch's data areas from the web-service settings, and marks in
 * the area list those whose checksum differs from what the watch reports. Each handler gets an
 * image from the converter for its format, from ZuntPoi for waypoints, or from the training
 * program. It then hands the bytes and their length to handleBinArea. handleBinArea compares
 * checksums, writes a differing image to a file in the link's data directory, and records both
 * checksums and the file path on the matching entry. Handlers return false only when a converter
 * fails or the training program is invalid.
 */
#include "Device/Kestiva/Zunt/ZuntServiceData.h"

#include "Common/FileUtil.h"
#include "Common/debug.h"
#include "Device/Kestiva/Ostrel/BinaryAreaConverters.h"
#include "Device/Kestiva/Ostrel/OstrelRoutes.h"
#include "Device/Kestiva/Ostrel/OstrelRules.h"
#include "Device/Kestiva/Ostrel/OstrelTrainingProgram.h"
#include "Device/Kestiva/Zunt/ZuntBinaryAreas.h"
#include "Device/Kestiva/Zunt/ZuntPoi.h"
#include "Device/NspEndDevice.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/scoped_array.hpp>

#include <algorithm>

namespace Zunt
{

using boost::property_tree::ptree;

namespace
{

bool hasArea(const ptree& settings, const char* name)
{
    // An area counts as present when its entry in the settings' area list has any content.
    return !ZuntBinaryAreas::getBinaryArea(settings, name).empty();
}

// A zeroed buffer of at least one byte, so that a store size of 0 reaches the converter's own
// check.
void allocateStore(boost::scoped_array<std::uint8_t>& image, std::uint32_t size)
{
    image.reset(new std::uint8_t[std::max<std::uint32_t>(size, 1)]());
}

} // namespace

void ZuntServiceData::handleBinArea(ZuntWatchLink& link, ptree& areas, const std::string& name,
                                    const std::uint8_t* data, std::uint64_t length)
{
    // Only the first entry whose Name matches is looked at; an entry without Name compares as
    // "NoName", and a name with no entry ends the loop with nothing marked.
    for (auto& [key, entry] : areas.get_child(ZuntBinaryAreas::kAreasKey)) {
        (void)key;
        if (entry.get<std::string>("Name", "NoName") != name)
            continue;
        const std::string device = entry.get<std::string>("Checksum");
        // The server checksum covers exactly `length` bytes of `data`, so callers must pass the
        // used length rather than the store size.
        const std::string server = Util::calcChecksum(data, static_cast<unsigned long>(length));
        // The watch may report its checksum in either case; an equal image is not rewritten.
        const int compared = boost::algorithm::iequals(device, server) ? 0 : 1;
        DBG_DEBUG("Area %s reqChecksum %s vs rspChecksum %s. Compared to %d ", name.c_str(), device.c_str(),
                  server.c_str(), compared);
        if (compared == 0)
            return;
        // The entry changes only after the file is written, so a failed write leaves its
        // "Checksum" in place and the area unmarked.
        const boost::filesystem::path file = ZuntBinaryAreas::imageFileFor(link.dataDirectory(), name);
        if (!Util::writeFileFromBuffer(file, data, static_cast<unsigned long>(length))) {
            DBG_ERROR("ZuntDevice::handleBinArea Can't write binary data area to file");
            return;
        }
        entry.put("ChecksumDevice", device);
        entry.erase("Checksum");
        entry.put("ChecksumServer", server);
        entry.put("PathToFile", file.string());
        return;
    }
}

bool ZuntServiceData::handleQVServiceCustomModes(ZuntServiceContext& context, const ptree& settings,
                                                 ptree& areas)
{
    const ptree entry = ZuntBinaryAreas::getBinaryArea(settings, "CustomModes");
    if (entry.empty())
        return true;
    // The guidance option is set only when the watch also has an Apps area and a device is known.
    if (hasArea(settings, "Apps") && context.device) {
        // Put, not added: the option block holds the option once however often this runs.
        ptree options = context.device->getOptionBlock();
        options.put("custommodeconfig.guidance", true);
        context.device->setOptionBlock(options);
    }
    // The area size comes from the CustomModes entry, 0 when it has no "Size".
    Duraridev::BinaryAreaCustomModesConverter converter(context.device, entry.get<std::uint32_t>("Size", 0),
                                                        "");
    boost::scoped_array<std::uint8_t> image;
    allocateStore(image, converter.getAreaStoreSize());
    std::uint32_t length = 0;
    // On failure nothing in `areas` changes; on success the converter has set `length` to the
    // bytes used.
    if (!converter.convert(settings, image, length))
        return false;
    handleBinArea(context.link, areas, "CustomModes", image.get(), length);
    return true;
}

bool ZuntServiceData::handleQVServiceRoutes(ZuntServiceContext& context, const ptree& settings, ptree& areas)
{
    // A missing "waypoints" child yields an empty tree, which still encodes to an image with a
    // header, so the Waypoints area is compared on every call.
    const ptree waypoints = settings.get_child("waypoints", ptree());
    const std::vector<std::uint8_t> waypointImage =
        ZuntPoi::waypointsTreeToBinArray(waypoints, context.link.model(), context.link.version());
    handleBinArea(context.link, areas, "Waypoints", waypointImage.data(), waypointImage.size());

    using namespace Duraridev::Ostrel;
    const ptree routes = settings.get_child("routes", ptree());
    const RouteForm form = context.altiGraphRoutePoints ? RouteForm::AltiGraph : RouteForm::Plain;
    RouteImage image;
    try {
        // A non-OK result or a thrown encoding error leaves Routes unmarked, but the Waypoints
        // area handled above may already be marked.
        if (buildRouteImage(routes, form, context.link.needsWaypointMapping(), image) != DEVICE_RESULT_OK)
            return true;
    } catch (const std::exception& e) {
        DBG_ERROR("ZuntDevice::handleQVServiceRoutes: routes not encoded: %s", e.what());
        return true;
    }
    // The store as the watch reads it: header and routes, then the points at their offset.
    const RouteFormat& format = routeFormat(form);
    // Bytes past the last point are not sent; with a pointOffset of 100, a pointSize of 8 and 3
    // points, 124 bytes go out when the image holds more, and all of it when it holds fewer.
    const std::size_t length =
        std::min(image.bytes.size(), format.pointOffset + format.pointSize * image.pointCount);
    handleBinArea(context.link, areas, "Routes", image.bytes.data(), length);
    return true;
}

bool ZuntServiceData::handleQVServiceRules(ZuntServiceContext& context, const ptree& settings, ptree& areas)
{
    const auto rules = settings.get_child_optional("rules");
    const auto userRules = settings.get_child_optional("userdevicerules");
    // The Rules area takes precedence: when it exists and "rules" is given, "userdevicerules" is
    // ignored and the Apps area is not touched.
    if (rules && hasArea(settings, "Rules")) {
        Duraridev::Ostrel::OstrelRulesConverter converter(context.device, nullptr);
        boost::scoped_array<std::uint8_t> image;
        allocateStore(image, converter.getRuleStoreSize());
        std::uint32_t length = 0;
        if (!converter.saveRuleTreeToDevice(*rules, image, length, false))
            return false;
        handleBinArea(context.link, areas, "Rules", image.get(), length);
        return true;
    }
    if ((rules || userRules) && hasArea(settings, "Apps")) {
        // User rules are appended after the rules' own children, each under the key "rule"
        // whatever key it had.
        ptree apps = rules ? *rules : ptree();
        if (userRules)
            for (const auto& [key, rule] : *userRules) {
                (void)key;
                apps.add_child("rule", rule);
            }
        const ptree entry = ZuntBinaryAreas::getBinaryArea(settings, "Apps");
        // The area size comes from the Apps entry, 0 when it has no "Size".
        Duraridev::BinaryAreaAppsConverter converter(entry.get<std::uint32_t>("Size", 0), "");
        boost::scoped_array<std::uint8_t> image;
        allocateStore(image, converter.getAreaStoreSize());
        std::uint32_t length = 0;
        if (!converter.convert(apps, image, length))
            return false;
        handleBinArea(context.link, areas, "Apps", image.get(), length);
        return true;
    }
    return true;
}

bool ZuntServiceData::handleQVServiceTrainingProgram(ZuntServiceContext& context, const ptree& settings,
                                                     ptree& areas)
{
    OstrelTrainingProgram program(settings);
    if (!program.isValid()) {
        DBG_ERROR("ZuntDevice::handleQVServiceTrainingPrograms: invalid training program contents");
        return false;
    }
    // A program without binary data leaves the TrainingProgram area unmarked.
    if (!program.binaryData())
        return true;
    // An empty program sends only its header bytes.
    const std::uint32_t length =
        program.isEmpty() ? OstrelTrainingProgram::headerSize() : program.binaryDataSize();
    handleBinArea(context.link, areas, "TrainingProgram", program.binaryData(), length);
    return true;
}

} // namespace Zunt
