/*
 * Builds the settings activities as small state machines. Each context's init registers its steps
 * and the return-code transitions between them, and run starts the walk at the step held in
 * mCurrentOperation. Contexts that serve as steps of another are made through nested(), which
 * gives each one an exit function back into the parent's response. A nested activity that finishes
 * asynchronously therefore resumes its parent from the parent's current step. The bodies of run,
 * async_response and the destructor come from shared macros; TrainingProgramContext writes its own
 * run, and the three rule contexts share RulesContext's run, async_response and response,
 * differing only in the step their init registers.
 */
#include "REST/SyncDeviceSettingsContext.h"

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include "Common/debug.h"

namespace Vivoda
{

namespace
{

using StateMachine::ActivityContext;
using StateMachine::Operation;
using OpPtr = boost::shared_ptr<Operation>;

// Names the user in trace lines; a null data pointer gives an empty name instead of a dereference.
std::string userOf(const boost::shared_ptr<StateMachine::ActivityContextData>& data)
{
    return data ? data->mUser : std::string();
}

// The exit function of a nested context: hands an asynchronously finished nested activity back
// to the parent's response. Weak, so a nested context never keeps its parent alive.
template <typename Parent> ActivityContext::ExitFunction exitTo(const boost::weak_ptr<Parent>& parent)
{
    // The data, code and texts the nested activity ended with pass unchanged to the parent's
    // response; if the parent is already gone, lock() yields null and the result is dropped.
    return [parent](DataPtr data, ReturnCode code, std::string details, std::string answer) {
        if (const boost::shared_ptr<Parent> owner = parent.lock())
            owner->response(std::move(data), code, std::move(details), std::move(answer));
    };
}

// Creates a context to serve as one step of parent's activity. weak_from_this() is empty unless
// parent is held by a boost::shared_ptr, and only then can the child's asynchronous result reach
// parent.
template <typename Nested, typename Parent> boost::shared_ptr<Nested> nested(Parent& parent)
{
    auto context = boost::make_shared<Nested>();
    context->setActivityExitFunction(exitTo<Parent>(parent.weak_from_this()), false);
    return context;
}

} // namespace

// One context's run(data): keep the data, register the (unused) answer callback, rebuild the
// activity and walk it from its first step.
#define VIVODA_CONTEXT_RUN(Class, FULL_SETTINGS)                                                             \
    ReturnCode Class::run(DataPtr data)                                                                      \
    {                                                                                                        \
        mData = data;                                                                                        \
        if (FULL_SETTINGS && data)                                                                           \
            data->mFullSettings = true;                                                                      \
        if (data)                                                                                            \
            data->setQVConnCallback([this](ReturnCode code, std::string details, std::string answer,         \
                                           const boost::system::error_code& error) {                         \
                async_response(code, std::move(details), std::move(answer), error);                          \
            });                                                                                              \
        init();                                                                                              \
        return ActivityContext::run(data, mCurrentOperation ? mCurrentOperation->getID() : std::string());   \
    }

// The trace arguments may use `user` and `id`.
#define VIVODA_CONTEXT_ASYNC(Class, ...)                                                                     \
    void Class::async_response(ReturnCode code, std::string details, std::string answer,                     \
                               const boost::system::error_code& error)                                       \
    {                                                                                                        \
        const std::string user = userOf(mData);                                                              \
        const std::string id = getID();                                                                      \
        DBG_TRACE(__VA_ARGS__);                                                                              \
        if (mData)                                                                                           \
            mData->setHttpCode(error, answer);                                                               \
        if (!mCurrentOperation)                                                                              \
            return;                                                                                          \
        const ReturnCode next = mCurrentOperation->response(mData, code, details, answer);                   \
        continue_(mCurrentOperation->getID(), next);                                                         \
    }

// Each context's destructor only writes a trace line made of "~" and the class name, marking when
// that context is destroyed.
#define VIVODA_CONTEXT_DESTRUCTOR(Class)                                                                     \
    Class::~Class()                                                                                          \
    {                                                                                                        \
        DBG_TRACE("%s", "~" #Class);                                                                         \
    }

// ---- SyncDeviceSettingsContext ----

VIVODA_CONTEXT_DESTRUCTOR(SyncDeviceSettingsContext)
VIVODA_CONTEXT_RUN(SyncDeviceSettingsContext, false)
VIVODA_CONTEXT_ASYNC(SyncDeviceSettingsContext, "[%s] %s  %s", user.c_str(), id.c_str(), "async_response")

void SyncDeviceSettingsContext::init()
{
    const OpPtr createDevice = boost::make_shared<CreateDevice>();
    // Only this activity builds GetUserDevice with true; every other context in this document
    // passes false.
    const OpPtr getUserDevice = boost::make_shared<GetUserDevice>(true);
    const OpPtr convertSettings = boost::make_shared<ConvertSettings>();
    const OpPtr createUnauthorized = boost::make_shared<CreateUnauthorizedDevice>();
    const OpPtr createNotFound = boost::make_shared<CreateNotFoundDevice>();
    const OpPtr updateSettings = boost::make_shared<UpdateSettings>();
    // The three nested contexts get exit functions into this context, so their asynchronous
    // endings come back through response below.
    const OpPtr customModes = nested<CustomModesContext>(*this);
    const OpPtr trainingProgram = nested<TrainingProgramContext>(*this);
    const OpPtr userDeviceRules = nested<UserDeviceRulesContext>(*this);
    const OpPtr updateUserDevice = boost::make_shared<UpdateUserDevice>();

    // The walk follows the transitions below, not this list: customModes is registered before
    // updateSettings but runs only after updateUserDevice.
    for (const OpPtr& op : {createDevice, getUserDevice, convertSettings, createUnauthorized, createNotFound,
                            customModes, trainingProgram, userDeviceRules, updateSettings, updateUserDevice})
        registerOperation(op);

    registerTransition(createDevice, RC_OK, getUserDevice);
    registerTransition(getUserDevice, RC_OK, convertSettings);
    // Example of a missing device: getUserDevice answers RC_NOT_FOUND, createNotFound runs, and
    // its RC_OK leads back to getUserDevice for a second fetch.
    registerTransition(getUserDevice, RC_NOT_FOUND, createNotFound);
    // No transition is registered out of createUnauthorized, unlike createNotFound, which leads
    // back to the fetch.
    registerTransition(getUserDevice, RC_UNAUTHORIZED, createUnauthorized);
    registerTransition(createNotFound, RC_OK, getUserDevice);
    registerTransition(convertSettings, RC_OK, updateSettings);
    registerTransition(updateSettings, RC_OK, updateUserDevice);
    registerTransition(updateUserDevice, RC_OK, customModes);
    registerTransition(customModes, RC_OK, trainingProgram);
    // No transition leaves userDeviceRules, so it is the last step of the chain.
    registerTransition(trainingProgram, RC_OK, userDeviceRules);
    // The walk starts at createDevice; run hands this step's ID to ActivityContext::run.
    mCurrentOperation = createDevice;
}

// Reached through a nested context's exit function. It resumes this activity from its current
// step, feeding in the child's code; if that step is customModes, RC_OK moves on to
// trainingProgram. The same code is returned.
ReturnCode SyncDeviceSettingsContext::response(DataPtr data, ReturnCode code, std::string, std::string)
{
    DBG_TRACE("[%s] %s %s ", userOf(data).c_str(), getID().c_str(), "response");
    continue_(mCurrentOperation->getID(), code);
    return code;
}

// ---- GetDeviceSettingsContext ----

VIVODA_CONTEXT_DESTRUCTOR(GetDeviceSettingsContext)
VIVODA_CONTEXT_RUN(GetDeviceSettingsContext, false)
VIVODA_CONTEXT_ASYNC(GetDeviceSettingsContext, "[%s] %s %s ", user.c_str(), id.c_str(), "async_response")

void GetDeviceSettingsContext::init()
{
    // trainingProgram is created first but runs after handleModes, because the transitions below
    // set the order.
    const OpPtr trainingProgram = nested<TrainingProgramContext>(*this);
    // Unlike the settings sync, no transitions for RC_NOT_FOUND or RC_UNAUTHORIZED are registered
    // here, so no device is created on those codes.
    const OpPtr getUserDevice = boost::make_shared<GetUserDevice>(false);
    const OpPtr convertSettings = boost::make_shared<ConvertSettings>();
    const OpPtr getRules = boost::make_shared<GetCustomModesRules>();
    const OpPtr handleModes = boost::make_shared<HandleCustomModes>();
    const OpPtr userDeviceRules = nested<UserDeviceRulesContext>(*this);

    for (const OpPtr& op :
         {getUserDevice, convertSettings, getRules, handleModes, trainingProgram, userDeviceRules})
        registerOperation(op);

    registerTransition(getUserDevice, RC_OK, convertSettings);
    registerTransition(convertSettings, RC_OK, getRules);
    registerTransition(getRules, RC_OK, handleModes);
    registerTransition(handleModes, RC_OK, trainingProgram);
    registerTransition(trainingProgram, RC_OK, userDeviceRules);
    mCurrentOperation = getUserDevice;
}

// Resumes this activity exactly as the sync context's response does, and also logs the child's
// code as an int.
ReturnCode GetDeviceSettingsContext::response(DataPtr data, ReturnCode code, std::string, std::string)
{
    DBG_TRACE("[%s] %s %s RetCode(%d) ", userOf(data).c_str(), getID().c_str(), "response",
              static_cast<int>(code));
    continue_(mCurrentOperation->getID(), code);
    return code;
}

// ---- CustomModesContext ----

VIVODA_CONTEXT_DESTRUCTOR(CustomModesContext)
VIVODA_CONTEXT_RUN(CustomModesContext, true)
VIVODA_CONTEXT_ASYNC(CustomModesContext, "[%s] %s %s", user.c_str(), id.c_str(), "async_response")

void CustomModesContext::init()
{
    // The run for this context sets mFullSettings on the data before init, as
    // UserDeviceRulesContext's run does. The fetch and conversion match the settings download,
    // followed by the custom-mode rules.
    const OpPtr getUserDevice = boost::make_shared<GetUserDevice>(false);
    const OpPtr convertSettings = boost::make_shared<ConvertSettings>();
    const OpPtr getRules = boost::make_shared<GetCustomModesRules>();
    const OpPtr handleModes = boost::make_shared<HandleCustomModes>();
    for (const OpPtr& op : {getUserDevice, convertSettings, getRules, handleModes})
        registerOperation(op);
    registerTransition(getUserDevice, RC_OK, convertSettings);
    registerTransition(convertSettings, RC_OK, getRules);
    registerTransition(getRules, RC_OK, handleModes);
    mCurrentOperation = getUserDevice;
}

// Unlike the outer contexts' response, it does not call continue_; it only logs and passes the
// code through unchanged.
ReturnCode CustomModesContext::response(DataPtr data, ReturnCode code, std::string, std::string)
{
    DBG_TRACE("[%s] %s %s", userOf(data).c_str(), getID().c_str(), "response");
    return code;
}

// ---- TrainingProgramContext ----

VIVODA_CONTEXT_DESTRUCTOR(TrainingProgramContext)
VIVODA_CONTEXT_ASYNC(TrainingProgramContext, "[%s] %s %s", user.c_str(), id.c_str(), "async_response")

ReturnCode TrainingProgramContext::run(DataPtr data)
{
    // init() runs first, so mCurrentOperation already points at the plan step when its ID is read
    // below. Unlike the shared run, this one does not set mFullSettings and has no null check.
    init();
    if (data)
        data->setQVConnCallback([this](ReturnCode code, std::string details, std::string answer,
                                       const boost::system::error_code& error) {
            async_response(code, std::move(details), std::move(answer), error);
        });
    mData = data;
    return ActivityContext::run(data, mCurrentOperation->getID());
}

void TrainingProgramContext::init()
{
    const OpPtr plan = boost::make_shared<GetTPPlan>();
    const OpPtr member = boost::make_shared<GetTPMember>();
    const OpPtr handle = boost::make_shared<HandleTrainingProgram>();
    for (const OpPtr& op : {plan, member, handle})
        registerOperation(op);
    // The order is plan, then member, then handle; no transition leaves handle, so it ends the
    // activity.
    registerTransition(plan, RC_OK, member);
    registerTransition(member, RC_OK, handle);
    mCurrentOperation = plan;
}

ReturnCode TrainingProgramContext::response(DataPtr data, ReturnCode code, std::string, std::string)
{
    DBG_TRACE("[%s] %s %s ", userOf(data).c_str(), getID().c_str(), "response");
    return code;
}

// ---- UserDeviceRulesContext ----

VIVODA_CONTEXT_DESTRUCTOR(UserDeviceRulesContext)
VIVODA_CONTEXT_RUN(UserDeviceRulesContext, true)
VIVODA_CONTEXT_ASYNC(UserDeviceRulesContext, "[%s] %s %s", user.c_str(), id.c_str(), "async_response")

void UserDeviceRulesContext::init()
{
    // Same shape as CustomModesContext, with the user-device rules in place of the custom-mode
    // steps.
    const OpPtr getUserDevice = boost::make_shared<GetUserDevice>(false);
    const OpPtr convertSettings = boost::make_shared<ConvertSettings>();
    const OpPtr getRules = boost::make_shared<GetUserDeviceRules>();
    const OpPtr handleRules = boost::make_shared<HandleUserDeviceRules>();
    for (const OpPtr& op : {getUserDevice, convertSettings, getRules, handleRules})
        registerOperation(op);
    registerTransition(getUserDevice, RC_OK, convertSettings);
    registerTransition(convertSettings, RC_OK, getRules);
    registerTransition(getRules, RC_OK, handleRules);
    mCurrentOperation = getUserDevice;
}

ReturnCode UserDeviceRulesContext::response(DataPtr data, ReturnCode code, std::string, std::string)
{
    DBG_TRACE("[%s] %s %s", userOf(data).c_str(), getID().c_str(), "response");
    return code;
}

// ---- One-step contexts ----

template <typename Step, typename... Args> void initOneStep(ActivityContext& context, Args... args)
{
    // Builds the step from the given constructor arguments (GetUserDeviceContext passes false) and
    // registers it without transitions, so the activity is that one step.
    const OpPtr step = boost::make_shared<Step>(args...);
    context.registerOperation(step);
}

VIVODA_CONTEXT_DESTRUCTOR(CreateDeviceContext)
VIVODA_CONTEXT_RUN(CreateDeviceContext, false)
VIVODA_CONTEXT_ASYNC(CreateDeviceContext, "[%s] %s  ", user.c_str(), id.c_str())

void CreateDeviceContext::init()
{
    initOneStep<CreateDevice>(*this);
    // Looks the step up again by its ID instead of keeping the pointer that initOneStep made.
    mCurrentOperation = getOperation(CreateDevice::ID);
}

// Logs and returns the code; unlike GetUserDeviceContext's response, it does not resume the
// activity.
ReturnCode CreateDeviceContext::response(DataPtr data, ReturnCode code, std::string, std::string)
{
    DBG_TRACE("[%s] %s %s ", userOf(data).c_str(), getID().c_str(), "response");
    return code;
}

VIVODA_CONTEXT_DESTRUCTOR(GetUserDeviceContext)
VIVODA_CONTEXT_RUN(GetUserDeviceContext, false)
VIVODA_CONTEXT_ASYNC(GetUserDeviceContext, "[%s] %s %s ", user.c_str(), id.c_str(), "async_response")

void GetUserDeviceContext::init()
{
    initOneStep<GetUserDevice>(*this, false);
    mCurrentOperation = getOperation(GetUserDevice::ID);
}

ReturnCode GetUserDeviceContext::response(DataPtr data, ReturnCode code, std::string, std::string)
{
    DBG_TRACE("[%s] %s %s RetCode(%d) ", userOf(data).c_str(), getID().c_str(), "response",
              static_cast<int>(code));
    // Resumes from the single step with the incoming code; no transitions are registered, so that
    // code names no further step.
    continue_(mCurrentOperation->getID(), code);
    return code;
}

VIVODA_CONTEXT_DESTRUCTOR(GetSgeeFileContext)
VIVODA_CONTEXT_RUN(GetSgeeFileContext, false)
VIVODA_CONTEXT_ASYNC(GetSgeeFileContext, "[%s] %s  ", user.c_str(), id.c_str())

void GetSgeeFileContext::init()
{
    initOneStep<GetSgeeFile>(*this);
    mCurrentOperation = getOperation(GetSgeeFile::ID);
}

ReturnCode GetSgeeFileContext::response(DataPtr data, ReturnCode code, std::string, std::string)
{
    DBG_TRACE("[%s] %s %s ", userOf(data).c_str(), getID().c_str(), "response");
    return code;
}

// ---- Rule contexts ----

VIVODA_CONTEXT_DESTRUCTOR(RulesContext)
VIVODA_CONTEXT_RUN(RulesContext, false)
VIVODA_CONTEXT_ASYNC(RulesContext, "[%s] %s %s ", user.c_str(), id.c_str(), "async_response")

void RulesContext::init() {}

// The three rule contexts inherit this run, async_response and response. Since init is virtual,
// the inherited run calls the subclass's init and builds its one step. With this empty base init,
// run's null check on mCurrentOperation picks an empty start ID.
ReturnCode RulesContext::response(DataPtr data, ReturnCode code, std::string, std::string)
{
    DBG_TRACE("[%s] %s %s RetCode(%d) ", userOf(data).c_str(), getID().c_str(), "response",
              static_cast<int>(code));
    return code;
}

// Only destructors are defined for the rule contexts; the getID each class declares makes their
// trace lines carry the subclass name.
VIVODA_CONTEXT_DESTRUCTOR(GetRulesContext)
VIVODA_CONTEXT_DESTRUCTOR(PostRuleContext)
VIVODA_CONTEXT_DESTRUCTOR(DeleteRuleContext)

void GetRulesContext::init()
{
    // Registers the GetRules step alone; PostRuleContext and DeleteRuleContext below follow the
    // same pattern with their own step.
    initOneStep<GetRules>(*this);
    mCurrentOperation = getOperation(GetRules::ID);
}

void PostRuleContext::init()
{
    initOneStep<PostRule>(*this);
    mCurrentOperation = getOperation(PostRule::ID);
}

void DeleteRuleContext::init()
{
    initOneStep<DeleteRule>(*this);
    mCurrentOperation = getOperation(DeleteRule::ID);
}

} // namespace Vivoda
