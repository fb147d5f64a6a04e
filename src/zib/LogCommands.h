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
// For the markup watch the stored logs are read back through the log library's loader (binary,
// TML or raw form by extension), and its device data load reads only the moves, into a scratch
// tree: the settings held in the device's tree stay as they are.
//
// log_tree_to_xml_file writes the "logs" of a device tree as TML files into the data directory;
// convert_log turns a stored binary log file (decoded with the log options of "model" and
// "swversion") into a TML file beside it.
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
// 1 when the tree has no "logs" child, else 0 (a failed write is not reported).
int log_tree_to_xml_file(const boost::property_tree::ptree& tree);
int convert_log(const std::string& file);
