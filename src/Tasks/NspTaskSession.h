// The one-request NSP commands of a device session: login and logout, the alive check, the
// system commands, the device clock, the battery and the application status. Each runs the
// NSP base's one-request loop; a command "done when acknowledged" ends on an answer with its
// sub-id and NSP_FLAG_ACK, and its request carries NSP_FLAG_REQUIRE_ACK.
//
//   class              id/sub  request payload                     done when
//   Login              1/0     first 8 login bytes                 acknowledged
//   Logout             1/1     -                                   acknowledged
//   IsAlive            1/2     -                                   answer sub-id 3
//   SystemReset        2/0     -                                   acknowledged
//   SystemUpdateMode   2/2     -                                   acknowledged
//   SystemStartApp     2/3     -                                   acknowledged
//   PowerOff           2/4     -                                   acknowledged
//   SetTime            3/0     NspDateTime time fields (8 bytes)   acknowledged
//   GetTime            3/1     -                                   answer sub-id 1 (NspTime)
//   SetDate            3/2     NspDateTime date fields (8 bytes)   acknowledged
//   GetDate            3/3     -                                   answer sub-id 3 (NspDate)
//   GetBatteryStatus   3/6     -                                   acknowledged (NspBatteryStatus)
//   AppStatus          given   -                                   acknowledged (NspAppStatus)
#pragma once

#include "Duraridev/Protocol/NspRecords.h"
#include "Tasks/NspTask.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <array>
#include <cstdint>

namespace Task::NSP
{

// The login block carries credentials: it never reaches the debug log or a traffic dump
// (only its length is logged), and the task wipes its copy when destroyed.
class Login : public NspCommandTask
{
  public:
    static constexpr std::size_t kLoginBlockSize = 16;
    static constexpr std::uint16_t kLoginPayloadSize = 8;

    // Copies 16 bytes from `login`.
    Login(const std::uint8_t* login, TaskDevice* device);
    ~Login() override;

    TaskResult runTask() override;
    const char* getName() const override { return "NSP::Login"; }
    void preparePacket(NspPacket& packet) override;

  private:
    std::array<std::uint8_t, kLoginBlockSize> mLogin{};
};

class Logout : public NspCommandTask
{
  public:
    explicit Logout(TaskDevice* device) : NspCommandTask(NSP_MSG_ID_LOGIN, NSP_MSG_SUBID_LOGOUT, device) {}
    const char* getName() const override { return "NSP::Logout"; }
};

class IsAlive : public NspTask
{
  public:
    explicit IsAlive(TaskDevice* device) : NspTask(NSP_MSG_ID_LOGIN, device) {}
    const char* getName() const override { return "NSP::IsAlive"; }
    void preparePacket(NspPacket& packet) override;
    // Only the ALIVE answer (sub-id 3) ends the task; others are refused.
    bool processResponsePacket(NspPacket& packet) override;
};

class SystemReset : public NspCommandTask
{
  public:
    explicit SystemReset(TaskDevice* device) : NspCommandTask(NSP_MSG_ID_SYSTEM, NSP_MSG_SUBID_RESET, device)
    {
    }
    const char* getName() const override { return "NSP::SystemReset"; }
};

class SystemUpdateMode : public NspCommandTask
{
  public:
    explicit SystemUpdateMode(TaskDevice* device)
        : NspCommandTask(NSP_MSG_ID_SYSTEM, NSP_MSG_SUBID_UPDATE_MODE, device)
    {
    }
    const char* getName() const override { return "NSP::SystemUpdateMode"; }
    // Sets the retry count and applies it at once.
    void setRetryCount(std::uint32_t count)
    {
        DeviceTask::setRetryCount(count);
        resetRetries();
    }
};

class SystemStartApp : public NspCommandTask
{
  public:
    explicit SystemStartApp(TaskDevice* device)
        : NspCommandTask(NSP_MSG_ID_SYSTEM, NSP_MSG_SUBID_START_APP, device)
    {
    }
    const char* getName() const override { return "NSP::SystemStartApp"; }
};

class PowerOff : public NspCommandTask
{
  public:
    explicit PowerOff(TaskDevice* device) : NspCommandTask(NSP_MSG_ID_SYSTEM, NSP_MSG_SUBID_POWEROFF, device)
    {
    }
    const char* getName() const override { return "NSP::PowerOff"; }
};

// Sends hour, minute and whole seconds (as milliseconds within the minute); fractions of a
// second are not sent.
class SetTime : public NspCommandTask
{
  public:
    SetTime(const boost::posix_time::time_duration& time, TaskDevice* device);
    const char* getName() const override { return "NSP::SetTime"; }
    void preparePacket(NspPacket& packet) override;

  private:
    boost::posix_time::time_duration mTime;
};

class GetTime : public NspCommandTask
{
  public:
    explicit GetTime(TaskDevice* device) : NspCommandTask(NSP_MSG_ID_SET, NSP_MSG_SUBID_GET_TIME, device) {}
    const char* getName() const override { return "NSP::GetTime"; }
    // A GET_TIME answer with a time of day the device cannot mean (hour above 23, minute above
    // 59, millisecond above 59999) or too short for the record ends the task with an error.
    bool processResponsePacket(NspPacket& packet) override;
    void getTime(boost::posix_time::time_duration& time) const { time = mTime; }

  private:
    boost::posix_time::time_duration mTime;
};

class SetDate : public NspCommandTask
{
  public:
    SetDate(const boost::gregorian::date& date, TaskDevice* device);
    const char* getName() const override { return "NSP::SetDate"; }
    void preparePacket(NspPacket& packet) override;

  private:
    boost::gregorian::date mDate;
};

class GetDate : public NspCommandTask
{
  public:
    explicit GetDate(TaskDevice* device) : NspCommandTask(NSP_MSG_ID_SET, NSP_MSG_SUBID_GET_DATE, device) {}
    const char* getName() const override { return "NSP::GetDate"; }
    // A GET_DATE answer that is not a calendar date (month 0 or above 12, day 0 or past the
    // month's end, a year the calendar cannot hold) or too short ends the task with an error.
    bool processResponsePacket(NspPacket& packet) override;
    void getDate(boost::gregorian::date& date) const { date = mDate; }

  private:
    boost::gregorian::date mDate;
};

class GetBatteryStatus : public NspCommandTask
{
  public:
    explicit GetBatteryStatus(TaskDevice* device)
        : NspCommandTask(NSP_MSG_ID_SET, NSP_MSG_SUBID_GET_BATTERY_STATUS, device)
    {
    }
    const char* getName() const override { return "NSP::GetBatteryStatus"; }
    bool processResponsePacket(NspPacket& packet) override;

    // Percent, capped at 100.
    std::uint8_t getChargeLevel() const;
    bool isFull() const { return (mBatteryStatus.flags & 0x01) != 0; }
    bool isCharging() const { return (mBatteryStatus.flags & 0x02) != 0; }
    std::uint16_t getChargeCycles() const { return mBatteryStatus.chargeCycles; }

  private:
    NspBatteryStatus mBatteryStatus;
};

class AppStatus : public NspCommandTask
{
  public:
    AppStatus(NspMsgId id, NspMsgSubId subId, TaskDevice* device) : NspCommandTask(id, subId, device) {}
    const char* getName() const override { return "NSP::AppStatus"; }
    bool processResponsePacket(NspPacket& packet) override;

    bool isOk() const { return mAppStatus.state == 0; }
    std::uint32_t errorCode() const { return mAppStatus.errorCode; }

  private:
    NspAppStatus mAppStatus;
};

} // namespace Task::NSP
