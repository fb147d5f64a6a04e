/*
 * Turns a dive computer's memory into stored dive files and history trees. loadDevice fills the
 * image through loadExerciseLogsDump and loadEeprom, which read the device once and then reuse the
 * stored copy. It parses the logs into "log" children and hands each one to storeDive, which
 * writes it as XML and records it in the log store, holding the store's lock. The history
 * functions read a small checked block from the device, and convertHeader and finishHeader are the
 * common tail of each model's log-header parser.
 */
#include "Device/DiveZar/DiveModelBase.h"

#include "Common/AtomicFile.h"
#include "Common/DateTime.h"
#include "Common/Exceptions.h"
#include "Common/SafePath.h"
#include "Common/debug.h"
#include "Device/DiveZar/DiveLogStore.h"
#include "Device/DiveZar/DiveTree.h"
#include "Device/Serialization/StructSerialization.h"

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <boost/date_time/gregorian/gregorian.hpp>
#include <cstring>
#include <map>

#include <mutex>
#include <sstream>
#include <vector>

namespace pt = boost::property_tree;

namespace
{
// loadDevice treats a "header.DateTime" that begins with this prefix as a date that
// validateDateTime replaced.
constexpr const char* kFallbackDay = "1980-01-01T";
} // namespace

// Shared by every dive computer (the ACW header reader too): the day is checked against its
// month, so no impossible date reaches a time conversion.
void validateDateTime(Date& date, TimeHMS& time)
{
    // The year and month must be in range before end_of_month_day is called; 2023-02-29 passes
    // this test but fails the next one, because February 2023 ends on the 28th.
    bool dateOk =
        date.year >= 1980 && date.year <= 2100 && date.month >= 1 && date.month <= 12 && date.day >= 1;
    if (dateOk)
        dateOk = date.day <= boost::gregorian::gregorian_calendar::end_of_month_day(date.year, date.month);
    if (!dateOk)
        date = Date{1980, 1, 1};
    // The time is judged apart from the date, so 25:10:00 on a valid date keeps the date and
    // becomes 01:00:00.
    if (time.hour > 23 || time.minute > 59 || time.second > 59)
        time = TimeHMS{1, 0, 0};
}

void saveBin(const std::string& name, const char* data, unsigned int length)
{
    const auto store = diveLogStore();
    if (!store) {
        DBG_ERROR("saveBin: no data directory for %s", name.c_str());
        return;
    }
    // Any std::exception from building the path or from the atomic write is logged and not thrown,
    // so a failed dump never fails the memory read that asked for it.
    try {
        const std::filesystem::path path = store->dataDirectory() / Util::safeFileName(name);
        Util::writeFileAtomically(path, std::string_view(data, length));
    } catch (const std::exception& e) {
        DBG_ERROR("saveBin: cannot write %s: %s", name.c_str(), e.what());
    }
}

void addFreeDiveEntry(pt::ptree& histories, const Tuvaro::DiveComputer::FreeDiveHistory& free)
{
    pt::ptree entry;
    entry.add("Type", "Free");
    entry.add("TotalTime", free.m_totalTime);
    entry.add("Logs", free.m_dives);
    entry.add("LongestDive.Time", free.m_longestDiveTime);
    entry.add("LongestDive.Depth", free.m_longestDiveDepth);
    entry.add("DeepestDive.Time", free.m_deepestDiveTime);
    entry.add("DeepestDive.Depth", free.m_deepestDiveDepth);
    // add_child rather than put_child, so this entry sits beside the scuba "History" instead of
    // replacing it.
    histories.add_child("History", entry);
}

DiveModelBase::~DiveModelBase() = default;

DeviceResult DiveModelBase::setExtFlash(const void* image, std::uint32_t length)
{
    const std::uint32_t size = GetDeviceConfig()->memorySize;
    // The buffer is allocated once at the model's memory size and reused by later calls.
    if (!mpExtFlash)
        mpExtFlash = std::make_unique<std::uint8_t[]>(size);
    // The fill comes first so that bytes past a short image read as 0xFF; a 32768-byte image on a
    // 65536-byte model leaves the upper half at 0xFF.
    std::fill_n(mpExtFlash.get(), size, 0xFF);
    if (image)
        std::memcpy(mpExtFlash.get(), image, std::min(length, size));
    mReadFromDevice = false;
    return DEVICE_RESULT_OK;
}

bool DiveModelBase::loadEeprom()
{
    const std::uint32_t size = GetDeviceConfig()->memorySize;
    // The stored-copy path makes no device traffic at all.
    if (!mReadFromDevice && mpExtFlash) {
        std::memcpy(GetMemoryPointer(), mpExtFlash.get(), size);
        return true;
    }
    if (!mpExtFlash)
        mpExtFlash = std::make_unique<std::uint8_t[]>(size);
    // The stored copy is set to 0xFF before the read. If the read fails it stays that way and
    // mReadFromDevice stays true, so the next load tries the device again.
    std::fill_n(mpExtFlash.get(), size, 0xFF);
    // Read into a scratch buffer: a failed read must leave the image as it was.
    std::vector<std::uint8_t> bytes(size);
    if (readEeprom(0, bytes.data(), size) != DEVICE_RESULT_OK)
        return false;
    std::memcpy(GetMemoryPointer(), bytes.data(), size);
    std::memcpy(mpExtFlash.get(), bytes.data(), size);
    if (writesMemoryDump())
        saveBin("dumpee.bin", reinterpret_cast<const char*>(bytes.data()), size);
    // From here on, every load copies the stored bytes instead of reading the device.
    mReadFromDevice = false;
    return true;
}

bool DiveModelBase::loadExerciseLogsDump()
{
    // loadDevice catches this and returns DEVICE_RESULT_ERROR without storing anything.
    if (!loadEeprom())
        throw DeviceException("failed to read device memory");
    return true;
}

bool DiveModelBase::storeDive(pt::ptree& dive, const std::string& serial, const pt::ptree& summary,
                              int& running)
{
    const auto store = diveLogStore();
    // A missing "header.DateTime" throws ptree_bad_path; loadDevice logs it and skips the dive.
    const std::string text = dive.get<std::string>("header.DateTime");
    const boost::posix_time::ptime start = Util::StringToTime(text);
    // Parsing the text and writing it back gives the lookup key the form that TimeToString
    // produces, whatever form the header used.
    const std::string logTime = Util::TimeToString(start, true);

    // The lock is held from the hasLog check through addDeviceLog, so two loads of one device
    // cannot both store the same dive.
    std::unique_lock<std::recursive_mutex> guard = store->lock();
    if (store->hasLog(serial, logTime)) {
        DBG_DEBUG("LogStore: log already in store, skipping");
        return false;
    }
    std::string stamp = logTime;
    // Colons become underscores so the time can go into a file name: 10:15:30 becomes 10_15_30.
    std::replace(stamp.begin(), stamp.end(), ':', '_');
    // The running number keeps names distinct within one load, even for dives that share a serial
    // and a start time.
    const std::string name =
        Util::safeFileName("log-" + serial + "-" + stamp + "-" + std::to_string(running) + ".xml");
    const std::filesystem::path path = store->logDirectory() / name;
    DBG_DEBUG("LogStore: saving log to %s", path.string().c_str());

    // One root element, so that the file is a well-formed XML document.
    pt::ptree document;
    document.add_child("log", dive);
    std::ostringstream xml;
    pt::write_xml(xml, document, pt::xml_writer_make_settings<std::string>('\t', 1, "utf-8"));
    Util::writeFileAtomically(path, xml.str());
    // The counter advances only after a successful write; a write that throws leaves it unchanged
    // and ends in loadDevice's catch.
    ++running;

    pt::ptree info;
    info.put("LogTime", logTime);
    // SyncedTime is the local clock at the time of storing, not a time taken from the dive.
    info.put("SyncedTime", Util::TimeToString(boost::posix_time::second_clock::local_time(), true));
    info.put("Filename", name);
    info.put("LogType", "dive");
    info.put_child("device", summary);
    // The summary goes in twice: as the device argument, and inside the log info's "device" child.
    store->addDeviceLog(summary, info);
    return true;
}

DeviceResult DiveModelBase::loadDevice()
{
    pt::ptree& deviceTree = getDeviceTree();
    // The device tree is rebuilt so that it holds only the current device summary.
    const pt::ptree summary = getDeviceInfoTree();
    deviceTree.clear();
    deviceTree.put_child("device", summary);
    const std::string serial = getSerialNumber();

    const auto store = diveLogStore();
    // This is checked before any device read, so a missing store never costs a memory transfer.
    if (!store) {
        DBG_ERROR("loadExerciseLogs: failed with exception: %s", "no log store");
        return DEVICE_RESULT_ERROR;
    }
    pt::ptree logs;
    try {
        loadExerciseLogsDump();
    } catch (const DeviceException& e) {
        DBG_ERROR("loadExerciseLogs: failed with exception: %s", e.what());
        return DEVICE_RESULT_ERROR;
    }
    // Whatever "log" children ParseLogs produced are stored; its return value is not looked at.
    ParseLogs(logs);

    const std::size_t count = logs.count("log");
    std::size_t index = 0;
    int running = 0;
    // Dives whose header date was impossible all start on the fallback day; the n-th dive with
    // the same fallback time is moved n seconds on, so that none hides another and a reload
    // finds each one again.
    std::map<std::string, int> fallbackTimes;
    for (auto& [key, dive] : logs) {
        if (key != "log")
            continue;
        ++index;
        // Progress is reported on every second dive as index/count, so dive 4 of 10 reports 0.4.
        if (mProgressCallback && index % 2 == 0)
            mProgressCallback(mpProgressContext, nullptr, float(index) / float(count));
        try {
            const std::string text = dive.get<std::string>("header.DateTime");
            // rfind at position 0 tests for the prefix.
            if (text.rfind(kFallbackDay, 0) == 0) {
                // seen counts the earlier dives with exactly this text: the first keeps it, the
                // second is moved 1 second on, and the third 2 seconds.
                const int seen = fallbackTimes[text]++;
                if (seen > 0)
                    dive.put("header.DateTime",
                             Util::TimeToString(Util::StringToTime(text) + boost::posix_time::seconds(seen),
                                                false));
            }
            storeDive(dive, serial, summary, running);
        } catch (const std::exception& e) {
            DBG_ERROR("LogStore: dive %zu skipped: %s", index, e.what());
        }
    }
    // The index is saved even when no dive was new. A failed save is only logged, and the result
    // stays OK.
    if (!store->save())
        DBG_ERROR("LogStore: the library index was not saved");
    return DEVICE_RESULT_OK;
}

bool DiveModelBase::getDiveHistory(Tuvaro::DiveComputer::DiveHistory& history)
{
    // Eight bytes fit either history length; with a length of 7, the last byte stays 0.
    std::uint8_t block[8] = {};
    if (readEeprom(historyAddress(), block, historyLength()) != DEVICE_RESULT_OK)
        return false;
    // For example, with start value 6 and bytes 1,0,2,0,3,0, the XOR is 6^1^2^3 = 6, so block[6]
    // must hold 6.
    std::uint8_t check = historyCheckStart();
    for (int i = 0; i < 6; ++i)
        check ^= block[i];
    // A mismatch zeroes the six value bytes, but the function still returns true.
    if (check != block[6])
        std::fill_n(block, 6, 0);
    // Three little-endian u16 values: depth, time and dive count; the remaining three fields are
    // 0.
    history = Tuvaro::DiveComputer::DiveHistory(
        double(block[0] | (block[1] << 8)), block[2] | (block[3] << 8), block[4] | (block[5] << 8), 0, 0, 0);
    return true;
}

bool DiveModelBase::addHistoryTree(pt::ptree& doc, bool forSettings)
{
    doc.add("Device.Name", historyModelText());
    doc.add("Device.SerialNumber", getSerialNumber());
    int major = 0, minor = 0, patch = 0;
    getSoftwareVersion(&major, &minor, &patch);
    doc.add("Device.Info.SW",
            std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch));

    Tuvaro::DiveComputer::DiveHistory history;
    bool read = getDiveHistory(history);
    pt::ptree scuba;
    scuba.add("Type", "Scuba");
    // Minutes become seconds and centimetres become metres, so 1234 cm gives 12.34.
    scuba.add("TotalTime", history.getTotalDiveTime() * 60);
    scuba.add("Logs", history.getTotalDives());
    scuba.add("MaxDepth", history.getMaximumDepth() / 100.0);
    pt::ptree& histories = doc.add_child("Histories", pt::ptree());
    histories.add_child("History", scuba);
    // The free-dive entry is added even after a failed scuba read; a failure of either read makes
    // the result false.
    if (!(forSettings ? addSettingsFreeDiveHistory(histories) : addFreeDiveHistory(histories)))
        read = false;
    return read;
}

DeviceResult DiveModelBase::loadHistory(pt::ptree& tree)
{
    pt::ptree doc;
    const bool read = addHistoryTree(doc, false);
    // The document is attached before the check, so a failed read still leaves a "tml" tree of
    // zeros in the caller's tree.
    tree.add_child("tml", doc);
    if (!read) {
        DBG_ERROR("loadHistory: the device did not answer a history read");
        return DEVICE_RESULT_ERROR;
    }
    return DEVICE_RESULT_OK;
}

pt::ptree DiveModelBase::convertHeader(const Duraridev::Serialization::StructMap* table,
                                       const std::uint8_t* bytes, std::size_t length)
{
    pt::ptree header =
        Duraridev::Serialization::StructToTree(table, std::span<const std::uint8_t>(bytes, length));
    // get<unsigned> throws ptree_bad_path if the table produced no row for any of these six
    // values.
    Date date{std::uint16_t(header.get<unsigned>("time.start.year")),
              std::uint8_t(header.get<unsigned>("time.start.month")),
              std::uint8_t(header.get<unsigned>("time.start.day"))};
    TimeHMS time{std::uint8_t(header.get<unsigned>("time.start.hour")),
                 std::uint8_t(header.get<unsigned>("time.start.minute")),
                 std::uint8_t(header.get<unsigned>("time.start.second"))};
    validateDateTime(date, time);
    std::string text;
    Util::DateTimeToString(text, date, time);
    header.put("DateTime", text);
    // The raw time rows are removed, so "DateTime" is the header's only start time.
    header.erase("time");
    return header;
}

std::uint16_t DiveModelBase::finishHeader(std::uint16_t offset, std::uint16_t remaining,
                                          std::uint16_t headerLength, int parameterCount, int sampleInterval,
                                          std::uint8_t state, const std::uint8_t* flags, int flagCount,
                                          ptree& log, ptree& header, ptree& sample)
{
    ptree device = getDeviceInfoTree();
    DiveTree::putChild(log, "Device", device);
    DiveTree::putChild(log, "header", header);
    DiveTree::putChild(log, "Samples.Sample", sample);
    AddLogOffset(offset, headerLength);
    // The caller must have made sure that remaining is at least headerLength; otherwise this
    // unsigned 16-bit subtraction wraps.
    remaining = std::uint16_t(remaining - headerLength);
    mRecordCount = parameterCount;
    const std::uint16_t configLength = ParseRecordConfig(offset, remaining);
    mSampleInterval = sampleInterval;
    // The start flags are applied even when the configuration is unusable; only the return value
    // reports that.
    SetStartFlags(state, flags, flagCount, log);
    if (configLength == 0)
        return 0;
    // For example, a 60-byte header followed by a 12-byte configuration returns 72.
    return std::uint16_t(configLength + headerLength);
}
