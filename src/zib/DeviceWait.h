// The front end's device state and the waits that fill it.
//
// The device manager's discovery thread reports devices through deviceFoundCB and deviceLostCB;
// commands on the main thread take a device with one of the waits and then work on it.
//
// Locks: deviceMutex guards mFoundDevices, s_pEndDevice and s_pStasiEndDevice. It is not
// recursive; the found callback holds it for its whole body. A command reads the current
// device with currentDevice(), which copies the shared pointer under the mutex, so the object
// stays alive while the command uses it even when the lost callback clears s_pEndDevice.
//
// Ctrl+C: while a wait polls, SIGINT only sets userCancelled. The wait sees the flag on its next
// poll, prints "Cancelled." (unless quiet) and ends the process with exit status -1 from the
// main thread, where the exit handlers (the stop of the device manager) may run safely.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>

class EndDevice;
namespace Duraridev
{
class ProtocolHost;
}

extern std::shared_ptr<EndDevice> s_pEndDevice;
extern std::shared_ptr<EndDevice> s_pStasiEndDevice;
extern std::list<std::shared_ptr<EndDevice>> mFoundDevices;
extern std::mutex deviceMutex;
extern std::atomic<bool> userCancelled;
extern std::atomic<bool> waitForSpecific;
extern std::atomic<bool> stasiBridgeMode;

// The bridge bookkeeping run by the found callback while stasiBridgeMode is set; null until the
// bridge command installs it. Runs with deviceMutex held.
extern void (*stasi_update_devices_state)();

// The current device, copied under deviceMutex; empty when none.
std::shared_ptr<EndDevice> currentDevice();

// 0 accepts any device; otherwise the Duraridev::ProtocolType number the command needs.
bool waitForEndDevice(int protocol = 0);
bool waitForEndDevice(const std::string& serial);
bool requireDevice(const std::string& name, const std::string& command);
bool requireDeviceFamily(const std::string& family, const std::string& command);
bool waitForDeviceDisconnect();

void deviceFoundCB(void* context, std::shared_ptr<EndDevice> device);
void deviceLostCB(void* context, std::shared_ptr<EndDevice> device);

// The SIGINT handler: async-signal-safe, only sets userCancelled.
extern "C" void userCancel(int signal);

const char* getProtocolName(int protocol);

// Clears the current device and the found-device list under deviceMutex.
void releaseDevices();

// What a wait does once it sees userCancelled. The default prints "Cancelled." (unless quiet)
// and calls std::exit(-1); tests replace it to observe the cancel without ending the process.
// Returns only when the replacement returns, and the wait then returns false.
void setCancelAction(void (*action)());

// Poll interval of the waits, in milliseconds (100). Tests shorten it.
void setWaitPollInterval(int milliseconds);

// Ctrl+C during a command's transfer: for the scope's lifetime SIGINT only sets a flag
// (userCancel), which the command reads between its steps with commandCancelRequested() and
// then ends itself, so that its clean-up runs (a temporary file is removed) before the
// process ends. The flag is also the interrupt flag of the current device's protocol host for
// the scope's lifetime: a task waiting on the device (time-outs, a device that keeps asking to
// retry) ends at once, as after a loss of the port, and the command then sees the cancel.
// Main thread only; scopes do not nest.
class CommandInterruptScope
{
  public:
    CommandInterruptScope();
    ~CommandInterruptScope();
    CommandInterruptScope(const CommandInterruptScope&) = delete;
    CommandInterruptScope& operator=(const CommandInterruptScope&) = delete;

  private:
    std::shared_ptr<Duraridev::ProtocolHost> mHost;
};
bool commandCancelRequested();
