// The common base of the NSP watch platform family: capability rules by model and firmware
// version, the RAM and flash offsets, the application status and satellite-prediction age
// queries, and the persistent-memory (PMEM) log access (KestivaPMem.cpp).
//
// The watch keeps its logs in an area of its external flash that starts at 262144 (0x40000);
// the device holds an in-memory image of the external flash (getExtFlashSize() bytes) of which
// only that area is ever filled, from the watch (loadExtMemory) or from a dump file
// (setExtFlash). Once filled, the image is reused for the device object's lifetime.
//
// The class is abstract: memory sizes, settings and whole-device transfers belong to the
// family members, which also set mPMemAreaLength.
//
// Threading: no lock. All operations run on the calling thread, and so do the tasks they run;
// one thread drives a device at a time.
#pragma once

#include "Device/Kestiva/NspRequestHandler.h"
#include "Device/NspEndDevice.h"
#include "Firmware/FirmwareUpdate.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

// The age of the satellite-prediction data on the watch, 9 bytes packed, little-endian:
//   u8 valid (non-zero: the watch holds prediction data), u16 year, u8 month, u8 day,
//   u32 timestamp.
struct sirfSgeeAge {
    static constexpr std::size_t kSize = 9;
    std::uint8_t valid = 0;
    std::uint16_t year = 0;
    std::uint8_t month = 0;
    std::uint8_t day = 0;
    std::uint32_t timestamp = 0;

    static sirfSgeeAge decode(std::span<const std::uint8_t> data);
    void encode(std::span<std::uint8_t> data) const;
};

// The settings restore after a firmware update writes the timeline part and the device history
// back through Util::SettingsMarkupDevice: only this family takes them.
class KestivaDevice : public NspEndDevice, public Util::SettingsMarkupDevice
{
  public:
    static constexpr std::uint32_t kPMemAreaStart = 262144;
    static constexpr std::uint32_t kRamOffset = 7168;
    static constexpr std::uint32_t kFlashOffset = 64512;
    // Dump readers: the PMEM image inside the log volume, its exercise area.
    static constexpr std::uint32_t kPMemImageLength = 3750000;
    static constexpr std::uint32_t kPMemExerciseAreaOffset = 1000000;
    static constexpr std::uint32_t kPMemExerciseAreaLength = kPMemImageLength - kPMemExerciseAreaOffset;
    static constexpr const char* kPMemFileName = "OQPMEM.DAT";

    explicit KestivaDevice(std::shared_ptr<Duraridev::NspHost> host);
    KestivaDevice(std::shared_ptr<Duraridev::NspHost> host, DeviceInfoCache& cache);
    KestivaDevice(const NspExtendedDeviceInfo& info, std::shared_ptr<Duraridev::NspHost> host);
    // Host-less: only for family members used as offline converters.
    KestivaDevice();
    ~KestivaDevice() override;

    bool isValid() override { return true; }
    std::string getClassName() override { return "KestivaDevice"; }
    std::string getDeviceFamily() override { return "Kestiva"; }

    // NspEndDevice reads at address + 7168 (RAM) and address + 64512 (flash).
    DeviceResult readRam(std::uint32_t address, std::uint8_t* buffer, std::uint32_t length) override;
    DeviceResult readFlash(std::uint32_t address, std::uint8_t* buffer, std::uint32_t length) override;
    // Takes the persistent-memory area from a dump: the image becomes 0xFF with min(length,
    // mPMemAreaLength) bytes of `data` at the area start.
    DeviceResult setExtFlash(const void* data, std::uint32_t length) override;
    // Message 11 sub-id 38: `ok` and `errorCode` change only when the watch answered.
    DeviceResult appStatus(bool& ok, std::uint32_t& errorCode) override;

    std::uint32_t getRamSize() override = 0;
    std::uint32_t getFlashSize() override = 0;
    std::uint32_t getExtFlashSize() override = 0;
    DeviceResult loadSettings(boost::property_tree::ptree& settings) override = 0;
    DeviceResult saveSettings(const boost::property_tree::ptree& settings) override = 0;
    DeviceResult loadDevice() override = 0;
    DeviceResult saveDevice() override = 0;

    // TML text through the path commands (NspEndDevice), also as the restore's markup access.
    using NspEndDevice::setTmlData;
    DeviceResult setTmlData(const std::string& text) override;
    DeviceResult getTmlData(const std::string& query, std::string& response) override;

    // ---- capability rules; `version` is "major.minor.patch" ----
    static bool needsWaypointAltitude(const std::string& model, const std::string& version);
    static bool needsWaypointMapping(const std::string& model, const std::string& version);
    static bool supportsUtf8Encoding(const std::string& model, const std::string& version);
    static bool supportsTmlCustomModes(const std::string& model, const std::string& version);
    static bool supportAltiGraphRoutePoints(const std::string& model, const std::string& version);

    // The rules for this device's model and embedded-software version.
    virtual bool needsWaypointMapping();
    virtual bool supportsUtf8Encoding();
    virtual bool supportsTmlCustomModes();
    // True at once when the option block has "supportAltiGraphRoutePoints".
    virtual bool supportAltiGraphRoutePoints();
    // Satellite-prediction data; the family members that take it override these.
    virtual DeviceResult updateSgee(const std::uint8_t* data, std::size_t length);
    virtual DeviceResult updateGlonass(const std::uint8_t* data, std::size_t length);
    // Message 11 sub-id 27; a failure is logged, never reported: always DEVICE_RESULT_OK.
    virtual DeviceResult markLogsSynced();
    virtual void validateSettings(const boost::property_tree::ptree& settings);

    // Message 11 sub-ids 21 and 41. A null record is an assertion failure: nothing is sent and
    // DEVICE_RESULT_ERROR comes back. Without the option "glonass.download" the GLONASS age is
    // DEVICE_RESULT_NOT_IMPLEMENTED, without traffic.
    DeviceResult getSgeeAge(sirfSgeeAge* age);
    DeviceResult getGlonassAge(sirfSgeeAge* age);

    // ---- persistent-memory log access (KestivaPMem.cpp) ----
    // Iterator steps; -1 / false when the command failed.
    int getPMemSliceCount();
    bool PMemSliceBegin();
    bool PMemSliceNext();
    int getPMemDataCount();
    bool PMemDataBegin();
    // The next record into *buffer (reallocated with new[] when null or smaller than the
    // record; the caller frees it with delete[]); its size, or -1.
    int PMemDataNext(std::uint8_t** buffer, std::uint32_t* capacity);

    // The readers add one child "log" per exercise to `logs`. They throw DeviceException when
    // the watch's memory cannot be read ("failed to read device memory", "failed to read log
    // data"), the dump's area header is bad, or the device's log schema (the option "log") is
    // missing or unusable; no other exception leaves them.
    void loadExerciseLogsIterator(boost::property_tree::ptree& logs);
    void loadExerciseLogsDump(boost::property_tree::ptree& logs);
    void loadExerciseLogsDumpFast(boost::property_tree::ptree& logs);
    // Whether a slice holds a log that the log library lacks; false on any failure (logged).
    bool hasNewLogs();
    // Fills the persistent-memory area of the image from the watch; true when it holds it.
    bool loadExtMemory();
    // Message 11 sub-id 23.
    DeviceResult readRawMemory(std::uint32_t address, std::uint8_t* buffer, std::uint32_t length);

    bool isExtFlashImageStale() const { return mExtFlashImageStale; }
    // The image, null before it is allocated; getExtFlashSize() bytes.
    const std::uint8_t* extFlashImage() const { return mExtFlashImage.get(); }
    std::uint32_t getPMemAreaLength() const { return mPMemAreaLength; }

    // ---- the watch's own requests (NSP message 18) ----
    // The device's request handler. startRequestHandler binds it to this device and registers it
    // with the device's host; the members that serve the watch's requests call it from start().
    // A device whose name is "BSL" (its boot loader answering) gets no handler: false, nothing
    // registered. Without a callback every request is refused with FAILED.
    bool startRequestHandler();
    // Installs (or, with null, removes) the owner's callback; see NspRequestHandler for the thread
    // it runs on. A member whose callback reaches its own parts stops the handler in its own
    // destructor (requestHandler().stopListening()); this class stops it before its base goes.
    void setRequestCallback(NspRequestHandler::RequestCallback callback, void* context);
    NspRequestHandler& requestHandler() { return mRequestHandler; }

  protected:
    // Satellite data through the write-sgee and activate-sgee commands (more than 4 GiB is refused
    // with NOT_VALID_DATA); the log lines carry the class name.
    DeviceResult writeSgeeByCommand(const std::uint8_t* data, std::size_t length);
    // The log schema: a copy of the option block's child "log".
    boost::property_tree::ptree logSchema();
    // Allocates the image when absent (getExtFlashSize() bytes) and fills it with 0xFF.
    void resetExtFlashImage();
    ProgressCallback taskProgressCallback(void** context);

    bool mCustomizations = false;
    std::uint32_t mPMemAreaStart = kPMemAreaStart;
    std::uint32_t mPMemAreaLength = 0;
    std::unique_ptr<std::uint8_t[]> mExtFlashImage;
    std::uint32_t mExtFlashImageSize = 0;
    bool mExtFlashImageStale = true;
    NspRequestHandler mRequestHandler;
};
