// The Zunt watch's POI message (an encoded TML message) through the load into the host tree
// and back through the save; a first byte 'J' makes the rest a JSON waypoint tree of the web
// service for the Waypoints image instead.
#include "Common/debug.h"
#include "Device/Kestiva/Zunt/ZuntPoi.h"
#include "tests/Device/Kestiva/ZuntData/ZuntTestSupport.h"

#include <boost/property_tree/json_parser.hpp>

#include <cstddef>
#include <cstdint>
#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool s_quiet = (Vermila::setDebugLevel(5), true); // above ERROR: nothing is logged
    (void)s_quiet;
    if (size > 0 && data[0] == 'J') {
        boost::property_tree::ptree web;
        try {
            std::istringstream in(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
            boost::property_tree::read_json(in, web);
        } catch (const std::exception&) {
            return 0;
        }
        for (const char* model : {"Zunt", "Lupex"}) {
            const auto image = Zunt::ZuntPoi::waypointsTreeToBinArray(web, model, "1.0.0");
            if (image.size() != Zunt::ZuntPoi::kImageSize)
                __builtin_trap();
        }
        return 0;
    }
    ZuntTest::FakeZuntLink link;
    link.poiCountValue = 1;
    link.poiBytes.assign(data, data + size);
    for (const bool iso : {false, true}) {
        link.utf8 = !iso;
        link.mapping = iso;
        boost::property_tree::ptree tree;
        if (Zunt::ZuntPoi::loadTmlPOIs(link, tree) != DEVICE_RESULT_OK)
            return 0;
        Zunt::ZuntPoi::saveTmlPOIs(link, tree);
    }
    return 0;
}
