// Fuzz target: "library.xml" as the log library loads it, then the operations that walk the
// whole index (listing, status classes, deletion of synced files, lookups) and a save that must
// load back.
#include "Common/debug.h"
#include "Storage/LogLibrary.h"
#include "tests/fuzz/StorageFuzz.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <cstdlib>
#include <fstream>

namespace
{

namespace fs = boost::filesystem;

// Builds the data directory once per process through the static, so every input reuses the same
// directory and the loop below must empty it first.
const fs::path& dataDir()
{
    static const fs::path dir = StorageFuzz::makeDataDir("zib-fuzz-library-%%%%-%%%%");
    return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const fs::path& dir = dataDir();
    // Clears what earlier inputs left behind, such as a saved index or ".corrupt-" files, so each
    // run starts from only the new "library.xml".
    for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it)
        fs::remove_all(it->path());
    {
        // The inner scope closes the stream, so the bytes are on disk before load() reads the
        // file.
        std::ofstream out((dir / "library.xml").string(), std::ios::binary);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    {
        Vermila::LogLibrary lib;
        lib.setDataPath(dir);
        lib.load();
        for (const std::string& serial : lib.getDevices()) {
            lib.getDeviceInfo(serial);
            lib.getDeviceLogs(serial);
            lib.getTimelinePartInfo(serial);
            std::string t;
            lib.getLastSyncStatus(serial, 1, true, t);
            lib.setLastSyncStatus(serial, 3, false, "");
        }
        // Asks the status count for every mask value from 0 to 15.
        for (int mask = 0; mask < 16; ++mask)
            lib.getNumberOfLogsByStatus(mask);
        lib.getDeviceLogsByStatus(15);
        lib.deleteSyncedLogFiles(0);
        const bool saved = lib.save();
        lib.setDataPath(fs::path());
        if (saved) {
            // What the library wrote, it must read back.
            for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it)
                if (it->path().filename().string() != "library.xml")
                    fs::remove_all(it->path());
            // A second library loads only the saved "library.xml", since every other file was
            // removed; any file whose name contains ".corrupt-" after that load makes the run
            // abort.
            Vermila::LogLibrary again;
            again.setDataPath(dir);
            again.load();
            again.setDataPath(fs::path());
            for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it)
                if (it->path().filename().string().find(".corrupt-") != std::string::npos)
                    std::abort();
        }
    }
    return 0;
}
