/*
 * Implements the declarations of BleRadio.h: UUID canonicalisation, the serial and concurrent
 * dispatch queues, the wall clock and the default radio that reports both roles unsupported. Each
 * queue tells its clock workQueued when a closure is posted, then workStarted and workDone around
 * running it or, on destruction, around dropping it, so a virtual clock's count of outstanding
 * work always returns to zero. radio() creates the default radio on first use under one mutex,
 * which setRadio shares. Radios, the wall clock and the slot are allocated and never freed, so
 * queue threads still running at exit find them alive.
 */
#include "platform/ble/BleRadio.h"

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

namespace Ble
{

std::optional<std::string> canonicalUuid(std::string_view text)
{
    // Only the exact 8-4-4-4-12 layout passes: dashes at 8, 13, 18 and 23 and hex digits
    // elsewhere, so braces, missing dashes or 32 bare digits give none.
    if (text.size() != 36)
        return std::nullopt;
    std::string out(text);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const unsigned char c = static_cast<unsigned char>(out[i]);
        if (dash ? c != '-' : !std::isxdigit(c))
            return std::nullopt;
        out[i] = static_cast<char>(std::toupper(c));
    }
    return out;
}

// Two identical texts that are not UUIDs still compare unequal, because either canonicalisation
// failing gives false.
bool uuidEquals(std::string_view a, std::string_view b)
{
    const auto ca = canonicalUuid(a);
    const auto cb = canonicalUuid(b);
    return ca && cb && *ca == *cb;
}

namespace
{

class SerialQueue : public DispatchQueue
{
  public:
    SerialQueue(std::string label, Clock& clock) : mLabel(std::move(label)), mClock(clock)
    {
        // Started in the body, after every member is initialised; mThread is declared last, so
        // run() never sees an unconstructed mutex or deque.
        mThread = std::thread([this] { run(); });
    }
    ~SerialQueue() override
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStop = true;
        }
        mCondition.notify_all();
        mThread.join();
        // run() returns on mStop without draining, so closures still queued are dropped here; each
        // gets a workStarted/workDone pair to balance the workQueued its post made.
        for (std::size_t i = 0; i < mItems.size(); ++i) {
            mClock.workStarted();
            mClock.workDone();
        }
    }
    void post(std::function<void()> fn) override
    {
        mClock.workQueued();
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mItems.push_back(std::move(fn));
        }
        mCondition.notify_one();
    }
    const std::string& label() const override { return mLabel; }

  private:
    void run()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        for (;;) {
            mCondition.wait(lock, [this] { return mStop || !mItems.empty(); });
            if (mStop)
                return;
            auto fn = std::move(mItems.front());
            mItems.pop_front();
            // The lock is released while the closure runs, so it can post to this same queue
            // without deadlocking.
            lock.unlock();
            mClock.workStarted();
            fn();
            // Destroys the closure's captures before workDone, so a virtual clock does not move on
            // while they are still alive.
            fn = nullptr;
            mClock.workDone();
            lock.lock();
        }
    }

    std::string mLabel;
    Clock& mClock;
    std::mutex mMutex;
    std::condition_variable mCondition;
    std::deque<std::function<void()>> mItems;
    bool mStop = false;
    std::thread mThread;
};

// Threads are started on demand and kept; a closure never waits for a free thread.
class ConcurrentQueue : public DispatchQueue
{
  public:
    ConcurrentQueue(std::string label, Clock& clock) : mLabel(std::move(label)), mClock(clock) {}
    ~ConcurrentQueue() override
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStop = true;
        }
        mCondition.notify_all();
        for (auto& t : mThreads)
            t.join();
        // Like SerialQueue, drops unstarted closures but settles their work accounting.
        for (std::size_t i = 0; i < mItems.size(); ++i) {
            mClock.workStarted();
            mClock.workDone();
        }
    }
    void post(std::function<void()> fn) override
    {
        mClock.workQueued();
        std::lock_guard<std::mutex> lock(mMutex);
        mItems.push_back(std::move(fn));
        // A new thread is started when idle threads are fewer than queued closures: with 0 idle
        // and this 1 closure queued, 0 < 1 starts one; with 2 idle and 1 queued, one waiter is
        // woken instead. The thread blocks on mMutex until post returns.
        if (mIdle < mItems.size())
            mThreads.emplace_back([this] { run(); });
        else
            mCondition.notify_one();
    }
    const std::string& label() const override { return mLabel; }

  private:
    void run()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        for (;;) {
            // mIdle counts only threads inside the wait, which is what post compares against the
            // queue length.
            ++mIdle;
            mCondition.wait(lock, [this] { return mStop || !mItems.empty(); });
            --mIdle;
            if (mStop)
                return;
            auto fn = std::move(mItems.front());
            mItems.pop_front();
            lock.unlock();
            mClock.workStarted();
            fn();
            fn = nullptr;
            mClock.workDone();
            lock.lock();
        }
    }

    std::string mLabel;
    Clock& mClock;
    std::mutex mMutex;
    std::condition_variable mCondition;
    std::deque<std::function<void()>> mItems;
    // A list, so threads already stored are never moved when another is added while they run.
    std::list<std::thread> mThreads;
    std::size_t mIdle = 0;
    bool mStop = false;
};

class RealClock : public Clock
{
  public:
    void sleepFor(double seconds) override
    {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
    bool pollUntil(int maxPolls, double step, const std::function<bool()>& ready) override
    {
        // At most maxPolls sleeps and maxPolls + 1 calls of ready: 25 polls of 0.2 s give up after
        // about 5 seconds.
        for (int i = 0; i < maxPolls; ++i) {
            if (ready())
                return true;
            sleepFor(step);
        }
        return ready();
    }
    bool waitFor(double seconds, const std::function<bool()>& ready) override
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        std::unique_lock<std::mutex> lock(mMutex);
        for (;;) {
            // The generation is read before ready() is asked without the lock; a notify() landing
            // between that call and the wait changes it, so the wait returns at once instead of
            // missing the wakeup.
            const std::uint64_t seen = mGeneration;
            lock.unlock();
            if (ready())
                return true;
            lock.lock();
            // On timeout the predicate is asked a final time, matching the header's "and at the
            // end".
            if (!mCondition.wait_until(lock, deadline, [&] { return mGeneration != seen; })) {
                lock.unlock();
                return ready();
            }
        }
    }
    void notify() override
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            ++mGeneration;
        }
        mCondition.notify_all();
    }
    void runAfter(double seconds, std::function<void()> fn) override
    {
        // One detached thread per timer; nothing cancels it, so fn runs even after the caller is
        // gone.
        std::thread([seconds, fn = std::move(fn)] {
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            fn();
        }).detach();
    }

  private:
    std::mutex mMutex;
    std::condition_variable mCondition;
    std::uint64_t mGeneration = 0;
};

class NullCentral : public CentralBackend
{
  public:
    NullCentral(CentralDelegate& delegate, std::shared_ptr<DispatchQueue> queue)
    {
        // The state report is posted rather than called, so the delegate hears it on its queue,
        // never on the creating thread; the delegate is captured by reference and must outlive the
        // posted closure.
        queue->post([&delegate] { delegate.centralManagerDidUpdateState(kStateUnsupported); });
    }
    int state() const override { return kStateUnsupported; }
    void scanForPeripherals(const std::vector<std::string>&) override {}
    void stopScan() override {}
    std::vector<PeripheralPtr> retrievePeripherals(const std::vector<std::string>&) override { return {}; }
    void connectPeripheral(const PeripheralPtr&) override {}
    void cancelPeripheralConnection(const PeripheralPtr&) override {}
};

class NullPeripheral : public PeripheralBackend
{
  public:
    NullPeripheral(PeripheralDelegate& delegate, std::shared_ptr<DispatchQueue> queue)
    {
        queue->post([&delegate] { delegate.peripheralManagerDidUpdateState(kStateUnsupported); });
    }
    int state() const override { return kStateUnsupported; }
    void addService(const ServiceDefinition&) override {}
    void removeAllServices() override {}
    void startAdvertising(const std::vector<std::string>&, const std::string&) override {}
    void stopAdvertising() override {}
    bool isAdvertising() const override { return false; }
    bool updateValue(const std::vector<std::uint8_t>&, const std::string&,
                     const std::vector<CentralPtr>&) override
    {
        return false;
    }
    void respondToRequest(const AttRequest&, int) override {}
};

// Linux has no Bluetooth LE service here: both roles report "unsupported" and find nothing.
class NullRadio : public Radio
{
  public:
    Clock& clock() override { return realClock(); }
    std::shared_ptr<DispatchQueue> globalQueue() override
    {
        // call_once makes the queue exactly once even when several threads ask first together.
        std::call_once(mOnce, [this] { mGlobal = makeConcurrentQueue("global", realClock()); });
        return mGlobal;
    }
    std::unique_ptr<CentralBackend> createCentral(CentralDelegate& delegate,
                                                  std::shared_ptr<DispatchQueue> queue) override
    {
        return std::make_unique<NullCentral>(delegate, std::move(queue));
    }
    std::unique_ptr<PeripheralBackend> createPeripheral(PeripheralDelegate& delegate,
                                                        std::shared_ptr<DispatchQueue> queue) override
    {
        return std::make_unique<NullPeripheral>(delegate, std::move(queue));
    }

  private:
    std::once_flag mOnce;
    std::shared_ptr<DispatchQueue> mGlobal;
};

std::mutex& radioMutex()
{
    static std::mutex m;
    return m;
}

// Never destroyed: the managers, which live until the process ends, keep using it.
std::shared_ptr<Radio>*& radioSlot()
{
    static std::shared_ptr<Radio>* slot = nullptr;
    return slot;
}

} // namespace

std::shared_ptr<DispatchQueue> makeSerialQueue(std::string label, Clock& clock)
{
    return std::make_shared<SerialQueue>(std::move(label), clock);
}

std::shared_ptr<DispatchQueue> makeConcurrentQueue(std::string label, Clock& clock)
{
    return std::make_shared<ConcurrentQueue>(std::move(label), clock);
}

Clock& realClock()
{
    // Allocated and never deleted, so queues and timers still running at process exit can use it.
    static RealClock* clock = new RealClock;
    return *clock;
}

std::shared_ptr<Radio> radio()
{
    std::lock_guard<std::mutex> lock(radioMutex());
    auto*& slot = radioSlot();
    // The first caller, with no radio set, installs the unsupported radio; later setRadio calls
    // replace it.
    if (!slot)
        slot = new std::shared_ptr<Radio>(std::make_shared<NullRadio>());
    // A copy of the shared pointer, so the caller keeps the radio alive even after a later
    // setRadio.
    return *slot;
}

void setRadio(std::shared_ptr<Radio> radio)
{
    std::lock_guard<std::mutex> lock(radioMutex());
    auto*& slot = radioSlot();
    // A radio once set is kept: queues made with its clock may still run.
    static auto* retired = new std::vector<std::shared_ptr<Radio>>;
    if (slot) {
        // The previous radio moves into the never-freed list, so it stays alive for queues made
        // with its clock.
        retired->push_back(std::move(*slot));
        *slot = std::move(radio);
    } else {
        slot = new std::shared_ptr<Radio>(std::move(radio));
    }
}

} // namespace Ble
