/*
 * Runs the log commands against the current device and the application's log library. The load
 * commands wait for a device and call a loader through a member pointer. On success,
 * get_logs_from_log_storage rebuilds the "logs" subtree of the device's own tree from the
 * library's index for that serial, and log_tree_to_xml_file later reads that subtree back out.
 * Output files go through an atomic file that is committed only once the XML is complete. Console
 * text follows the shared quiet flag, though some error lines print regardless.
 */
#include "zib/LogCommands.h"

#include "zib/DeviceWait.h"
#include "zib/MemoryDump.h"
#include "zib/Options.h"

#include "Common/AtomicFile.h"
#include "Common/SafePath.h"
#include "Common/XmlRead.h"
#include "Common/debug.h"
#include "Device/EndDevice.h"
#include "Device/Kestiva/Zunt/ZuntDevice.h"
#include "Device/Logging/TML/TML.h"
#include "Main/Vermila.h"
#include "Storage/LogLibrary.h"
#include "zib/FrontEndIo.h"

#include <boost/progress.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

namespace pt = boost::property_tree;

namespace
{

// Steps 3 to 5 shared by the three load commands, once a device is there.
int runLoad(const char* text, DeviceResult (EndDevice::*load)())
{
    // A null device after the wait ends the command before anything is printed.
    std::shared_ptr<EndDevice> device = currentDevice();
    if (!device)
        return -1;
    if (!quiet) {
        std::cout << text;
        std::cout.flush();
    }
    // Calls the chosen loader, for example loadRndLogs. Stored logs are collected only after a
    // successful load, so a failed load leaves the tree's earlier "logs" in place.
    const DeviceResult r = (device.get()->*load)();
    if (r != DEVICE_RESULT_OK) {
        if (!quiet)
            std::cout << "Failed: " << EndDevice::getResultStr(r) << std::endl;
        return -1;
    }
    return get_logs_from_log_storage();
}

int loadLogs(const char* text, DeviceResult (EndDevice::*load)())
{
    // A failed wait ends the command before any device call.
    if (!waitForEndDevice(0))
        return -1;
    return runLoad(text, load);
}

} // namespace

int save_event_logs()
{
    if (!waitForEndDevice(0))
        return -1;
    // The markup watch keeps its event log in a data area of its own, read as one tree.
    if (std::dynamic_pointer_cast<ZuntDevice>(currentDevice()))
        return load_event_log(outputFile);
    return runLoad("Loading event logs...", &EndDevice::loadEventLogs);
}

int load_event_log(const std::string& file)
{
    if (!waitForEndDevice(0)) {
        if (!quiet)
            std::cout << "No end device." << std::endl;
        return -1;
    }
    if (!quiet)
        std::cout << "Reading event log from device...";
    // load_event_log can be called directly, so it repeats the type check instead of relying on
    // save_event_logs.
    const std::shared_ptr<ZuntDevice> device = std::dynamic_pointer_cast<ZuntDevice>(currentDevice());
    if (!device) {
        if (!quiet)
            std::cout << "Not supported device.";
        return -1;
    }
    const pt::ptree tree = device->loadEventLog();
    // An empty tree is the only failure signal taken from loadEventLog; this error line prints
    // even when quiet.
    if (tree.empty()) {
        std::cout << std::endl
                  << "Error: event log was empty or there was problem reading it from device." << std::endl;
        return -1;
    }
    // Shared by the file and console branches, so both produce identical XML.
    const auto settings = pt::xml_writer_make_settings<std::string>(' ', 2, "utf-8");
    if (!file.empty()) {
        if (!quiet)
            std::cout << "Saving event log to file " << file << "...";
        try {
            std::error_code ec;
            // The error_code form of absolute does not throw; when it fails, the name is used as
            // given.
            auto target = std::filesystem::absolute(file, ec);
            // Nothing replaces the target until commit succeeds; an exception from write_xml skips
            // the commit.
            Util::AtomicFile out(ec ? std::filesystem::path(file) : target);
            pt::write_xml(out.stream(), tree, settings);
            out.commit();
        } catch (const std::exception& e) {
            std::cout << std::endl << "Error: failed to write file " << file << ": " << e.what() << std::endl;
            return -1;
        }
    } else {
        // With no file name, the XML is built in memory and printed in one piece after the
        // progress text.
        std::ostringstream text;
        pt::write_xml(text, tree, settings);
        std::cout << text.str() << std::endl;
    }
    if (!quiet)
        std::cout << "Done." << std::endl;
    return 0;
}

int save_rnd_logs()
{
    return loadLogs("Loading rnd logs...", &EndDevice::loadRndLogs);
}

int save_dive_logs()
{
    return loadLogs("Loading dive logs...", &EndDevice::loadDiveLogs);
}

int get_logs_from_log_storage()
{
    std::shared_ptr<EndDevice> device = currentDevice();
    if (!device)
        return -1;
    // A reference, so the "logs" subtree built below lands in the device's own tree, where
    // log_tree_to_xml_file finds it.
    pt::ptree& tree = device->getDeviceTree();
    pt::ptree logs;
    auto* library = Vermila::LogLibrary::appInstance();
    // A missing serial becomes an empty string and is still passed to the library lookup.
    const std::string serial = device->getDeviceInfoTree().get<std::string>("serial", "");
    const pt::ptree entries = library->getDeviceLogs(serial);
    const std::filesystem::path root = library->getDataPath().string();
    const bool markupWatch = std::dynamic_pointer_cast<ZuntDevice>(device) != nullptr;
    for (const auto& child : entries) {
        // Children other than "Log" in the index are ignored.
        if (child.first != "Log")
            continue;
        // The key's presence decides: an entry whose TmlFilename is empty still does not fall back
        // to Filename.
        const std::string name = child.second.count("TmlFilename")
                                     ? child.second.get<std::string>("TmlFilename", "")
                                     : child.second.get<std::string>("Filename", "");
        pt::ptree log;
        if (markupWatch) {
            // The loader confines the name to the data directory and picks the form by
            // extension; an entry it cannot load stays in the list as an empty "log".
            try {
                if (!library->loadLog(name, log))
                    log.clear();
            } catch (const std::exception& e) {
                DBG_ERROR("get_logs_from_log_storage: %s: %s", name.c_str(), e.what());
                log.clear();
            }
            // Added even when empty, so for this device the list keeps one "log" per index entry.
            logs.add_child("log", log);
            continue;
        }
        std::filesystem::path path;
        try {
            // For other devices every failure below skips the entry, so the list can be shorter
            // than the index.
            path = Util::confinedPath(root, name);
        } catch (const std::exception& e) {
            DBG_ERROR("get_logs_from_log_storage: %s", e.what());
            if (!quiet)
                std::cout << std::endl << "Log file " << name << " not found." << std::endl;
            continue;
        }
        std::ifstream in(path);
        if (!in) {
            if (!quiet)
                std::cout << std::endl << "Log file " << name << " not found." << std::endl;
            continue;
        }
        try {
            // Leading and trailing whitespace in element text is dropped while parsing.
            Util::readXml(in, log, pt::xml_parser::trim_whitespace);
        } catch (const std::exception& e) {
            if (!quiet)
                std::cout << std::endl << "Reading xml: " << name << " resulted: " << e.what() << std::endl;
            continue;
        }
        logs.add_child("log", log);
    }
    // erase removes every existing "logs" child, so afterwards there is exactly one, holding this
    // pass's logs even when it is empty.
    tree.erase("logs");
    tree.add_child("logs", logs);
    // Returns 0 whenever a device exists; skipped entries are reported only on the console.
    return 0;
}

int save_device_logs()
{
    if (!waitForEndDevice(0))
        return -1;
    std::shared_ptr<EndDevice> device = currentDevice();
    if (!device)
        return -1;
    if (!quiet) {
        std::cout << "Loading device data...";
        std::cout.flush();
    }
    DeviceResult r;
    {
        // The bar counts 0 to 100; flashProgressCB maps the device's fractional progress onto it.
        boost::progress_display bar(100);
        device->setProgressCB(&flashProgressCB, &bar);
        // The family string selects the Kestiva path; inside it, only a ZuntDevice takes the
        // moves-only load.
        if (device->getDeviceFamily() == "Kestiva") {
            // The markup watch's whole load would also replace the settings in its tree.
            if (auto* watch = dynamic_cast<ZuntDevice*>(device.get())) {
                pt::ptree scratch;
                r = watch->loadMoves(scratch);
            } else {
                r = device->loadDevice();
            }
            // On success the bar is driven to its end, whatever the loader last reported.
            if (r == DEVICE_RESULT_OK)
                flashProgressCB(&bar, nullptr, 1.0f);
        } else {
            r = device->loadDevice();
        }
        // The bar ends with this block: no later report may reach it.
        device->setProgressCB(nullptr, nullptr);
    }
    if (r != DEVICE_RESULT_OK) {
        if (!quiet)
            std::cout << "Failed: " << EndDevice::getResultStr(r) << std::endl;
        return -1;
    }
    if (!quiet)
        std::cout << "Done." << std::endl;
    return 0;
}

int save_device_history(const std::string& file)
{
    if (!waitForEndDevice(0)) {
        if (!quiet)
            std::cout << "No end device.";
        return -1;
    }
    std::shared_ptr<EndDevice> device = currentDevice();
    if (!device)
        return -1;
    if (!quiet) {
        std::cout << "Loading history ...";
        std::cout.flush();
    }
    // The history goes into a fresh local tree, not into the device's tree.
    pt::ptree tree;
    const DeviceResult r = device->loadHistory(tree);
    if (r != DEVICE_RESULT_OK) {
        if (!quiet)
            std::cout << "Failed: " << EndDevice::getResultStr(r) << std::endl;
        return -1;
    }
    if (!quiet)
        std::cout << "Saving History to file " << file << "...";
    try {
        std::error_code ec;
        auto target = std::filesystem::absolute(file, ec);
        Util::AtomicFile out(ec ? std::filesystem::path(file) : target);
        // Tab indentation, one per level, unlike the event log's two spaces.
        pt::write_xml(out.stream(), tree, pt::xml_writer_make_settings<std::string>('\t', 1, "utf-8"));
        out.commit();
    } catch (const std::exception& e) {
        std::cout << std::endl << "Error: failed to write file " << file << ": " << e.what() << std::endl;
        return -1;
    }
    if (!quiet)
        std::cout << "Done." << std::endl;
    return 0;
}

int log_tree_to_xml_file(const pt::ptree& tree)
{
    // A "logs" child with no "log" in it returns 0 without writing anything.
    const auto logs = tree.get_child_optional("logs");
    if (!logs) {
        if (!quiet) {
            std::cout << "No logs available.";
            std::cout.flush();
        }
        return 1;
    }
    if (logs->count("log") == 0) {
        if (!quiet)
            std::cout << "No logs to save." << std::endl;
        return 0;
    }
    // Files go to the application data directory; outputFile plays no part here.
    const boost::filesystem::path directory = Vermila::getDataDirectory();
    if (!quiet) {
        std::cout << "Saving to directory " << FrontEnd::quotedPath(directory.string()) << "...";
        std::cout.flush();
    }
    Logging::TML writer;
    if (!writer.saveLogs(tree, directory))
        DBG_ERROR("log_tree_to_xml_file: not every log was written to %s", directory.string().c_str());
    return 0;
}

int convert_log(const std::string& file)
{
    std::filesystem::path path(file);
    // The throwing form of absolute is used here; on failure the path stays as given.
    try {
        path = std::filesystem::absolute(path);
    } catch (const std::exception&) {
        path = std::filesystem::path(file);
    }
    // The test is exact and case-sensitive, so "trip.BIN" is refused.
    if (path.extension().string() != ".bin") {
        if (!quiet)
            std::cout << "Failed: Not supported source file extension" << std::endl;
        return -1;
    }
    // deviceModel and swVersion come from the shared options and select the decoding options
    // below.
    if (deviceModel.empty()) {
        if (!quiet)
            std::cout << "Failed: Device model missing (model-parameter)" << std::endl;
        return -1;
    }
    if (swVersion.empty()) {
        if (!quiet)
            std::cout << "Failed: SW version missing (swversion-parameter)" << std::endl;
        return -1;
    }
    auto* library = Vermila::LogLibrary::appInstance();
    pt::ptree options;
    bool haveOptions = false;
    try {
        // An exception from the library counts as no options: it is logged, and the user sees the
        // same failure line.
        haveOptions = library->readLogOptions(deviceModel, swVersion, options);
    } catch (const std::exception& e) {
        DBG_ERROR("convert_log: %s", e.what());
    }
    if (!haveOptions) {
        if (!quiet)
            std::cout << "Failed to get options for model/swVersion " << deviceModel << "//" << swVersion
                      << std::endl;
        return -1;
    }
    if (!quiet)
        std::cout << "Reading file: " << file << " ... ";
    pt::ptree log;
    bool read = false;
    try {
        // An exception while decoding is treated as a failed read.
        read = library->readBinaryLogFile(options, boost::filesystem::path(path.string()), log, true);
    } catch (const std::exception& e) {
        DBG_ERROR("convert_log: %s", e.what());
    }
    if (!read) {
        if (!quiet)
            std::cout << "Failed to read file: " << file << std::endl;
        return -1;
    }
    // fakeDeviceSerial, when set, takes precedence over any serial found in the file name.
    std::string serial = fakeDeviceSerial;
    const std::filesystem::path dir = path.parent_path();
    std::string name = path.stem().string();
    // "binlog_<serial>-<time>": the serial of the name, or the given one in its place.
    static const std::string kPrefix = "binlog_";
    // Example: "binlog_ABC-1234" with no fake serial gives name "ABC-1234", serial "ABC" and
    // output "ABC-1234-0.tml"; with fake serial "XYZ" the output is "XYZ-1234-0.tml". A stem
    // without the prefix, such as "trip", gives "trip-0.tml".
    if (name.compare(0, kPrefix.size(), kPrefix) == 0) {
        name.erase(0, kPrefix.size());
        const std::size_t dash = name.find('-');
        if (dash != std::string::npos) {
            if (!serial.empty())
                name = serial + name.substr(dash);
            else
                serial = name.substr(0, dash);
        }
    }
    name += "-0.tml";
    // outputFile replaces the derived name entirely, suffix included, while the serial worked out
    // above is still recorded.
    if (!outputFile.empty())
        name = outputFile;
    // A minimal device tree: the software version and, when known, the serial.
    pt::ptree device;
    device.put("device.version.software", swVersion);
    if (!serial.empty())
        device.put("device.serial", serial);
    if (!quiet)
        std::cout << "Writing file: " << name << " ... ";
    Logging::TML writer;
    bool written = false;
    try {
        // The TML file is written into the source file's directory.
        written = writer.saveLog(name, device, log, boost::filesystem::path(dir.string()));
    } catch (const std::exception& e) {
        DBG_ERROR("convert_log: %s", e.what());
    }
    if (!written) {
        if (!quiet)
            std::cout << "Failed to convert to tml file" << std::endl;
        return -1;
    }
    if (!quiet)
        std::cout << "Done." << std::endl;
    return 0;
}
