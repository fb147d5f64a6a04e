// "ServiceAdapter.xml" as the adapter registry loads it at start-up: any text. Errors are
// exceptions; nothing crashes, and the services it registered can be looked up.
#include "Adapter/ServiceAdapter.h"
#include "Common/debug.h"

#include <cstdint>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool quiet = [] {
        Vermila::setDebugLevel(LOG_LEVEL_ERROR + 1);
        return true;
    }();
    (void)quiet;
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    ServiceAdapterFactory* factory = ServiceAdapterFactory::appInstance();
    try {
        factory->init(in);
    } catch (const std::exception&) {
    }
    for (const char* name : {"Qovelo", "Pellum", ""})
        if (factory->hasAdapter(name))
            factory->getAdapter(name)->getAdapter("settings");
    return 0;
}
