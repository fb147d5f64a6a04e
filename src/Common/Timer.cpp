/*
 * Timer keeps one steady-clock start point: the constructor and restart set it, and elapsed
 * measures from it.
 */
#include "Common/Timer.h"

Timer::Timer()
{
    restart();
}

Timer::~Timer() = default;

void Timer::restart()
{
    mStart = std::chrono::steady_clock::now();
}

double Timer::elapsed() const
{
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - mStart);
    return static_cast<double>(ms.count()) / 1000.0;
}
