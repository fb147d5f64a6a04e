// Routes from the service into the device tree: "routes.route" {routepoints.routepoint*, name,
// pointcount, distance, ascent, descent} and the route's waypoints under "waypoints.waypoint"
// with routename, routeindex and timestamp. Route names are unique among the routenames of the
// tree's waypoints and fit the watch's 15-byte field.
#include <charconv>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <tuple>

#include <boost/algorithm/string/trim.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <zlib.h>

#include "Adapter/JSONAdapter.h"
#include "Adapter/ServiceAdapter.h"
#include "Adapter/TypedValue.h"
#include "Common/debug.h"
#include "REST/QVConn.h"
#include "REST/QoveloServiceDataSteps.h"

namespace pt = boost::property_tree;

namespace Vivoda
{

namespace
{

bool isContinuationByte(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

// Cuts the text to at most `bytes` bytes without splitting a character: the cut moves back over
// up to three continuation bytes (text that is not UTF-8 there is cut at the byte).
void cutToBytes(std::string& text, std::size_t bytes)
{
    if (text.size() <= bytes)
        return;
    std::size_t cut = bytes;
    for (int back = 0; back < 3 && cut > 0 && isContinuationByte(static_cast<unsigned char>(text[cut]));
         ++back)
        --cut;
    if (isContinuationByte(static_cast<unsigned char>(text[cut])))
        cut = bytes;
    text.erase(cut);
}

// The number after a base, or 1 when the trailing digits do not make one (too large).
int nextNumber(const std::string& digits)
{
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size() ||
        value == std::numeric_limits<std::int32_t>::max())
        return 1;
    return value + 1;
}

// Base64 text -> gzip stream -> its content, handed to `take` piece by piece; at most
// kMaxRoutePointsBytes. False when `take` stopped it by returning false.
bool inflateBase64(const std::string& text, const std::function<bool(std::string_view)>& take)
{
    std::string packed;
    CryptoPP::StringSource(text, true, new CryptoPP::Base64Decoder(new CryptoPP::StringSink(packed)));

    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
        throw std::runtime_error("route points: inflate could not start");
    std::size_t inflated = 0;
    char buffer[16384];
    stream.next_in = reinterpret_cast<Bytef*>(packed.data());
    stream.avail_in = static_cast<uInt>(packed.size());
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END) {
            inflateEnd(&stream);
            throw std::runtime_error("route points: corrupt gzip stream");
        }
        const std::size_t length = sizeof buffer - stream.avail_out;
        inflated += length;
        if (!take(std::string_view(buffer, length))) {
            inflateEnd(&stream);
            return false;
        }
        if (inflated > kMaxRoutePointsBytes) {
            inflateEnd(&stream);
            throw std::runtime_error("route points: more than 8 MiB of points");
        }
        if (status == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) {
            inflateEnd(&stream);
            throw std::runtime_error("route points: truncated gzip stream");
        }
    }
    inflateEnd(&stream);
    return true;
}

// The commas of a JSON text's outer list (outside strings and inner values), over its pieces.
struct PointCounter {
    std::size_t depth = 0;
    std::size_t outerCommas = 0;
    bool inString = false;
    bool escaped = false;

    void add(std::string_view piece)
    {
        for (const char c : piece) {
            if (escaped)
                escaped = false;
            else if (inString) {
                if (c == '\\')
                    escaped = true;
                else if (c == '"')
                    inString = false;
            } else if (c == '"')
                inString = true;
            else if (c == '[' || c == '{')
                ++depth;
            else if ((c == ']' || c == '}') && depth > 0)
                --depth;
            else if (c == ',' && depth == 1)
                ++outerCommas;
        }
    }
};

// The one cap of a route's points, whichever form they came in: the points request asks for at
// most kMaxRoutePoints ("maxpoints=1000"), and a route's "pointcount" is 16-bit.
void refuseTooManyRoutePoints(std::size_t points)
{
    if (points > kMaxRoutePoints)
        throw std::runtime_error("route points: more than 1000 points");
}

// A whole number 0..255 in the text.
bool isPointType(const std::string& text, unsigned& type)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), type);
    return error == std::errc() && end == text.data() + text.size() && !text.empty() && type <= 255;
}

// The text of the first child of that name, or "" when there is none.
const std::string& childText(const pt::ptree& tree, const std::string& name)
{
    static const std::string none;
    const auto found = tree.find(name);
    return found == tree.not_found() ? none : found->second.data();
}

// A new last child of that name holding `value`, which is left empty (moved, not copied).
void appendMoved(pt::ptree& tree, const std::string& name, pt::ptree& value)
{
    Adapter::addEmpty(tree, name).swap(value);
}

pt::ptree& firstChild(pt::ptree& tree, const char* name)
{
    const auto found = tree.get_child_optional(name);
    return found ? *found : tree.add_child(name, pt::ptree());
}

} // namespace

bool isRouteNameAlreadyUsed(const pt::ptree& deviceTree, std::string name, const std::string& user)
{
    const std::string prefix = name.substr(0, kRouteNameBytes);
    if (const auto waypoints = deviceTree.get_child_optional("waypoints"))
        for (const auto& waypoint : *waypoints)
            if (waypoint.second.get<std::string>("routename", "").substr(0, kRouteNameBytes) == prefix) {
                DBG_DEBUG("[%s] %s, route name <%s> was already being used", user.c_str(),
                          "isRouteNameAlreadyUsed", name.c_str());
                return true;
            }
    DBG_DEBUG("[%s] %s,route name <%s> was free", user.c_str(), "isRouteNameAlreadyUsed", name.c_str());
    return false;
}

void makeRouteNameUnique(const pt::ptree& deviceTree, std::string& name, const std::string& user)
{
    // The watch shows names of one- and two-byte characters only.
    if (name.empty() || (static_cast<unsigned char>(name[0]) & 0xE0) == 0xE0) {
        DBG_TRACE("QoveloService: changing route name from <%s> to <Route 0>", name.c_str());
        name = "Route 0";
    }
    cutToBytes(name, kRouteNameBytes);
    try {
        while (isRouteNameAlreadyUsed(deviceTree, name, user)) {
            std::string base = name;
            int number = 1;
            const std::size_t last = name.find_last_not_of("0123456789");
            if (last != std::string::npos && last + 1 < name.size()) {
                base = boost::algorithm::trim_copy(name.substr(0, last + 1));
                number = nextNumber(name.substr(last + 1));
            }
            DBG_TRACE("[%s] %s, changing route name from: base name <%s>, number %d", user.c_str(),
                      "makeRouteNameUnique", base.c_str(), number);
            const std::string suffix = " " + std::to_string(number);
            cutToBytes(base, kRouteNameBytes - suffix.size());
            name = base + suffix;
            DBG_TRACE("[%s] %s, changed route name to <%s>", user.c_str(), "makeRouteNameUnique",
                      name.c_str());
        }
    } catch (const std::exception& e) {
        DBG_ERROR("[%s] - %s Exception %s", user.c_str(), "makeRouteNameUnique", e.what());
        name = "Unknown";
    }
}

void uncompressRoutePoints(pt::ptree& points, const std::string& user)
{
    const auto compressed = points.get_child_optional("CompressedRoutePoints");
    if (!compressed)
        return;
    DBG_TRACE("[%s] %s, found compressed route points, uncompressing", user.c_str(), "uncompressRoutePoints");
    // The text on its own draws from a budget of a points answer: any answer that its points
    // step took passes here too.
    AnswerValueBudget budget(QVConn::answerLimitOf("getRoutePoints"), "route points");
    budget.beginText();
    // The points are the members of the outer list: more than kMaxRoutePoints of them are told
    // from its commas, before the text is parsed.
    PointCounter counter;
    std::string content;
    if (!inflateBase64(compressed->data(), [&](std::string_view piece) {
            content.append(piece);
            counter.add(piece);
            return budget.add(piece);
        }))
        throw std::runtime_error(budget.refuse());
    refuseTooManyRoutePoints(counter.outerCommas + 1); // n outer commas: n + 1 points
    pt::ptree parsed = JSONAdapter::deserializeToPtree("{\"RoutePoints\":" + content + "}", true);
    content = std::string();
    pt::ptree& list = parsed.get_child("RoutePoints");
    refuseTooManyRoutePoints(list.size());
    points.erase("CompressedRoutePoints");
    pt::ptree& target = points.put_child("RoutePoints", pt::ptree());
    target.swap(list);
}

bool drawCompressedRoutePoints(const pt::ptree& points, AnswerValueBudget& budget)
{
    const auto compressed = points.get_child_optional("CompressedRoutePoints");
    if (!compressed)
        return true;
    budget.beginText();
    try {
        return inflateBase64(compressed->data(), [&](std::string_view piece) { return budget.add(piece); });
    } catch (const std::exception&) {
        return true; // a corrupt or oversized stream fails in uncompressRoutePoints, as ever
    }
}

void convertRoutePointsToWaypoints(const pt::ptree& points, std::string routeName, std::string timestamp,
                                   std::uint32_t distance, std::uint16_t ascent, std::uint16_t descent,
                                   pt::ptree& deviceTree, const std::string& user)
{
    const TreeAdapter& waypointAdapter = qoveloAdapter("waypoints");
    const TreeAdapter& pointAdapter = qoveloAdapter("routepoints");
    const auto list = points.get_child_optional("RoutePoints");
    if (!list)
        return;
    refuseTooManyRoutePoints(list->size());
    DBG_TRACE("[%s] %s, found uncompressed route points", user.c_str(), "convertRoutePointsToWaypoints");
    const pt::ptree* first = nullptr;
    const pt::ptree* last = nullptr;
    bool hasWaypoint = false;
    pt::ptree route;
    pt::ptree* routePoints = nullptr; // the route's "routepoints", made with its first point
    const pt::ptree::value_type emptyRoutePoint("routepoint", pt::ptree());
    std::uint16_t pointCount = 0;
    std::uint16_t routeIndex = 0;

    const auto addWaypoint = [&](pt::ptree waypoint) {
        waypoint.put("routename", routeName);
        waypoint.put("routeindex", routeIndex++);
        waypoint.put("timestamp", timestamp);
        appendMoved(firstChild(deviceTree, "waypoints"), "waypoint", waypoint);
    };

    for (const auto& item : *list) {
        const pt::ptree& point = item.second;
        if (!first || first->empty())
            first = &point;
        last = &point;
        unsigned type = 0;
        if (isPointType(childText(point, "Type"), type) && point.get_child_optional("Name")) {
            pt::ptree waypoint;
            waypointAdapter.convert(waypoint, point, true, user);
            DBG_TRACE("[%s] %s, found route waypoint <%s>", user.c_str(), "convertRoutePointsToWaypoints",
                      point.get<std::string>("Name", "").c_str());
            addWaypoint(std::move(waypoint));
            hasWaypoint = true;
        }
        // Converted in place: when the conversion throws, the route is dropped with what it holds.
        if (!routePoints)
            routePoints = &Adapter::addEmpty(route, "routepoints");
        pt::ptree& converted = routePoints->push_back(emptyRoutePoint)->second;
        pointAdapter.convert(converted, point, true, user);
        unsigned convertedType = 88;
        if (!isPointType(childText(converted, "Type"), convertedType))
            convertedType = 88;
        DBG_TRACE("[%s] %s, added routepoint with type %d", user.c_str(), "convertRoutePointsToWaypoints",
                  static_cast<int>(convertedType));
        ++pointCount;
    }
    if (!route.get_child_optional("routepoints"))
        return;
    DBG_TRACE("[%s] %s,routepoints exist for route <%s>, add to device tree", user.c_str(),
              "convertRoutePointsToWaypoints", routeName.c_str());
    route.add("name", routeName);
    route.add("pointcount", pointCount);
    route.add("distance", distance);
    route.add("ascent", ascent);
    route.add("descent", descent);
    firstChild(deviceTree, "routes")
        .push_back(pt::ptree::value_type("route", pt::ptree()))
        ->second.swap(route);

    if (!hasWaypoint) {
        DBG_INFO("[%s] %s,no waypoints for route <%s>, force adding start point and end point", user.c_str(),
                 "convertRoutePointsToWaypoints", routeName.c_str());
        for (const auto& [point, label, type] : {std::tuple{first, "A", 23u}, std::tuple{last, "B", 24u}}) {
            pt::ptree waypoint;
            waypointAdapter.convert(waypoint, *point, true, user);
            waypoint.put("name", label);
            waypoint.put("type", static_cast<unsigned>(static_cast<std::uint8_t>(type)));
            addWaypoint(std::move(waypoint));
        }
    }
}

ReturnCode processRouteUriToDeviceTree(const SavedRoutes& routes, pt::ptree& deviceTree,
                                       const std::string& user)
{
    DBG_TRACE("[%s] %s", user.c_str(), "processRouteUriToDeviceTree");
    try {
        for (const auto& entry : routes) {
            const StateMachine::ActivityContextData::RouteInfo& route = entry.second;
            std::string name = route.name;
            makeRouteNameUnique(deviceTree, name, user);
            // Only compressed points are rewritten, in a copy; plain ones are read where they are.
            pt::ptree inflated;
            const pt::ptree* points = &route.routePoints;
            if (route.routePoints.get_child_optional("CompressedRoutePoints")) {
                inflated = route.routePoints;
                uncompressRoutePoints(inflated, user);
                points = &inflated;
            }
            convertRoutePointsToWaypoints(*points, name, route.lastModificationDate,
                                          static_cast<std::uint32_t>(route.distance),
                                          static_cast<std::uint16_t>(route.ascent),
                                          static_cast<std::uint16_t>(route.descent), deviceTree, user);
        }
        if (!deviceTree.get_child_optional("waypoints"))
            deviceTree.add_child("waypoints", pt::ptree());
        if (!deviceTree.get_child_optional("routes"))
            deviceTree.add_child("routes", pt::ptree());
        return RC_OK;
    } catch (const std::exception& e) {
        DBG_DEBUG("[%s] %s, Execption: %s", user.c_str(), "processRouteUriToDeviceTree", e.what());
        throw;
    }
}

} // namespace Vivoda
