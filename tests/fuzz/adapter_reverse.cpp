// Arbitrary JSON answers converted with every tree adapter of the shipped "ServiceAdapter.xml":
// reverse into a device tree, forward back and typed into JSON text again. Errors leave as
// standard exceptions; nothing crashes or hangs, and the text written is valid JSON.
#include "Adapter/JSONAdapter.h"
#include "Adapter/ServiceAdapter.h"

#include "Common/Json.h"

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

namespace
{

// Loads the shipped adapter configuration on the first call and keeps the "Qovelo" service from
// the process-wide factory in a static, so the file is read once per process and later calls
// return the same pointer.
const std::shared_ptr<ServiceAdapter>& qovelo()
{
    static const std::shared_ptr<ServiceAdapter> s_service = [] {
        ServiceAdapterFactory::appInstance()->initFromFile(ZIB_SOURCE_DIR "/config/ServiceAdapter.xml");
        return ServiceAdapterFactory::appInstance()->getAdapter("Qovelo");
    }();
    return s_service;
}

// Each tree adapter name the fuzz target converts with; each must exist in the Qovelo service, or
// the run aborts.
const char* const kAdapters[] = {"timeline",
                                 "settings",
                                 "settings_tml2rest",
                                 "device",
                                 "sport_mode",
                                 "custom_mode",
                                 "custom_mode_display",
                                 "Plan",
                                 "member_tml2rest",
                                 "rule",
                                 "move",
                                 "Sample",
                                 "hardware",
                                 "firmware",
                                 "waypoints",
                                 "routepoints",
                                 "waypoint_tml2rest",
                                 "waypoints_tml2rest"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    boost::property_tree::ptree service;
    try {
        // Input that does not deserialise into a tree ends the run here, so only tree-shaped JSON
        // reaches the adapters.
        service = Vivoda::JSONAdapter::deserializeToPtree(text, false);
    } catch (const std::exception&) {
        return 0;
    }
    if (!qovelo())
        std::abort();
    for (const char* name : kAdapters) {
        const TreeAdapter* adapter = qovelo()->getAdapter(name);
        if (!adapter)
            std::abort();
        try {
            boost::property_tree::ptree device, back;
            // The reverse conversion (true) turns the service tree into a device tree, and the
            // forward one (false) turns that back. Both directions run on the same data before the
            // adapter's schema types the result.
            adapter->convert(device, service, true, "fuzz");
            adapter->convert(back, device, false, "fuzz");
            Vivoda::JSONAdapter::Object object =
                Vivoda::JSONAdapter::convert(back, adapter->getSchema(), nullptr, true);
            Util::Json::Value reread;
            // Aborts only when the serialised text fails to read back as JSON. Conversion errors
            // thrown as standard exceptions are caught below and end just this adapter's turn.
            if (!Util::Json::read(Vivoda::JSONAdapter::serialize(object), reread))
                std::abort();
        } catch (const std::exception&) {
        }
    }
    return 0;
}
