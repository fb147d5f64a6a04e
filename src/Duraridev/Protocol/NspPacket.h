// The NSP packet: a 12-byte header and 0 to 1044 data bytes.
//
// Wire layout (multi-byte fields little-endian):
//   0  u8   Id            message id (NspMsgId)
//   1  u8   SubId         sub-id within the message (NspMsgSubId)
//   2  u8   Flags         NSP_FLAG_* bits
//   3  u8   ErrorFlags    NSP_ERROR_FLAG_* bits of an answer
//   4  u16  ConnectionId  0 until the device's query answer assigns one
//   6  u16  PacketNumber  sequence number of numbered packets
//   8  u32  DataSize      number of data bytes that follow
//  12  DataSize bytes of message data
//
// In memory the header fields are held in host order; they are read from and written to the
// wire only through the byte reader and writer (readWire/writeWire). Payload records are read
// and written through a byte reader/writer over data(), never by casting the data area.
#pragma once

#include <array>
#include <cstdint>
#include <span>

enum NspFlag : std::uint8_t {
    NSP_FLAG_PC = 0x01,
    NSP_FLAG_DEVICE = 0x02,
    NSP_FLAG_REQUIRE_ACK = 0x04,
    NSP_FLAG_ACK = 0x08,
    NSP_FLAG_ENCRYPTED = 0x10,
    NSP_FLAG_DATA_CONTINUE = 0x20,
};

enum NspErrorFlag : std::uint8_t {
    NSP_ERROR_FLAG_FAILED = 0x01,
    NSP_ERROR_FLAG_NOT_SUPPORTED = 0x02,
    NSP_ERROR_FLAG_RETRY = 0x04,
};

enum NspMsgId : std::uint8_t {
    NSP_MSG_ID_QUERY = 0,
    NSP_MSG_ID_LOGIN = 1,
    NSP_MSG_ID_SYSTEM = 2,
    NSP_MSG_ID_SET = 3,
    NSP_MSG_ID_FLASH = 4,
    NSP_MSG_ID_RAM = 5,
    NSP_MSG_ID_EEPROM = 6,
    NSP_MSG_ID_EXT_FLASH = 7,
    NSP_MSG_ID_LOG = 8,
    NSP_MSG_ID_DIAGNOSTICS = 9,
    NSP_MSG_ID_DEBUG = 10,
    NSP_MSG_ID_APP_CUSTOM = 11,
    NSP_MSG_ID_SYSTEM_TESTS = 13,
    NSP_MSG_ID_FIRMWARE = 14,
    NSP_MSG_ID_FILESYSTEM = 15,
    NSP_MSG_ID_FILE = 16,
    NSP_MSG_ID_SETTINGS = 17,
};

// Sub-ids are numbered per message id, so values repeat.
enum NspMsgSubId : std::uint8_t {
    NSP_MSG_SUBID_QUERY = 0,
    NSP_MSG_SUBID_QUERY_RESPONSE = 1,
    NSP_MSG_SUBID_EXTENDED_QUERY_RESPONSE = 2,

    NSP_MSG_SUBID_LOGIN = 0,
    NSP_MSG_SUBID_LOGOUT = 1,
    NSP_MSG_SUBID_IS_ALIVE = 2,
    NSP_MSG_SUBID_ALIVE = 3,

    NSP_MSG_SUBID_RESET = 0,
    NSP_MSG_SUBID_SLEEP = 1,
    NSP_MSG_SUBID_UPDATE_MODE = 2,
    NSP_MSG_SUBID_START_APP = 3,
    NSP_MSG_SUBID_POWEROFF = 4,

    NSP_MSG_SUBID_SET_TIME = 0,
    NSP_MSG_SUBID_GET_TIME = 1,
    NSP_MSG_SUBID_SET_DATE = 2,
    NSP_MSG_SUBID_GET_DATE = 3,
    NSP_MSG_SUBID_SET_ALTITUDE = 4,
    NSP_MSG_SUBID_GET_BATTERY_STATUS = 6,

    NSP_MSG_SUBID_READ = 0,
    NSP_MSG_SUBID_WRITE = 1,
    NSP_MSG_SUBID_ERASE = 2,
    NSP_MSG_SUBID_CHECKSUM = 3,

    NSP_MSG_SUBID_DISPLAY_CAPTURE_START = 0,
    NSP_MSG_SUBID_DISPLAY_CAPTURE_STOP = 1,
    NSP_MSG_SUBID_DISPLAY_SET = 2,
    NSP_MSG_SUBID_DISPLAY_TOGGLE_REVERSE = 3,
    NSP_MSG_SUBID_DISPLAY_TOGGLE_BACKLIGHT = 4,
    NSP_MSG_SUBID_EVENT_LOG_GET = 5,

    NSP_MSG_SUBID_SYSTEM_TESTS_PARAM_GET = 0,
    NSP_MSG_SUBID_SYSTEM_TESTS_PARAM_SET = 1,
    NSP_MSG_SUBID_SYSTEM_TESTS_ACCESS_QUERY = 2,
    NSP_MSG_SUBID_SYSTEM_TESTS_VIEW_QUERY = 3,

    NSP_MSG_SUBID_FIRMWARE_UPLOAD_START = 0,
    NSP_MSG_SUBID_FIRMWARE_UPLOAD_DATA = 1,

    NSP_MSG_SUBID_FILESYSTEM_MOUNT = 0,
    NSP_MSG_SUBID_FILESYSTEM_UNMOUNT = 1,
    NSP_MSG_SUBID_FILESYSTEM_SECTOR_READ = 2,
    NSP_MSG_SUBID_FILESYSTEM_SECTOR_WRITE = 3,
    NSP_MSG_SUBID_FILESYSTEM_IOCTL = 4,
    NSP_MSG_SUBID_FILESYSTEM_SPARSE_SECTOR_READ = 5,

    NSP_MSG_SUBID_FILE_OPEN = 0,
    NSP_MSG_SUBID_FILE_READ = 1,
    NSP_MSG_SUBID_FILE_WRITE = 2,
    NSP_MSG_SUBID_FILE_SEEK = 3,
    NSP_MSG_SUBID_FILE_DELETE = 4,
    NSP_MSG_SUBID_FILE_CLOSE = 5,
    NSP_MSG_SUBID_FILE_COPY = 6,
    NSP_MSG_SUBID_FILE_SIZE = 7,
    NSP_MSG_SUBID_FILE_DIRECTORY_OPEN = 8,
    NSP_MSG_SUBID_FILE_DIRECTORY_READ = 9,
    NSP_MSG_SUBID_FILE_DIRECTORY_CLOSE = 10,

    NSP_MSG_SUBID_SETTINGS_LOAD = 0,
    NSP_MSG_SUBID_SETTINGS_SAVE = 1,
    NSP_MSG_SUBID_SETTINGS_LOAD_FROM_FILE = 2,
    NSP_MSG_SUBID_SETTINGS_SAVE_TO_FILE = 3,
};

constexpr std::uint32_t NSP_HEADER_SIZE = 12;
constexpr std::uint32_t NSP_MAX_DATA_SIZE = 1044;

struct NspHeader {
    std::uint8_t Id = 0;
    std::uint8_t SubId = 0;
    std::uint8_t Flags = 0;
    std::uint8_t ErrorFlags = 0;
    std::uint16_t ConnectionId = 0;
    std::uint16_t PacketNumber = 0;
    std::uint32_t DataSize = 0;

    void setFlag(std::uint8_t bits) { Flags = static_cast<std::uint8_t>(Flags | bits); }
    void clearFlag(std::uint8_t bits) { Flags = static_cast<std::uint8_t>(Flags & ~bits); }
    // True when any of the bits is set.
    bool hasFlag(std::uint8_t bits) const { return (Flags & bits) != 0; }
    bool hasErrorFlag(std::uint8_t bits) const { return (ErrorFlags & bits) != 0; }

    // The 12 wire bytes; `wire` must hold at least 12 bytes.
    void writeWire(std::span<std::uint8_t> wire) const;
    static NspHeader readWire(std::span<const std::uint8_t> wire);

    bool operator==(const NspHeader&) const = default;
};

class NspPacket
{
  public:
    NspPacket() = default;
    NspPacket(NspMsgId id, NspMsgSubId subId, std::uint16_t dataSize);

    NspHeader& header() { return mHeader; }
    const NspHeader& header() const { return mHeader; }

    NspMsgId getId() const { return static_cast<NspMsgId>(mHeader.Id); }
    NspMsgSubId getSubId() const { return static_cast<NspMsgSubId>(mHeader.SubId); }
    void setSubId(NspMsgSubId subId) { mHeader.SubId = subId; }
    std::uint16_t getConnectionId() const { return mHeader.ConnectionId; }
    std::uint32_t getDataSize() const { return mHeader.DataSize; }
    void setDataSize(std::uint32_t size) { mHeader.DataSize = size; }

    void setFlag(std::uint8_t bits) { mHeader.setFlag(bits); }
    void clearFlag(std::uint8_t bits) { mHeader.clearFlag(bits); }
    bool hasFlag(std::uint8_t bits) const { return mHeader.hasFlag(bits); }
    bool hasErrorFlag(std::uint8_t bits) const { return mHeader.hasErrorFlag(bits); }

    // The whole 1044-byte data area (only the first getDataSize() bytes travel).
    std::span<std::uint8_t, NSP_MAX_DATA_SIZE> data() { return mData; }
    std::span<const std::uint8_t, NSP_MAX_DATA_SIZE> data() const { return mData; }
    // The data bytes that travel: the first min(DataSize, 1044) bytes of the area.
    std::span<const std::uint8_t> payload() const;

    // A payload record of type T: T supplies `static T decode(std::span<const std::uint8_t>)`
    // and `void encode(std::span<std::uint8_t>) const`, both over the byte reader/writer.
    template <typename T> T getData() const { return T::decode(std::span<const std::uint8_t>(mData)); }
    template <typename T> void setData(const T& record) { record.encode(std::span<std::uint8_t>(mData)); }

  private:
    NspHeader mHeader;
    // Zeroed at construction so that no stale bytes of an earlier packet ever leave.
    std::array<std::uint8_t, NSP_MAX_DATA_SIZE> mData{};
};

// Reverses the two bytes of a 16-bit value in place.
void SwapEndian(std::uint16_t& value);

// Names of the set bits, each followed by a blank ("NONE " for 0), into a caller buffer of
// 1024 bytes.
void debugPrintNspFlag(std::uint8_t flags, char* buffer);
void debugPrintNspErrorFlag(std::uint8_t errorFlags, char* buffer);
// "<id name>, <sub-id name>", "UNKNOWN" for an unnamed sub-id, "UNKNOWN!" for an unnamed id.
void debugPrintId(std::uint8_t id, std::uint8_t subId, char* buffer);
