// The in-memory dive: `Tuvaro::DiveProfile`, its header, the gas mixtures, the event records and
// their lists, and the sample series `Tuvaro::DiveParameter` (DiveParameter.h).
//
// Every list and series keeps its storage in an owned implementation object (`...Imp`). Each
// operation checks that the object exists and catches what an append throws, so a list whose
// storage could not be made behaves as empty and a failed append is dropped. A profile is
// filled and read on one thread; nothing here locks.
#pragma once

#include "Device/DiveZar/oldsdk/DiveParameter.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace Tuvaro
{

// A device date and time; all zero means no time is known. Stored without a range test.
class DiveTime
{
  public:
    DiveTime() = default;
    DiveTime(int year, int month, int day, int hour, int minute, int second)
        : m_year(year), m_month(month), m_day(day), m_hour(hour), m_minute(minute), m_second(second)
    {
    }
    int year() const { return m_year; }
    int month() const { return m_month; }
    int day() const { return m_day; }
    int hour() const { return m_hour; }
    int minute() const { return m_minute; }
    int second() const { return m_second; }
    bool operator==(const DiveTime&) const = default;

  private:
    int m_year = 0;
    int m_month = 0;
    int m_day = 0;
    int m_hour = 0;
    int m_minute = 0;
    int m_second = 0;
};

class StateRecordListImp;
class GasRecordListImp;
class AlarmRecordListImp;
class BookMarkListImp;
class DeviceDataListImp;

// An append-only list of plain records behind an owned implementation object.
template <class Record, class Imp> class RecordList
{
  public:
    RecordList()
    {
        try {
            m_imp = std::make_unique<Imp>();
        } catch (...) {
            m_imp.reset();
        }
    }
    RecordList(const RecordList&) = delete;
    RecordList& operator=(const RecordList&) = delete;

    unsigned size() const { return m_imp ? static_cast<unsigned>(m_imp->m_items.size()) : 0u; }
    const Record* at(unsigned index) const { return index < size() ? &m_imp->m_items[index] : nullptr; }
    void push_back(const Record& record)
    {
        if (!m_imp)
            return;
        try {
            m_imp->m_items.push_back(record);
        } catch (...) {
        }
    }

  private:
    std::unique_ptr<Imp> m_imp;
};

class DiveProfile
{
  public:
    // One breathing gas. Packed in device order: five u32 (state, oxygen %, helium %, pO2
    // limit in tenths of a bar, a fifth device value no tree writer reads).
    struct Mixture {
        enum State : std::uint32_t { Off = 0, Primary = 1, Secondary = 2, Diluent = 3, Air = 4 };
        Mixture() = default;
        Mixture(State state, unsigned oxygen, unsigned helium, unsigned po2, unsigned extra)
            : m_state(state), m_oxygen(oxygen), m_helium(helium), m_po2(po2), m_extra(extra)
        {
        }
        static constexpr std::size_t kBytes = 20;
        // The packed little-endian image of the five fields.
        std::array<std::uint8_t, kBytes> toBytes() const;
        bool operator==(const Mixture&) const = default;

        State m_state = Off;
        unsigned m_oxygen = 21;
        unsigned m_helium = 0;
        unsigned m_po2 = 14;
        unsigned m_extra = 0;
    };

    // The 8 open-circuit gases, then the 3 closed-circuit diluents; by default all air with a
    // 1.4 bar limit, state Off.
    struct MixtureSet {
        static constexpr std::size_t kMixtures = 8;
        static constexpr std::size_t kDiluents = 3;
        static constexpr std::size_t kBytes = (kMixtures + kDiluents) * Mixture::kBytes;
        std::array<std::uint8_t, kBytes> toBytes() const;

        std::array<Mixture, kMixtures> m_mixtures{};
        std::array<Mixture, kDiluents> m_diluents{};
    };

    // A switch to a gas: oxygen % of the new gas, seconds from the start, three further values.
    struct GasRecord {
        GasRecord(int o2, int time, int extra1, int extra2, int extra3)
            : m_o2(o2), m_time(time), m_extra1(extra1), m_extra2(extra2), m_extra3(extra3)
        {
        }
        int getO2() const { return m_o2; }
        int m_o2;
        int m_time;
        int m_extra1;
        int m_extra2;
        int m_extra3;
    };

    // An alarm edge: bit 7 of the code (0x80) marks the end of the condition.
    struct AlarmRecord {
        AlarmRecord(unsigned code, int time, bool on) : m_code(on ? code : (code | 0x80u)), m_time(time) {}
        unsigned m_code;
        int m_time;
    };

    // A bookmark; the heading argument is in half degrees, kept in degrees, -1.0 when above 720
    // (all bits set stands for no heading).
    struct BookMarkRecord {
        BookMarkRecord(int number, unsigned heading, int time)
            : m_number(number), m_heading(heading <= 720 ? heading / 2.0 : -1.0), m_time(time)
        {
        }
        int m_number;
        double m_heading;
        int m_time;
    };

    // Opaque device records that nothing builds or reads: 8 and 267 bytes.
    struct StateRecord {
        std::array<std::uint8_t, 8> m_bytes{};
    };
    struct DeviceData {
        std::array<std::uint8_t, 267> m_bytes{};
    };

    using StateRecordList = RecordList<StateRecord, StateRecordListImp>;
    using GasRecordList = RecordList<GasRecord, GasRecordListImp>;
    using AlarmRecordList = RecordList<AlarmRecord, AlarmRecordListImp>;
    using BookMarkList = RecordList<BookMarkRecord, BookMarkListImp>;
    using DeviceDataList = RecordList<DeviceData, DeviceDataListImp>;

    // Start time and summary values. A new header is a copy of the all-zero default header
    // (with the default mixtures).
    struct ProfileHeader {
        ProfileHeader();

        int m_recordedTime = 0;   // sample interval x depth samples, seconds
        int m_maxDepth = 0;       // centimetres
        int m_diveTime = 0;       // seconds below the surface
        DiveTime m_startTime;     // start of the dive
        int m_sampleInterval = 0; // seconds between depth samples
        int m_diveMode = 0;       // 0 air, 1 nitrox, 2 gauge, 3 free
        int m_numberInSeries = 0;
        std::int64_t m_surfaceTime = 0; // seconds before the dive
        int m_conservatism = 0;
        int m_altitude = 0;
        MixtureSet m_mixtures;
        int m_startPressure = 0; // bar
        int m_o2PercentageAtStart = 0;
        int m_profileByte7 = 0;
        int m_tempAtStart = 0;
        int m_tempAtMaxDepth = 0;
        int m_tempAtEnd = 0;
        int m_endPressure = 0; // bar
        int m_maxOlf = 0;      // percent

      private:
        struct Zero {
        };
        explicit ProfileHeader(Zero) {}
        static const ProfileHeader& s_equalizerHdr();
    };

    // The conversion factors of the depth, second and third series (the ACW reader: 0.3048,
    // 1.0, 1.0, depth stored in feet and read in metres).
    DiveProfile(double depthFactor, double secondFactor, double thirdFactor);
    ~DiveProfile();
    DiveProfile(const DiveProfile&) = delete;
    DiveProfile& operator=(const DiveProfile&) = delete;

    ProfileHeader& header() { return m_header; }
    DiveParameter& depth() { return m_depth; }
    GasRecordList& gasList() { return m_gasList; }
    AlarmRecordList& alarmList() { return m_alarmList; }
    BookMarkList& bookMarkList() { return m_bookMarkList; }

  private:
    ProfileHeader m_header;
    DiveParameter m_depth;
    DiveParameter m_secondSeries;
    DiveParameter m_thirdSeries;
    StateRecordList m_stateList;
    GasRecordList m_gasList;
    AlarmRecordList m_alarmList;
    BookMarkList m_bookMarkList;
    DeviceDataList m_deviceDataList;
};

class StateRecordListImp
{
  public:
    std::vector<DiveProfile::StateRecord> m_items;
};
class GasRecordListImp
{
  public:
    std::vector<DiveProfile::GasRecord> m_items;
};
class AlarmRecordListImp
{
  public:
    std::vector<DiveProfile::AlarmRecord> m_items;
};
class BookMarkListImp
{
  public:
    std::vector<DiveProfile::BookMarkRecord> m_items;
};
class DeviceDataListImp
{
  public:
    std::vector<DiveProfile::DeviceData> m_items;
};

} // namespace Tuvaro
