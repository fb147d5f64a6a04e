// Firmware files: images downloaded from the web service, kept in the data directory and listed
// under "Firmwares" in the index by endpoint, model, hardware and software version.
//
// An image is offered for flashing (isNewFirmwareAvailable) only after its file has been checked
// against the size and SHA-256 recorded when it was stored (which, when the service stated them,
// were checked against the download) and its header against its entry. This is the one place
// that checks a downloaded image before it is flashed.
#include "Storage/LogLibrary.h"

#include "Common/FileUtil.h"
#include "Common/debug.h"
#include "Duraridev/Protocol/NspDeviceInfo.h"
#include "Firmware/TfiReader.h"
#include "Firmware/TuvaroFirmware.h"
#include "Storage/LibraryFiles.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>

#include <fstream>
#include <vector>

namespace Vermila
{

using boost::property_tree::ptree;

namespace fs = boost::filesystem;

namespace
{

void eraseAll(std::string& text, const std::string& what)
{
    // Removes every occurrence, searching again from the start after each erase.
    for (std::size_t pos; (pos = text.find(what)) != std::string::npos;)
        text.erase(pos, what.size());
}

NspVersion readVersion(const std::string& text)
{
    const DDR::TFIVersionInternal v = DDR::TFIVersionInternal::fromString(text);
    // The build field of the parsed version becomes the patch of NspVersion, matching how
    // sameVersion compares them.
    return NspVersion(v.major, v.minor, v.build);
}

bool sameVersion(const DDR::TFIVersionInternal& a, const NspVersion& b)
{
    return a.major == b.major && a.minor == b.minor && a.build == b.patch;
}

} // namespace

std::string LogLibrary::resolveServiceFilename(std::string url) const
{
    if (url.empty())
        return url;
    // The schemes must go before the slashes: with slashes removed first, "https:" would remain
    // and the colon cut below would leave just "https".
    eraseAll(url, "https://");
    eraseAll(url, "http://");
    eraseAll(url, "/");
    const std::size_t colon = url.find(':');
    if (colon != std::string::npos && colon != 0)
        url.erase(colon);
    eraseAll(url, ":");
    return url;
}

std::string LogLibrary::resolveFirmwareFilename(std::string fileUrl) const
{
    Util::deSlash(fileUrl);
    const std::size_t slash = fileUrl.rfind('/');
    // Needs "zip" anywhere in the URL and a slash; the last path component is the name, e.g.
    // "srv/fw/img.zip" gives "img.zip". Otherwise the empty result makes saveFirmware fall back to
    // the legacy name.
    if (fileUrl.find("zip") == std::string::npos || slash == std::string::npos)
        return std::string();
    std::string name = fileUrl.substr(slash + 1);
    // These two would name a directory rather than a file.
    if (name == "." || name == "..")
        return std::string();
    return name;
}

std::string LogLibrary::resolveLegacyFirmwareFilename(const std::string& endpoint, const std::string& model,
                                                      const std::string& hwVersion,
                                                      const std::string& swVersion) const
{
    // Endpoint srv, model M1, hardware 1.0 and software 2.3 give "srv-M1-1.0-2.3.tfi" before
    // deSlash.
    std::string name = endpoint + "-" + model + "-" + hwVersion + "-" + swVersion + ".tfi";
    Util::deSlash(name);
    return name;
}

bool LogLibrary::saveFirmware(const std::string& endpointUrl, const std::string& model,
                              const std::string& hwVersion, const std::string& swVersion,
                              const unsigned char* data, unsigned int size, const std::string& fileUrl)
{
    // An empty digest (no SHA-256, size 0) skips the comparison with the service's figures; the
    // SHA-256 is still computed and recorded.
    return saveFirmware(endpointUrl, model, hwVersion, swVersion, data, size, fileUrl, FirmwareDigest{});
}

bool LogLibrary::saveFirmware(const std::string& endpointUrl, const std::string& model,
                              const std::string& hwVersion, const std::string& swVersion,
                              const unsigned char* data, unsigned int size, const std::string& fileUrl,
                              const FirmwareDigest& expected)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (!data && size) {
        DBG_ERROR("LogLibrary::saveFirmware: no data");
        return false;
    }
    const std::string sha256 = Util::calcChecksum(data, size);
    // When either field of the digest is set, both must match, with the hash compared
    // case-insensitively. A digest giving only a SHA-256 thus requires an empty download.
    if (!expected.sha256.empty() || expected.size != 0) {
        if (expected.size != size || !boost::iequals(expected.sha256, sha256)) {
            DBG_ERROR(
                "LogLibrary::saveFirmware: the download (%u bytes, SHA-256 %s) is not the image the service "
                "offered (%llu bytes, SHA-256 %s); not saved",
                size, sha256.c_str(), static_cast<unsigned long long>(expected.size),
                expected.sha256.c_str());
            return false;
        }
    }

    const std::string endpoint = resolveServiceFilename(endpointUrl);
    std::string name = resolveFirmwareFilename(fileUrl);
    if (name.empty())
        name = resolveLegacyFirmwareFilename(endpoint, model, hwVersion, swVersion);
    // The name comes from a server's URL and a device's identity: one safe component, inside
    // the data directory.
    name = StorageFiles::safeName(name);
    // An empty path from confine means the name could not be placed inside the data directory.
    const fs::path file = StorageFiles::confine(mDataPath, mDataPath / name);
    if (file.empty()) {
        DBG_ERROR("LogLibrary::saveFirmware: no place for the firmware file in the data directory");
        return false;
    }
    try {
        // Replaces an older file of that name only once the new one is complete.
        StorageFiles::writeBytesAtomically(file, data, size);
    } catch (const std::exception& e) {
        DBG_ERROR("LogLibrary::saveFirmware: cannot write the firmware file: %s", e.what());
        return false;
    }

    // The Size and SHA256 recorded here are what verifyStoredFirmware later demands before the
    // image is offered. The file is recorded by its bare name within the data directory.
    ptree entry;
    entry.add("Model", model);
    entry.add("HwVersion", hwVersion);
    entry.add("SwVersion", swVersion);
    entry.add("Filename", name);
    entry.add("Endpoint", endpoint);
    entry.add("Size", std::to_string(size));
    entry.add("SHA256", sha256);
    auto firmwares = mIndex.get_child_optional("Firmwares");
    if (!firmwares)
        firmwares = mIndex.add_child("Firmwares", ptree());
    // Each save adds a new Firmware entry, even for a key already listed; findFirmwareNode returns
    // the first match in index order.
    firmwares->add_child("Firmware", entry);
    // If the index cannot be saved, the file stays written but the call reports failure.
    if (!save()) {
        DBG_ERROR("LogLibrary::saveFirmware: the index could not be saved");
        return false;
    }
    return true;
}

ptree* LogLibrary::findFirmwareNode(const std::string& endpointUrl, const std::string& model,
                                    const std::string& hwVersion, const std::string& swVersion)
{
    // The mutex is recursive, so callers such as getFirmwareInfo that already hold it can call
    // this.
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (model.empty() || hwVersion.empty() || swVersion.empty()) {
        DBG_ERROR("LogLibrary::findFirmwareNode: bad params");
        return nullptr;
    }
    auto firmwares = mIndex.get_child_optional("Firmwares");
    if (!firmwares)
        return nullptr;
    // The endpoint is compared in its resolved form, the same form saveFirmware stored.
    const std::string endpoint = resolveServiceFilename(endpointUrl);
    for (auto& child : *firmwares) {
        ptree& node = child.second;
        if (node.get<std::string>("Endpoint", "") == endpoint &&
            node.get<std::string>("Model", "") == model &&
            node.get<std::string>("HwVersion", "") == hwVersion &&
            node.get<std::string>("SwVersion", "") == swVersion)
            return &node;
    }
    return nullptr;
}

bool LogLibrary::getFirmwareInfo(const std::string& endpointUrl, const std::string& model,
                                 const std::string& hwVersion, const std::string& swVersion, ptree& info)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    const ptree* node = findFirmwareNode(endpointUrl, model, hwVersion, swVersion);
    if (!node)
        return false;
    // The entry is copied out, so the caller's tree does not depend on the lock or on later index
    // changes.
    info = *node;
    return true;
}

bool LogLibrary::checkFirmwareImage(const unsigned char* data, std::size_t size, const ptree& entry,
                                    std::string& reason)
{
    static const unsigned char kZipMagic[4] = {'P', 'K', 3, 4};
    // A ZIP archive is accepted on its signature alone: none of the header checks below apply to
    // it.
    if (size >= 4 && std::equal(kZipMagic, kZipMagic + 4, data))
        return true;
    DDR::TFIHeaderInfo header;
    if (!DDR::readTfiHeader(data, size, header)) {
        reason = "not a firmware image (no readable TFI header)";
        return false;
    }
    // An enciphered image is likewise accepted once its header is readable, without version,
    // hardware or target checks.
    if (header.enciphered)
        return true;
    if (!sameVersion(header.firmwareVersion, readVersion(entry.get<std::string>("SwVersion", "")))) {
        reason = "the image header names another software version";
        return false;
    }
    // The header's flags can waive the hardware check and, below, the target check; the target is
    // compared with the entry's Model case-insensitively.
    if (!(header.flags & DDR::TFI_FLAG_ALLOW_ANY_HARDWARE) &&
        !sameVersion(header.hardwareVersion, readVersion(entry.get<std::string>("HwVersion", "")))) {
        reason = "the image is for another hardware version";
        return false;
    }
    if (!(header.flags & DDR::TFI_FLAG_ALLOW_ANY_DEVICE) &&
        !boost::iequals(header.target, entry.get<std::string>("Model", ""))) {
        reason = "the image is for another device (target " + header.target + ")";
        return false;
    }
    return true;
}

bool LogLibrary::verifyStoredFirmware(const ptree& entry, fs::path& path, std::string& reason) const
{
    const std::string name = entry.get<std::string>("Filename", "");
    path = confinedPath(name);
    if (path.empty()) {
        reason = "the file lies outside the data directory";
        return false;
    }
    const std::string recordedSha = entry.get<std::string>("SHA256", "");
    // Entries lacking a recorded size or SHA-256 are never offered.
    const auto recordedSize = entry.get_optional<std::uint64_t>("Size");
    if (recordedSha.empty() || !recordedSize) {
        reason = "no size and SHA-256 were recorded for it";
        return false;
    }
    boost::system::error_code ec;
    // The size is checked before reading, so the buffer is sized from a value already known to
    // match the record.
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec || size != *recordedSize) {
        reason = ec ? "the file cannot be read" : "the file's size differs from the recorded size";
        return false;
    }
    std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
    std::ifstream in(path.string(), std::ios::binary);
    if (!in || !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) {
        reason = "the file cannot be read";
        return false;
    }
    if (!boost::iequals(Util::calcChecksum(bytes.data(), bytes.size()), recordedSha)) {
        reason = "the file's SHA-256 differs from the recorded one";
        return false;
    }
    // Only a file whose bytes match the record reaches the header checks, which reuse the bytes
    // already read.
    return checkFirmwareImage(bytes.data(), bytes.size(), entry, reason);
}

bool LogLibrary::isNewFirmwareAvailable(const std::string& endpointUrl, const std::string& serial,
                                        std::string& fileUrl, std::string& swVersion,
                                        const std::string& maxVersion, bool force)
{
    if (endpointUrl.empty())
        return false;
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    const ptree* device = findDeviceNode(serial);
    if (!device) {
        DBG_ERROR("LogLibrary::isNewFirmwareAvailable: node not found (serial: %s)", serial.c_str());
        return false;
    }
    // The device's current version is the one its cached descriptors were stored under; with none
    // recorded it is read from an empty string.
    const NspVersion current = readVersion(device->get<std::string>("Descriptors.SwVersion", ""));
    NspVersion limit;
    // A maximum version implies force: versions at or below the current one become eligible, but
    // none above the limit. For current 2.0.0, entries 2.1.0 and 3.0.0 and a limit read as 2.5.0,
    // only 2.1.0 qualifies.
    if (!maxVersion.empty()) {
        limit = readVersion(maxVersion);
        force = true;
    }
    const std::string model = device->get<std::string>("Model", "");
    const std::string hwVersion = device->get<std::string>("HwVersion", "");
    const std::string endpoint = resolveServiceFilename(endpointUrl);

    // best starts at the default NspVersion, so a candidate must exceed it, and a limit left at
    // that default means no cap.
    NspVersion best;
    const ptree* chosen = nullptr;
    fs::path chosenPath;
    auto firmwares = mIndex.get_child_optional("Firmwares");
    if (firmwares) {
        for (const auto& child : *firmwares) {
            const ptree& entry = child.second;
            if (entry.get<std::string>("Model", "") != model ||
                entry.get<std::string>("HwVersion", "") != hwVersion ||
                entry.get<std::string>("Endpoint", "") != endpoint)
                continue;
            // A candidate without a software version is a damaged index: the tree's error.
            const NspVersion version = readVersion(entry.get<std::string>("SwVersion"));
            // The version filters run before verification, so only candidates that would raise
            // best are read and hashed.
            if (!((version > current || force) && version > best &&
                  (limit == NspVersion() || !(version > limit))))
                continue;
            fs::path path;
            std::string reason;
            // A candidate failing verification is skipped and logged, so a lower version that does
            // verify can still be chosen.
            if (!verifyStoredFirmware(entry, path, reason)) {
                DBG_ERROR("LogLibrary::isNewFirmwareAvailable: firmware %s for %s is not offered: %s",
                          entry.get<std::string>("SwVersion").c_str(), model.c_str(), reason.c_str());
                continue;
            }
            best = version;
            // The pointer into mIndex stays valid because the lock is held until return.
            chosen = &entry;
            chosenPath = path;
        }
    }
    if (!chosen || chosen->get<std::string>("Filename", "").empty())
        return false;

    std::string text = fs::absolute(chosenPath).string();
    Util::deSlash(text);
    fileUrl = "file://" + text;
    swVersion = chosen->get<std::string>("SwVersion");
    return true;
}

} // namespace Vermila
