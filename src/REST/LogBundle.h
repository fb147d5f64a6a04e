// The log bundle: the application's log files and files that exist only in memory (a device's
// event log) packed into one zip archive for upload.
//
// Entries are deflated at level 7, plain zip (no zip64), named by the file's own name with no
// directory part. The log directory is only read: in-memory files go into the archive straight
// from memory.
//
// Threading: synchronous on the calling thread; no shared state, so bundles may be made
// concurrently, also from one log directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

namespace Vivoda
{

// File name -> contents; iterated in ascending order of the names.
using ExtraFiles = std::map<std::string, std::vector<std::uint8_t>>;

// A copy of *files (empty when null) plus, when the tree has children, "EventLog_<name>.txt"
// holding the tree as XML (indent 2 spaces, encoding "utf-8"), replacing an entry of that name.
ExtraFiles getEventLog(const std::string& name, const boost::property_tree::ptree& eventLog,
                       const ExtraFiles* files);

// Packs the regular files directly inside `logSource` (or the file `logSource`) and the non-empty
// extra files into a new archive "tuvaro.XXXXXX.zip" in `destination`. The archive's path; an
// empty path when packing failed or nothing was packed (no archive is left behind then).
std::filesystem::path makeLogZip(const std::filesystem::path& destination,
                                 const std::filesystem::path& logSource, const ExtraFiles* files);

} // namespace Vivoda
