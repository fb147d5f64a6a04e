// The settings activities of the direct web-service facade: one context per job, and the
// custom-mode, training-program and user-device-rules contexts that run nested as steps of the
// settings sync and the settings download.
//
// Every context is a StateMachine::ActivityContext and also a StateMachine::Operation known by
// its class name, so a parent registers it like a step. run(data) rebuilds the activity (init)
// and walks it on the calling thread; it returns the code of the last step, which is the
// nested context's code in its parent's table. A nested context's exit function (called only
// when an asynchronous answer finishes it) holds a weak reference to its parent.
//
// Threading: an activity with all its nested contexts runs on the thread of its job; contexts
// take no lock.
#pragma once

#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "REST/QoveloServiceSettings.h"
#include "REST/StateMachine.h"

namespace Vivoda
{

#define VIVODA_CONTEXT_SHAPE(Class)                                                                          \
  public:                                                                                                    \
    Class() = default;                                                                                       \
    ~Class() override;                                                                                       \
    void init() override;                                                                                    \
    using StateMachine::ActivityContext::run;                                                                \
    ReturnCode run(DataPtr data) override;                                                                   \
    void async_response(ReturnCode code, std::string details, std::string answer,                            \
                        const boost::system::error_code& error) override;                                    \
    std::string getID() const override                                                                       \
    {                                                                                                        \
        return #Class;                                                                                       \
    }                                                                                                        \
    ReturnCode response(DataPtr data, ReturnCode code, std::string details, std::string answer) override;

#define VIVODA_CONTEXT(Class)                                                                                \
    class Class : public StateMachine::ActivityContext,                                                      \
                  public StateMachine::Operation,                                                            \
                  public boost::enable_shared_from_this<Class>                                               \
    {                                                                                                        \
        VIVODA_CONTEXT_SHAPE(Class)                                                                          \
    };

// CreateDevice, GetUserDevice(true), ConvertSettings, UpdateSettings, UpdateUserDevice, then the
// three nested contexts; 404 creates the device and fetches again, 401 creates it and ends.
VIVODA_CONTEXT(SyncDeviceSettingsContext)
// GetUserDevice(false), ConvertSettings, the custom-mode steps, then the training-program and
// user-device-rules contexts.
VIVODA_CONTEXT(GetDeviceSettingsContext)
VIVODA_CONTEXT(CreateDeviceContext)
VIVODA_CONTEXT(GetUserDeviceContext)
VIVODA_CONTEXT(GetSgeeFileContext)
// Nested: record (whole), conversion, the displayed rules, the custom modes.
VIVODA_CONTEXT(CustomModesContext)
// Nested: plan, member, training program.
VIVODA_CONTEXT(TrainingProgramContext)
// Nested: record (whole), conversion, the user-device rules.
VIVODA_CONTEXT(UserDeviceRulesContext)

// The base of the three one-step rule contexts; its own activity is empty.
class RulesContext : public StateMachine::ActivityContext, public StateMachine::Operation
{
    VIVODA_CONTEXT_SHAPE(RulesContext)
};

#define VIVODA_RULES_CONTEXT(Class)                                                                          \
    class Class : public RulesContext, public boost::enable_shared_from_this<Class>                          \
    {                                                                                                        \
      public:                                                                                                \
        Class() = default;                                                                                   \
        ~Class() override;                                                                                   \
        void init() override;                                                                                \
        std::string getID() const override { return #Class; }                                                \
    };

VIVODA_RULES_CONTEXT(GetRulesContext)
VIVODA_RULES_CONTEXT(PostRuleContext)
VIVODA_RULES_CONTEXT(DeleteRuleContext)

#undef VIVODA_RULES_CONTEXT
#undef VIVODA_CONTEXT
#undef VIVODA_CONTEXT_SHAPE

} // namespace Vivoda
