// A stopwatch for time-outs and durations. Measures on the monotonic clock, so changes of the
// wall clock or of the UTC offset do not move it. One owner, no lock.
#pragma once

#include <chrono>

class Timer
{
  public:
    Timer();
    virtual ~Timer();

    // Starts measuring from now.
    void restart();

    // Seconds since the last start, in whole milliseconds (always a multiple of 0.001).
    virtual double elapsed() const;

  private:
    std::chrono::steady_clock::time_point mStart;
};
