// Settings backups: the firmware-update backups recorded under "FirmwareUpdateSavings" of a
// device record, and the settings copies by source, which the index does not list.
//
// Files (data directory; names from device data pass through the safe-name helper):
//   firmware_device_settings_<serial>.xml      <firmwareSavedSettings>settings</firmwareSavedSettings>
//   firmware_<node>_node_settings_<serial>.bin the node's bytes as given (may hold NULs)
//   <serial>_device_settings.xml, <serial>_server_settings.xml   the settings tree itself
// The extension is appended: serials such as "A.1" and "A.2" keep their own files. Restoring reads
// the path the device record holds, so files named before keep working.
#include "Storage/LogLibrary.h"

#include "Common/debug.h"
#include "Storage/LibraryFiles.h"

#include <boost/filesystem/operations.hpp>

#include <fstream>
#include <iterator>

namespace Vermila
{

using boost::property_tree::ptree;

namespace fs = boost::filesystem;

namespace
{

fs::path withExtension(const fs::path& dir, const std::string& name, const char* extension)
{
    return dir / (name + extension);
}

std::string settingsFileName(const std::string& serial, int source)
{
    // Maps the source to a per-serial file name and returns an empty string for any other source,
    // which saveSettings and loadSettings take as a rejected argument.
    if (source == LogLibrary::SETTINGS_SOURCE_DEVICE)
        return StorageFiles::safeName(serial) + "_device_settings.xml";
    if (source == LogLibrary::SETTINGS_SOURCE_SERVER)
        return StorageFiles::safeName(serial) + "_server_settings.xml";
    return {};
}

// The node name is a key path below "FirmwareUpdateSavings" ("a.b" nests); every part must be
// a name the index can hold.
bool validNodeName(const std::string& node)
{
    // Splits on each dot and checks every part, so "a.b" passes only if both "a" and "b" pass
    // isXmlName. The empty parts that a leading, doubled or trailing dot produces are checked too.
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = node.find('.', start);
        // For the last part dot is npos, so substr runs to the end of the string; otherwise it
        // takes the characters between start and the dot.
        if (!StorageFiles::isXmlName(
                node.substr(start, dot == std::string::npos ? std::string::npos : dot - start)))
            return false;
        if (dot == std::string::npos)
            return true;
        start = dot + 1;
    }
}

} // namespace

bool LogLibrary::setFirmwareSettingsData(const std::string& serial, const ptree& settings)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // The device record is looked up first, so an unknown serial writes no file at all.
    ptree* node = findDeviceNode(serial);
    if (!node)
        return false;
    const fs::path file =
        withExtension(mDataPath, "firmware_device_settings_" + StorageFiles::safeName(serial), ".xml");
    // The settings are wrapped under one root element, which getFirmwareSettingsData requires and
    // strips again.
    ptree document;
    document.add_child("firmwareSavedSettings", settings);
    try {
        StorageFiles::writeXmlAtomically(file, document);
    } catch (const std::exception& e) {
        DBG_ERROR("LogLibrary: exception catched when writting xml: %s", e.what());
        return false;
    }
    // The record gets the path only after the write succeeded, so it never points at a file this
    // call failed to write.
    node->put("FirmwareUpdateSavings.DeviceSettings", file.string());
    save();
    return true;
}

bool LogLibrary::getFirmwareSettingsData(const std::string& serial, ptree& settings)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    const ptree* node = findDeviceNode(serial);
    if (!node)
        return false;
    const std::string recorded = node->get<std::string>("FirmwareUpdateSavings.DeviceSettings", "");
    // The path comes from the record rather than from the serial. An empty result counts as no
    // backup, as does a recorded path that does not exist.
    const fs::path file = confinedPath(recorded);
    boost::system::error_code ec;
    if (file.empty() || !fs::exists(file, ec))
        return false;
    try {
        const ptree document = StorageFiles::readXml(file, true);
        auto saved = document.get_child_optional("firmwareSavedSettings");
        // A file without the wrapper element counts as no backup and leaves settings unchanged.
        if (!saved)
            return false;
        settings = *saved;
        return true;
    } catch (const std::exception& e) {
        DBG_ERROR("LogLibrary: exception catched when reading xml: %s", e.what());
        return false;
    }
}

bool LogLibrary::setFirmwareSettingsNode(const std::string& serial, const std::string& nodeName,
                                         const std::string& data)
{
    // The name is checked before taking the lock or touching the record. It becomes both a key
    // path, where "a.b" nests as FirmwareUpdateSavings.a.b, and, through safeName, part of the
    // file name.
    if (!validNodeName(nodeName)) {
        DBG_ERROR("LogLibrary::setFirmwareSettingsNode: unusable node name");
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    ptree* node = findDeviceNode(serial);
    if (!node)
        return false;
    const fs::path file = withExtension(mDataPath,
                                        "firmware_" + StorageFiles::safeName(nodeName) + "_node_settings_" +
                                            StorageFiles::safeName(serial),
                                        ".bin");
    try {
        // Writes the bytes with their given length, not up to a first NUL.
        StorageFiles::writeBytesAtomically(file, data.data(), data.size());
    } catch (const std::exception& e) {
        DBG_ERROR("LogLibrary: exception catched when writing %s settings file: %s", nodeName.c_str(),
                  e.what());
        return false;
    }
    node->put("FirmwareUpdateSavings." + nodeName, file.string());
    save();
    return true;
}

bool LogLibrary::getFirmwareSettingsNode(std::string serial, const std::string& nodeName, std::string& data)
{
    if (!validNodeName(nodeName))
        return false;
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    const ptree* node = findDeviceNode(serial);
    if (!node)
        return false;
    // A dotted node name reads the nested key that setFirmwareSettingsNode wrote for it.
    const std::string recorded = node->get<std::string>("FirmwareUpdateSavings." + nodeName, "");
    const fs::path file = confinedPath(recorded);
    boost::system::error_code ec;
    if (file.empty() || !fs::exists(file, ec))
        return false;
    try {
        std::ifstream in(file.string(), std::ios::binary);
        if (!in)
            return false;
        // Reads to end of file byte by byte, so embedded NULs are kept; bad() then tells a read
        // error apart from the normal end of input.
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad())
            throw std::runtime_error("read error in " + file.string());
        // The bytes are appended to whatever data already holds rather than replacing it.
        data += bytes;
        return true;
    } catch (const std::exception& e) {
        // The node's bytes stay out of the log.
        DBG_ERROR("LogLibrary: exception catched when reading %s settings files: %s", nodeName.c_str(),
                  e.what());
        return false;
    }
}

bool LogLibrary::saveSettings(const std::string& serial, const ptree& settings, int settingsSourceType)
{
    // Unlike the firmware backups, no device record is needed or updated: the file name alone
    // locates the copy.
    if (serial.empty())
        return false;
    const std::string name = settingsFileName(serial, settingsSourceType);
    if (name.empty()) {
        DBG_ERROR("LogLibrary::saveSettings: unknown settingsSourceType (%d)", settingsSourceType);
        return false;
    }
    const fs::path file = mDataPath / name;
    DBG_DEBUG("LogLibrary: saving settings data to %s", file.string().c_str());
    // The lock is held only around the write, so concurrent saves of one file take turns.
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    try {
        StorageFiles::writeXmlAtomically(file, settings);
        return true;
    } catch (const std::exception& e) {
        DBG_ERROR("LogLibrary: exception catched when writing settings xml: %s", e.what());
        return false;
    }
}

ptree LogLibrary::loadSettings(const std::string& serial, int settingsSourceType)
{
    // Returns an empty tree for an empty serial, an unknown source, a missing file or a read
    // error; only the log tells these apart.
    ptree settings;
    if (serial.empty())
        return settings;
    const std::string name = settingsFileName(serial, settingsSourceType);
    if (name.empty()) {
        DBG_ERROR("LogLibrary::loadSettings: unknown settingsSourceType (%d)", settingsSourceType);
        return settings;
    }
    const fs::path file = mDataPath / name;
    boost::system::error_code ec;
    if (!fs::exists(file, ec)) {
        DBG_DEBUG("LogLibrary: settings existing data not found.");
        return settings;
    }
    DBG_DEBUG("LogLibrary: loading settings data from %s", file.string().c_str());
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    try {
        settings = StorageFiles::readXml(file, true);
    } catch (const std::exception& e) {
        DBG_ERROR("LogLibrary: exception catched when reading settings xml: %s", e.what());
    }
    return settings;
}

} // namespace Vermila
