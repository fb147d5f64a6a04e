/*
 * Builds the requests and reads the answers of the one-request session commands. Each
 * preparePacket lets the NspCommandTask base set up the packet first, then sets the data size and
 * writes its record. Each processResponsePacket checks the sub-id, uses carries to make sure the
 * record fits, then stores the decoded values that the header's getters return and ends the task
 * through setTaskDone. An answer that is too short, or whose time or date is out of range, ends
 * the task with TASK_RESULT_ERROR instead of being skipped.
 */
#include "Tasks/NspTaskSession.h"

#include "Duraridev/Port/TrafficLog.h"

#include "Common/debug.h"

#include <algorithm>
#include <cstring>

namespace Task::NSP
{

namespace
{

// True when the answer carries at least `size` payload bytes; logs and fails the task if not.
bool carries(NspTask& task, const NspPacket& packet, std::uint32_t size)
{
    // The data size must lie between the record size and NSP_MAX_DATA_SIZE, so getData never reads
    // past the received bytes.
    if (packet.getDataSize() >= size && packet.getDataSize() <= NSP_MAX_DATA_SIZE)
        return true;
    DBG_ERROR("%s: answer of %u bytes is too short for its %u-byte record", task.getName(),
              static_cast<unsigned>(packet.getDataSize()), static_cast<unsigned>(size));
    // The task is failed here, so callers return true: the answer counts as handled, not refused.
    task.setTaskDone(TASK_RESULT_ERROR);
    return false;
}

} // namespace

Login::Login(const std::uint8_t* login, TaskDevice* device)
    : NspCommandTask(NSP_MSG_ID_LOGIN, NSP_MSG_SUBID_LOGIN, device)
{
    // A null pointer leaves the zero-filled block in place.
    if (login)
        std::memcpy(mLogin.data(), login, mLogin.size());
}

Login::~Login()
{
    // Credentials do not outlive the task in freed memory.
    volatile std::uint8_t* p = mLogin.data();
    // Writing through a volatile pointer keeps the compiler from dropping these stores as dead
    // just before the object goes away.
    for (std::size_t i = 0; i < mLogin.size(); ++i)
        p[i] = 0;
}

TaskResult Login::runTask()
{
    // Every transmission of this run happens on this thread: the ports' traffic dumps show the
    // byte count only.
    Duraridev::SensitiveTrafficScope secret;
    DBG_DEBUG("%s: sending the login block (%u bytes)", getName(), static_cast<unsigned>(kLoginPayloadSize));
    return NspCommandTask::runTask();
}

void Login::preparePacket(NspPacket& packet)
{
    NspCommandTask::preparePacket(packet);
    // Only the first kLoginPayloadSize (8) of the 16 stored bytes go out.
    packet.setDataSize(kLoginPayloadSize);
    std::memcpy(packet.data().data(), mLogin.data(), kLoginPayloadSize);
}

void IsAlive::preparePacket(NspPacket& packet)
{
    packet.setSubId(NSP_MSG_SUBID_IS_ALIVE);
}

bool IsAlive::processResponsePacket(NspPacket& packet)
{
    if (packet.getSubId() != NSP_MSG_SUBID_ALIVE)
        return false;
    setTaskDone(TASK_RESULT_OK);
    return true;
}

SetTime::SetTime(const boost::posix_time::time_duration& time, TaskDevice* device)
    : NspCommandTask(NSP_MSG_ID_SET, NSP_MSG_SUBID_SET_TIME, device), mTime(time)
{
}

void SetTime::preparePacket(NspPacket& packet)
{
    NspCommandTask::preparePacket(packet);
    packet.setDataSize(NspDateTime::kSize);
    NspDateTime t;
    t.hour = static_cast<std::uint8_t>(mTime.hours());
    t.minute = static_cast<std::uint8_t>(mTime.minutes());
    // seconds() is the seconds field only: 13:45:30.750 gives hour 13, minute 45 and millisecond
    // 30000, and the .750 is lost.
    t.millisecond = static_cast<std::uint16_t>(mTime.seconds() * 1000);
    packet.setData(t);
}

bool GetTime::processResponsePacket(NspPacket& packet)
{
    if (packet.getSubId() != NSP_MSG_SUBID_GET_TIME)
        return false;
    if (!carries(*this, packet, NspTime::kSize))
        return true;
    const NspTime t = packet.getData<NspTime>();
    // Checked before building the duration, so impossible values never reach mTime.
    if (t.hour > 23 || t.minute > 59 || t.millisecond > 59999) {
        DBG_ERROR("%s: the device reported the invalid time %u:%u +%u ms", getName(),
                  static_cast<unsigned>(t.hour), static_cast<unsigned>(t.minute),
                  static_cast<unsigned>(t.millisecond));
        setTaskDone(TASK_RESULT_ERROR);
        return true;
    }
    // Whole seconds only: a millisecond of 30999 becomes 30 seconds.
    mTime = boost::posix_time::time_duration(t.hour, t.minute, t.millisecond / 1000);
    setTaskDone(TASK_RESULT_OK);
    return true;
}

SetDate::SetDate(const boost::gregorian::date& date, TaskDevice* device)
    : NspCommandTask(NSP_MSG_ID_SET, NSP_MSG_SUBID_SET_DATE, device), mDate(date)
{
}

void SetDate::preparePacket(NspPacket& packet)
{
    NspCommandTask::preparePacket(packet);
    packet.setDataSize(NspDateTime::kSize);
    NspDateTime d;
    // A special date (such as not-a-date-time) sends the NspDateTime fields as
    // default-constructed.
    if (!mDate.is_special()) {
        d.year = static_cast<std::uint16_t>(mDate.year());
        d.month = static_cast<std::uint8_t>(mDate.month());
        d.day = static_cast<std::uint8_t>(mDate.day());
    }
    packet.setData(d);
}

bool GetDate::processResponsePacket(NspPacket& packet)
{
    if (packet.getSubId() != NSP_MSG_SUBID_GET_DATE)
        return false;
    if (!carries(*this, packet, NspDate::kSize))
        return true;
    const NspDate d = packet.getData<NspDate>();
    try {
        // The Boost date constructor throws when the year, month or day is out of range. That
        // exception is caught below.
        mDate = boost::gregorian::date(d.year, d.month, d.day);
    } catch (const std::exception& e) {
        DBG_ERROR("%s: the device reported the invalid date %u-%u-%u (%s)", getName(),
                  static_cast<unsigned>(d.year), static_cast<unsigned>(d.month), static_cast<unsigned>(d.day),
                  e.what());
        // Resets to not-a-date-time so getDate does not return an earlier value.
        mDate = boost::gregorian::date();
        setTaskDone(TASK_RESULT_ERROR);
        return true;
    }
    setTaskDone(TASK_RESULT_OK);
    return true;
}

bool GetBatteryStatus::processResponsePacket(NspPacket& packet)
{
    // Returns true, so answers with another sub-id or without ACK are consumed but leave the task
    // running.
    if (packet.getSubId() != mSubId || !packet.hasFlag(NSP_FLAG_ACK))
        return true;
    if (carries(*this, packet, NspBatteryStatus::kSize)) {
        mBatteryStatus = packet.getData<NspBatteryStatus>();
        setTaskDone(TASK_RESULT_OK);
    }
    return true;
}

std::uint8_t GetBatteryStatus::getChargeLevel() const
{
    // A raw level of 120 reads as 100.
    return std::min<std::uint8_t>(mBatteryStatus.chargeLevel, 100);
}

bool AppStatus::processResponsePacket(NspPacket& packet)
{
    if (packet.getSubId() != mSubId || !packet.hasFlag(NSP_FLAG_ACK))
        return true;
    // Same pattern as the battery answer: only an acknowledged answer that is long enough ends the
    // task.
    if (carries(*this, packet, NspAppStatus::kSize)) {
        mAppStatus = packet.getData<NspAppStatus>();
        setTaskDone(TASK_RESULT_OK);
    }
    return true;
}

} // namespace Task::NSP
