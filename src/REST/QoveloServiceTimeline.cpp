// The timeline steps: the upload of collected samples and the download of the user's samples.
//
// Upload document (compact, members in byte order, UTF-8 unescaped):
//   {"Samples":[{<mapped members>,"Attributes":{"tuvaro/tml/activity":{
//       "Header":{"Device":{"SerialNumber":"<Serial>"},"Name":"<library name or Unknown>"},
//       "Sample":{"Events":[<the sample's Events object>]}}}}, ...]}
// Every member of a sample that the "timeline" mapping does not name travels through the
// sample's "Attributes" text, in which every leaf is a string.
#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "Adapter/JSONAdapter.h"
#include "Adapter/ServiceAdapter.h"
#include "Common/debug.h"
#include "REST/QVConn.h"
#include "REST/QoveloServiceContextData.h"
#include "REST/QoveloServiceDataSteps.h"
#include "REST/QoveloServiceSteps.h"
#include "Storage/LogLibrary.h"
#include "platform/http/http_options.h"

namespace pt = boost::property_tree;

namespace Vivoda
{

// Each step's name in the activity's state registry (getID) and in its trace lines.
const std::string PostTimeline::ID = "PostTimeline";
const std::string GetTimeline::ID = "GetTimeline";

namespace
{

// 0, 200 and 503 as they are, every other code 417.
ReturnCode timelineResult(ReturnCode code)
{
    // Only mResult is mapped; response() still returns the raw code, so the transitions see it.
    // Example: a 401 from the service is recorded as 417 while the step returns 401.
    return (code == RC_WAIT || code == RC_OK || code == RC_UNAVAILABLE) ? code : RC_EXPECTATION_FAILED;
}

// Logs in the same layout as Operation::handleException, but records neither an HTTP code nor a
// result in the data.
void timelineError(const std::string& user, const std::string& id, const char* what)
{
    DBG_ERROR("[%s] %s %s Exception %s ", user.c_str(), id.c_str(), "run", what);
}

// A missing client throws std::logic_error. In run() that reaches the generic catch, which records
// HTTP 500 and result 417 through handleException.
boost::shared_ptr<QVConn> timelineEndpoint(QSContextData& qs)
{
    boost::shared_ptr<QVConn> connection = qs.getQVConnection();
    if (!connection)
        throw std::logic_error("the activity has no endpoint client");
    return connection;
}

// Replaces the "Attributes" text of a converted sample by the attribute block.
void buildAttributeBlock(JSONAdapter::Object& sample)
{
    // The text is expected to be a JSON object with "Events" and "Serial"; buildDocument puts the
    // sample's unmapped members there.
    const std::string& text = ::Util::Json::getStr(sample["Attributes"]);
    JSONAdapter::Object attributes = JSONAdapter::deserialize(text);
    ::Util::Json::Value& events = attributes["Events"];
    ::Util::Json::getObject(events);
    const std::string& serial = ::Util::Json::getStr(attributes["Serial"]);

    // The device name comes from the local log library by serial; device info without "name" gives
    // "Unknown".
    const pt::ptree info = Vermila::LogLibrary::appInstance()->getDeviceInfo(serial);
    JSONAdapter::Object header;
    header["Device"] = JSONAdapter::Object{{"SerialNumber", serial}};
    const auto name = info.get_optional<std::string>("name");
    header["Name"] = name ? *name : std::string("Unknown");
    JSONAdapter::Object record;
    record["Header"] = std::move(header);
    record["Sample"] = JSONAdapter::Object{{"Events", JSONAdapter::Array{std::move(events)}}};
    // Written last, so any exception above leaves the sample with its plain "Attributes" text;
    // buildDocument logs it and still uploads the sample.
    sample["Attributes"] = JSONAdapter::Object{{"tuvaro/tml/activity", std::move(record)}};
}

// The "Attributes" text of a downloaded sample; empty when it has none or holds an object.
std::string_view attributesText(const pt::ptree& element)
{
    // A child without children is a ptree leaf whose data is the text. A missing member, or one
    // with children (an object), gives an empty view. The view points into `element` and is valid
    // only while that tree lives.
    const auto attributes = element.get_child_optional("Attributes");
    return attributes && attributes->empty() ? std::string_view(attributes->data()) : std::string_view();
}

} // namespace

// Collects the first path segment of every "node" key of the "timeline" mapping, each only once.
// For example, keys "Events.Time" and "Events.Type" both give "Events". When the mapping cannot be
// read, the list stays empty, and buildDocument then treats every sample member as unmapped.
PostTimeline::PostTimeline()
{
    pt::ptree mapping;
    try {
        mapping = qoveloAdapter("timeline").getSchema();
    } catch (const std::exception& e) {
        DBG_DEBUG("PostTimeline: Invalid timeline schema entry");
        return;
    }
    for (const auto& child : mapping) {
        if (child.first != "node")
            continue;
        try {
            // A node without "<xmlattr>" throws ptree_bad_path and is skipped by the catch below.
            // One without a "key" attribute contributes the empty name.
            std::string key = child.second.get_child("<xmlattr>").get<std::string>("key", "");
            key = key.substr(0, key.find('.'));
            if (std::find(mSchemaKeys.begin(), mSchemaKeys.end(), key) == mSchemaKeys.end())
                mSchemaKeys.push_back(key);
        } catch (const std::exception&) {
            DBG_DEBUG("PostTimeline: Invalid timeline schema entry");
        }
    }
}

std::string PostTimeline::buildDocument(const pt::ptree& request, const std::string& user) const
{
    const TreeAdapter& adapter = qoveloAdapter("timeline");
    JSONAdapter::Array samples;
    // A request without "Samples" throws ptree_bad_path here; run() turns that into a 400.
    for (const auto& entry : request.get_child("Samples")) {
        pt::ptree copy = entry.second;
        pt::ptree extras;
        for (const auto& member : copy)
            if (std::find(mSchemaKeys.begin(), mSchemaKeys.end(), member.first) == mSchemaKeys.end())
                extras.put_child(pt::ptree::path_type(member.first, '.'), member.second);
        if (!extras.empty()) {
            try {
                std::ostringstream text;
                pt::write_json(text, extras, true);
                // When writing fails, the sample goes on without an "Attributes" text.
                copy.add("Attributes", text.str());
            } catch (const std::exception& e) {
                timelineError(user, ID, e.what());
            }
        }
        pt::ptree target;
        adapter.convert(target, copy, false, user);
        JSONAdapter::Object sample = JSONAdapter::convert(target, adapter.getSchema(), nullptr, false);
        try {
            buildAttributeBlock(sample);
        } catch (const std::exception& e) {
            timelineError(user, ID, e.what());
        }
        // Every sample is appended, including one whose attribute block could not be built.
        samples.emplace_back(std::move(sample));
    }
    JSONAdapter::Object document;
    document["Samples"] = std::move(samples);
    return JSONAdapter::serialize(document);
}

ReturnCode PostTimeline::run(DataPtr data)
{
    steps::trace(data, ID, "run", true);
    QSContextData& qs = steps::context(data);
    std::string document;
    try {
        static const pt::ptree kNoRequest;
        // Without a device tree the empty tree is used; it has no "Samples", so the step fails as
        // a bad request.
        document = buildDocument(qs.mDeviceTree ? *qs.mDeviceTree : kNoRequest, qs.mUser);
    } catch (const std::exception& e) {
        timelineError(qs.mUser, ID, e.what());
        // The job sees HTTP 400 but result 417, because response() maps 400 through
        // timelineResult.
        qs.setHttpCode(urdl::http::make_error_code(400), std::string());
        return response(data, RC_BAD_REQUEST, "", "");
    }
    try {
        boost::system::error_code error;
        std::string answer;
        const ReturnCode code = timelineEndpoint(qs)->postTimeline(document, error, answer);
        // setHttpCode keeps the first error of the run, so this call's error does not replace an
        // earlier one.
        qs.setHttpCode(error, std::string());
        return response(data, code, "", answer);
    } catch (const pt::ptree_error& e) {
        timelineError(qs.mUser, ID, e.what());
        qs.setHttpCode(urdl::http::make_error_code(400), std::string());
        return response(data, RC_BAD_REQUEST, "", "");
    } catch (const std::exception& e) {
        handleException(data, "run", e.what());
        return RC_SERVER_ERROR;
    }
}

// The answer body is dropped; only the mapped result is recorded.
ReturnCode PostTimeline::response(DataPtr data, ReturnCode code, std::string, std::string)
{
    steps::trace(data, ID, "response", false);
    steps::context(data).mResult = timelineResult(code);
    return code;
}

ReturnCode GetTimeline::run(DataPtr data)
{
    steps::trace(data, ID, "run", true);
    QSContextData& qs = steps::context(data);
    try {
        std::string source, start, end;
        // Without a device tree, and for any missing member, the endpoint gets empty filters.
        if (qs.mDeviceTree) {
            source = qs.mDeviceTree->get<std::string>("Source", "");
            start = qs.mDeviceTree->get<std::string>("StartDate", "");
            end = qs.mDeviceTree->get<std::string>("EndDate", "");
        }
        boost::system::error_code error;
        std::string answer;
        const ReturnCode code = timelineEndpoint(qs)->getTimeline(source, start, end, error, answer);
        qs.setHttpCode(error, std::string());
        return response(data, code, "", answer);
    } catch (const pt::ptree_error& e) {
        timelineError(qs.mUser, ID, e.what());
        qs.setHttpCode(urdl::http::make_error_code(400), std::string());
        return response(data, RC_BAD_REQUEST, "", "");
    } catch (const std::exception& e) {
        handleException(data, "run", e.what());
        return RC_SERVER_ERROR;
    }
}

// Exceptions leave this function: run() handles them. The answer and every "Attributes" text in
// it draw from one value budget before any of them is parsed; an answer that holds more is
// refused whole (std::runtime_error with the budget's text) and adds no "Samples".
ReturnCode GetTimeline::response(DataPtr data, ReturnCode code, std::string, std::string answer)
{
    steps::trace(data, ID, "response", false);
    QSContextData& qs = steps::context(data);
    qs.mResult = timelineResult(code);
    // A non-200 answer is not parsed and leaves mUserDeviceTree as it was.
    if (code != RC_OK)
        return code;
    const TreeAdapter& adapter = qoveloAdapter("timeline");
    AnswerValueBudget budget(QVConn::answerLimitOf("getTimeline"), "/timeline/private");
    if (!budget.draw(answer))
        throw std::runtime_error(budget.refuse());
    const pt::ptree elements = JSONAdapter::deserializeArrayToPtree(answer, "Samples");
    // Only children named "Samples" draw from the budget, the same ones the second pass converts.
    for (const auto& element : elements) {
        const std::string_view text = element.first == "Samples" ? attributesText(element.second) : "";
        if (!text.empty() && !budget.draw(text))
            throw std::runtime_error(budget.refuse());
    }
    // add_child appends a new "Samples" node on every successful answer, even one with no samples,
    // rather than replacing an earlier one.
    pt::ptree& samples = qs.mUserDeviceTree.add_child("Samples", pt::ptree());
    for (const auto& element : elements) {
        if (element.first != "Samples")
            continue;
        pt::ptree sample;
        // A copy, so "Attributes" can be erased before the mapped members are converted.
        pt::ptree rest = element.second;
        const std::string text(attributesText(rest));
        if (!text.empty()) {
            // The sample starts as the parsed attribute tree, and the adapter then writes the
            // mapped members into it.
            sample = JSONAdapter::deserializeToPtree(text, false);
            rest.erase("Attributes");
        }
        adapter.convert(sample, rest, true, qs.mUser);
        samples.add_child("Sample", sample);
    }
    return code;
}

} // namespace Vivoda
