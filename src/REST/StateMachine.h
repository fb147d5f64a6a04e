// The activity state machine of the web-service jobs.
//
// An activity (a subclass of ActivityContext that is also an Operation, so activities nest) holds
// a registry of steps by name and a registry of transitions (step name, ReturnCode) -> next step
// name. run() calls steps along the transitions until a step returns 0 (its answer comes later;
// continue_ resumes) or no transition is registered for the step's code, which is the normal
// end of an activity. A VivodaException from a step ends the activity too and is recorded in the
// data; every other exception passes out.
//
// Threading: the machine takes no lock. An activity runs on the thread that called run(); an
// asynchronous answer resumes it on the thread that delivers it. The data class guards its own
// fields.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include <boost/property_tree/ptree.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "REST/ReturnCode.h"

namespace Vivoda
{
class QVConn;
}

namespace StateMachine
{

class ActivityContextException : public std::exception
{
  public:
    explicit ActivityContextException(std::string message) : mMessage(std::move(message)) {}
    const char* what() const noexcept override { return mMessage.c_str(); }

  private:
    std::string mMessage;
};

// The data that every step of one activity run shares. Abstract: the facade's data class
// implements the operations below under a lock of its own. The plain fields are written by the
// job before the run and read by the steps; the result code by the steps' answers.
class ActivityContextData
{
  public:
    // One route of the waypoint activity, kept between its route steps.
    struct RouteInfo {
        std::string uri;
        std::string name;
        // "none" when the service gave none.
        std::string lastModificationDate;
        // The route's points, filled in by saveRoutePointsResponse.
        boost::property_tree::ptree routePoints;
        std::int64_t distance = 0;
        std::int64_t ascent = 0;
        std::int64_t descent = 0;
    };

    using QVConnCallback =
        std::function<void(Vivoda::ReturnCode, std::string, std::string, const boost::system::error_code&)>;

    ActivityContextData() = default;
    ActivityContextData(const ActivityContextData&) = delete;
    ActivityContextData& operator=(const ActivityContextData&) = delete;
    virtual ~ActivityContextData();

    virtual void addRuleResponse(const std::string& name, const boost::property_tree::ptree& tree) = 0;
    // A copy of the answer under `name`; an empty entry is created for a new name.
    virtual boost::property_tree::ptree getRuleTree(const std::string& name) = 0;
    virtual void ruleCounterUp(int n) = 0;
    virtual int ruleCounterDown() = 0;
    virtual int getRuleCounter() = 0;
    virtual void setProcessedRulesStatus(Vivoda::ReturnCode code) = 0;
    virtual Vivoda::ReturnCode getProcessedRulesStatus() = 0;
    virtual void setLogCounter(int n) = 0;
    virtual int logCounterDown() = 0;
    virtual void newMoveSynced() = 0;
    // Replaces a record of the same name.
    virtual void saveRouteResponse(const std::string& name, const RouteInfo& route) = 0;
    // Replaces the points of the record of that name; nothing when there is none.
    virtual void saveRoutePointsResponse(const std::string& name,
                                         const boost::property_tree::ptree& points) = 0;
    virtual std::map<std::string, RouteInfo> getSavedRouteResponses() = 0;
    virtual void routeCounterUp(int n) = 0;
    virtual int routeCounterDown() = 0;
    virtual void setProcessedRoutesStatus(Vivoda::ReturnCode code) = 0;
    virtual Vivoda::ReturnCode getProcessedRoutesStatus() = 0;
    virtual boost::shared_ptr<Vivoda::QVConn> getQVConnection() = 0;
    virtual void setQVConnCallback(QVConnCallback callback) = 0;
    // Records the first error of the run and its text; a later one does not replace it.
    virtual void setHttpCode(const boost::system::error_code& error, std::string details) = 0;
    virtual boost::system::error_code getHttpCode() = 0;
    virtual std::string getHttpErrorDetails() = 0;

    // The device's "device.model", "device.version.software" and "device.serial".
    std::string mModel;
    std::string mSoftwareVersion;
    std::string mSerial;
    // True asks the user-device step for the whole record, false for the changed settings only.
    bool mFullSettings = false;
    // The device tree holds its data under "tml.DeviceSettings" / "tml.DeviceLog".
    bool mTmlFormat = false;
    // Parameters and answers of individual jobs.
    std::string mSgeeText;
    std::string mRuleType;
    std::string mRuleUri;
    std::string mTrainingPlanText;
    std::string mMemberText;
    // JSON text of the device record that the next record step sends.
    std::string mRequestBody;
    // Printed in brackets at the start of every log line of the run.
    std::string mUser;
    // The outcome as the job reports it. 500 until a step's answer records one, so a run in
    // which no step records anything does not pass for a success.
    Vivoda::ReturnCode mResult = Vivoda::RC_SERVER_ERROR;

  protected:
    boost::system::error_code mHttpCode;
    std::string mHttpErrorDetails;
};

class Operation
{
  public:
    virtual ~Operation() = default;
    // The step's name in the state registry: its class name, kept in a static ID.
    virtual std::string getID() const = 0;
    // Returns 0 when the answer comes later.
    virtual Vivoda::ReturnCode run(boost::shared_ptr<ActivityContextData> data) = 0;
    virtual Vivoda::ReturnCode response(boost::shared_ptr<ActivityContextData> data, Vivoda::ReturnCode code,
                                        std::string text, std::string body) = 0;
    // ERROR line, HTTP 500 recorded in the data, result code 417.
    virtual void handleException(boost::shared_ptr<ActivityContextData> data, const std::string& where,
                                 const std::string& what);
};

class ActivityContext
{
  public:
    using ExitFunction = std::function<void(boost::shared_ptr<ActivityContextData>, Vivoda::ReturnCode,
                                            std::string, std::string)>;

    ActivityContext() = default;
    ActivityContext(const ActivityContext&) = delete;
    ActivityContext& operator=(const ActivityContext&) = delete;
    virtual ~ActivityContext();

    // Registers the steps and transitions and sets the current operation.
    virtual void init() = 0;
    virtual void setActivityExitFunction(ExitFunction function, bool exitOnRun);
    // Runs from the step named `start`; returns the last step's code (0 when a step waits).
    virtual Vivoda::ReturnCode run(boost::shared_ptr<ActivityContextData> data, std::string start);
    virtual void async_response(Vivoda::ReturnCode code, std::string text, std::string body,
                                const boost::system::error_code& error) = 0;

    // A null step throws ActivityContextException.
    void registerOperation(boost::shared_ptr<Operation> op);
    void registerTransition(boost::shared_ptr<Operation> from, Vivoda::ReturnCode code,
                            boost::shared_ptr<Operation> to);
    boost::shared_ptr<Operation> getOperation(const std::string& name) const;
    boost::shared_ptr<Operation> getNextOperation(boost::shared_ptr<Operation> from,
                                                  Vivoda::ReturnCode code) const;
    // Resumes after the step `name` answered asynchronously with `code`.
    void continue_(const std::string& name, Vivoda::ReturnCode code);
    // Logs "clear"; the registries stay.
    void clear();

  protected:
    boost::shared_ptr<Operation> mCurrentOperation;
    ExitFunction mExitFunction;
    boost::shared_ptr<ActivityContextData> mData;
    bool mExitOnRun = false;
    std::map<std::string, boost::shared_ptr<Operation>> mStates;
    std::map<std::pair<std::string, Vivoda::ReturnCode>, std::string> mTransitions;
};

} // namespace StateMachine
