// The list of supported devices; kept apart from ProgramInfo.cpp because it needs the Device
// library.
#include "zib/ProgramInfo.h"

#include "Device/DeviceFactory.h"
#include "zib/Options.h"

#include <iostream>

void print_drivers()
{
    const std::vector<std::string> drivers = DeviceFactory::appInstance()->listDrivers();
    if (quiet != 1)
        std::cout << "Supported devices:" << std::endl;
    for (const std::string& driver : drivers)
        std::cout << (quiet == 1 ? "" : "\t") << driver << std::endl;
    if (quiet != 1)
        std::cout << std::endl;
}
