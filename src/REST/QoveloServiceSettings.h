// The steps of the settings activities of the direct web-service facade.
//
// Every step derives from StateMachine::Operation, keeps its class name in a static ID and holds
// no state of its own (GetUserDevice excepted): everything it reads and writes is in the
// activity's QSContextData. A step's run() calls the endpoint client synchronously, hands the
// answer to its own response() and returns what that returns.
//
// Errors: a std::exception inside the guarded part of a step goes to handleException (ERROR
// line, HTTP 500, result 417) and the step returns 500. A VivodaException ("Invalid Serial
// Number", "Missing member data in plan object", "Invalid CustomModeID entry") leaves the step;
// the activity records it and ends. A missing adapter service "Qovelo" or tree adapter is a
// std::exception raised before the step writes anything.
//
// Threading: a step runs on the thread of the job that runs its activity.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/gregorian/greg_date.hpp>
#include <boost/property_tree/ptree_fwd.hpp>
#include <boost/shared_ptr.hpp>

#include "REST/ReturnCode.h"
#include "REST/StateMachine.h"

class ServiceAdapter;
class TreeAdapter;

namespace Vivoda
{

class QSContextData;

using DataPtr = boost::shared_ptr<StateMachine::ActivityContextData>;

// A serial is invalid when empty or made of '0' characters only.
bool isInvalidSerial(const std::string& serial);
// A URI list text split at every ',': empty pieces dropped, no trimming, order and repeats kept.
std::vector<std::string> splitUriList(const std::string& text);
// The registered service adapter "Qovelo"; throws std::runtime_error when there is none.
std::shared_ptr<ServiceAdapter> qoveloService();
// A tree adapter of that service; throws std::runtime_error when it is missing.
const TreeAdapter& qoveloAdapter(const std::string& name);
// The JSON text of the device record: the "device" members, then those of `settingsAdapter`
// (none when empty), null members included.
std::string recordText(const boost::property_tree::ptree& deviceTree, const std::string& tag,
                       const std::string& settingsAdapter);

#define VIVODA_STEP_SHAPE(Class)                                                                             \
  public:                                                                                                    \
    static const std::string ID;                                                                             \
    std::string getID() const override                                                                       \
    {                                                                                                        \
        return ID;                                                                                           \
    }                                                                                                        \
    ReturnCode run(DataPtr data) override;                                                                   \
    ReturnCode response(DataPtr data, ReturnCode code, std::string details, std::string answer) override;

class GetUserDevice : public StateMachine::Operation
{
    VIVODA_STEP_SHAPE(GetUserDevice)
    explicit GetUserDevice(bool includeAllCustomModes) : mIncludeAllCustomModes(includeAllCustomModes) {}
    bool includeAllCustomModes() const { return mIncludeAllCustomModes; }

  private:
    bool mIncludeAllCustomModes;
};

class UpdateUserDevice : public StateMachine::Operation
{
    VIVODA_STEP_SHAPE(UpdateUserDevice)
};

class ConvertSettings : public StateMachine::Operation
{
    VIVODA_STEP_SHAPE(ConvertSettings)
};

class UpdateSettings : public StateMachine::Operation
{
    VIVODA_STEP_SHAPE(UpdateSettings)
};

class CreateDevice : public StateMachine::Operation
{
    VIVODA_STEP_SHAPE(CreateDevice)
};

// Posts the record once per step object: when the fetch still answers 404 after that, the
// step sends nothing more and ends the activity with 404 instead of cycling.
class CreateNotFoundDevice : public StateMachine::Operation
{
    VIVODA_STEP_SHAPE(CreateNotFoundDevice)

  private:
    bool mPosted = false;
};

class CreateUnauthorizedDevice : public StateMachine::Operation
{
    VIVODA_STEP_SHAPE(CreateUnauthorizedDevice)
};

class GetCustomModesRules : public StateMachine::Operation
{
    VIVODA_STEP_SHAPE(GetCustomModesRules)
    // Some custom mode of the record has a non-empty "DisplayedRuleURIs" list.
    bool hasRules(const boost::property_tree::ptree& record, const std::string& userName);
    // Fetches every displayed rule in record order; false at the first answer that fails.
    bool getRules(DataPtr data, ReturnCode& code);
};

class HandleCustomModes : public StateMachine::Operation
{
    VIVODA_STEP_SHAPE(HandleCustomModes)
    virtual ReturnCode doHandleCustomModes(DataPtr data);
    virtual bool handleCustomModeGroups(std::shared_ptr<ServiceAdapter>& service,
                                        boost::property_tree::ptree& deviceTree,
                                        const boost::property_tree::ptree& record,
                                        const std::string& userName);
    virtual bool handleCustomModes(std::shared_ptr<ServiceAdapter>& service, DataPtr data);
    // `mode` is the position of the custom mode among the children of "Settings.CustomModes".
    virtual bool handleDisplayedRuleURIs(std::size_t mode, boost::property_tree::ptree& convertedMode,
                                         boost::property_tree::ptree& rules, int& ruleIndex, DataPtr data);
};

class GetTPPlan : public StateMachine::Operation
{
    VIVODA_STEP_SHAPE(GetTPPlan)
    using Clock = std::function<boost::gregorian::date()>;
    // Today's local date for the plan window; an empty function restores the system clock.
    static void setClock(Clock clock);
    static boost::gregorian::date today();
};

class GetTPMember : public StateMachine::Operation
{
    VIVODA_STEP_SHAPE(GetTPMember)
};

class HandleTrainingProgram : public StateMachine::Operation
{
    VIVODA_STEP_SHAPE(HandleTrainingProgram)
    bool trainingProgramToTML(boost::property_tree::ptree& tree, const std::string& planText,
                              const std::string& memberText, std::string userName);
};

class GetSgeeFile : public StateMachine::Operation
{
    VIVODA_STEP_SHAPE(GetSgeeFile)
};

class GetRules : public StateMachine::Operation
{
    VIVODA_STEP_SHAPE(GetRules)
};

class PostRule : public StateMachine::Operation
{
    VIVODA_STEP_SHAPE(PostRule)
};

class DeleteRule : public StateMachine::Operation
{
    VIVODA_STEP_SHAPE(DeleteRule)
};

class GetUserDeviceRules : public StateMachine::Operation
{
    VIVODA_STEP_SHAPE(GetUserDeviceRules)
    // The record's first "Settings.RuleIDs" is above 0.
    virtual bool hasRules(const boost::property_tree::ptree& record, const std::string& userName);
    virtual bool getRules(DataPtr data, ReturnCode& code);
};

class HandleUserDeviceRules : public StateMachine::Operation
{
    VIVODA_STEP_SHAPE(HandleUserDeviceRules)
    virtual ReturnCode handleUserDeviceRules(DataPtr data);
};

#undef VIVODA_STEP_SHAPE

} // namespace Vivoda
