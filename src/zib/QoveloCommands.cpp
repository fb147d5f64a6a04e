/*
 * Connects the front end to the Qovelo web service. It turns the server options into a service
 * object, syncs a device's settings and waypoints, and checks for and loads newer firmware.
 * createQoveloService is the only place here that makes services: it uses the test factory when
 * one is set and applies the user credentials and URL override to any service it gets. Both
 * commands first wait for an end device, build a request tree from the device's info and call the
 * service. Each returns 0 or -1 and prints progress on standard output unless quiet. Downloaded
 * firmware passes an origin check on its address and a size and digest check on its bytes before
 * load_firmware_from_buffer sees it.
 */
#include "zib/QoveloCommands.h"

#include "zib/DeviceWait.h"
#include "zib/FirmwareCommands.h"
#include "zib/Options.h"
#include "zib/ProgramInfo.h"

#include "Common/FileUtil.h"
#include "Common/debug.h"
#include "Device/EndDevice.h"
#include "Device/Kestiva/Zunt/ZuntDevice.h"
#include "Main/Vermila.h"
#include "REST/QoveloService.h"
#include "REST/WebService.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <optional>

namespace pt = boost::property_tree;

// selectedServiceType ignores this value whenever qvServerUrl is non-empty, so it only matters
// when no explicit server URL is given.
Qovelo::ServiceType qvServer = Qovelo::partner;

namespace
{

// Empty until setQoveloServiceFactory stores a function; createQoveloService tests it to choose
// between the factory and constructing QoveloService directly.
QoveloServiceFactory s_serviceFactory;

// Compared in this order; "cloudconnectivity" has no name here.
struct ServerName {
    const char* name;
    Qovelo::ServiceType type;
};
// parse_qv_server matches these names exactly and case-sensitively, so "Partner" or "PROD" is
// refused.
constexpr ServerName kServerNames[] = {
    {"partner", Qovelo::partner},       {"nightly", Qovelo::nightly},     {"testing", Qovelo::testing},
    {"production", Qovelo::production}, {"exttest", Qovelo::exttest},     {"dev", Qovelo::dev},
    {"preprod", Qovelo::preprod},       {"fieldtest", Qovelo::fieldtest}, {"localhost", Qovelo::localhost},
};

// Printed after a ServiceNotAuthorized code, both by the settings sync and by the firmware check.
constexpr const char* kAccessHint = "You need to go to qovelo and allow access from this software.";

// Scheme and authority of an absolute URL in lower case ("https://host:port"), and its host.
struct Origin {
    std::string scheme;
    std::string host;
    std::string authority;
};

std::optional<Origin> originOf(const std::string& url)
{
    const auto colon = url.find("://");
    if (colon == std::string::npos || colon == 0)
        return std::nullopt;
    Origin origin;
    origin.scheme = url.substr(0, colon);
    const auto start = colon + 3;
    // The authority ends at the first path, query or fragment character, or at the end of the text
    // when there is none.
    const auto end = url.find_first_of("/?#", start);
    origin.authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (origin.authority.empty() || origin.authority.find('@') != std::string::npos)
        return std::nullopt;
    // Scheme and authority are lower-cased so that the origin comparisons in acceptFirmwareAddress
    // ignore case.
    for (std::string* part : {&origin.scheme, &origin.authority})
        std::transform(part->begin(), part->end(), part->begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    origin.host = origin.authority;
    // A bracketed IPv6 literal is kept up to and including its closing bracket, because the colons
    // inside it are no port separator. For example, "[::1]:8080" gives "[::1]". Any other host is
    // cut at its first colon.
    if (!origin.host.empty() && origin.host.front() == '[')
        origin.host = origin.host.substr(0, origin.host.find(']') + 1);
    else
        origin.host = origin.host.substr(0, origin.host.find(':'));
    return origin;
}

bool isLoopback(const std::string& host)
{
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// The firmware image must come from the service's own host, over https unless that host is this
// machine. `uri` is a path below the base URL or an absolute URL.
bool acceptFirmwareAddress(const std::string& baseUrl, const std::string& uri)
{
    const auto base = originOf(baseUrl);
    if (!base) {
        DBG_ERROR("load_firmware_from_qv: no usable service address; the image is not fetched");
        return false;
    }
    // A relative uri must start with '/', so "fw.bin" is refused. A relative uri that passes is
    // judged by the base's own origin below.
    const bool absolute = uri.find("://") != std::string::npos;
    if (!absolute && (uri.empty() || uri.front() != '/')) {
        DBG_ERROR("load_firmware_from_qv: the image address is no path below the service; not fetched");
        return false;
    }
    const auto target = absolute ? originOf(uri) : base;
    if (!target || target->authority != base->authority || target->scheme != base->scheme) {
        DBG_ERROR("load_firmware_from_qv: the image address names another host; not fetched");
        return false;
    }
    if (target->scheme != "https" && !(target->scheme == "http" && isLoopback(target->host))) {
        DBG_ERROR("load_firmware_from_qv: the image address is not https; not fetched");
        return false;
    }
    return true;
}

// Size and SHA-256 of the image against its firmware record; a record without a digest vouches
// for nothing.
bool acceptFirmwareImage(const pt::ptree& info, const std::uint8_t* data, std::uint32_t size)
{
    // A missing size reads as 0 and skips the size check below, while a missing digest refuses the
    // image outright.
    const std::string expected = info.get<std::string>("firmware.sha256", "");
    const std::uint64_t recordSize = info.get<std::uint64_t>("firmware.size", 0);
    if (expected.empty()) {
        DBG_ERROR("load_firmware_from_qv: the firmware record gives no SHA-256; the image is not loaded");
        return false;
    }
    if (recordSize != 0 && recordSize != size) {
        DBG_ERROR("load_firmware_from_qv: image of %u bytes, the record says %llu; not loaded",
                  static_cast<unsigned>(size), static_cast<unsigned long long>(recordSize));
        return false;
    }
    // Both digest texts are lower-cased before comparing, so a record written in upper-case hex
    // still matches.
    std::string actual = Util::calcChecksum(data, size);
    std::string wanted = expected;
    for (std::string* text : {&actual, &wanted})
        std::transform(text->begin(), text->end(), text->begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (actual != wanted) {
        DBG_ERROR("load_firmware_from_qv: the image's SHA-256 differs from the record's; not loaded");
        return false;
    }
    return true;
}

} // namespace

// Scans kServerNames in order and stops at the first equal name. On no match, qvServer keeps
// whatever value it had before.
int parse_qv_server()
{
    for (const ServerName& entry : kServerNames) {
        if (qvServerType == entry.name) {
            qvServer = entry.type;
            return 0;
        }
    }
    std::cerr << "Error: invalid qvserver parameter" << std::endl;
    return -1;
}

std::string applicationKey()
{
    return Vermila::Settings::getSettings().get<std::string>("WebService.appKey", "");
}

std::string addAppkey(const std::string& url)
{
    // An empty application key still yields "url?appkey=" with nothing after the equals sign.
    return url + "?appkey=" + applicationKey();
}

std::string redactAppkey(const std::string& text)
{
    std::string out = text;
    for (const char* name : {"appkey=", "userkey="}) {
        const std::string key = name;
        std::size_t at = 0;
        while ((at = out.find(key, at)) != std::string::npos) {
            // A match counts only at the start of the text or right after '?' or '&', so
            // "myappkey=x" is left alone. Example: "a?b=1&appkey=K1&userkey=U2 x" becomes
            // "a?b=1&appkey=***&userkey=*** x".
            const bool parameter = at == 0 || out[at - 1] == '?' || out[at - 1] == '&';
            at += key.size();
            if (!parameter)
                continue;
            // The value ends at the next '&', '#', quote or whitespace, or at the end of the text.
            // An empty value still gets "***" inserted.
            const auto end = out.find_first_of("&# \t\r\n\"", at);
            out.replace(at, (end == std::string::npos ? out.size() : end) - at, "***");
            // Skips past the inserted "***" so the search resumes after it rather than inside it.
            at += 3;
        }
    }
    return out;
}

bool check_qovelo_data()
{
    // Both the e-mail address and the key must be non-empty; one alone is refused.
    if (!userEmail.empty() && !userKey.empty())
        return true;
    std::cerr << std::endl << "Error: userkey / user email missing" << std::endl << std::endl;
    return false;
}

void set_qovelo_settings(Vivoda::QoveloService& service)
{
    // Runs after the service is constructed, so a --qvurl override replaces whatever base URL the
    // type or --qvserverurl gave.
    if (!qvUrlOverride.empty())
        service.setUrl(qvUrlOverride);
    service.setUser(userEmail);
    service.setUserkey(userKey);
}

Qovelo::ServiceType selectedServiceType()
{
    return qvServerUrl.empty() ? qvServer : Qovelo::unknown;
}

std::string selectedServiceUrl()
{
    return qvServerUrl;
}

void setQoveloServiceFactory(QoveloServiceFactory factory)
{
    s_serviceFactory = std::move(factory);
}

std::unique_ptr<Vivoda::QoveloService> createQoveloService()
{
    std::unique_ptr<Vivoda::QoveloService> service;
    // The factory gets the same three arguments as the constructor. A factory returning null makes
    // this return null without applying the settings.
    if (s_serviceFactory)
        service = s_serviceFactory(applicationKey(), selectedServiceType(), selectedServiceUrl());
    else
        service = std::make_unique<Vivoda::QoveloService>(applicationKey(), selectedServiceType(),
                                                          selectedServiceUrl());
    if (service)
        set_qovelo_settings(*service);
    return service;
}

int sync_qovelo_settings(bool getOnly)
{
    // Credentials are checked before waiting for a device, so a missing key fails without touching
    // the device.
    if (!check_qovelo_data())
        return -1;
    if (!waitForEndDevice(0))
        return -1;
    const std::shared_ptr<EndDevice> device = currentDevice();
    if (!device)
        return -1;
    const auto service = createQoveloService();
    if (!quiet)
        std::cout << "Loading device data..." << std::flush;
    // The device's own tree is filled in place. Both sync calls receive this same tree, and
    // saveDevice runs on the same device afterwards.
    pt::ptree& tree = device->getDeviceTree();
    tree.put_child("device", device->getDeviceInfoTree());
    // getOnly skips reading the device's settings, because the full settings come from the service
    // instead.
    if (getOnly) {
        if (!quiet)
            std::cout << " skipping because we are getting full settings from Qovelo." << std::endl;
        // For a ZuntDevice, the tree gets an empty "tml" skeleton with DeviceSettings and
        // WayPoints, keeping only the device's own BinaryDataAreas. If loadSettings fails, the
        // areas are left out and the sync still goes ahead.
        if (dynamic_cast<ZuntDevice*>(device.get())) {
            pt::ptree& tml = tree.put_child("tml", pt::ptree());
            tml.put_child("DeviceSettings", pt::ptree());
            tml.put_child("WayPoints", pt::ptree());
            pt::ptree settings;
            if (device->loadSettings(settings) == DEVICE_RESULT_OK) {
                if (const auto areas = settings.get_child_optional("tml.BinaryDataAreas"))
                    tml.put_child("BinaryDataAreas", *areas);
            }
        }
    } else {
        const DeviceResult result = device->loadSettings(tree);
        if (result != DEVICE_RESULT_OK) {
            if (!quiet)
                std::cout << "Failed: " << EndDevice::getResultStr(result) << std::endl;
            return -1;
        }
        if (!quiet)
            std::cout << "Done." << std::endl;
    }
    if (!quiet)
        std::cout << "Syncing settings with qovelo..." << std::flush;
    Vivoda::ServiceCode code = service->syncDeviceSettings(tree, getOnly);
    if (code != Vivoda::ServiceOk) {
        if (!quiet) {
            std::cout << "Failed: error code " << code << std::endl;
            if (code == Vivoda::ServiceNotAuthorized)
                std::cout << kAccessHint << std::endl;
        }
        return -1;
    }
    if (!quiet)
        std::cout << "Done." << std::endl << "Syncing waypoints with qovelo..." << std::flush;
    // Runs only after the settings sync succeeded. Any failure from here on returns -1 without
    // saving the device.
    code = service->syncDeviceWaypoints(tree, true, true);
    if (code != Vivoda::ServiceOk) {
        if (!quiet)
            std::cout << "Failed: error code " << code << std::endl;
        return -1;
    }
    if (!quiet)
        std::cout << "Done." << std::endl << "Saving device data..." << std::flush;
    // Saving comes last, so the device is written only when both syncs succeeded.
    const DeviceResult saved = device->saveDevice();
    if (saved != DEVICE_RESULT_OK) {
        if (!quiet)
            std::cout << "Failed: " << EndDevice::getResultStr(saved) << std::endl;
        return -1;
    }
    if (!quiet)
        std::cout << "Done." << std::endl << std::endl;
    return 0;
}

int load_firmware_from_qv()
{
    if (!waitForEndDevice(0))
        return -1;
    const std::shared_ptr<EndDevice> device = currentDevice();
    if (!device)
        return -1;
    // Set before any check, so the global stays "tfi" even when this command returns early.
    firmwareType = "tfi";
    const auto service = createQoveloService();
    if (!quiet)
        std::cout << std::endl << "Checking firmware from Qovelo..." << std::flush;
    pt::ptree request;
    request.put_child("device", device->getDeviceInfoTree());
    pt::ptree answer;
    Vivoda::ServiceCode code;
    // An exception from building the request becomes ServiceInvalidData, so it takes the same
    // failure path and message as a service error.
    try {
        code = service->getFirmwareVersion(answer, "", request);
    } catch (const std::exception& e) {
        // A device summary without model or hardware version cannot be asked for.
        DBG_ERROR("load_firmware_from_qv: %s", e.what());
        code = Vivoda::ServiceInvalidData;
    }
    if (code != Vivoda::ServiceOk) {
        if (!quiet) {
            std::cout << "Failed with code " << code << std::endl;
            if (code == Vivoda::ServiceNotAuthorized)
                std::cout << kAccessHint << std::endl;
        }
        return -1;
    }
    if (!quiet)
        std::cout << "Done." << std::endl;

    // The device's version is narrowed into ProgramVersion's fields. For example, 2, 5 and 1031
    // become 2.5.1031. Major or minor parts above 255 and build parts above 65535 wrap.
    int major = 0, minor = 0, build = 0;
    device->getSoftwareVersion(&major, &minor, &build);
    ProgramVersion current;
    current.major = static_cast<std::uint8_t>(major);
    current.minor = static_cast<std::uint8_t>(minor);
    current.build = static_cast<std::uint16_t>(build);
    const std::string latestText = answer.get<std::string>("hardware.firmware.version", "");
    ProgramVersion latest;
    // A missing or malformed "hardware.firmware.version" makes parseVersion throw, which ends the
    // command with -1 and a message on standard error.
    try {
        latest = parseVersion(latestText);
    } catch (const std::exception& e) {
        std::cerr << "Error: the service named no valid firmware version" << std::endl;
        DBG_ERROR("load_firmware_from_qv: firmware version refused: %s", e.what());
        return -1;
    }

    // Only a strictly newer version is fetched; an equal or older one falls through to the report
    // at the end.
    if (latest > current) {
        if (!quiet)
            std::cout << "Downloading info for firmware v" << latestText << " from qovelo..." << std::flush;
        pt::ptree info;
        code = service->getFirmwareInfo(info, answer.get<std::string>("hardware.firmware.uri", ""));
        if (code != Vivoda::ServiceOk) {
            if (!quiet)
                std::cout << "Failed with code " << code << std::endl;
            return -1;
        }
        if (!quiet)
            std::cout << "Done." << std::endl << "Downloading firmware image..." << std::flush;
        const std::string binaryUri = info.get<std::string>("firmware.binaryUri", "");
        // The address is checked before any download, against the service's current URL, which
        // already reflects any --qvurl override.
        if (!acceptFirmwareAddress(service->getUrl(), binaryUri)) {
            if (!quiet)
                std::cout << "Failed." << std::endl;
            // This error line prints even with quiet set, as does the one after the image check.
            std::cout << "Error: firmware did not download correctly" << std::endl;
            return -1;
        }
        std::uint8_t* raw = nullptr;
        std::uint32_t size = 0;
        code = service->downloadFile(binaryUri, &raw, &size);
        // The buffer is adopted right after the call, so it is released with delete[] on every
        // return below, including download failures.
        const std::unique_ptr<std::uint8_t[]> data(raw);
        if (code != Vivoda::ServiceOk) {
            if (!quiet)
                std::cout << "Failed with code " << code << std::endl;
            return -1;
        }
        if (!quiet)
            std::cout << "Done." << std::endl;
        // An empty or null image is refused before its size and digest are compared with the
        // record.
        if (size == 0 || !data || !acceptFirmwareImage(info, data.get(), size)) {
            std::cout << "Error: firmware did not download correctly" << std::endl;
            return -1;
        }
        // The image is copied into a vector, and the command's result is the loader's result.
        return load_firmware_from_buffer(std::vector<std::uint8_t>(data.get(), data.get() + size));
    }
    // Printed even when quiet. The 8-bit parts are widened so they print as numbers rather than
    // characters, while build is already 16-bit.
    std::cout << "Latest version on qovelo is v" << latestText << ", you have v" << unsigned{current.major}
              << "." << unsigned{current.minor} << "." << current.build << "." << std::endl;
    return 0;
}
