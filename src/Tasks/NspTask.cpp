#include "Tasks/NspTask.h"

#include "Duraridev/Protocol/NspHost.h"
#include "Duraridev/Protocol/NspProtocol.h"
#include "Tasks/TaskDevice.h"
#include "Tasks/TaskSettings.h"

#include "Common/Exceptions.h"
#include "Common/debug.h"

#include <atomic>

namespace Task
{

namespace
{

std::atomic<RetryNotice> s_retryNotice{nullptr};

} // namespace

void setRetryNotice(RetryNotice notice)
{
    s_retryNotice = notice;
}

NspTask::NspTask(NspMsgId id, TaskDevice* device) : DeviceTask(device), mId(id) {}

void NspTask::startTask()
{
    DeviceTask::startTask();
    mpHost = nspHostOf(mpDevice);
    VERMILA_ASSERT_THROW(mpHost);
    // A new run starts afresh: no answer of an earlier run is expected, the first request goes
    // out at once with its full number of tries.
    mExpectedPacketNumber.reset();
    mRetryFlagsThisRun = 0;
    mRetryRequested = false;
    mTimeout = 0;
    resetRetries();
    mpHost->addHandler(mId, &NspTask::processPacketCB, this);
}

void NspTask::endTask()
{
    if (mpHost)
        mpHost->removeHandler(mId);
    DeviceTask::endTask();
}

void NspTask::preparePacket(NspPacket&) {}

bool NspTask::poll()
{
    // Wait no longer than what is left of the current time-out, so a loop that receives
    // answers it does not accept still repeats its request on time.
    const std::uint32_t wait = timeoutExpired() ? 0 : std::min(mTimeout, getTimeoutRemaining());
    const int r = mpHost->poll(wait);
    // An answer this poll delivered may have ended the task. A loss that the same poll reports
    // (the port went while the answer waited in the queue, as it does when a device answers a
    // restart command and leaves) does not undo that result.
    if (taskDone())
        return false;
    switch (r) {
    case -4:
        setTaskDone(TASK_RESULT_NOT_SUPPORTED);
        return false;
    case -3:
        setTaskDone(TASK_RESULT_PORT_ERROR);
        return false;
    case -2:
    case -1:
        setTaskDone(TASK_RESULT_ERROR);
        return false;
    default:
        return true;
    }
}

bool NspTask::transmitPacket(NspPacket& packet, bool newPacketNumber)
{
    std::shared_ptr<Duraridev::NspProtocol> nsp = mpHost ? mpHost->getProtocol() : nullptr;
    if (!nsp) {
        setTaskDone(TASK_RESULT_PORT_DISCONNECTED);
        return false;
    }
    if (nsp->transmitPacket(&packet, newPacketNumber) != 0) {
        setTaskDone(TASK_RESULT_PROTOCOL_ERROR);
        return false;
    }
    // Each new request is the one whose answer comes next. Taking its number (rather than
    // counting on from the previous answer) keeps the match right when tasks on other
    // threads draw numbers from the same layer in between.
    if (newPacketNumber || !mExpectedPacketNumber)
        mExpectedPacketNumber = packet.header().PacketNumber;
    DBG_TRACE("NspTask::transmitPacket: Sent packet %u", static_cast<unsigned>(packet.header().PacketNumber));
    return true;
}

bool NspTask::processPacketCB(void* userData, NspPacket& packet, std::shared_ptr<Duraridev::NspHost> pHost)
{
    auto* pTask = static_cast<NspTask*>(userData);
    VERMILA_ASSERT(pHost == pTask->getHost());
    return pTask->processPacket(packet);
}

void NspTask::resetReceive()
{
    if (!mpHost)
        return;
    if (std::shared_ptr<Duraridev::NspProtocol> nsp = mpHost->getProtocol())
        nsp->resetReceive();
}

bool NspTask::processPacket(NspPacket& rPacket)
{
    VERMILA_ASSERT(rPacket.getId() == mId);
    const std::uint16_t number = rPacket.header().PacketNumber;
    if (!mExpectedPacketNumber) {
        DBG_DEBUG("NspTask::processPacket: Unsolicit response with number %u.",
                  static_cast<unsigned>(number));
        return true;
    }
    if (number != *mExpectedPacketNumber) {
        DBG_DEBUG("NspTask::processPacket: Ignore packet %u, expecting %u.", static_cast<unsigned>(number),
                  static_cast<unsigned>(*mExpectedPacketNumber));
        return true;
    }
    DBG_TRACE("NspTask::processPacket: Received packet %u as expected", static_cast<unsigned>(number));
    const std::uint16_t old = *mExpectedPacketNumber;
    mExpectedPacketNumber = static_cast<std::uint16_t>(old + 1);

    if (rPacket.hasErrorFlag(NSP_ERROR_FLAG_NOT_SUPPORTED)) {
        setTaskDone(TASK_RESULT_NOT_SUPPORTED);
    } else if (rPacket.hasErrorFlag(NSP_ERROR_FLAG_FAILED)) {
        setTaskDone(TASK_RESULT_ERROR);
    } else if (rPacket.hasErrorFlag(NSP_ERROR_FLAG_RETRY)) {
        mRetryRequested = true;
        // A device may hold a task busy for minutes this way; say so in the log now and then.
        const std::uint32_t seen = mRetryFlagCount + mRetryFlagsThisRun;
        if (seen % 10 == 0) {
            DBG_INFO("%s: the device asks to retry (%u times so far)", getName(),
                     static_cast<unsigned>(seen + 1));
            if (const RetryNotice notice = s_retryNotice.load(); notice && seen > 0)
                notice(getName(), seen + 1);
        }
        if (mRetryFlagMaxCount) {
            ++mRetryFlagCount;
            if (*mRetryFlagMaxCount < mRetryFlagCount) {
                DBG_DEBUG("NspTask::processPacket: Max number of NSP_ERROR_FLAG_RETRY seen, timeouting.");
                setTaskDone(TASK_RESULT_ERROR_TIMEOUT);
            }
        } else if (++mRetryFlagsThisRun > kRetryFlagCeiling) {
            DBG_DEBUG("NspTask::processPacket: Max number of NSP_ERROR_FLAG_RETRY seen, timeouting.");
            setTaskDone(TASK_RESULT_ERROR_TIMEOUT);
        } else {
            resetRetries();
        }
        if (mRetryFlagWaitTime) {
            DBG_DEBUG("NspTask::processPacket: Retry after %u ms.",
                      static_cast<unsigned>(*mRetryFlagWaitTime));
            setTimeout(*mRetryFlagWaitTime);
            resetTimeout();
        } else {
            DBG_DEBUG("NspTask::processPacket: Retry after %u ms.",
                      static_cast<unsigned>(getTimeoutRemaining()));
        }
    } else if (!processResponsePacket(rPacket)) {
        mExpectedPacketNumber = old;
        return false;
    }
    return true;
}

TaskResult NspTask::runTask()
{
    TaskScope scope(this);
    NspPacket packet;
    while (!taskDone()) {
        if (!poll() || taskDone())
            break;
        if (!timeoutExpired())
            continue;
        const bool firstTry = isFirstTry() || mRetryRequested;
        mRetryRequested = false;
        if (firstTry) {
            setTimeout(defaultTimeout());
            packet = NspPacket();
            preparePacket(packet);
            packet.header().Id = mId;
        } else {
            DBG_DEBUG("NspTask::runTask: timeout of %s, %u retries remaining", getName(),
                      static_cast<unsigned>(getRetriesRemaining()));
        }
        if (tooManyRetries()) {
            setTaskDone(TASK_RESULT_ERROR_TIMEOUT);
            break;
        }
        transmitPacket(packet, firstTry);
        resetTimeout();
    }
    return taskResult();
}

NspCommandTask::NspCommandTask(NspMsgId id, NspMsgSubId subId, TaskDevice* device)
    : NspTask(id, device), mSubId(subId)
{
}

void NspCommandTask::preparePacket(NspPacket& packet)
{
    packet.setSubId(mSubId);
    packet.setFlag(NSP_FLAG_REQUIRE_ACK);
}

bool NspCommandTask::processResponsePacket(NspPacket& packet)
{
    if (packet.getSubId() == mSubId && packet.hasFlag(NSP_FLAG_ACK))
        setTaskDone(TASK_RESULT_OK);
    return true;
}

} // namespace Task
