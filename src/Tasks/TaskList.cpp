/*
 * Runs an ordered list of owned tasks against one device. runTasks() feeds each task the device
 * and a progress trampoline and stops at the first failure. serializeTasks() temporarily swaps in
 * the serialization stack's device, runs the same loop and hands out the captured bytes.
 */
#include "Tasks/TaskList.h"

#include "Tasks/SerializeDevice.h"

#include "Common/Exceptions.h"
#include "Common/debug.h"

#include <cstring>
#include <memory>

namespace Task
{

TaskList::TaskList(TaskDevice* device) : mpDevice(device) {}

TaskList::~TaskList()
{
    // The list owns its tasks, added as raw pointers, and deletes them here.
    for (DeviceTask* task : mTasks)
        delete task;
}

void TaskList::addTask(DeviceTask* task)
{
    VERMILA_ASSERT(!mbTaskListRunning);
    mTasks.push_back(task);
}

void TaskList::setProgressCallback(ProgressCallback callback, void* userData)
{
    mProgressCallback = callback;
    mpProgressUserData = userData;
}

TaskResult TaskList::runTasks()
{
    VERMILA_ASSERT_THROW(mpDevice);
    TaskResult result = TASK_RESULT_OK;
    mpCurrentTask = nullptr;
    mCurrentTaskIndex = 0;
    // The running flag is cleared on a normal return and when an exception passes through.
    mbTaskListRunning = true;
    try {
        for (DeviceTask* task : mTasks) {
            task->setEndDevice(mpDevice);
            task->setProgressCallback(&TaskList::taskProgressCB, this);
            mpCurrentTask = task;
            result = task->runTask();
            // On failure, mpCurrentTask and mCurrentTaskIndex stay on the failed task.
            if (result != TASK_RESULT_OK)
                break;
            mpCurrentTask = nullptr;
            ++mCurrentTaskIndex;
        }
    } catch (...) {
        mbTaskListRunning = false;
        throw;
    }
    mbTaskListRunning = false;
    return result;
}

bool TaskList::serializeTasks(void** data, std::uint32_t* size)
{
    *data = nullptr;
    *size = 0;
    TaskDevice* kept = mpDevice;
    std::unique_ptr<SerializationStack> stack = SerializationStack::create();
    if (!stack) {
        DBG_ERROR("TaskList::serializeTasks: cannot build the serialization stack");
        return false;
    }
    mpDevice = stack->getDevice();
    TaskResult result = TASK_RESULT_ERROR;
    try {
        // A std::exception from a task is logged and leaves result as an error, so the bytes
        // captured so far are still handed out.
        result = runTasks();
    } catch (const std::exception& e) {
        DBG_ERROR("TaskList::serializeTasks: %s", e.what());
    }
    // The buffer is copied before release() tears the port down, and mpDevice is restored first,
    // so the list's own device is back in place.
    stack->getPort()->getBuffer(data, size);
    mpDevice = kept;
    stack->release();
    if (result != TASK_RESULT_OK) {
        DBG_ERROR("TaskList::serializeTasks: serializing stopped with %d (%s) after %u bytes",
                  static_cast<int>(result), DeviceTask::taskResultStr(result), static_cast<unsigned>(*size));
        return false;
    }
    return true;
}

void TaskList::updateTaskProgress(DeviceTask* pTask, float fraction)
{
    VERMILA_ASSERT(pTask == mpCurrentTask);
    if (!mProgressCallback || mTasks.empty())
        return;
    // Each task gets an equal share. With 4 tasks, index 2 and fraction 0.5, the figure is 0.25*2
    // + 0.25*0.5 = 0.625.
    const float share = 1.0f / static_cast<float>(mTasks.size());
    mProgressCallback(mpProgressUserData, pTask,
                      share * static_cast<float>(mCurrentTaskIndex) + share * fraction);
}

void TaskList::taskProgressCB(void* list, DeviceTask* task, float fraction)
{
    auto* This = static_cast<TaskList*>(list);
    VERMILA_ASSERT(This);
    if (This)
        This->updateTaskProgress(task, fraction);
}

} // namespace Task
