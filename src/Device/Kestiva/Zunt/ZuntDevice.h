// The watch of the NSP watch platform whose data live in the device as TML paths: settings,
// status keys and the log book are TML text exchanged over NSP (message 17 for the settings
// stream, 18 for paths), while moves and the firmware event log are persistent-memory ranges
// read with the raw PMEM command (11/23).
//
// Files: ZuntDevice.cpp (construction, start, identity, clock, progress handler, whole
// settings and device load and save, credentials, satellite data and the watch's requests),
// ZuntTml.cpp (status keys, TML settings, log book,
// timeline and TML trees), ZuntMoves.cpp (moves, event log), ZuntMirel.cpp (parseMirelSettings).
//
// The binary data areas, points of interest and the conversion of web-service data into areas
// are reached through the virtual operations under "data areas and points of interest": the
// whole settings load and save call them and nothing else does here.
//
// Threading: `start` runs on the device manager's discovery thread; every other operation runs
// its commands on the calling thread and so do the callbacks it calls. One thread drives a
// device at a time; nothing here takes a lock. The request handler serves the watch's own
// requests on its worker thread (Device/Kestiva/NspRequestHandler.h).
#pragma once

#include "Device/Kestiva/KestivaDevice.h"
#include "Device/Kestiva/NspRequestHandler.h"
#include "Device/Kestiva/Zunt/ZuntCredentials.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

namespace boost::posix_time
{
class ptime;
}

namespace Task
{
class DeviceTask;
}

namespace Zunt
{
class ZuntTaskLink;
}

// The settings restore after a firmware update checks the saved binary areas against the new
// firmware's through Util::BinaryAreaDevice: only this model has them.
class ZuntDevice : public KestivaDevice, public Util::BinaryAreaDevice
{
  public:
    enum MoveLoadFilter { MOVES_ALL = 0, MOVES_NEW = 1, MOVES_LATEST_UNSYNCED = 2 };

    // Load flags of loadSettings(tree, flags).
    static constexpr int kLoadTmlSettings = 1;
    static constexpr int kLoadPois = 2;
    static constexpr int kLoadLogBook = 4;
    static constexpr int kLoadBinaryAreas = 8;
    static constexpr int kLoadAll = 15;

    // The largest persistent-memory read of one move or area: the external flash of the largest
    // model less the part before the persistent-memory area. Sizes the watch announces are
    // checked against it before anything is allocated.
    static constexpr std::uint32_t kMaxPMemReadSize = 8388608 - kPMemAreaStart;

    // Turns the fractions of successive commands into one overall fraction. A run is divided
    // into phases of given units; a command's fraction is placed inside the running phase.
    // Used on the thread that runs the device's commands.
    class ProgressHandler
    {
      public:
        typedef void (*Callback)(void* context, Task::DeviceTask* task, float fraction);

        ProgressHandler() { reset(); }
        // Callback cleared, units 0; the context stays.
        void reset();
        void setTotal(std::uint32_t units);
        // Reports the running phase complete (when there is one), then starts one of `units`.
        void setNewPhase(std::uint32_t units);
        void setProgressCB(Callback callback, void* context);
        // Nothing without a callback or with a total of 0; the value is capped at 1.0.
        void progress(Task::DeviceTask* task, float fraction);
        // The task progress callback; `context` is the handler.
        static void progressCB(void* context, Task::DeviceTask* task, float fraction);

        std::uint32_t total() const { return mTotal; }
        std::uint32_t phase() const { return mPhase; }
        std::uint32_t done() const { return mDone; }

      private:
        std::uint32_t mTotal = 0;
        std::uint32_t mPhase = 0;
        std::uint32_t mDone = 0;
        Callback mCallback = nullptr;
        void* mContext = nullptr;
    };

    typedef Zunt::ZuntRequestRelay::RequestCallback RequestCallback;
    typedef void (*LoadMovesProgressCallback)(void* context, int step, int current, int total);

    explicit ZuntDevice(std::shared_ptr<Duraridev::NspHost> host);
    ZuntDevice(std::shared_ptr<Duraridev::NspHost> host, DeviceInfoCache& cache);
    // From a known record; sends nothing and leaves the persistent-memory area length alone.
    ZuntDevice(const NspExtendedDeviceInfo& info, std::shared_ptr<Duraridev::NspHost> host);
    ~ZuntDevice() override;

    // Take ownership of the raw NspHost; the second is registered with the device factory.
    static EndDevice* create(void* host);
    static EndDevice* create(void* host, DeviceInfoCache& cache);

    // Reads the real serial, records the device in the log library and, unless the boot loader
    // answers ("BSL"), starts the request handler.
    void start() override;
    bool isValid() override;
    std::string getClassName() override { return "ZuntDevice"; }
    std::uint32_t getRamSize() override { return 65536; }
    std::uint32_t getFlashSize() override { return 524288; }
    // 4 MiB up to hardware revision 'A' (also without device info), 8 MiB after it.
    std::uint32_t getExtFlashSize() override;
    bool binTmlChunkMustFitIntoOneNspPacket() override { return true; }
    // Through the path "tml.DeviceSettings.Time.TimeISO8601"; the NSP clock commands when the
    // watch does not take it.
    DeviceResult setDateAndTime(const boost::posix_time::ptime& localTime,
                                const boost::posix_time::ptime& universalTime) override;
    using NspEndDevice::setDateAndTime;

    void queryRealSerial();
    std::string getRealSerial() const { return mRealSerial; }

    // ---- whole settings and device ----
    DeviceResult loadSettings(boost::property_tree::ptree& settings) override;
    DeviceResult saveSettings(const boost::property_tree::ptree& settings) override;
    DeviceResult loadDevice() override;
    DeviceResult saveDevice() override;
    virtual DeviceResult loadSettings(boost::property_tree::ptree& settings, int flags);

    // ---- status keys ----
    // The getters let nothing escape: an answer that is not XML, lacks the value or does not
    // convert gives DEVICE_RESULT_NOT_VALID_DATA with the output untouched.
    virtual DeviceResult getSettingsSyncTimestamp(std::string& timestamp);
    virtual DeviceResult setSettingsSyncTimestamp(const std::string& timestamp);
    virtual DeviceResult getPoisSyncTimestamp(std::string& timestamp);
    virtual DeviceResult setPoisSyncTimestamp(const std::string& timestamp);
    // 0 when the count cannot be read.
    virtual std::uint32_t getLogBookInfoUnSyncedQvLogCount();
    virtual DeviceResult setSettingsQvSyncedStatus(bool& synced);
    virtual DeviceResult getSettingsQvSyncedStatus(bool& synced);
    virtual DeviceResult setPoisQvSyncedStatus(bool& synced);
    virtual DeviceResult getPoisQvSyncedStatus(bool& synced);
    virtual DeviceResult loadDevice(MoveLoadFilter filter);

    // ---- moves ----
    virtual DeviceResult loadMoves(boost::property_tree::ptree& tree);
    virtual DeviceResult loadNewMoves(boost::property_tree::ptree& tree);
    virtual DeviceResult loadLatestUnsyncedMove(boost::property_tree::ptree& tree);

    // ---- log book, timeline ----
    virtual DeviceResult loadLogBookInfo(boost::property_tree::ptree& tree);
    // `since`: ISO-8601 text or empty. An unreadable `since` gives DEVICE_RESULT_NOT_VALID_DATA.
    virtual DeviceResult loadTimeline(boost::property_tree::ptree& tree, const std::string& since);
    virtual DeviceResult loadTmlTree(const std::string& query, boost::property_tree::ptree& tree);
    virtual DeviceResult markLogSyncState(const std::string& time, bool synced);
    virtual void markTransferredLogsSynced(boost::property_tree::ptree& tree);
    virtual void writePendingMoveStatus();
    virtual bool logExists(const std::string& time);

    // The firmware event log of the "EventLog" area; empty when it could not be read.
    virtual boost::property_tree::ptree loadEventLog();
    // A null callback turns the reporting off. Step 0: the log book (0 of 1, 1 of 1); step 1:
    // moves stored so far of the load list's count.
    virtual void setLoadMovesProgressCallback(LoadMovesProgressCallback callback, void* context);

    // ---- TML settings, log book ----
    DeviceResult loadTmlSettings(boost::property_tree::ptree& tree);
    // The settings stream's answer (a TBEM message) into "tml.DeviceSettings" of `tree`, the
    // credentials left out; `customizations` is set when the answer has the customizations
    // element. DEVICE_RESULT_NOT_VALID_DATA for a message that does not decode.
    static DeviceResult decodeTmlSettings(std::shared_ptr<BTML::TmlDescriptor> descriptors,
                                          const std::uint8_t* data, std::size_t size,
                                          boost::property_tree::ptree& tree, bool& customizations);
    DeviceResult saveTmlSettings(const boost::property_tree::ptree& tree);
    DeviceResult loadTmlLogBookInfo(boost::property_tree::ptree& tree);
    // The Time of the newest entry of `entries` that is neither synced nor stored locally;
    // empty when there is none. An entry whose Time is empty or no date and time is passed over.
    std::string getLatestUnsyncedLogTime(const boost::property_tree::ptree& entries);

    // ---- moves: load list and memory ----
    // The load list of `entries` (the log book's Entries element); writes "FileName" into every
    // selected entry of `entries`.
    boost::property_tree::ptree getLogsToLoad(boost::property_tree::ptree& entries, MoveLoadFilter filter);
    // One load-list entry's bytes into a new array (array new) that the caller releases with
    // delete[]; null and 0 on failure.
    DeviceResult readLogMemory(const boost::property_tree::ptree& entry, std::uint8_t*& buffer,
                               std::uint32_t& size);
    // "binlog_<serial>-<Time with '_' for ':'>.bin" as one safe file-name component.
    std::string binaryLogFileName(const std::string& time);

    void setupProgress(std::uint32_t total);
    ProgressHandler& progressHandler() { return mProgressHandler; }

    // ---- data areas and points of interest ----
    // The binary-area, point-of-interest and service-data units (ZuntBinaryAreas, ZuntPoi,
    // ZuntServiceData) over a ZuntTaskLink on the log library's data directory.
    virtual DeviceResult getTmlBinaryAreas(boost::property_tree::ptree& tree);
    // The watch's current area list at "tml.BinaryDataAreas" of `tree` (getTmlBinaryAreas).
    DeviceResult getBinaryAreas(boost::property_tree::ptree& tree) override;
    virtual DeviceResult loadTmlPOIs(boost::property_tree::ptree& tree);
    virtual DeviceResult saveTmlPOIs(const boost::property_tree::ptree& tree);
    virtual DeviceResult handleQVServiceCustomModes(const boost::property_tree::ptree& tree,
                                                    boost::property_tree::ptree& areas);
    virtual DeviceResult handleQVServiceRoutes(const boost::property_tree::ptree& tree,
                                               boost::property_tree::ptree& areas);
    virtual DeviceResult handleQVServiceRules(const boost::property_tree::ptree& tree,
                                              boost::property_tree::ptree& areas);
    virtual DeviceResult handleQVServiceTrainingProgram(const boost::property_tree::ptree& tree,
                                                        boost::property_tree::ptree& areas);
    virtual std::uint32_t getBinarySettingsTotalSize(const boost::property_tree::ptree& areas);
    virtual DeviceResult saveBinarySettings(boost::property_tree::ptree& areas);
    // The front end's forms: the point-of-interest pair loads the descriptors first; the area
    // operations work on a tree that holds the list in its tree form (getBinaryAreaTree).
    virtual DeviceResult loadPois(boost::property_tree::ptree& tree);
    virtual DeviceResult savePois(const boost::property_tree::ptree& tree);
    virtual DeviceResult getBinaryAreaTree(boost::property_tree::ptree& tree);
    // The area table onto `out` (the front end passes its console).
    virtual void printBinaryAreas(const boost::property_tree::ptree& tree, std::ostream& out);
    virtual DeviceResult setBinaryAreaFile(boost::property_tree::ptree& tree, const std::string& areaName,
                                           const std::string& fileName);
    virtual DeviceResult loadBinaryAreaToFile(const boost::property_tree::ptree& tree,
                                              const std::string& areaName, const std::string& fileName);

    // ---- web-service credentials, satellite data, the watch's own requests ----
    // The credentials at "tml.DeviceSettings.Personal.QoveloCredentials" (ZuntCredentials).
    virtual DeviceResult saveQVCredentials(const std::string& userName, const std::string& userKey);
    // On success the two texts, each empty when the watch has none; untouched on failure.
    virtual DeviceResult loadQVCredentials(std::string& userName, std::string& userKey);
    DeviceResult loadQVCredentials(boost::property_tree::ptree& tree);
    // The "GpsSGEE" and "GlonassSGEE" areas.
    DeviceResult updateSgee(const std::uint8_t* data, std::size_t length) override;
    DeviceResult updateGlonass(const std::uint8_t* data, std::size_t length) override;
    // Writes a satellite-prediction file into the named area and finalises it with the file's
    // checksum; the area list is read from the watch when the device tree has none.
    DeviceResult updateSgeeFile(const std::uint8_t* data, std::size_t length, const std::string& areaName);
    // Installs (or, with null, removes) the application's handler of the watch's requests; it
    // runs on the request handler's worker thread under the handler's lock.
    virtual void setRequestCallback(RequestCallback callback, void* context);

    // The watch's point-of-interest name field (ZuntPoi): its size and a name cut to fit it.
    static std::string getShortPoiName(const std::string& version, const std::string& name);
    static unsigned poiBufferSize(const std::string& version);

  protected:
    std::optional<std::string> getInfoTreeRealSerial() override { return mRealSerial; }

  private:
    Zunt::ZuntTaskLink watchLink();
    void initMembers();
    DeviceResult loadMoves(boost::property_tree::ptree& tree, MoveLoadFilter filter);
    void reportMoves(int step, int current, int total);
    // Encodes `query` with `parser`, reloading the descriptors once when that fails.
    DeviceResult encodeQueryWithReload(BTML::TmlParser& parser, const char* query);
    // getTmlData of completeElement(path), parsed; DEVICE_RESULT_NOT_VALID_DATA when the
    // answer is no XML.
    DeviceResult readPath(const std::string& path, boost::property_tree::ptree& answer);

    // Destroyed in reverse order: the request handler stops listening before the serial and
    // the base go.
    std::string mRealSerial;
    ProgressHandler mProgressHandler;
    Zunt::ZuntRequestRelay mRequestRelay;
    LoadMovesProgressCallback mLoadMovesProgressCallback = nullptr;
    void* mLoadMovesProgressContext = nullptr;
};

// A flat list of Mirel settings records into a tree. Never reads beyond `size`.
boost::property_tree::ptree parseMirelSettings(const std::uint8_t* data, std::uint32_t size);
