// ACWDevice, the one device class of every older dive computer that speaks ACW. The model is
// recognised at run time: `start` names the device after the model code of its identification.
//
// What it does beside the ACW device base: the model table and the memory sizes; the profile
// list read once per object (first/next profile commands), each profile decoded into a
// Tuvaro::DiveProfile and a dive log tree; the store of new dives in the log library; the
// settings (personal information, recording interval) and the dive history in device memory.
//
// Profile bytes (after the reader restored their order; every field one byte):
//   leading part, sysData.m_startProfileLen bytes (at least 14):
//     0 surface interval minutes, 1 surface interval hours, 2 number in series (1..121),
//     3 sample interval s, 4 mode (bits 0-3 settings code, bit 4 keep byte 7, bit 6 gauge/free),
//     5 start pressure (2 bar), 6 O2 % (0 air), 7 setting byte, 8 start temperature (signed C),
//     9 year (two digits, above 89 is 19xx), 10 month, 11 day, 12 hour, 13 minute
//   sample stream up to the end mark 0x80: 0x79/0x82 ignored, 0x7A ascent speed, 0x7C bookmark,
//     0x7D below surface, 0x7E deco, 0x7F ceiling broken, 0x81 safety stop broken, 0x87 gas
//     switch (next byte: O2 %), any other byte a signed depth change in feet
//   trailing part, sysData.m_endProfileLen bytes (at least 5) from E:
//     E 0x80, E+1 temperature at max depth (signed C), E+2 end temperature (signed C),
//     E+3 end pressure (2 bar), E+4 max OLF (bit 7 sign, bits 0-6 magnitude in 2 %)
//
// Threading: none of its own; one thread at a time uses a device object (the decoder keeps the
// state of the profile being decoded in it).
#pragma once

#include "Device/DiveZar/ACWDevice/DiveAcwAbs.h"
#include "Device/DiveZar/oldsdk/DiveComputer.h"
#include "Device/DiveZar/oldsdk/DiveProfile.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The device's system-data record, which frames every profile (EEPROM 81..91).
struct SysData {
    std::uint8_t m_startProfileLen = 0;
    std::uint8_t m_endProfileLen = 0;
    std::uint16_t m_sysWord1 = 0;
    std::uint16_t m_sysWord2 = 0;
    std::uint16_t m_sysWord3 = 0;
    std::uint16_t m_sysWord4 = 0;
};

struct Date;
struct TimeHMS;

// A date outside 1980..2100 or not in the calendar becomes 1980-01-01; an impossible time of day
// becomes 01:00:00; each independently of the other.
void validateDateTime(Date& date, TimeHMS& time);
// The text with ".000" added when it has no fraction of a second: the form of the dive trees'
// "DateTime" and of the log store's "LogTime".
std::string acwTimeText(const std::string& text);

class ACWDevice : public DiveAcwAbs
{
  public:
    using ptree = boost::property_tree::ptree;

    static constexpr std::uint8_t DIVE_END_MARK = 0x80;
    // The shortest fixed parts the decoder reads from.
    static constexpr unsigned kMinStartProfileLen = 14;
    static constexpr unsigned kMinEndProfileLen = 5;
    static const DiveDeviceConfig configM;

    explicit ACWDevice(std::shared_ptr<Duraridev::AcwHost> host);
    ACWDevice(std::shared_ptr<Duraridev::AcwHost> host, DeviceInfoCache& cache);
    ACWDevice(const NspExtendedDeviceInfo& info, std::shared_ptr<Duraridev::AcwHost> host);
    ~ACWDevice() override;

    // The factory's creator: takes ownership of the AcwHost that `host` points to.
    static EndDevice* create(void* host, DeviceInfoCache& cache);
    static EndDevice* create(void* host);

    // Names the device after its model code and keeps the code; the software version becomes
    // 0.0.0. A code without a model leaves the names as they are.
    void start() override;
    std::string getClassName() override { return "ACWDevice"; }
    std::string getDeviceFamily() override { return "ACWDevice"; }
    std::uint32_t getRamSize() override { return 32768; }
    std::uint32_t getFlashSize() override { return 0; }
    std::uint32_t getExtFlashSize() override { return 0; }
    std::uint32_t getEepromSize() override { return 8192; }
    const DiveDeviceConfig* GetDeviceConfig() const override { return &configM; }
    // The model name of a model code, null for a code without a model.
    static const char* modelName(unsigned code);
    static const char* modelFriendlyName(unsigned code);

    // ---- memory (ACWMemory.cpp) ----
    DeviceResult readEeprom(std::uint32_t address, std::uint8_t* buffer, std::uint32_t length) override;
    // Copies an attached memory copy into the image when one is attached; true.
    bool loadEeprom();
    // Throws DeviceException "failed to read device memory" when loadEeprom fails.
    void loadExerciseLogsDump();

    // ---- profiles (ACWProfiles.cpp, ACWDecoder.cpp, ACWLogHeader.cpp) ----
    std::uint16_t readFirstProfile(std::uint8_t* buffer, int& result) override;
    std::uint16_t readNextProfile(std::uint8_t* buffer, int& result) override;
    bool readSysData(SysData& sysData);
    // Reads, decodes and keeps every profile; one "log" child per decoded profile in `logs`.
    // False when the system data or a profile cannot be read (the list is then left empty).
    bool readProfiles(ptree& logs);
    // The number of decoded profiles; reads them first until a reading has succeeded.
    virtual unsigned getProfileCount(ptree& logs);
    virtual bool getProfileTime(Tuvaro::DiveTime& time, unsigned profileNumber) const;
    virtual bool getProfileInfo(Tuvaro::DiveComputer::ProfileInfo& info, unsigned profileNumber) const;
    // The list's profile (the one read last is 0); null out of range.
    virtual Tuvaro::DiveProfile* getProfile(unsigned profileNumber);
    // Writes "Device", "header" and the first sample into `log`; always 0.
    virtual std::uint16_t ParseLogHeader(Tuvaro::DiveProfile::ProfileHeader& header, ptree& log);
    // ACW alarms travel in the sample stream: nothing to do, 0.
    virtual std::uint16_t ParseAlarm(std::uint16_t offset, std::uint16_t size, ptree& log);
    // Decodes one profile (bytes in profile order) into `profile` and `log`; false when it is
    // rejected (what was written is then the caller's to drop).
    bool fillProfile(Tuvaro::DiveProfile& profile, SysData& sysData, unsigned char* profileData,
                     unsigned short profileLen, ptree& log);

    // ---- log store (ACWLogStore.cpp) ----
    // Stores every dive the log library does not hold; DEVICE_RESULT_ERROR after any failure.
    DeviceResult loadDevice() override;
    DeviceResult loadDiveLogs() override;

    // ---- settings and history (ACWSettings.cpp) ----
    DeviceResult loadSettings(ptree& settings) override;
    DeviceResult saveSettings(const ptree& settings) override;
    DeviceResult resetHistory() override;
    DeviceResult getPersonalInfo(Tuvaro::DiveComputer::PersonalInfo& info);
    DeviceResult setPersonalInfo(const Tuvaro::DiveComputer::PersonalInfo& info);
    DeviceResult getRecordingInterval(std::uint8_t* interval);
    DeviceResult setRecordingInterval(std::uint8_t interval);
    DeviceResult getDiveHistory(Tuvaro::DiveComputer::DiveHistory& history);

    std::uint8_t modelCode() const { return m_modelCode; }
    // Tests and the legacy loader may set the model code the decoder's dive-mode rule reads.
    void setModelCode(std::uint8_t code) { m_modelCode = code; }

  protected:
    void reportProgress(float fraction);

    // An attached copy of the device memory; nothing in the system attaches one.
    std::vector<std::uint8_t> m_memoryCopy;
    bool m_readFromDevice = true;
    int m_sampleTime = 0;
    std::vector<std::shared_ptr<Tuvaro::DiveProfile>> m_profiles;
    bool m_profilesRead = false;
    std::uint8_t m_modelCode = 0;
};
