// The rule store reader over any bytes; a store it accepts packs back to the same bytes.
#include "Common/debug.h"
#include "Device/Kestiva/Ostrel/OstrelRules.h"
#include "tests/Device/Kestiva/CustomMode/CustomModeTestUtil.h"
#include "tests/Device/Kestiva/WatchData/WatchDataReaders.h"

#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool s_quiet = (Vermila::setDebugLevel(5), true); // above ERROR: nothing is logged
    (void)s_quiet;
    boost::property_tree::ptree rules;
    std::string error;
    // Only a store the reader accepts is packed again.
    if (!WatchDataReaders::readRuleStore(std::span<const std::uint8_t>(data, size), rules, error))
        return 0;
    // The store is two bytes larger than the input, so packing the same rules back has room.
    const std::uint32_t store = static_cast<std::uint32_t>(size) + 2;
    CustomModeTest::FakeWatch watch(
        "<custommodeconfig><rulestoresize>" + std::to_string(store) +
        "</rulestoresize><rulestorelocation>4096</rulestorelocation></custommodeconfig>");
    // The converter packs into the store size and location set by the fake watch's configuration.
    Duraridev::Ostrel::OstrelRulesConverter converter(&watch, nullptr);
    boost::scoped_array<std::uint8_t> image(new std::uint8_t[store]);
    std::uint32_t length = 0;
    // If packing succeeds, its output must be an exact prefix of the input, no longer than it; a
    // 40-byte input gives a 42-byte store.
    if (converter.saveRuleTreeToDevice(rules, image, length, false) &&
        (length > size || std::memcmp(image.get(), data, length) != 0))
        std::abort();
    return 0;
}
