#include "Duraridev/Port/BLE/BleHandles.h"

#include <atomic>
#include <climits>

namespace Duraridev
{

HandleGenerator& HandleGenerator::sharedInstance()
{
    // Never destroyed: the managers hand out handles until the process ends.
    static HandleGenerator* instance = new HandleGenerator;
    return *instance;
}

int HandleGenerator::generate()
{
    std::lock_guard<std::mutex> lock(mMutex);
    // A value set from outside that is not a handle starts the count again.
    const int result = mNextHandle < 1 ? 1 : mNextHandle;
    // Tested before adding: the addition past the largest int would overflow.
    mNextHandle = result == INT_MAX ? 1 : result + 1;
    return result;
}

namespace
{
std::atomic<BleDeviceEventHandler> gFound{nullptr};
std::atomic<BleDeviceEventHandler> gLost{nullptr};
} // namespace

void setBleDeviceEventHandlers(BleDeviceEventHandler found, BleDeviceEventHandler lost)
{
    gFound = found;
    gLost = lost;
}

void bleDeviceFound()
{
    if (auto fn = gFound.load())
        fn();
}

void bleDeviceLost()
{
    if (auto fn = gLost.load())
        fn();
}

} // namespace Duraridev
