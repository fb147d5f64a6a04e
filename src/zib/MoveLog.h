// Sending one move (an exercise log) to the web service without the sync engine: a TML log
// file on behalf of a named device ("movelog" with "fakemodel" and "fakeserial"), or an entry of
// the log library, whose failed attempts are counted in the entry.
//
// Main thread only.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <string>

namespace Vivoda
{
class QoveloService;
}

// "--ignore-failing": a library move that fails is set aside permanently.
extern bool ignoreFailingLogs;

// `info` is either a tree with a "device" node (the file form: the file `file`, or, when that is
// empty, "TmlFilename" / "Filename" below the library's data directory) or a log-library entry
// ("LogTime", "Filename"; its serial from --fakeserial or the current device). 0 when the service
// accepted the move; otherwise -1, and a library entry gets "QVSyncFailures" raised (and, with
// ignoreFailingLogs, "QVSyncIgnoreTime" set) in `info` and in the library's index.
int do_send_log(const std::string& file, boost::property_tree::ptree& info, Vivoda::QoveloService& service);

// The log node a move-log file's document goes up as: a TML log file with both
// "tml.DeviceLog.Header" and "tml.DeviceLog.Samples" reshaped ("header", "Samples", and "Apps"
// and "R-R" when present), any other document whole.
boost::property_tree::ptree moveLogNode(const boost::property_tree::ptree& document);

// Sends the file named by --movelog for the device of --fakemodel and --fakeserial; 0 or -1.
int movelog();
