// A watch of the Ostrel line (or the GPS pod) on the simulated watch, queried once, with its
// persistent memory large enough for every area the device writes (SGEE ends at 620000).
#pragma once

#include "WatchRig.h"

#include "Device/DeviceInfoCache.h"
#include "Storage/LogLibrary.h"

#include <boost/property_tree/xml_parser.hpp>

#include <filesystem>

namespace WatchTest
{

inline boost::property_tree::ptree pmemLogOptions()
{
    namespace pt = boost::property_tree;
    pt::ptree schema;
    pt::read_xml((std::filesystem::path(ZIB_SOURCE_DIR) / "tests/Device/Logging/PMEM/schema.xml").string(),
                 schema, pt::xml_parser::trim_whitespace);
    pt::ptree options;
    options.put_child("log", schema.get_child("log"));
    return options;
}

template <class Device> struct OstrelRig {
    explicit OstrelRig(Sim::NspSimConfig config = {}, std::uint32_t timeout = 2000) : r(config, timeout)
    {
        r.watch().setPMem(Sim::SimBytes(1024 * 1024, 0xFF));
        r.watch().setWaypoints({});
        if constexpr (std::is_constructible_v<Device, std::shared_ptr<Duraridev::NspHost>>)
            device = std::make_unique<Device>(r.rig.host);
        else
            device = std::make_unique<Device>(r.rig.host, cache);
        device->queryDevice();
        r.sim().clearRequests();
    }
    // The message-11 sub-ids the watch received, in order; the packets of one chunked raw
    // write (22) count once.
    std::vector<int> appCommands()
    {
        std::vector<int> subs;
        for (const auto& q : r.sim().requests())
            if (q.header.Id == 11 && !(q.header.SubId == 22 && !subs.empty() && subs.back() == 22))
                subs.push_back(q.header.SubId);
        return subs;
    }

    WatchRig r;
    DeviceInfoCache cache;
    std::unique_ptr<Device> device;
};

} // namespace WatchTest
