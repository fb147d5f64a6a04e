/*
 * Implements the step loop of the activity state machine and the error reporting that steps share.
 * run and continue_ use the same loop: call the current step, stop when it returns 0, otherwise
 * look up the next step by (step ID, code). A missing state or transition throws
 * ActivityContextException, which the loop catches as its normal end. After the loop, run calls
 * the exit function only when exitOnRun is set, and continue_ calls it whenever one is set. Both
 * registries are keyed by getID(), so registering the same ID or transition again replaces the
 * earlier entry.
 */
#include "REST/StateMachine.h"

#include "Common/debug.h"
#include "REST/VivodaException.h"
#include "platform/http/http_options.h"

namespace StateMachine
{

namespace
{

std::string tagOf(const boost::shared_ptr<ActivityContextData>& data)
{
    return data ? data->mUser : std::string();
}

} // namespace

ActivityContextData::~ActivityContextData()
{
    DBG_TRACE("~ActivityContextData");
}

// With null data only the log line is written.
void Operation::handleException(boost::shared_ptr<ActivityContextData> data, const std::string& where,
                                const std::string& what)
{
    DBG_ERROR("[%s] %s %s Exception %s", tagOf(data).c_str(), getID().c_str(), where.c_str(), what.c_str());
    if (!data)
        return;
    data->setHttpCode(urdl::http::make_error_code(500), std::string());
    // The result is 417, while the calling step usually returns 500 to the machine, as the
    // timeline and training steps do.
    data->mResult = Vivoda::RC_EXPECTATION_FAILED;
}

ActivityContext::~ActivityContext()
{
    DBG_TRACE("~ActivityContext");
    clear();
}

void ActivityContext::setActivityExitFunction(ExitFunction function, bool exitOnRun)
{
    mExitFunction = std::move(function);
    mExitOnRun = exitOnRun;
}

Vivoda::ReturnCode ActivityContext::run(boost::shared_ptr<ActivityContextData> data, std::string start)
{
    // Reported when the start step is missing or the first step throws before giving a code.
    Vivoda::ReturnCode last = Vivoda::RC_SERVER_ERROR;
    try {
        mCurrentOperation = getOperation(start);
        for (;;) {
            // A missing transition throws out of the loop with `last` holding that step's code,
            // and that is the normal end. For example, a step that returns 404 with no 404
            // transition makes run() return 404.
            last = mCurrentOperation->run(data);
            if (last == Vivoda::RC_WAIT)
                return Vivoda::RC_WAIT;
            mCurrentOperation = getNextOperation(mCurrentOperation, last);
        }
    } catch (const ActivityContextException& e) {
        DBG_DEBUG("[%s] %s Exception: %s", tagOf(data).c_str(), "run", e.what());
    } catch (const Vivoda::VivodaException& e) {
        // Recorded in the activity's own data when it has one, otherwise in the data passed to
        // run.
        if (const auto& target = mData ? mData : data)
            target->setHttpCode(e.what(), e.output());
    }
    if (mExitOnRun && mExitFunction)
        mExitFunction(mData, last, std::string(), std::string());
    return last;
}

void ActivityContext::registerOperation(boost::shared_ptr<Operation> op)
{
    if (!op)
        throw ActivityContextException("Null pointer passed to registerOperation");
    mStates[op->getID()] = op;
}

void ActivityContext::registerTransition(boost::shared_ptr<Operation> from, Vivoda::ReturnCode code,
                                         boost::shared_ptr<Operation> to)
{
    if (!from || !to)
        throw ActivityContextException("Null pointer passed to registerTransition");
    mTransitions[{from->getID(), code}] = to->getID();
}

boost::shared_ptr<Operation> ActivityContext::getOperation(const std::string& name) const
{
    const auto it = mStates.find(name);
    if (it == mStates.end())
        throw ActivityContextException("state \"" + name + "\" is not in the state registry");
    return it->second;
}

boost::shared_ptr<Operation> ActivityContext::getNextOperation(boost::shared_ptr<Operation> from,
                                                               Vivoda::ReturnCode code) const
{
    const std::string name = from->getID();
    const auto it = mTransitions.find({name, code});
    if (it == mTransitions.end())
        throw ActivityContextException("transition \"" + std::to_string(static_cast<std::int32_t>(code)) +
                                       "\" is not in the transition registry for state \"" + name + "\"");
    return getOperation(it->second);
}

void ActivityContext::continue_(const std::string& name, Vivoda::ReturnCode code)
{
    // 0 means the step is still waiting: nothing runs and the exit function is not called.
    if (code == Vivoda::RC_WAIT)
        return;
    try {
        mCurrentOperation = getNextOperation(getOperation(name), code);
        for (;;) {
            const Vivoda::ReturnCode result = mCurrentOperation->run(mData);
            if (result == Vivoda::RC_WAIT)
                return;
            mCurrentOperation = getNextOperation(mCurrentOperation, result);
        }
    } catch (const ActivityContextException& e) {
        DBG_DEBUG("%s Exception: %s  mctx.use_count(%d)", "continue_", e.what(),
                  static_cast<int>(mData.use_count()));
    } catch (const Vivoda::VivodaException& e) {
        if (mData)
            mData->setHttpCode(e.what(), e.output());
    }
    // Called after every resumed run that got past the first check, with the code that resumed it
    // rather than the last step's code.
    if (mExitFunction)
        mExitFunction(mData, code, std::string(), std::string());
}

void ActivityContext::clear()
{
    DBG_TRACE("clear");
}

} // namespace StateMachine
