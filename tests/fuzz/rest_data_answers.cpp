// Arbitrary service answers through the data steps, with no server. Byte 0 picks the input; the
// rest is split at 0xFF bytes into pieces:
//   0 a timeline answer (GetTimeline, nested "Attributes" texts included)
//   1 a route answer and its points answer, then the conversion into a device tree
//   2 a "CompressedRoutePoints" text (Base64, gzip, bombs) and its conversion
//   3 a user device record and a device tree (JSON) through the merge and the record update
//   4 a record's "RouteURIs" text: the pieces hold no comma and none is empty
// Nothing may crash or hang.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/property_tree/ptree.hpp>

#include "Adapter/JSONAdapter.h"
#include "Adapter/ServiceAdapter.h"
#include "Common/debug.h"
#include "REST/QoveloServiceContextData.h"
#include "REST/QoveloServiceDataSteps.h"

namespace pt = boost::property_tree;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Vermila::setDebugLevel(LOG_LEVEL_ERROR + 1); // above ERROR: nothing is logged
    ServiceAdapterFactory::appInstance()->initFromFile(std::string(ZIB_SOURCE_DIR) +
                                                       "/config/ServiceAdapter.xml");
    return 0;
}

namespace
{

pt::ptree parsed(const std::string& text)
{
    try {
        return Vivoda::JSONAdapter::deserializeToPtree(text, false);
    } catch (const std::exception&) {
        return pt::ptree();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    std::vector<std::string> pieces(1);
    for (std::size_t i = 1; i < size; ++i) {
        if (data[i] == 0xFF)
            pieces.emplace_back();
        else
            pieces.back().push_back(static_cast<char>(data[i]));
    }
    pieces.resize(std::max<std::size_t>(pieces.size(), 2));

    pt::ptree device;
    device.put("device.serial", "FUZZ1");
    device.put("device.version.software", "1.5.4");
    auto qs = boost::make_shared<Vivoda::QSContextData>();
    qs->mUser = "fuzz";
    qs->mSerial = "FUZZ1";
    qs->mDeviceTree = &device;

    try {
        switch (data[0] % 5) {
        case 0: {
            Vivoda::GetTimeline step;
            step.response(qs, Vivoda::RC_OK, "", pieces[0]);
            break;
        }
        case 1: {
            Vivoda::GetRoutes routes;
            Vivoda::GetRoutePoints points;
            qs->routeCounterUp(1);
            routes.response(qs, Vivoda::RC_OK, "/routes/1", pieces[0]);
            for (const auto& saved : qs->getSavedRouteResponses()) {
                qs->routeCounterUp(1);
                points.response(qs, Vivoda::RC_OK, saved.first, pieces[1]);
            }
            Vivoda::ProcessRouteUriToDeviceTree process;
            process.run(qs);
            break;
        }
        case 2: {
            pt::ptree points;
            points.put("CompressedRoutePoints", pieces[0]);
            Vivoda::uncompressRoutePoints(points, "fuzz");
            Vivoda::convertRoutePointsToWaypoints(points, "Route", "none", 1, 2, 3, device, "fuzz");
            break;
        }
        case 3: {
            qs->mUserDeviceTree = parsed(pieces[0]);
            pt::ptree extra = parsed(pieces[1]);
            for (auto& child : extra)
                device.push_back(child);
            Vivoda::ConvertAndMergeDevicePOIs merge;
            merge.run(qs);
            Vivoda::UpdatePOIs update;
            update.run(qs);
            break;
        }
        default: {
            pt::ptree record;
            record.put("RouteURIs", pieces[0]);
            for (const std::string& uri : Vivoda::routeUriList(record))
                if (uri.empty() || uri.find(',') != std::string::npos)
                    std::abort();
            break;
        }
        }
    } catch (const std::exception&) {
        // Parse and conversion failures are the caller's to report; they must only not crash.
    }
    return 0;
}
