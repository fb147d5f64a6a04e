/*
 * Builds the packed byte images of the dive computer records, and reads and writes the two ZAR
 * command records. Each toBytes writes its fields in declaration order into a ByteWriter and
 * copies the bytes into a fixed array through toArray. fromBytes reads the same order back through
 * a ByteReader. DevAlarmData keeps its limit byte-swapped, and DevCalcSetting stores conservatism
 * offset by 2.
 */
#include "Device/DiveZar/oldsdk/DiveComputer.h"

#include "Common/ByteReader.h"

#include <algorithm>
#include <cstring>

namespace
{
// Copies min(N, written) bytes, so a short image ends in zeros and any extra bytes are dropped.
template <std::size_t N> std::array<std::uint8_t, N> toArray(const Util::ByteWriter& out)
{
    std::array<std::uint8_t, N> bytes{};
    std::copy_n(out.buffer().begin(), std::min(N, out.buffer().size()), bytes.begin());
    return bytes;
}
} // namespace

namespace Tuvaro
{

std::array<std::uint8_t, 32> DiveComputer::DiveHistory::toBytes() const
{
    Util::ByteWriter out(32);
    // 8 + 4 + 4 + 8 + 4 + 4 = 32 bytes, matching the array.
    out.f64le(m_maximumDepth).i32le(m_totalDiveTime).i32le(m_totalDives);
    out.f64le(m_secondDepth).i32le(m_secondTime).i32le(m_spareValue);
    return toArray<32>(out);
}

std::array<std::uint8_t, 32> DiveComputer::FreeDiveHistory::toBytes() const
{
    Util::ByteWriter out(32);
    // 8 + 4 + 8 + 4 + 4 + 4 = 32 bytes.
    out.f64le(m_deepestDiveDepth).i32le(m_deepestDiveTime).f64le(m_longestDiveDepth);
    out.i32le(m_longestDiveTime).i32le(m_totalTime).i32le(m_dives);
    return toArray<32>(out);
}

DiveComputer::PersonalInfo::PersonalInfo(const char* text)
{
    // The whole field is zeroed first; textCopy then keeps at most 39 characters.
    std::memset(m_text, 0, sizeof(m_text));
    SwToolkit::textCopy(m_text, kSize, text);
    // The first 0xFF byte ends the text: "Ann" followed by 0xFF stays "Ann".
    for (char& c : m_text) {
        if (static_cast<unsigned char>(c) == 0xFF) {
            c = 0;
            break;
        }
    }
    // Everything after the terminator is zero: the 40 bytes go to the device as they stand.
    const std::size_t length = std::strlen(m_text);
    // The length is at most 39, so at least the terminator byte is cleared.
    std::memset(m_text + length, 0, kSize - length);
}

std::array<std::uint8_t, DiveComputer::PersonalInfo::kSize> DiveComputer::PersonalInfo::toBytes() const
{
    std::array<std::uint8_t, kSize> bytes{};
    std::memcpy(bytes.data(), m_text, kSize);
    return bytes;
}

std::array<std::uint8_t, 8> DiveComputer::TissueCalcSetting::toBytes() const
{
    Util::ByteWriter out(8);
    out.i32le(m_conservatism).i32le(m_altitude);
    return toArray<8>(out);
}

std::array<std::uint8_t, 5> DiveComputer::AlarmData::toBytes() const
{
    Util::ByteWriter out(5);
    out.u8(m_enabled ? 1 : 0).i32le(m_value);
    return toArray<5>(out);
}

std::array<std::uint8_t, 18> DiveComputer::SetPoint::toBytes() const
{
    Util::ByteWriter out(18);
    // 4 + 4 + 1 + 1 + 4 + 4 = 18 bytes.
    out.i32le(m_lowSetPoint).i32le(m_highSetPoint);
    out.u8(m_switchLowEnabled ? 1 : 0).u8(m_switchHighEnabled ? 1 : 0);
    out.i32le(m_switchLowDepth).i32le(m_switchHighDepth);
    return toArray<18>(out);
}

} // namespace Tuvaro

// The value is cut to 16 bits and swapped: 0x0123 is stored as 0x2301, which u16le writes as the
// bytes 01 23.
DevAlarmData::DevAlarmData(int alarm, bool enabled, int value)
    : m_alarm(static_cast<std::uint8_t>(alarm & 0xFF)), m_enabled(enabled ? 1 : 0),
      m_value(flipBytes(static_cast<std::uint16_t>(value & 0xFFFF)))
{
}

DevAlarmData DevAlarmData::fromBytes(std::span<const std::uint8_t> bytes)
{
    Util::ByteReader in(bytes);
    DevAlarmData data(0, false, 0);
    data.m_alarm = in.u8();
    data.m_enabled = in.u8();
    // Kept as it arrives: the bytes 01 23 give m_value 0x2301, and value() returns 0x0123.
    data.m_value = in.u16le();
    return data;
}

std::array<std::uint8_t, 4> DevAlarmData::toBytes() const
{
    Util::ByteWriter out(4);
    out.u8(m_alarm).u8(m_enabled).u16le(m_value);
    return toArray<4>(out);
}

// The 8-bit cast wraps: a conservatism of -1 gives 0xFF + 2 = 257, stored as 1, which
// conservatism() turns back into -1.
DevCalcSetting::DevCalcSetting(int altitude, int conservatism)
    : m_index(0), m_altitude(static_cast<std::uint8_t>(altitude & 0xFF)),
      m_conservatism(static_cast<std::uint8_t>((conservatism & 0xFF) + 2))
{
}

DevCalcSetting DevCalcSetting::fromBytes(std::span<const std::uint8_t> bytes)
{
    Util::ByteReader in(bytes);
    DevCalcSetting setting(0, 0);
    setting.m_index = in.u8();
    setting.m_altitude = in.u8();
    // Stored raw, still offset by 2; only conservatism() removes the offset.
    setting.m_conservatism = in.u8();
    return setting;
}

std::array<std::uint8_t, 3> DevCalcSetting::toBytes() const
{
    Util::ByteWriter out(3);
    out.u8(m_index).u8(m_altitude).u8(m_conservatism);
    return toArray<3>(out);
}
