// NspEndDevice: the display capture, release, reverse and write; the write sends one packet per
// image row.
#include "Device/NspEndDevice.h"

#include "Tasks/NspTaskDisplay.h"

#include "Common/debug.h"

namespace
{

enum class DisplayOp { Capture, Release, Write, Reverse };

// DEVICE_RESULT_OK for an OK task, else DEVICE_RESULT_ERROR (the task result is only logged).
DeviceResult displayResult(Task::TaskResult result, DisplayOp op)
{
    if (result == Task::TASK_RESULT_OK)
        return DEVICE_RESULT_OK;
    const char* name = Task::DeviceTask::taskResultStr(result);
    switch (op) {
    case DisplayOp::Capture:
        DBG_DEBUG("Display capture failed with code: %d (%s)", result, name);
        break;
    case DisplayOp::Release:
        DBG_DEBUG("Display release failed with code: %d (%s)", result, name);
        break;
    case DisplayOp::Write:
        DBG_DEBUG("Display write failed with code: %d (%s)", result, name);
        break;
    case DisplayOp::Reverse:
        DBG_DEBUG("Display reverse failed with code: %d (%s)", result, name);
        break;
    }
    return DEVICE_RESULT_ERROR;
}

} // namespace

DeviceResult NspEndDevice::captureDisplay()
{
    Task::NSP::CaptureDisplay task(this);
    return displayResult(task.runTask(), DisplayOp::Capture);
}

DeviceResult NspEndDevice::releaseDisplay()
{
    Task::NSP::ReleaseDisplay task(this);
    return displayResult(task.runTask(), DisplayOp::Release);
}

DeviceResult NspEndDevice::setDisplay(int x, int y, int width, int height, const std::uint8_t* image)
{
    if (width <= 0 || height <= 0 || width > Task::NSP::WriteDisplay::kMaxWidth || !image) {
        return displayResult(Task::TASK_RESULT_ERROR, DisplayOp::Write);
    }
    // The task keeps its own copy of the image while it runs.
    Task::NSP::WriteDisplay task(image, x, y, width, height, this);
    return displayResult(task.runTask(), DisplayOp::Write);
}

DeviceResult NspEndDevice::reverseDisplay()
{
    Task::NSP::ReverseDisplay task(this);
    return displayResult(task.runTask(), DisplayOp::Reverse);
}
