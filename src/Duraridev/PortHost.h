// The discoverer and creator of one kind of port.
#pragma once

#include "Duraridev/IPort.h"
#include "Duraridev/PortInfo.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <memory>

namespace Duraridev {

class PortHost {
public:
    explicit PortHost(PortType type)
        : mPortType(type)
    {
    }
    PortHost(const PortHost&) = delete;
    PortHost& operator=(const PortHost&) = delete;
    virtual ~PortHost() = default;

    virtual void poll() {}
    // Appends the descriptions of the ports available now, after what the list already holds.
    virtual void getAvailablePorts(PortInfoArray& ports) = 0;
    virtual std::shared_ptr<IPort> createPort(const PortInfo* pInfo) = 0;
    virtual void deletePort(std::shared_ptr<IPort> port) = 0;
    virtual bool isEventingSupported() { return false; }
    virtual void setOptions(const boost::property_tree::ptree& /*options*/) {}

    PortType getType() const { return mPortType; }

private:
    PortType mPortType;
};

} // namespace Duraridev
