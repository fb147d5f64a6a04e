// Fuzz target: "library.xml" entries through the moves step's selection and the clean-up of
// files of long-synced moves. The clean-up may delete only the stored files that lie in the data
// directory; a file beside it must survive every input.
#include "Common/debug.h"
#include "Storage/LogLibrary.h"
#include "SyncService/SyncStep.h"
#include "tests/fuzz/StorageFuzz.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <cstdlib>
#include <fstream>

namespace
{

namespace fs = boost::filesystem;

// The data directory and, beside it, a file that nothing may delete.
const fs::path& rootDir()
{
    static const fs::path dir = StorageFuzz::makeDataDir("zib-fuzz-moves-%%%%-%%%%");
    return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const fs::path& root = rootDir();
    const fs::path dir = root / "data";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path outside = root / "outside.bin";
    if (!fs::exists(outside))
        std::ofstream(outside.string()) << "keep";
    {
        std::ofstream out((dir / "library.xml").string(), std::ios::binary);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    for (const char* name : {"a.bin", "a.tml", "b.bin"})
        std::ofstream((dir / name).string()) << "log";
    {
        Vermila::LogLibrary lib;
        lib.setDataPath(dir);
        lib.load();
        const boost::property_tree::ptree devices = lib.getDeviceLogs();
        for (const auto& device : devices)
            if (const auto logs = device.second.get_child_optional("Logs"))
                for (const auto& entry : Vermila::SyncStep::selectUnsyncedMoves(*logs))
                    if (entry.count("QVSyncTime") != 0 ||
                        entry.get<std::string>("ContentStatus", "") == "invalid")
                        std::abort();
        const auto now = boost::posix_time::ptime(boost::gregorian::date(2026, 3, 31));
        Vermila::deleteExpiredMoveFiles(lib, now, boost::posix_time::hours(720));
        lib.getNumberOfPendingLogs();
        lib.setDataPath(fs::path());
    }
    if (!fs::exists(outside))
        std::abort();
    return 0;
}
