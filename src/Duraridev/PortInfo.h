// The description of one discovered port, as port hosts list them during a discovery pass.
#pragma once

#include "Duraridev/IPort.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <memory>
#include <vector>

namespace Duraridev
{

class PortInfo
{
  public:
    explicit PortInfo(PortType type);
    virtual ~PortInfo() = default;

    // True when both port types are equal; derived descriptions call this first and then
    // compare their own fields.
    virtual bool compare(const PortInfo* pOther) const;
    // Writes this port type into the target (the matched port rule is not copied).
    virtual void copyTo(PortInfo& target) const;
    virtual bool operator==(const PortInfo& other) const { return compare(&other); }
    // Copies through the source's virtual copyTo.
    virtual PortInfo& operator=(const PortInfo& other);
    // The tree the port rules of the device mapping are matched against; the base adds nothing.
    virtual void createMatchTree(boost::property_tree::ptree& tree) const;

    PortType getPortType() const { return mPortType; }
    std::shared_ptr<MatchPort> getMatchedPort() const { return mpMatchedPort; }
    void setMatchedPort(std::shared_ptr<MatchPort> match) { mpMatchedPort = std::move(match); }

  protected:
    PortType mPortType;
    std::shared_ptr<MatchPort> mpMatchedPort;
};

// The ordered list of port descriptions that the hosts fill during a discovery pass.
using PortInfoArray = std::vector<std::shared_ptr<PortInfo>>;

} // namespace Duraridev
