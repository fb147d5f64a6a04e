// Fuzz target: a stored timeline-part file: loading it, merging a new part into it (which sorts
// every sample by its time text), and slicing its samples one by one.
#include "Common/debug.h"
#include "Storage/LogLibrary.h"
#include "Storage/TimelineSamples.h"
#include "tests/fuzz/StorageFuzz.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace
{

namespace fs = boost::filesystem;

const fs::path& dataDir()
{
    static const fs::path dir = StorageFuzz::makeDataDir("zib-fuzz-timeline-%%%%-%%%%");
    return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const fs::path& dir = dataDir();
    const std::string text(reinterpret_cast<const char*>(data), size);
    const fs::path file = dir / "timeline-F-2016-05-03T08:15:00.xml";
    {
        std::ofstream out(file.string(), std::ios::binary | std::ios::trunc);
        out << text;
    }
    Vermila::LogLibrary lib;
    lib.setDataPath(dir);
    boost::property_tree::ptree loaded;
    lib.loadTimelinePartFromFile(file.filename().string(), loaded);

    boost::property_tree::ptree part;
    part.put("tml.TimelinePart.Samples.Sample.TimeISO8601", "2016-05-03T08:15:00.500");
    if (lib.saveTimelinePartInFile(file.string(), part)) {
        // What the library wrote, it must read back, with the new sample in it.
        boost::property_tree::ptree merged;
        if (!lib.loadTimelinePartFromFile(file.filename().string(), merged))
            std::abort();
    }

    std::istringstream in(text);
    boost::property_tree::ptree samples;
    try {
        Vermila::shredSamples(in, samples);
    } catch (const std::exception&) {
    }
    lib.setDataPath(fs::path());
    return 0;
}
