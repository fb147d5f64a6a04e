/*
 * Keeps the task base's bookkeeping: the start and end of a run, result names, progress reports,
 * time-out arithmetic on the task's Timer, and retry counting. TaskScope calls startTask when it
 * is built and endTask when it is destroyed, so a run loop that opens one starts with a cleared
 * result and logs a failure on its way out. Time-outs compare the timer's elapsed seconds with
 * mTimeout in milliseconds.
 */
#include "Tasks/DeviceTask.h"

#include "Common/Exceptions.h"
#include "Common/Timer.h"
#include "Common/debug.h"

namespace Task
{

DeviceTask::DeviceTask(TaskDevice* device) : mTimeoutTimer(std::make_shared<Timer>()), mpDevice(device) {}

DeviceTask::~DeviceTask() = default;

void DeviceTask::startTask()
{
    VERMILA_ASSERT_THROW(mpDevice);
    mTaskDone = false;
    mTaskResult = TASK_RESULT_NOT_DONE;
    // Reports progress 0 through the callback before the run loop begins.
    updateProgress(0.0f);
}

void DeviceTask::endTask()
{
    if (mTaskResult != TASK_RESULT_OK)
        DBG_DEBUG("Task '%s' failed with code: %d (%s)", getName(), static_cast<int>(mTaskResult),
                  taskResultStr(mTaskResult));
}

TaskResult DeviceTask::runTask()
{
    return TASK_RESULT_NOT_IMPLEMENTED;
}

const char* DeviceTask::taskResultStr(TaskResult result)
{
    switch (result) {
    case TASK_RESULT_OK:
        return "TASK_RESULT_OK";
    case TASK_RESULT_ERROR:
        return "TASK_RESULT_ERROR";
    case TASK_RESULT_ERROR_TIMEOUT:
        return "TASK_RESULT_ERROR_TIMEOUT";
    case TASK_RESULT_PORT_DISCONNECTED:
        return "TASK_RESULT_PORT_DISCONNECTED";
    case TASK_RESULT_PROTOCOL_ERROR:
        return "TASK_RESULT_PROTOCOL_ERROR";
    case TASK_RESULT_NOT_DONE:
        return "TASK_RESULT_NOT_DONE";
    case TASK_RESULT_NOT_SUPPORTED:
        return "TASK_RESULT_NOT_SUPPORTED";
    case TASK_RESULT_PORT_ERROR:
        return "TASK_RESULT_PORT_ERROR";
    case TASK_RESULT_NOT_IMPLEMENTED:
        return "TASK_RESULT_NOT_IMPLEMENTED";
    }
    return "UNKNOWN";
}

void DeviceTask::setTaskDone(TaskResult result)
{
    mTaskDone = true;
    mTaskResult = result;
    if (result == TASK_RESULT_OK)
        updateProgress(1.0f);
}

void DeviceTask::updateProgress(float fraction)
{
    if (mProgressCallback)
        mProgressCallback(mpProgressUserData, this, fraction);
}

void DeviceTask::setProgressCallback(ProgressCallback callback, void* userData)
{
    mProgressCallback = callback;
    mpProgressUserData = userData;
}

void DeviceTask::resetTimeout()
{
    mTimeoutTimer->restart();
}

std::uint32_t DeviceTask::getTimeoutTimer() const
{
    // Elapsed seconds are turned into whole milliseconds, truncated.
    return static_cast<std::uint32_t>(mTimeoutTimer->elapsed() * 1000.0);
}

std::uint32_t DeviceTask::getTimeoutRemaining() const
{
    // After expiry this wraps: a time-out of 2000 at 2500 elapsed gives 4294966796.
    return mTimeout - getTimeoutTimer();
}

bool DeviceTask::timeoutExpired() const
{
    // With mTimeout at 0, this is true at once.
    return mTimeoutTimer->elapsed() >= mTimeout / 1000.0;
}

bool DeviceTask::tooManyRetries()
{
    // A count of 0 has no try at all; never wrap below it.
    if (mRetriesRemaining == 0)
        return true;
    // With a count of 1, the first call already returns true, so no request is sent.
    return mRetriesRemaining-- == 1;
}

TaskScope::TaskScope(DeviceTask* task) : mpTask(task)
{
    DBG_TRACE("Task '%s' starting", mpTask->getName());
    mpTask->startTask();
}

TaskScope::~TaskScope()
{
    // Exceptions from logging or endTask are swallowed so that the destructor cannot throw while
    // the run loop unwinds.
    try {
        DBG_TRACE("Task '%s' returning with status %d (%s)", mpTask->getName(),
                  static_cast<int>(mpTask->taskResult()), DeviceTask::taskResultStr(mpTask->taskResult()));
        mpTask->endTask();
    } catch (...) {
    }
}

} // namespace Task
