// The firmware check, download and store that every service implementation shares.
#include "REST/WebService.h"

#include <charconv>
#include <memory>

#include <boost/property_tree/ptree.hpp>

#include "Common/debug.h"
#include "REST/FirmwareVersion.h"
#include "Storage/LogLibrary.h"

namespace pt = boost::property_tree;

namespace Vivoda
{

// Prints the three fields in decimal, joined by dots and without padding; for example, major 1,
// minor 2 and build 300 give "1.2.300".
std::string FirmwareVersion::text() const
{
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build);
}

// Needs exactly three dot-separated groups of 1 to 5 ASCII digits, with the first two at most 255
// and the last at most 65535. A sign, a space, an empty group, an extra dot or trailing text
// fails. For example, "2.10.1034" gives {2, 10, 1034}, "2.10" fails at the second find, and
// "256.0.0" fails the limit.
std::optional<FirmwareVersion> parseFirmwareVersion(std::string_view text)
{
    std::uint32_t parts[3] = {0, 0, 0};
    const std::uint32_t limits[3] = {255, 255, 65535};
    for (int i = 0; i < 3; ++i) {
        const std::size_t dot = i < 2 ? text.find('.') : text.size();
        // At most five digits per group, so the largest value is 99999 and from_chars cannot
        // overflow the uint32 part.
        if (dot == std::string_view::npos || dot == 0 || dot > 5)
            return std::nullopt;
        const std::string_view digits = text.substr(0, dot);
        for (char c : digits)
            if (c < '0' || c > '9')
                return std::nullopt;
        // Only digits reach this call, so the whole group converts.
        std::from_chars(digits.data(), digits.data() + digits.size(), parts[i]);
        if (parts[i] > limits[i])
            return std::nullopt;
        // Drops the group together with its dot; after the third group the text is left empty.
        text.remove_prefix(i < 2 ? dot + 1 : dot);
    }
    // The limits checked above make these narrowing casts lossless.
    return FirmwareVersion{static_cast<std::uint8_t>(parts[0]), static_cast<std::uint8_t>(parts[1]),
                           static_cast<std::uint16_t>(parts[2])};
}

namespace
{

// An empty text is 0.0.0; anything else must parse.
std::optional<FirmwareVersion> versionOrZero(const std::string& text)
{
    if (text.empty())
        return FirmwareVersion{};
    return parseFirmwareVersion(text);
}

} // namespace

bool WebService::isNewFirmwareAvailable(const pt::ptree& deviceRecord, std::string& uri, std::string& version,
                                        std::string& model, std::string& hwVersion,
                                        const std::string& maxVersion, bool force)
{
    // The mutex is recursive because downloadAndSaveNewFirmware already holds it when it calls in
    // here.
    std::lock_guard<std::recursive_mutex> lock(mJobMutex);
    if (deviceRecord.empty())
        return false;
    const std::string recordModel = deviceRecord.get<std::string>("Model", "");
    const std::string recordHardware = deviceRecord.get<std::string>("HwVersion", "");
    if (recordModel.empty() || recordHardware.empty()) {
        DBG_ERROR("WebService::isNewFirmwareAvailable: Model name or HwVersion not available.");
        return false;
    }
    std::string maximum;
    // A valid, non-zero maximum is sent to the service and also sets force, so the offered version
    // is reported even when it is not newer than the device's. An invalid or 0.0.0 maximum is
    // dropped: an empty maximum is sent and force stays as given.
    if (!maxVersion.empty()) {
        const auto parsed = parseFirmwareVersion(maxVersion);
        if (parsed && !parsed->isZero()) {
            maximum = maxVersion;
            force = true;
        } else {
            DBG_ERROR("WebService::isNewFirmwareAvailable: Invalid maxfirmwareversion, ignoring value");
        }
    }
    pt::ptree answer;
    // getFirmwareVersion fills answer; its hardware.firmware keys are read below.
    const ServiceCode code = getFirmwareVersion(recordModel, recordHardware, maximum, answer);
    if (code != ServiceOk) {
        DBG_ERROR("WebService::isNewFirmwareAvailable: getFirmwareVersion failed with code %u",
                  static_cast<unsigned>(code));
        return false;
    }
    const std::string currentText = deviceRecord.get<std::string>("Descriptors.SwVersion", "");
    const std::string offeredText = answer.get<std::string>("hardware.firmware.version", "");
    // Both sides go through versionOrZero. A device with no SwVersion therefore counts as 0.0.0,
    // and any non-zero offered version beats it.
    const auto current = versionOrZero(currentText);
    const auto offered = versionOrZero(offeredText);
    if (!current || !offered) {
        DBG_ERROR("WebService::isNewFirmwareAvailable: invalid firmware version (device %s, offered %s)",
                  currentText.c_str(), offeredText.c_str());
        return false;
    }
    // Equal versions report no update unless forced. The out strings are written only past this
    // point, so they stay untouched on every false return.
    if (offered->number() <= current->number() && !force)
        return false;
    DBG_INFO("WebService::isNewFirmwareAvailable: firmware update from %u.%u.%u to %u.%u.%u is available for "
             "device %s",
             unsigned{current->major}, unsigned{current->minor}, unsigned{current->build},
             unsigned{offered->major}, unsigned{offered->minor}, unsigned{offered->build},
             deviceRecord.get<std::string>("Serial", "").c_str());
    // A missing uri gives an empty string, yet the result is still true.
    uri = answer.get<std::string>("hardware.firmware.uri", "");
    // The service's text is handed on as received, not re-formatted through text().
    version = offeredText;
    model = recordModel;
    hwVersion = recordHardware;
    return true;
}

bool WebService::isNewFirmwareAvailable(const std::string& serial, std::string& uri, std::string& version,
                                        std::string& model, std::string& hwVersion,
                                        const std::string& maxVersion, bool force)
{
    // The overload returns false when the library gives back an empty record.
    const pt::ptree record = Vermila::LogLibrary::appInstance()->getDeviceData(serial);
    return isNewFirmwareAvailable(record, uri, version, model, hwVersion, maxVersion, force);
}

// Same as the full form, but the digest and size details are thrown away.
ServiceCode WebService::fetchFirmware(std::string uri, std::uint8_t** data, std::uint32_t* size)
{
    FetchedFirmware fetched;
    return fetchFirmware(std::move(uri), data, size, fetched);
}

ServiceCode WebService::fetchFirmware(std::string uri, std::uint8_t** data, std::uint32_t* size,
                                      FetchedFirmware& fetched)
{
    std::lock_guard<std::recursive_mutex> lock(mJobMutex);
    // A uri containing neither "http" nor ".zip" is treated as an identifier. The service's
    // firmware record resolves it to the binary address, the SHA-256 and the size. Otherwise
    // fetched's sha256 and recordSize are left as they were.
    if (uri.find("http") == std::string::npos && uri.find(".zip") == std::string::npos) {
        pt::ptree record;
        const ServiceCode code = getFirmwareInfo(record, uri);
        if (code != ServiceOk) {
            DBG_ERROR("WebService::fetchFirmware: getFirmwareInfo failed with code %u",
                      static_cast<unsigned>(code));
            return code;
        }
        uri = record.get<std::string>("firmware.binaryUri", "");
        fetched.sha256 = record.get<std::string>("firmware.sha256", "");
        fetched.recordSize = record.get<std::uint64_t>("firmware.size", 0);
    }
    // binaryUri is recorded even when the download then fails.
    fetched.binaryUri = uri;
    // On success downloadAndSaveNewFirmware takes ownership of *data as a new[] array.
    const ServiceCode code = downloadFirmware(uri, data, size);
    if (code != ServiceOk)
        DBG_ERROR("WebService::fetchFirmware: downloadFirmware failed with code %u",
                  static_cast<unsigned>(code));
    return code;
}

// Runs in order: check for an update, skip if that version is already stored, download, require a
// digest, then save. Every failure only logs and returns.
void WebService::downloadAndSaveNewFirmware(const std::string& serial, const std::string& maxVersion,
                                            bool force)
{
    std::lock_guard<std::recursive_mutex> lock(mJobMutex);
    auto* library = Vermila::LogLibrary::appInstance();
    std::string uri, version, model, hardware;
    if (!isNewFirmwareAvailable(library->getDeviceData(serial), uri, version, model, hardware, maxVersion,
                                force))
        return;
    const std::string base = getServerUrl();
    pt::ptree stored;
    // A true lookup means this model, hardware and version is already stored under this server
    // base, so nothing is downloaded.
    if (library->getFirmwareInfo(base, model, hardware, version, stored))
        return;

    std::uint8_t* raw = nullptr;
    std::uint32_t size = 0;
    FetchedFirmware fetched;
    const ServiceCode code = fetchFirmware(uri, &raw, &size, fetched);
    // Ownership is taken at once, so every return below frees the image.
    const std::unique_ptr<std::uint8_t[]> image(raw);
    if (code != ServiceOk || !image || size == 0) {
        DBG_ERROR("WebService::downloadAndSaveNewFirmware: failed to download firmware (uri %s, code %u)",
                  uri.c_str(), static_cast<unsigned>(code));
        return;
    }
    // Firmware runs on the device: only an image the service vouched for by its digest is kept.
    if (fetched.sha256.empty()) {
        DBG_ERROR(
            "WebService::downloadAndSaveNewFirmware: no SHA-256 known for the image (uri %s); not saved",
            uri.c_str());
        return;
    }
    // The service's declared size wins. When it gave 0, the downloaded size is expected instead;
    // for example, recordSize 0 with 40960 bytes downloaded expects 40960.
    const Vermila::LogLibrary::FirmwareDigest expected{fetched.recordSize ? fetched.recordSize : size,
                                                       fetched.sha256};
    if (!library->saveFirmware(base, model, hardware, version, image.get(), size, fetched.binaryUri,
                               expected))
        DBG_ERROR("WebService::downloadAndSaveNewFirmware: failed to save firmware.");
}

} // namespace Vivoda
