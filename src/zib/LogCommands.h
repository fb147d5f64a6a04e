// The log commands: have the current device load its event, rnd or dive logs or all its data
// into the log library, collect the device's stored logs into its own tree, and write the
// device history as XML. Each returns 0 for success or -1 for failure.
//
// Names read from the library index ("library.xml") are joined to the library's data directory
// only through Util::confinedPath; an entry whose name would leave the directory is reported
// and skipped.
//
// The markup watch (ZuntDevice) keeps its event log in a data area: save_event_logs hands it to
// load_event_log, which writes the tree as XML (two blanks per level) to the file, or to
// standard output when the name is empty.
//
// Not here yet: the TML export of the collected logs and the conversion of stored binary logs,
// which need the log export and binary codec modules.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <string>

int save_event_logs();
int load_event_log(const std::string& file);
int save_rnd_logs();
int save_dive_logs();
int get_logs_from_log_storage();
int save_device_logs();
int save_device_history(const std::string& file);
