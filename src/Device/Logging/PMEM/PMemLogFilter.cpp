#include "Device/Logging/PMEM/PMemLogFilter.h"

#include "Common/debug.h"
#include "Device/Logging/PMEM/PMemInternal.h"

#include <iterator>

using boost::property_tree::ptree;

namespace Logging
{

namespace
{
// The lap type of a stop pause, as decimal text.
const std::string kStopPauseType = "30";

// The text of "<event>.Type" of a sample's first "Events" (the first of each name), nothing
// when missing.
const std::string* eventType(const ptree& events, const ptree::value_type& event)
{
    const ptree* node = childOf(events, event);
    const ptree* type = node ? childOf(*node, TreeKey::Type) : nullptr;
    return type ? &type->data() : nullptr;
}

bool isStopPause(const ptree& events)
{
    const std::string* type = eventType(events, TreeKey::Pause);
    return type && *type == kStopPauseType;
}

// get<double>("Time") of a sample that has a "Time": throws as the tree does on a non-number.
double sampleTime(const ptree& sample)
{
    if (auto t = treeDouble(childOf(sample, TreeKey::Time)->data()))
        return *t;
    return sample.get<double>("Time");
}
} // namespace

PMemLogFilter::PMemLogFilter(ptree& log, const std::string& path) : mpItems(&subLog(log, path)) {}

PMemLogFilter::~PMemLogFilter() = default;

ptree& PMemLogFilter::subLog(ptree& log, const std::string& path)
{
    if (auto child = log.get_child_optional(path))
        return *child;
    return log;
}

void PMemLogFilter::process()
{
    DBG_DEBUG("Not implemented.");
}

int PMemLogFilter::doFilter(iterator&)
{
    return 0;
}

PMemLogReverseFilter::PMemLogReverseFilter(ptree& log, const std::string& path) : PMemLogFilter(log, path) {}

void PMemLogReverseFilter::process()
{
    // A reverse iterator refers to the child before its base; erasing that child leaves the
    // base valid, so rebuilding the reverse iterator from it continues with the earlier child.
    for (reverse_iterator it = mpItems->rbegin(); it != mpItems->rend();) {
        const int removed = doFilter(it);
        mRemoved += removed;
        if (!removed)
            ++it;
    }
}

PMemLogLapFilter::PMemLogLapFilter(ptree& log)
    : PMemLogReverseFilter(log, "Samples"), mPauseIt(mpItems->rend()), mActivityIt(mpItems->rend())
{
    for (auto it = mpItems->begin(); it != mpItems->end(); ++it)
        if (childOf(it->second, TreeKey::Events))
            mEventSamples.push_back(it);
    noteStopPause();
}

PMemLogLapFilter::PMemLogLapFilter(ptree& log, std::vector<iterator> eventSamples)
    : PMemLogReverseFilter(log, "Samples"), mEventSamples(std::move(eventSamples)), mPauseIt(mpItems->rend()),
      mActivityIt(mpItems->rend())
{
    noteStopPause();
}

void PMemLogLapFilter::noteStopPause()
{
    for (auto it = mEventSamples.rbegin(); it != mEventSamples.rend(); ++it) {
        if (isStopPause(*childOf((*it)->second, TreeKey::Events))) {
            mHasStopPause = true;
            break;
        }
    }
}

void PMemLogLapFilter::process()
{
    // As the walk over every child from the last: the others have no "Events" and are kept.
    // Removing a sample leaves the iterators of the earlier ones valid.
    for (auto it = mEventSamples.rbegin(); it != mEventSamples.rend(); ++it) {
        reverse_iterator at(std::next(*it));
        mRemoved += doFilter(at);
    }
}

int PMemLogLapFilter::doFilter(reverse_iterator& it)
{
    const ptree& s = it->second;
    // Most samples have no events, and only events decide here: one lookup for them. (The walk
    // over a long log is bound by the memory latency of each lookup.)
    const ptree* events = childOf(s, TreeKey::Events);
    if (!events)
        return 0;
    const bool pauseMet = mPauseIt != mpItems->rend();
    if (!pauseMet && isStopPause(*events)) {
        mPauseIt = it;
        return 0;
    }
    if (childOf(*events, TreeKey::Activity) && childOf(s, TreeKey::Time)) {
        mActivityIt = it;
        return 0;
    }
    const std::string* lapType = eventType(*events, TreeKey::Lap);
    if (!lapType || *lapType != "Manual" || !childOf(s, TreeKey::Time))
        return 0;
    const double t = sampleTime(s);
    bool removable = false;
    if (mHasStopPause && !pauseMet) {
        removable = true;
    } else if (mHasStopPause && pauseMet && mRemoved == 0 && childOf(mPauseIt->second, TreeKey::Time)) {
        removable = sampleTime(mPauseIt->second) - t <= 2.5;
    }
    if (!removable && mActivityIt != mpItems->rend())
        removable = sampleTime(mActivityIt->second) - t <= 2.5;
    if (!removable)
        return 0;
    DBG_DEBUG("PMemLogLapFilter::doFilter: Removable item found (Time: %f)", t);
    // it.base() is the child after S; erasing S keeps it valid.
    auto next = mpItems->erase(std::next(it).base());
    it = reverse_iterator(next);
    mActivityIt = mpItems->rend();
    return 1;
}

} // namespace Logging
