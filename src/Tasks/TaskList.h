// An ordered list of owned tasks run one after another against one device, and the byte
// stream those tasks would put on the wire.
//
// runTasks() runs the tasks in order on the calling thread and stops at the first failure,
// with one progress figure for the whole list. serializeTasks() runs the same tasks against a
// serialization device whose port keeps every byte sent (over the USB framing, connection id 9)
// and acknowledges every request that asks for it, so that the stream is exactly what the tasks
// would send to a real device. Tasks that expect data in their answers (reads, queries) are
// not meant for serialization. The serialization device comes from the factory the device
// layer installs (Task::setSerializeDeviceFactory); without one, serializeTasks() fails.
#pragma once

#include "Tasks/DeviceTask.h"

#include <cstdint>
#include <vector>

namespace Task
{

class TaskList
{
  public:
    // The device may be null for a list that is only serialized.
    explicit TaskList(TaskDevice* device);
    ~TaskList();
    TaskList(const TaskList&) = delete;
    TaskList& operator=(const TaskList&) = delete;

    // The list owns the task from now on.
    void addTask(DeviceTask* task);
    void setProgressCallback(ProgressCallback callback, void* userData);
    // Throws AssertException without a device.
    TaskResult runTasks();
    // Hands out the captured stream in a new array (`*data`, freed by the caller with
    // delete[]) of `*size` bytes. True when every task finished; false when one failed (the
    // bytes captured up to the failure are handed out all the same) or the serialization
    // stack could not be built (also when no serialization device factory is installed).
    bool serializeTasks(void** data, std::uint32_t* size);

    void updateTaskProgress(DeviceTask* task, float fraction);
    static void taskProgressCB(void* list, DeviceTask* task, float fraction);

    std::size_t size() const { return mTasks.size(); }

  private:
    ProgressCallback mProgressCallback = nullptr;
    void* mpProgressUserData = nullptr;
    DeviceTask* mpCurrentTask = nullptr;
    int mCurrentTaskIndex = 0;
    std::vector<DeviceTask*> mTasks;
    bool mbTaskListRunning = false;
    TaskDevice* mpDevice;
};

} // namespace Task
