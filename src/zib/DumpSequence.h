// The program's entry point and its one command sequence, the dump sequence: parse the
// options, start the library and device discovery, save the first device's event logs and write
// its EEPROM to "dump.dat".
//
// Threading: runs on the main thread. From the start of the device manager on, its discovery
// thread calls the device callbacks (zib/DeviceWait.h).
#pragma once

class OptionMap;

// What main() does: keeps the program name, runs do_cmd, releases the device state.
int zib_main(int argc, char** argv);
// Parses the command line ("invalid parameters: " and -1 on a rejected one), then runs the
// dump sequence.
int do_cmd(int argc, char** argv);
// The dump sequence; 0 or a negative failure code.
int diveDumpingTool(OptionMap& options, char** argv);
// Stops the device manager; registered with atexit once discovery has started.
void shutdown();

// Starts the device manager after the callbacks are registered. Tests replace it to serve a
// device without discovery; null restores the default.
void setDiscoveryStarter(void (*starter)());
