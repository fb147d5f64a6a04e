/*
 * Keeps layer definitions in a vector in registration order; each lookup walks it linearly and
 * calls the creator of the first match, giving a new layer or null.
 */
#include "Duraridev/Protocol/ProtocolFactory.h"

namespace Duraridev
{

void ProtocolFactory::registerProtocol(const std::string& name, ProtocolType type,
                                       std::function<ProtocolBase*()> create)
{
    mProtocols.push_back(ProtocolDefine{name, type, std::move(create)});
}

ProtocolBase* ProtocolFactory::createProtocol(const std::string& name) const
{
    // A matching definition with an empty create function gives null without trying later
    // definitions.
    for (const ProtocolDefine& def : mProtocols)
        if (def.name == name)
            return def.create ? def.create() : nullptr;
    return nullptr;
}

ProtocolBase* ProtocolFactory::createProtocol(ProtocolType type) const
{
    for (const ProtocolDefine& def : mProtocols)
        if (def.type == type)
            return def.create ? def.create() : nullptr;
    return nullptr;
}

} // namespace Duraridev
