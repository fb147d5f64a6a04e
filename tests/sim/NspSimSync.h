// What the sync engine's device jobs need of the simulated watch beyond its commands: a device
// that restarts, and read-outs of the firmware upload and the external-flash reads it received.
//
// Restarts: a real watch answers the reset (2/0) or the switch into its boot loader (2/2), drops
// off its port and comes back a while later, in its application or in update mode. The
// restarter sits in the device's request gate: it lets the trigger through (the device
// acknowledges it), then keeps every request from the device until the device is back. Its own
// thread calls the `dropped` hook a moment after the trigger (the test unplugs the port there)
// and the `returned` hook after the set delay (the test connects again and announces the device,
// in update mode under a mapping entry with "firmware.upload"). With `stayAway` set the device
// never returns.
//
// Threading: the gate runs on the simulator's serving thread; the hooks run on the restarter's
// thread, one at a time, never with a lock of the restarter held. The destructor removes the
// gate and joins the thread (a hook that is running is waited for).
#pragma once

#include "tests/sim/NspSimDevice.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace Sim
{

enum class SimBootMode { Application, Update };

class NspSimRestarter
{
  public:
    struct Hooks {
        std::function<void(SimBootMode)> dropped;
        std::function<void(SimBootMode)> returned;
    };

    NspSimRestarter(NspSimDevice& device, std::chrono::milliseconds delay, Hooks hooks);
    ~NspSimRestarter();
    NspSimRestarter(const NspSimRestarter&) = delete;
    NspSimRestarter& operator=(const NspSimRestarter&) = delete;

    // The mode of the latest restart (Application before any).
    SimBootMode mode() const;
    // Every restart so far, in order.
    std::vector<SimBootMode> restarts() const;
    // Whether the device is off its port now.
    bool isOut() const;
    // Restarts from now on leave the device away for good.
    void setStayAway(bool stayAway);
    // Waits until every restart so far has run its hooks (or the time has passed); true then.
    bool waitSettled(std::chrono::milliseconds limit);

  private:
    bool gate(const NspHeader& header);
    void run();

    NspSimDevice& mDevice;
    std::chrono::milliseconds mDelay;
    Hooks mHooks;
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::deque<SimBootMode> mPending;
    std::vector<SimBootMode> mRestarts;
    bool mOut = false;
    bool mBusy = false;
    bool mStayAway = false;
    bool mStop = false;
    std::thread mThread;
};

// The firmware image the device's loader received: the start block (the 14/0 payload without
// its 8 leading bytes {u32 0, u32 block size}) followed by the data blocks in order.
SimBytes receivedFirmwareImage(NspSimDevice& device);
// The data sizes of the firmware data blocks (14/1) received, in order.
std::vector<std::uint32_t> firmwareBlockSizes(const NspSimDevice& device);
// The lengths asked by the external-flash reads (7/0) received, in order.
std::vector<std::uint32_t> extFlashReadLengths(const NspSimDevice& device);

} // namespace Sim
