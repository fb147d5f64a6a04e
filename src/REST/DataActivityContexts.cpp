// The ten contexts of the data activities: steps, transitions and entry.
#include <boost/make_shared.hpp>

#include "Common/debug.h"
#include "REST/FirmwareServiceContext.h"
#include "REST/QoveloServiceDataSteps.h"
#include "REST/SyncDeviceMovesContext.h"
#include "REST/SyncDeviceWaypointsContext.h"

namespace Vivoda
{

namespace
{

using StateMachine::Operation;
using DataOpPtr = boost::shared_ptr<Operation>;

// Gives the trace lines a user string even when the data pointer is null; it is empty in that
// case.
std::string dataUser(const DataPtr& data)
{
    return data ? data->mUser : std::string();
}

} // namespace

// Entry of a context: keep the data, offer the answer callback (the data drops it: every answer
// arrives synchronously), rebuild the activity and walk it from its first step.
#define VIVODA_DATA_CONTEXT_COMMON(Class, CALLBACK_FIRST)                                                    \
    Class::~Class()                                                                                          \
    {                                                                                                        \
        DBG_TRACE("%s", "~" #Class);                                                                         \
    }                                                                                                        \
    std::string Class::getID() const                                                                         \
    {                                                                                                        \
        return #Class;                                                                                       \
    }                                                                                                        \
    ReturnCode Class::run(DataPtr data)                                                                      \
    {                                                                                                        \
        mData = data;                                                                                        \
        const auto offerCallback = [this, &data] {                                                           \
            if (data)                                                                                        \
                data->setQVConnCallback([this](ReturnCode code, std::string details, std::string answer,     \
                                               const boost::system::error_code& error) {                     \
                    async_response(code, std::move(details), std::move(answer), error);                      \
                });                                                                                          \
        };                                                                                                   \
        if (CALLBACK_FIRST)                                                                                  \
            offerCallback();                                                                                 \
        init();                                                                                              \
        if (!CALLBACK_FIRST)                                                                                 \
            offerCallback();                                                                                 \
        return ActivityContext::run(data, mCurrentOperation->getID());                                       \
    }                                                                                                        \
    ReturnCode Class::response(DataPtr data, ReturnCode code, std::string, std::string)                      \
    {                                                                                                        \
        DBG_TRACE("[%s] %s %s ", dataUser(data).c_str(), getID().c_str(), "response");                       \
        return code;                                                                                         \
    }

// Runs for every answer the data hands back through the offered callback. The error and answer go
// to mData->setHttpCode first. The current step's response() then turns the answer into a code,
// and continue_ uses that code to pick the registered transition. With no current step, only the
// data call happens.
#define VIVODA_DATA_CONTEXT_ASYNC(Class, FORMAT)                                                             \
    void Class::async_response(ReturnCode code, std::string details, std::string answer,                     \
                               const boost::system::error_code& error)                                       \
    {                                                                                                        \
        DBG_TRACE(FORMAT, dataUser(mData).c_str(), getID().c_str(), "async_response");                       \
        if (mData)                                                                                           \
            mData->setHttpCode(error, answer);                                                               \
        if (!mCurrentOperation)                                                                              \
            return;                                                                                          \
        const ReturnCode next = mCurrentOperation->response(mData, code, details, answer);                   \
        continue_(mCurrentOperation->getID(), next);                                                         \
    }

// A context of one step and no transition.
#define VIVODA_ONE_STEP_CONTEXT(Class, Step, FORMAT)                                                         \
    VIVODA_DATA_CONTEXT_COMMON(Class, false)                                                                 \
    VIVODA_DATA_CONTEXT_ASYNC(Class, FORMAT)                                                                 \
    void Class::init()                                                                                       \
    {                                                                                                        \
        const DataOpPtr step = boost::make_shared<Step>();                                                   \
        registerOperation(step);                                                                             \
        mCurrentOperation = step;                                                                            \
    }

// Each run() calls init(), which builds a fresh step object, registers it and makes it current, so
// nothing carries over from an earlier run. The callback is offered after init(). Only the trace
// format's trailing space differs between these lines.
VIVODA_ONE_STEP_CONTEXT(SyncDeviceMovesContext, SyncDeviceMoves, "[%s] %s %s")
VIVODA_ONE_STEP_CONTEXT(FirmwareVersionServiceContext, GetFirmwareVersion, "[%s] %s %s ")
VIVODA_ONE_STEP_CONTEXT(FirmwareInfoServiceContext, GetFirmwareInfo, "[%s] %s %s ")
VIVODA_ONE_STEP_CONTEXT(FirmwareImageServiceContext, DownloadFirmwareImage, "[%s] %s %s ")
VIVODA_ONE_STEP_CONTEXT(TimelinePostServiceContext, PostTimeline, "[%s] %s %s ")
VIVODA_ONE_STEP_CONTEXT(TimelineGetServiceContext, GetTimeline, "[%s] %s %s ")

// ---- FirmwareServiceContext ----

VIVODA_DATA_CONTEXT_COMMON(FirmwareServiceContext, false)
VIVODA_DATA_CONTEXT_ASYNC(FirmwareServiceContext, "[%s] %s %s ")

void FirmwareServiceContext::init()
{
    // Three fresh steps are built each time run() calls init(), so a context can be run again from
    // the version step.
    const DataOpPtr version = boost::make_shared<GetFirmwareVersion>();
    const DataOpPtr info = boost::make_shared<GetFirmwareInfo>();
    const DataOpPtr image = boost::make_shared<DownloadFirmwareImage>();
    registerOperation(version);
    registerOperation(info);
    registerOperation(image);
    // Only RC_OK leads onward, version to info and info to image. Any other code a step returns
    // has no transition registered here.
    registerTransition(version, RC_OK, info);
    registerTransition(info, RC_OK, image);
    mCurrentOperation = version;
}

// ---- the waypoint job ----

VIVODA_DATA_CONTEXT_COMMON(SyncPOIsContext, false)
VIVODA_DATA_CONTEXT_ASYNC(SyncPOIsContext, "[%s] %s %s ")

void SyncPOIsContext::init()
{
    // The GetUserDevice argument is passed as it stands; its meaning lies in that step's own code.
    const DataOpPtr getUserDevice = boost::make_shared<GetUserDevice>(false);
    const DataOpPtr merge = boost::make_shared<ConvertAndMergeDevicePOIs>();
    const DataOpPtr update = boost::make_shared<UpdatePOIs>();
    const DataOpPtr autogen = boost::make_shared<AutogenPOIsUpdate>();
    const DataOpPtr updateUserDevice = boost::make_shared<UpdateUserDevice>();
    // The initializer list holds copies of the shared pointers, so the steps stay owned by the
    // locals above as well as by the activity.
    for (const DataOpPtr& op : {getUserDevice, merge, update, autogen, updateUserDevice})
        registerOperation(op);
    registerTransition(getUserDevice, RC_OK, merge);
    registerTransition(merge, RC_OK, update);
    // Merge has two exits. RC_OK goes straight to update, while RC_ACCEPTED detours through
    // autogen, which rejoins update on RC_OK. Either path ends at updateUserDevice.
    registerTransition(merge, RC_ACCEPTED, autogen);
    registerTransition(autogen, RC_OK, update);
    registerTransition(update, RC_OK, updateUserDevice);
    mCurrentOperation = getUserDevice;
}

// Here the answer callback is offered before init() rebuilds the steps, while every other
// macro-made context offers it after.
VIVODA_DATA_CONTEXT_COMMON(SyncRoutesContext, true)
VIVODA_DATA_CONTEXT_ASYNC(SyncRoutesContext, "[%s] %s %s ")

void SyncRoutesContext::init()
{
    const DataOpPtr getUserDevice = boost::make_shared<GetUserDevice>(false);
    const DataOpPtr routes = boost::make_shared<GetRoutes>();
    const DataOpPtr points = boost::make_shared<GetRoutePoints>();
    const DataOpPtr process = boost::make_shared<ProcessRouteUriToDeviceTree>();
    for (const DataOpPtr& op : {getUserDevice, routes, points, process})
        registerOperation(op);
    // A straight chain on RC_OK: user device, route list, route points, then conversion into the
    // device tree.
    registerTransition(getUserDevice, RC_OK, routes);
    registerTransition(routes, RC_OK, points);
    registerTransition(points, RC_OK, process);
    mCurrentOperation = getUserDevice;
}

SyncDeviceWaypointsContext::~SyncDeviceWaypointsContext()
{
    DBG_TRACE("%s", "~SyncDeviceWaypointsContext");
}

std::string SyncDeviceWaypointsContext::getID() const
{
    return "SyncDeviceWaypointsContext";
}

// Unlike the macro-made contexts, no callback is offered to the data here. Only the nested
// contexts, in their own run(), install one.
ReturnCode SyncDeviceWaypointsContext::run(DataPtr data)
{
    mData = data;
    init();
    return ActivityContext::run(data, mCurrentOperation->getID());
}

// The nested contexts are registered as this activity's operations, so they are walked like steps.
// weak_from_this() yields a usable pointer only if this context is already owned by a
// boost::shared_ptr when init() runs.
void SyncDeviceWaypointsContext::init()
{
    // The nested activities end through their run's code; their exit functions stay disabled.
    const auto exitFunction = [weak = weak_from_this()](DataPtr data, ReturnCode code, std::string details,
                                                        std::string answer) {
        // The weak pointer keeps a nested context from holding its parent alive. If the parent is
        // already gone, the exit call does nothing.
        if (const auto owner = weak.lock())
            owner->response(std::move(data), code, std::move(details), std::move(answer));
    };
    // Fresh nested contexts are built on every init(), so each run starts both from their first
    // steps.
    const auto pois = boost::make_shared<SyncPOIsContext>();
    pois->setActivityExitFunction(exitFunction, false);
    const auto routes = boost::make_shared<SyncRoutesContext>();
    routes->setActivityExitFunction(exitFunction, false);
    registerOperation(pois);
    registerOperation(routes);
    // Routes are synced only when the waypoint activity ended with RC_OK.
    registerTransition(pois, RC_OK, routes);
    mCurrentOperation = pois;
}

// The code reported by a nested context drives this activity's transition from the current nested
// step, and is returned to the caller unchanged.
ReturnCode SyncDeviceWaypointsContext::response(DataPtr data, ReturnCode code, std::string, std::string)
{
    DBG_TRACE("[%s] %s %s ", dataUser(data).c_str(), getID().c_str(), "response");
    if (mCurrentOperation)
        continue_(mCurrentOperation->getID(), code);
    return code;
}

// Only traces. Step answers are handled by the nested contexts' own async_response, since this
// context offers no callback to the data.
void SyncDeviceWaypointsContext::async_response(ReturnCode, std::string, std::string,
                                                const boost::system::error_code&)
{
    DBG_TRACE("[%s] %s %s ", dataUser(mData).c_str(), getID().c_str(), "async_response");
}

} // namespace Vivoda
