// Filters over the children of one node of a finished exercise log.
#pragma once

#include <boost/property_tree/ptree.hpp>

#include <string>
#include <vector>

namespace Logging
{

class PMemLogFilter
{
  public:
    using iterator = boost::property_tree::ptree::iterator;
    using reverse_iterator = boost::property_tree::ptree::reverse_iterator;

    PMemLogFilter(boost::property_tree::ptree& log, const std::string& path);
    virtual ~PMemLogFilter();
    virtual void process();
    virtual int doFilter(iterator& it);

    // The child at the dotted `path`, or `log` itself when there is none.
    static boost::property_tree::ptree& subLog(boost::property_tree::ptree& log, const std::string& path);

    int removed() const { return mRemoved; }

  protected:
    boost::property_tree::ptree* mpItems;
    int mRemoved = 0;
};

// Visits the children from the last to the first.
class PMemLogReverseFilter : public PMemLogFilter
{
  public:
    using PMemLogFilter::doFilter;
    PMemLogReverseFilter(boost::property_tree::ptree& log, const std::string& path);
    void process() override;
    // Returns 1 when it removed the child at `it`; `it` then stands so that the walk's next
    // step reaches the child before the removed one.
    virtual int doFilter(reverse_iterator& it) = 0;
};

// Removes manual laps after the final stop pause, or within 2.5 s before it or before an
// activity change: the wearer pressed them to end the exercise or change the activity.
//
// Only samples with "Events" can decide or be removed, so the filter visits just those: it
// notes them when it is made (the samples as they are then) and walks them from the last.
class PMemLogLapFilter : public PMemLogReverseFilter
{
  public:
    explicit PMemLogLapFilter(boost::property_tree::ptree& log);
    // The same, given the children of "Samples" of `log` that have "Events", in order (a caller
    // that has walked the samples already spares the filter its own walk).
    PMemLogLapFilter(boost::property_tree::ptree& log, std::vector<iterator> eventSamples);
    void process() override;
    using PMemLogReverseFilter::doFilter;
    int doFilter(reverse_iterator& it) override;

  private:
    void noteStopPause();

    std::vector<iterator> mEventSamples;
    reverse_iterator mPauseIt;
    reverse_iterator mActivityIt;
    bool mHasStopPause = false;
};

} // namespace Logging
