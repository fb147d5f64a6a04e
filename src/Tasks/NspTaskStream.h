// The NSP stream commands: whole TBEM blobs (settings, settings descriptor, points of interest,
// binary-area description) read as a run of chunked answers or written as a run of packets of
// whole TBEM chunks, the POI count, and the settings save-to-file / load-from-file commands.
//
// TBEM blob as these tasks see it (little-endian): an optional 8-byte header whose first four
// bytes are "TBEM", then chunks. A chunk is an id byte (0xFF: two more id bytes follow), a
// length byte (0xFF: a u32 length follows instead), then the data. Its size is its header
// (2, 4, 6 or 8 bytes) plus its length.
//
// Chunked read, request (data size 4) and answer (data size 6 + n, n <= 1018):
//   request  0 u32 offset          the offset of the last accepted answer, 0 at first
//   answer   0 u32 offset          the device's position value
//            4 u16 last            non-zero in the answer with the final chunk
//            6 n bytes             the chunk bytes
// Chunked write (NspStreamWriteRequest, data size 14 + n, n <= 1010):
//   0 u32 offset   4 u8 last   5 u8 first   6 8 bytes header   14 n bytes of whole chunks
//
// Threading: as every task, on the thread that calls runTask().
#pragma once

#include "Tasks/NspTask.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace Task::NSP
{

// Message 18 carries TML paths; it has no name in the protocol's name table.
constexpr NspMsgId kNspMsgIdPath = static_cast<NspMsgId>(18);
constexpr NspMsgSubId kSubIdSettingsDescriptor = static_cast<NspMsgSubId>(4);

// Record sizes of the stream commands.
constexpr std::uint32_t kStreamRecordSize = 1024;
constexpr std::uint32_t kStreamReadHeaderSize = 6;
constexpr std::uint32_t kStreamWriteHeaderSize = 14;
constexpr std::uint32_t kStreamWriteDataSize = kStreamRecordSize - kStreamWriteHeaderSize; // 1010
// The name field of NspFile: 255 characters and the NUL.
constexpr std::uint32_t kNspFileNameField = 256;

// The size of the chunk at `chunk`, of which `available` bytes lie within the blob; 0 when its
// header does not fit those bytes or its size does not fit 32 bits. The result may exceed
// `available`: the caller checks that the chunk lies within the blob.
std::uint32_t getChunkSize(const std::uint8_t* chunk, std::uint32_t available);

// 0 u32 offset, 4 u16 last, 6 data (at most 1018 bytes).
struct NspStreamReadResponse {
    std::uint32_t offset = 0;
    std::uint16_t last = 0;
    std::vector<std::uint8_t> data;

    // Reads at most the first 1024 bytes of `payload`; throws Util::ByteRangeError below 6.
    static NspStreamReadResponse decode(std::span<const std::uint8_t> payload);
};

// 0 u32 offset, 4 u8 last, 5 u8 first, 6 header[8], 14 data[1010]; always encoded whole.
struct NspStreamWriteRequest {
    std::uint32_t offset = 0;
    std::uint8_t last = 0;
    std::uint8_t first = 0;
    std::array<std::uint8_t, 8> header{};
    std::array<std::uint8_t, kStreamWriteDataSize> data{};

    void clear() { *this = NspStreamWriteRequest(); }
    // Writes the 1024 bytes to the start of `out` (at least 1024 bytes).
    void encode(std::span<std::uint8_t> out) const;
};

// Fills `request` for the next packet of a chunked write from `position`: the longest run of
// whole chunks that fits `room` (at least one); `last` set once the blob's final chunk is in.
// A blob that begins with "TBEM" has its header copied and skipped first. False (logged) when a
// chunk is larger than the room, is cut, or passes the end of the blob: nothing may be sent.
bool nextNspPacket(NspStreamWriteRequest& request, std::uint32_t& count, std::uint32_t& position,
                   std::uint32_t room, std::uint32_t total, const std::uint8_t* blob);

// The chunked read of SettingsLoad, PoisLoad and GetBinaryAreas.
class StreamLoad : public NspCommandTask
{
  public:
    StreamLoad(NspMsgId id, NspMsgSubId subId, TaskDevice* device);

    TaskResult runTask() override;
    void preparePacket(NspPacket& packet) override;
    bool processResponsePacket(NspPacket& packet) override;

    const std::uint8_t* getData() const { return mData.data(); }
    std::uint32_t getDataSize() const { return static_cast<std::uint32_t>(mData.size()); }

  protected:
    // Appends the chunk of an accepted answer and asks for the next one at once.
    void takeAnswer(const NspStreamReadResponse& answer);

    std::vector<std::uint8_t> mData;
    std::uint32_t mChunkRoom;
    bool mNextRequest = false;
    NspStreamReadResponse mResponse;
};

class SettingsLoad : public StreamLoad
{
  public:
    explicit SettingsLoad(TaskDevice* device)
        : StreamLoad(NSP_MSG_ID_SETTINGS, NSP_MSG_SUBID_SETTINGS_LOAD, device)
    {
    }
    const char* getName() const override { return "NSP::SettingsLoad"; }
};

class PoisLoad : public StreamLoad
{
  public:
    explicit PoisLoad(TaskDevice* device)
        : StreamLoad(NSP_MSG_ID_APP_CUSTOM, static_cast<NspMsgSubId>(36), device)
    {
    }
    const char* getName() const override { return "NSP::PoisLoad"; }
};

class GetBinaryAreas : public StreamLoad
{
  public:
    explicit GetBinaryAreas(TaskDevice* device)
        : StreamLoad(NSP_MSG_ID_APP_CUSTOM, static_cast<NspMsgSubId>(33), device)
    {
    }
    const char* getName() const override { return "NSP::GetBinaryAreas"; }
};

// The settings descriptor (17/4), and with other ids the path descriptor (18/2). A second
// runTask() on the same object appends to the data of the first.
class DescriptorLoad : public NspCommandTask
{
  public:
    explicit DescriptorLoad(TaskDevice* device);
    DescriptorLoad(NspMsgId id, NspMsgSubId subId, TaskDevice* device);

    const char* getName() const override { return "NSP::DescriptorLoad"; }
    TaskResult runTask() override;
    void preparePacket(NspPacket& packet) override;
    bool processResponsePacket(NspPacket& packet) override;
    virtual void init();

    const std::uint8_t* getData() const { return mData.data(); }
    std::uint32_t getDataSize() const { return static_cast<std::uint32_t>(mData.size()); }

  protected:
    std::vector<std::uint8_t> mData;
    NspStreamReadResponse mResponse;
};

class GetWaypointAmount : public NspCommandTask
{
  public:
    explicit GetWaypointAmount(TaskDevice* device);
    const char* getName() const override { return "NSP::GetWaypointAmount"; }
    TaskResult runTask() override;
    bool processResponsePacket(NspPacket& packet) override;
    std::uint16_t getAmount() const { return mAmount; }

  private:
    std::uint16_t mAmount = 0;
};

// The chunked write of SettingsSave and PoisSave. The blob is neither copied nor owned: it
// must stay valid and unchanged until runTask() returns.
class StreamSave : public NspCommandTask
{
  public:
    StreamSave(NspMsgId id, NspMsgSubId subId, const std::uint8_t* blob, std::uint32_t size,
               TaskDevice* device, bool positionOffsets);

    TaskResult runTask() override;
    void preparePacket(NspPacket& packet) override;
    bool processResponsePacket(NspPacket& packet) override;

    static std::uint32_t getDataOverheadSize() { return kStreamWriteHeaderSize; }

  protected:
    const std::uint8_t* mpBlob;
    std::uint32_t mTotal;
    // The device's maximum packet data length minus 14, kept within the record's 1010 bytes.
    std::uint32_t mChunkRoom;
    std::uint32_t mPosition = 0;
    std::uint32_t mCount = 0;
    bool mPositionOffsets;
    NspStreamWriteRequest mRequest;
};

class SettingsSave : public StreamSave
{
  public:
    SettingsSave(const std::uint8_t* blob, std::uint32_t size, TaskDevice* device)
        : StreamSave(NSP_MSG_ID_SETTINGS, NSP_MSG_SUBID_SETTINGS_SAVE, blob, size, device, true)
    {
    }
    const char* getName() const override { return "NSP::SettingsSave"; }
};

// Its offset word stays 0 in every packet.
class PoisSave : public StreamSave
{
  public:
    PoisSave(const std::uint8_t* blob, std::uint32_t size, TaskDevice* device)
        : StreamSave(NSP_MSG_ID_APP_CUSTOM, static_cast<NspMsgSubId>(37), blob, size, device, false)
    {
    }
    const char* getName() const override { return "NSP::PoisSave"; }
};

// Makes the device save its settings to a file; the answer's NspFile names it.
class SettingsRead : public NspCommandTask
{
  public:
    explicit SettingsRead(TaskDevice* device)
        : NspCommandTask(NSP_MSG_ID_SETTINGS, NSP_MSG_SUBID_SETTINGS_SAVE_TO_FILE, device)
    {
    }
    const char* getName() const override { return "NSP::SettingsRead"; }
    bool processResponsePacket(NspPacket& packet) override;
    const std::string& getFileName() const { return mFileName; }

  private:
    std::string mFileName;
};

// Makes the device load its settings from a file. A name of 256 characters or more is refused
// (TASK_RESULT_ERROR, nothing sent).
class SettingsWrite : public NspCommandTask
{
  public:
    SettingsWrite(std::string fileName, TaskDevice* device)
        : NspCommandTask(NSP_MSG_ID_SETTINGS, NSP_MSG_SUBID_SETTINGS_LOAD_FROM_FILE, device),
          mFileName(std::move(fileName))
    {
    }
    const char* getName() const override { return "NSP::SettingsWrite"; }
    TaskResult runTask() override;
    void preparePacket(NspPacket& packet) override;

  private:
    std::string mFileName;
};

// The NUL-terminated name of an NspFile in `payload` (mode word, then the 256-byte name field),
// read only within the field and the payload.
std::string nspFileName(std::span<const std::uint8_t> payload);
// Writes {mode, name, NUL} to the start of `out` and returns the data size (name length + 5).
// The name must be shorter than the 256-byte field.
std::uint32_t putNspFile(std::span<std::uint8_t> out, std::uint32_t mode, const std::string& name);

} // namespace Task::NSP
