// The settings restore after a firmware update on a watch of the family that is not a Zunt:
// the timeline part and the device history go back through the watch's path writes, the saved
// tree is written unchanged (only a Zunt has binary areas to check).
#include "OstrelRig.h"

#include "Device/Kestiva/Ostrel/OstrelDevice.h"
#include "Firmware/FirmwareUpdate.h"
#include "tests/sim/NspSimZunt.h"

#include <gtest/gtest.h>

using namespace WatchTest;

TEST(KestivaRestore, HistoryAndTimelineGoBackThroughThePathWrites)
{
    OstrelRig<OstrelDevice> o;
    // The TML paths of the history and the timeline part, as the watch describes them.
    Sim::SimZuntState state;
    state.historyDistance = 5;
    Sim::installZuntWatch(o.r.sim(), state);
    const std::shared_ptr<EndDevice> device(o.device.get(), [](EndDevice*) {});

    // Read back as the job would hand it to a later restore.
    const std::string history = Util::getSettingsNode(device, "DeviceHistory");
    EXPECT_EQ(history.rfind("<tml><DeviceHistory>", 0), 0u) << history;
    EXPECT_NE(history.find("<Distance>5</Distance>"), std::string::npos) << history;
    Util::restoreSettings(
        device, boost::property_tree::ptree(),
        "<tml><TimelinePart><Samples><Sample><Hr>88</Hr></Sample></Samples></TimelinePart></tml>",
        "<tml><DeviceHistory><Summary><Distance>77</Distance></Summary></DeviceHistory></tml>");
    std::vector<std::string> writes;
    for (const auto& blob : o.r.sim().files().pathWrites())
        writes.push_back(Sim::decodeZuntBlob(blob));
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_NE(writes[0].find("<Hr>88</Hr>"), std::string::npos) << writes[0];
    EXPECT_NE(writes[1].find("<Distance>77</Distance>"), std::string::npos) << writes[1];
    // A Kestiva watch has no binary areas to check.
    EXPECT_EQ(dynamic_cast<Util::BinaryAreaDevice*>(device.get()), nullptr);
}
