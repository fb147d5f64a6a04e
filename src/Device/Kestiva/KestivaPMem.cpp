// Persistent-memory log access of the watch family: the iterator protocol (message 11 sub-ids
// 6 to 11), the dump readers over the log volume ("OQPMEM.DAT" in a FAT volume at the area
// start of the external flash) and the raw PMEM read (sub-id 23).
//
// Tree and date exceptions (a missing or unusable log schema, a header date that does not
// parse) are caught here: the readers turn them into DeviceException, which every caller of a
// reader handles, and hasNewLogs into false; none reaches a sync thread unannounced.
#include "Device/Kestiva/KestivaDevice.h"

#include "Device/Kestiva/KestivaTasks.h"
#include "Device/Logging/PMEM/PMemExerciseParser.h"
#include "Filesystem/Fat/Fat.h"
#include "Storage/LogLibrary.h"

#include "Common/Exceptions.h"
#include "Common/debug.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace pt = boost::property_tree;

namespace
{

// A record buffer owned in the PMemDataNext way (new[] / delete[]).
struct RecordBuffer {
    // Freed on scope exit, also when a parser or tree call throws out of a reader, so the buffer
    // PMemDataNext grew goes with it.
    std::uint8_t* data = nullptr;
    std::uint32_t capacity = 0;
    ~RecordBuffer() { delete[] data; }
};

// Runs `body`, turning tree, date and range errors into DeviceException.
template <class F> void guarded(const char* what, F&& body)
{
    // A DeviceException passes through unchanged. Tree errors are logged and reported as a bad
    // schema, and out_of_range as bad log data. Any other exception type leaves as it is.
    try {
        body();
    } catch (const DeviceException&) {
        throw;
    } catch (const pt::ptree_error& e) {
        DBG_ERROR("KestivaDevice::%s: %s", what, e.what());
        throw DeviceException(std::string("invalid log schema: ") + e.what());
    } catch (const std::out_of_range& e) {
        DBG_ERROR("KestivaDevice::%s: %s", what, e.what());
        throw DeviceException(std::string("invalid log data: ") + e.what());
    }
}

} // namespace

pt::ptree KestivaDevice::logSchema()
{
    // get_child throws ptree_bad_path when the option block has no "log" child; the readers turn
    // that into DeviceException.
    return getOptionBlock().get_child("log");
}

EndDevice::ProgressCallback KestivaDevice::taskProgressCallback(void** context)
{
    // The owner's progress callback and context take precedence; without one, the task reports to
    // the device's own progressCB with the device as context.
    if (mProgressCallback) {
        *context = mpProgressContext;
        return mProgressCallback;
    }
    *context = this;
    return &EndDevice::progressCB;
}

// ---- iterator steps ----

int KestivaDevice::getPMemSliceCount()
{
    Task::NSP::PMemSliceCount task(this);
    return task.runTask() == Task::TASK_RESULT_OK ? task.getCount() : -1;
}

bool KestivaDevice::PMemSliceBegin()
{
    Task::NSP::PMemSliceBeginTask task(this);
    return task.runTask() == Task::TASK_RESULT_OK;
}

bool KestivaDevice::PMemSliceNext()
{
    Task::NSP::PMemSliceNextTask task(this);
    return task.runTask() == Task::TASK_RESULT_OK;
}

int KestivaDevice::getPMemDataCount()
{
    Task::NSP::PMemDataCount task(this);
    return task.runTask() == Task::TASK_RESULT_OK ? task.getCount() : -1;
}

bool KestivaDevice::PMemDataBegin()
{
    Task::NSP::PMemDataBeginTask task(this);
    return task.runTask() == Task::TASK_RESULT_OK;
}

int KestivaDevice::PMemDataNext(std::uint8_t** buffer, std::uint32_t* capacity)
{
    Task::NSP::PMemDataNextTask task(this);
    if (task.runTask() != Task::TASK_RESULT_OK)
        return -1;
    const std::uint32_t size = task.getSize();
    // The buffer is replaced only when it is null or too small. With capacity 64 and a 100-byte
    // record, a new 100-byte buffer replaces it; a 40-byte record reuses the 64-byte one and
    // capacity stays 64.
    if (*capacity < size || *buffer == nullptr) {
        delete[] * buffer;
        *buffer = new std::uint8_t[size == 0 ? 1 : size];
        *capacity = size;
    }
    return static_cast<int>(task.getData(*buffer, size));
}

// ---- readers ----

void KestivaDevice::loadExerciseLogsIterator(pt::ptree& logs)
{
    guarded("loadExerciseLogsIterator", [&] {
        const pt::ptree schema = logSchema();
        const int slices = getPMemSliceCount();
        // No slices, a failed count or a failed first step leave `logs` untouched without an
        // exception.
        if (slices <= 0 || !PMemSliceBegin())
            return;
        DBG_INFO("OstrelDevice: number of exercise logs: %d", slices);
        RecordBuffer record;

        unsigned total = 0;
        // First pass: each slice is read only until its header arrives, to sum the sample counts
        // that scale the second pass's progress. A continue jumps to PMemSliceNext, so a slice
        // whose data cannot be opened is skipped.
        do {
            if (!PMemDataBegin())
                continue;
            Logging::PMemExerciseParser parser(schema, "");
            int n;
            while ((n = PMemDataNext(&record.data, &record.capacity)) != -1) {
                parser.processDataBuffer(record.data, static_cast<unsigned>(n));
                if (parser.hasReceivedHeader()) {
                    total += parser.getSampleCount();
                    break;
                }
            }
        } while (PMemSliceNext());
        DBG_DEBUG("OstrelDevice: number of total samples is %d", static_cast<int>(total));

        // Rewinds to the first slice for the full pass over every record.
        PMemSliceBegin();
        unsigned count = 0;
        do {
            DBG_DEBUG("Device: ------------ New log.");
            if (!PMemDataBegin())
                continue;
            Logging::PMemExerciseParser parser(schema, "");
            int n;
            while ((n = PMemDataNext(&record.data, &record.capacity)) != -1) {
                parser.processDataBuffer(record.data, static_cast<unsigned>(n));
                // With no samples counted the share is unknown: report none rather than divide
                // by zero; the progress never passes 1.
                const float progress =
                    total == 0 ? 0.0f : std::min(1.0f, static_cast<float>(count) / static_cast<float>(total));
                mProgress.store(progress);
                // count advances once per record across all slices, and the ratio above is clamped
                // at 1.
                ++count;
            }
            // Every slice whose data could be opened adds one "log" child, even when its records
            // stopped early.
            parser.finalize();
            logs.add_child("log", parser.getLog());
        } while (PMemSliceNext());
    });
}

bool KestivaDevice::hasNewLogs()
{
    try {
        const pt::ptree schema = logSchema();
        const int slices = getPMemSliceCount();
        if (slices <= 0 || !PMemSliceBegin())
            return false;
        RecordBuffer record;
        bool found = false;
        // Fetched once and used to identify this device in each library lookup.
        const pt::ptree deviceInfo = getDeviceInfoTree();
        do {
            if (!PMemDataBegin())
                continue;
            Logging::PMemExerciseParser parser(schema, "");
            for (;;) {
                const int n = PMemDataNext(&record.data, &record.capacity);
                // Once a new log is found, each later slice is still stepped through but fetches
                // just one record before stopping.
                if (n == -1 || found)
                    break;
                parser.processDataBuffer(record.data, static_cast<unsigned>(n));
                if (!parser.hasReceivedHeader())
                    continue;
                const std::string text = parser.getHeaderBlock().get<std::string>("DateTime", "");
                try {
                    std::string spaced = text;
                    // The header's 'T' separator is turned into a space, the form time_from_string
                    // reads.
                    std::replace(spaced.begin(), spaced.end(), 'T', ' ');
                    const boost::posix_time::ptime time = boost::posix_time::time_from_string(spaced);
                    if (!Vermila::LogLibrary::appInstance()->hasLog(deviceInfo, time))
                        found = true;
                } catch (const std::exception& e) {
                    // A log whose time cannot be read cannot be known to the library: it is new.
                    DBG_ERROR("KestivaDevice::hasNewLogs: unreadable log time '%s' (%s)", text.c_str(),
                              e.what());
                    found = true;
                }
                // Only the header record of a slice is needed, so the slice is left after it.
                break;
            }
        } while (PMemSliceNext());
        return found;
    } catch (const pt::ptree_error& e) {
        DBG_ERROR("KestivaDevice::hasNewLogs: %s", e.what());
        return false;
    }
}

bool KestivaDevice::loadExtMemory()
{
    if (mExtFlashImage && !mExtFlashImageStale)
        return true;
    resetExtFlashImage();
    // The watch address is the area start only with the option "firmware.upload", otherwise 0; the
    // data always lands at the area start of the image.
    const std::uint32_t address = hasOption("firmware.upload") ? mPMemAreaStart : 0;
    // The read is capped by the room after the area start: an image of 4,194,304 bytes leaves
    // 3,932,160, so a larger area length is cut to that. An image no bigger than the start leaves
    // 0, and nothing is read.
    const std::uint32_t room = mExtFlashImageSize > mPMemAreaStart ? mExtFlashImageSize - mPMemAreaStart : 0;
    const std::uint32_t length = std::min(mPMemAreaLength, room);
    if (length == 0)
        return false;
    Task::NSP::ReadExtFlash task(address, length, this);
    void* context = nullptr;
    const ProgressCallback callback = taskProgressCallback(&context);
    task.setProgressCallback(callback, context);
    // On failure the image stays all 0xFF and stale, so a later call reads again.
    if (task.runTask() != Task::TASK_RESULT_OK)
        return false;
    task.getData(mExtFlashImage.get() + mPMemAreaStart, length);
    mExtFlashImageStale = false;
    return true;
}

void KestivaDevice::loadExerciseLogsDump(pt::ptree& logs)
{
    guarded("loadExerciseLogsDump", [&] {
        const pt::ptree schema = logSchema();
        // With a stale image and nothing new on the watch, the slow full-area read is skipped and
        // `logs` stays empty.
        if (mExtFlashImageStale && !hasNewLogs())
            return;
        if (!loadExtMemory())
            throw DeviceException("failed to read device memory");
        Vermila::FatFS volume(mExtFlashImage.get() + mPMemAreaStart, mPMemAreaLength);
        std::unique_ptr<Vermila::FatFS::File> file(volume.open(kPMemFileName));
        if (!file)
            throw DeviceException("failed to read log data");
        const unsigned long long size = file->size();
        // The PMEM image is a few megabytes; a volume that claims more is not one of ours.
        if (size > mPMemAreaLength)
            throw DeviceException("failed to read log data");
        std::vector<std::uint8_t> buffer(static_cast<std::size_t>(size));
        if (size != 0 && file->read(buffer.data(), size) != size)
            throw DeviceException("failed to read log data");
        file->close();
        // parseDump reads `kPMemImageLength` bytes: a shorter file is padded as erased flash.
        if (buffer.size() < kPMemImageLength)
            buffer.resize(kPMemImageLength, 0xFF);
        // A 3,000,000-byte file is padded with 0xFF to 3,750,000 bytes; the parser then works on
        // bytes 1,000,000 to 3,749,999, the exercise area.
        Logging::PMemExerciseParser::parseDump(logs, buffer.data(), kPMemExerciseAreaOffset, kPMemImageLength,
                                               kPMemExerciseAreaLength, schema, "");
    });
}

void KestivaDevice::loadExerciseLogsDumpFast(pt::ptree& logs)
{
    guarded("loadExerciseLogsDumpFast", [&] {
        const pt::ptree schema = logSchema();
        // A current image is parsed through the full dump path instead of reading from the watch
        // again.
        if (mExtFlashImage && !mExtFlashImageStale) {
            loadExerciseLogsDump(logs);
            return;
        }
        if (!hasNewLogs())
            return;
        // Only the exercise area is read: 2,750,000 bytes from watch address 1,000,000 land at the
        // same offset in the buffer, and its first 1,000,000 bytes stay 0xFF.
        std::vector<std::uint8_t> buffer(kPMemImageLength, 0xFF);
        if (readRawMemory(kPMemExerciseAreaOffset, buffer.data() + kPMemExerciseAreaOffset,
                          kPMemExerciseAreaLength) != DEVICE_RESULT_OK)
            throw DeviceException("failed to read log data");
        Logging::PMemExerciseParser::parseDump(logs, buffer.data(), kPMemExerciseAreaOffset, kPMemImageLength,
                                               kPMemExerciseAreaLength, schema, "");
    });
}

DeviceResult KestivaDevice::readRawMemory(std::uint32_t address, std::uint8_t* buffer, std::uint32_t length)
{
    Task::NSP::NspTaskReadPmemRaw task(address, length, this);
    void* context = nullptr;
    const ProgressCallback callback = taskProgressCallback(&context);
    task.setProgressCallback(callback, context);
    const Task::TaskResult r = task.runTask();
    if (r == Task::TASK_RESULT_OK)
        task.getData(buffer, length);
    return taskResultToDeviceResult(r);
}

DeviceResult KestivaDevice::markLogsSynced()
{
    DBG_DEBUG("Marking device logs synced..");
    Task::NSP::NspTaskMarkLogsSynced task(this);
    const Task::TaskResult r = task.runTask();
    if (r != Task::TASK_RESULT_OK)
        DBG_ERROR("KestivaDevice::markLogsSynced %s", Task::DeviceTask::taskResultStr(r));
    return DEVICE_RESULT_OK;
}
