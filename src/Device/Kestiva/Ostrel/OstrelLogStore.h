// Moving a watch's exercise logs into the log library: one XML file per log in the library's
// data directory, named "log-<serial>-<YYYY-MM-DD>T<HH>_<MM>_<SS>.xml" (tab-indented, "utf-8"),
// holding the log under one root element "log", and one entry per log in the library's index. Used by the
// Ostrel watch line and the GPS pod.
//
// Runs on the caller's thread; the log library serialises its own operations.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstddef>

class KestivaDevice;

namespace Kestiva
{

// Saves the log library's index when it goes out of scope unless save() ran before, so that
// the index follows the log files on every way out of a load, an exception included.
class LogIndexSaver
{
  public:
    LogIndexSaver() = default;
    LogIndexSaver(const LogIndexSaver&) = delete;
    LogIndexSaver& operator=(const LogIndexSaver&) = delete;
    ~LogIndexSaver();
    void save();

  private:
    bool mSaved = false;
};

// Stores every child "log" of `logs` that the library does not hold yet (by the device and the
// log's "header.DateTime"). A log whose start time does not read, or whose file cannot be
// written, is logged and left out; the rest are still stored. Two logs starting within the
// same second get distinct files ("...-2.xml"), and an existing file is never replaced.
// `stripClimb` removes the header's "Ascent", "Descent", "AscentTime" and "DescentTime" first.
// Does not save the index. Returns the number of logs stored.
std::size_t storeWatchLogs(KestivaDevice& device, boost::property_tree::ptree& logs, bool stripClimb);

} // namespace Kestiva
