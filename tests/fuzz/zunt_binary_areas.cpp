// The Zunt watch's area list as it arrives from the watch (an encoded TML message), through
// the tree form, the lookups, the table print, the satellite write and the save of an areas
// tree without image files. The fake link writes nothing anywhere.
#include "Common/debug.h"
#include "Device/Kestiva/Zunt/ZuntBinaryAreas.h"
#include "Device/Kestiva/Zunt/ZuntCredentials.h"
#include "tests/Device/Kestiva/ZuntData/ZuntTestSupport.h"

#include <cstddef>
#include <cstdint>
#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool s_quiet = (Vermila::setDebugLevel(5), true); // above ERROR: nothing is logged
    (void)s_quiet;
    ZuntTest::FakeZuntLink link;
    link.dataDir = "/nonexistent-zunt-fuzz";
    link.areaBytes.assign(data, data + size);
    boost::property_tree::ptree tree;
    if (Zunt::ZuntBinaryAreas::getTmlBinaryAreas(link, tree) != DEVICE_RESULT_OK)
        return 0;
    const boost::property_tree::ptree raw = tree;
    for (const char* name : {"GpsSGEE", "GlonassSGEE"})
        Zunt::ZuntCredentials::updateSgeeFile(link, raw, data, size, name);
    if (!tree.get_child_optional(Zunt::ZuntBinaryAreas::kAreasKey))
        return 0;
    Zunt::ZuntBinaryAreas::toTreeForm(tree);
    bool found = false;
    Zunt::ZuntBinaryAreas::findBinaryArea(found, tree, "Apps");
    (void)Zunt::ZuntBinaryAreas::getBinaryArea(raw, "Routes");
    std::ostringstream out;
    Zunt::ZuntBinaryAreas::printBinaryAreas(tree, out);
    (void)Zunt::ZuntBinaryAreas::getBinarySettingsTotalSize(tree);
    Zunt::ZuntBinaryAreas::saveBinarySettings(link, tree);
    return 0;
}
