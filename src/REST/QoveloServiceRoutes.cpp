// The route steps: the route records of the user device record's "RouteURIs", their points, and
// their conversion into the device tree (QoveloServiceRouteConversion.cpp).
//
// Route answer: {"Name", "LastModificationDate", "Distance", "AscentAltitude", "DescentAltitude",
// "RoutePointsURI"}; points answer: {"RoutePoints": [...]} or {"CompressedRoutePoints": text}, the
// text's values counted with the body's against the answer's value budget and, with those of the
// job's other points answers, against the job's (QSContextData::mKeptAnswers).
// Both addresses go through the endpoint client's address rules before anything is sent.
#include <cmath>
#include <stdexcept>
#include <utility>

#include <boost/property_tree/ptree.hpp>

#include "Adapter/JSONAdapter.h"
#include "Common/debug.h"
#include "REST/QVConn.h"
#include "REST/QoveloServiceContextData.h"
#include "REST/QoveloServiceDataSteps.h"
#include "REST/QoveloServiceSteps.h"
#include "platform/http/HttpTransport.h"

namespace pt = boost::property_tree;

namespace Vivoda
{

// Each step's ID names it in its trace and error lines.
const std::string GetRoutes::ID = "GetRoutes";
const std::string GetRoutePoints::ID = "GetRoutePoints";
const std::string ProcessRouteUriToDeviceTree::ID = "ProcessRouteUriToDeviceTree";

namespace
{

// The connection is fetched again for every request; a missing one throws logic_error, which each
// run catches.
boost::shared_ptr<QVConn> routeEndpoint(QSContextData& qs)
{
    boost::shared_ptr<QVConn> connection = qs.getQVConnection();
    if (!connection)
        throw std::logic_error("the activity has no endpoint client");
    return connection;
}

// The counter rule of both route answers: 0 while answers are outstanding, then the status.
ReturnCode countDown(QSContextData& qs)
{
    if (qs.routeCounterDown() != 0) {
        if (qs.getProcessedRoutesStatus() == RC_OK)
            qs.mResult = RC_WAIT;
        return RC_WAIT;
    }
    return qs.getProcessedRoutesStatus();
}

// The whole text must parse as an integer within int32 range. For example, "12.5" uses only 2 of
// its 4 characters, and "12km" has trailing text, so both give 0. An empty or non-numeric text
// makes stoll throw, which also gives 0.
std::int64_t routeDistance(const pt::ptree& route)
{
    const std::string text = route.get<std::string>("Distance", "");
    try {
        std::size_t used = 0;
        const long long value = std::stoll(text, &used);
        if (used == text.size() && value >= INT32_MIN && value <= INT32_MAX)
            return value;
    } catch (const std::exception&) {
    }
    return 0;
}

} // namespace

// "RouteURIs" is either one text value with no children, which is split directly, or a list whose
// elements are each split and then joined in order. A record without the node gives an empty list.
std::vector<std::string> routeUriList(const pt::ptree& record)
{
    std::vector<std::string> out;
    const auto node = record.get_child_optional("RouteURIs");
    if (!node)
        return out;
    if (node->empty())
        return splitUriList(node->data());
    for (const auto& element : *node)
        for (std::string& uri : splitUriList(element.second.data()))
            out.push_back(std::move(uri));
    return out;
}

// A member that is missing, not convertible to float, negative or NaN gives 65535; the !(x >= 0)
// test also catches NaN. Other values are rounded half up and capped: 12.5 becomes 13, while
// 65534.6 and 70000 both become 65535.
std::uint16_t routeAltitude(const pt::ptree& route, const char* member)
{
    const auto value = route.get_optional<float>(member);
    if (!value || !(*value >= 0))
        return 65535;
    const double k = std::floor(static_cast<double>(*value) + 0.5);
    return k < 65535 ? static_cast<std::uint16_t>(k) : 65535;
}

// When the record lists no route URIs, the step returns RC_OK without touching the counter or
// mResult.
ReturnCode GetRoutes::run(DataPtr data)
{
    steps::trace(data, ID, "run", false);
    QSContextData& qs = steps::context(data);
    try {
        const std::vector<std::string> uris = routeUriList(qs.mUserDeviceTree);
        if (uris.empty())
            return RC_OK;
        ReturnCode last = RC_OK;
        for (const std::string& uri : uris) {
            std::string body;
            const ReturnCode code = routeEndpoint(qs)->getRoute(uri, body);
            // The counter is raised before response runs, so the countDown inside response
            // balances this request.
            qs.routeCounterUp(1);
            last = response(data, code, uri, body);
            // The loop stops at the first failing service code unless response reported RC_WAIT.
            if (last != RC_WAIT && code != RC_OK) {
                DBG_ERROR("[%s] %s %s FETCH_ROUTE %s %d", qs.mUser.c_str(), ID.c_str(), "run", uri.c_str(),
                          static_cast<int>(code));
                return RC_SERVER_ERROR;
            }
        }
        return last;
    } catch (const std::exception& e) {
        DBG_ERROR("[%s] %s %s Exception %s", qs.mUser.c_str(), ID.c_str(), "run", e.what());
        qs.mResult = RC_EXPECTATION_FAILED;
        return RC_SERVER_ERROR;
    }
}

// Once the processed-routes status is no longer RC_OK, later answers are neither parsed nor
// allowed to overwrite it, so the first failure wins.
ReturnCode GetRoutes::response(DataPtr data, ReturnCode code, std::string uri, std::string body)
{
    steps::trace(data, ID, "response", false);
    QSContextData& qs = steps::context(data);
    if (code == RC_WAIT) {
        qs.mResult = RC_WAIT;
        return RC_WAIT;
    }
    if (code == RC_OK) {
        if (qs.getProcessedRoutesStatus() == RC_OK) {
            try {
                const pt::ptree route = JSONAdapter::deserializeToPtree(body, false);
                StateMachine::ActivityContextData::RouteInfo info;
                info.uri = uri;
                info.name = route.get<std::string>("Name", "");
                // The date defaults to "none". The conversion later writes this value as each
                // waypoint's timestamp.
                info.lastModificationDate = route.get<std::string>("LastModificationDate", "none");
                info.distance = routeDistance(route);
                info.ascent = routeAltitude(route, "AscentAltitude");
                info.descent = routeAltitude(route, "DescentAltitude");
                // The route record is saved under its points URI, which may be "" when the answer
                // has none. GetRoutePoints fetches each saved key.
                qs.saveRouteResponse(route.get<std::string>("RoutePointsURI", ""), info);
                qs.mResult = RC_OK;
            } catch (const std::exception& e) {
                handleException(data, "response", e.what());
                qs.setProcessedRoutesStatus(RC_SERVER_ERROR);
            }
        }
    } else if (qs.getProcessedRoutesStatus() == RC_OK) {
        qs.mResult = RC_EXPECTATION_FAILED;
        qs.setProcessedRoutesStatus(code);
    }
    return countDown(qs);
}

bool GetRoutePoints::hasRoutes(DataPtr data)
{
    return !steps::context(data).getSavedRouteResponses().empty();
}

ReturnCode GetRoutePoints::run(DataPtr data)
{
    steps::trace(data, ID, "run", false);
    QSContextData& qs = steps::context(data);
    if (!hasRoutes(data))
        return RC_OK;
    try {
        // The loop walks a copy of the table, so anything response stores through the context
        // cannot change the sequence being iterated.
        const SavedRoutes routes = qs.getSavedRouteResponses();
        ReturnCode last = RC_OK;
        for (const auto& route : routes) {
            std::string body;
            const ReturnCode code = routeEndpoint(qs)->getRoutePoints(route.first, body);
            qs.routeCounterUp(1);
            last = response(data, code, route.first, body);
            // Unlike GetRoutes, this loop tests the value response returned rather than the
            // service code, so a parse failure inside response also stops it.
            if (last != RC_WAIT && last != RC_OK) {
                qs.mResult = RC_EXPECTATION_FAILED;
                return RC_SERVER_ERROR;
            }
        }
        return last;
    } catch (const std::exception& e) {
        handleException(data, "run", e.what());
        return RC_SERVER_ERROR;
    }
}

ReturnCode GetRoutePoints::response(DataPtr data, ReturnCode code, std::string uri, std::string body)
{
    steps::trace(data, ID, "response", false);
    QSContextData& qs = steps::context(data);
    if (code == RC_WAIT) {
        qs.mResult = RC_WAIT;
        return RC_WAIT;
    }
    if (code == RC_OK) {
        if (qs.getProcessedRoutesStatus() == RC_OK) {
            qs.mResult = RC_OK;
            try {
                // The body and the points text inflated from it draw from one budget, and with
                // it from the budget that the points answers of the job share (the job keeps
                // them all until the conversion); an answer that holds more than either allows is
                // refused before its points are parsed.
                AnswerValueBudget budget(QVConn::answerLimitOf("getRoutePoints"),
                                         platform::http::maskUrlSecrets(uri), qs.mKeptAnswers);
                if (!budget.draw(body))
                    throw std::runtime_error(budget.refuse());
                pt::ptree points = JSONAdapter::deserializeToPtree(body, false);
                if (!drawCompressedRoutePoints(points, budget))
                    throw std::runtime_error(budget.refuse());
                // The parsed points are moved into the context and kept until
                // ProcessRouteUriToDeviceTree takes the table.
                qs.saveRoutePointsResponse(uri, std::move(points));
            } catch (const std::exception& e) {
                handleException(data, "response", e.what());
                qs.setProcessedRoutesStatus(RC_SERVER_ERROR);
            }
        }
    } else if (qs.getProcessedRoutesStatus() == RC_OK) {
        qs.mResult = RC_EXPECTATION_FAILED;
        qs.setProcessedRoutesStatus(code);
    }
    return countDown(qs);
}

// Any conversion exception is rethrown by processRouteUriToDeviceTree and caught here, which turns
// it into RC_SERVER_ERROR.
ReturnCode ProcessRouteUriToDeviceTree::run(DataPtr data)
{
    steps::trace(data, ID, "run", false);
    QSContextData& qs = steps::context(data);
    try {
        // Nothing reads the table after this step: it is taken over, not copied.
        const SavedRoutes routes = qs.takeSavedRouteResponses();
        return processRouteUriToDeviceTree(routes, steps::deviceTree(qs), qs.mUser);
    } catch (const std::exception& e) {
        handleException(data, "run", e.what());
        return RC_SERVER_ERROR;
    }
}

// The code passes through without setting mResult.
ReturnCode ProcessRouteUriToDeviceTree::response(DataPtr data, ReturnCode code, std::string, std::string)
{
    steps::trace(data, ID, "response", false);
    return code;
}

} // namespace Vivoda
