// ZuntDevice: moves from the log book into binary log files of the log library, and the
// firmware event log.
//
// A log-book entry describes a move by up to two persistent-memory ranges
// (MemArea.StartAddress1/EndAddress1, StartAddress2/EndAddress2; end exclusive). A range is
// valid when its start is at least 0 and its end greater than its start; the second counts only
// when the first is valid. The move's bytes are the first range followed by the second. Ranges
// larger than the persistent memory can hold are refused before anything is allocated.
#include "Device/Kestiva/Zunt/ZuntDevice.h"
#include "Device/Kestiva/Zunt/ZuntTmlPaths.h"

#include "Common/DateTime.h"
#include "Common/FileUtil.h"
#include "Common/SafePath.h"
#include "Common/debug.h"
#include "Device/Kestiva/KestivaTasks.h"
#include "Device/Logging/PMEM/PMemEventLogParser.h"
#include "Storage/LogLibrary.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <vector>

namespace pt = boost::property_tree;

namespace
{

// A range taken from one log-book entry; the defaults (start -1, size 0, not valid) are what
// entryRange returns whenever the entry's addresses don't form a range.
struct MoveRange {
    int start = -1;
    int size = 0;
    bool valid = false;
};

// A range of a log-book entry; `index` is 1 or 2.
MoveRange entryRange(const pt::ptree& entry, int index)
{
    // Missing address keys read as -1, so an entry lacking either address yields the invalid
    // default. Example: StartAddress1 100 and EndAddress1 250 give start 100 and size 150; an end
    // of 100 or a negative start gives an invalid range.
    MoveRange range;
    const std::string n = std::to_string(index);
    const int start = entry.get<int>("MemArea.StartAddress" + n, -1);
    const int end = entry.get<int>("MemArea.EndAddress" + n, -1);
    if (start >= 0 && end > start) {
        range.start = start;
        range.size = end - start;
        range.valid = true;
    }
    return range;
}

} // namespace

// The context is stored with the callback and handed back as the first argument of every call made
// by reportMoves.
void ZuntDevice::setLoadMovesProgressCallback(LoadMovesProgressCallback callback, void* context)
{
    mLoadMovesProgressCallback = callback;
    mLoadMovesProgressContext = context;
}

// Does nothing until a callback is set. Step 0 marks the log-book load (0 of 1, then 1 of 1), and
// step 1 counts stored moves against the listed total.
void ZuntDevice::reportMoves(int step, int current, int total)
{
    if (mLoadMovesProgressCallback)
        mLoadMovesProgressCallback(mLoadMovesProgressContext, step, current, total);
}

// The three public loaders differ only in the filter. MOVES_ALL lists every move not yet in the
// library, MOVES_NEW only those whose IsQvSynced is false, and MOVES_LATEST_UNSYNCED only the
// entry whose Time equals the latest unsynced log time.
DeviceResult ZuntDevice::loadMoves(pt::ptree& tree)
{
    return loadMoves(tree, MOVES_ALL);
}

DeviceResult ZuntDevice::loadNewMoves(pt::ptree& tree)
{
    return loadMoves(tree, MOVES_NEW);
}

DeviceResult ZuntDevice::loadLatestUnsyncedMove(pt::ptree& tree)
{
    return loadMoves(tree, MOVES_LATEST_UNSYNCED);
}

std::string ZuntDevice::binaryLogFileName(const std::string& time)
{
    // Colons become underscores, so a Time of 12:30:05 gives the stamp 12_30_05; serial number and
    // stamp, joined by '-', pass through safeFileName together.
    std::string stamp = time;
    std::replace(stamp.begin(), stamp.end(), ':', '_');
    // The whole Time stays in the name (a fraction of a second included), so two moves of the
    // same second never share a file.
    return "binlog_" + Util::safeFileName(getSerialNumber() + "-" + stamp) + ".bin";
}

// Builds the read list: one Entry per move to fetch, holding Time, FileName and, when the move
// fits, StartAddress/Size pairs, plus TotalCount and TotalSize. It also writes FileName back into
// each listed log-book entry, which is why `entries` is not const.
pt::ptree ZuntDevice::getLogsToLoad(pt::ptree& entries, MoveLoadFilter filter)
{
    pt::ptree list;
    std::uint64_t totalCount = 0;
    std::uint64_t totalSize = 0;
    std::string latest;
    if (filter == MOVES_LATEST_UNSYNCED) {
        latest = getLatestUnsyncedLogTime(entries);
        // With no latest unsynced time there is nothing to list; the totals are still written, so
        // callers read zero.
        if (latest.empty()) {
            list.put("TotalCount", 0u);
            list.put("TotalSize", 0u);
            return list;
        }
    }
    Vermila::LogLibrary* library = Vermila::LogLibrary::appInstance();
    const std::string serial = getSerialNumber();
    // The per-move limit is the smaller of kMaxPMemReadSize and the persistent-memory area length.
    // The area length is floored at 1, so a zero length still leaves a positive cap.
    const std::uint32_t cap = std::min<std::uint32_t>(kMaxPMemReadSize, std::max(mPMemAreaLength, 1u));
    for (auto& [key, entry] : entries) {
        if (key != "Entry")
            continue;
        // Each entry has its own try, so a value that can't be converted, such as a non-numeric
        // Time or address, drops only that entry.
        try {
            const std::string time = entry.get<std::string>("Time", "");
            if (filter == MOVES_LATEST_UNSYNCED && time != latest)
                continue;
            // An entry without IsQvSynced counts as synced and is left out of MOVES_NEW.
            if (filter == MOVES_NEW && entry.get<bool>("IsQvSynced", true))
                continue;
            // A move already in the library for this serial number and Time is not read again.
            if (library->hasLog(serial, time))
                continue;
            pt::ptree item;
            item.put("Time", time);
            const MoveRange first = entryRange(entry, 1);
            const MoveRange second = entryRange(entry, 2);
            // The sum is taken in 64 bits, so two large sizes can't wrap. An entry without a valid
            // first range is also listed without ranges; both kinds add to TotalCount but not to
            // TotalSize.
            if (first.valid &&
                static_cast<std::uint64_t>(first.size) + (second.valid ? second.size : 0) > cap) {
                // Listed without ranges: the move is refused when it is read.
                DBG_ERROR("ZuntDevice::loadMoves: move of %s too large (%d + %d bytes)", time.c_str(),
                          first.size, second.valid ? second.size : 0);
            } else if (first.valid) {
                item.put("StartAddress1", first.start);
                item.put("Size1", static_cast<unsigned>(first.size));
                // TotalSize counts only the listed ranges and sets the progress span in loadMoves.
                totalSize += static_cast<unsigned>(first.size);
                if (second.valid) {
                    item.put("StartAddress2", second.start);
                    item.put("Size2", static_cast<unsigned>(second.size));
                    totalSize += static_cast<unsigned>(second.size);
                }
            }
            // confinedPath keeps the file under the library's data directory whatever the serial
            // number or Time contain.
            const std::filesystem::path path =
                Util::confinedPath(library->getDataPath().string(), binaryLogFileName(time));
            item.put("FileName", path.string());
            entry.put("FileName", path.string());
            list.add_child("Entry", item);
            ++totalCount;
        } catch (const std::exception& e) {
            DBG_ERROR("ZuntDevice::loadMoves: entry passed over: %s", e.what());
        }
    }
    // Both totals are clamped to 32 bits because loadMoves reads them back as unsigned.
    list.put("TotalCount", static_cast<unsigned>(std::min<std::uint64_t>(totalCount, UINT32_MAX)));
    list.put("TotalSize", static_cast<unsigned>(std::min<std::uint64_t>(totalSize, UINT32_MAX)));
    return list;
}

// Reads a listed move's ranges into one new[] buffer, the first range followed by the second. On
// success the caller owns `buffer`, which loadMoves wraps in a unique_ptr<uint8_t[]>; on any
// failure it stays null and size stays 0.
DeviceResult ZuntDevice::readLogMemory(const pt::ptree& entry, std::uint8_t*& buffer, std::uint32_t& size)
{
    buffer = nullptr;
    size = 0;
    DeviceResult result = DEVICE_RESULT_ERROR;
    try {
        const std::uint64_t total =
            static_cast<std::uint64_t>(entry.get<unsigned>("Size1", 0)) + entry.get<unsigned>("Size2", 0);
        // Checked again because the sizes come from the list tree; missing sizes count as 0.
        if (total > kMaxPMemReadSize) {
            DBG_ERROR("ZuntDevice::loadMoves: move too large (%llu bytes)",
                      static_cast<unsigned long long>(total));
            return DEVICE_RESULT_ERROR;
        }
        // At least one byte is allocated, so a zero total still gives a real buffer.
        std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[std::max<std::uint64_t>(total, 1)]);
        std::uint32_t filled = 0;
        for (const char* n : {"1", "2"}) {
            const long start = entry.get<int>(std::string("StartAddress") + n, -1);
            const long length = entry.get<int>(std::string("Size") + n, -1);
            // An absent range reads as -1 and is skipped, so an entry listed without ranges reads
            // nothing.
            if (start < 0 || length < 1)
                continue;
            // Keeps the copy inside the allocation if the int Size values and the unsigned total
            // read above don't agree.
            if (filled + static_cast<std::uint64_t>(length) > total)
                return DEVICE_RESULT_ERROR;
            // Each range is its own progress phase sized to its length, inside the span set by
            // setupProgress.
            mProgressHandler.setNewPhase(static_cast<std::uint32_t>(length));
            Task::NSP::NspTaskReadPmemRaw task(static_cast<std::uint32_t>(start),
                                               static_cast<std::uint32_t>(length), this);
            task.setProgressCallback(&ProgressHandler::progressCB, &mProgressHandler);
            // result starts as DEVICE_RESULT_ERROR and only a read changes it. An entry with
            // nothing to read, such as a move refused as too large, therefore ends as an error
            // with no buffer.
            result = taskResultToDeviceResult(task.runTask());
            if (result != DEVICE_RESULT_OK) {
                DBG_ERROR("ZuntDevice::loadMoves: Failed to read memory (from:%li size:%li)", start, length);
                return result;
            }
            task.getData(bytes.get() + filled, static_cast<std::uint32_t>(length));
            filled += static_cast<std::uint32_t>(length);
        }
        if (result == DEVICE_RESULT_OK) {
            buffer = bytes.release();
            size = filled;
        }
    } catch (const std::exception& e) {
        DBG_ERROR("ZuntDevice::loadMoves: %s", e.what());
        return DEVICE_RESULT_ERROR;
    }
    return result;
}

DeviceResult ZuntDevice::loadMoves(pt::ptree& tree, MoveLoadFilter filter)
{
    // When the tree has no log-book entries yet, the descriptor is loaded and then the TML
    // log-book info is read into the tree. If entries are still missing, there are no moves and
    // the result is OK.
    const pt::ptree::path_type entriesPath(Zunt::kLogBookEntriesKey, '.');
    if (!tree.get_child_optional(entriesPath)) {
        DeviceResult result = loadDescriptor(false);
        if (result != DEVICE_RESULT_OK)
            return result;
        reportMoves(0, 0, 1);
        result = loadTmlLogBookInfo(tree);
        if (result != DEVICE_RESULT_OK)
            return result;
        reportMoves(0, 1, 1);
        if (!tree.get_child_optional(entriesPath))
            return DEVICE_RESULT_OK;
    }
    int count = 0;
    int unsynced = 0;
    pt::ptree list;
    try {
        const pt::ptree& logBook = tree.get_child(pt::ptree::path_type(Zunt::kLogBookKey, '.'));
        count = logBook.get<int>("Summary.Count", 0);
        unsynced = logBook.get<int>("Summary.UnsyncedQvLogCount", 0);
        DBG_DEBUG("ZuntDevice::loadMoves: Log count = %d, unsynced = %d", count, unsynced);
        // With no unsynced moves, the NEW and LATEST filters have nothing to do; MOVES_ALL goes
        // on.
        if (unsynced == 0 && filter != MOVES_ALL)
            return DEVICE_RESULT_OK;
        // getLogsToLoad receives the tree's own entries, so the FileName values it assigns show up
        // in `tree` afterwards.
        list = getLogsToLoad(tree.get_child(entriesPath), filter);
    } catch (const std::exception& e) {
        // Reached when the log-book key is absent or a summary value won't convert.
        DBG_ERROR("ZuntDevice::loadMoves: unreadable log book: %s", e.what());
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    const unsigned totalCount = list.get<unsigned>("TotalCount", 0);
    const unsigned totalSize = list.get<unsigned>("TotalSize", 0);
    // Also true when every listed move was refused: a single too-large entry gives TotalCount 1
    // and TotalSize 0, so OK is returned without reading anything.
    if (totalCount < 1 || totalSize == 0)
        return DEVICE_RESULT_OK;

    setupProgress(totalSize);
    Vermila::LogLibrary* library = Vermila::LogLibrary::appInstance();
    bool failed = false;
    int stored = 0;
    for (const auto& [key, entry] : list) {
        if (key != "Entry")
            continue;
        const std::string time = entry.get<std::string>("Time", "");
        // Owning the buffer here frees it on every path out of the iteration, continues and
        // exceptions included.
        std::unique_ptr<std::uint8_t[]> bytes;
        try {
            std::uint8_t* buffer = nullptr;
            std::uint32_t size = 0;
            const DeviceResult read = readLogMemory(entry, buffer, size);
            bytes.reset(buffer);
            // A failed read marks the load as failed, but the remaining moves are still tried.
            if (read != DEVICE_RESULT_OK) {
                failed = true;
                continue;
            }
            if (!bytes || size == 0)
                continue;
            const std::string path = entry.get<std::string>("FileName");
            if (!Util::writeFileFromBuffer(boost::filesystem::path(path), bytes.get(), size)) {
                DBG_ERROR("ZuntDevice::loadMoves: Failed to save log (Time=%s)", time.c_str());
                failed = true;
                // The error_code overload keeps a failed removal of the partial file from
                // throwing.
                boost::system::error_code ec;
                boost::filesystem::remove(boost::filesystem::path(path), ec);
                continue;
            }
            DBG_DEBUG("ZuntDevice::loadMoves: Saved log (Time=%s) to %s", time.c_str(), path.c_str());
            // The library record keeps the move's Time, the local time of storing, only the file's
            // leaf name, and MarkedToDevice set to false.
            pt::ptree info;
            info.put("LogTime", time);
            info.put("SyncedTime", Util::TimeToString(boost::posix_time::microsec_clock::local_time(), true));
            info.put("Filename", std::filesystem::path(path).filename().string());
            info.put("MarkedToDevice", false);
            library->addDeviceLog(getDeviceInfoTree(), info);
            ++stored;
            // totalCount includes moves that fail or were refused, so the reported count can stop
            // short of the total.
            reportMoves(1, stored, static_cast<int>(totalCount));
        } catch (const boost::filesystem::filesystem_error& e) {
            DBG_ERROR("ZuntDevice::loadMoves: Exception %s", e.what());
        } catch (const std::filesystem::filesystem_error& e) {
            DBG_ERROR("ZuntDevice::loadMoves: Exception %s", e.what());
        } catch (const std::exception& e) {
            DBG_DEBUG("ZuntDevice::loadMoves: %s", e.what());
        }
    }
    mProgressHandler.reset();
    // The library is written once, and only when at least one move was added.
    if (stored > 0)
        library->save();
    // Any read or write failure makes the result an error, even when other moves were stored.
    if (failed) {
        DBG_DEBUG("ZuntDevice::loadMoves: Failure(s) occured while loading");
        return DEVICE_RESULT_ERROR;
    }
    return DEVICE_RESULT_OK;
}

// ---- event log ----

boost::property_tree::ptree ZuntDevice::loadEventLog()
{
    // Returns an empty tree on every failure. The area list comes from the device tree when
    // present; otherwise it is fetched into `fresh`, which lives as long as `source` is used.
    pt::ptree result;
    try {
        const pt::ptree::path_type listPath(Zunt::kBinaryDataAreasKey, '.');
        pt::ptree fresh;
        const pt::ptree* source = &getDeviceTree();
        if (!source->get_child_optional(listPath)) {
            getTmlBinaryAreas(fresh);
            source = &fresh;
        }
        const auto list = source->get_child_optional(listPath);
        if (!list)
            return result;
        const pt::ptree* area = nullptr;
        for (const auto& child : *list) {
            if (child.second.get<std::string>("Name", "") == "EventLog") {
                area = &child.second;
                break;
            }
        }
        if (!area) {
            DBG_DEBUG("ZuntDevice::loadEventLog: no such area found (EventLog).");
            return result;
        }
        const unsigned address = area->get<unsigned>("Address", 0);
        const unsigned size = area->get<unsigned>("Size", 0);
        // A zero address or size is taken to mean there is no event log.
        if (address == 0 || size == 0)
            return result;
        if (size > kMaxPMemReadSize) {
            DBG_ERROR("ZuntDevice::loadEventLog: area too large (%u bytes)", size);
            return result;
        }
        std::vector<std::uint8_t> bytes(size);
        if (readRawMemory(address, bytes.data(), size) != DEVICE_RESULT_OK)
            return result;
        // A parse failure clears whatever the parser had already added.
        if (!Logging::PMemEventLogParser::parseArea(result, address, bytes.data(), size, ""))
            result.clear();
    } catch (const std::exception& e) {
        DBG_ERROR("ZuntDevice::loadEventLog: %s", e.what());
        result.clear();
    }
    return result;
}
