// The identity records every device class shares: the three-part version and the 48-byte
// identity record of an NSP query answer (also filled in the same form by the ZAR and ACW
// devices). They sit beside the packet codec so that the task and device layers both read them
// from below.
//
// The records are packed on the wire; they are decoded and encoded only through the byte
// reader and writer (a short buffer is a Util::ByteRangeError), never by casting a buffer.
// In memory their fields are in host order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace Util
{
class ByteReader;
class ByteWriter;
} // namespace Util

// Wire layout (4 bytes, little-endian):
//   0 u8  major
//   1 u8  minor
//   2 u16 patch (build number)
struct NspVersion {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint16_t patch = 0;

    static constexpr std::uint32_t kSize = 4;

    NspVersion() = default;
    NspVersion(std::uint8_t maj, std::uint8_t min, std::uint16_t pat) : major(maj), minor(min), patch(pat) {}

    // "%d.%d.%d", decimal without leading zeros, independent of the locale.
    std::string toString() const;
    // Reads "major.minor.patch". Empty parts are dropped ("1..2.3" is 1.2.3) and parts after
    // the third ignored. Each part must be a decimal number in 0..65535; major and minor keep
    // its low 8 bits ("300.1.2" gives major 44). A part that is not such a number throws
    // boost::bad_lexical_cast, leaving the parts before it written. A text with fewer than
    // three parts throws boost::bad_lexical_cast and leaves the record unchanged.
    void fromString(const std::string& text);

    // Order of the unsigned key major * 2^24 + minor * 2^16 + patch. There is no operator<=.
    bool operator>(const NspVersion& other) const { return key() > other.key(); }
    bool operator==(const NspVersion& other) const
    {
        return major == other.major && minor == other.minor && patch == other.patch;
    }
    bool operator<(const NspVersion& other) const { return !(*this > other) && !(*this == other); }
    bool operator>=(const NspVersion& other) const { return !(*this < other); }
    bool operator!=(const NspVersion& other) const { return !(*this == other); }

    static NspVersion read(Util::ByteReader& reader);
    void write(Util::ByteWriter& writer) const;
    // Over the first kSize bytes of `data` (the form NspPacket::getData/setData use).
    static NspVersion decode(std::span<const std::uint8_t> data);
    void encode(std::span<std::uint8_t> data) const;

  private:
    std::uint32_t key() const
    {
        return (static_cast<std::uint32_t>(major) << 24) + (static_cast<std::uint32_t>(minor) << 16) + patch;
    }
};

// The short identity answer (40 bytes):
//   0  16 bytes name      ASCII, NUL-padded; 16 characters leave no terminator
//  16  16 bytes serial    ASCII, NUL-padded; likewise
//  32  NspVersion swVersion
//  36  NspVersion hwVersion
struct NspDeviceInfo {
    std::array<std::uint8_t, 16> name{};
    std::array<std::uint8_t, 16> serial{};
    NspVersion swVersion;
    NspVersion hwVersion;

    static constexpr std::uint32_t kSize = 40;

    static NspDeviceInfo decode(std::span<const std::uint8_t> data);
    void encode(std::span<std::uint8_t> data) const;
};

// The identity record (48 bytes), exactly as an NSP device sends it in the extended query
// answer:
//   0  16 bytes name      ASCII, NUL-padded; 16 characters leave no terminator
//  16  16 bytes serial    ASCII, NUL-padded; likewise
//  32  NspVersion swVersion
//  36  NspVersion hwVersion
//  40  NspVersion bslVersion            boot loader
//  44  u32 maxPacketDataLength          most data bytes one packet may carry for the device
struct NspExtendedDeviceInfo {
    std::array<std::uint8_t, 16> name{};
    std::array<std::uint8_t, 16> serial{};
    NspVersion swVersion;
    NspVersion hwVersion;
    NspVersion bslVersion;
    std::uint32_t maxPacketDataLength = 0;

    static constexpr std::uint32_t kSize = 48;
    // What a device that answers with the short record is taken to carry.
    static constexpr std::uint32_t kShortRecordPacketDataLength = 1024;
    // The most data bytes per packet the NSP stack carries beside the 8-byte position record
    // of memory transfers (1044 - 8). A larger reported length is clamped to it.
    static constexpr std::uint32_t kMaxUsablePacketDataLength = 1036;

    NspExtendedDeviceInfo() = default;
    // From the short record: its 40 bytes, boot loader 0.0.0, packet data length 1024.
    explicit NspExtendedDeviceInfo(const NspDeviceInfo& basic);

    static NspExtendedDeviceInfo decode(std::span<const std::uint8_t> data);
    void encode(std::span<std::uint8_t> data) const;

    // The name and serial fields as text: their characters up to the first NUL, at most 16.
    std::string getName() const;
    std::string getSerial() const;
    // Zeroes the serial field and copies `serial` into it; false (nothing changed) when the
    // text is longer than 16 characters.
    bool setSerial(const std::string& serial);

    // The packet data length the device may be driven with: the reported one clamped to
    // kMaxUsablePacketDataLength; nothing when the device reports 0, which no transfer can use.
    std::optional<std::uint32_t> usablePacketDataLength() const;

    bool operator==(const NspExtendedDeviceInfo&) const = default;
};
