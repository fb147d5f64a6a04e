/*
 * Sends one move to the web service as an upload tree with a "device" node and a "logs.Log" node.
 * do_send_log chooses the source by whether `info` holds a "device" node: loadFileMove reads an
 * XML file and reshapes it through moveLogNode, while a library entry is loaded by the log library
 * with a serial from --fakeserial or the current device. When a library entry fails, its failure
 * count is raised in `info` and written back to the library index; the file form only reports the
 * failure. movelog builds the file form from the --fakemodel and --fakeserial options.
 */
#include "zib/MoveLog.h"

#include "zib/DeviceWait.h"
#include "zib/Options.h"
#include "zib/QoveloCommands.h"

#include "Common/DateTime.h"
#include "Common/SafePath.h"
#include "Common/XmlRead.h"
#include "Common/debug.h"
#include "Device/EndDevice.h"
#include "REST/QoveloService.h"
#include "Storage/LogLibrary.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>

namespace pt = boost::property_tree;

bool ignoreFailingLogs = false;

// The dotted paths reach the children of the root "tml" element. The optional results are checked
// before any copy, so a document lacking either node comes back unchanged, for example one whose
// root is not "tml".
pt::ptree moveLogNode(const pt::ptree& document)
{
    const auto header = document.get_child_optional("tml.DeviceLog.Header");
    const auto samples = document.get_child_optional("tml.DeviceLog.Samples");
    if (!header || !samples)
        return document;
    pt::ptree log;
    // The source "Header" is renamed to lower-case "header"; "Samples" keeps its name.
    log.put_child("header", *header);
    log.put_child("Samples", *samples);
    // "Apps" and "R-R" are copied only when present, so a log without them gets no empty nodes.
    if (const auto apps = document.get_child_optional("tml.DeviceLog.Apps"))
        log.put_child("Apps", *apps);
    if (const auto rr = document.get_child_optional("tml.DeviceLog.R-R"))
        log.put_child("R-R", *rr);
    return log;
}

namespace
{

// The file form: the document of the file under "logs.Log", the given device under "device".
bool loadFileMove(const std::string& file, const pt::ptree& info, pt::ptree& upload)
{
    auto* library = Vermila::LogLibrary::appInstance();
    // The default base is the library's data directory; only a name taken from `info` is resolved
    // against it.
    std::filesystem::path path(library->getDataPath().string());
    try {
        if (file.empty()) {
            // A "TmlFilename" key wins whenever it is present, even with an empty value;
            // "Filename" is read only when that key is absent.
            const std::string name = info.count("TmlFilename") ? info.get<std::string>("TmlFilename", "")
                                                               : info.get<std::string>("Filename", "");
            path = Util::confinedPath(path, name);
        } else {
            // An explicit file is used as given, not placed under the data directory.
            path = file;
        }
    } catch (const std::exception&) {
        DBG_ERROR("Reading of log %s failed.", path.string().c_str());
        return false;
    }
    std::error_code error;
    std::ifstream in;
    // The error_code form keeps is_directory from throwing. A directory is never opened, so it
    // fails the is_open check below.
    if (!std::filesystem::is_directory(path, error))
        in.open(path, std::ios::binary);
    if (!in.is_open() || !in) {
        DBG_ERROR("Reading of log %s failed.", path.string().c_str());
        return false;
    }
    // get_child throws without a "device" node; do_send_log calls this only when that node exists.
    upload.put_child("device", info.get_child("device"));
    pt::ptree document;
    try {
        Util::readXml(in, document, pt::xml_parser::trim_whitespace);
    } catch (const std::exception& e) {
        DBG_ERROR("Reading of log %s failed.", path.string().c_str());
        DBG_ERROR("do_send_log: %s", e.what());
        return false;
    }
    // The upload is complete only after this line; on earlier failures the caller discards the
    // partly filled tree by returning -1.
    upload.put_child("logs.Log", moveLogNode(document));
    return true;
}

} // namespace

int do_send_log(const std::string& file, pt::ptree& info, Vivoda::QoveloService& service)
{
    auto* library = Vermila::LogLibrary::appInstance();
    pt::ptree upload;
    // Taken once: it supplies the serial when --fakeserial is empty and the summary for the
    // failure record at the end.
    const std::shared_ptr<EndDevice> device = currentDevice();
    if (info.get_child_optional("device")) {
        if (!loadFileMove(file, info, upload))
            return -1;
    } else {
        const std::string logTime = info.get<std::string>("LogTime", "");
        std::string serial = fakeDeviceSerial;
        if (serial.empty()) {
            if (!device) {
                DBG_ERROR("do_send_log: no serial number: no --fakeserial and no current device");
                return -1;
            }
            serial = device->getSerialNumber();
        }
        upload.put_child("device", library->getDeviceInfoForLog(serial, logTime));
        // A --movelog name overrides the entry's own "Filename".
        const std::string fileName = !movexml.empty() ? movexml : info.get<std::string>("Filename", "");
        pt::ptree log;
        if (!library->loadLog(fileName, log)) {
            DBG_ERROR("Reading of log %s failed.", fileName.c_str());
            return -1;
        }
        upload.put_child("logs.Log", log);
    }

    const std::string logTime = info.get<std::string>("LogTime", "");
    // Progress is printed only for the library form; the file form prints only the result.
    if (file.empty() && !quiet)
        std::cout << "Syncing move " << logTime << "..." << std::flush;
    const Vivoda::ServiceCode code = service.syncDeviceMoves(upload, nullptr, false);
    if (code == Vivoda::ServiceOk) {
        if (!quiet)
            std::cout << "Done." << std::endl;
        return 0;
    }
    if (!quiet)
        std::cout << "Failed syncing move: error code " << code << std::endl;
    // The file form keeps no failure record and ends here.
    if (!file.empty() || info.get_child_optional("device"))
        return -1;

    // An entry with no "QVSyncFailures" counts its first failure as 1, a stored 2 becomes 3.
    const int failures = info.get<int>("QVSyncFailures", 0) + 1;
    info.put("QVSyncFailures", failures);
    if (!ignoreFailingLogs) {
        if (!quiet)
            std::cout << "Move " << logTime << " has failed " << failures
                      << " times in Qovelo sync. Use --ignore-failing to ignore it permanently." << std::endl;
    } else {
        if (!quiet)
            std::cout << "Ignoring move " << logTime << " permanently." << std::endl;
        // Second resolution: the milliseconds always read "000".
        info.put("QVSyncIgnoreTime",
                 Util::TimeToString(boost::posix_time::second_clock::local_time(), false) + ".000");
    }
    // The entry is found by the serial of the device summary; without a current device the
    // summary the upload was built for names the same serial.
    const pt::ptree summary = device ? device->getDeviceInfoTree() : upload.get_child("device");
    // The failure is written back even without --ignore-failing, so the count persists between
    // runs.
    if (!library->updateDeviceLogInfo(summary, info, true))
        DBG_ERROR("do_send_log: the failure of move %s could not be stored", logTime.c_str());
    return -1;
}

int movelog()
{
    const auto service = createQoveloService();
    if (!quiet)
        std::cout << "Sending move from log: " << movexml << std::endl;
    // Both fake options are required, and movexml becomes `file`. With an empty --movelog the name
    // is looked up in `info`, which holds neither file key.
    if (!fakeDeviceModel.empty() && !fakeDeviceSerial.empty()) {
        pt::ptree info;
        info.put("device.model", fakeDeviceModel);
        info.put("device.serial", fakeDeviceSerial);
        return do_send_log(movexml, info, *service);
    }
    std::cerr << "Error: provide device serial and modelto initiate move transfer." << std::endl;
    return -1;
}
