/*
 * Positions in the map are indices into mSteps, not step numbers. advanceDeviceStep calls
 * getDeviceStep and updateDevice while already holding the lock, which the recursive mutex
 * permits. Each step owns its task; a null task succeeds.
 */
#include "Device/DeviceRecovery.h"

#include "Common/debug.h"

DeviceRecoveryStep::DeviceRecoveryStep(int step, DeviceRecoveryTask* task, bool async)
    : mStep(step), mAsync(async), mTask(task)
{
}

bool DeviceRecoveryStep::runTask()
{
    return mTask ? mTask->run() : true;
}

void DeviceRecoveryList::addStep(int step, DeviceRecoveryTask* task, bool async)
{
    mSteps.push_back(std::make_unique<DeviceRecoveryStep>(step, task, async));
}

bool DeviceRecoveryList::getDeviceStep(const std::string& serial, int& index)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    const auto it = mPositions.find(serial);
    if (it == mPositions.end())
        return false;
    index = it->second;
    return true;
}

void DeviceRecoveryList::updateDevice(const std::string& serial, int& index)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mPositions[serial] = index;
}

void DeviceRecoveryList::clearDevice(const std::string& serial)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mPositions.erase(serial);
}

int DeviceRecoveryList::advanceDeviceStep(const std::string& serial, bool& goOn)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (mSteps.empty()) {
        goOn = false;
        return 0;
    }

    int index = 0;
    // A known device leaves its stored index only once that step is done. An asynchronous step
    // whose task still returns false holds it there, and at the last index the device stays, so
    // that step's task runs again. With three synchronous steps and a stored index 1, index 2 runs
    // next.
    if (getDeviceStep(serial, index)) {
        // An index stored by updateDevice from outside may lie beyond the list.
        if (index < 0 || static_cast<std::size_t>(index) >= mSteps.size())
            index = static_cast<int>(mSteps.size()) - 1;
        DeviceRecoveryStep& current = *mSteps[static_cast<std::size_t>(index)];
        if (current.isAsync() && !current.runTask()) {
            DBG_DEBUG("DeviceRecoveryList: step %d still running", current.getStep());
            goOn = true;
            return current.getStep();
        }
        if (static_cast<std::size_t>(index) + 1 < mSteps.size())
            ++index;
    }

    DeviceRecoveryStep& step = *mSteps[static_cast<std::size_t>(index)];
    const bool result = step.runTask();
    // An unknown device starts at index 0. An asynchronous step is recorded even when its first
    // call returns false, so later calls poll it above.
    goOn = step.isAsync() ? true : result;
    if (goOn)
        updateDevice(serial, index);
    DBG_DEBUG("DeviceRecoveryList: device at step %d (%s)", step.getStep(), goOn ? "going on" : "failed");
    return step.getStep();
}
