// Log options of stored binary logs: the "options.log" subtree of the "Devices.xml" entry that
// fits a model and a software version, cached per (model, version) until the next load().
#include "Storage/LogLibrary.h"

#include "Common/debug.h"
#include "Storage/LibraryFiles.h"

#include <charconv>
#include <stdexcept>

namespace Vermila
{

using boost::property_tree::ptree;

namespace
{

// A three-part version as the device layer reads it: "major.minor.patch", each part an
// unsigned 16-bit decimal number; major and minor keep their low 8 bits. Ordered by major,
// then minor, then patch.
struct StoredVersion {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned patch = 0;

    // Each part must parse completely as a uint16. "2.10.300" gives {2, 10, 300}, and "1.2" throws
    // because its second part reaches the end of the text. "1..2", "1a.2.3" and "70000.0.0" throw
    // at from_chars, while "256.1.0" is accepted and keeps major 0.
    static StoredVersion fromString(const std::string& text)
    {
        unsigned parts[3] = {};
        std::size_t start = 0;
        for (int i = 0; i < 3; ++i) {
            if (start > text.size())
                throw std::invalid_argument("bad version text: " + text);
            std::size_t end = text.find('.', start);
            if (end == std::string::npos)
                end = text.size();
            if (i < 2 && end == text.size())
                throw std::invalid_argument("bad version text: " + text);
            const char* first = text.data() + start;
            const char* last = text.data() + end;
            std::uint16_t value = 0;
            auto [ptr, ec] = std::from_chars(first, last, value);
            if (ec != std::errc() || ptr != last || first == last)
                throw std::invalid_argument("bad version text: " + text);
            parts[i] = value;
            start = end + 1;
        }
        return {parts[0] & 0xFFu, parts[1] & 0xFFu, parts[2]};
    }
    // Packs patch into bits 0-15, minor into bits 16-23 and major into bits 24-31. The masks in
    // fromString keep the parts from overlapping, so comparing numbers orders by major, then
    // minor, then patch. Example: "1.2.3" is 16908291.
    unsigned long number() const { return (static_cast<unsigned long>(major) << 24) | (minor << 16) | patch; }
    bool operator<(const StoredVersion& o) const { return number() < o.number(); }
    bool operator>(const StoredVersion& o) const { return number() > o.number(); }
    // Compares field by field, which agrees with number() because the parts never overlap.
    bool operator==(const StoredVersion& o) const
    {
        return major == o.major && minor == o.minor && patch == o.patch;
    }
    bool operator!=(const StoredVersion& o) const { return !(*this == o); }
};

// The cache is a tree; model names and versions may hold '.', so the key is built without the
// path separator's meaning: one child per pair, keyed by model and version joined by NUL.
std::string cacheKey(const std::string& model, const std::string& swVersion)
{
    return model + std::string(1, '\0') + swVersion;
}

} // namespace

void LogLibrary::setDevicesFileLocator(DevicesFileLocator locator)
{
    // Without a locator, readLogOptions reads "Devices.xml" relative to the working directory.
    mDevicesFileLocator = std::move(locator);
}

void LogLibrary::setUtf8SupportCheck(Utf8SupportCheck check)
{
    // The check is consulted only for option sets whose version attribute is "2.0".
    mUtf8SupportCheck = std::move(check);
}

bool LogLibrary::readLogOptions(const std::string& model, const std::string& swVersion, ptree& options)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    const std::string key = cacheKey(model, swVersion);
    // find matches a direct child by its exact key, so the NUL in the key never takes on any path
    // meaning. A hit skips reading the devices file.
    auto cached = mLogOptionsCache.find(key);
    if (cached != mLogOptionsCache.not_found()) {
        options = cached->second;
        return true;
    }

    const boost::filesystem::path devicesFile =
        mDevicesFileLocator ? mDevicesFileLocator() : boost::filesystem::path("Devices.xml");
    const ptree mapping = StorageFiles::readXml(devicesFile, false);

    auto devices = mapping.get_child_optional("devices");
    if (!devices) {
        DBG_DEBUG("LogLibrary::readLogOptions failed");
        return false;
    }
    for (const auto& child : *devices) {
        if (child.first != "device")
            continue;
        const ptree& entry = child.second;
        try {
            const std::string entryModel = entry.get<std::string>("<xmlattr>.model", "");
            // An entry without a model attribute is not skipped here; its host.match.device
            // decides below.
            if (!entryModel.empty() && entryModel != model)
                continue;
            auto match = entry.get_child_optional("host.match");
            // The entry must have a non-empty host.match whose "device" text equals the model.
            if (!match || match->empty() || match->get<std::string>("device", "") != model)
                continue;
            // With an empty software version every swVersion condition is ignored, so the first
            // entry matching the model wins.
            if (!swVersion.empty()) {
                const StoredVersion version = StoredVersion::fromString(swVersion);
                bool fits = true;
                for (const auto& cond : *match) {
                    if (cond.first != "swVersion")
                        continue;
                    const std::string op = cond.second.get<std::string>("<xmlattr>.op", "eq");
                    // Every swVersion condition under the match must hold, each checked with its
                    // "op" attribute ("eq" when absent). Unreadable version text on either side
                    // throws and ends the whole lookup at the catch below.
                    if (!versionMatch(op, version, StoredVersion::fromString(cond.second.data()))) {
                        fits = false;
                        break;
                    }
                }
                if (!fits)
                    continue;
            }
            auto logOptions = entry.get_child_optional("options.log");
            // The first fitting entry decides. Without options.log the lookup fails rather than
            // trying later entries, and nothing is cached, so the next call reads the file again.
            if (!logOptions) {
                DBG_DEBUG("LogLibrary::readLogOptions failed - no options for model %s", model.c_str());
                return false;
            }
            ptree copy = *logOptions;
            // Only a set marked exactly "2.0" is raised to "2.0.1", and only when the check is set
            // and returns true for this model and version.
            if (mUtf8SupportCheck && mUtf8SupportCheck(model, swVersion) &&
                copy.get<std::string>("<xmlattr>.version", "1.0") == "2.0")
                copy.put("<xmlattr>.version", "2.0.1");
            // The adjusted copy is what gets cached, so later hits return the same tree.
            mLogOptionsCache.push_back(ptree::value_type(key, copy));
            options = copy;
            return true;
        } catch (const std::exception& e) {
            DBG_DEBUG("LogLibrary::readLogOptions %s", e.what());
            return false;
        }
    }
    DBG_DEBUG("LogLibrary::readLogOptions failed - no options for model %s", model.c_str());
    return false;
}

} // namespace Vermila
