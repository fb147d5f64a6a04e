// The plain value records that the dive computer classes exchange with their callers (history
// totals, personal information, tissue-calculation setting, one alarm setting, set point,
// profile summary) and the byte forms in which an alarm and a tissue setting travel to and from
// a ZAR dive computer.
//
// The records are packed in their device and file forms: each field follows the previous one
// without a gap, little-endian, except the alarm value of DevAlarmData, which travels most
// significant byte first. `toBytes` gives that packed image; nothing here is ever cast from or
// to a buffer.
#pragma once

#include "Device/DiveZar/oldsdk/DiveProfile.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace Tuvaro
{

namespace SwToolkit
{
// Copies at most size - 1 characters of the zero-ended `src` into `dst` and terminates it (an
// empty text when `src` is null); returns the characters copied. Nothing when `dst` is null or
// `size` is 0.
template <class Char> unsigned textCopy(Char* dst, unsigned size, const Char* src)
{
    if (!dst || size == 0)
        return 0;
    unsigned n = 0;
    if (src) {
        while (src[n] != 0 && n < size - 1) {
            dst[n] = src[n];
            ++n;
        }
    }
    dst[n] = 0;
    return n;
}
} // namespace SwToolkit

class DiveComputerAbs;

// The legacy interface to one dive computer, for callers that want plain records instead of
// trees. Every operation forwards to an attached implementation object (DiveComputerAbs):
// without one it answers false (no profile, an empty name) and leaves its output as it is;
// with one it clears the implementation's error code, resets the output record and forwards.
// An exception of the implementation becomes a plain false (null profile). Never throws.
// The records below are also used on their own by the device classes.
class DiveComputer
{
  public:
    // Results of the last operation; 0 means no error.
    enum ErrorCode { NoError = 0, NotConnected = 1, CommunicationError = 2, InvalidData = 3 };

    // Four bytes and a number whose meaning is the implementation's; all 0 when built.
    struct DeviceInfo {
        std::array<std::uint8_t, 4> m_bytes{};
        int m_number = 0;
    };

    // Neither argument is stored; no implementation object is attached.
    DiveComputer(int portNumber, const char* deviceName);
    ~DiveComputer();
    DiveComputer(const DiveComputer&) = delete;
    DiveComputer& operator=(const DiveComputer&) = delete;

    // Takes ownership of the implementation object (replacing any earlier one).
    void attach(std::unique_ptr<DiveComputerAbs> imp);
    ErrorCode getError() const;
    bool isConnected() const { return m_imp != nullptr; }
    int portNumber() const { return m_portNumber; }
    const char* deviceName() const;

    // Totals of all dives, in the units of the reader that filled it.
    // Packed: f64 maximum depth, i32 total dive time, i32 dives, f64 second depth, i32 second
    // time, i32 spare (always 0); 32 bytes.
    struct DiveHistory {
        DiveHistory() = default;
        DiveHistory(double maximumDepth, int totalDiveTime, int totalDives, double secondDepth,
                    int secondTime, int spareValue)
            : m_maximumDepth(maximumDepth), m_totalDiveTime(totalDiveTime), m_totalDives(totalDives),
              m_secondDepth(secondDepth), m_secondTime(secondTime), m_spareValue(spareValue)
        {
        }
        double getMaximumDepth() const { return m_maximumDepth; }
        int getTotalDiveTime() const { return m_totalDiveTime; }
        int getTotalDives() const { return m_totalDives; }
        std::array<std::uint8_t, 32> toBytes() const;
        bool operator==(const DiveHistory&) const = default;

        double m_maximumDepth = 0.0;
        int m_totalDiveTime = 0;
        int m_totalDives = 0;
        double m_secondDepth = 0.0;
        int m_secondTime = 0;
        int m_spareValue = 0;
    };

    // Free-diving totals. Packed: f64 deepest depth (m), i32 its time (s), f64 longest depth,
    // i32 its time, i32 total time, i32 dives; 32 bytes.
    struct FreeDiveHistory {
        std::array<std::uint8_t, 32> toBytes() const;

        double m_deepestDiveDepth = 0.0;
        int m_deepestDiveTime = 0;
        double m_longestDiveDepth = 0.0;
        int m_longestDiveTime = 0;
        int m_totalTime = 0;
        int m_dives = 0;
    };

    // The owner's text as stored in the device's 40-byte field: at most 39 characters, ended
    // at the first 0 or 0xFF byte (erased memory). The bytes after the terminator are zero, so
    // the 40 bytes sent to a device carry nothing but the text.
    struct PersonalInfo {
        static constexpr unsigned kSize = 40;
        explicit PersonalInfo(const char* text);
        const char* c_str() const { return m_text; }
        std::array<std::uint8_t, kSize> toBytes() const;

        char m_text[kSize];
    };

    // Packed: i32 conservatism, i32 altitude class; 8 bytes.
    struct TissueCalcSetting {
        TissueCalcSetting(int conservatism, int altitude) : m_conservatism(conservatism), m_altitude(altitude)
        {
        }
        std::array<std::uint8_t, 8> toBytes() const;

        int m_conservatism;
        int m_altitude;
    };

    // One alarm setting; packed: u8 enabled, i32 value in the alarm's own unit; 5 bytes.
    struct AlarmData {
        AlarmData(bool enabled, int value) : m_enabled(enabled), m_value(value) {}
        std::array<std::uint8_t, 5> toBytes() const;

        bool m_enabled;
        int m_value;
    };

    // Closed-circuit set points (tenths of a bar) and their switch depths (centimetres).
    // Packed: i32 low, i32 high, u8 switch low, u8 switch high, i32 low depth, i32 high depth;
    // 18 bytes.
    struct SetPoint {
        SetPoint(int lowSetPoint, int highSetPoint, bool switchLowEnabled, bool switchHighEnabled,
                 int switchLowDepth, int switchHighDepth)
            : m_lowSetPoint(lowSetPoint), m_highSetPoint(highSetPoint), m_switchLowEnabled(switchLowEnabled),
              m_switchHighEnabled(switchHighEnabled), m_switchLowDepth(switchLowDepth),
              m_switchHighDepth(switchHighDepth)
        {
        }
        std::array<std::uint8_t, 18> toBytes() const;

        int m_lowSetPoint;
        int m_highSetPoint;
        bool m_switchLowEnabled;
        bool m_switchHighEnabled;
        int m_switchLowDepth;
        int m_switchHighDepth;
    };

    // The summary of one stored profile.
    struct ProfileInfo {
        DiveTime m_time;
        int m_numberInSeries = 0;
    };

    bool getProfileTime(DiveTime& time, unsigned profileNumber) const;
    bool getProfileInfo(ProfileInfo& info, unsigned profileNumber) const;
    const DiveProfile* getProfile(unsigned profileNumber) const;
    bool getDeviceInfo(DeviceInfo& info) const;
    bool getPersonalInfo(PersonalInfo& info) const;
    bool writePersonalInfo(const PersonalInfo& info);
    bool getDiveHistory(DiveHistory& history) const;
    bool getFreeDiveHistory(FreeDiveHistory& history) const;
    bool resetDiveHistory();
    bool resetFreeDiveHistory(unsigned which);
    bool resetDiveHistoryMaxDepth();
    bool setDiveMode(int mode);
    bool sleep();
    bool getMixtures(DiveProfile::MixtureSet& mixtures) const;
    bool setMixtures(const DiveProfile::MixtureSet& mixtures);
    bool getAlarmData(int alarm, AlarmData& data) const;
    bool setAlarmData(int alarm, const AlarmData& data);
    bool getTissueCalcSetting(TissueCalcSetting& setting) const;
    bool setTissueCalcSetting(const TissueCalcSetting& setting);
    bool getSetPoint(SetPoint& setPoint) const;
    bool setSetPoint(const SetPoint& setPoint);
    bool readMemory(void* buffer, unsigned address, unsigned length) const;
    bool writeMemory(unsigned address, const void* data, unsigned length);

  private:
    std::unique_ptr<DiveComputerAbs> m_imp;
    ErrorCode m_error = NoError;
    int m_portNumber = 0;
};

} // namespace Tuvaro

// The two bytes of a 16-bit value swapped.
constexpr std::uint16_t flipBytes(std::uint16_t value)
{
    return static_cast<std::uint16_t>(((value & 0xFF) << 8) | (value >> 8));
}

// high x 256 + low.
constexpr unsigned makeWord(std::uint8_t high, std::uint8_t low)
{
    return unsigned(high) * 256u + low;
}

// One alarm as the ZAR alarm commands carry it, 4 bytes:
//   0 u8 device alarm index, 1 u8 enabled (1/0), 2-3 the limit, most significant byte first.
struct DevAlarmData {
    DevAlarmData(int alarm, bool enabled, int value);
    // From the 4 bytes a device sent; a shorter span throws Util::ByteRangeError.
    static DevAlarmData fromBytes(std::span<const std::uint8_t> bytes);
    std::array<std::uint8_t, 4> toBytes() const;
    bool enabled() const { return m_enabled != 0; }
    int value() const { return flipBytes(m_value); }

    std::uint8_t m_alarm;
    std::uint8_t m_enabled;
    // The limit as it lies in memory: flipBytes of the host value, so that the little-endian
    // image carries it big-endian.
    std::uint16_t m_value;
};

// The tissue-calculation setting as the ZAR tissue commands carry it (selector 0), 3 bytes:
//   0 u8 index (0), 1 u8 altitude class, 2 u8 conservatism + 2.
struct DevCalcSetting {
    DevCalcSetting(int altitude, int conservatism);
    static DevCalcSetting fromBytes(std::span<const std::uint8_t> bytes);
    std::array<std::uint8_t, 3> toBytes() const;
    int altitude() const { return m_altitude; }
    int conservatism() const { return int(m_conservatism) - 2; }

    std::uint8_t m_index;
    std::uint8_t m_altitude;
    std::uint8_t m_conservatism;
};
