// The body of the zar_sim and acw_sim programs: a ZAR or ACW dive computer served on a
// pseudo-terminal. The follower's path is printed on the first line of standard output
// ("pty /dev/pts/N"); run zib (or a serial tool) against that path.
//
// Options: --eeprom-file F (initial EEPROM; its size is the EEPROM's size), --eeprom-size N,
// --seed N, --device-id N (ZAR model id) or --model-code N (ACW), --fault-script TEXT,
// --save-dir DIR (writes eeprom.bin at exit), --verbose. SIGINT and SIGTERM end the program;
// exit code 2 for bad options.
#pragma once

namespace Sim
{
enum class DiveFamily { Zar, Acw };
int runDiveSim(int argc, char** argv, DiveFamily family);
} // namespace Sim
