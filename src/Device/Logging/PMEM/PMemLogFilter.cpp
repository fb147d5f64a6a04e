#include "Device/Logging/PMEM/PMemLogFilter.h"

#include "Common/debug.h"

using boost::property_tree::ptree;

namespace Logging
{

namespace
{
// The lap type of a stop pause, as decimal text.
const std::string kStopPauseType = "30";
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
    for (auto it = mpItems->rbegin(); it != mpItems->rend(); ++it) {
        if (it->second.get<std::string>("Events.Pause.Type", "") == kStopPauseType) {
            mHasStopPause = true;
            break;
        }
    }
}

int PMemLogLapFilter::doFilter(reverse_iterator& it)
{
    const ptree& s = it->second;
    const bool pauseMet = mPauseIt != mpItems->rend();
    if (!pauseMet && s.get<std::string>("Events.Pause.Type", "") == kStopPauseType) {
        mPauseIt = it;
        return 0;
    }
    if (s.get_child_optional("Events.Activity") && s.get_child_optional("Time")) {
        mActivityIt = it;
        return 0;
    }
    if (s.get<std::string>("Events.Lap.Type", "") != "Manual" || !s.get_child_optional("Time"))
        return 0;
    const double t = s.get<double>("Time");
    bool removable = false;
    if (mHasStopPause && !pauseMet) {
        removable = true;
    } else if (mHasStopPause && pauseMet && mRemoved == 0 && mPauseIt->second.get_child_optional("Time")) {
        removable = mPauseIt->second.get<double>("Time") - t <= 2.5;
    }
    if (!removable && mActivityIt != mpItems->rend())
        removable = mActivityIt->second.get<double>("Time") - t <= 2.5;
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
