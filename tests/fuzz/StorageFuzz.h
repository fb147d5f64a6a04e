// Shared piece of the Storage fuzz targets: one scratch data directory per process.
#pragma once

#include "Common/debug.h"

#include <boost/filesystem.hpp>

namespace StorageFuzz
{

// Makes a fresh directory below the system's temporary directory, named from `pattern` (each
// '%' a random hex digit), and silences the debug log. A target calls it once and keeps the
// directory for every input; it is left behind when the run ends.
inline boost::filesystem::path makeDataDir(const char* pattern)
{
    namespace fs = boost::filesystem;
    fs::path d = fs::temp_directory_path() / fs::unique_path(pattern);
    fs::create_directories(d);
    Vermila::setDebugLevel(LOG_LEVEL_ERROR + 1);
    return d;
}

} // namespace StorageFuzz
