// NspEndDevice: the display capture, release, reverse and write; the write runs one task per
// image row.
#include "Device/NspEndDevice.h"

#include "Tasks/NspTaskDisplay.h"

#include "Common/debug.h"

#include <vector>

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
    Task::NspCommandTask task(NSP_MSG_ID_DEBUG, NSP_MSG_SUBID_DISPLAY_CAPTURE_START, this);
    return displayResult(task.runTask(), DisplayOp::Capture);
}

DeviceResult NspEndDevice::releaseDisplay()
{
    Task::NspCommandTask task(NSP_MSG_ID_DEBUG, NSP_MSG_SUBID_DISPLAY_CAPTURE_STOP, this);
    return displayResult(task.runTask(), DisplayOp::Release);
}

DeviceResult NspEndDevice::setDisplay(int x, int y, int width, int height, const std::uint8_t* image)
{
    if (width <= 0 || height <= 0 || width > Task::NSP::WriteDisplayRow::kMaxWidth || !image) {
        return displayResult(Task::TASK_RESULT_ERROR, DisplayOp::Write);
    }
    // The task keeps its own copy of the image while it runs.
    const std::vector<std::uint8_t> copy(image, image + static_cast<std::size_t>(width) *
                                                            static_cast<std::size_t>(height));
    for (int row = 0; row < height; ++row) {
        Task::NSP::WriteDisplayRow task(copy.data() +
                                            static_cast<std::size_t>(row) * static_cast<std::size_t>(width),
                                        x, y + row, width, this);
        const auto result = task.runTask();
        if (result != Task::TASK_RESULT_OK)
            return displayResult(result, DisplayOp::Write);
    }
    return DEVICE_RESULT_OK;
}

DeviceResult NspEndDevice::reverseDisplay()
{
    Task::NspCommandTask task(NSP_MSG_ID_DEBUG, NSP_MSG_SUBID_DISPLAY_TOGGLE_REVERSE, this);
    return displayResult(task.runTask(), DisplayOp::Reverse);
}
