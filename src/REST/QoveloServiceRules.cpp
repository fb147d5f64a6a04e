// The rule steps (the user's rules read, one rule posted or deleted) and the user-device rules
// steps (the rule list named by the record's "Settings.RulesURI" into "userdevicerules").
#include <charconv>
#include <stdexcept>

#include <boost/property_tree/ptree.hpp>

#include "Adapter/JSONAdapter.h"
#include "Adapter/ServiceAdapter.h"
#include "Common/Json.h"
#include "Common/debug.h"
#include "REST/QVConn.h"
#include "REST/QoveloServiceContextData.h"
#include "REST/QoveloServiceSettings.h"
#include "REST/QoveloServiceSteps.h"
#include "platform/http/http_options.h"

namespace pt = boost::property_tree;

namespace Vivoda
{

// Each ID is its class name; getID returns it and trace prints it in every log line of the step.
const std::string GetRules::ID = "GetRules";
const std::string PostRule::ID = "PostRule";
const std::string DeleteRule::ID = "DeleteRule";
const std::string GetUserDeviceRules::ID = "GetUserDeviceRules";
const std::string HandleUserDeviceRules::ID = "HandleUserDeviceRules";

using namespace steps;

namespace
{

// Callers either catch the logic_error and turn it into handleException and a 500, or let it leave
// the step (PostRule::run and GetUserDeviceRules::getRules call this outside their own try).
boost::shared_ptr<QVConn> connectionOf(const DataPtr& data)
{
    boost::shared_ptr<QVConn> connection = data->getQVConnection();
    if (!connection)
        throw std::logic_error("the activity has no endpoint client");
    return connection;
}

// The ERROR lines of 400 and 401 that PostRule and DeleteRule share.
void logRefusal(const DataPtr& data, const std::string& id, ReturnCode code)
{
    // Codes other than 400 and 401 log nothing here, but the callers still store them as the
    // activity result.
    if (code == RC_BAD_REQUEST)
        DBG_ERROR("[%s] %s %s Bad Request", data->mUser.c_str(), id.c_str(), "response");
    else if (code == RC_UNAUTHORIZED)
        DBG_ERROR("[%s] %s %s Not authorized. You need to go to qovelo and allow access from this software.",
                  data->mUser.c_str(), id.c_str(), "response");
}

// A rule list answer that is not a JSON array: a 200 of any other shape must not pass for an
// empty list, which would wipe the device's rules.
void requireJsonArray(const std::string& text)
{
    // The runtime_error lands in the caller's catch, so a 200 whose body is an object, a string or
    // a number becomes a 500 instead of an empty rule list.
    if (!::Util::Json::parse(text).is_array())
        throw std::runtime_error("the rule list is not a JSON array");
}

} // namespace

// Fetches the rules of data->mRuleType and hands the answer straight to response; a missing client
// or a throwing request becomes a 500 through handleException.
ReturnCode GetRules::run(DataPtr data)
{
    trace(data, ID, "run", false);
    try {
        std::string answer;
        const ReturnCode code = connectionOf(data)->getRules(answer, data->mRuleType);
        return response(data, code, "", answer);
    } catch (const std::exception& e) {
        handleException(data, "run", e.what());
        return RC_SERVER_ERROR;
    }
}

ReturnCode GetRules::response(DataPtr data, ReturnCode code, std::string, std::string answer)
{
    trace(data, ID, "response", true);
    // On a failed fetch the code is stored as the result and returned unchanged, and
    // mUserDeviceTree is left untouched.
    if (code != RC_OK) {
        data->mResult = code;
        return code;
    }
    data->mResult = RC_OK;
    try {
        QSContextData& qs = context(data);
        const TreeAdapter& adapter = qoveloAdapter("rule");
        // Validation and deserialization come before add_child, so a bad answer adds no "Rules"
        // node; a throw inside the loop leaves a partly filled list behind.
        requireJsonArray(answer);
        const pt::ptree parsed = JSONAdapter::deserializeArrayToPtree(answer, "Rule");
        // add_child appends rather than replaces, so each successful call adds one more "Rules"
        // child to the record.
        pt::ptree& list = qs.mUserDeviceTree.add_child("Rules", pt::ptree());
        for (const auto& element : parsed) {
            // deserializeArrayToPtree was asked to key array elements "Rule"; any child under
            // another key is skipped.
            if (element.first != "Rule")
                continue;
            pt::ptree rule;
            adapter.convert(rule, element.second, true, qs.mUser);
            // The "Binary" values are copied beside the adapter's output: a source with Binary
            // children "a" and "b" yields rule.Binary.Binary = "a" and rule.Binary.Binary = "b",
            // in the same order.
            if (const auto binary = element.second.get_child_optional("Binary")) {
                pt::ptree& values = rule.add_child("Binary", pt::ptree());
                for (const auto& entry : *binary)
                    if (entry.first == "Binary")
                        values.add("Binary", entry.second.data());
            }
            list.add_child("Rule", rule);
        }
        return RC_OK;
    } catch (const std::exception& e) {
        handleException(data, "response", e.what());
        // The activity result becomes 417 while the step itself returns 500.
        data->mResult = RC_EXPECTATION_FAILED;
        return RC_SERVER_ERROR;
    }
}

// Converts the device tree into the rule JSON, posts it, and passes the service's answer to
// response.
ReturnCode PostRule::run(DataPtr data)
{
    trace(data, ID, "run", true);
    QSContextData& qs = context(data);
    std::string body;
    try {
        // A missing adapter is a failure of this program, not a rule the service would refuse.
        qoveloAdapter("rule");
    } catch (const std::exception& e) {
        handleException(data, "run", e.what());
        return RC_SERVER_ERROR;
    }
    try {
        const TreeAdapter& adapter = qoveloAdapter("rule");
        pt::ptree converted;
        adapter.convert(converted, deviceTree(qs), false, qs.mUser);
        JSONAdapter::Object object = JSONAdapter::convert(converted, adapter.getSchema(), nullptr, false);
        body = JSONAdapter::serialize(object);
    } catch (const std::exception& e) {
        // A conversion or serialization failure is treated as a rule the service would refuse:
        // HTTP 400 is set on the context and response logs "Bad Request" and stores 400, without
        // sending anything.
        DBG_ERROR("[%s] %s %s Exception %s ", qs.mUser.c_str(), ID.c_str(), "run", e.what());
        qs.setHttpCode(urdl::http::make_error_code(400), std::string());
        return response(data, RC_BAD_REQUEST, "", "");
    }
    DBG_DEBUG("[%s] %s, Sending rule to qovelo...", qs.mUser.c_str(), "run");
    std::string answer;
    int status = 0;
    // This call is outside any try, so a missing client's logic_error leaves run uncaught here.
    const ReturnCode code = connectionOf(data)->postRule(body, status, answer);
    return response(data, code, "", answer);
}

ReturnCode PostRule::response(DataPtr data, ReturnCode code, std::string, std::string answer)
{
    trace(data, ID, "response", true);
    switch (code) {
    // On 200 with a body, the parsed answer replaces the whole mUserDeviceTree; an empty body
    // leaves the record as it was.
    case RC_OK:
        data->mResult = RC_OK;
        if (!answer.empty()) {
            try {
                pt::ptree parsed = JSONAdapter::deserializeToPtree(answer, false);
                context(data).mUserDeviceTree.swap(parsed);
            } catch (const std::exception& e) {
                handleException(data, "response", e.what());
                return RC_SERVER_ERROR;
            }
        }
        break;
    // A 409 counts as success for the activity (result 200), but the step still returns 409 to its
    // caller.
    case RC_CONFLICT:
        DBG_DEBUG("[%s] %s %s, Rule already in Qovelo. Continuing from next.", data->mUser.c_str(),
                  ID.c_str(), "response");
        data->mResult = RC_OK;
        break;
    default:
        logRefusal(data, ID, code);
        data->mResult = code;
        break;
    }
    return code;
}

// An empty mRuleUri sends no request and reaches response with RC_OK, so the result becomes 200.
ReturnCode DeleteRule::run(DataPtr data)
{
    trace(data, ID, "run", true);
    ReturnCode code = RC_OK;
    try {
        const std::string rule = data->mRuleUri;
        if (!rule.empty()) {
            DBG_DEBUG("[%s] %s, Deleting rule %s from qovelo...", data->mUser.c_str(), "run", rule.c_str());
            // The rule id is one path segment: "/" or "?" inside it cannot reach another address.
            code = connectionOf(data)->deleteUri("/rules/" + QVConn::encodeParameter(rule));
        }
    } catch (const std::exception& e) {
        handleException(data, "run", e.what());
        return RC_SERVER_ERROR;
    }
    return response(data, code, "", "");
}

// Every code, success included, becomes the activity result; only 400 and 401 add an ERROR line.
ReturnCode DeleteRule::response(DataPtr data, ReturnCode code, std::string, std::string)
{
    trace(data, ID, "response", true);
    logRefusal(data, ID, code);
    data->mResult = code;
    return code;
}

// Reads the first "RuleIDs" child and parses the whole text as a decimal integer. For example,
// "12" gives 12, which is true; "12a" stops before the end and counts as 0; "-3", "" and an
// out-of-range number also give false.
bool GetUserDeviceRules::hasRules(const pt::ptree& record, const std::string& userName)
{
    DBG_TRACE("[%s] %s %s ", userName.c_str(), ID.c_str(), "hasRules");
    // A missing or childless "Settings.RuleIDs" node means there are no rules to fetch.
    const auto ids = record.get_child_optional("Settings.RuleIDs");
    if (!ids || ids->empty())
        return false;
    long long first = 0;
    const std::string text = ids->get<std::string>("RuleIDs", "");
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, first);
    if (ec != std::errc() || ptr != end)
        first = 0;
    return first > 0;
}

// Fetches the rule list named by "Settings.RulesURI" and returns whether that succeeded. An empty
// URI sends nothing and returns true, leaving `code` as the caller set it.
bool GetUserDeviceRules::getRules(DataPtr data, ReturnCode& code)
{
    trace(data, ID, "getRules", true);
    QSContextData& qs = context(data);
    const std::string uri = qs.mUserDeviceTree.get<std::string>("Settings.RulesURI", "");
    if (uri.empty())
        return true;
    std::string answer;
    const ReturnCode answerCode = connectionOf(data)->getRule(uri, answer);
    code = response(data, answerCode, uri, answer);
    // 200 and 202-style waits count as success; any other code makes run overwrite the result with
    // 417 while still returning that code.
    return code == RC_OK || code == RC_WAIT;
}

// Returns 200 without a request when hasRules is false, so the record's RulesURI is only fetched
// when the first rule id is positive.
ReturnCode GetUserDeviceRules::run(DataPtr data)
{
    trace(data, ID, "run", true);
    try {
        ReturnCode code = RC_OK;
        if (!hasRules(context(data).mUserDeviceTree, data->mUser))
            return RC_OK;
        if (!getRules(data, code))
            data->mResult = RC_EXPECTATION_FAILED;
        return code;
    } catch (const std::exception& e) {
        handleException(data, "run", e.what());
        return RC_SERVER_ERROR;
    }
}

// A non-OK answer is stored and returned; an OK answer is kept under its URI through
// addRuleResponse, with array elements keyed "Rules", for HandleUserDeviceRules to read.
ReturnCode GetUserDeviceRules::response(DataPtr data, ReturnCode code, std::string uri, std::string answer)
{
    trace(data, ID, "response", true);
    if (code != RC_OK) {
        data->mResult = code;
        return code;
    }
    try {
        requireJsonArray(answer);
        data->addRuleResponse(uri, JSONAdapter::deserializeArrayToPtree(answer, "Rules"));
        data->mResult = RC_OK;
        return RC_OK;
    } catch (const std::exception& e) {
        handleException(data, "response", e.what());
        return RC_SERVER_ERROR;
    }
}

// Wraps handleUserDeviceRules so that any std::exception from it, such as a rule without "id",
// becomes a 500.
ReturnCode HandleUserDeviceRules::run(DataPtr data)
{
    trace(data, ID, "run", false);
    try {
        return handleUserDeviceRules(data);
    } catch (const std::exception& e) {
        handleException(data, "run", e.what());
        return RC_SERVER_ERROR;
    }
}

ReturnCode HandleUserDeviceRules::response(DataPtr data, ReturnCode code, std::string, std::string)
{
    trace(data, ID, "response", false);
    return code;
}

// Looks up the answer stored for the same "Settings.RulesURI" key that GetUserDeviceRules fetched,
// converts each entry with deviceRule and collects each rule's "id".
ReturnCode HandleUserDeviceRules::handleUserDeviceRules(DataPtr data)
{
    trace(data, ID, "handleUserDeviceRules", false);
    QSContextData& qs = context(data);
    const std::string uri = qs.mUserDeviceTree.get<std::string>("Settings.RulesURI", "");
    const pt::ptree answer = qs.getRuleTree(uri);
    pt::ptree rules;
    pt::ptree ids;
    for (const auto& entry : answer) {
        pt::ptree rule = deviceRule(entry.second, "", false);
        // get<std::string>("id") throws when a converted rule has no id; since the device tree is
        // only written after the loop, such a failure leaves it unchanged.
        ids.add("Id", rule.get<std::string>("id"));
        rules.add_child("rule", rule);
    }
    // With no device tree nothing is written, and the step still returns 200.
    if (qs.mDeviceTree) {
        qs.mDeviceTree->put_child("userdevicerules", rules);
        // The id list only replaces an existing tml Rules node, so this step never creates the tml
        // branch.
        if (qs.mDeviceTree->get_child_optional("tml.DeviceSettings.Rules"))
            qs.mDeviceTree->put_child("tml.DeviceSettings.Rules", ids);
    }
    return RC_OK;
}

} // namespace Vivoda
