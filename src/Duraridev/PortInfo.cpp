/*
 * Base behaviour of a port description: two descriptions are equal when the other is non-null and
 * has the same port type, and assignment dispatches to the source's virtual copyTo.
 */
#include "Duraridev/PortInfo.h"

namespace Duraridev
{

PortInfo::PortInfo(PortType type) : mPortType(type) {}

bool PortInfo::compare(const PortInfo* pOther) const
{
    return pOther != nullptr && pOther->mPortType == mPortType;
}

void PortInfo::copyTo(PortInfo& target) const
{
    target.mPortType = mPortType;
}

PortInfo& PortInfo::operator=(const PortInfo& other)
{
    if (&other != this)
        other.copyTo(*this);
    return *this;
}

void PortInfo::createMatchTree(boost::property_tree::ptree&) const {}

} // namespace Duraridev
