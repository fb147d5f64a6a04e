/*
 * Pins the lazy creation contract of Util::Singleton. Concurrent first calls to appInstance
 * construct the derived object once and all get the same pointer, which instance() also returns. A
 * throwing constructor leaves the object uncreated, so a later call tries again. Global atomic
 * counters record constructor runs, and sleeps widen the window in which threads race.
 */
#include "Common/Singleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

namespace
{

// Counts SlowService constructions across all threads.
std::atomic<int> g_slowConstructions{0};

class SlowService : public Util::Singleton<SlowService>
{
  public:
    SlowService()
    {
        g_slowConstructions.fetch_add(1);
        // Widen the window in which other first callers arrive.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    int value = 42;
};

// Counts every FlakyService constructor run, including the ones that throw.
std::atomic<int> g_flakyAttempts{0};
std::atomic<int> g_flakyFailuresLeft{1};

class FlakyService : public Util::Singleton<FlakyService>
{
  public:
    FlakyService()
    {
        g_flakyAttempts.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (g_flakyFailuresLeft.fetch_sub(1) > 0)
            throw std::runtime_error("database not ready");
    }
};

std::atomic<int> g_otherConstructions{0};

class OtherService : public Util::Singleton<OtherService>
{
  public:
    OtherService() { g_otherConstructions.fetch_add(1); }
};

// The base makes derived services non-copyable and gives them a virtual destructor.
static_assert(!std::is_copy_constructible_v<SlowService>);
static_assert(!std::is_copy_assignable_v<SlowService>);
static_assert(std::has_virtual_destructor_v<Util::Singleton<SlowService>>);

TEST(SingletonTest, ConcurrentFirstCallsShareOneObject)
{
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::vector<SlowService*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    // Each thread spins until all have started, so their calls overlap during the 50 ms
    // constructor.
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([i, &ready, &seen] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            seen[i] = SlowService::appInstance();
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(g_slowConstructions.load(), 1);
    ASSERT_NE(seen[0], nullptr);
    for (auto* p : seen)
        EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(Util::Singleton<SlowService>::instance(), seen[0]);
    EXPECT_EQ(seen[0]->value, 42);
    EXPECT_EQ(g_otherConstructions.load(), 0) << "creating one service must not create another";
}

TEST(SingletonTest, ThrowingConstructorLeavesServiceUncreatedAndNextCallRetries)
{
    // fetch_sub returns the value before decrementing. With 2, the first two attempts see 2 and 1
    // and throw, and the third sees 0 and succeeds.
    g_flakyFailuresLeft = 2;
    EXPECT_THROW(FlakyService::appInstance(), std::runtime_error);
    EXPECT_THROW(FlakyService::appInstance(), std::runtime_error);
    FlakyService* p = FlakyService::appInstance();
    ASSERT_NE(p, nullptr);
    // Three runs: two throws, then success. The next call reuses the object without constructing.
    EXPECT_EQ(g_flakyAttempts.load(), 3);
    EXPECT_EQ(FlakyService::appInstance(), p);
    EXPECT_EQ(g_flakyAttempts.load(), 3);
}

TEST(SingletonTest, WaitingCallerRetriesAfterTheFirstCallerFailed)
{
    // One of the concurrent first callers gets the exception; the others wait for it and then
    // create the object themselves. All successful callers see the same object.
    g_flakyFailuresLeft = 1;
    constexpr int kThreads = 6;
    std::atomic<int> ready{0};
    std::atomic<int> failures{0};
    std::vector<FlakyService*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            try {
                seen[i] = FlakyService::appInstance();
            } catch (const std::runtime_error&) {
                failures.fetch_add(1);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    // With one failure left, one caller gets the exception and one more construction succeeds, so
    // there are two runs in all.
    EXPECT_EQ(failures.load(), 1);
    EXPECT_EQ(g_flakyAttempts.load(), 2);
    FlakyService* created = FlakyService::appInstance();
    for (auto* p : seen)
        EXPECT_TRUE(p == nullptr || p == created);
}

TEST(SingletonTest, FileUriPrefix)
{
    EXPECT_EQ(Util::kFileUriPrefix, "file://");
}

} // namespace
