/*
 * Runs the dump command from start to end. zib_main records the program's base name, and do_cmd
 * parses the options. diveDumpingTool then sets quiet and the log levels, picks the configuration
 * directory, initialises the library and wires the found and lost callbacks into the device
 * manager. It starts discovery, then saves the event logs and dumps memory to dump.dat.
 * releaseDevices runs after the command returns.
 */
#include "zib/DumpSequence.h"

#include "zib/DeviceWait.h"
#include "zib/LogCommands.h"
#include "zib/MemoryDump.h"
#include "zib/Options.h"
#include "zib/ProgramInfo.h"

#include "Common/debug.h"
#include "Device/DeviceManager.h"
#include "Main/Vermila.h"
#include "Storage/LogLibrary.h"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

namespace
{

namespace bfs = boost::filesystem;

void startDeviceManager()
{
    DeviceManager::appInstance()->start();
}

// Replaceable through setDiscoveryStarter; null restores starting the device manager.
std::atomic<void (*)()> s_discoveryStarter{&startDeviceManager};

// The directory of the running program: argv[0]'s when it names one; a program started
// through PATH has a bare name there, so its own executable ("/proc/self/exe") tells.
bfs::path programDirectory(const std::string& argv0, const bfs::path& current)
{
    // A slash means argv[0] is a path: it is made absolute against current and its parent is
    // taken, so ./bin/zib run in /work gives /work/./bin.
    if (argv0.find('/') != std::string::npos)
        return bfs::absolute(bfs::path(argv0), current).parent_path();
    boost::system::error_code ec;
    const bfs::path self = bfs::read_symlink("/proc/self/exe", ec);
    if (!ec && !self.empty())
        return self.parent_path();
    // When the link cannot be read, the bare name is taken against current, which yields the
    // current directory.
    return bfs::absolute(bfs::path(argv0), current).parent_path();
}

int logLevelFor(int verbose)
{
    // Zero and below give INFO, as 2 does; 1 lowers output to ERROR; 4 and above give TRACE, so
    // trace-verbose's 10 gives TRACE.
    if (verbose <= 0)
        return LOG_LEVEL_INFO;
    switch (verbose) {
    case 1:
        return LOG_LEVEL_ERROR;
    case 2:
        return LOG_LEVEL_INFO;
    case 3:
        return LOG_LEVEL_DEBUG;
    default:
        return LOG_LEVEL_TRACE;
    }
}

} // namespace

void setDiscoveryStarter(void (*starter)())
{
    s_discoveryStarter = starter ? starter : &startDeviceManager;
}

void shutdown()
{
    DeviceManager::appInstance()->stop();
}

int diveDumpingTool(OptionMap& options, char** argv)
{
    try {
        // Both quiet and trace set quiet to 1.
        if (options.count("quiet"))
            quiet = 1;
        else if (options.count("trace"))
            quiet = 1;
        if (options.count("trace-verbose"))
            verbose_level = 10;
        verbose_level += verbose_count;

        Vermila::setDebugLevel(LOG_LEVEL_INFO);
        Vermila::setDebugLevel(logLevelFor(verbose_level));
        if (options.count("trace-verbose"))
            Vermila::setDebugLevel(LOG_LEVEL_TRACE);

        print_name(false);

        const bfs::path current = bfs::current_path();
        const bfs::path candidate = programDirectory(argv && argv[0] ? argv[0] : "", current);
        // The configuration directory is the program's own when it holds Devices.xml, otherwise
        // the current directory. Data goes to current/data, and temporary files go to the current
        // directory.
        const bfs::path config = bfs::exists(candidate / "Devices.xml") ? candidate : current;
        const bfs::path data = current / "data";
        const bfs::path tmp = current;

        // Initialisation errors go to stderr and end the command with -1 before any device
        // callback is set.
        try {
            Vermila::LogLibrary::appInstance()->setOptions(Vermila::LogLibrary::LIBRARY_KEEP_BINARY_LOGS);
            Vermila::setPaths(data, config, tmp);
            Vermila::init(0);
        } catch (const std::exception& e) {
            std::cerr << "Error: Vermila failed to initialize: " << e.what() << std::endl;
            return -1;
        }

        DeviceManager* manager = DeviceManager::appInstance();
        // The callbacks are set before discovery starts, so the first devices reported already
        // reach deviceFoundCB.
        manager->setDeviceFoundCallback(&deviceFoundCB, nullptr);
        manager->setDeviceLostCallback(&deviceLostCB, nullptr);
        s_discoveryStarter.load()();
        // Registered after discovery starts, so any later std::exit, such as a cancelled wait's,
        // stops the device manager.
        std::atexit(&shutdown);

        const int events = save_event_logs();
        const int dump = dumpee_to_file("dump.dat");
        // The dump runs even when the event logs failed. An event-log error is returned first;
        // otherwise the dump's result is returned.
        return events < 0 ? events : dump;
    } catch (const std::exception& e) {
        std::cout << "Caught exception: " << e.what() << std::endl;
        return -1;
    }
}

int do_cmd(int argc, char** argv)
{
    OptionMap options;
    if (parse_command_line(argc, argv, options, std::cout) != 0)
        return -1;
    return diveDumpingTool(options, argv);
}

int zib_main(int argc, char** argv)
{
    const std::string first = (argc > 0 && argv[0]) ? argv[0] : "";
    const auto slash = first.rfind('/');
    // program_name is argv[0] after its last slash, or all of it when there is none.
    program_name = slash == std::string::npos ? first : first.substr(slash + 1);
    const int result = do_cmd(argc, argv);
    // Drops the current and found devices after the command, whatever it returned.
    releaseDevices();
    return result;
}
