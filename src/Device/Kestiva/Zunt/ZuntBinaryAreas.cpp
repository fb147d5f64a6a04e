/*
 * Keeps the Zunt watch's binary data areas in a property tree and moves their content between host
 * files and the watch through ZuntWatchLink. getTmlBinaryAreas decodes the watch's area list with
 * the TML parser, and toTreeForm adds the host-side keys. setBinaryAreaFile marks an entry by
 * copying a caller's file into an image file in the link's data directory. saveBinarySettings then
 * runs in three passes: it checks and reads every marked image, writes each one, and finalises
 * them with their checksums, either in batches or through the legacy per-area path. Only after
 * that does it record the device checksums, delete the image files and note satellite-data syncs.
 */
#include "Device/Kestiva/Zunt/ZuntBinaryAreas.h"

#include "Common/FileUtil.h"
#include "Common/SafePath.h"
#include "Common/debug.h"
#include "Device/EndDevice.h"
#include "libtbem/src/BTML.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>

#include <charconv>
#include <exception>
#include <iomanip>
#include <vector>

namespace Zunt
{

using boost::property_tree::ptree;
namespace fs = boost::filesystem;

namespace
{

// One marked entry, checked and read, before anything goes to the watch.
struct AreaJob {
    // Points into the `areas` tree being saved. It stays usable because the save only changes
    // values inside entries and never adds or removes list children.
    ptree* entry = nullptr;
    std::string name;
    std::uint32_t address = 0;
    std::vector<std::uint8_t> bytes;
    std::string checksum;
    // The library's own image path for the area (imageFileFor), not the spelling found in
    // PathToFile.
    fs::path file;
};

bool readImageFile(const fs::path& file, std::uint64_t limit, std::vector<std::uint8_t>& out,
                   std::string& why)
{
    boost::system::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
        why = "not a regular file";
        return false;
    }
    // The size is checked before anything is read, so an oversized file is never loaded. A size
    // equal to `limit`, or an empty file, is accepted.
    const auto size = fs::file_size(file, ec);
    if (ec) {
        why = "size unknown";
        return false;
    }
    if (size > limit) {
        why = "too much data";
        return false;
    }
    boost::scoped_array<unsigned char> buffer;
    unsigned long length = 0;
    if (!Util::readFileToBuffer(file, buffer, length)) {
        why = "failed to read file";
        return false;
    }
    // Uses the length readFileToBuffer reports rather than the size checked above.
    out.assign(buffer.get(), buffer.get() + length);
    return true;
}

// True when `file` is the image file that the library makes for the area `name`: the same
// file as dataDirectory/<safe name>.bin, whatever spelling `file` uses. Neither may be a
// symbolic link: a link planted under the image's name would lead the read elsewhere.
bool isLibraryImageFile(const fs::path& dataDirectory, const std::string& name, const std::string& file)
{
    if (file.empty() || dataDirectory.empty())
        return false;
    const fs::path expected = ZuntBinaryAreas::imageFileFor(dataDirectory, name);
    boost::system::error_code ec;
    // weakly_canonical makes both paths absolute and removes "." and ".." parts, so
    // "dir/./GpsSGEE.bin" and "dir/GpsSGEE.bin" compare equal.
    const fs::path real = fs::weakly_canonical(fs::path(file), ec);
    if (ec)
        return false;
    const fs::path wanted = fs::weakly_canonical(expected, ec);
    if (ec)
        return false;
    // An is_symlink error counts as not a link, so only a confirmed link on either path refuses
    // the file.
    return real == wanted && !fs::is_symlink(fs::path(file), ec) && !fs::is_symlink(expected, ec);
}

} // namespace

DeviceResult ZuntBinaryAreas::getTmlBinaryAreas(ZuntWatchLink& link, ptree& tree)
{
    std::vector<std::uint8_t> data;
    const Task::TaskResult r = link.readBinaryAreas(data);
    if (r != Task::TASK_RESULT_OK) {
        DBG_ERROR("ZuntDevice::getTmlBinaryAreas: Failed to read binary areas");
        return EndDevice::taskResultToDeviceResult(r);
    }
    try {
        BTML::TmlParser parser(link.descriptors());
        // The decoded tree is used only when it has a "tml" root. Otherwise `tree` is left as it
        // was and OK is still returned.
        const ptree decoded = parser.decode(data.data(), static_cast<std::uint32_t>(data.size()));
        if (const auto tml = decoded.get_child_optional("tml"))
            tree.add_child(kAreasKey, *tml);
    } catch (const std::exception&) {
        DBG_ERROR("ZuntDevice::getTmlBinaryAreas: Failed to decode");
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    return DEVICE_RESULT_OK;
}

DeviceResult ZuntBinaryAreas::getBinaryAreaTree(ZuntWatchLink& link, ptree& tree)
{
    const DeviceResult r = getTmlBinaryAreas(link, tree);
    if (r != DEVICE_RESULT_OK)
        return r;
    // This finds the first list at the path, so a list that was already in `tree` also passes here
    // and is the one converted.
    if (!tree.get_child_optional(kAreasKey)) {
        DBG_ERROR("ZuntDevice::getBinaryAreaTree: No BinaryDataAreas found.");
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    toTreeForm(tree);
    return DEVICE_RESULT_OK;
}

void ZuntBinaryAreas::toTreeForm(ptree& tree)
{
    for (auto& [key, entry] : tree.get_child(kAreasKey)) {
        (void)key;
        // For example, Checksum "ab12" becomes ChecksumDevice "ab12" with empty ChecksumServer and
        // PathToFile, so every entry starts unmarked. On a list already in tree form,
        // ChecksumDevice becomes empty because Checksum is gone.
        entry.put("ChecksumDevice", entry.get<std::string>("Checksum", ""));
        entry.put("ChecksumServer", "");
        entry.erase("Checksum");
        entry.put("PathToFile", "");
    }
}

ptree& ZuntBinaryAreas::findBinaryArea(bool& found, ptree& tree, const std::string& name)
{
    found = false;
    const auto list = tree.get_child_optional(kAreasKey);
    if (!list) {
        DBG_ERROR("findBinaryArea: No BinaryDataAreas found.");
        // Returning `tree` itself keeps the return type a reference, so callers must test `found`
        // before writing through it.
        return tree;
    }
    for (auto& [key, entry] : *list) {
        (void)key;
        const auto entryName = entry.get_optional<std::string>("Name");
        if (!entryName) {
            // An entry without a Name ends the search, even if a later entry carries the wanted
            // name.
            DBG_ERROR("findBinaryArea: failed.");
            return tree;
        }
        if (*entryName == name) {
            found = true;
            return entry;
        }
    }
    DBG_DEBUG("findBinaryArea: no such area found (%s).", name.c_str());
    return tree;
}

ptree ZuntBinaryAreas::getBinaryArea(const ptree& tree, const std::string& name)
{
    const auto list = tree.get_child_optional(kAreasKey);
    if (!list) {
        DBG_ERROR("getBinaryArea: No BinaryDataAreas found.");
        // A matching entry always has at least its Name, so an empty result can only mean a miss.
        return {};
    }
    for (const auto& [key, entry] : *list) {
        (void)key;
        const auto entryName = entry.get_optional<std::string>("Name");
        if (!entryName) {
            DBG_ERROR("getBinaryArea: failed.");
            return {};
        }
        if (*entryName == name)
            return entry;
    }
    DBG_DEBUG("getBinaryArea: no such area found (%s).", name.c_str());
    return {};
}

fs::path ZuntBinaryAreas::imageFileFor(const fs::path& dataDirectory, const std::string& name)
{
    // safeFileName is applied, so the file name can differ from the area's Name.
    // isLibraryImageFile compares against this same path.
    return dataDirectory / (Util::safeFileName(name) + ".bin");
}

std::optional<std::uint32_t> ZuntBinaryAreas::parseAddress(const std::string& text)
{
    int base = 10;
    std::string_view digits(text);
    // For example, "0x1A" gives 26. Plain "0x" is too short for this branch, is read as decimal
    // and fails. "4294967296" fails with out-of-range.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    }
    if (digits.empty())
        return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    // Rejects trailing text such as "12k". Unsigned from_chars also refuses a leading '-' or '+'.
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

DeviceResult ZuntBinaryAreas::setBinaryAreaFile(ZuntWatchLink& link, ptree& tree, const std::string& name,
                                                const std::string& file)
{
    bool found = false;
    ptree& entry = findBinaryArea(found, tree, name);
    if (!found)
        return DEVICE_RESULT_ERROR;
    // Size is the area's capacity on the watch, used as the upper limit for the file.
    const auto size = entry.get_optional<std::uint32_t>("Size");
    if (!size) {
        DBG_ERROR("setBinaryAreaFile: area %s has no size", name.c_str());
        return DEVICE_RESULT_ERROR;
    }
    std::vector<std::uint8_t> bytes;
    std::string why;
    if (!readImageFile(fs::path(file), *size, bytes, why)) {
        DBG_ERROR("setBinaryAreaFile: %s: %s", why.c_str(), file.c_str());
        return DEVICE_RESULT_ERROR;
    }
    // The image is kept in the data directory, so that the save reads and deletes only files
    // the library made; the caller's file is never touched again.
    const fs::path image = imageFileFor(link.dataDirectory(), name);
    if (!Util::writeFileFromBuffer(image, bytes.data(), bytes.size())) {
        DBG_ERROR("setBinaryAreaFile: failed to write %s", image.string().c_str());
        return DEVICE_RESULT_ERROR;
    }
    // The entry changes only after the image was written, so every failure above leaves it as it
    // was.
    entry.put("PathToFile", image.string());
    entry.put("ChecksumServer", Util::calcChecksum(bytes.data(), bytes.size()));
    return DEVICE_RESULT_OK;
}

DeviceResult ZuntBinaryAreas::loadBinaryAreaToFile(ZuntWatchLink& link, const ptree& tree,
                                                   const std::string& name, const std::string& file)
{
    const ptree entry = getBinaryArea(tree, name);
    if (entry.empty())
        return DEVICE_RESULT_ERROR;
    // get<std::uint32_t> throws out of this method when Size or Address is missing or not decimal.
    // A "0x" address is not accepted here, unlike parseAddress.
    const auto size = entry.get<std::uint32_t>("Size");
    const auto address = entry.get<std::uint32_t>("Address");
    std::vector<std::uint8_t> bytes;
    const Task::TaskResult r = link.readPmemRaw(address, size, bytes);
    if (r != Task::TASK_RESULT_OK)
        return EndDevice::taskResultToDeviceResult(r);
    // The bytes are written even when fewer than Size came back; only the link's result is
    // checked.
    if (!Util::writeFileFromBuffer(file.c_str(), bytes.data(), bytes.size()))
        return DEVICE_RESULT_ERROR;
    return DEVICE_RESULT_OK;
}

void ZuntBinaryAreas::printBinaryAreas(const ptree& deviceTree, std::ostream& out)
{
    const auto list = deviceTree.get_child_optional(kAreasKey);
    if (!list) {
        DBG_ERROR("printBinaryAreas: No BinaryDataAreas found.");
        return;
    }
    out << std::endl;
    out.setf(std::ios::left, std::ios::adjustfield);
    // The columns are 24, 11, 11 and 64 characters wide; the header row leaves the last column
    // unpadded.
    out << std::setw(24) << "Name:" << std::setw(11) << "Address:" << std::setw(11) << "Size:"
        << "Checksum:" << std::endl;
    try {
        for (const auto& [key, entry] : *list) {
            (void)key;
            out << std::setw(24) << entry.get<std::string>("Name") << std::setw(11)
                << entry.get<std::string>("Address") << std::setw(11) << entry.get<std::string>("Size")
                << std::setw(64) << entry.get<std::string>("ChecksumDevice") << std::endl;
        }
    } catch (const std::exception& e) {
        // An entry missing a key stops the table at that row. Rows already printed stay in `out`.
        DBG_ERROR("printBinaryAreas: failed with exception: %s", e.what());
    }
    // Resets the adjustment flag that setf changed, even after a failure.
    out.unsetf(std::ios::left);
}

std::uint64_t ZuntBinaryAreas::getBinarySettingsTotalSize(const ptree& areas)
{
    std::uint64_t total = 0;
    for (const auto& [key, entry] : areas.get_child(kAreasKey)) {
        (void)key;
        const std::string file = entry.get<std::string>("PathToFile", "");
        if (file.empty())
            continue;
        boost::system::error_code ec;
        if (!fs::is_regular_file(fs::path(file), ec))
            continue;
        const auto size = fs::file_size(fs::path(file), ec);
        if (!ec)
            total += size;
    }
    return total;
}

DeviceResult ZuntBinaryAreas::saveBinarySettings(ZuntWatchLink& link, ptree& areas)
{
    try {
        const fs::path dataDirectory = link.dataDirectory();
        std::vector<AreaJob> jobs;
        // Every marked entry is checked and read before the first write, so that a bad entry
        // leaves the watch and every image file as they were.
        for (auto& [key, entry] : areas.get_child(kAreasKey)) {
            (void)key;
            const std::string file = entry.get<std::string>("PathToFile", "");
            if (file.empty())
                continue;
            AreaJob job;
            job.entry = &entry;
            job.name = entry.get<std::string>("Name", "");
            // get without a default throws when Address is absent. The outer catch turns that into
            // DEVICE_RESULT_ERROR before anything is written.
            const auto address = parseAddress(entry.get<std::string>("Address"));
            if (!address) {
                DBG_ERROR("saveBinarySettings: bad address of area %s", job.name.c_str());
                return DEVICE_RESULT_ERROR;
            }
            job.address = *address;
            if (!isLibraryImageFile(dataDirectory, job.name, file)) {
                DBG_ERROR(
                    "saveBinarySettings: refused file of area %s: not an image file of the data directory",
                    job.name.c_str());
                return DEVICE_RESULT_ERROR;
            }
            job.file = imageFileFor(dataDirectory, job.name);
            const auto size = entry.get<std::uint32_t>("Size");
            std::string why;
            if (!readImageFile(job.file, size, job.bytes, why)) {
                // Relies on the exact text readImageFile sets for an oversized image.
                if (why == "too much data") {
                    boost::system::error_code ec;
                    DBG_ERROR("saveBinarySettings: too much data: %u to %u storage",
                              static_cast<unsigned>(fs::file_size(job.file, ec)),
                              static_cast<unsigned>(size));
                } else {
                    DBG_ERROR("saveBinarySettings: failed to read file: %s", job.file.string().c_str());
                }
                return DEVICE_RESULT_ERROR;
            }
            job.checksum = Util::calcChecksum(job.bytes.data(), job.bytes.size());
            jobs.push_back(std::move(job));
        }

        bool gps = false;
        bool glonass = false;
        for (AreaJob& job : jobs) {
            // Each area gets its own progress phase, sized in bytes.
            link.newProgressPhase(job.bytes.size());
            // Areas are written in list order. A failure returns at once, with earlier areas
            // already written but not yet finalised.
            const Task::TaskResult r = link.writePmemRaw(job.address, job.bytes, kWriteTimeout);
            if (r != Task::TASK_RESULT_OK) {
                DBG_ERROR("saveBinarySettings: failed to write binary area: %u", job.address);
                return EndDevice::taskResultToDeviceResult(r);
            }
            // Set here so that the legacy finalize below, which reads ChecksumServer from the
            // tree, sends the checksum of the bytes just written.
            job.entry->put("ChecksumServer", job.checksum);
            gps = gps || job.name == "GpsSGEE";
            glonass = glonass || job.name == "GlonassSGEE";
        }

        // The batch holds at most 28 items: further areas go in further batches.
        Task::TaskResult result = Task::TASK_RESULT_OK;
        std::size_t next = 0;
        do {
            std::vector<ZuntWatchLink::FinalizeItem> batch;
            // For example, 30 jobs give one batch of 28 and then one of 2. With no marked entries,
            // the loop still sends one empty batch.
            for (; next < jobs.size() && batch.size() < 28; ++next)
                batch.push_back({jobs[next].address, jobs[next].checksum});
            std::optional<std::uint32_t> failed;
            result = link.finalizeArray(batch, failed);
            if (result == Task::TASK_RESULT_NOT_SUPPORTED) {
                // The legacy path covers every marked entry in the tree, including any already
                // finalised in an earlier batch, and replaces the batch path from here on.
                const DeviceResult legacy = legacyFinalizeBinarySettings(link, areas);
                if (legacy != DEVICE_RESULT_OK)
                    return legacy;
                result = Task::TASK_RESULT_OK;
                break;
            }
            // The watch can accept the command and still name an area it did not finalise; that
            // address is reported and treated as an error.
            if (result == Task::TASK_RESULT_OK && failed) {
                DBG_ERROR("saveBinarySettings: failed to finalize binary area: %u", *failed);
                result = Task::TASK_RESULT_ERROR;
            }
        } while (result == Task::TASK_RESULT_OK && next < jobs.size());

        if (result != Task::TASK_RESULT_OK)
            return EndDevice::taskResultToDeviceResult(result);

        for (AreaJob& job : jobs) {
            // Only after every finalize succeeded do the entries record the new device checksum
            // and lose their image files.
            job.entry->put("ChecksumDevice", job.checksum);
            boost::system::error_code ec;
            fs::remove(job.file, ec);
            // A failed delete is only logged; the save still succeeds.
            if (ec)
                DBG_ERROR("saveBinarySettings: Exception %s", ec.message().c_str());
        }
        // Each sync group is recorded at most once per save, whatever the number of matching
        // areas.
        if (gps)
            link.recordSatelliteSync(kSyncGroupGps);
        if (glonass)
            link.recordSatelliteSync(kSyncGroupGlonass);
        return DEVICE_RESULT_OK;
    } catch (const std::exception& e) {
        DBG_ERROR("saveBinarySettings: failed with exception: %s", e.what());
        return DEVICE_RESULT_ERROR;
    }
}

DeviceResult ZuntBinaryAreas::legacyFinalizeBinarySettings(ZuntWatchLink& link, const ptree& areas)
{
    for (const auto& [key, entry] : areas.get_child(kAreasKey)) {
        (void)key;
        // Marked entries are chosen by a non-empty PathToFile alone; there is no image-file check
        // here.
        if (entry.get<std::string>("PathToFile", "").empty())
            continue;
        const auto address = parseAddress(entry.get<std::string>("Address"));
        if (!address) {
            DBG_ERROR("legacyFinalizeBinarySettings: bad address of area %s",
                      entry.get<std::string>("Name", "").c_str());
            return DEVICE_RESULT_ERROR;
        }
        const Task::TaskResult r =
            link.finalizeWithChecksum(*address, entry.get<std::string>("ChecksumServer", ""));
        if (r != Task::TASK_RESULT_OK) {
            DBG_ERROR("legacyFinalizeBinarySettings: failed to finalize binary area: %u", *address);
            return EndDevice::taskResultToDeviceResult(r);
        }
    }
    return DEVICE_RESULT_OK;
}

} // namespace Zunt
