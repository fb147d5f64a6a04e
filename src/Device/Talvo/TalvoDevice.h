// The file-system device: an NSP device whose logs and screen captures are files in a FAT file
// system on the device, addressed on drive 0 ("0:/dives/LOG0001.BIN").
//
// Live mode reads, writes, deletes and lists files over the NSP file commands (message 16),
// one open file at a time: open, data commands, close; a close follows every successful open.
// Image mode reads and lists the files of an offline FAT volume image on the host instead;
// writing, deleting and resetting always go to the device. Files move in chunks of the
// device's packet data length less 8 bytes (1016 with the default 1024), one command each.
//
// Logs (TalvoLogs.cpp): the dive, event and R&D directories hold one TBEM message per file.
// Each log the log store does not hold yet is decoded, written as a TML file into the store's
// data directory ("event-1234-LOG0001-2016-05-01T10_20_30.tml") and recorded in the store.
// Settings travel as TBEM messages over the NSP settings commands (message 17).
//
// Threading: no lock. Every operation runs its commands on the calling thread; one caller at a
// time. The image volume is a process-wide FAT drive (see Vermila::FatFS).
#pragma once

#include "Device/NspEndDevice.h"
#include "Tasks/NspTaskFile.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Vermila
{
class FatFS;
}

class TalvoDevice : public NspEndDevice
{
  public:
    using DirEntry = Task::NSP::DirectoryRead::DirEntry;

    // Directory entry types of image mode; in live mode the device's attribute word.
    static constexpr std::uint32_t kEntryFile = 1;
    static constexpr std::uint32_t kEntryDirectory = 2;
    // The largest file read into memory: the size of the external flash that holds the
    // device's file system. A larger size (from the device or an image's directory entry)
    // is refused before anything is allocated.
    static constexpr std::uint32_t kMaxFileSize = 0x4000000;

    explicit TalvoDevice(std::shared_ptr<Duraridev::NspHost> host);
    TalvoDevice(std::shared_ptr<Duraridev::NspHost> host, DeviceInfoCache& cache);
    TalvoDevice(const NspExtendedDeviceInfo& info, std::shared_ptr<Duraridev::NspHost> host);
    ~TalvoDevice() override;

    // Take ownership of the raw NspHost; the second is registered with the device factory.
    static EndDevice* create(void* host);
    static EndDevice* create(void* host, DeviceInfoCache& cache);

    bool isValid() override { return true; }
    std::string getClassName() override { return "TalvoDevice"; }
    std::string getDeviceFamily() override { return "Talvo"; }

    // Not provided: DEVICE_RESULT_NOT_IMPLEMENTED, buffer untouched.
    DeviceResult readRam(std::uint32_t address, std::uint8_t* buffer, std::uint32_t length) override;
    DeviceResult readFlash(std::uint32_t address, std::uint8_t* buffer, std::uint32_t length) override;
    // Keeps a copy of the bytes (nothing reads it back).
    DeviceResult setExtFlash(const void* image, std::uint32_t length) override;
    std::uint32_t getRamSize() override { return 0x20000; }
    std::uint32_t getFlashSize() override { return 0x100000; }
    std::uint32_t getExtFlashSize() override { return 0x4000000; }
    std::uint32_t getEepromSize() override { return 0x20000; }

    // ---- logs and settings (TalvoLogs.cpp) ----
    // Puts "tml" of the device's settings under "tml" of `settings` when they hold
    // "tml.DeviceSettings"; leaves `settings` alone otherwise.
    DeviceResult loadSettings(boost::property_tree::ptree& settings) override;
    // Writes "tml.DeviceSettings", else "tml.Plans", when the tree holds it; nothing otherwise.
    DeviceResult saveSettings(const boost::property_tree::ptree& settings) override;
    // Event, R&D, then dive directory: OK when at least one of them was processed.
    DeviceResult loadDevice() override;
    DeviceResult loadEventLogs() override;
    DeviceResult loadRndLogs() override;
    DeviceResult loadDiveLogs() override;
    DeviceResult saveDevice() override;

    // Host path of an offline FAT image: non-empty opens it (image mode; a file that cannot be
    // opened throws AssertException and leaves live mode), empty returns to live mode. True
    // when an image volume is open afterwards.
    virtual bool setImageFile(const std::string& path);
    bool isImageMode() const { return mpImage != nullptr; }

    // Reads the whole file into a new array (array new) that the caller owns and must release
    // with delete[], also after a failure once it was handed out; `bufferSize` gets its length.
    DeviceResult loadFile(const char* name, std::uint8_t** pBuffer, std::uint32_t* bufferSize);
    // Writes `length` bytes as the device file `name`.
    DeviceResult saveFile(const char* name, const std::uint8_t* data, std::uint32_t length);
    // DEVICE_RESULT_ERROR whatever the device answered, when it refused.
    DeviceResult deleteFile(const char* name);
    // `entries` is emptied, then filled in listing order.
    DeviceResult getDirectoryEntries(const std::string& dir, std::vector<DirEntry>& entries);
    DeviceResult resetDevice();
    bool processLog(boost::property_tree::ptree& tree, bool flag);

    // Reads every log of `dir` not yet stored; `type` is "event", "rnd" or "dive".
    DeviceResult processLogDirectory(const std::string& dir, const std::string& type);
    // Whether the store holds a log of this device read from the device file `name` (any case).
    bool isLogRead(const std::string& name);

  private:
    DeviceResult loadImageFile(const char* name, std::uint8_t** pBuffer, std::uint32_t* bufferSize);
    DeviceResult loadDeviceFile(const char* name, std::uint8_t** pBuffer, std::uint32_t* bufferSize);
    std::uint32_t chunkSize() const;

    std::string mImageFileName;
    std::unique_ptr<Vermila::FatFS> mpImage;
    std::vector<std::uint8_t> mpDeviceExtMemory;
};
