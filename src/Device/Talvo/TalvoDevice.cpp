/*
 * Loads whole files, writes and deletes device files, lists directories and resets the device for
 * the file-system device. Whether `mpImage` is set (by `setImageFile`) decides where loads and
 * listings come from: the offline FAT volume on the host, or NSP file tasks on the device. Saving,
 * deleting and resetting always build device tasks. A device transfer opens one file, moves it in
 * `chunkSize()` pieces and closes it. A failure inside a transfer is thrown as `FileException` to
 * the one handler, so the close runs on the failing path and on the normal path alike.
 */
#include "Device/Talvo/TalvoDevice.h"

#include "Common/Exceptions.h"
#include "Common/debug.h"
#include "Duraridev/Protocol/NspHost.h"
#include "Filesystem/Fat/Fat.h"
#include "Tasks/NspTaskSession.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cstring>

namespace
{

// A command that failed in the middle of a transfer; carried to the operation's one handler,
// which closes the file. Never leaves this file.
class FileException : public VermilaException
{
  public:
    explicit FileException(Task::TaskResult result) : VermilaException("File exception"), mResult(result) {}
    Task::TaskResult getResult() const { return mResult; }

  private:
    // The failing task's own result, which the handler turns into the returned `DeviceResult`
    // through `taskResultToDeviceResult`.
    Task::TaskResult mResult;
};

} // namespace

TalvoDevice::TalvoDevice(std::shared_ptr<Duraridev::NspHost> host) : NspEndDevice(std::move(host), false) {}

TalvoDevice::TalvoDevice(std::shared_ptr<Duraridev::NspHost> host, DeviceInfoCache& cache)
    : NspEndDevice(std::move(host), cache)
{
}

TalvoDevice::TalvoDevice(const NspExtendedDeviceInfo& info, std::shared_ptr<Duraridev::NspHost> host)
    : NspEndDevice(info, std::move(host))
{
}

TalvoDevice::~TalvoDevice() = default;

EndDevice* TalvoDevice::create(void* host)
{
    // The `shared_ptr` takes ownership of the raw pointer, so the host is deleted along with its
    // last owner and must not be deleted by the caller.
    return new TalvoDevice(std::shared_ptr<Duraridev::NspHost>(static_cast<Duraridev::NspHost*>(host)));
}

EndDevice* TalvoDevice::create(void* host, DeviceInfoCache& cache)
{
    return new TalvoDevice(std::shared_ptr<Duraridev::NspHost>(static_cast<Duraridev::NspHost*>(host)),
                           cache);
}

DeviceResult TalvoDevice::readRam(std::uint32_t, std::uint8_t*, std::uint32_t)
{
    return DEVICE_RESULT_NOT_IMPLEMENTED;
}

DeviceResult TalvoDevice::readFlash(std::uint32_t, std::uint8_t*, std::uint32_t)
{
    return DEVICE_RESULT_NOT_IMPLEMENTED;
}

DeviceResult TalvoDevice::saveDevice()
{
    return DEVICE_RESULT_NOT_IMPLEMENTED;
}

DeviceResult TalvoDevice::setExtFlash(const void* image, std::uint32_t length)
{
    // Cleared first, so a null image leaves an empty copy and `length` is then ignored.
    mpDeviceExtMemory.clear();
    const auto* bytes = static_cast<const std::uint8_t*>(image);
    if (bytes)
        mpDeviceExtMemory.assign(bytes, bytes + length);
    return DEVICE_RESULT_OK;
}

bool TalvoDevice::setImageFile(const std::string& path)
{
    mImageFileName = path;
    // The old volume is released before the new one is made, so a constructor that throws leaves
    // the device in live mode while `mImageFileName` already holds the new path.
    mpImage.reset();
    if (!path.empty())
        mpImage = std::make_unique<Vermila::FatFS>(path.c_str());
    return mpImage != nullptr;
}

bool TalvoDevice::processLog(boost::property_tree::ptree&, bool)
{
    return true;
}

std::uint32_t TalvoDevice::chunkSize() const
{
    // One NspData block carries at most 1024 bytes, whatever larger packet the device allows.
    const std::uint32_t room = getMaxPacketDataLength();
    // Eight bytes of each packet are left for the command, and the result stays within
    // 1..`kNspDataSize`: a room of 1024 gives 1016, 4096 gives 4088 and is then clamped to
    // `kNspDataSize`, and a room of 8 or less gives 1. Because the result is never 0, every
    // transfer loop makes progress.
    return std::clamp<std::uint32_t>(room > 8 ? room - 8 : 1, 1, Task::NSP::kNspDataSize);
}

DeviceResult TalvoDevice::loadFile(const char* name, std::uint8_t** pBuffer, std::uint32_t* bufferSize)
{
    VERMILA_ASSERT(pBuffer);
    VERMILA_ASSERT(bufferSize);
    // The asserts do nothing in release builds, so null arguments are refused here as well. The
    // outputs are reset so that an early failure hands back null and 0.
    if (!name || !pBuffer || !bufferSize)
        return DEVICE_RESULT_ERROR;
    *pBuffer = nullptr;
    *bufferSize = 0;
    return mpImage ? loadImageFile(name, pBuffer, bufferSize) : loadDeviceFile(name, pBuffer, bufferSize);
}

DeviceResult TalvoDevice::loadImageFile(const char* name, std::uint8_t** pBuffer, std::uint32_t* bufferSize)
{
    const std::unique_ptr<Vermila::FatFS::File> file(mpImage->open(name));
    if (!file)
        return DEVICE_RESULT_ERROR;
    const unsigned long long size = file->size();
    // Checked before anything is allocated, so a bogus directory entry cannot force a huge
    // allocation, and the size then fits the `uint32_t` of `read` and `bufferSize`.
    if (size > kMaxFileSize) {
        DBG_ERROR("TalvoDevice::loadFile: %s has %llu bytes, more than the %u a file can have", name, size,
                  static_cast<unsigned>(kMaxFileSize));
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    auto buffer = std::make_unique<std::uint8_t[]>(size);
    // An empty file is not read, and a zero-length array is still a valid buffer to hand out.
    const std::uint32_t read = size ? file->read(buffer.get(), size) : 0;
    // On a short read the `unique_ptr` frees the buffer, and the outputs stay null and 0.
    if (read != size) {
        DBG_ERROR("TalvoDevice::loadFile: read %u of the %llu bytes of %s", static_cast<unsigned>(read), size,
                  name);
        return DEVICE_RESULT_ERROR;
    }
    *pBuffer = buffer.release();
    *bufferSize = static_cast<std::uint32_t>(size);
    return DEVICE_RESULT_OK;
}

DeviceResult TalvoDevice::loadDeviceFile(const char* name, std::uint8_t** pBuffer, std::uint32_t* bufferSize)
{
    // All three tasks are built before the open, so that `close` is at hand on every path. A
    // failed open returns before the try block, since nothing is open to close.
    Task::NSP::FileOpen open(name, false, this);
    Task::NSP::FileSize sizeTask(this);
    Task::NSP::FileClose close(this);
    if (open.runTask() != Task::TASK_RESULT_OK)
        return taskResultToDeviceResult(open.taskResult());
    try {
        if (sizeTask.runTask() != Task::TASK_RESULT_OK)
            throw FileException(sizeTask.taskResult());
        const std::uint32_t size = sizeTask.getSize();
        if (size > kMaxFileSize) {
            DBG_ERROR("TalvoDevice::loadFile: the device reports %u bytes for %s, more than %u",
                      static_cast<unsigned>(size), name, static_cast<unsigned>(kMaxFileSize));
            throw FileException(Task::TASK_RESULT_PROTOCOL_ERROR);
        }
        *pBuffer = new std::uint8_t[size];
        *bufferSize = size;
        std::uint32_t remaining = size;
        std::uint32_t offset = 0;
        // For example, 2500 bytes with 1016-byte chunks take reads of 1016, 1016 and 468 bytes.
        while (remaining != 0) {
            const std::uint32_t toRead = std::min(remaining, chunkSize());
            Task::NSP::FileRead readTask(toRead, this);
            if (readTask.runTask() != Task::TASK_RESULT_OK)
                throw FileException(readTask.taskResult());
            VERMILA_ASSERT(readTask.getSize() == toRead);
            // Fewer bytes than requested count as a protocol error rather than leaving a hole in
            // the buffer.
            if (readTask.getData(*pBuffer + offset, toRead) != toRead)
                throw FileException(Task::TASK_RESULT_PROTOCOL_ERROR);
            offset += toRead;
            remaining -= toRead;
        }
    } catch (const FileException& e) {
        // The result of the close is ignored; the original failure is what the caller gets back.
        close.runTask();
        return taskResultToDeviceResult(e.getResult());
    }
    close.runTask();
    return DEVICE_RESULT_OK;
}

DeviceResult TalvoDevice::saveFile(const char* name, const std::uint8_t* data, std::uint32_t length)
{
    const char* pFilename = name;
    const std::uint8_t* pBuffer = data;
    VERMILA_ASSERT(pFilename);
    VERMILA_ASSERT(pBuffer);
    // Null data is accepted only together with a zero length. The file is then opened for writing
    // and closed with no write command in between.
    if (!pFilename || (!pBuffer && length != 0))
        return DEVICE_RESULT_ERROR;
    Task::NSP::FileOpen open(name, true, this);
    Task::NSP::FileClose close(this);
    if (open.runTask() != Task::TASK_RESULT_OK)
        return taskResultToDeviceResult(open.taskResult());
    try {
        std::uint32_t offset = 0;
        while (offset < length) {
            // For example, 2100 bytes with 1016-byte chunks take writes of 1016, 1016 and 68
            // bytes.
            const std::uint32_t n = std::min(length - offset, chunkSize());
            Task::NSP::FileWrite write(data + offset, n, this);
            if (write.runTask() != Task::TASK_RESULT_OK)
                throw FileException(write.taskResult());
            offset += n;
        }
    } catch (const FileException& e) {
        close.runTask();
        return taskResultToDeviceResult(e.getResult());
    }
    close.runTask();
    return DEVICE_RESULT_OK;
}

DeviceResult TalvoDevice::deleteFile(const char* name)
{
    const char* pFilename = name;
    VERMILA_ASSERT(pFilename);
    if (!pFilename)
        return DEVICE_RESULT_ERROR;
    Task::NSP::FileDelete remove(name, this);
    // The device's own result appears only in the log line.
    if (remove.runTask() != Task::TASK_RESULT_OK) {
        DBG_ERROR("Failed to delete file '%s', NspTask result: %d", name,
                  static_cast<int>(remove.taskResult()));
        return DEVICE_RESULT_ERROR;
    }
    return DEVICE_RESULT_OK;
}

DeviceResult TalvoDevice::getDirectoryEntries(const std::string& dir, std::vector<DirEntry>& entries)
{
    entries.clear();
    if (mpImage) {
        auto it = mpImage->readDir(dir.c_str());
        // The iterator is advanced before the first test, so the entry it starts on is never
        // added.
        for (++it; !it.isEnd(); ++it)
            entries.push_back(DirEntry{it.isDir() ? kEntryDirectory : kEntryFile, it.fileName()});
        return DEVICE_RESULT_OK;
    }
    Task::NSP::DirectoryOpen open(dir, this);
    // Live mode runs open, read and close in that order. Each failure returns at once with the
    // task's converted result.
    if (open.runTask() != Task::TASK_RESULT_OK)
        return taskResultToDeviceResult(open.taskResult());
    Task::NSP::DirectoryRead read(this);
    if (read.runTask() != Task::TASK_RESULT_OK)
        return taskResultToDeviceResult(read.taskResult());
    Task::NSP::DirectoryClose close(this);
    if (close.runTask() != Task::TASK_RESULT_OK)
        return taskResultToDeviceResult(close.taskResult());
    // `entries` is filled only after the close succeeded; any earlier failure leaves it empty.
    entries = read.getEntries();
    return DEVICE_RESULT_OK;
}

DeviceResult TalvoDevice::resetDevice()
{
    Task::NSP::SystemReset reset(this);
    // Every failing task result becomes `DEVICE_RESULT_ERROR`.
    return reset.runTask() == Task::TASK_RESULT_OK ? DEVICE_RESULT_OK : DEVICE_RESULT_ERROR;
}
