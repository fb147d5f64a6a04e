// The "bsl" command: switches the current device into its boot loader. An NSP device restarts
// and comes back as a new device, so the switch is repeated until the device is back in
// boot-loader mode, within a number of tries and a total time; any other device gets the ZAR
// switch command once.
//
// Main thread only.
#pragma once

#include <functional>
#include <string>

// 0 when the device is in its boot loader, -1 otherwise. The command passes 5 and 120.
int do_bsl(int maxTries, int maxSeconds);

// The Bluetooth LE peripheral that "device-id" names, as the mobile device service reaches it:
// whether it is still connected, and a reconnection that returns once it is connected again
// (its result is not looked at). With "device-id" set and no peripheral link installed, an
// attempt whose switch succeeded counts as failed.
struct BslPeripheralLink {
    std::function<bool()> isDeviceConnected;
    std::function<bool(const std::string& deviceId, int seconds)> connectPeripheral;
};
void setBslPeripheralLink(BslPeripheralLink link);

// The clock of the total time, in seconds from any origin (empty: a steady clock), and the
// one-second pause of the disconnect wait (empty: a sleep). Tests shorten both.
void setBslClock(std::function<double()> now);
void setBslDisconnectPause(std::function<void()> pause);
