/*
 * Keeps the data, configuration and temporary directories in file-scope paths and wires the
 * library's subsystems to them and to the settings file. setPaths stores and checks the
 * directories and opens the debug log. It then installs settings-backed providers (task timeout,
 * download limit, server URLs, dive timing) and the log library's stores. init then loads the
 * service-adapter and device mappings from the configuration directory. Settings::getSettings
 * lazily loads the settings file into a singleton tree, which the providers read each time they
 * are called.
 */
#include "Main/Vermila.h"

#include "Adapter/ServiceAdapter.h"
#include "Common/Exceptions.h"
#include "Common/XmlRead.h"
#include "Common/debug.h"
#include "Device/DeviceManager.h"
#include "Device/DiveZar/oldsdk/Debugold.h"
#include "Device/DuraridevInitialize.h"
#include "Device/Kestiva/KestivaRegistration.h"
#include "Device/Logging/JSON/JSONHelper.h"
#include "Duraridev/Protocol/DiveTiming.h"
#include "Main/LibraryDescriptorCache.h"
#include "Main/LibraryDeviceLogStore.h"
#include "Main/LibraryDiveLogStore.h"
#include "REST/FileDownloader.h"
#include "REST/ServiceType.h"
#include "Storage/LogLibrary.h"
#include "Tasks/TaskSettings.h"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <charconv>
#include <fstream>

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

namespace
{

fs::path sDataDirectory;
fs::path sConfigDirectory;
fs::path sTmpDirectory;

constexpr unsigned long kLogRotationThreshold = 1056784;
constexpr unsigned long kLogRotationAge = 3;
const char* const kSettingsFile = "VermilaSettings.xml";

// A private directory is created for the owner alone (the data directory holds personal and
// position data); an existing directory keeps its permissions.
void checkDirectory(const fs::path& path, bool isPrivate = false)
{
    // Only a missing directory is created, and permissions are set only on a newly created private
    // one.
    if (!fs::exists(path)) {
        DBG_INFO("Vermila::path %s does not exist, creating...", path.string().c_str());
        boost::system::error_code ec;
        fs::create_directories(path, ec);
        if (!ec && isPrivate)
            fs::permissions(path, fs::perms::owner_all, ec);
        if (ec) {
            DBG_ERROR("Vermila::Failed to create directory %s (%s)", path.string().c_str(),
                      ec.message().c_str());
            throw VermilaException("Failed to create required directory");
        }
    }
    // This also rejects a path that still does not exist after creation reported no error.
    if (!fs::exists(path))
        throw VermilaException("Required directory not set");
}

void checkPaths()
{
    checkDirectory(sDataDirectory, true);
    checkDirectory(sConfigDirectory);
    checkDirectory(sTmpDirectory);
}

// A text outside the five names keeps the default level and is reported, rather than
// silencing the log.
void setDebug(const std::string& level)
{
    static const struct {
        const char* name;
        LogLevel level;
    } kLevels[] = {
        {"LOG_LEVEL_TRACE", LOG_LEVEL_TRACE}, {"LOG_LEVEL_DEBUG", LOG_LEVEL_DEBUG},
        {"LOG_LEVEL_INFO", LOG_LEVEL_INFO},   {"LOG_LEVEL_SUCCESS", LOG_LEVEL_SUCCESS},
        {"LOG_LEVEL_ERROR", LOG_LEVEL_ERROR},
    };
    // The match is exact and case-sensitive, so "debug" falls through to the default.
    for (const auto& entry : kLevels) {
        if (level == entry.name) {
            Vermila::setDebugLevel(entry.level);
            return;
        }
    }
    Vermila::setDebugLevel(LOG_LEVEL_INFO);
    DBG_ERROR("Vermila: unknown debugLevel '%s', keeping LOG_LEVEL_INFO", level.c_str());
}

fs::path getConfigFile(const std::string& name)
{
    const fs::path path = sConfigDirectory / name;
    DBG_DEBUG("ConfigFile: %s", path.string().c_str());
    return path;
}

// A whole-number setting; a value that is not a whole number in range of T is taken as absent.
template <typename T> std::optional<T> settingsWhole(const std::string& key)
{
    const auto text = Vermila::Settings::getSettings().get_optional<std::string>(key);
    if (!text || text->empty())
        return std::nullopt;
    T value = 0;
    const char* first = text->data();
    const char* last = first + text->size();
    // from_chars takes no leading space or '+', and ptr != last rejects trailing text, so "30s"
    // counts as absent. A sign on an unsigned T, or an out-of-range value such as "4294967296" for
    // uint32, sets ec and also counts as absent.
    const auto [ptr, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || ptr != last)
        return std::nullopt;
    return value;
}

// "NSPTasks.defaultTimeout" and the dive-link timings.
std::optional<std::uint32_t> settingsNumber(const std::string& key)
{
    return settingsWhole<std::uint32_t>(key);
}

// "Downloads.maxFileSize" in bytes.
std::optional<std::uint64_t> settingsMaxDownload()
{
    return settingsWhole<std::uint64_t>("Downloads.maxFileSize");
}

// "WebService.server.<name>": the base URL of one service environment.
std::optional<std::string> settingsText(const std::string& key)
{
    const auto text = Vermila::Settings::getSettings().get_optional<std::string>(key);
    // Unlike the number readers, an empty text is returned as it stands.
    if (!text)
        return std::nullopt;
    return *text;
}

std::optional<std::uint32_t> settingsTimeout()
{
    return settingsNumber("NSPTasks.defaultTimeout");
}

} // namespace

namespace Vermila
{

void setPaths(const std::string& data, const std::string& config, const std::string& tmp)
{
    setPaths(fs::path(data), fs::path(config), fs::path(tmp));
}

void setPaths(const fs::path& data, const fs::path& config, const fs::path& tmp)
{
    // The directories are stored before anything reads them: checkPaths, the log file in the data
    // directory, and getSettings, which reads from the configuration directory.
    sDataDirectory = data;
    sConfigDirectory = config;
    sTmpDirectory = tmp;
    checkPaths();
    setDebugOutput((sDataDirectory / "tuvaroapp.log").string(), kLogRotationThreshold, kLogRotationAge);
    resetDebugOutput();
    // getSettings must follow the store of sConfigDirectory; an absent key uses LOG_LEVEL_INFO.
    setDebug(Settings::getSettings().get<std::string>("debugLevel", "LOG_LEVEL_INFO"));
    // Plain function pointers are registered here, so each provider consults the settings only
    // when called.
    Task::setDefaultTimeoutProvider(&settingsTimeout);
    Vivoda::FileDownloader::setMaxBytesProvider(&settingsMaxDownload);
    Qovelo::setServerSettingReader(&settingsText);
    // "DiveTasks.timeoutPercent" and "DiveTasks.acwPacketPause" (Duraridev/Protocol/DiveTiming.h).
    Duraridev::setDiveTimingProvider(&settingsNumber);
    LogLibrary* library = LogLibrary::appInstance();
    // The data path is set before load so the library loads from the data directory.
    library->setDataPath(getDataDirectory());
    // Log options of stored binary logs come from the same mapping file the device manager loads.
    library->setDevicesFileLocator([] { return getDevicesFile(); });
    // The move JSON files of stored logs go below the same data directory.
    Logging::JSONHelper::setDataDirectoryProvider([] { return getDataDirectory(); });
    library->load();
    // These stores are created after load, and all three share the one library instance.
    setDescriptorCache(std::make_shared<LibraryDescriptorCache>(*library));
    setDeviceLogStore(std::make_shared<LibraryDeviceLogStore>(*library));
    // The dive computers store their dives in the library; their error log lies beside it.
    setDiveLogStore(std::make_shared<LibraryDiveLogStore>(
        *library, [] { return std::filesystem::path(getDataDirectory().string()); }));
    // The boost path is converted to std::filesystem through its string form.
    Tuvaro::ErrorLogger::setDirectory(std::filesystem::path(getDataDirectory().string()));
}

void setDataDirectory(const fs::path& path)
{
    sDataDirectory = path;
}
void setDataDirectory(const std::string& path)
{
    sDataDirectory = path;
}
void setConfigDirectory(const fs::path& path)
{
    sConfigDirectory = path;
}
void setConfigDirectory(const std::string& path)
{
    sConfigDirectory = path;
}
void setTmpDirectory(const fs::path& path)
{
    sTmpDirectory = path;
}
void setTmpDirectory(const std::string& path)
{
    sTmpDirectory = path;
}
fs::path getDataDirectory()
{
    return sDataDirectory;
}
fs::path getConfigDirectory()
{
    return sConfigDirectory;
}
fs::path getTmpDirectory()
{
    return sTmpDirectory;
}

fs::path getDevicesFile()
{
    return getConfigFile("Devices.xml");
}

void init(int flags)
{
    // This also creates missing directories; with kInitOnlyCheckPaths nothing else is done.
    checkPaths();
    if (flags & kInitOnlyCheckPaths)
        return;
    if (!(flags & kInitSkipServiceAdapter)) {
        const fs::path adapters = getConfigFile("ServiceAdapter.xml");
        if (!fs::exists(adapters))
            throw VermilaException(adapters.string() + " file is missing.");
        std::ifstream stream(adapters.string());
        ServiceAdapterFactory::appInstance()->init(stream);
    }
    // Device classes and protocol layers are registered before the device manager reads
    // Devices.xml.
    provideKestivaDeviceClasses();
    duraridevInitialize();
    const fs::path devices = getDevicesFile();
    if (!fs::exists(devices))
        throw VermilaException(devices.string() + " file is missing.");
    {
        // The inner scope closes the file before the final log line.
        std::ifstream stream(devices.string());
        DeviceManager::appInstance()->init(stream);
    }
    DBG_DEBUG("%s", ("Using config file " + devices.string()).c_str());
}

Settings::~Settings() = default;

pt::ptree& Settings::getSettings()
{
    Settings* settings = instance();
    // Only an empty tree triggers a load, so a missing, unreadable or empty file is tried again on
    // every call.
    if (settings->mTree.empty()) {
        try {
            const fs::path path = getConfigFile(kSettingsFile);
            std::lock_guard<std::mutex> lock(settings->mMutex);
            if (fs::exists(path)) {
                pt::ptree tree;
                Util::readXml(fs::absolute(path).string(), tree, pt::xml_parser::trim_whitespace);
                // Parsing into a local tree and swapping it in means a parse error leaves mTree
                // empty.
                settings->mTree.swap(tree);
            } else {
                DBG_DEBUG(
                    "%s",
                    (std::string(kSettingsFile) + " file is missing. Using default values instead.").c_str());
            }
        } catch (const std::exception&) {
            DBG_ERROR(
                "%s",
                (std::string(kSettingsFile) + " xml read error. Using default values instead.").c_str());
        }
    }
    // The "vermila.settings" node is returned when present; otherwise the whole document is.
    if (auto node = settings->mTree.get_child_optional("vermila.settings"))
        return *node;
    return settings->mTree;
}

void Settings::reset()
{
    instance()->mTree.clear();
}

} // namespace Vermila
