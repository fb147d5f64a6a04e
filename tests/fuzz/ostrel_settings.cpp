// The Ostrel settings records read from any bytes: each record layout reads the front of the
// input into a settings tree, and the tree must write back into a record without refusal.
#include "Common/debug.h"
#include "Device/Kestiva/Ostrel/OstrelSettingsSet.h"

#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool s_quiet = (Vermila::setDebugLevel(5), true); // above ERROR: nothing is logged
    (void)s_quiet;
    using namespace Duraridev::Ostrel;
    for (SettingsSetKind kind : {SettingsSetKind::Current, SettingsSetKind::Legacy_2_0,
                                 SettingsSetKind::Legacy_1_8, SettingsSetKind::Legacy_1_5}) {
        const SettingsLayout& layout = settingsLayout(kind);
        // Short input is zero-filled, as a short answer of the watch is.
        std::vector<std::uint8_t> record(layout.size, 0);
        for (std::size_t i = 0; i < size && i < record.size(); ++i)
            record[i] = data[i];
        const boost::property_tree::ptree tree = settingsToTree(layout, record);
        std::vector<std::uint8_t> back(layout.size, 0xEE);
        // Every value read from a record fits its field again.
        if (!treeToSettings(layout, tree, back))
            __builtin_trap();
    }
    return 0;
}
