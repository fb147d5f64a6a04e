// The small primitives beneath the dive computers' error log: a millisecond timer on the
// monotonic clock, a wrapper of the POSIX mutex that reports failing calls on standard error,
// a scoped lock and a singleton base. They are independent of the library's own Timer and
// Util::Singleton.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace Tuvaro
{
namespace Os
{

// Milliseconds on the monotonic clock, kept in 32 bits: elapsed times wrap after 2^32 ms
// (about 49.7 days). No synchronisation of its own.
class Timer
{
  public:
    // The clock reading in milliseconds; tests may replace it (nullptr restores the monotonic
    // clock). Set it before any timer is read concurrently.
    using ClockSource = std::uint64_t (*)();
    static void setClockSource(ClockSource source);
    static std::uint64_t nowMilliseconds();

    Timer() { start(); }
    void start() { m_start = static_cast<std::uint32_t>(nowMilliseconds()); }
    // Milliseconds since the last start, modulo 2^32.
    std::uint32_t time() const { return static_cast<std::uint32_t>(nowMilliseconds()) - m_start; }

  private:
    std::uint32_t m_start = 0;
};

// Writes "<prefix><strerror(error)> (<error>)\n" to standard error and flushes.
void reportMutexFailure(const char* prefix, int error);

// A non-recursive platform mutex. A failing platform call is reported on standard error and
// the operation goes on. The owner is remembered, so destruction unlocks the mutex only when
// the destroying thread holds it (unlocking an unheld default mutex is undefined).
template <class M> class TMutex;

template <> class TMutex<pthread_mutex_t>
{
  public:
    explicit TMutex(const char* name = nullptr)
    {
        (void)name;
        if (const int e = pthread_mutex_init(&m_handle, nullptr))
            reportMutexFailure("pthread_mutex_init() failed: ", e);
    }
    ~TMutex()
    {
        if (m_held.load() && pthread_equal(m_owner.load(), pthread_self()))
            release();
        if (const int e = pthread_mutex_destroy(&m_handle))
            reportMutexFailure("pthread_mutex_destroy() failed: ", e);
    }
    TMutex(const TMutex&) = delete;
    TMutex& operator=(const TMutex&) = delete;

    void obtain()
    {
        if (const int e = pthread_mutex_lock(&m_handle))
            reportMutexFailure("pthread_mutex_lock() failed: ", e);
        m_owner.store(pthread_self());
        m_held.store(true);
    }
    void release()
    {
        m_held.store(false);
        if (const int e = pthread_mutex_unlock(&m_handle))
            reportMutexFailure("pthread_mutex_unlock() failed: ", e);
    }
    pthread_mutex_t* handle() { return &m_handle; }

  private:
    pthread_mutex_t m_handle;
    std::atomic<bool> m_held{false};
    std::atomic<pthread_t> m_owner{};
};

} // namespace Os

namespace SwToolkit
{

// Holds the lockable for exactly its own lifetime.
template <class L> class TLock
{
  public:
    explicit TLock(L& lockable) : m_mutex(lockable) { m_mutex.obtain(); }
    ~TLock() { m_mutex.release(); }
    TLock(const TLock&) = delete;
    TLock& operator=(const TLock&) = delete;

  private:
    L& m_mutex;
};

// The one T, constructed on the first call (safe under concurrent first calls) and destroyed
// at program exit.
template <class T> class TSingleton
{
  public:
    static T& instance()
    {
        static T s_instance;
        return s_instance;
    }

  protected:
    TSingleton() = default;
};

} // namespace SwToolkit
} // namespace Tuvaro
