// The creators of the dive computer models. The factory hands over the raw protocol host that
// the matcher made for the mapping entry; a model is built only on a ZAR host (for any other
// host the creator returns null and the caller keeps and discards the host).
#pragma once

#include "Device/DeviceInfoCache.h"
#include "Duraridev/Protocol/ZarHost.h"

#include <memory>

class EndDevice;

namespace DiveModelCreate
{
inline Duraridev::ZarHost* zarHost(void* host)
{
    return host ? dynamic_cast<Duraridev::ZarHost*>(static_cast<Duraridev::ProtocolHost*>(host)) : nullptr;
}

template <class T> EndDevice* create(void* host, DeviceInfoCache& cache)
{
    Duraridev::ZarHost* zar = zarHost(host);
    if (!zar)
        return nullptr;
    return new T(std::shared_ptr<Duraridev::ZarHost>(zar), cache);
}

template <class T> EndDevice* create(void* host)
{
    Duraridev::ZarHost* zar = zarHost(host);
    if (!zar)
        return nullptr;
    return new T(std::shared_ptr<Duraridev::ZarHost>(zar));
}
} // namespace DiveModelCreate

// The three constructors every model has, and its two creators.
#define DIVE_MODEL_CREATORS(Class)                                                                           \
    static EndDevice* create(void* host, DeviceInfoCache& cache);                                            \
    static EndDevice* create(void* host);

#define DIVE_MODEL_CREATORS_IMPL(Class)                                                                      \
    EndDevice* Class::create(void* host, DeviceInfoCache& cache)                                             \
    {                                                                                                        \
        return DiveModelCreate::create<Class>(host, cache);                                                  \
    }                                                                                                        \
    EndDevice* Class::create(void* host)                                                                     \
    {                                                                                                        \
        return DiveModelCreate::create<Class>(host);                                                         \
    }
