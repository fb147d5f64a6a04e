// The upgrade generation of the ZAR dive computers (65,536 bytes of memory): the base
// VkUpgradeDevice and the models Vk8Device, Vk2eDevice (Vk2rDevice on it), Vk5eDevice and
// Vk7mDevice. The base writes "dumpee.bin" after every device read of the memory, places the
// bookmark events and parses the compact log headers that Vk2e, Vk5e and Vk7m share.
//
// Mixture record, 6 bytes, in the log headers and the settings blocks:
//   0 u8 state, 1 u8 oxygen %, 2 u8 helium %, 3 u8 pO2 (tenths of a bar), 4 u16 spare.
#pragma once

#include "Device/DiveZar/DiveModelBase.h"

class VkUpgradeDevice : public DiveModelBase
{
  public:
    explicit VkUpgradeDevice(std::shared_ptr<Duraridev::ZarHost> host);
    VkUpgradeDevice(std::shared_ptr<Duraridev::ZarHost> host, DeviceInfoCache& cache);
    VkUpgradeDevice(const NspExtendedDeviceInfo& info, std::shared_ptr<Duraridev::ZarHost> host);
    ~VkUpgradeDevice() override;

    bool isValid() override { return true; }
    std::string getClassName() override { return "VkUpgradeDevice"; }
    std::string getDeviceFamily() override { return "VkUpgrade"; }

    // Bookmark block, 4 bytes: 0 u8 number, 1 u8 seconds after the current sample, 2 u16
    // compass heading in degrees (0xFFFF none). Puts "Heading" (radians) and an empty
    // "Events.Bookmark" into the sample at that time.
    std::uint16_t ParseBookmark(std::uint16_t offset, std::uint16_t bytesLeft, ptree& log) const override;
    // The 21-byte free-dive block at 0x7C: u16 deepest depth (cm), u8 h, m, s, 1 spare, u16
    // longest depth, u8 h, m, s, 1 spare, u32 total time, u16 dives, 2 spare, u8 check = 20 XOR
    // bytes 0..19 (a wrong check zeroes the values). False when the read failed.
    bool getFreeDiveHistory(Tuvaro::DiveComputer::FreeDiveHistory& history);
    // Checks nothing; kept for the settings backup.
    virtual void validateSettings(const ptree& settings);

  protected:
    bool writesMemoryDump() const override { return true; }
    std::uint32_t historyAddress() const override { return 0x94; }
    std::uint32_t personalInfoAddress() const override { return 0x168; }
    std::uint32_t historyLength() const override { return 7; }
    std::uint8_t historyCheckStart() const override { return 6; }
    bool addFreeDiveHistory(ptree& histories) override;

    // Where the fields of one compact header layout lie (offsets from the first header byte;
    // -1: not in this layout).
    struct CompactLayout {
        std::uint16_t readLength;   // bytes that must be left and are read
        std::uint16_t headerLength; // bytes consumed before the record configuration
        const Duraridev::Serialization::StructMap* table;
        bool v2;
        int modeCount; // dive mode codes known (4, or 5 with "Mixed")
        int startGas, bitmap, state;
        int cnsStart, otuStart, startTissue, rgbmStartN, rgbmStartHe;
        int cnsEnd, otuEnd, endTissue, rgbmEndN, rgbmEndHe;
        bool heliumTissues; // nine (nitrogen, helium) pairs instead of nine nitrogen words
        int mixtures, mixtureCount, maxState;
        int chooseMaxState;     // records with a higher state never carry the used pressure
        bool offGasValues;      // a mixture in state 0 still shows oxygen, helium and pO2
        bool heliumWhenNonZero; // "Helium" only when not 0
        int parameterCount;
        const char* const* stateNames;
    };
    // The header tables of the V1 family (Vk2e V1, Vk5e V1, Vk7m) and of V2 (Vk2e, Vk5e).
    static const Duraridev::Serialization::StructMap* compactTableV1();
    static const Duraridev::Serialization::StructMap* compactTableV2();
    std::uint16_t parseCompactHeader(const CompactLayout& layout, std::uint16_t offset,
                                     std::uint16_t remaining, ptree& log);
};

// The alarm table of the upgrade generation: Vk8Device all 28 entries, the others the first 26.
std::vector<int> upgradeAlarmTable(std::size_t entries);
