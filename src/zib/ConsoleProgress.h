// A console progress bar of 100 steps that callbacks on other threads advance to a percentage.
//
// Threading: every member takes the object's mutex; open() may run on one thread while
// advanceTo() runs on another.
#pragma once

#include <boost/progress.hpp>

#include <iostream>
#include <memory>
#include <mutex>

namespace FrontEnd
{

class ConsoleProgress
{
  public:
    // Replaces (and releases) the current bar with a new one: a line end, the scale and the
    // ruler appear at once on standard output.
    void open()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mBar.reset();
        mBar = std::make_unique<boost::progress_display>(100, std::cout, "\n", "", "");
    }
    // Advances the bar to `percent`; a percentage at or below the bar's count, and a call
    // without a bar, change nothing.
    void advanceTo(int percent)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mBar || percent <= 0)
            return;
        const unsigned long target = percent > 100 ? 100ul : static_cast<unsigned long>(percent);
        if (target > mBar->count())
            *mBar += target - mBar->count();
    }
    // The bar's count; 0 without a bar.
    unsigned long count() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mBar ? mBar->count() : 0;
    }
    bool isOpen() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mBar != nullptr;
    }
    // Lines written to standard output by another thread while a bar may be drawn go through
    // here, so that they never cut into a row of marks.
    template <class F> void print(F&& write)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        write();
    }

  private:
    mutable std::mutex mMutex;
    std::unique_ptr<boost::progress_display> mBar;
};

} // namespace FrontEnd
