/*
 * Stores the shared links between neighbouring layers and the logging helpers a layer calls when a
 * link is absent. linkLayers sets both directions in one call.
 */
#include "Duraridev/Protocol/ProtocolBase.h"

#include "Common/debug.h"

namespace Duraridev
{

ProtocolBase::ProtocolBase(const char* name) : mName(name) {}

void ProtocolBase::setUpperLayer(std::shared_ptr<ProtocolBase> layer)
{
    mpUpperLayer = std::move(layer);
}

void ProtocolBase::setLowerLayer(std::shared_ptr<ProtocolBase> layer)
{
    mpLowerLayer = std::move(layer);
}

int ProtocolBase::missingLowerLayer() const
{
    DBG_ERROR("%s: missing lower layer", mName);
    return -1;
}

int ProtocolBase::missingUpperLayer() const
{
    DBG_ERROR("%s: missing upper layer", mName);
    return -1;
}

void linkLayers(const std::shared_ptr<ProtocolBase>& lower, const std::shared_ptr<ProtocolBase>& upper)
{
    // Each layer now holds the other through a shared pointer, so neither is freed until one link
    // is reset.
    lower->setUpperLayer(upper);
    upper->setLowerLayer(lower);
}

} // namespace Duraridev
