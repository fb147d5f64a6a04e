/*
 * Moves property trees between the current device and XML files: settings, plans, OstrelDevice
 * waypoints and ZuntDevice POIs. Each command reads its input (file or device) first, then touches
 * the device or output file, and stops at the first failure. Device calls go through guarded, so a
 * thrown std::exception becomes DEVICE_RESULT_ERROR; readToFile carries the shared device-to-file
 * path. Files are read by Util::readXml and written by FrontEnd::writeText. create_pois builds a
 * test file and feeds it through write_pois.
 */
#include "zib/SettingsCommands.h"

#include "zib/DeviceWait.h"
#include "zib/FrontEndIo.h"
#include "zib/Options.h"

#include "Common/DateTime.h"
#include "Common/Exceptions.h"
#include "Common/UnitConv.h"
#include "Common/XmlRead.h"
#include "Common/debug.h"
#include "Common/version.h"
#include "Device/EndDevice.h"
#include "Device/Kestiva/Ostrel/OstrelDevice.h"
#include "Device/Kestiva/Zunt/ZuntDevice.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <cmath>
#include <filesystem>
#include <iostream>
#include <numbers>
#include <sstream>

namespace pt = boost::property_tree;

namespace
{

// The first test POI's latitude and longitude, in radians, and the step between two POIs.
constexpr double kFirstPoiRadians = 1.0519223320146716;
constexpr double kPoiStepRadians = 2.55e-14;

// Settings paths that hold secrets: never written to a file or the console.
constexpr const char* kSecretSettingPaths[] = {"tml.DeviceSettings.Personal.QoveloCredentials.UserKey"};

// Prints regardless of quiet; the result is named by EndDevice::getResultStr.
void printDeviceError(DeviceResult result)
{
    std::cout << std::endl << "Error: " << EndDevice::getResultStr(result) << std::endl;
}

void noEndDevice()
{
    if (!quiet)
        std::cout << "No end device." << std::flush;
}

void say(const std::string& text)
{
    if (!quiet)
        std::cout << text << std::flush;
}

void done()
{
    if (!quiet)
        std::cout << "Done." << std::endl;
}

std::string xmlText(const pt::ptree& tree)
{
    std::ostringstream out;
    // One tab per nesting level, with the encoding name "utf-8" in the declaration.
    pt::write_xml(out, tree, pt::xml_writer_make_settings<std::string>('\t', 1, "utf-8"));
    return out.str();
}

// Writes the tree as XML into `file` (through a temporary file and a rename).
bool writeXmlFile(const std::string& file, const pt::ptree& tree)
{
    std::string error;
    if (FrontEnd::writeText(file, xmlText(tree), &error))
        return true;
    // Printed regardless of quiet, like the read error below.
    std::cout << std::endl << "Error: cannot write " << file << ": " << error << std::endl;
    return false;
}

// Reads `file` with the reader's `flags`; false (and a message) for a missing, unreadable,
// malformed or too deeply nested file.
bool readXmlFile(const std::string& file, pt::ptree& tree, int flags = 0)
{
    try {
        // Throws on any failure; the catch turns that into false plus a message.
        Util::readXml(file, tree, flags);
        return true;
    } catch (const std::exception& e) {
        std::cout << std::endl << "Error: cannot read " << file << ": " << e.what() << std::endl;
        return false;
    }
}

// A device operation that throws (a tree it cannot take, a device that cannot go on) fails like
// one that returns an error.
template <class F> DeviceResult guarded(const char* what, F operation)
{
    try {
        return operation();
    } catch (const std::exception& e) {
        // Only std::exception is caught; its text goes to the debug log, not the console.
        DBG_ERROR("%s: %s", what, e.what());
        return DEVICE_RESULT_ERROR;
    }
}

std::shared_ptr<EndDevice> waitForAnyDevice()
{
    // Null when the wait fails or the device is gone by the time of the lookup.
    return waitForEndDevice(0) ? currentDevice() : nullptr;
}

void dropSecrets(pt::ptree& tree)
{
    for (const char* path : kSecretSettingPaths) {
        const std::string p(path);
        // Splits at the last dot into a parent path and a key, e.g. "a.b.Key" gives parent "a.b"
        // and key "Key". A missing parent leaves the tree unchanged; erase removes every child
        // with that key.
        const auto dot = p.rfind('.');
        if (auto parent = tree.get_child_optional(p.substr(0, dot)))
            parent->erase(p.substr(dot + 1));
    }
}

// Reads a tree from the device with `load` and stores it in `file`: read-pois and read-plans.
template <class Load>
int readToFile(const std::string& file, const char* reading, const char* saving, Load load)
{
    // The device comes first, so no file is touched when none is connected. The file is written
    // only after load returns DEVICE_RESULT_OK.
    const std::shared_ptr<EndDevice> device = waitForAnyDevice();
    if (!device) {
        noEndDevice();
        return -1;
    }
    say(reading);
    pt::ptree tree;
    const DeviceResult result = guarded("load", [&] { return load(*device, tree); });
    if (result != DEVICE_RESULT_OK) {
        printDeviceError(result);
        return -1;
    }
    done();
    say(std::string(saving) + file + "...");
    if (!writeXmlFile(file, tree))
        return -1;
    done();
    return 0;
}

} // namespace

bool waypointInDegrees(double latitude, double longitude)
{
    return std::fabs(latitude) > std::numbers::pi || std::fabs(longitude) > std::numbers::pi;
}

int save_waypoints(const std::string& file)
{
    const std::shared_ptr<EndDevice> device = waitForAnyDevice();
    if (!device) {
        noEndDevice();
        return -1;
    }
    // Family check after the wait; a device of the family that is not an OstrelDevice is refused
    // with "Not supported.".
    if (!requireDeviceFamily("Kestiva", "save_waypoints"))
        return -1;
    auto* ostrel = dynamic_cast<OstrelDevice*>(device.get());
    if (!ostrel) {
        say("Not supported.");
        return -1;
    }
    say("Loading waypoints from device...");
    pt::ptree tree;
    try {
        // The loaded tree is nested under a "waypoints" root, the same root load_waypoints looks
        // for.
        tree.add_child("waypoints", ostrel->loadWaypoints());
    } catch (const std::exception&) { // DeviceException: the count cannot be read
        if (!quiet)
            std::cout << "Failed." << std::endl;
        return -1;
    }
    done();
    say("Saving waypoints to file " + file + "...");
    if (!writeXmlFile(file, tree))
        return -1;
    done();
    return 0;
}

int load_waypoints(const std::string& file)
{
    say("Loading waypoints from " + file + "...");
    pt::ptree tree;
    if (!readXmlFile(file, tree))
        return -1;
    auto waypoints = tree.get_child_optional("waypoints");
    if (!waypoints) {
        if (!quiet)
            std::cout << "Error. xml does not have waypoints" << std::endl;
        return -1;
    }
    try {
        // Only "waypoint" children are checked; others go to the device unchanged. A missing or
        // non-numeric latitude throws ptree_error and ends the command before any device wait.
        for (auto& [key, waypoint] : *waypoints) {
            if (key != "waypoint")
                continue;
            const double latitude = waypoint.get<double>("latitude");
            const auto longitude = waypoint.get_optional<double>("longitude");
            // Decided per waypoint from both values, a missing longitude counting as 0. Example:
            // latitude 0.5 with longitude 10.0 has 10.0 > pi, so both values are rewritten, the
            // 0.5 included.
            if (waypointInDegrees(latitude, longitude.value_or(0.0))) {
                // Rewritten in place in the tree, so saveWaypoints receives the converted values.
                waypoint.put("latitude", Unit::Convert(Unit::RADIAN, Unit::DEGREE, latitude));
                if (longitude)
                    waypoint.put("longitude", Unit::Convert(Unit::RADIAN, Unit::DEGREE, *longitude));
            }
        }
    } catch (const pt::ptree_error& e) {
        std::cout << std::endl << "Error: invalid waypoint in " << file << ": " << e.what() << std::endl;
        return -1;
    }
    done();

    // The device is waited for only after the file parsed, so a bad file fails without any wait.
    if (!waitForEndDevice(0))
        return -1;
    if (!requireDeviceFamily("Kestiva", "load_waypoints"))
        return -1;
    const std::shared_ptr<EndDevice> device = currentDevice();
    // A null device also lands in the error branch, since dynamic_cast of a null pointer yields
    // null.
    auto* ostrel = dynamic_cast<OstrelDevice*>(device.get());
    if (!ostrel) {
        if (!quiet)
            std::cout << std::endl << "Invalid device or no waypoints to save." << std::endl;
        return -1;
    }
    say("Saving waypoints to device...");
    if (guarded("saveWaypoints", [&] { return ostrel->saveWaypoints(*waypoints); }) != DEVICE_RESULT_OK) {
        if (!quiet)
            std::cout << "Failed." << std::endl;
        return -1;
    }
    done();
    return 0;
}

int read_pois(const std::string& file)
{
    return readToFile(file, "Reading POIs from device...", "Saving POIs to file ",
                      [](EndDevice& device, pt::ptree& tree) {
                          auto* zunt = dynamic_cast<ZuntDevice*>(&device);
                          // Any other device class reports DEVICE_RESULT_NOT_SUPPORTED through
                          // printDeviceError.
                          return zunt ? zunt->loadPois(tree) : DEVICE_RESULT_NOT_SUPPORTED;
                      });
}

int write_pois(const std::string& file)
{
    say("Loading POIs from " + file + "...");
    pt::ptree tree;
    // Whitespace is trimmed on reading. Only the presence of tml.WayPoints is checked before the
    // tree is sent.
    if (!readXmlFile(file, tree, pt::xml_parser::trim_whitespace))
        return -1;
    if (!tree.get_child_optional("tml.WayPoints")) {
        if (!quiet)
            std::cout << "Error. xml does not have POIs" << std::endl;
        return -1;
    }
    done();
    const std::shared_ptr<EndDevice> device = waitForAnyDevice();
    if (!device) {
        noEndDevice();
        return -1;
    }
    say("Writing POIs to device...");
    auto* zunt = dynamic_cast<ZuntDevice*>(device.get());
    const DeviceResult result =
        zunt ? guarded("savePois", [&] { return zunt->savePois(tree); }) : DEVICE_RESULT_NOT_SUPPORTED;
    if (result != DEVICE_RESULT_OK) {
        printDeviceError(result);
        return -1;
    }
    done();
    return 0;
}

pt::ptree makeTestPois(unsigned count, unsigned type)
{
    pt::ptree tree;
    // put_child returns the inserted child, so the push_backs below go into tml.WayPoints itself.
    pt::ptree& list = tree.put_child("tml.WayPoints", pt::ptree());
    double coordinate = kFirstPoiRadians;
    // POI i sits at kFirstPoiRadians + (i - 1) * kPoiStepRadians for both latitude and longitude.
    // A count of 0 yields an empty WayPoints element that is still written and sent.
    for (unsigned i = 1; i <= count; ++i) {
        // Read once per POI, so the timestamps of a long run can differ by a second.
        const auto now = boost::posix_time::second_clock::local_time();
        pt::ptree poi;
        poi.put("Name", "zib " + std::to_string(i));
        poi.put("RouteName", "");
        // Whole seconds: the milliseconds are always ".000".
        poi.put("Timestamp", Util::TimeToString(now, false) + ".000");
        poi.put("RouteIndex", 0);
        poi.put("Type", type);
        poi.put("SubType", 0);
        poi.put("TypeIndex", 0);
        poi.put("Flags", 1);
        // Radians, as the watch's POI encoder takes them.
        poi.put("Location.Latitude", coordinate);
        poi.put("Location.Longitude", coordinate);
        poi.put("Altitude", 120);
        // push_back keeps the order and allows the repeated WayPoint key.
        list.push_back({"WayPoint", poi});
        coordinate += kPoiStepRadians;
    }
    return tree;
}

int create_pois(unsigned count, unsigned type)
{
    // Relative name in the current directory, e.g. count 5 gives "5_POIS.xml".
    const std::string file = std::to_string(count) + "_POIS.xml";
    if (!writeXmlFile(file, makeTestPois(count, type)))
        return -1;
    const int result = write_pois(file);
    std::error_code ec;
    // Removed whatever write_pois returned; a removal error is ignored.
    std::filesystem::remove(file, ec);
    return result;
}

int read_settings(const std::string& file)
{
    const std::shared_ptr<EndDevice> device = waitForAnyDevice();
    if (!device) {
        noEndDevice();
        return -1;
    }
    if (!quiet)
        std::cout << "Reading settings from device..." << std::endl;
    pt::ptree tree;
    const DeviceResult result = guarded("loadSettings", [&] { return device->loadSettings(tree); });
    if (result != DEVICE_RESULT_OK) {
        printDeviceError(result);
        return -1;
    }
    // Namespace attributes are added only when the tree has a tml root.
    if (auto tml = tree.get_child_optional("tml")) {
        tml->put("<xmlattr>.xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance");
        tml->put("<xmlattr>.xmlns:xsd", "http://www.w3.org/2001/XMLSchema");
        tml->put("<xmlattr>.xmlns", Vermila::kTmlNamespace);
    }
    // Secrets are stripped before either output, file or console.
    dropSecrets(tree);
    if (!file.empty()) {
        say("Saving settings to file " + file + "...");
        if (!writeXmlFile(file, tree))
            return -1;
    } else {
        // With no file given, the XML goes to standard output even in quiet mode.
        std::cout << xmlText(tree);
    }
    done();
    return 0;
}

int write_settings(const std::string& file, const std::string& eraseNode)
{
    say("Loading settings from " + file + "...");
    pt::ptree tree;
    if (!readXmlFile(file, tree))
        return -1;
    // Any one of the three roots is accepted, and the tree is sent as read.
    if (!tree.get_child_optional("settings") && !tree.get_child_optional("tml.DeviceSettings") &&
        !tree.get_child_optional("tml.Plans")) {
        if (!quiet)
            std::cout << "Error. xml does not have settings" << std::endl;
        return -1;
    }
    done();
    // Example: "settings" is a direct child and is erased. "tml.DeviceSettings.Units" is no direct
    // key, so erase finds nothing and clear() empties that element.
    if (!eraseNode.empty() && tree.get_child_optional(eraseNode)) {
        if (!quiet)
            std::cout << "Removing setting: " << eraseNode << std::endl;
        // A top-level name goes; a deeper path stays as an empty element.
        tree.erase(eraseNode);
        if (auto node = tree.get_child_optional(eraseNode))
            node->clear();
    }
    if (!waitForEndDevice(0))
        return -1;
    const std::shared_ptr<EndDevice> device = currentDevice();
    // Returns -1 without a message when the device is gone after the wait.
    if (!device)
        return -1;
    say("Writing settings to device...");
    const DeviceResult result = guarded("saveSettings", [&] { return device->saveSettings(tree); });
    if (result != DEVICE_RESULT_OK) {
        printDeviceError(result);
        return -1;
    }
    done();
    return 0;
}

int read_plans(const std::string& file)
{
    return readToFile(file, "Reading plans from device...", "Saving plans to file ",
                      [](EndDevice& device, pt::ptree& tree) { return device.loadPlans(tree); });
}

int write_plans(const std::string& file)
{
    say("Loading plans from " + file + "...");
    pt::ptree tree;
    // Plans get no root check: any readable XML is handed to savePlans.
    if (!readXmlFile(file, tree))
        return -1;
    done();
    if (!waitForEndDevice(0))
        return -1;
    const std::shared_ptr<EndDevice> device = currentDevice();
    if (!device)
        return -1;
    say("Writing plans to device...");
    const DeviceResult result = guarded("savePlans", [&] { return device->savePlans(tree); });
    if (result != DEVICE_RESULT_OK) {
        printDeviceError(result);
        return -1;
    }
    done();
    return 0;
}
