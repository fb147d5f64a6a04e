// The display decoder: any bytes as the payload of one EXERCISE_MODES_DISPLAYS element of an
// otherwise well-formed image, decoded and turned back into service displays, which are then
// converted forward again.
#include "Common/debug.h"
#include "Device/Kestiva/CustomMode/OXmlConverter.h"
#include "Device/Kestiva/CustomMode/OstrelCustomMode.h"
#include "tests/Device/Kestiva/CustomMode/CustomModeTestUtil.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace
{

void header(std::vector<std::uint8_t>& out, int tag, std::size_t length)
{
    out.push_back(static_cast<std::uint8_t>(tag));
    out.push_back(static_cast<std::uint8_t>(tag >> 8));
    out.push_back(static_cast<std::uint8_t>(length));
    out.push_back(static_cast<std::uint8_t>(length >> 8));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool s_quiet = (Vermila::setDebugLevel(5), true); // above ERROR: nothing is logged
    (void)s_quiet;
    if (size > 10000)
        return 0;
    // DEVICE_CUSTOM > EXERCISE_MODES > (type, MODE > DISPLAYS > input)
    std::vector<std::uint8_t> image;
    header(image, 3, size + 22);
    header(image, 256, size + 18);
    const std::uint8_t type[] = {0x0B, 0x01, 0x02, 0x00, 0x02, 0x00};
    image.insert(image.end(), type, type + sizeof type);
    header(image, 257, size + 8);
    header(image, 261, size + 4);
    header(image, 262, size);
    image.insert(image.end(), data, data + size);

    static CustomModeTest::FakeWatch s_halcot("<custommodeconfig><halcotDisplays/></custommodeconfig>");
    static CustomModeTest::FakeWatch s_legacy("<legacy><no_exercise_display_type/></legacy>");
    for (CustomModeTest::FakeWatch* watch : {&s_halcot, &s_legacy}) {
        Duraridev::Ostrel::OstrelCustomModeConverter converter(watch, "fuzz");
        boost::property_tree::ptree tree;
        converter.convertDeviceToTree(image.data(), static_cast<std::uint32_t>(image.size()), tree);
        if (auto displays = tree.get_child_optional("custom_modes.custom_mode.displays"))
            for (const auto& [key, display] : *displays) {
                boost::property_tree::ptree node;
                converter.convertSubTreeCustomModeDisplaysDisplay(display, node);
            }
    }
    return 0;
}
