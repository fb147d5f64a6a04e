// What the four generation bases of the ZAR dive computer models share (VkUpgradeDevice,
// FirstGenVk, SecondGenBig and Zantro derive from it): the stored memory copy behind the memory
// image, the device load that stores every new dive in the log library, the dive history
// blocks, and the steps that every log-header parser ends with.
//
// Memory image states: fresh (mReadFromDevice, no stored copy), read failed (mReadFromDevice,
// stored copy of 0xFF), read (stored copy = device memory), supplied (setExtFlash). Only a
// fresh or failed object reads the device; every later load takes the stored copy.
//
// Threading: none of its own; one thread at a time drives a device object.
#pragma once

#include "Device/DiveZar/DiveZarAbs.h"
#include "Device/DiveZar/oldsdk/DiveComputer.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct Date;
struct TimeHMS;

namespace Duraridev::Serialization
{
struct StructMap;
}
namespace OldHeader
{
struct Layout;
struct AlarmConversion;
} // namespace OldHeader

class DiveModelBase : public DiveAbs
{
  public:
    using DiveAbs::DiveAbs;
    ~DiveModelBase() override;

    std::uint32_t getRamSize() override { return GetDeviceConfig()->memorySize; }
    std::uint32_t getEepromSize() override { return GetDeviceConfig()->memorySize; }
    std::uint32_t getFlashSize() override { return 0; }
    std::uint32_t getExtFlashSize() override { return 0; }

    // Makes the first min(length, memory size) bytes the stored copy (the rest 0xFF) and the
    // source of every later load.
    DeviceResult setExtFlash(const void* image, std::uint32_t length) override;
    // Fills the image from the stored copy, else from one device read of the whole memory;
    // false when that read failed (the image then keeps its former bytes).
    bool loadEeprom();
    // loadEeprom, throwing DeviceException "failed to read device memory" on failure.
    bool loadExerciseLogsDump();

    // Refreshes the device tree, loads the image, parses its logs and stores every dive the
    // log library does not hold yet as "log-<serial>-<start>-<n>.xml". A dive whose tree
    // cannot be stored is skipped (ERROR line); the index is saved at the end. A failed memory
    // read gives DEVICE_RESULT_ERROR and stores nothing.
    DeviceResult loadDevice() override;
    DeviceResult loadDiveLogs() override { return loadDevice(); }
    DeviceResult saveDevice() override { return DEVICE_RESULT_NOT_IMPLEMENTED; }

    // The scuba history block: u16 maximum depth (cm), u16 total time (min), u16 dives, u8
    // check = start value XOR bytes 0..5. A wrong check zeroes the values; false only when
    // the device read failed.
    bool getDiveHistory(Tuvaro::DiveComputer::DiveHistory& history);
    // The history tree; a read the device did not answer shows zeros and gives
    // DEVICE_RESULT_ERROR.
    DeviceResult loadHistory(boost::property_tree::ptree& tree) override;

    // The settings document (DiveSettings.cpp): identity, the personal information and the
    // history totals, read anew from the device. The document is complete even when a read
    // fails (an empty text, zeros); the result is then that failure.
    DeviceResult loadSettings(boost::property_tree::ptree& tree) override;
    // Writes "PersonalInfo" of a settings document (or of its bare "DeviceSettings" part) to
    // the device: at most 39 bytes, ended early at a byte 0xFF, zero-filled to 40. A missing
    // "PersonalInfo" throws ptree_bad_path before anything is written. Returns the write's result.
    DeviceResult saveSettings(const boost::property_tree::ptree& tree) override;
    // The 40-byte personal-information area: the text ends at the first 0 or 0xFF byte or after
    // 39 bytes. False (info untouched) when the read failed.
    bool getPersonalInfo(Tuvaro::DiveComputer::PersonalInfo& info);
    // Writes all 40 bytes of `info`; true when the device took them.
    bool setPersonalInfo(const Tuvaro::DiveComputer::PersonalInfo& info);

    // Plans and gas mixtures (Vk8Device, Vk2eDevice and Vk2rDevice, Vk5eDevice, Vk7mDevice,
    // Zantro; the others answer DEVICE_RESULT_NOT_IMPLEMENTED). DivePlans.cpp has the records.
    DeviceResult loadPlans(boost::property_tree::ptree& tree) override;
    DeviceResult savePlans(const boost::property_tree::ptree& tree) override;
    virtual DeviceResult loadMixtures(boost::property_tree::ptree& list);
    virtual DeviceResult saveMixtures(const boost::property_tree::ptree& list);

    bool mReadFromDevice = true;
    std::unique_ptr<std::uint8_t[]> mpExtFlash;

  protected:
    // Upgrade generation: write "dumpee.bin" after every successful device read.
    virtual bool writesMemoryDump() const { return false; }
    // History block address, length (7 or 8) and check start value (0 or 6).
    virtual std::uint32_t historyAddress() const { return 0x186; }
    virtual std::uint32_t historyLength() const { return 8; }
    virtual std::uint8_t historyCheckStart() const { return 6; }
    // "Device.Name" of the history tree.
    virtual std::string historyModelText() { return GetDeviceConfig()->modelName; }
    // Adds the free-dive entry to "Histories" (models with a free-dive block); false when its
    // read failed (the entry then holds zeros).
    virtual bool addFreeDiveHistory(boost::property_tree::ptree&) { return true; }
    // The free-dive entry of the settings document; that of the history tree unless a model
    // says otherwise.
    virtual bool addSettingsFreeDiveHistory(boost::property_tree::ptree& histories)
    {
        return addFreeDiveHistory(histories);
    }
    // Address of the 40-byte personal-information area (0x15E; the upgrade generation 0x168).
    virtual std::uint32_t personalInfoAddress() const { return 0x15E; }

    // The header tree of a log header: the table's values, "DateTime" made from the six
    // "time.start" rows after the date check (which then go), when `checkDate`.
    boost::property_tree::ptree convertHeader(const Duraridev::Serialization::StructMap* table,
                                              const std::uint8_t* bytes, std::size_t length);
    // Puts "Device", "header" and "Samples.Sample" into the log (taking the nodes of `header` and
    // `sample` over; both are left empty), then primes the record parser
    // with the parameter count, the configuration after the header and the sample interval,
    // and applies the start flags. Returns headerLength + configuration length, 0 when the
    // configuration is unusable.
    std::uint16_t finishHeader(std::uint16_t offset, std::uint16_t remaining, std::uint16_t headerLength,
                               int parameterCount, int sampleInterval, std::uint8_t state,
                               const std::uint8_t* flags, int flagCount, ptree& log, ptree& header,
                               ptree& sample);

    // What a model with plans keeps in the device.
    struct PlanTraits {
        const char* algorithm;
        int gases;                     // open-circuit mixture records (1, 3 or 8)
        bool diluents;                 // three closed-circuit records and the set point (Vk8Device)
        bool ccrMode;                  // "CCR" is a dive mode (Vk8Device)
        bool writesMode;               // the dive mode is written (all but Zantro)
        bool stateNeeded;              // a gas entry without "State" is refused (Vk8Device), else "Off"
        int trailing;                  // after the gases: 0 nothing, 1 an empty "Gas", 2 "settings.Mixtures"
        const char* const* stateNames; // five texts
    };
    virtual const PlanTraits* planTraits() const { return nullptr; }
    // Writes the open-circuit block (and the diluent block) packed from `list`, each unless the
    // device already holds it or `list` shows the held block unchanged; stops at a failed write.
    DeviceResult writeGasBlocks(const PlanTraits& traits, const boost::property_tree::ptree& list,
                                const std::vector<std::uint8_t>& open,
                                const std::vector<std::uint8_t>& closed);

    // The log header and the alarm block of the first and second generation (OldHeader.h).
    std::uint16_t parseOldHeader(const OldHeader::Layout& layout, std::uint16_t offset,
                                 std::uint16_t remaining, ptree& log);
    std::uint16_t parseOldAlarm(std::span<const OldHeader::AlarmConversion> table, std::uint16_t offset,
                                std::uint16_t bytesLeft, ptree& log) const;

  private:
    // The identity, scuba totals and free-dive entry shared by the history tree and the
    // settings document; false when a history read failed.
    bool addHistoryTree(boost::property_tree::ptree& doc, bool forSettings);
    DeviceResult readPersonalInfo(Tuvaro::DiveComputer::PersonalInfo& info);
    DeviceResult writePersonalInfo(const Tuvaro::DiveComputer::PersonalInfo& info);

    // Stores one parsed dive; false when it was already stored.
    bool storeDive(ptree& dive, const std::string& serial, const ptree& summary, int& running);
};

// Replaces an impossible date by 1980-01-01 and an impossible time by 01:00:00, independently.
void validateDateTime(Date& date, TimeHMS& time);

// The free-dive totals entry of the history tree.
void addFreeDiveEntry(boost::property_tree::ptree& histories,
                      const Tuvaro::DiveComputer::FreeDiveHistory& free);

// Writes a memory dump into the store's data directory (temporary file and rename); failures
// are logged at ERROR and not reported.
void saveBin(const std::string& name, const char* data, unsigned int length);
