// The custom-mode image decoder and the way back to the service's modes, over any bytes: an
// all-options watch (the 38-row setting record) and one without options (12 rows), with names
// in either encoding.
#include "Common/debug.h"
#include "Device/Kestiva/CustomMode/OstrelCustomMode.h"
#include "tests/Device/Kestiva/CustomMode/CustomModeTestUtil.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool s_quiet = (Vermila::setDebugLevel(5), true); // above ERROR: nothing is logged
    (void)s_quiet;
    static CustomModeTest::FakeWatch s_all(CustomModeTest::kAllSettingOptions, "Zunt", NspVersion(2, 0, 0));
    static CustomModeTest::FakeWatch s_none("<custommodeconfig><ruleconfig/></custommodeconfig>", "Ostrel");
    for (CustomModeTest::FakeWatch* watch : {&s_all, &s_none}) {
        Duraridev::Ostrel::OstrelCustomModeConverter converter(watch, "fuzz");
        boost::property_tree::ptree tree;
        if (converter.convertDeviceToTree(data, static_cast<std::uint32_t>(size), tree))
            converter.convertTreeToDevice(tree);
    }
    return 0;
}
