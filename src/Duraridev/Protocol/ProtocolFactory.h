// The registry of protocol layers by name, filled once at library start-up and only read
// afterwards (the matcher builds stacks from the layer names of the device mapping).
//
// Threading: registration takes no lock; it runs on the thread that starts the library,
// before any port is discovered. Lookups run later and the list no longer changes.
#pragma once

#include "Duraridev/Protocol/ProtocolBase.h"

#include "Common/Singleton.h"

#include <functional>
#include <string>
#include <vector>

namespace Duraridev
{

class ProtocolFactory : public Util::Singleton<ProtocolFactory>
{
  public:
    struct ProtocolDefine {
        std::string name;
        ProtocolType type;
        // Returns a new layer that the caller owns.
        std::function<ProtocolBase*()> create;
    };

    static ProtocolFactory* appInstance() { return instance(); }

    // Appends a definition; duplicates are not looked for (lookups take the first match).
    void registerProtocol(const std::string& name, ProtocolType type, std::function<ProtocolBase*()> create);

    // A new layer of the first definition whose name equals `name` exactly (case-sensitive,
    // whole string), owned by the caller; null when none matches.
    ProtocolBase* createProtocol(const std::string& name) const;
    // The same, matching on the type.
    ProtocolBase* createProtocol(ProtocolType type) const;

    const std::vector<ProtocolDefine>& getDefinitions() const { return mProtocols; }

  private:
    friend class Util::Singleton<ProtocolFactory>;
    ProtocolFactory() = default;

    std::vector<ProtocolDefine> mProtocols;
};

// Registers the layer class T (its static getName(), getType() and create()) with the
// protocol factory; used only for the side effect of its constructor.
template <typename T> class ProtocolAdder
{
  public:
    ProtocolAdder()
    {
        ProtocolFactory::appInstance()->registerProtocol(T::getName(), T::getType(), &T::create);
    }
};

} // namespace Duraridev
