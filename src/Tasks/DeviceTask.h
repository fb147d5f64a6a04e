// The base of every device command task, and the guard that brackets one run.
//
// A task is one protocol command or one chunked transfer. Its creator builds it with the device
// it talks to, sets options (time-out, retries, progress callback), calls runTask() on its own
// thread and reads the answer through the task's getters when the result is TASK_RESULT_OK.
// Tasks never throw for device, port or protocol failures: every outcome is a TaskResult. Only
// a missing device (or protocol host) is reported by the throwing assertion form.
//
// Time-outs are in milliseconds. mTimeout starts at 0, which counts as expired at once, so a
// run loop's first pass sends its first request. Retries: a loop calls tooManyRetries() before
// every transmission of a request (the first included) and resetRetries() after every accepted
// answer; the default count of 5 therefore allows four transmissions of one request.
//
// Threading: a task runs entirely on the thread that calls runTask(); nothing is locked. The
// progress callback runs on that thread, inside runTask().
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

class Timer;

namespace Task
{

class TaskDevice;

enum TaskResult : int {
    TASK_RESULT_OK = 0,
    // The device reported a failure, or the host reported an error.
    TASK_RESULT_ERROR = -1,
    // No usable answer before the retries ran out.
    TASK_RESULT_ERROR_TIMEOUT = -2,
    // No protocol layer to send through (the host has let go of its port).
    TASK_RESULT_PORT_DISCONNECTED = -3,
    // The protocol layer refused to send.
    TASK_RESULT_PROTOCOL_ERROR = -4,
    // Initial value: the task has not finished.
    TASK_RESULT_NOT_DONE = -5,
    TASK_RESULT_NOT_SUPPORTED = -6,
    // The host's port was lost while the task waited for an answer. A lost port is a lost
    // device: the device layer reports both this and TASK_RESULT_PORT_DISCONNECTED as
    // DEVICE_RESULT_DEVICE_LOST.
    TASK_RESULT_PORT_ERROR = -7,
    // The task class has no run loop.
    TASK_RESULT_NOT_IMPLEMENTED = -8,
};

class DeviceTask;

// (user pointer, reporting task, fraction 0.0 .. 1.0)
typedef void (*ProgressCallback)(void* userData, DeviceTask* task, float fraction);

class DeviceTask
{
  public:
    explicit DeviceTask(TaskDevice* device);
    DeviceTask(const DeviceTask&) = delete;
    DeviceTask& operator=(const DeviceTask&) = delete;
    virtual ~DeviceTask();

    // Called only through TaskScope. startTask throws AssertException when there is no device.
    virtual void startTask();
    virtual void endTask();
    // Runs the whole exchange on the calling thread; the base has no loop.
    virtual TaskResult runTask();
    virtual const char* getName() const { return "DeviceTask"; }

    void setEndDevice(TaskDevice* device) { mpDevice = device; }
    TaskDevice* getEndDevice() const { return mpDevice; }

    // "TASK_RESULT_OK" .. "TASK_RESULT_NOT_IMPLEMENTED"; "UNKNOWN" for other values.
    static const char* taskResultStr(TaskResult result);

    TaskResult taskResult() const { return mTaskResult; }
    bool taskDone() const { return mTaskDone; }
    // Ends the task; an OK result also reports progress 1.0.
    void setTaskDone(TaskResult result);
    void updateProgress(float fraction);
    void setProgressCallback(ProgressCallback callback, void* userData);

    void setTimeout(std::uint32_t milliseconds) { mTimeout = milliseconds; }
    std::uint32_t getTimeout() const { return mTimeout; }
    void resetTimeout();
    // Milliseconds since the last resetTimeout().
    std::uint32_t getTimeoutTimer() const;
    // mTimeout - getTimeoutTimer(), in u32: wraps once the time-out has passed.
    std::uint32_t getTimeoutRemaining() const;
    bool timeoutExpired() const;

    // Sets the count only; call resetRetries() to apply it to the current request.
    void setRetryCount(std::uint32_t count) { mRetryCount = count; }
    void resetRetries() { mRetriesRemaining = mRetryCount; }
    bool isFirstTry() const { return mRetriesRemaining == mRetryCount; }
    std::uint32_t getRetriesRemaining() const { return mRetriesRemaining; }
    // Uses up one try; true when none was left (the value before was 1, or 0).
    bool tooManyRetries();

    // NSP_ERROR_FLAG_RETRY handling (NSP tasks): the time-out after a retry-flagged answer,
    // and the most retry-flagged answers accepted before the task times out.
    void setRetryFlagWaitTime(std::uint32_t milliseconds) { mRetryFlagWaitTime = milliseconds; }
    void setRetryFlagMaxCount(std::uint32_t count) { mRetryFlagMaxCount = count; }

  protected:
    std::uint32_t mTimeout = 0;
    std::uint32_t mRetryFlagCount = 0;
    std::optional<std::uint32_t> mRetryFlagMaxCount;
    std::optional<std::uint32_t> mRetryFlagWaitTime;
    bool mTaskDone = false;
    TaskResult mTaskResult = TASK_RESULT_NOT_DONE;
    std::shared_ptr<Timer> mTimeoutTimer;
    std::uint32_t mRetryCount = 5;
    std::uint32_t mRetriesRemaining = 5;
    TaskDevice* mpDevice;
    ProgressCallback mProgressCallback = nullptr;
    void* mpProgressUserData = nullptr;
};

// Brackets one run: logs "starting" and calls startTask() on construction; logs "returning"
// and calls endTask() on destruction (also when the run loop leaves by an exception).
class TaskScope
{
  public:
    explicit TaskScope(DeviceTask* task);
    ~TaskScope();
    TaskScope(const TaskScope&) = delete;
    TaskScope& operator=(const TaskScope&) = delete;

  private:
    DeviceTask* mpTask;
};

} // namespace Task
