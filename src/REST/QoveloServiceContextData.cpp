/*
 * Keeps one job run's shared answers, counters, statuses and first HTTP error behind one mutex, so
 * that a step can store a rule or route answer and later steps can read or take it back as copies.
 * The rule and route counters count answers still expected. A step raises a counter when it
 * fetches and lowers it in its response; a return of zero means the last expected answer has
 * arrived. The kept-answers budget is set up once in the constructor and then drawn by the steps.
 */
#include "REST/QoveloServiceContextData.h"

#include <utility>

#include "Common/debug.h"
#include "REST/QVConn.h"
#include "platform/http/http_options.h"

namespace Vivoda
{

// The kept-answers budget starts at the size of one document answer, and the text names it in its
// refusals.
QSContextData::QSContextData() : mKeptAnswers(QVConn::kDocumentAnswerLimit, "the job's kept answers") {}

QSContextData::~QSContextData()
{
    DBG_TRACE("%s", "~QSContextData");
}

void QSContextData::addRuleResponse(const std::string& key, const boost::property_tree::ptree& tree)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mRuleResponses[key] = tree;
}

// operator[] inserts an empty tree for a key that was never added, so an unknown key returns an
// empty tree and leaves that empty entry in the table.
boost::property_tree::ptree QSContextData::getRuleTree(const std::string& key)
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mRuleResponses[key];
}

// The counter adds n as given, and nothing stops it from going below zero. For example, raising it
// by 3 and then lowering it twice returns 1: one answer is still outstanding.
void QSContextData::ruleCounterUp(int n)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mruleCtr += n;
    DBG_DEBUG("[%s] %s, mruleCtr= %d", mUser.c_str(), "ruleCounterUp", mruleCtr);
}

// The new value is returned under the same lock. A caller can therefore test for zero without
// another thread changing the counter between the decrement and the read.
int QSContextData::ruleCounterDown()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mruleCtr -= 1;
    DBG_DEBUG("[%s] %s, mruleCtr= %d", mUser.c_str(), "ruleCounterDown", mruleCtr);
    return mruleCtr;
}

int QSContextData::getRuleCounter()
{
    std::lock_guard<std::mutex> lock(mMutex);
    DBG_DEBUG("[%s] %s, mruleCtr= %d", mUser.c_str(), "getRuleCounter", mruleCtr);
    return mruleCtr;
}

void QSContextData::setProcessedRulesStatus(ReturnCode code)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mProcessedRulesStatus = code;
}

ReturnCode QSContextData::getProcessedRulesStatus()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mProcessedRulesStatus;
}

void QSContextData::setLogCounter(int n)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mLogCounter = n;
}

// Pre-decrement, so a counter set to 2 returns 1 and then 0.
int QSContextData::logCounterDown()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return --mLogCounter;
}

void QSContextData::newMoveSynced()
{
    if (mMovesSynced)
        ++*mMovesSynced;
}

void QSContextData::saveRouteResponse(const std::string& key, const RouteInfo& route)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mSavedRouteResponses[key] = route;
}

// Only a route already saved under the key takes the points. For an unknown key the call changes
// nothing.
void QSContextData::saveRoutePointsResponse(const std::string& key, const boost::property_tree::ptree& points)
{
    std::lock_guard<std::mutex> lock(mMutex);
    const auto it = mSavedRouteResponses.find(key);
    if (it != mSavedRouteResponses.end())
        it->second.routePoints = points;
}

// swap hands the tree over without copying it. The caller's tree gets the route's earlier points,
// and for an unknown key it keeps its own.
void QSContextData::saveRoutePointsResponse(const std::string& key, boost::property_tree::ptree&& points)
{
    std::lock_guard<std::mutex> lock(mMutex);
    const auto it = mSavedRouteResponses.find(key);
    if (it != mSavedRouteResponses.end())
        it->second.routePoints.swap(points);
}

std::map<std::string, StateMachine::ActivityContextData::RouteInfo> QSContextData::getSavedRouteResponses()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mSavedRouteResponses;
}

std::map<std::string, StateMachine::ActivityContextData::RouteInfo> QSContextData::takeSavedRouteResponses()
{
    std::lock_guard<std::mutex> lock(mMutex);
    // The table is replaced by an empty one in the same locked step, so the answers go to exactly
    // one caller.
    return std::exchange(mSavedRouteResponses, {});
}

void QSContextData::routeCounterUp(int n)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mrouteCtr += n;
    DBG_DEBUG("[%s] %s, mrouteCtr= %d", mUser.c_str(), "routeCounterUp", mrouteCtr);
}

int QSContextData::routeCounterDown()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mrouteCtr -= 1;
    DBG_DEBUG("[%s] %s, mrouteCtr= %d", mUser.c_str(), "routeCounterDown", mrouteCtr);
    return mrouteCtr;
}

void QSContextData::setProcessedRoutesStatus(ReturnCode code)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mProcessedRoutesStatus = code;
}

ReturnCode QSContextData::getProcessedRoutesStatus()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mProcessedRoutesStatus;
}

boost::shared_ptr<QVConn> QSContextData::getQVConnection()
{
    return mConnection;
}

// The callback is ignored, because every endpoint call answers synchronously.
void QSContextData::setQVConnCallback(QVConnCallback) {}

void QSContextData::setHttpCode(const boost::system::error_code& error, std::string details)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // The first non-zero code wins. A later error, and any zero code, leaves both the code and the
    // details unchanged until clearHttpCode.
    if (error.value() == 0 || mHttpCode.value() != 0)
        return;
    // The categories are compared by name, not by object. Any category named otherwise, such as a
    // system or socket error, is stored as HTTP 500 but keeps its details.
    if (std::string(error.category().name()) == urdl::http::error_category().name())
        mHttpCode = error;
    else
        mHttpCode = urdl::http::make_error_code(500);
    mHttpErrorDetails = std::move(details);
}

boost::system::error_code QSContextData::getHttpCode()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mHttpCode;
}

std::string QSContextData::getHttpErrorDetails()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mHttpErrorDetails;
}

void QSContextData::clearHttpCode()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mHttpCode = boost::system::error_code();
    mHttpErrorDetails.clear();
}

} // namespace Vivoda
