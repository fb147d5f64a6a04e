// Timeline parts: "timeline-<serial>-<local time>.xml" files in the data directory, each a TML
// tree with samples under "tml.TimelinePart.Samples", listed under the record's "TimelineParts".
#include "Storage/LogLibrary.h"

#include "Common/debug.h"
#include "Storage/LibraryFiles.h"
#include "Storage/TimelineSamples.h"

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <vector>

namespace Vermila
{

using boost::property_tree::ptree;

namespace fs = boost::filesystem;

namespace
{
// Path of the samples list inside a TML tree, used both for incoming parts and for stored timeline
// files.
const char* const kSamples = "tml.TimelinePart.Samples";
}

// The serial passes through safeName and is joined with the current local-time text. Calls that
// get the same time text therefore name the same file, and saveTimelinePartInFile merges into it.
std::string LogLibrary::getTimelineFilename(const std::string& serial)
{
    return "timeline-" + StorageFiles::safeName(serial) + "-" + StorageFiles::nowLocalText() + ".xml";
}

// Stores the samples first and indexes them only on success, so a failed write leaves no index
// entry. Reading "serial" or "version.software" throws the tree's error when deviceInfo lacks
// them. The file work runs before the library mutex is taken; only the index update holds that
// mutex.
void LogLibrary::saveTimelinePart(const ptree& timelinePart, const ptree& deviceInfo)
{
    const std::string serial = deviceInfo.get<std::string>("serial");
    const std::string swVersion = deviceInfo.get<std::string>("version.software");
    const std::string fileName = getTimelineFilename(serial);
    const fs::path file = mDataPath / fileName;
    if (!saveTimelinePartInFile(file.string(), timelinePart)) {
        DBG_ERROR("LogLibrary::saveTimelinePart: Failed to save timelinepart to %s", file.string().c_str());
        return;
    }
    ptree entry;
    entry.add("SyncedTime", StorageFiles::nowLocalText());
    entry.add("Filename", fileName);
    entry.add("SwVersion", swVersion);

    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // Null when the device's TimelineParts list cannot be had; the file written above then stays
    // without an index entry.
    ptree* list = deviceList(deviceInfo, serial, "TimelineParts");
    if (!list) {
        DBG_ERROR("saveTimelinePartPending failed");
        return;
    }
    // Appended even when the file name is already listed, so two parts merged into one file give
    // two entries with the same Filename.
    list->push_back(ptree::value_type("TimelinePart", entry));
    save();
}

bool LogLibrary::saveTimelinePartInFile(const std::string& path, const ptree& timelinePart)
{
    // Checked before any file is touched, so a part without samples changes nothing.
    auto newSamples = timelinePart.get_child_optional(kSamples);
    if (!newSamples) {
        DBG_ERROR("timeline part is missing samples");
        return false;
    }
    DBG_DEBUG("adding new timelinepart to timeline file (%s)", path.c_str());
    // An empty result means the path resolves outside the data directory.
    const fs::path file = StorageFiles::confine(mDataPath, fs::path(path));
    if (file.empty()) {
        DBG_ERROR("failed to save timeline part to %s (%s)", path.c_str(), "path outside the data directory");
        return false;
    }
    // Read, merge and write as one step: two parts stored in the same second share a file.
    std::lock_guard<std::mutex> fileLock(mTimelineFileMutex);
    try {
        ptree document;
        if (!fs::exists(file)) {
            document = timelinePart;
        } else {
            document = StorageFiles::readXml(file, true);
            auto samples = document.get_child_optional(kSamples);
            if (!samples) {
                DBG_ERROR("not any existing timeline samples in file (%s)", path.c_str());
                // The file is replaced below; the atomic replace stands for its removal.
                document = timelinePart;
            } else {
                for (const auto& sample : *newSamples)
                    samples->push_back(sample);
            }
        }
        // Stable: samples of equal time keep their order, those of the file first. (The tree's
        // own sort does not keep equal elements in order.) A comparison that throws leaves the
        // document unwritten.
        ptree& samples = document.get_child(kSamples);
        // Sorts pointers to the children rather than the subtrees, then copies each subtree once
        // into a fresh list in sorted order. For example, file samples at 10:00 and 10:05 plus a
        // new one at 10:00 end up as file 10:00, new 10:00, then 10:05.
        std::vector<const ptree::value_type*> order;
        for (const auto& sample : samples)
            order.push_back(&sample);
        const TimelineSamplesTimeOrder earlier;
        std::stable_sort(
            order.begin(), order.end(),
            [&](const ptree::value_type* a, const ptree::value_type* b) { return earlier(*a, *b); });
        ptree sorted;
        for (const auto* sample : order)
            sorted.push_back(*sample);
        // Swapping puts the sorted list in place inside document without copying every sample
        // again.
        samples.swap(sorted);
        StorageFiles::writeXmlAtomically(file, document);
        return true;
    } catch (const std::exception& e) {
        DBG_ERROR("failed to save timeline part to %s (%s)", path.c_str(), e.what());
        return false;
    }
}

// fileName is resolved by buildLogFilename, and an empty path counts as a failure, like a read
// error. timelinePart is replaced only by a successful read. The result is true only when the
// loaded tree has samples, so a file without them is still loaded but reported as false.
bool LogLibrary::loadTimelinePartFromFile(const std::string& fileName, ptree& timelinePart)
{
    const fs::path file = buildLogFilename(fileName);
    try {
        if (file.empty())
            throw std::runtime_error("not a file of the data directory");
        ptree loaded = StorageFiles::readXml(file, true);
        timelinePart.swap(loaded);
    } catch (const std::exception& e) {
        DBG_ERROR("LogLibrary::loadTimelinePartFromFile: failed to load timeline part from %s (%s)",
                  (mDataPath / fileName).string().c_str(), e.what());
        return false;
    }
    return static_cast<bool>(timelinePart.get_child_optional(kSamples));
}

// Replaces every index entry whose Filename equals that of info, so all duplicate entries of a
// merged file get the same info. An info without "Filename" throws from the tree before anything
// else is checked. Returns false and saves nothing for an info that isWritable rejects, an unknown
// serial, an empty file name, a record without TimelineParts, or no matching entry.
bool LogLibrary::updateTimelinePartInfo(const std::string& serial, const ptree& info)
{
    const std::string fileName = info.get<std::string>("Filename");
    if (!StorageFiles::isWritable(info)) {
        DBG_ERROR("LogLibrary::updateTimelinePartInfo: info cannot be stored in the index");
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    ptree* node = findDeviceNode(serial);
    if (!node || fileName.empty())
        return false;
    auto parts = node->get_child_optional("TimelineParts");
    if (!parts)
        return false;
    bool replaced = false;
    for (auto& part : *parts) {
        if (part.second.get<std::string>("Filename") == fileName) {
            part.second = info;
            replaced = true;
        }
    }
    if (replaced)
        save();
    return replaced;
}

// Returns a copy of the TimelineParts list; it is empty for an unknown serial or a record without
// the list.
ptree LogLibrary::getTimelinePartInfo(const std::string& serial)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    const ptree* node = findDeviceNode(serial);
    if (!node)
        return {};
    auto parts = node->get_child_optional("TimelineParts");
    return parts ? *parts : ptree();
}

} // namespace Vermila
