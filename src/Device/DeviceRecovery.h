// The escalating recovery measures for a device that keeps failing, and where each device
// (by serial number) has got to in them.
//
// The sync engine registers its steps once at set-up (addStep, no lock), then calls
// advanceDeviceStep whenever a device needs a measure and clearDevice once the device is well
// again. Each call moves a device on by at most one step and runs that step's action. An
// asynchronous step (a firmware update) keeps the device on it until its action reports
// completion; the last step is never passed.
//
// Threading: getDeviceStep, updateDevice, clearDevice and advanceDeviceStep lock the list's
// recursive mutex; advanceDeviceStep holds it while the actions run, so an action must not
// wait for another thread that uses the same list.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// One recovery action. The base does nothing and succeeds.
class DeviceRecoveryTask
{
  public:
    virtual ~DeviceRecoveryTask() = default;
    // True when the action succeeded or, for an asynchronous action, has completed.
    virtual bool run() { return true; }
};

class DeviceRecoveryStep
{
  public:
    // Takes ownership of task (may be null: the step then always succeeds).
    DeviceRecoveryStep(int step, DeviceRecoveryTask* task, bool async);
    DeviceRecoveryStep(const DeviceRecoveryStep&) = delete;
    DeviceRecoveryStep& operator=(const DeviceRecoveryStep&) = delete;

    bool runTask();
    bool isAsync() const { return mAsync; }
    int getStep() const { return mStep; }

  private:
    int mStep;
    bool mAsync;
    std::unique_ptr<DeviceRecoveryTask> mTask;
};

class DeviceRecoveryList
{
  public:
    DeviceRecoveryList() = default;
    DeviceRecoveryList(const DeviceRecoveryList&) = delete;
    DeviceRecoveryList& operator=(const DeviceRecoveryList&) = delete;

    // Set-up only, before the list is used: appends a step and takes ownership of task.
    void addStep(int step, DeviceRecoveryTask* task, bool async);
    // True and the device's step index when the device is known; index unchanged otherwise.
    bool getDeviceStep(const std::string& serial, int& index);
    void updateDevice(const std::string& serial, int& index);
    // Forgets the device: its next recovery starts at the first step.
    void clearDevice(const std::string& serial);
    // Moves the device on by at most one step and runs that step's action; returns the step
    // number of the device's current step (0 when the list has no steps). goOn is false only
    // when a synchronous action failed (or the list is empty); the device then stays where it
    // was, and an unknown device stays unknown.
    int advanceDeviceStep(const std::string& serial, bool& goOn);

  private:
    std::vector<std::unique_ptr<DeviceRecoveryStep>> mSteps;
    std::map<std::string, int> mPositions;
    std::recursive_mutex mMutex;
};
