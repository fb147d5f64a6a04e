// The steps of the data activities of the direct web-service facade: the move upload, the
// firmware version / record / image chain, the timeline upload and download, the waypoint merge
// and update, and the route steps; with the route conversion helpers they use.
//
// Every step derives from StateMachine::Operation, keeps its class name in a static ID and holds
// no state of its own (PostTimeline keeps the key list of the "timeline" mapping). A step's run()
// calls the endpoint client synchronously, hands the answer to its own response() and returns
// what that returns; response() records the job's result in the data's mResult.
//
// Errors: an unexpected std::exception inside a step goes to handleException (ERROR line, HTTP
// 500, result 417) and the step returns 500; the cases the service can cause (missing keys,
// malformed answers) are told at each step. The JSON texts inside an answer (timeline
// "Attributes", "CompressedRoutePoints") draw from the answer's value budget before they are
// parsed (AnswerValueBudget); an answer that holds more is refused whole with the budget's error.
// The points answers that a route job keeps until its conversion draw from the job's budget as
// well (QSContextData::mKeptAnswers), and the conversion reads one route's points at a time.
//
// Threading: a step runs on the thread of the job that runs its activity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

#include "Common/Json.h"
#include "REST/AnswerValueBudget.h"
#include "REST/QoveloServiceSettings.h"
#include "REST/StateMachine.h"

namespace Vivoda
{

#define VIVODA_DATA_STEP_SHAPE(Class)                                                                        \
  public:                                                                                                    \
    static const std::string ID;                                                                             \
    std::string getID() const override                                                                       \
    {                                                                                                        \
        return ID;                                                                                           \
    }                                                                                                        \
    ReturnCode run(DataPtr data) override;                                                                   \
    ReturnCode response(DataPtr data, ReturnCode code, std::string details, std::string answer) override;

// ---- moves ----------------------------------------------------------------------------------

// Posts one move ("tml.DeviceLog", else "logs.Log", else a tree with a top-level "header") as
// the service's move JSON and puts "QVStatusCode" into the move's log tree. The POST waits up to
// uploadTimeout() of silence; the connection's own limit is restored after it.
class SyncDeviceMoves : public StateMachine::Operation
{
    VIVODA_DATA_STEP_SHAPE(SyncDeviceMoves)
    // The wait limit of the move POST in seconds, 1800 unless a test sets another.
    static std::uint32_t uploadTimeout();
    static void setUploadTimeout(std::uint32_t seconds);
};

// Equal "LocalTime" texts of two track samples. A sample without "LocalTime" logs the assertion
// and throws Util::Json::TypeError.
bool TrackSampleTimeMatch(const ::Util::Json::Value& a, const ::Util::Json::Value& b);

// ---- firmware -------------------------------------------------------------------------------

// The version answer ("hardware") into mFirmwareTree; mFirmwareUri from "hardware.firmware.uri".
class GetFirmwareVersion : public StateMachine::Operation
{
    VIVODA_DATA_STEP_SHAPE(GetFirmwareVersion)
};

// The record at mFirmwareUri ("firmware") into mFirmwareTree; mFirmwareUri becomes its
// "firmware.binaryUri".
class GetFirmwareInfo : public StateMachine::Operation
{
    VIVODA_DATA_STEP_SHAPE(GetFirmwareInfo)
};

// The image at mFirmwareUri into the caller's buffer (new[], the caller frees it). An image
// larger than kMaxImageSize, or one whose SHA-256 differs from "firmware.sha256" of
// mFirmwareTree when the record gives one, is freed and gives 417.
class DownloadFirmwareImage : public StateMachine::Operation
{
    VIVODA_DATA_STEP_SHAPE(DownloadFirmwareImage)
    static constexpr std::uint32_t kMaxImageSize = 16u * 1024u * 1024u;
};

// ---- timeline -------------------------------------------------------------------------------

class PostTimeline : public StateMachine::Operation
{
    VIVODA_DATA_STEP_SHAPE(PostTimeline)
    // Reads the key list of the "timeline" mapping.
    PostTimeline();
    const std::vector<std::string>& schemaKeys() const { return mSchemaKeys; }
    // The upload document of the request tree's "Samples" (throws ptree_bad_path without it).
    std::string buildDocument(const boost::property_tree::ptree& request, const std::string& user) const;

  private:
    std::vector<std::string> mSchemaKeys;
};

class GetTimeline : public StateMachine::Operation
{
    VIVODA_DATA_STEP_SHAPE(GetTimeline)
};

// ---- waypoints ------------------------------------------------------------------------------

// Merges the record's "Waypoints" with the device's list; 200, 202 (autogenerated points of
// interest to send) or 500.
class ConvertAndMergeDevicePOIs : public StateMachine::Operation
{
    VIVODA_DATA_STEP_SHAPE(ConvertAndMergeDevicePOIs)
};

class UpdatePOIs : public StateMachine::Operation
{
    VIVODA_DATA_STEP_SHAPE(UpdatePOIs)
};

// Sends the markup list with the autogenerated points of interest; "tml.AutogenPOIs" leaves the
// device tree only after the PUT answered 200.
class AutogenPOIsUpdate : public StateMachine::Operation
{
    VIVODA_DATA_STEP_SHAPE(AutogenPOIsUpdate)
};

// ---- routes ---------------------------------------------------------------------------------

class GetRoutes : public StateMachine::Operation
{
    VIVODA_DATA_STEP_SHAPE(GetRoutes)
};

class GetRoutePoints : public StateMachine::Operation
{
    VIVODA_DATA_STEP_SHAPE(GetRoutePoints)
    virtual bool hasRoutes(DataPtr data);
};

class ProcessRouteUriToDeviceTree : public StateMachine::Operation
{
    VIVODA_DATA_STEP_SHAPE(ProcessRouteUriToDeviceTree)
};

#undef VIVODA_DATA_STEP_SHAPE

// The route URIs of a record's "RouteURIs": a comma-separated text (empty pieces dropped, no
// trimming); a JSON array arrives as children, each taken as such a text.
std::vector<std::string> routeUriList(const boost::property_tree::ptree& record);

// Altitude rule of route answers: 65535 (unknown) for a missing, negative or non-numeric value,
// else the value rounded half up, 65535 at most.
std::uint16_t routeAltitude(const boost::property_tree::ptree& route, const char* member);

// Route conversion into the device tree's "routes" and "waypoints".
using SavedRoutes = std::map<std::string, StateMachine::ActivityContextData::RouteInfo>;
ReturnCode processRouteUriToDeviceTree(const SavedRoutes& routes, boost::property_tree::ptree& deviceTree,
                                       const std::string& user);
// Makes `name` unused among the "routename"s of the tree's waypoints, at most 15 bytes, never
// cutting a UTF-8 character.
void makeRouteNameUnique(const boost::property_tree::ptree& deviceTree, std::string& name,
                         const std::string& user);
bool isRouteNameAlreadyUsed(const boost::property_tree::ptree& deviceTree, std::string name,
                            const std::string& user);
// "CompressedRoutePoints" (Base64 of gzip of the JSON list) into "RoutePoints". The inflated text
// is capped at kMaxRoutePointsBytes, its values at those of a points answer (AnswerValueBudget)
// and the list at kMaxRoutePoints (counted from the outer list's commas), each refused before the
// text is parsed; more, and any corrupt stream, throws std::runtime_error.
void uncompressRoutePoints(boost::property_tree::ptree& points, const std::string& user);
// Draws the values of the inflated "CompressedRoutePoints" text of a points answer, when it has
// one, from the answer's budget without parsing it; false when they pass the budget. A corrupt or
// oversized stream draws what it gave before its fault and is left to uncompressRoutePoints.
bool drawCompressedRoutePoints(const boost::property_tree::ptree& points, AnswerValueBudget& budget);
// "RoutePoints" into a route under "routes" and its waypoints under "waypoints". A list of more
// than kMaxRoutePoints points throws std::runtime_error before anything is added, as
// uncompressRoutePoints refuses a compressed one.
void convertRoutePointsToWaypoints(const boost::property_tree::ptree& points, std::string routeName,
                                   std::string timestamp, std::uint32_t distance, std::uint16_t ascent,
                                   std::uint16_t descent, boost::property_tree::ptree& deviceTree,
                                   const std::string& user);
constexpr std::size_t kMaxRoutePointsBytes = 8u * 1024u * 1024u;
constexpr std::size_t kMaxRoutePoints = 1000;
// Longest route name the watch keeps, in bytes.
constexpr std::size_t kRouteNameBytes = 15;

} // namespace Vivoda
