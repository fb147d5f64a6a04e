// What LogLibrary keeps behind its one pointer: the index tree, the log-options cache and the
// look-up of log entries by time. Private to the Storage sources.
#pragma once

#include "Storage/LogLibrary.h"
#include "Storage/LogTimeIndex.h"

#include <boost/property_tree/ptree.hpp>

namespace Vermila
{

struct LogLibrary::Trees {
    boost::property_tree::ptree index;
    boost::property_tree::ptree logOptionsCache;
    // Follows every "Logs" list of `index`: cleared whenever lists are replaced or destroyed.
    StorageFiles::LogTimeIndex logTimes;
};

} // namespace Vermila
