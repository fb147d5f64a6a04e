// The shape of the data activities' contexts (moves, firmware, timeline, waypoints and routes).
//
// Every context is a StateMachine::ActivityContext and also a StateMachine::Operation known by
// its class name, so a parent registers it like a step. run(data) rebuilds the activity (init)
// and walks it on the calling thread; it returns the code of the last step, which the facade
// ignores (the job's result is the data's mResult) and which a parent uses as the nested step's
// code. A context has no data members of its own.
//
// Threading: an activity with its nested contexts runs on the thread of its job; no lock.
#pragma once

#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "REST/QoveloServiceSettings.h"
#include "REST/StateMachine.h"

#define VIVODA_DATA_CONTEXT(Class)                                                                           \
    class Class : public StateMachine::ActivityContext,                                                      \
                  public StateMachine::Operation,                                                            \
                  public boost::enable_shared_from_this<Class>                                               \
    {                                                                                                        \
      public:                                                                                                \
        Class() = default;                                                                                   \
        ~Class() override;                                                                                   \
        void init() override;                                                                                \
        using StateMachine::ActivityContext::run;                                                            \
        ReturnCode run(DataPtr data) override;                                                               \
        void async_response(ReturnCode code, std::string details, std::string answer,                        \
                            const boost::system::error_code& error) override;                                \
        std::string getID() const override;                                                                  \
        ReturnCode response(DataPtr data, ReturnCode code, std::string details,                              \
                            std::string answer) override;                                                    \
    };
