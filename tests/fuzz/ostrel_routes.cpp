// The route store image built from any routes document (XML), in both forms, with and without
// the waypoint type map.
#include "Common/Exceptions.h"
#include "Common/XmlRead.h"
#include "Common/debug.h"
#include "Device/Kestiva/Ostrel/OstrelRoutes.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The static initialiser makes the debug-level call happen only on the first input the process
    // runs.
    static const bool s_quiet = (Vermila::setDebugLevel(5), true); // above ERROR: nothing is logged
    (void)s_quiet;
    using namespace Duraridev::Ostrel;
    boost::property_tree::ptree doc;
    try {
        std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
        // Input that is not well-formed XML is rejected here and never reaches the route builder.
        Util::readXml(in, doc, boost::property_tree::xml_parser::trim_whitespace);
    } catch (const std::exception&) {
        return 0;
    }
    // A document without a "routes" node gives an empty tree, so the builder still runs on an
    // empty route list.
    const boost::property_tree::ptree routes = doc.get_child("routes", boost::property_tree::ptree());
    // Each input is built four times, once for each pairing of form and map flag.
    for (RouteForm form : {RouteForm::Plain, RouteForm::AltiGraph}) {
        for (bool map : {true, false}) {
            RouteImage image;
            try {
                // The size and point-count rule is checked only when the build reports OK, and a
                // caught ptree_error or DeviceException counts as a refusal; any other exception
                // escapes to the fuzzer.
                if (buildRouteImage(routes, form, map, image) == DEVICE_RESULT_OK &&
                    (image.bytes.size() != kRouteStoreSize || image.pointCount > kMaxRoutePoints))
                    __builtin_trap();
            } catch (const boost::property_tree::ptree_error&) {
            } catch (const DeviceException&) {
            }
        }
    }
    return 0;
}
