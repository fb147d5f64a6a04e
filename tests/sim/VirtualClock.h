// A clock on virtual time for the simulated radio. Time stands still while any dispatch-queue
// closure is queued or running, and while a thread that the clock woke has not yet gone back
// to waiting; when everything tracked is idle, time jumps to the next deadline (a sleeper's or
// a timer's). The managers' waits therefore take no wall time, and the order in which a wait
// and the simulated device's answers meet is the same on every run, however loaded the machine.
//
// Threads that are not queue workers are tracked only inside pollUntil and waitFor (between
// their sleeps) and for the life of a Scope; a plain sleepFor on such a thread only waits for
// the time to come. An untracked thread may find time moved on between any two of its steps:
// a request it makes to a simulated device may be answered, and everything that follows the
// answer may run its course, before the thread starts to wait for it. A test thread that makes
// requests and then waits, directly or through a manager, therefore holds a Scope.
//
// Threading: every method may be called from any thread.
#pragma once

#include "platform/ble/BleRadio.h"

#include <condition_variable>
#include <list>
#include <map>
#include <mutex>

namespace Ble
{

class VirtualClock : public Clock
{
  public:
    void sleepFor(double seconds) override;
    bool pollUntil(int maxPolls, double step, const std::function<bool()>& ready) override;
    bool waitFor(double seconds, const std::function<bool()>& ready) override;
    void notify() override;
    void runAfter(double seconds, std::function<void()> fn) override;
    void workQueued() override;
    void workStarted() override;
    void workDone() override;

    // Makes the calling thread tracked for its life: time does not move while the thread runs
    // (only while it sleeps through the clock). For test threads that act at a virtual time.
    class Scope
    {
      public:
        explicit Scope(VirtualClock& clock) : mClock(clock), mAcquired(clock.acquire()) {}
        ~Scope() { mClock.release(mAcquired); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        VirtualClock& mClock;
        bool mAcquired;
    };

    // Virtual seconds since the clock was made.
    double now() const;
    // Blocks until no queue closure is queued or running and every woken thread waits again
    // (time does not move for this). The caller's own tracking (a Scope) does not count.
    void settle();
    // Lets `seconds` of virtual time pass (the events due in them happen), then settle().
    void runFor(double seconds);
    // Stops time for good, for the end of a test: every sleeper wakes now, every later sleep
    // and wait ends at once (a waitFor with its predicate's answer, as at its deadline), and
    // timers, due or not, are dropped, so that every closure under way runs to its end without
    // any further answer of a simulated device. Time no longer moves.
    void stop();

  private:
    struct Waiter {
        double deadline;
        bool interruptible;
        bool woken = false;
    };

    // Holding mMutex. Moves time on while nothing tracked is busy; returns the due timers,
    // for which a busy token each is already taken.
    std::vector<std::function<void()>> advanceLocked();
    void runTimers(std::vector<std::function<void()>> timers);
    // Releases the calling thread's token (when it holds one) and waits; returns holding one.
    void waitLocked(std::unique_lock<std::mutex>& lock, Waiter& waiter, bool tracked);
    // Takes a token for the calling thread unless it holds one; true when it took one.
    bool acquire();
    void release(bool acquired);

    mutable std::mutex mMutex;
    std::condition_variable mCondition;
    double mNow = 0;
    long mBusy = 0;
    bool mStopped = false;
    std::list<Waiter*> mWaiters;
    std::multimap<double, std::function<void()>> mTimers;
};

} // namespace Ble
