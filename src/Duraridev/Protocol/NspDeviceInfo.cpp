/*
 * Converts NSP versions and device-info records between structs, dotted text and fixed
 * little-endian layouts. A version is major u8, minor u8 and patch u16. The basic record is a
 * 16-byte name, a 16-byte serial and the software and hardware versions; the extended record adds
 * bslVersion and a u32 maxPacketDataLength. Each encode builds its record in a local ByteWriter
 * before copying it out.
 */
#include "Duraridev/Protocol/NspDeviceInfo.h"

#include "Common/ByteReader.h"

#include <boost/lexical_cast/bad_lexical_cast.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>
#include <vector>

namespace
{

std::uint16_t parseVersionPart(std::string_view part)
{
    std::uint16_t value = 0;
    const char* first = part.data();
    const char* last = part.data() + part.size();
    // Parses in base 10 into 16 bits: "65536", "-1" and "3x" all fail and become bad_lexical_cast.
    const auto [end, ec] = std::from_chars(first, last, value, 10);
    if (ec != std::errc() || end != last)
        throw boost::bad_lexical_cast(typeid(std::string), typeid(std::uint16_t));
    return value;
}

std::string fieldText(const std::array<std::uint8_t, 16>& field)
{
    // The text ends at the first zero byte, or covers all 16 bytes when there is no zero.
    const auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
    return std::string(field.begin(), end);
}

void readField(Util::ByteReader& reader, std::array<std::uint8_t, 16>& field)
{
    reader.copyTo(field);
}

} // namespace

std::string NspVersion::toString() const
{
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

void NspVersion::fromString(const std::string& text)
{
    std::vector<std::string_view> parts;
    std::string_view rest(text);
    while (!rest.empty() && parts.size() < 3) {
        const auto dot = rest.find('.');
        const auto part = rest.substr(0, dot);
        if (!part.empty())
            parts.push_back(part);
        rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    }
    if (parts.size() < 3)
        throw boost::bad_lexical_cast(typeid(std::string), typeid(NspVersion));
    // Major and minor keep only their low byte: "300.1.2" gives major 44. Each field is stored
    // before the next part is parsed, so a bad minor leaves the new major already set.
    major = static_cast<std::uint8_t>(parseVersionPart(parts[0]) & 0xFF);
    minor = static_cast<std::uint8_t>(parseVersionPart(parts[1]) & 0xFF);
    patch = parseVersionPart(parts[2]);
}

NspVersion NspVersion::read(Util::ByteReader& reader)
{
    NspVersion v;
    v.major = reader.u8();
    v.minor = reader.u8();
    v.patch = reader.u16le();
    return v;
}

void NspVersion::write(Util::ByteWriter& writer) const
{
    writer.u8(major).u8(minor).u16le(patch);
}

NspVersion NspVersion::decode(std::span<const std::uint8_t> data)
{
    Util::ByteReader reader(data);
    return read(reader);
}

void NspVersion::encode(std::span<std::uint8_t> data) const
{
    Util::ByteWriter writer(kSize);
    write(writer);
    // A destination shorter than kSize goes to throwRange instead of getting the copy.
    if (data.size() < kSize)
        Util::detail::throwRange("ByteWriter", "encode", 0, kSize, data.size());
    std::memcpy(data.data(), writer.buffer().data(), kSize);
}

NspDeviceInfo NspDeviceInfo::decode(std::span<const std::uint8_t> data)
{
    Util::ByteReader reader(data);
    NspDeviceInfo info;
    readField(reader, info.name);
    readField(reader, info.serial);
    info.swVersion = NspVersion::read(reader);
    info.hwVersion = NspVersion::read(reader);
    return info;
}

void NspDeviceInfo::encode(std::span<std::uint8_t> data) const
{
    Util::ByteWriter writer(kSize);
    writer.bytes(name).bytes(serial);
    swVersion.write(writer);
    hwVersion.write(writer);
    if (data.size() < kSize)
        Util::detail::throwRange("ByteWriter", "encode", 0, kSize, data.size());
    std::memcpy(data.data(), writer.buffer().data(), kSize);
}

// The basic record has no packet-length field, so maxPacketDataLength starts at
// kShortRecordPacketDataLength and bslVersion stays default.
NspExtendedDeviceInfo::NspExtendedDeviceInfo(const NspDeviceInfo& basic)
    : name(basic.name), serial(basic.serial), swVersion(basic.swVersion), hwVersion(basic.hwVersion),
      bslVersion(), maxPacketDataLength(kShortRecordPacketDataLength)
{
}

NspExtendedDeviceInfo NspExtendedDeviceInfo::decode(std::span<const std::uint8_t> data)
{
    Util::ByteReader reader(data);
    NspExtendedDeviceInfo info;
    readField(reader, info.name);
    readField(reader, info.serial);
    info.swVersion = NspVersion::read(reader);
    info.hwVersion = NspVersion::read(reader);
    info.bslVersion = NspVersion::read(reader);
    info.maxPacketDataLength = reader.u32le();
    return info;
}

void NspExtendedDeviceInfo::encode(std::span<std::uint8_t> data) const
{
    Util::ByteWriter writer(kSize);
    writer.bytes(name).bytes(serial);
    swVersion.write(writer);
    hwVersion.write(writer);
    bslVersion.write(writer);
    writer.u32le(maxPacketDataLength);
    if (data.size() < kSize)
        Util::detail::throwRange("ByteWriter", "encode", 0, kSize, data.size());
    std::memcpy(data.data(), writer.buffer().data(), kSize);
}

std::string NspExtendedDeviceInfo::getName() const
{
    return fieldText(name);
}

std::string NspExtendedDeviceInfo::getSerial() const
{
    return fieldText(serial);
}

bool NspExtendedDeviceInfo::setSerial(const std::string& text)
{
    // A serial longer than 16 bytes is refused and the old one kept. A shorter one is zero-padded;
    // one of exactly 16 bytes has no terminating zero, and fieldText then reads all 16.
    if (text.size() > serial.size())
        return false;
    serial.fill(0);
    std::copy(text.begin(), text.end(), serial.begin());
    return true;
}

std::optional<std::uint32_t> NspExtendedDeviceInfo::usablePacketDataLength() const
{
    // A length of 0 yields no value; any other length is capped at kMaxUsablePacketDataLength.
    if (maxPacketDataLength == 0)
        return std::nullopt;
    return std::min(maxPacketDataLength, kMaxUsablePacketDataLength);
}
