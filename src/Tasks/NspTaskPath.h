// The NSP path commands (message 18): read the answer to an encoded TML query in chunks
// (PathGet, sub-id 0), write an encoded TML tree in packets of whole chunks (PathSet, sub-id 1),
// answer a path request the device started (PathRequestAck), and read the path descriptor
// (PathDescriptorGet, sub-id 2). The encoded bytes come from the codec; these tasks only move
// them.
//
// Path read request (data size path length + 8; the whole 1024-byte record is copied):
//   0 u32 offset of the last accepted answer, 0 at first   4 u16 1   6 u16 path length
//   8 the encoded query (at most 1016 bytes)
// Path read answer: NspStreamReadResponse (u32 offset, u16 last, at most 1018 chunk bytes).
// Path write request (data size 14 + n): u32 offset, u16 last, 8-byte TBEM header, n chunk bytes.
// Request answer (data size 6 + n): u32 offset, u16 last, n chunk bytes (n <= 1018).
// Offset of PathSet and PathRequestAck: every packet but the last carries the position just
// past its chunks minus 8; the last repeats the value of the packet before it (0 when alone).
#pragma once

#include "Tasks/NspTaskStream.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace Task::NSP
{

// The longest run of whole chunks from `position` that fits `room`; see the packing rule in
// NspTaskPath.cpp. With `headerAsChunk` a leading 8-byte TBEM header counts as one chunk (the
// request answer has no header field and sends it as data). False (logged) when the first
// chunk is larger than the room or a chunk passes the end of the buffer: such a buffer cannot
// be sent.
bool packPathChunks(const std::uint8_t* buffer, std::uint32_t length, std::uint32_t position,
                    std::uint32_t room, std::uint32_t& count, bool& last, bool headerAsChunk);

class PathBaseTask : public NspCommandTask
{
  public:
    PathBaseTask(NspMsgId id, NspMsgSubId subId, TaskDevice* device) : NspCommandTask(id, subId, device) {}

    bool processResponsePacket(NspPacket& packet) override = 0;
    // Builds, prepares and sends a fresh packet with a new number; returns its number.
    virtual std::uint16_t handlePacketOut();
    virtual std::uint32_t packetDataSize() const { return 0; }
};

class PathGet : public PathBaseTask
{
  public:
    static constexpr std::uint32_t kMaxPathLength = kStreamRecordSize - 8; // 1016

    PathGet(const std::uint8_t* path, std::uint32_t size, TaskDevice* device);
    PathGet(const std::string& path, TaskDevice* device);

    const char* getName() const override { return "NSP::PathGet"; }
    // TASK_RESULT_ERROR at once, with nothing sent, for a path longer than 1016 bytes.
    TaskResult runTask() override;
    void preparePacket(NspPacket& packet) override;
    bool processResponsePacket(NspPacket& packet) override;
    std::uint32_t packetDataSize() const override { return static_cast<std::uint32_t>(mPath.size()) + 8; }

    virtual const std::uint8_t* getData() const { return mData.data(); }
    virtual std::uint32_t getDataSize() const { return static_cast<std::uint32_t>(mData.size()); }
    // Takes the chunk of an answer; false for an answer below 6 data bytes.
    virtual bool copyPacketData(const NspPacket& packet);
    virtual void reset();

  private:
    std::vector<std::uint8_t> mPath;
    NspStreamReadResponse mResponse;
    bool mAnswerReceived = false;
    std::vector<std::uint8_t> mData;
};

// Writes `length` bytes at `buffer` (not copied: valid and unchanged until runTask returns).
class PathSet : public PathBaseTask
{
  public:
    PathSet(const std::uint8_t* buffer, std::uint32_t length, TaskDevice* device);

    const char* getName() const override { return "NSP::PathSet"; }
    TaskResult runTask() override;
    void preparePacket(NspPacket& packet) override;
    bool processResponsePacket(NspPacket& packet) override;
    virtual void reset();

    static std::uint32_t getDataOverheadSize() { return kStreamWriteHeaderSize; }

  private:
    const std::uint8_t* mpBuffer;
    std::uint32_t mLength;
    std::uint32_t mPosition = 0;
    bool mSendNow = true;
    std::uint32_t mCount = 0;
    bool mLast = false;
    // 0 u32 offset, 4 u16 last, 6 header[8], 14 data[1010]
    std::uint32_t mOffset = 0;
    std::array<std::uint8_t, 8> mHeader{};
};

// Answers the device's path request `request` (which must outlive the task) with `length`
// bytes at `buffer`; every packet carries the request's id, sub-id and packet number.
class PathRequestAck : public NspCommandTask
{
  public:
    static constexpr std::uint32_t kRecordDataSize = kStreamRecordSize - kStreamReadHeaderSize; // 1018

    PathRequestAck(const NspPacket* request, const std::uint8_t* buffer, std::uint32_t length,
                   TaskDevice* device);

    const char* getName() const override { return "NSP::PathRequestAck"; }
    TaskResult runTask() override;
    void preparePacket(NspPacket& packet) override;
    bool processResponsePacket(NspPacket& packet) override;
    virtual void handlePacketOut();
    virtual void reset();

  private:
    const NspPacket* mpRequest;
    const std::uint8_t* mpBuffer;
    std::uint32_t mLength;
    std::uint32_t mPosition = 0;
    bool mSendNow = true;
    std::uint32_t mCount = 0;
    bool mLast = false;
    std::uint32_t mOffset = 0;
};

class PathDescriptorGet : public DescriptorLoad
{
  public:
    explicit PathDescriptorGet(TaskDevice* device)
        : DescriptorLoad(kNspMsgIdPath, static_cast<NspMsgSubId>(2), device)
    {
    }
    const char* getName() const override { return "NSP::PathDescriptorGet"; }
};

} // namespace Task::NSP
