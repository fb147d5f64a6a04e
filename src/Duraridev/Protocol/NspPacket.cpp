/*
 * Encodes and decodes the 12-byte NSP packet header through the byte writer and reader, builds
 * packets and bounds their payload view. It also turns flag bytes and message id and sub-id pairs
 * into readable names for debug output. Every debug printer formats into a caller buffer through
 * copyOut, from tables indexed by bit or by id, and prints an entry it cannot find as UNKNOWN
 * instead of failing.
 */
#include "Duraridev/Protocol/NspPacket.h"

#include "Common/ByteReader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace
{

// Each debug printer's buffer must hold at least this many bytes; snprintf cuts longer text to
// 1023 characters and always ends it with a NUL.
constexpr std::size_t kNameBufferSize = 1024;

void copyOut(const std::string& text, char* buffer)
{
    std::snprintf(buffer, kNameBufferSize, "%s", text.c_str());
}

struct BitName {
    std::uint8_t bit;
    const char* name;
};

// Order in which the names are printed.
constexpr BitName kFlagNames[] = {
    {NSP_FLAG_ACK, "NSP_FLAG_ACK"},
    {NSP_FLAG_DEVICE, "NSP_FLAG_DEVICE"},
    {NSP_FLAG_PC, "NSP_FLAG_PC"},
    {NSP_FLAG_REQUIRE_ACK, "NSP_FLAG_REQUIRE_ACK"},
    {NSP_FLAG_ENCRYPTED, "NSP_FLAG_ENCRYPTED"},
    {NSP_FLAG_DATA_CONTINUE, "NSP_FLAG_DATA_CONTINUE"},
};

// Error bits not listed here are left out of the printed text.
constexpr BitName kErrorFlagNames[] = {
    {NSP_ERROR_FLAG_FAILED, "NSP_ERROR_FLAG_FAILED"},
    {NSP_ERROR_FLAG_NOT_SUPPORTED, "NSP_ERROR_FLAG_NOT_SUPPORTED"},
    {NSP_ERROR_FLAG_RETRY, "NSP_ERROR_FLAG_RETRY"},
};

template <std::size_t N> std::string bitNames(std::uint8_t value, const BitName (&table)[N])
{
    // Zero prints as NONE with the trailing space that every name gets. Set bits missing from the
    // table print nothing, so a value with only such bits gives an empty string. Names follow
    // table order: ACK and PC set print NSP_FLAG_ACK NSP_FLAG_PC with a trailing space.
    if (value == 0)
        return "NONE ";
    std::string text;
    for (const BitName& entry : table) {
        if (value & entry.bit) {
            text += entry.name;
            text += ' ';
        }
    }
    return text;
}

// A message id's name with its sub-id names; a null name marks an id with no entry.
struct IdNames {
    const char* name;
    // Sub-id names indexed by sub-id; null where a sub-id has no name.
    const char* const* subIds;
    std::size_t subIdCount;
};

constexpr const char* kQuerySubIds[] = {"NSP_MSG_SUBID_QUERY", "NSP_MSG_SUBID_QUERY_RESPONSE",
                                        "NSP_MSG_SUBID_EXTENDED_QUERY_RESPONSE"};
constexpr const char* kLoginSubIds[] = {"NSP_MSG_SUBID_LOGIN", "NSP_MSG_SUBID_LOGOUT",
                                        "NSP_MSG_SUBID_IS_ALIVE", "NSP_MSG_SUBID_ALIVE"};
constexpr const char* kSystemSubIds[] = {"NSP_MSG_SUBID_RESET", "NSP_MSG_SUBID_SLEEP",
                                         "NSP_MSG_SUBID_UPDATE_MODE", "NSP_MSG_SUBID_START_APP",
                                         "NSP_MSG_SUBID_POWEROFF"};
// Sub-id 5 of the set message has no name and prints as UNKNOWN.
constexpr const char* kSetSubIds[] = {"NSP_MSG_SUBID_SET_TIME",          "NSP_MSG_SUBID_GET_TIME",
                                      "NSP_MSG_SUBID_SET_DATE",          "NSP_MSG_SUBID_GET_DATE",
                                      "NSP_MSG_SUBID_SET_ALTITUDE",      nullptr,
                                      "NSP_MSG_SUBID_GET_BATTERY_STATUS"};
// Shared by the four memory message ids, whose sub-ids are the same.
constexpr const char* kMemorySubIds[] = {"NSP_MSG_SUBID_READ", "NSP_MSG_SUBID_WRITE", "NSP_MSG_SUBID_ERASE",
                                         "NSP_MSG_SUBID_CHECKSUM"};
constexpr const char* kDebugSubIds[] = {"NSP_MSG_SUBID_DISPLAY_CAPTURE_START",
                                        "NSP_MSG_SUBID_DISPLAY_CAPTURE_STOP",
                                        "NSP_MSG_SUBID_DISPLAY_SET",
                                        "NSP_MSG_SUBID_DISPLAY_TOGGLE_REVERSE",
                                        "NSP_MSG_SUBID_DISPLAY_TOGGLE_BACKLIGHT",
                                        "NSP_MSG_SUBID_EVENT_LOG_GET"};
constexpr const char* kSystemTestsSubIds[] = {
    "NSP_MSG_SUBID_SYSTEM_TESTS_PARAM_GET", "NSP_MSG_SUBID_SYSTEM_TESTS_PARAM_SET",
    "NSP_MSG_SUBID_SYSTEM_TESTS_ACCESS_QUERY", "NSP_MSG_SUBID_SYSTEM_TESTS_VIEW_QUERY"};
constexpr const char* kFirmwareSubIds[] = {"NSP_MSG_SUBID_FIRMWARE_UPLOAD_START",
                                           "NSP_MSG_SUBID_FIRMWARE_UPLOAD_DATA"};
constexpr const char* kFilesystemSubIds[] = {
    "NSP_MSG_SUBID_FILESYSTEM_MOUNT",       "NSP_MSG_SUBID_FILESYSTEM_UNMOUNT",
    "NSP_MSG_SUBID_FILESYSTEM_SECTOR_READ", "NSP_MSG_SUBID_FILESYSTEM_SECTOR_WRITE",
    "NSP_MSG_SUBID_FILESYSTEM_IOCTL",       "NSP_MSG_SUBID_FILESYSTEM_SPARSE_SECTOR_READ"};
constexpr const char* kFileSubIds[] = {
    "NSP_MSG_SUBID_FILE_OPEN",           "NSP_MSG_SUBID_FILE_READ",
    "NSP_MSG_SUBID_FILE_WRITE",          "NSP_MSG_SUBID_FILE_SEEK",
    "NSP_MSG_SUBID_FILE_DELETE",         "NSP_MSG_SUBID_FILE_CLOSE",
    "NSP_MSG_SUBID_FILE_COPY",           "NSP_MSG_SUBID_FILE_SIZE",
    "NSP_MSG_SUBID_FILE_DIRECTORY_OPEN", "NSP_MSG_SUBID_FILE_DIRECTORY_READ",
    "NSP_MSG_SUBID_FILE_DIRECTORY_CLOSE"};
constexpr const char* kSettingsSubIds[] = {"NSP_MSG_SUBID_SETTINGS_LOAD", "NSP_MSG_SUBID_SETTINGS_SAVE",
                                           "NSP_MSG_SUBID_SETTINGS_LOAD_FROM_FILE",
                                           "NSP_MSG_SUBID_SETTINGS_SAVE_TO_FILE"};

// The sub-id count is taken from the array's own size, so a table and its count cannot disagree.
template <std::size_t N> constexpr IdNames named(const char* name, const char* const (&subIds)[N])
{
    return IdNames{name, subIds, N};
}

// Indexed by message id; ids 12 and 18 upward have no name.
constexpr IdNames kIdNames[] = {
    named("NSP_MSG_ID_QUERY", kQuerySubIds),
    named("NSP_MSG_ID_LOGIN", kLoginSubIds),
    named("NSP_MSG_ID_SYSTEM", kSystemSubIds),
    named("NSP_MSG_ID_SET", kSetSubIds),
    named("NSP_MSG_ID_FLASH", kMemorySubIds),
    named("NSP_MSG_ID_RAM", kMemorySubIds),
    named("NSP_MSG_ID_EEPROM", kMemorySubIds),
    named("NSP_MSG_ID_EXT_FLASH", kMemorySubIds),
    {"NSP_MSG_ID_LOG", nullptr, 0},
    {"NSP_MSG_ID_DIAGNOSTICS", nullptr, 0},
    named("NSP_MSG_ID_DEBUG", kDebugSubIds),
    {"NSP_MSG_ID_APP_CUSTOM", nullptr, 0},
    {nullptr, nullptr, 0},
    named("NSP_MSG_ID_SYSTEM_TESTS", kSystemTestsSubIds),
    named("NSP_MSG_ID_FIRMWARE", kFirmwareSubIds),
    named("NSP_MSG_ID_FILESYSTEM", kFilesystemSubIds),
    named("NSP_MSG_ID_FILE", kFileSubIds),
    named("NSP_MSG_ID_SETTINGS", kSettingsSubIds),
};

} // namespace

void NspHeader::writeWire(std::span<std::uint8_t> wire) const
{
    // The fields are encoded little-endian into a temporary (1+1+1+1+2+2+4 = 12 bytes), so a short
    // target is rejected before any of its bytes is written.
    Util::ByteWriter w(NSP_HEADER_SIZE);
    w.u8(Id).u8(SubId).u8(Flags).u8(ErrorFlags).u16le(ConnectionId).u16le(PacketNumber).u32le(DataSize);
    if (wire.size() < NSP_HEADER_SIZE)
        throw Util::ByteRangeError("NspHeader: header needs 12 bytes");
    std::memcpy(wire.data(), w.data().data(), NSP_HEADER_SIZE);
}

NspHeader NspHeader::readWire(std::span<const std::uint8_t> wire)
{
    // A span shorter than 12 bytes throws Util::ByteRangeError from the reader, and bytes past 12
    // are ignored. DataSize is kept as sent, without a range check.
    Util::ByteReader r(wire);
    NspHeader h;
    h.Id = r.u8();
    h.SubId = r.u8();
    h.Flags = r.u8();
    h.ErrorFlags = r.u8();
    h.ConnectionId = r.u16le();
    h.PacketNumber = r.u16le();
    h.DataSize = r.u32le();
    return h;
}

// Only id, sub-id and data size are set; the u16 size fits the u32 field unchanged, and the other
// header fields keep the values they start with.
NspPacket::NspPacket(NspMsgId id, NspMsgSubId subId, std::uint16_t dataSize)
{
    mHeader.Id = id;
    mHeader.SubId = subId;
    mHeader.DataSize = dataSize;
}

std::span<const std::uint8_t> NspPacket::payload() const
{
    // A header that claims more data than NSP_MAX_DATA_SIZE yields only the first
    // NSP_MAX_DATA_SIZE bytes.
    return std::span<const std::uint8_t>(mData).first(std::min(mHeader.DataSize, NSP_MAX_DATA_SIZE));
}

void SwapEndian(std::uint16_t& value)
{
    // Swaps the two bytes in place, so 0x1234 becomes 0x3412. The left shift promotes to int, and
    // the cast drops the byte moved above bit 15.
    value = static_cast<std::uint16_t>((value >> 8) | (value << 8));
}

void debugPrintNspFlag(std::uint8_t flags, char* buffer)
{
    copyOut(bitNames(flags, kFlagNames), buffer);
}

void debugPrintNspErrorFlag(std::uint8_t errorFlags, char* buffer)
{
    copyOut(bitNames(errorFlags, kErrorFlagNames), buffer);
}

void debugPrintId(std::uint8_t id, std::uint8_t subId, char* buffer)
{
    // Ids past the table and ids without a name, such as 12, print UNKNOWN! with no sub-id.
    if (id >= std::size(kIdNames) || kIdNames[id].name == nullptr) {
        copyOut("UNKNOWN!", buffer);
        return;
    }
    const IdNames& names = kIdNames[id];
    std::string text = names.name;
    text += ", ";
    // A sub-id past the id's list, a null entry or an id with no sub-id list gives UNKNOWN. Id 3
    // with sub-id 5 prints NSP_MSG_ID_SET, UNKNOWN, and id 8 with any sub-id prints
    // NSP_MSG_ID_LOG, UNKNOWN.
    const char* subName = subId < names.subIdCount ? names.subIds[subId] : nullptr;
    text += subName ? subName : "UNKNOWN";
    copyOut(text, buffer);
}
