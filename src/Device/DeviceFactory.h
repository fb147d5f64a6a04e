// The process-wide registry of device classes: each class by its registration name with its
// creator, and the device mapping entries attached to it.
//
// Threading: no lock. Classes and entries are registered on the start-up thread before the
// device manager's discovery thread starts; afterwards create and listDrivers only read.
#pragma once

#include "Common/Singleton.h"

#include <memory>
#include <string>
#include <vector>

class EndDevice;
struct DeviceInfoCache;

namespace Duraridev
{
class MatchDevice;
}

class DeviceFactory : public Util::Singleton<DeviceFactory>
{
  public:
    // Takes ownership of `host` (a raw Duraridev::ProtocolHost of the class the family expects,
    // wrapped at once in a shared pointer of that class) and returns a new device the caller
    // owns. May throw; create passes the exception on.
    typedef EndDevice* (*CreateFunction)(void* host, DeviceInfoCache& cache);

    struct DeviceDefine {
        std::string name;
        std::shared_ptr<Duraridev::MatchDevice> match;
    };
    struct DeviceClassDefine {
        std::string name;
        CreateFunction create = nullptr;
        std::vector<DeviceDefine> devices;
    };

    // Appends a class record; names are not checked for duplicates (lookups take the first).
    void addDeviceClass(const std::string& name, CreateFunction create);
    // Attaches an entry to the first class of that exact name; ignored when there is none.
    void addDeviceMatch(const std::string& name, const std::string& className,
                        std::shared_ptr<Duraridev::MatchDevice> match);
    // The creator's device for (host, cache); null, without calling anything, for an unknown
    // name.
    EndDevice* create(const std::string& className, void* host, DeviceInfoCache& cache) const;
    // "<entry name> (class <registration name>)" per attached entry.
    std::vector<std::string> listDrivers() const;
    bool hasDeviceClass(const std::string& name) const;

    const std::vector<DeviceClassDefine>& getDeviceClasses() const { return mDeviceClasses; }

  private:
    std::vector<DeviceClassDefine> mDeviceClasses;
};

// Registers T's static create under `name`; used only for the side effect of its constructor.
template <class T> class DeviceAdder
{
  public:
    explicit DeviceAdder(const std::string& name)
    {
        DeviceFactory::appInstance()->addDeviceClass(name, &T::create);
    }
};
