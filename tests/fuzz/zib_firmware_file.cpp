// Firmware files as the front end loads and shows them: the first byte picks the --type (and
// whether a key and vector are given for enciphered headers), the rest is the file.
#include "zib/FirmwareCommands.h"
#include "zib/Options.h"

#include "Common/debug.h"

#include <cstdint>
#include <iostream>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool once = [] {
        Vermila::setDebugLevel(LOG_LEVEL_ERROR);
        quiet = 1;
        std::cout.rdbuf(nullptr);
        return true;
    }();
    (void)once;
    if (size < 1)
        return 0;
    static const char* const kTypes[] = {"ti", "ti2", "tfi", "tfi2", "tfi3", "bin", "hex", "TI"};
    firmwareType = kTypes[data[0] & 7];
    firmwareKey = (data[0] & 8) ? "0,1,2,3,4,5,6,7,8,9,a,b,c,d,e,f" : "";
    firmwareIv = (data[0] & 16) ? "f,e,d,c,b,a,9,8,7,6,5,4,3,2,1,0" : "";
    memStartAddr = (data[0] & 32) ? 0xFC00 : 0;
    pFirmware.reset();
    if (load_firmware_from_buffer(std::vector<std::uint8_t>(data + 1, data + size)) == 0)
        show_firmware_size();
    return 0;
}
