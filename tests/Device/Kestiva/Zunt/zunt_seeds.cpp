// Writes the seeds of the Zunt watch's fuzz targets (zunt_mirel, zunt_logbook) into a corpus
// root, replacing the files of the same names:
//   build/test/tests/Device/Kestiva/Zunt/zunt_seeds tests/fuzz/corpus
#include "tests/Device/Kestiva/Zunt/ZuntMirelRecords.h"
#include "tests/sim/NspSimZunt.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{

// Writes the bytes as a binary file, replacing any file of that name, and reports on stderr and
// returns false when the stream has failed at any step.
bool write(const fs::path& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // The stream is tested after close(), so a failed open, write or final flush all count as a
    // failure.
    if (!out) {
        std::fprintf(stderr, "zunt_seeds: cannot write %s\n", path.string().c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // Exactly one argument, the corpus root, is accepted; any other count exits with 2, which
    // differs from the 1 that a failed write gives.
    if (argc != 2) {
        std::fprintf(stderr, "usage: zunt_seeds <corpus root, e.g. tests/fuzz/corpus>\n");
        return 2;
    }
    const fs::path root = argv[1];
    const fs::path mirel = root / "zunt_mirel";
    const fs::path logBook = root / "zunt_logbook";
    // Errors of create_directories are held in ec and not checked; a directory that cannot be made
    // shows up as a failed write below.
    std::error_code ec;
    fs::create_directories(mirel, ec);
    fs::create_directories(logBook, ec);

    using ZuntTest::mirelRecords;
    // The keys are out of order (Alarms[1] comes before Alarms[0]). Each later write is called
    // before "&& ok", so every seed is still attempted after an earlier one fails.
    bool ok = write(mirel / "example", mirelRecords({{"Unit.System", "metric"},
                                                     {"Alarms[1].Time", "07:00"},
                                                     {"Alarms[0].Time", "06:00"},
                                                     {"Alarms[1].Enabled", "1"}}));
    ok = write(mirel / "cut", mirelRecords({{"A", "1"}, {"B.C", "two"}}, false)) && ok;
    // Malformed brackets: a non-numeric index, an unclosed bracket and a bracket with no field
    // after it.
    ok = write(mirel / "brackets", mirelRecords({{"L[x].V", "a"}, {"Alarms[3", "v"}, {"Alarms[2]", "x"}})) &&
         ok;

    Sim::SimZuntState state;
    // The second entry gives fewer fields than the first.
    state.logBook = {{"2016-05-01T10:20:30", "false", 100, 200, 0, 50},
                     {"2016-05-01T11:00:00", "true", 300, 310}};
    ok = write(logBook / "two_ranges", Sim::encodeZuntTml(Sim::zuntLogBookXml(state))) && ok;
    // Entries with an empty time, a time that is not one, fractional seconds, an empty flag, a
    // negative value and a value near the int32 limit.
    state.logBook = {{"2016-05-01T10:00:00", "false"},
                     {"", "false", -1, 10, 0, 10},
                     {"not a time", "false", 0, 2000000000},
                     {"2016-05-01T12:00:00.500", "", 20, 30}};
    ok = write(logBook / "odd_entries", Sim::encodeZuntTml(Sim::zuntLogBookXml(state))) && ok;
    // The exit code is 1 if any of the five writes failed.
    return ok ? 0 : 1;
}
