// The custom-mode steps: the rules the custom modes display are fetched, then the groups, modes,
// displays and rules are written into the device tree.
//
// Record shape read here (the service's JSON as a tree, arrays as repeated children):
//   Settings.CustomModeGroups.*  {IsVisible, CustomModeIDs.* (u32), adapter members}
//   Settings.CustomModes.*       {Displays.* {Views.*, ...}, DisplayedRuleURIs, LoggedRuleURIs,
//                                 adapter members}; the URI members are comma-separated texts.
// Device rule written: rule {id, name, type, activityid, binarydata}, in this order.
#include <charconv>
#include <cstdint>
#include <iterator>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "Adapter/JSONAdapter.h"
#include "Adapter/ServiceAdapter.h"
#include "Common/debug.h"
#include "REST/AnswerValueBudget.h"
#include "REST/QVConn.h"
#include "REST/QoveloServiceContextData.h"
#include "REST/QoveloServiceSettings.h"
#include "REST/QoveloServiceSteps.h"
#include "REST/VivodaException.h"
#include "platform/http/HttpTransport.h"
#include "platform/http/http_options.h"

namespace pt = boost::property_tree;

namespace Vivoda
{

// The IDs equal the class names and tag every trace and error line of these steps.
const std::string GetCustomModesRules::ID = "GetCustomModesRules";
const std::string HandleCustomModes::ID = "HandleCustomModes";

using namespace steps;

namespace
{

// The URI list of a member holding comma-separated URIs; empty when it is missing or holds
// no text.
std::vector<std::string> uriList(const pt::ptree& mode, const char* member)
{
    const auto node = mode.get_child_optional(member);
    return node ? splitUriList(node->data()) : std::vector<std::string>();
}

// Only a text that is a whole number of the type passes. Empty text, "12a", " 12", "+5", a minus
// sign for an unsigned type, or a value out of range all give nullopt.
template <typename Number> std::optional<Number> readNumber(const std::string& text)
{
    Number value{};
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || text.empty())
        return std::nullopt;
    return value;
}

// Only the exact texts "0" and "false" hide a group. A missing member, "False" or "no" leave it
// visible.
bool isVisible(const pt::ptree& group)
{
    const std::string text = group.get<std::string>("IsVisible", "");
    return !(text == "0" || text == "false");
}

} // namespace

namespace steps
{

// Writes the fields in the fixed device order. The id is parsed signed for custom-mode rules and
// unsigned otherwise, and an unreadable id becomes "0". For example, "4294967295" gives "0" for a
// custom-mode rule and stays as it is otherwise.
pt::ptree deviceRule(const pt::ptree& answer, const char* defaultType, bool customModeRule)
{
    pt::ptree rule;
    const std::string id = answer.get<std::string>("RuleID", "");
    if (customModeRule)
        rule.add("id", std::to_string(readNumber<std::int32_t>(id).value_or(0)));
    else
        rule.add("id", std::to_string(readNumber<std::uint32_t>(id).value_or(0)));
    rule.add("name", answer.get<std::string>("Name", ""));
    rule.add("type", answer.get<std::string>("Type", defaultType));
    // An activity that is missing, not a number, or above 255 becomes 1; for example, "300" gives
    // "1".
    const auto activity = readNumber<unsigned>(answer.get<std::string>("ActivityID", ""));
    rule.add("activityid", std::to_string(activity && *activity <= 255 ? *activity : 1u));
    // A custom-mode rule must carry "Binary", and get_child throws ptree_bad_path without it.
    // Other rules fall back to an empty tree.
    if (customModeRule)
        rule.add_child("binarydata", answer.get_child("Binary"));
    else
        rule.add_child("binarydata", answer.get_child("Binary", pt::ptree()));
    return rule;
}

} // namespace steps

// Returns at the first mode with a non-empty URI list. Modes whose lists are empty or missing
// never make the step fetch.
bool GetCustomModesRules::hasRules(const pt::ptree& record, const std::string& userName)
{
    DBG_TRACE("[%s] %s %s ", userName.c_str(), ID.c_str(), "hasRules");
    const auto modes = record.get_child_optional("Settings.CustomModes");
    if (!modes)
        return false;
    for (const auto& mode : *modes)
        if (!uriList(mode.second, "DisplayedRuleURIs").empty())
            return true;
    return false;
}

// All URIs are gathered before any fetch, and a URI listed by two modes is fetched twice. Each
// fetch raises the rule counter before response() lowers it. Because answers arrive synchronously,
// the counter returns to its earlier value after each URI.
bool GetCustomModesRules::getRules(DataPtr data, ReturnCode& code)
{
    trace(data, ID, "getRules", true);
    QSContextData& qs = context(data);
    std::vector<std::string> uris;
    if (const auto modes = qs.mUserDeviceTree.get_child_optional("Settings.CustomModes"))
        for (const auto& mode : *modes)
            for (std::string& uri : uriList(mode.second, "DisplayedRuleURIs"))
                uris.push_back(std::move(uri));
    for (const std::string& uri : uris) {
        std::string answer;
        const boost::shared_ptr<QVConn> connection = qs.getQVConnection();
        if (!connection)
            throw std::logic_error("the activity has no endpoint client");
        const ReturnCode answerCode = connection->getRule(uri, answer);
        qs.ruleCounterUp(1);
        code = response(data, answerCode, uri, answer);
        // The first code other than OK or WAIT stops the loop. URIs that were not fetched leave no
        // entry behind.
        if (code != RC_OK && code != RC_WAIT)
            return false;
    }
    return true;
}

ReturnCode GetCustomModesRules::run(DataPtr data)
{
    trace(data, ID, "run", true);
    try {
        ReturnCode code = RC_OK;
        // With no displayed rules, nothing is fetched and RC_OK is returned. After a failed fetch,
        // the job result becomes 417 while the step returns the failing code.
        if (hasRules(context(data).mUserDeviceTree, data->mUser) && !getRules(data, code))
            data->mResult = RC_EXPECTATION_FAILED;
        return code;
    } catch (const std::exception& e) {
        handleException(data, "run", e.what());
        return RC_SERVER_ERROR;
    }
}

ReturnCode GetCustomModesRules::response(DataPtr data, ReturnCode code, std::string uri, std::string answer)
{
    trace(data, ID, "response", true);
    // A waiting answer returns before the counter is lowered, so the count raised for it remains.
    if (code == RC_WAIT) {
        data->mResult = RC_WAIT;
        return RC_WAIT;
    }
    // The status is read once, before this answer is handled. After an earlier failure, later
    // answers are neither stored nor allowed to overwrite the first failure code.
    const ReturnCode status = data->getProcessedRulesStatus();
    try {
        if (code == RC_OK) {
            if (status == RC_OK) {
                // The job keeps every rule answer until HandleCustomModes writes them: they draw
                // from the budget that the answers the job keeps share, before they are parsed.
                AnswerValueBudget budget(QVConn::answerLimitOf("getRule"),
                                         platform::http::maskUrlSecrets(uri), context(data).mKeptAnswers);
                if (!budget.draw(answer))
                    throw std::runtime_error(budget.refuse());
                data->addRuleResponse(uri, JSONAdapter::deserializeToPtree(answer, false));
                data->mResult = RC_OK;
            }
        } else if (status == RC_OK) {
            data->mResult = code;
            data->setProcessedRulesStatus(code);
        }
    } catch (const std::exception& e) {
        // Only the first failure is reported, with HTTP 500 and status 500. Exceptions after it
        // are only logged.
        if (status == RC_OK) {
            handleException(data, "response", e.what());
            data->setProcessedRulesStatus(RC_SERVER_ERROR);
        } else {
            DBG_ERROR("[%s] %s %s Exception %s ", data->mUser.c_str(), ID.c_str(), "response", e.what());
        }
    }
    // A non-zero count means answers are still expected, so the step waits. The result is set to
    // RC_WAIT only while no failure has been recorded.
    if (data->ruleCounterDown() != 0) {
        if (data->getProcessedRulesStatus() == RC_OK)
            data->mResult = RC_WAIT;
        return RC_WAIT;
    }
    return data->getProcessedRulesStatus();
}

ReturnCode HandleCustomModes::run(DataPtr data)
{
    trace(data, ID, "run", false);
    try {
        return doHandleCustomModes(data);
    } catch (const std::exception& e) {
        handleException(data, "run", e.what());
        return RC_SERVER_ERROR;
    } catch (const VivodaException& e) {
        // A bad custom-mode id must not let the activity go on with the code of an earlier step.
        DBG_ERROR("[%s] %s %s Exception %s", data->mUser.c_str(), ID.c_str(), "run", e.output().c_str());
        // setHttpCode keeps the first error of the run, so this text is stored only when no
        // earlier step has failed.
        data->setHttpCode(urdl::http::make_error_code(500), e.output());
        data->mResult = RC_EXPECTATION_FAILED;
        return RC_SERVER_ERROR;
    }
}

// There is no asynchronous answer to handle, so the code passes through unchanged.
ReturnCode HandleCustomModes::response(DataPtr data, ReturnCode code, std::string, std::string)
{
    trace(data, ID, "response", false);
    return code;
}

ReturnCode HandleCustomModes::doHandleCustomModes(DataPtr data)
{
    trace(data, ID, "doHandleCustomModes", false);
    QSContextData& qs = context(data);
    pt::ptree& device = deviceTree(qs);
    const pt::ptree& record = qs.mUserDeviceTree;
    const std::string user = qs.mUser;
    std::shared_ptr<ServiceAdapter> service = qoveloService();
    // Every adapter is looked up before the device tree is touched.
    for (const char* name : {"sport_mode", "custom_mode", "custom_mode_display"})
        qoveloAdapter(name);
    // Groups are written before modes. A record without either member leaves that part of the
    // device tree as it was.
    if (record.get_child_optional("Settings.CustomModeGroups") &&
        !handleCustomModeGroups(service, device, record, user))
        return RC_SERVER_ERROR;
    if (record.get_child_optional("Settings.CustomModes") && !handleCustomModes(service, data))
        return RC_SERVER_ERROR;
    return RC_OK;
}

bool HandleCustomModes::handleCustomModeGroups(std::shared_ptr<ServiceAdapter>& service,
                                               pt::ptree& deviceTree, const pt::ptree& record,
                                               const std::string& userName)
{
    DBG_TRACE("[%s] %s %s", userName.c_str(), ID.c_str(), "handleCustomModeGroups");
    const TreeAdapter* adapter = service->getAdapter("sport_mode");
    if (!adapter)
        throw std::runtime_error("tree adapter \"sport_mode\" is not defined");
    const pt::ptree& groups = record.get_child("Settings.CustomModeGroups");
    // An empty group list returns without putting "sport_modes", so any list already in the device
    // tree stays.
    if (groups.empty())
        return true;
    pt::ptree sportModes;
    for (const auto& group : groups) {
        if (!isVisible(group.second))
            continue;
        pt::ptree sportMode;
        adapter->convert(sportMode, group.second, true, userName);
        // Every CustomModeIDs entry must be a whole u32 text. One bad entry throws, and because
        // sportModes is put only after the loop, the device tree keeps its earlier "sport_modes".
        if (const auto ids = group.second.get_child_optional("CustomModeIDs")) {
            for (const auto& id : *ids) {
                const auto value = readNumber<std::uint32_t>(id.second.data());
                if (!value)
                    throw VivodaException(boost::system::errc::invalid_argument,
                                          "Invalid CustomModeID entry");
                sportMode.add("exercise", std::to_string(*value));
            }
        }
        sportModes.add_child("sport_mode", sportMode);
    }
    // put_child replaces any earlier "sport_modes" rather than adding a second one.
    deviceTree.put_child("sport_modes", sportModes);
    return true;
}

bool HandleCustomModes::handleCustomModes(std::shared_ptr<ServiceAdapter>& service, DataPtr data)
{
    trace(data, ID, "handleCustomModes", false);
    QSContextData& qs = context(data);
    const TreeAdapter* modeAdapter = service->getAdapter("custom_mode");
    const TreeAdapter* displayAdapter = service->getAdapter("custom_mode_display");
    if (!modeAdapter || !displayAdapter)
        throw std::runtime_error("tree adapter \"custom_mode\" or \"custom_mode_display\" is not defined");
    const pt::ptree& modes = qs.mUserDeviceTree.get_child("Settings.CustomModes");
    if (modes.empty())
        return true;
    pt::ptree customModes;
    pt::ptree rules;
    // ruleIndex runs across all modes, while position is the index of the current mode among the
    // record's CustomModes.
    int ruleIndex = 0;
    std::size_t position = 0;
    for (const auto& mode : modes) {
        pt::ptree displays;
        if (const auto serviceDisplays = mode.second.get_child_optional("Displays")) {
            for (const auto& display : *serviceDisplays) {
                pt::ptree converted;
                displayAdapter->convert(converted, display.second, true, qs.mUser);
                // The view trees are copied unchanged, each under a "view" child, while the
                // display's other members go through the display adapter.
                if (const auto views = display.second.get_child_optional("Views")) {
                    pt::ptree viewList;
                    for (const auto& view : *views)
                        viewList.add_child("view", view.second);
                    converted.put_child("views", viewList);
                }
                displays.add_child("display", converted);
            }
        }
        pt::ptree converted;
        modeAdapter->convert(converted, mode.second, true, qs.mUser);
        converted.put_child("displays", displays);
        if (!handleDisplayedRuleURIs(position, converted, rules, ruleIndex, data))
            return false;
        customModes.add_child("custom_mode", converted);
        ++position;
    }
    // The device tree is written only after every mode has converted. A throw or false result
    // part-way leaves its earlier "custom_modes" and "rules" in place.
    pt::ptree& device = deviceTree(qs);
    device.put_child("custom_modes", customModes);
    // Put, not added: a repeated sync must leave one rule list.
    device.put_child("rules", rules);
    return true;
}

bool HandleCustomModes::handleDisplayedRuleURIs(std::size_t mode, pt::ptree& convertedMode, pt::ptree& rules,
                                                int& ruleIndex, DataPtr data)
{
    trace(data, ID, "handleDisplayedRuleURIs", false);
    QSContextData& qs = context(data);
    const pt::ptree& modes = qs.mUserDeviceTree.get_child("Settings.CustomModes");
    // The mode is found again by position with a linear walk. The position must follow the same
    // order as the loop in handleCustomModes.
    if (mode >= modes.size())
        throw std::out_of_range("no custom mode at that position");
    const pt::ptree& serviceMode = std::next(modes.begin(), static_cast<std::ptrdiff_t>(mode))->second;
    // A missing DisplayedRuleURIs member leaves the mode without a "rulelist". A member that holds
    // no text gives an empty one.
    if (!serviceMode.get_child_optional("DisplayedRuleURIs"))
        return true;
    const std::vector<std::string> displayed = uriList(serviceMode, "DisplayedRuleURIs");
    const std::vector<std::string> loggedList = uriList(serviceMode, "LoggedRuleURIs");
    const std::set<std::string> logged(loggedList.begin(), loggedList.end());
    pt::ptree ruleList;
    for (const std::string& uri : displayed) {
        // A URI that was never stored yields an empty tree, and deviceRule then throws because
        // "Binary" is missing.
        const pt::ptree answer = qs.getRuleTree(uri);
        pt::ptree rule = deviceRule(answer, "generic", true);
        pt::ptree reference;
        // The index points at the rule's place in the shared "rules" list. For example, if mode 0
        // shows two rules, they get 0 and 1, and mode 1's first rule gets 2. A duplicate URI adds
        // a second rule with its own index.
        reference.add("index", std::to_string(static_cast<std::uint32_t>(ruleIndex)));
        ++ruleIndex;
        reference.add("displayed", "true");
        // A displayed URI is marked logged only when the same exact text appears in
        // LoggedRuleURIs. A logged URI that is not displayed adds nothing.
        reference.add("logged", logged.count(uri) ? "true" : "false");
        ruleList.add_child("rule", reference);
        rules.add_child("rule", rule);
    }
    convertedMode.put_child("rulelist", ruleList);
    return true;
}

} // namespace Vivoda
