// The front end's device information and maintenance commands: identity and versions, the
// found-device monitor, battery, clock, resets, sleep, dive-history resets, power off and the
// watches' mode and run-time flag words. Each waits for the current device, runs one device
// operation or task on the calling thread, prints the outcome and returns 0 or -1.
//
// The ZAR commands need the device's ZAR host: they refuse a device of another protocol with
// the device wait's protocol message instead of starting a task that cannot run.
//
// Main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

int print_device_info();
// Never returns; see run_device_monitor.
[[noreturn]] void print_device_monitor();
int print_battery_info();
// The computer clock when datetimeValue is empty, else that ISO text (20130816T150200).
int set_device_time();
int do_reset();
int do_reset_dive_algorithm();
int do_sleep();
int resetHistory();
int ClrHistFreeDive();
int do_poweroff();
int set_modeflags(std::uint32_t flags);
int set_runtimeflags(std::uint32_t flags);

// The monitor's loop: prints the found-device list each time its size changes, checking every
// `pause`, while `keepGoing` returns true. print_device_monitor runs it for ever after 2 s.
void run_device_monitor(const std::function<bool()>& keepGoing, std::chrono::milliseconds pause);
