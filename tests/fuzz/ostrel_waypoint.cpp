// The Ostrel waypoint records read from any bytes (the 51-byte record and the 34-byte record of
// the first firmware), and their trees written back into records.
#include "Common/debug.h"
#include "Device/Kestiva/Ostrel/OstrelWaypoints.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool s_quiet = (Vermila::setDebugLevel(5), true); // above ERROR: nothing is logged
    (void)s_quiet;
    using namespace Duraridev::Ostrel;
    Waypoint current;
    std::copy_n(data, std::min(size, current.raw.size()), current.raw.begin());
    // A tree read from a record has every key the writer needs.
    const Waypoint again = waypointFromTree(waypointToTree(current));
    (void)(again < current);

    Legacy_1_0::Waypoint legacy;
    std::copy_n(data, std::min(size, legacy.raw.size()), legacy.raw.begin());
    const Legacy_1_0::Waypoint back = legacyWaypointFromTree(waypointToTree(legacy));
    (void)(back < legacy);
    return 0;
}
