// The training-program steps: the planned moves of the next six months and the member record
// come from the service and go into the caller's tree ("tml.Plans" and the member adapter's
// paths).
#include <mutex>
#include <stdexcept>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/property_tree/ptree.hpp>

#include "Adapter/JSONAdapter.h"
#include "Adapter/ServiceAdapter.h"
#include "Common/DateTime.h"
#include "Common/Json.h"
#include "Common/debug.h"
#include "REST/QVConn.h"
#include "REST/QoveloServiceContextData.h"
#include "REST/QoveloServiceSettings.h"
#include "REST/QoveloServiceSteps.h"
#include "REST/VivodaException.h"
#include "platform/http/http_options.h"

namespace pt = boost::property_tree;

namespace Vivoda
{

// Step names in the state registry and in trace lines.
const std::string GetTPPlan::ID = "GetTPPlan";
const std::string GetTPMember::ID = "GetTPMember";
const std::string HandleTrainingProgram::ID = "HandleTrainingProgram";

using namespace steps;

namespace
{

// A test clock set through setClock; while it is empty, today() uses the local calendar day. Both
// reads and writes take s_clockMutex.
std::mutex s_clockMutex;
GetTPPlan::Clock s_clock;

// The answer text is kept only on 200, so any other code leaves `target` with what it held before.
// mResult takes the raw code, unlike in the timeline steps, which map it.
ReturnCode storeAnswer(const DataPtr& data, ReturnCode code, const std::string& answer, std::string& target)
{
    if (code == RC_OK)
        target = answer;
    data->mResult = code;
    return code;
}

} // namespace

void GetTPPlan::setClock(Clock clock)
{
    std::lock_guard<std::mutex> lock(s_clockMutex);
    // An empty function returns today() to the local calendar day.
    s_clock = std::move(clock);
}

boost::gregorian::date GetTPPlan::today()
{
    std::lock_guard<std::mutex> lock(s_clockMutex);
    return s_clock ? s_clock() : boost::gregorian::day_clock::local_day();
}

ReturnCode GetTPPlan::run(DataPtr data)
{
    trace(data, ID, "run", false);
    try {
        std::string answer;
        // The request window runs from the month of `day` to six months later.
        const boost::gregorian::date day = today();
        const std::string start = ::Util::detail::dateStringByMonthFrom(day, 0);
        const std::string end = ::Util::detail::dateStringByMonthFrom(day, 6);
        QSContextData& qs = context(data);
        // The user's language setting; an empty text when the tree has none.
        const std::string language = qs.mUserDeviceTree.get<std::string>("Settings.Language", "");
        const boost::shared_ptr<QVConn> connection = qs.getQVConnection();
        if (!connection)
            throw std::logic_error("the activity has no endpoint client");
        const ReturnCode code = connection->getTrainingPlan(start, end, "60", language, answer);
        return response(data, code, "", answer);
    } catch (const std::exception& e) {
        handleException(data, "run", e.what());
        return RC_SERVER_ERROR;
    }
}

ReturnCode GetTPPlan::response(DataPtr data, ReturnCode code, std::string, std::string answer)
{
    trace(data, ID, "response", false);
    // HandleTrainingProgram reads this text later, so the plan step must have answered 200 before
    // it runs.
    return storeAnswer(data, code, answer, data->mTrainingPlanText);
}

ReturnCode GetTPMember::run(DataPtr data)
{
    trace(data, ID, "run", false);
    try {
        std::string answer;
        const boost::shared_ptr<QVConn> connection = data->getQVConnection();
        if (!connection)
            throw std::logic_error("the activity has no endpoint client");
        const ReturnCode code = connection->getMember(answer);
        return response(data, code, "", answer);
    } catch (const std::exception& e) {
        handleException(data, "run", e.what());
        return RC_SERVER_ERROR;
    }
}

ReturnCode GetTPMember::response(DataPtr data, ReturnCode code, std::string, std::string answer)
{
    trace(data, ID, "response", false);
    return storeAnswer(data, code, answer, data->mMemberText);
}

// Builds "tml.Plans" and the member data from the texts the two fetch steps stored. deviceTree
// throws std::logic_error when the job set no tree, and that is handled like any other exception.
ReturnCode HandleTrainingProgram::run(DataPtr data)
{
    trace(data, ID, "run", false);
    try {
        QSContextData& qs = context(data);
        trainingProgramToTML(deviceTree(qs), qs.mTrainingPlanText, qs.mMemberText, qs.mUser);
    } catch (const std::exception& e) {
        handleException(data, "run", e.what());
        return RC_SERVER_ERROR;
    } catch (const VivodaException& e) {
        // Plans without member data: a failure, not the 200 of the member request.
        DBG_ERROR("[%s] %s %s Exception %s", data->mUser.c_str(), ID.c_str(), "run", e.output().c_str());
        data->setHttpCode(urdl::http::make_error_code(500), e.output());
        data->mResult = RC_EXPECTATION_FAILED;
        return RC_SERVER_ERROR;
    }
    // Success overwrites whatever result the fetch steps recorded.
    data->mResult = RC_OK;
    return RC_OK;
}

ReturnCode HandleTrainingProgram::response(DataPtr data, ReturnCode, std::string, std::string)
{
    trace(data, ID, "response", false);
    return RC_OK;
}

bool HandleTrainingProgram::trainingProgramToTML(pt::ptree& tree, const std::string& planText,
                                                 const std::string& memberText, std::string userName)
{
    DBG_TRACE("[%s] %s %s", userName.c_str(), ID.c_str(), "trainingProgramToTML");
    const TreeAdapter& planAdapter = qoveloAdapter("Plan");
    const TreeAdapter& memberAdapter = qoveloAdapter("member_tml2rest");
    // The answer is parsed as one JSON value of its own and only then placed under "root".
    ::Util::Json::Object wrapper;
    wrapper["root"] = ::Util::Json::parse(planText);
    const pt::ptree work = JSONAdapter::convert(wrapper, false);
    pt::ptree plans;
    // A plan answer with no children under "root" gives an empty "tml.Plans".
    if (const auto root = work.get_child_optional("root")) {
        for (const auto& plan : *root) {
            pt::ptree converted;
            planAdapter.convert(converted, plan.second, true, userName);
            // Each converted plan must contain "tml.Plans.Plan"; without it get_child throws
            // ptree_bad_path. That leaves the tree untouched, since "tml.Plans" is written only
            // after the loop.
            plans.add_child("Plan", converted.get_child("tml.Plans.Plan"));
        }
    }
    // put_child replaces any "tml.Plans" the tree held before.
    tree.put_child("tml.Plans", plans);
    // Member data is required only when at least one plan was found; with no plans, an empty
    // member text goes on to the parser.
    if (tree.get_child_optional("tml.Plans.Plan") && memberText.empty())
        throw VivodaException(boost::system::errc::invalid_argument, "Missing member data in plan object");
    const pt::ptree member = JSONAdapter::deserializeToPtree(memberText, false);
    // The member adapter writes into the same caller's tree, beside "tml.Plans".
    memberAdapter.convert(tree, member, true, userName);
    return true;
}

} // namespace Vivoda
