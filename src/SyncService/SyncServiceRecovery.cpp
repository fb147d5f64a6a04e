// Device recovery: diagnosis, the recovery ladder and the device reset.
#include "SyncService/SyncServiceImplementation.h"

#include "Common/debug.h"
#include "Device/EndDevice.h"
#include "Tasks/NspTaskSession.h"

namespace Vermila
{

SyncResultCode SyncServiceImplementation::deviceRecoveryCheck()
{
    // The recursive mutex is held for the whole check, so a diagnosis and the step advance it may
    // trigger do not interleave with another check on a different thread.
    std::lock_guard<std::recursive_mutex> lock(mRecoveryMutex);
    DBG_DEBUG("SyncServiceImplementation::deviceRecoveryCheck: Device diagnosis");
    const std::shared_ptr<EndDevice> device = getCurrentDevice();
    if (!device)
        return SyncResultNoDevice;

    const std::string serial = device->getSerialNumber();
    bool running = false;
    std::uint32_t errorCode = 0;
    const DeviceResult result = device->appStatus(running, errorCode);
    // Only a successful status read reporting that the application is not running starts recovery.
    // The measure's int result is then cast back to the result type.
    if (result == DEVICE_RESULT_OK && !running) {
        DBG_INFO(
            "SyncServiceImplementation::deviceRecoveryCheck: Device application not running, error code: %u",
            static_cast<unsigned>(errorCode));
        return static_cast<SyncResultCode>(deviceRecoveryMeasure(serial));
    }
    // A device that cannot report its status is handled like a healthy one and falls through to
    // clear its recovery state.
    if (result == DEVICE_RESULT_NOT_IMPLEMENTED || result == DEVICE_RESULT_NOT_SUPPORTED)
        DBG_DEBUG(
            "SyncServiceImplementation::deviceRecoveryCheck: Device doesn't return application status.");
    else if (result != DEVICE_RESULT_OK) {
        DBG_ERROR("SyncServiceImplementation::deviceRecoveryCheck: Status detection failed: %s",
                  EndDevice::getResultStr(result));
        return SyncResultFailed;
    }
    DBG_DEBUG("SyncServiceImplementation::deviceRecoveryCheck: Device OK");
    // A healthy check clears the recorded recovery progress for this serial.
    mRecoveryList.clearDevice(serial);
    return SyncResultOk;
}

int SyncServiceImplementation::deviceRecoveryMeasure(const std::string& serial)
{
    bool goOn = false;
    // advanceDeviceStep returns the serial's next step and sets goOn when that step should be
    // carried out. In that case the client is told the step and the call counts as success.
    const RecoverySteps step = static_cast<RecoverySteps>(mRecoveryList.advanceDeviceStep(serial, goOn));
    if (goOn) {
        DBG_DEBUG("SyncServiceImplementation::deviceRecoveryMeasure: notify step %s",
                  recoveryStepToStr(step).c_str());
        if (mpClient)
            mpClient->deviceRecoveryStep(serial, step);
        return SyncResultOk;
    }
    // Without goOn, a non-zero step is logged as a failed recovery task. Step 0 is logged as no
    // valid step.
    if (step != 0) {
        DBG_ERROR("SyncServiceImplementation::deviceRecoveryMeasure: Recovery task failed for step: %s",
                  recoveryStepToStr(step).c_str());
        return SyncResultFailed;
    }
    DBG_ERROR("SyncServiceImplementation::deviceRecoveryMeasure: Invalid recovery step(s).");
    return SyncResultFailed;
}

SyncResultCode SyncServiceImplementation::resetCurrentDevice()
{
    DBG_INFO("SyncServiceImplementation::resetCurrentDevice");
    if (onWorkerThread()) {
        // The worker is the thread that would bring the device back.
        DBG_ERROR("SyncServiceImplementation::resetCurrentDevice: refused on the worker thread");
        // The refusal comes before the device is looked up, so it holds even when no device is
        // connected.
        return SyncResultFailed;
    }
    const std::shared_ptr<EndDevice> device = getCurrentDevice();
    if (!device)
        return SyncResultNoDevice;
    // The reset must succeed before the wait starts; the wait's bool then decides the result.
    if (!resetForRestart(device))
        return SyncResultFailed;
    return waitForDeviceRestart() ? SyncResultOk : SyncResultFailed;
}

void SyncServiceImplementation::cancelRestartWait()
{
    // Both fields are cleared under the boot mutex, so a reader holding it sees them change
    // together.
    std::lock_guard<std::mutex> lock(mBootMutex);
    mRestartSerial.clear();
    mWaitingForRestart = false;
}

bool SyncServiceImplementation::restartDevice()
{
    const std::shared_ptr<EndDevice> device = getCurrentDevice();
    if (!device)
        return false;
    // The task gets a raw pointer to the device. The local shared_ptr keeps the device alive
    // through runTask, even though the current device is cleared first.
    Task::NSP::SystemReset reset(device.get());
    // The current device is dropped before the reset runs, so a failed reset still leaves no
    // current device.
    clearCurrentDevice();
    return reset.runTask() == Task::TASK_RESULT_OK;
}

} // namespace Vermila
