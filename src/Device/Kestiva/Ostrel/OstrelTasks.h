// The watch-application commands (NSP message 11) that carry the Ostrel settings records and
// waypoint records. Each is a template over its record, so every firmware generation
// instantiates them with its own record size.
//
//   sub-id 0  read settings:   no request data; the answer holds the record (at most N bytes
//                              are kept; a shorter answer leaves zeros behind it)
//   sub-id 1  write settings:  the request holds exactly the N record bytes
//   sub-id 2  waypoint count:  no request data; the answer holds u32 count at 0
//   sub-id 3  get waypoint:    request u32 index, then the record area zeroed; the answer holds
//                              u32 at 0 and the record at 4
//   sub-id 5  set waypoint:    request u32 0, then the record
//
// An answer's data are taken only when the task ends done with result OK; an answer too short
// for what it must hold ends the task with TASK_RESULT_ERROR. Threading as every NSP task: all
// on the thread that runs it.
#pragma once

#include "Common/ByteReader.h"
#include "Common/debug.h"
#include "Duraridev/Protocol/NspPacket.h"
#include "Tasks/NspTask.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <tuple>

namespace Task
{
namespace NSP
{

constexpr NspMsgSubId kAppSubIdReadSettings = static_cast<NspMsgSubId>(0);
constexpr NspMsgSubId kAppSubIdWriteSettings = static_cast<NspMsgSubId>(1);
constexpr NspMsgSubId kAppSubIdNumWaypoints = static_cast<NspMsgSubId>(2);
constexpr NspMsgSubId kAppSubIdGetWaypoint = static_cast<NspMsgSubId>(3);
constexpr NspMsgSubId kAppSubIdSetWaypoint = static_cast<NspMsgSubId>(5);

template <class SettingsSetT> class NspTaskAppReadSettings : public NspCommandTask
{
  public:
    explicit NspTaskAppReadSettings(TaskDevice* device)
        : NspCommandTask(NSP_MSG_ID_APP_CUSTOM, kAppSubIdReadSettings, device)
    {
    }
    const char* getName() const override { return "NspTaskAppReadSettings"; }

    bool processResponsePacket(NspPacket& packet) override
    {
        NspCommandTask::processResponsePacket(packet);
        if (!taskDone() || taskResult() != TASK_RESULT_OK)
            return true;
        if (packet.getDataSize() > SettingsSetT::kSize)
            DBG_ERROR("Assert failed: %s(%d) 'rPacket.getDataSize() <= sizeof(SettingsSetT)'", __FILE__,
                      __LINE__);
        const std::size_t n =
            std::min<std::size_t>({packet.getDataSize(), SettingsSetT::kSize, NSP_MAX_DATA_SIZE});
        mBuffer.fill(0);
        std::copy_n(packet.data().begin(), n, mBuffer.begin());
        return true;
    }

    // Copies the record (N bytes) to `destination`, which must hold `size` >= N bytes; a
    // smaller `size` is logged and only `size` bytes are copied. Returns the bytes copied.
    std::uint32_t getData(void* destination, std::uint32_t size) const
    {
        if (size < SettingsSetT::kSize)
            DBG_ERROR("Assert failed: %s(%d) 'size >= sizeof(SettingsSetT)'", __FILE__, __LINE__);
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(size, SettingsSetT::kSize));
        std::memcpy(destination, mBuffer.data(), n);
        return n;
    }

  private:
    std::array<std::uint8_t, SettingsSetT::kSize> mBuffer{};
};

template <class SettingsSetT> class NspTaskAppWriteSettings : public NspCommandTask
{
  public:
    NspTaskAppWriteSettings(const SettingsSetT& set, TaskDevice* device)
        : NspCommandTask(NSP_MSG_ID_APP_CUSTOM, kAppSubIdWriteSettings, device), mBuffer(set.bytes)
    {
    }
    const char* getName() const override { return "NspTaskAppWriteSettings"; }

    void preparePacket(NspPacket& packet) override
    {
        NspCommandTask::preparePacket(packet);
        static_assert(SettingsSetT::kSize <= NSP_MAX_DATA_SIZE);
        std::copy(mBuffer.begin(), mBuffer.end(), packet.data().begin());
        packet.setDataSize(static_cast<std::uint32_t>(SettingsSetT::kSize));
    }

  private:
    std::array<std::uint8_t, SettingsSetT::kSize> mBuffer;
};

template <class WaypointT> class NspTaskNumWaypoints : public NspCommandTask
{
  public:
    explicit NspTaskNumWaypoints(TaskDevice* device)
        : NspCommandTask(NSP_MSG_ID_APP_CUSTOM, kAppSubIdNumWaypoints, device)
    {
    }
    const char* getName() const override { return "NspTaskNumWaypoints"; }

    bool processResponsePacket(NspPacket& packet) override
    {
        NspCommandTask::processResponsePacket(packet);
        if (!taskDone() || taskResult() != TASK_RESULT_OK)
            return true;
        if (packet.getDataSize() < 4) {
            DBG_ERROR("%s: answer of %u bytes holds no count", getName(),
                      static_cast<unsigned>(packet.getDataSize()));
            setTaskDone(TASK_RESULT_ERROR);
            return true;
        }
        mAmount = Util::ByteReader(packet.payload()).u32le();
        return true;
    }
    std::uint32_t getAmount() const { return mAmount; }

  private:
    std::uint32_t mAmount = 0;
};

template <class WaypointT> class NspTaskGetWaypoint : public NspCommandTask
{
  public:
    static constexpr std::size_t kRecordSize = std::tuple_size_v<decltype(WaypointT::raw)>;

    NspTaskGetWaypoint(std::uint16_t index, TaskDevice* device)
        : NspCommandTask(NSP_MSG_ID_APP_CUSTOM, kAppSubIdGetWaypoint, device), mIndex(index)
    {
    }
    const char* getName() const override { return "NspTaskGetWaypoint"; }

    void preparePacket(NspPacket& packet) override
    {
        NspCommandTask::preparePacket(packet);
        std::fill_n(packet.data().begin(), 4 + kRecordSize, std::uint8_t{0});
        Util::ByteWriter w;
        w.u32le(mIndex);
        std::copy(w.buffer().begin(), w.buffer().end(), packet.data().begin());
        packet.setDataSize(static_cast<std::uint32_t>(4 + kRecordSize));
    }

    bool processResponsePacket(NspPacket& packet) override
    {
        NspCommandTask::processResponsePacket(packet);
        if (!taskDone() || taskResult() != TASK_RESULT_OK)
            return true;
        if (packet.getDataSize() < 4 + kRecordSize) {
            DBG_ERROR("%s: answer of %u bytes holds no whole waypoint", getName(),
                      static_cast<unsigned>(packet.getDataSize()));
            setTaskDone(TASK_RESULT_ERROR);
            return true;
        }
        std::copy_n(packet.data().begin() + 4, kRecordSize, mWaypoint.raw.begin());
        return true;
    }
    const WaypointT& getData() const { return mWaypoint; }

  private:
    std::uint16_t mIndex;
    WaypointT mWaypoint{};
};

template <class WaypointT> class NspTaskSetWaypoint : public NspCommandTask
{
  public:
    static constexpr std::size_t kRecordSize = std::tuple_size_v<decltype(WaypointT::raw)>;

    NspTaskSetWaypoint(const WaypointT& waypoint, TaskDevice* device)
        : NspCommandTask(NSP_MSG_ID_APP_CUSTOM, kAppSubIdSetWaypoint, device), mWaypoint(waypoint)
    {
    }
    const char* getName() const override { return "NspTaskSetWaypoint"; }

    void preparePacket(NspPacket& packet) override
    {
        NspCommandTask::preparePacket(packet);
        std::fill_n(packet.data().begin(), 4, std::uint8_t{0});
        std::copy(mWaypoint.raw.begin(), mWaypoint.raw.end(), packet.data().begin() + 4);
        packet.setDataSize(static_cast<std::uint32_t>(4 + kRecordSize));
    }

  private:
    WaypointT mWaypoint;
};

} // namespace NSP
} // namespace Task
