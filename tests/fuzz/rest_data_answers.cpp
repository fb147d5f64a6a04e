// Arbitrary service answers through the data steps, with no server. Byte 0 picks the input; the
// rest is split at 0xFF bytes into pieces:
//   0 a timeline answer (GetTimeline, nested "Attributes" texts included)
//   1 route answers and their points answers in pairs (route, points, route, points, ...), then the
//     conversion into a device tree: the points answers of one job share its value budget
//   2 a "CompressedRoutePoints" text (Base64, gzip, bombs) and its conversion
//   3 a user device record and a device tree (JSON) through the merge and the record update
//   4 a record's "RouteURIs" text: the pieces hold no comma and none is empty
// Nothing may crash or hang.
#include <cstdint>
#include <cstdlib>
#include <map>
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
            for (std::size_t i = 0; i < pieces.size(); i += 2) {
                qs->routeCounterUp(1);
                routes.response(qs, Vivoda::RC_OK, "/routes/" + std::to_string(i / 2 + 1), pieces[i]);
            }
            // Each saved route gets the points piece of the last route answer that named its key.
            std::map<std::string, std::string> answers;
            for (std::size_t i = 0; i < pieces.size(); i += 2)
                answers[parsed(pieces[i]).get<std::string>("RoutePointsURI", "")] =
                    i + 1 < pieces.size() ? pieces[i + 1] : std::string();
            for (const auto& saved : qs->getSavedRouteResponses()) {
                qs->routeCounterUp(1);
                points.response(qs, Vivoda::RC_OK, saved.first, answers[saved.first]);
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
