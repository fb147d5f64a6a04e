// Library start-up: the data, configuration and temporary directories, the debug log file,
// the settings file "VermilaSettings.xml", and the start of the other subsystems.
//
// A host calls setPaths, then init, on one thread, before the library starts any thread of
// its own; any exception from either is a failed start. Afterwards any thread reads the
// directories through the getters and the settings through Settings::getSettings.
#pragma once

#include "Common/Singleton.h"

#include <boost/filesystem/path.hpp>
#include <boost/property_tree/ptree.hpp>

#include <mutex>
#include <string>

namespace Vermila
{

// Stores the directories, creates missing ones (with parents), sends the debug log to
// "tuvaroapp.log" in the data directory (rotated at 1056784 bytes, 3 copies), applies
// "debugLevel" from the settings, installs the "NSPTasks.defaultTimeout" provider of the NSP
// tasks, and loads the log library from the data directory. Throws VermilaException
// ("Failed to create required directory", "Required directory not set").
void setPaths(const std::string& data, const std::string& config, const std::string& tmp);
void setPaths(const boost::filesystem::path& data, const boost::filesystem::path& config,
              const boost::filesystem::path& tmp);

// Store only; no check, no creation.
void setDataDirectory(const boost::filesystem::path& path);
void setDataDirectory(const std::string& path);
void setConfigDirectory(const boost::filesystem::path& path);
void setConfigDirectory(const std::string& path);
void setTmpDirectory(const boost::filesystem::path& path);
void setTmpDirectory(const std::string& path);
boost::filesystem::path getDataDirectory();
boost::filesystem::path getConfigDirectory();
boost::filesystem::path getTmpDirectory();
// The configuration directory joined with "Devices.xml"; existence is not tested.
boost::filesystem::path getDevicesFile();

// Flag bits of init.
constexpr int kInitOnlyCheckPaths = 1;
constexpr int kInitSkipServiceAdapter = 2;

// Checks the directories; loads "ServiceAdapter.xml" (unless flag 2); registers protocol
// layers, drivers and device classes; loads "Devices.xml" into the device manager. A missing
// file throws VermilaException "<path> file is missing." (the path names the directory looked in); the
// subsystems' exceptions (XML errors, an unusable mapping) pass through.
void init(int flags);

// The library settings ("VermilaSettings.xml" in the configuration directory). Keys are read
// below "vermila.settings" when the document has that node, else from its top.
class Settings : public Util::Singleton<Settings>
{
  public:
    ~Settings() override;
    // The settings node, loading the file on first use. A missing or unreadable file leaves
    // the tree empty (defaults apply) and is tried again on the next call.
    static boost::property_tree::ptree& getSettings();
    // Clears the tree; the next getSettings reads the file again. Only while no other thread
    // reads the settings.
    static void reset();

  private:
    std::mutex mMutex;
    boost::property_tree::ptree mTree;
};

} // namespace Vermila
