// The activity data of the direct web-service jobs: one object per job run, shared by the job,
// its context, every nested context and every step of that run.
//
// Threading: one non-recursive mutex guards the rule answers and counter, the processed-rules
// status, the log counter, the saved route answers and counter, the processed-routes status and
// the HTTP error with its details. Every guarded operation takes it once, calls no other
// operation while holding it and returns copies, never references into guarded state. The
// counter log lines are written under it, so the lock order is: this mutex, then the log mutex.
// The plain fields of the base and the trees below are written by the job before the run and
// read after it; the steps in between run one at a time on the job's thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include <boost/property_tree/ptree.hpp>
#include <boost/shared_ptr.hpp>

#include "REST/AnswerValueBudget.h"
#include "REST/StateMachine.h"

namespace Vivoda
{

class QVConn;

class QSContextData : public StateMachine::ActivityContextData
{
  public:
    QSContextData();
    ~QSContextData() override;

    void addRuleResponse(const std::string& key, const boost::property_tree::ptree& tree) override;
    boost::property_tree::ptree getRuleTree(const std::string& key) override;
    void ruleCounterUp(int n) override;
    int ruleCounterDown() override;
    int getRuleCounter() override;
    void setProcessedRulesStatus(ReturnCode code) override;
    ReturnCode getProcessedRulesStatus() override;
    void setLogCounter(int n) override;
    int logCounterDown() override;
    // Not locked: raises *mMovesSynced when it is set.
    void newMoveSynced() override;
    void saveRouteResponse(const std::string& key, const RouteInfo& route) override;
    void saveRoutePointsResponse(const std::string& key, const boost::property_tree::ptree& points) override;
    // The same, taking the tree over instead of copying it.
    void saveRoutePointsResponse(const std::string& key, boost::property_tree::ptree&& points);
    std::map<std::string, RouteInfo> getSavedRouteResponses() override;
    // Hands the saved route answers over and leaves the table empty, for the step that converts
    // them last: a copy would hold every route's points twice.
    std::map<std::string, RouteInfo> takeSavedRouteResponses();
    void routeCounterUp(int n) override;
    int routeCounterDown() override;
    void setProcessedRoutesStatus(ReturnCode code) override;
    ReturnCode getProcessedRoutesStatus() override;
    // Not locked; empty when no job set the client.
    boost::shared_ptr<QVConn> getQVConnection() override;
    // Every endpoint call answers synchronously, so the callback is dropped.
    void setQVConnCallback(QVConnCallback callback) override;
    // Keeps the first error of the run; an error outside the "HTTP" category is kept as HTTP 500.
    // An empty code changes nothing.
    void setHttpCode(const boost::system::error_code& error, std::string details) override;
    boost::system::error_code getHttpCode() override;
    std::string getHttpErrorDetails() override;
    // Empty code (0, system category) and empty details.
    virtual void clearHttpCode();

    // The tree the job was called with; not owned, may be unset.
    boost::property_tree::ptree* mDeviceTree = nullptr;
    // The fetched user-device record, or the answer of activities that fetch no record.
    boost::property_tree::ptree mUserDeviceTree;
    // Where newMoveSynced counts; not owned, may be unset.
    std::int32_t* mMovesSynced = nullptr;
    bool mMoveFlag = false;
    std::string mSgeeFile;
    boost::property_tree::ptree mFirmwareTree;
    // The caller's image buffer and size that the firmware download fills; not owned.
    std::uint8_t** mFirmwareData = nullptr;
    std::uint32_t* mFirmwareSize = nullptr;
    std::string mFirmwareUri;
    boost::shared_ptr<QVConn> mConnection;
    // The budget that the answers the job keeps between its steps (each route's points answer,
    // each custom-mode rule answer) share, the size of one document answer's
    // (QVConn::kDocumentAnswerLimit): however many of them the job fetches, they hold no more
    // values together than one answer may. Drawn only by the steps, one at a time on the job's
    // thread.
    AnswerValueBudget mKeptAnswers;

  private:
    std::mutex mMutex;
    std::map<std::string, boost::property_tree::ptree> mRuleResponses;
    std::int32_t mruleCtr = 0;
    ReturnCode mProcessedRulesStatus = RC_OK;
    std::int32_t mLogCounter = 0;
    std::int32_t mrouteCtr = 0;
    std::map<std::string, RouteInfo> mSavedRouteResponses;
    ReturnCode mProcessedRoutesStatus = RC_OK;
};

} // namespace Vivoda
