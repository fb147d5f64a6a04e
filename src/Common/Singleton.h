// Base of every process-wide service: `class Foo : public Util::Singleton<Foo>`. The one object
// is created with `new` on first use, also under concurrent first calls, and never destroyed.
// A constructor that throws leaves the service uncreated; the exception reaches the caller and
// the next use tries again. A service's constructor must not reach its own accessor.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include <boost/noncopyable.hpp>

namespace Util
{

// URI prefix of local files.
inline const std::string kFileUriPrefix = "file://";

template <typename T> class Singleton : private boost::noncopyable
{
  public:
    virtual ~Singleton() = default;

    // The one object; never null (a failed creation leaves through its exception).
    static T* instance()
    {
        // Fast path after creation: one acquire load, no lock.
        if (T* p = _t.load(std::memory_order_acquire))
            return p;
        // A mutex with the pointer as the done flag rather than std::call_once: libstdc++'s
        // call_once does not reliably let a waiting thread retry after the callable threw.
        std::lock_guard<std::mutex> lock(s_createMutex);
        if (!_t.load(std::memory_order_relaxed))
            init();
        return _t.load(std::memory_order_relaxed);
    }

    // The accessor the rest of the system uses.
    static T* appInstance() { return instance(); }

  protected:
    Singleton() = default;

  private:
    // Runs under s_createMutex. If T's constructor throws, new releases the storage and _t
    // stays null.
    static void init() { _t.store(new T, std::memory_order_release); }

    inline static std::atomic<T*> _t{nullptr};
    inline static std::mutex s_createMutex;
};

} // namespace Util
