// The log library's index: loading and saving "library.xml" and the device records.
#include "Storage/LogLibrary.h"

#include "Common/debug.h"
#include "Storage/LibraryFiles.h"
#include "Storage/LibraryTrees.h"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <exception>

namespace Vermila
{

using boost::property_tree::ptree;

namespace fs = boost::filesystem;

using StorageFiles::putFirst;

namespace
{
const char* const kIndexFile = "library.xml";

// Dots in `path` walk nested children, so "version.hardware" reads child "version", then its child
// "hardware"; a missing path gives an empty text rather than throwing.
std::string text(const ptree& tree, const char* path)
{
    return tree.get<std::string>(path, "");
}

// Replaces the first child named `key` by a copy of `value`, appending it when missing.
void replaceFirst(ptree& node, const std::string& key, const ptree& value)
{
    // Only the first child named `key` is replaced, and it is replaced whole, data and children
    // alike; later children with the same name stay as they are.
    auto it = node.find(key);
    if (it == node.not_found())
        node.push_back(ptree::value_type(key, value));
    else
        it->second = value;
}
} // namespace

// mIndex and mLogOptionsCache bind to members of *mpTrees, which works because mpTrees is declared
// before them and so is constructed first.
LogLibrary::LogLibrary()
    : mpTrees(std::make_unique<Trees>()), mIndex(mpTrees->index), mLogOptionsCache(mpTrees->logOptionsCache)
{
}

LogLibrary::~LogLibrary()
{
    // The index is saved only when a data path was set; any exception is swallowed because a
    // destructor must not throw.
    try {
        if (!mDataPath.empty())
            save();
    } catch (...) {
    }
}

void LogLibrary::setDataPath(const fs::path& dataPath)
{
    mDataPath = dataPath;
}

fs::path LogLibrary::getDataPath() const
{
    return mDataPath;
}

void LogLibrary::setOptions(std::uint32_t options)
{
    mOptions = options;
}

void LogLibrary::load()
{
    const fs::path file = mDataPath / kIndexFile;
    boost::system::error_code ec;
    // The error_code form keeps exists from throwing, so an unreadable directory counts as no
    // data; all three trees are then emptied.
    if (!fs::exists(file, ec)) {
        DBG_DEBUG("LogLibrary: existing data not found.");
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        mpTrees->logTimes.clear();
        mIndex.clear();
        mLogOptionsCache.clear();
        return;
    }
    DBG_DEBUG("LogLibrary: loading data from %s", file.string().c_str());
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    try {
        ptree loaded = StorageFiles::readXml(file, true);
        // Names the reader let through but no writer can write would block every later save.
        if (const std::size_t pruned = StorageFiles::pruneUnwritable(loaded))
            DBG_ERROR("LogLibrary: %zu unusable element names dropped from %s", pruned,
                      file.string().c_str());
        // The time look-up follows the old "Logs" lists and is cleared before the swap that
        // replaces them; if reading throws, the swap is never reached and the old index stays in
        // memory.
        mpTrees->logTimes.clear();
        mIndex.swap(loaded);
    } catch (const std::exception& e) {
        DBG_ERROR("LogLibrary: exception catched when reading xml: %s", e.what());
        // Keep the unreadable file aside, so the next save cannot cost every record it held.
        fs::path aside = file;
        // The first candidate is "library.xml.corrupt-<UTC time>". Taken names are followed by
        // "-1", "-2" and so on, up to 999. After that the last candidate is used even if it
        // exists.
        aside += ".corrupt-" + StorageFiles::nowUtcText();
        for (int n = 1; fs::exists(aside, ec) && n < 1000; ++n) {
            aside = file;
            aside += ".corrupt-" + StorageFiles::nowUtcText() + "-" + std::to_string(n);
        }
        // When the rename fails, the unreadable file stays in place and is only logged.
        fs::rename(file, aside, ec);
        if (ec)
            DBG_ERROR("LogLibrary: cannot move unreadable %s aside: %s", file.string().c_str(),
                      ec.message().c_str());
        else
            DBG_ERROR("LogLibrary: unreadable index kept as %s", aside.string().c_str());
    }
    // Reached after both a successful and a failed read, so cached log options never outlive a
    // load.
    mLogOptionsCache.clear();
}

bool LogLibrary::save()
{
    const fs::path file = mDataPath / kIndexFile;
    DBG_DEBUG("LogLibrary: saving data to %s", file.string().c_str());
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    try {
        StorageFiles::writeXmlAtomically(file, mIndex);
        return true;
    } catch (const std::exception& e) {
        DBG_ERROR("LogLibrary: failed to save %s: %s", file.string().c_str(), e.what());
        return false;
    }
}

ptree* LogLibrary::findDeviceNode(const std::string& serial)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // Each record is checked for Serial first, then RealSerial, and the first record matching
    // either one wins. An earlier record matching only by RealSerial therefore beats a later one
    // matching by Serial.
    if (serial.empty())
        return nullptr;
    auto devices = mIndex.get_child_optional("Devices");
    if (!devices)
        return nullptr;
    for (auto& child : *devices) {
        ptree& node = child.second;
        auto s = node.get_child_optional("Serial");
        if (s && s->data() == serial)
            return &node;
        auto r = node.get_child_optional("RealSerial");
        if (r && r->data() == serial)
            return &node;
    }
    return nullptr;
}

bool LogLibrary::hasDevice(const std::string& serial)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // The recursive mutex lets findDeviceNode lock again while this lock is held.
    return findDeviceNode(serial) != nullptr;
}

void LogLibrary::addDevice(const ptree& info)
{
    const std::string serial = text(info, "serial");
    if (serial.empty())
        return;
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // A serial already known, as Serial or RealSerial, leaves the index untouched and unsaved.
    if (findDeviceNode(serial))
        return;
    ptree record;
    record.add("Name", text(info, "name"));
    record.add("Serial", serial);
    const std::string real = text(info, "realserial");
    if (!real.empty())
        record.add("RealSerial", real);
    record.add("Model", text(info, "model"));
    record.add("HwVersion", text(info, "version.hardware"));
    // add_child creates "Devices" when missing and always appends a new "Device", so the check
    // above is the only guard against duplicates.
    mIndex.add_child("Devices.Device", record);
    save();
}

ptree* LogLibrary::deviceList(const ptree& deviceInfo, const std::string& serial, const char* name)
{
    ptree* node = findDeviceNode(serial);
    if (!node) {
        // addDevice takes the serial from deviceInfo's "serial". If that differs from `serial`,
        // the second look-up still fails and nullptr is returned.
        addDevice(deviceInfo);
        node = findDeviceNode(serial);
    }
    if (!node)
        return nullptr;
    auto list = node->get_child_optional(name);
    // The returned pointer points into the index; a missing list is appended empty and is not
    // saved here.
    return list ? &*list : &node->push_back(ptree::value_type(name, ptree()))->second;
}

void LogLibrary::updateDeviceInfo(const ptree& info)
{
    const std::string serial = text(info, "serial");
    if (serial.empty())
        return;
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    ptree* node = findDeviceNode(serial);
    if (!node) {
        // addDevice saves on its own, so nothing more is needed here.
        addDevice(info);
        return;
    }
    putFirst(*node, "Name", text(info, "name"));
    const std::string real = text(info, "realserial");
    // An empty "realserial" keeps any stored RealSerial rather than erasing it; putFirst also
    // keeps the children of each renewed node.
    if (!real.empty())
        putFirst(*node, "RealSerial", real);
    putFirst(*node, "Model", text(info, "model"));
    putFirst(*node, "HwVersion", text(info, "version.hardware"));
    save();
}

void LogLibrary::removeDevice(const std::string& serial)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (serial.empty())
        return;
    auto devices = mIndex.get_child_optional("Devices");
    if (!devices)
        return;
    for (auto it = devices->begin(); it != devices->end();) {
        // Only Serial is compared, unlike findDeviceNode, and every matching record is erased. The
        // index is saved even when nothing matched.
        auto s = it->second.get_child_optional("Serial");
        if (s && s->data() == serial) {
            mpTrees->logTimes.clear();
            it = devices->erase(it);
        } else {
            ++it;
        }
    }
    save();
}

std::vector<std::string> LogLibrary::getDevices()
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    std::vector<std::string> serials;
    auto devices = mIndex.get_child_optional("Devices");
    if (!devices)
        return serials;
    for (const auto& child : *devices) {
        // Records without a Serial are left out of the list.
        std::string serial = text(child.second, "Serial");
        if (!serial.empty())
            serials.push_back(serial);
    }
    return serials;
}

ptree LogLibrary::getDevicesTree()
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    auto devices = mIndex.get_child_optional("Devices");
    return devices ? *devices : ptree();
}

ptree LogLibrary::getDeviceInfo(const std::string& serial)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    ptree info;
    const ptree* node = findDeviceNode(serial);
    if (!node)
        return info;
    info.add("name", text(*node, "Name"));
    info.add("model", text(*node, "Model"));
    info.add("serial", text(*node, "Serial"));
    // The software version comes from the descriptor cache, so it is empty until descriptors were
    // stored; RealSerial is not returned.
    info.add("version.software", text(*node, "Descriptors.SwVersion"));
    info.add("version.hardware", text(*node, "HwVersion"));
    return info;
}

ptree LogLibrary::getDeviceData(const std::string& serial)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    const ptree* node = findDeviceNode(serial);
    return node ? *node : ptree();
}

bool LogLibrary::updateDeviceData(const std::string& serial, const ptree& data)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    ptree* node = findDeviceNode(serial);
    if (!node)
        return false;
    // Identity keys and "Logs" are never overwritten here; only top-level children of `data` are
    // considered.
    static const char* const kSkipped[] = {"Serial",    "SerialNumber", "SerialInternal",
                                           "Name",      "Model",        "SwVersion",
                                           "HwVersion", "Logs",         "DescriptorsFilename"};
    for (const auto& child : data) {
        const std::string& key = child.first;
        bool skip = false;
        for (const char* s : kSkipped)
            skip = skip || key == s;
        if (skip)
            continue;
        // An unwritable key is logged and skipped, and the remaining keys are still applied.
        if (!StorageFiles::isXmlName(key) || !StorageFiles::isWritable(child.second)) {
            // Kept out of the index: it could not be saved, and no later change either.
            DBG_ERROR("LogLibrary::updateDeviceData: '%s' cannot be stored in the index", key.c_str());
            continue;
        }
        // QvSync is merged group by group: each given group replaces the stored group of the same
        // name, and groups absent from `data` stay.
        if (key == "QvSync") {
            auto sync = node->get_child_optional("QvSync");
            ptree& groups = sync ? *sync : node->push_back(ptree::value_type("QvSync", ptree()))->second;
            for (const auto& group : child.second)
                replaceFirst(groups, group.first, group.second);
        } else if (child.second.empty()) {
            putFirst(*node, key, child.second.data());
        } else {
            replaceFirst(*node, key, child.second);
        }
    }
    // The result is true whenever the record exists, even when saving failed or nothing changed.
    save();
    return true;
}

void LogLibrary::updateOrAddDevice(const ptree& record)
{
    // Unlike addDevice, the record form uses the capitalised key "Serial".
    const std::string serial = text(record, "Serial");
    if (serial.empty())
        return;
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // A known device, found by Serial or RealSerial, is merged with updateDeviceData's skip rules.
    // Otherwise the whole record, including any Logs, is appended as it is.
    if (updateDeviceData(serial, record))
        return;
    if (!StorageFiles::isWritable(record)) {
        DBG_ERROR("LogLibrary::updateOrAddDevice: record cannot be stored in the index");
        return;
    }
    mIndex.add_child("Devices.Device", record);
    save();
}

fs::path LogLibrary::confinedPath(const std::string& name) const
{
    // An empty name or an unset data path gives an empty path, which callers treat as refused.
    if (name.empty() || mDataPath.empty())
        return {};
    // A bare name lies in the data directory; a name with a directory part is taken as it is
    // (relative to the current directory, like the data directory itself usually is).
    fs::path p(name);
    // For example, with data path "data", the name "a.xml" becomes "data/a.xml". "data/a.xml" is
    // made absolute against the current directory and passes. "other/a.xml" gives an empty path.
    if (!p.has_parent_path())
        p = mDataPath / p;
    else if (p.is_relative())
        p = fs::absolute(p);
    return StorageFiles::confine(mDataPath, p);
}

} // namespace Vermila
