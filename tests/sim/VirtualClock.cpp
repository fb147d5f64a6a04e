/*
 * Keeps virtual time for the simulated radio by counting busy tokens in mBusy: each queued or
 * running closure, each tracked thread and each woken waiter or due timer that has not finished
 * holds one. advanceLocked moves mNow to the earliest pending deadline only when mBusy is zero,
 * and gives a token to every waiter or timer it makes due. A thread gives its token back when it
 * waits again or its closure or timer ends, and that release is the point where time can advance
 * next. Due timers run on whichever thread caused the advance, outside the lock.
 */
#include "tests/sim/VirtualClock.h"

namespace Ble
{

namespace
{
// Busy tokens the calling thread holds: one per closure it runs for a queue, one inside
// pollUntil and waitFor.
thread_local int tlTokens = 0;
} // namespace

double VirtualClock::now() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mNow;
}

std::vector<std::function<void()>> VirtualClock::advanceLocked()
{
    std::vector<std::function<void()>> due;
    // Deadline -1 means none was found. Example: mNow 1, a sleeper due at 3, a timer at 2: mNow
    // becomes 2, the timer is taken with one token, and the loop stops because due is no longer
    // empty.
    while (!mStopped && mBusy == 0 && due.empty()) {
        double next = -1;
        for (const Waiter* w : mWaiters)
            if (!w->woken && (next < 0 || w->deadline < next))
                next = w->deadline;
        if (!mTimers.empty() && (next < 0 || mTimers.begin()->first < next))
            next = mTimers.begin()->first;
        if (next < 0)
            break;
        // Time only moves forward; a deadline already past is served at the current time.
        if (next > mNow)
            mNow = next;
        for (Waiter* w : mWaiters)
            if (!w->woken && w->deadline <= mNow) {
                w->woken = true;
                ++mBusy;
            }
        while (!mTimers.empty() && mTimers.begin()->first <= mNow) {
            due.push_back(std::move(mTimers.begin()->second));
            mTimers.erase(mTimers.begin());
            ++mBusy;
        }
    }
    // Notifies even when nothing changed, so that settle() rechecks mBusy.
    mCondition.notify_all();
    return due;
}

void VirtualClock::runTimers(std::vector<std::function<void()>> timers)
{
    // Each timer's token is released right after it runs, and any timers that this makes due run
    // depth first, before the rest of the list.
    for (auto& fn : timers) {
        fn();
        std::unique_lock<std::mutex> lock(mMutex);
        --mBusy;
        auto more = advanceLocked();
        lock.unlock();
        runTimers(std::move(more));
    }
}

void VirtualClock::waitLocked(std::unique_lock<std::mutex>& lock, Waiter& waiter, bool tracked)
{
    // Stopped: the wait is over at once; the caller keeps its token, if it holds one.
    if (mStopped)
        return;
    // Registered before the token is given up, so the advance below already sees this deadline.
    mWaiters.push_back(&waiter);
    if (tracked)
        --mBusy;
    auto due = advanceLocked();
    if (!due.empty()) {
        lock.unlock();
        runTimers(std::move(due));
        lock.lock();
    }
    // Woken by advanceLocked, stop, or notify when interruptible; each of these hands the thread a
    // token.
    mCondition.wait(lock, [&] { return waiter.woken; });
    // waiter lives on the caller's stack, so it must leave the list before return.
    mWaiters.remove(&waiter);
    // The token taken when the waiter was woken now belongs to this thread.
    if (!tracked) {
        --mBusy;
        auto more = advanceLocked();
        if (!more.empty()) {
            lock.unlock();
            runTimers(std::move(more));
            lock.lock();
        }
    }
}

void VirtualClock::settle()
{
    // A tracked caller keeps its tokens (and time standing still) while it waits for the rest.
    const long own = tlTokens;
    std::unique_lock<std::mutex> lock(mMutex);
    // Example: inside one Scope own is 1, so this returns once only that token remains.
    mCondition.wait(lock, [this, own] { return mBusy == own; });
}

void VirtualClock::runFor(double seconds)
{
    sleepFor(seconds);
    settle();
}

void VirtualClock::stop()
{
    std::multimap<double, std::function<void()>> dropped;
    std::lock_guard<std::mutex> lock(mMutex);
    mStopped = true;
    dropped.swap(mTimers); // their captures go after the lock
    // Each sleeper gets a token, as when time reaches its deadline.
    for (Waiter* w : mWaiters)
        if (!w->woken) {
            w->woken = true;
            ++mBusy;
        }
    mCondition.notify_all();
}

void VirtualClock::sleepFor(double seconds)
{
    std::unique_lock<std::mutex> lock(mMutex);
    // Not interruptible: notify() does not end a sleep early.
    Waiter waiter{mNow + seconds, false};
    waitLocked(lock, waiter, tlTokens > 0);
}

bool VirtualClock::acquire()
{
    // A thread counts once, however many tracked scopes it is in.
    if (tlTokens > 0)
        return false;
    std::lock_guard<std::mutex> lock(mMutex);
    // tlTokens only marks this thread; mBusy is what stops time.
    ++mBusy;
    ++tlTokens;
    return true;
}

void VirtualClock::release(bool acquired)
{
    if (!acquired)
        return;
    std::unique_lock<std::mutex> lock(mMutex);
    --mBusy;
    --tlTokens;
    auto due = advanceLocked();
    lock.unlock();
    runTimers(std::move(due));
}

bool VirtualClock::pollUntil(int maxPolls, double step, const std::function<bool()>& ready)
{
    const bool acquired = acquire();
    bool ok = ready();
    // Example: maxPolls 3, step 0.5 checks ready at most four times, over at most 1.5 virtual
    // seconds.
    for (int i = 0; !ok && i < maxPolls; ++i) {
        sleepFor(step);
        ok = ready();
    }
    release(acquired);
    return ok;
}

bool VirtualClock::waitFor(double seconds, const std::function<bool()>& ready)
{
    const bool acquired = acquire();
    double deadline;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // The deadline is fixed once, so wakes from notify() do not extend the wait.
        deadline = mNow + seconds;
    }
    bool ok = ready();
    while (!ok) {
        std::unique_lock<std::mutex> lock(mMutex);
        if (mStopped || mNow >= deadline)
            break;
        // Interruptible, so notify() wakes it early to recheck ready; otherwise it wakes at the
        // deadline.
        Waiter waiter{deadline, true};
        waitLocked(lock, waiter, true);
        lock.unlock();
        ok = ready();
    }
    release(acquired);
    return ok;
}

void VirtualClock::notify()
{
    std::lock_guard<std::mutex> lock(mMutex);
    for (Waiter* w : mWaiters)
        if (w->interruptible && !w->woken) {
            w->woken = true;
            ++mBusy;
        }
    mCondition.notify_all();
}

void VirtualClock::runAfter(double seconds, std::function<void()> fn)
{
    std::unique_lock<std::mutex> lock(mMutex);
    if (mStopped)
        return;
    // With nothing busy and seconds 0, fn may run on the calling thread before runAfter returns.
    mTimers.emplace(mNow + seconds, std::move(fn));
    auto due = advanceLocked();
    lock.unlock();
    runTimers(std::move(due));
}

void VirtualClock::workQueued()
{
    std::lock_guard<std::mutex> lock(mMutex);
    // The token is taken when the closure is queued, so time cannot pass between queueing and
    // running.
    ++mBusy;
}

void VirtualClock::workStarted()
{
    // The worker inherits the token taken by workQueued, so its sleeps inside the closure are
    // tracked.
    ++tlTokens;
}

void VirtualClock::workDone()
{
    --tlTokens;
    std::unique_lock<std::mutex> lock(mMutex);
    --mBusy;
    auto due = advanceLocked();
    lock.unlock();
    runTimers(std::move(due));
}

} // namespace Ble
