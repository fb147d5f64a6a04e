// The start operations: the job slot, the two recovery-check slots and the settings checks;
// and the progress thread that reports a steady percentage during long device operations.
#include "SyncService/SyncServiceImplementation.h"

#include "Common/debug.h"
#include "Device/EndDevice.h"

#include <algorithm>
#include <system_error>

namespace Vermila
{

namespace
{

// Runs a thread's body so that no exception leaves the thread; `owed` sends the client the
// callback the job owes when the body did not end normally.
void runGuarded(const char* name, const std::function<void()>& body, const std::function<void()>& owed)
{
    try {
        body();
        return;
    } catch (const std::exception& e) {
        DBG_ERROR("SyncServiceImplementation: %s ended by an exception: %s", name, e.what());
    } catch (...) {
        DBG_ERROR("SyncServiceImplementation: %s ended by an exception", name);
    }
    if (!owed)
        return;
    try {
        owed();
    } catch (...) {
        DBG_ERROR("SyncServiceImplementation: %s: the client callback threw", name);
    }
}

} // namespace

bool SyncServiceImplementation::startJob(const char* failureLine, std::function<void()> job)
{
    try {
        std::unique_lock<std::mutex> lock(mThreadSlotsMutex);
        if (mJobThread.joinable()) {
            // The slot holds a job's thread, running or ended: wait for it, free the slot and
            // start nothing.
            std::thread previous = std::move(mJobThread);
            lock.unlock();
            previous.join();
            return false;
        }
        mJobThread = std::thread(std::move(job));
        return true;
    } catch (const std::exception&) {
        DBG_OUT(LOG_LEVEL_ERROR, "%s", failureLine);
        return false;
    }
}

bool SyncServiceImplementation::startSyncDevice()
{
    return startJob("SyncServiceImplementation: Failed to start syncDevice thread.",
                    [this] { runGuarded("syncDevice", [this] { syncDevice(); }, {}); });
}

bool SyncServiceImplementation::startSyncPendingMoves()
{
    return startJob("SyncServiceImplementation: Failed to start syncPendingMoves thread.", [this] {
        runGuarded(
            "syncPendingMoves", [this] { syncPendingMoves(); },
            [this] {
                if (mpClient)
                    mpClient->pendingMoveSendingFinished(SyncResultFailed, 0);
            });
    });
}

bool SyncServiceImplementation::startUpdateFirmware(bool forced)
{
    return startJob("SyncServiceImplementation: Failed to start updateFirmware thread.", [this, forced] {
        runGuarded(
            "updateFirmware", [this, forced] { updateFirmware(forced); },
            [this] {
                if (mpClient)
                    mpClient->firmwareUpdateFinished(6);
            });
    });
}

bool SyncServiceImplementation::startDeviceRecoveryCheck()
{
    try {
        std::lock_guard<std::mutex> lock(mThreadSlotsMutex);
        std::thread& slot = mRecoveryThreads[0].joinable() ? mRecoveryThreads[1] : mRecoveryThreads[0];
        if (slot.joinable())
            return false;
        slot =
            std::thread([this] { runGuarded("deviceRecoveryCheck", [this] { deviceRecoveryCheck(); }, {}); });
        return true;
    } catch (const std::exception& e) {
        DBG_ERROR("SyncServiceImplementation: Failed to start deviceRecoveryCheck thread: %s", e.what());
        return false;
    }
}

void SyncServiceImplementation::reapSettingsChecks()
{
    std::erase_if(mEarlierSettingsChecks, [](std::future<void>& check) {
        return !check.valid() || check.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
}

void SyncServiceImplementation::startCheckSettingsChangedInServer(const std::string& serial,
                                                                  const std::string& user,
                                                                  const std::string& userKey)
{
    try {
        std::lock_guard<std::mutex> lock(mThreadSlotsMutex);
        reapSettingsChecks();
        // An earlier check that still runs is neither waited for nor stopped here; the
        // destructor waits for it.
        if (mSettingsCheck.valid())
            mEarlierSettingsChecks.push_back(std::move(mSettingsCheck));
        mSettingsCheck = std::async(std::launch::async, [this, serial, user, userKey] {
            runGuarded("checkSettingsChangedInServer",
                       [&] { checkSettingsChangedInServer(serial, user, userKey); }, {});
        });
    } catch (const std::exception& e) {
        DBG_ERROR("SyncServiceImplementation: Failed to start checkSettingsChangedInServer: %s", e.what());
    }
}

void SyncServiceImplementation::startProgressUpdate(float start, float range,
                                                    std::function<void(int)> callback, float duration)
{
    std::lock_guard<std::mutex> lock(mProgressMutex);
    if (mProgressRunning) {
        mProgressRunning = false;
        {
            std::lock_guard<std::mutex> wake(mProgressWaitMutex);
        }
        mProgressWake.notify_all();
        try {
            mProgressThread.join();
        } catch (const std::exception& e) {
            DBG_ERROR("SyncServiceImplementation::startProgressUpdate: Thread::join() threw exception %s",
                      e.what());
        }
    }
    // A thread whose span ended on its own is still held: never overwrite a joinable thread.
    if (mProgressThread.joinable())
        mProgressThread.join();

    mProgressStart = start;
    mProgressRange = range;
    mProgressDuration = duration;
    mProgressFraction = 0.0f;
    mProgressCallback = std::move(callback);
    mProgressRunning = true;

    if (duration < 0.1f) {
        if (std::shared_ptr<EndDevice> device = getCurrentDevice())
            device->resetProgress();
    }
    try {
        mProgressThread = std::thread(&SyncServiceImplementation::progressUpdateThread, this);
    } catch (const std::exception& e) {
        mProgressRunning = false;
        DBG_ERROR("SyncServiceImplementation::startProgressUpdate: %s", e.what());
    }
}

void SyncServiceImplementation::progressUpdateThread()
{
    // One report per interval; a timed span advances by interval / duration per report, so
    // the fraction reaches 1 after `duration` seconds.
    const double interval = std::chrono::duration<double>(mTiming.progressInterval).count();
    while (mProgressRunning) {
        if (std::shared_ptr<EndDevice> device = getCurrentDevice()) {
            double value;
            if (mProgressDuration > 0.0f) {
                mProgressFraction =
                    std::min(1.0f, mProgressFraction + static_cast<float>(interval / mProgressDuration));
                value = mProgressStart + static_cast<double>(mProgressFraction) * mProgressRange;
            } else {
                value = mProgressStart + static_cast<double>(device->getProgress()) * mProgressRange;
            }
            value = std::min(value, 1.0);
            // The span's ends are floats (0.65 + 0.30 is 0.94999...): a hundredth of a percent
            // keeps whole percentages whole.
            const int percent = static_cast<int>(value * 100.0 + 1e-4);
            if (mProgressCallback) {
                try {
                    mProgressCallback(percent);
                } catch (const std::exception& e) {
                    DBG_ERROR("SyncServiceImplementation: progress callback threw: %s", e.what());
                }
            }
        }
        std::unique_lock<std::mutex> wait(mProgressWaitMutex);
        mProgressWake.wait_for(wait, mTiming.progressInterval, [this] { return !mProgressRunning; });
    }
}

void SyncServiceImplementation::stopProgressUpdate()
{
    std::lock_guard<std::mutex> lock(mProgressMutex);
    mProgressRunning = false;
    {
        std::lock_guard<std::mutex> wake(mProgressWaitMutex);
    }
    mProgressWake.notify_all();
    try {
        mProgressThread.join();
    } catch (const std::exception& e) {
        DBG_ERROR("SyncServiceImplementation::stopProgressUpdate: Thread::join() threw exception %s",
                  e.what());
    }
}

} // namespace Vermila
