// The log commands: have the current device load its event, rnd or dive logs or all its data
// into the log library, collect the device's stored logs into its own tree, and write the
// device history as XML. Each returns 0 for success or -1 for failure.
//
// Names read from the library index ("library.xml") are joined to the library's data directory
// only through Util::confinedPath; an entry whose name would leave the directory is reported
// and skipped.
//
// Not here yet: the event log of the markup device family (it has no device class in this
// library), the TML export of the collected logs and the conversion of stored binary logs,
// which need the log export and binary codec modules.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <string>

int save_event_logs();
int save_rnd_logs();
int save_dive_logs();
int get_logs_from_log_storage();
int save_device_logs();
int save_device_history(const std::string& file);
