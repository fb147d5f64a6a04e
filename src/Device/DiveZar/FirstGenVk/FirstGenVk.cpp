/*
 * Binds the first-generation models to the shared old-header parser: two Layout constants describe
 * the 59-byte and 60-byte headers, and one alarm table converts the alarm records of every model
 * here. FirstGenVk forwards ParseLogHeader to parseOldHeader with kFirstGen and ParseAlarm to
 * parseOldAlarm with kFirstGenAlarms. Vk5 and Vk7 inherit both unchanged, while Vk2 overrides only
 * the header with kVk2. Vk2 also reads its free-dive block from the EEPROM and adds one free-dive
 * entry to the histories whether or not that read succeeded.
 */
#include "Device/DiveZar/FirstGenVk/FirstGenVk.h"

#include "Common/ByteReader.h"
#include "Common/UnitConv.h"

#include <boost/property_tree/ptree.hpp>

namespace
{
// Alarm ids of the first generation: flags, event type, event name.
const OldHeader::AlarmConversion kFirstGenAlarms[19] = {
    {7, 1, 5},  {7, 2, 6},  {7, 1, 7},  {7, 1, 8},  {7, 3, 9},  {7, 3, 10}, {7, 3, 22},
    {7, 1, 11}, {1, 1, 12}, {7, 2, 13}, {1, 2, 14}, {1, 2, 15}, {7, 3, 27}, {7, 2, 16},
    {1, 1, 17}, {1, 1, 12}, {7, 2, 13}, {1, 1, 23}, {1, 1, 24},
};

// Vk5 and Vk7 header: 59 bytes, duration in minutes, four mode codes, raw conservatism, algorithm
// name and OLF written, three mixtures, off mixtures without oxygen, used pressure on air, EAN and
// gauge gases, a 2-byte alarm bitmap, state at byte 56 and parameter count at 57.
const OldHeader::Layout kFirstGen{59,    0x16629061, Unit::MINUTE, 4, false, true, 3,
                                  false, true,       true,         2, 56,    57};
// Vk2 differs in these ways: 60 bytes, duration in seconds, conservatism lowered by 2, one
// mixture, and off mixtures still show oxygen. Used pressure appears only on the gauge gas, and
// the 3-byte bitmap moves the state and parameter count to bytes 57 and 58.
const OldHeader::Layout kVk2{60, 0x1662A061, Unit::SECOND, 4, true, true, 1, true, false, true, 3, 57, 58};
} // namespace

FirstGenVk::FirstGenVk(std::shared_ptr<Duraridev::ZarHost> host) : DiveModelBase(std::move(host)) {}
FirstGenVk::FirstGenVk(std::shared_ptr<Duraridev::ZarHost> host, DeviceInfoCache& cache)
    : DiveModelBase(std::move(host), cache)
{
}
FirstGenVk::FirstGenVk(const NspExtendedDeviceInfo& info, std::shared_ptr<Duraridev::ZarHost> host)
    : DiveModelBase(info, std::move(host))
{
}
FirstGenVk::~FirstGenVk() = default;

std::uint16_t FirstGenVk::ParseLogHeader(std::uint16_t offset, std::uint16_t remaining, ptree& log)
{
    return parseOldHeader(kFirstGen, offset, remaining, log);
}

std::uint16_t FirstGenVk::ParseAlarm(std::uint16_t offset, std::uint16_t bytesLeft, ptree& log) const
{
    // All three models share this 19-row table, so ids above 18 are logged and skipped. Ids 8 and
    // 15 convert to the same event, as do ids 9 and 16.
    return parseOldAlarm(kFirstGenAlarms, offset, bytesLeft, log);
}

// Defines the configuration, the three forwarding constructors and the creators of one model; the
// three models get the same configuration numbers and differ only in its text.
#define FIRST_GEN_MODEL(Class, text)                                                                         \
    const DiveDeviceConfig Class::configM = {text, 32768, 35, 400, 32366, 120, 333};                         \
    Class::Class(std::shared_ptr<Duraridev::ZarHost> host) : FirstGenVk(std::move(host)) {}                  \
    Class::Class(std::shared_ptr<Duraridev::ZarHost> host, DeviceInfoCache& cache)                           \
        : FirstGenVk(std::move(host), cache)                                                                 \
    {                                                                                                        \
    }                                                                                                        \
    Class::Class(const NspExtendedDeviceInfo& info, std::shared_ptr<Duraridev::ZarHost> host)                \
        : FirstGenVk(info, std::move(host))                                                                  \
    {                                                                                                        \
    }                                                                                                        \
    Class::~Class() = default;                                                                               \
    DIVE_MODEL_CREATORS_IMPL(Class)

FIRST_GEN_MODEL(Vk2, "Vk2")
FIRST_GEN_MODEL(Vk5, "Vk5")
FIRST_GEN_MODEL(Vk7, "Vk7")

std::uint16_t Vk2::ParseLogHeader(std::uint16_t offset, std::uint16_t remaining, ptree& log)
{
    return parseOldHeader(kVk2, offset, remaining, log);
}

bool Vk2::getFreeDiveHistory(Tuvaro::DiveComputer::FreeDiveHistory& history)
{
    std::uint8_t b[17] = {};
    // A failed read returns false before anything is written, so the caller's history keeps
    // whatever it held.
    if (readEeprom(0x96, b, sizeof(b)) != DEVICE_RESULT_OK)
        return false;
    Util::ByteReader in(std::span<const std::uint8_t>(b, 17));
    // Depth in centimetres becomes metres: 1234 reads as 12.34.
    history.m_deepestDiveDepth = in.u16le() / 100.0;
    // Hours, minutes and seconds fold into seconds: 0 h 1 min 30 s gives 90.
    history.m_deepestDiveTime = in.u8() * 3600;
    history.m_deepestDiveTime += in.u8() * 60;
    history.m_deepestDiveTime += in.u8();
    history.m_longestDiveDepth = in.u16le() / 100.0;
    history.m_longestDiveTime = in.u8() * 3600;
    history.m_longestDiveTime += in.u8() * 60;
    history.m_longestDiveTime += in.u8();
    // Only 16 of the 17 bytes are consumed; the last stays unread.
    history.m_totalTime = int(in.u32le());
    history.m_dives = in.u16le();
    return true;
}

bool Vk2::addFreeDiveHistory(ptree& histories)
{
    Tuvaro::DiveComputer::FreeDiveHistory free;
    // The entry is added even when the read failed, and then holds whatever the
    // default-constructed history carries; only the return value tells the caller.
    const bool read = getFreeDiveHistory(free);
    addFreeDiveEntry(histories, free);
    return read;
}
