// Plans and gas mixtures against the ZAR simulator: an unchanged plan written back leaves every
// record as it was, values that do not fit are refused before anything is written.
#include "tests/Device/DiveModels/DiveModelsTestUtil.h"

#include <gtest/gtest.h>

using namespace DiveModelsTest;

namespace
{

// Device records a plan is made of, as the simulator holds them.
struct Records {
    std::vector<std::uint8_t> open, closed;
    std::array<std::uint8_t, 8> setPoint;
    std::array<std::uint8_t, 3> tissue;
    std::array<std::uint8_t, 4> alarm8, alarm9;
    bool operator==(const Records&) const = default;
};

Records records(const Sim::ZarSimDevice& sim)
{
    return {sim.mixtures(false), sim.mixtures(true), sim.setPoint(),
            sim.tissue(0),       sim.alarm(0),       sim.alarm(1)};
}

// Device records written through the device's own accessors (an alarm or tissue record is
// stored where the read before it points the simulator).
struct Seed {
    std::vector<std::uint8_t> open, closed;
    std::array<std::uint8_t, 8> point;
    std::array<std::uint8_t, 3> tissue;
    std::array<std::uint8_t, 4> depth, time;
};

template <class M> void write(ModelRig<M>& rig, const Seed& s)
{
    ASSERT_EQ(rig.device->writeMixtures(s.open.data(), std::uint32_t(s.open.size())), DEVICE_RESULT_OK);
    if (!s.closed.empty()) {
        ASSERT_EQ(rig.device->writeDiluents(s.closed.data(), std::uint32_t(s.closed.size())),
                  DEVICE_RESULT_OK);
        ASSERT_EQ(rig.device->writeSetPoint(s.point.data(), 8), DEVICE_RESULT_OK);
    }
    std::uint8_t scratch[4];
    rig.device->readTissueCalcSetting(0, scratch, 3);
    ASSERT_EQ(rig.device->writeTissueCalcSetting(0, s.tissue.data(), 3), DEVICE_RESULT_OK);
    rig.device->readAlarms(9, scratch, 4);
    ASSERT_EQ(rig.device->writeAlarms(9, s.depth.data(), 4), DEVICE_RESULT_OK);
    rig.device->readAlarms(8, scratch, 4);
    ASSERT_EQ(rig.device->writeAlarms(8, s.time.data(), 4), DEVICE_RESULT_OK);
}

// Seeds the simulator with valid records: set point 23 (2.3 bar) and 13, switch depths 230 and
// 2300 cm, oxygen 53 % and a diluent of 29 %, a depth alarm of 4000 cm, 45 minutes.
template <class M> void seed(ModelRig<M>& rig, int gases, bool diluents)
{
    Seed s{{}, {}, {13, 23, 1, 0, 230, 0, 0xFC, 0x08}, {0, 1, 4}, {9, 1, 0x0F, 0xA0}, {8, 0, 0, 45}};
    for (int i = 0; i < gases; ++i)
        s.open.insert(s.open.end(), {std::uint8_t(i == 0 ? 1 : 2), std::uint8_t(i == 0 ? 53 : 21 + i),
                                     std::uint8_t(i == 1 ? 35 : 0), 14, 0, 0});
    if (diluents)
        s.closed = {3, 29, 0, 12, 0, 0, 3, 18, 45, 12, 0, 0, 0, 21, 0, 14, 0, 0};
    write(rig, s);
}

template <class M> void roundTrip(std::uint32_t size, int gases, bool diluents, const char* name)
{
    SCOPED_TRACE(name);
    Sim::ZarSimConfig config;
    config.eepromSize = size;
    ModelRig<M> rig(config);
    seed(rig, gases, diluents);
    const Records before = records(rig.sim);
    ptree plans;
    ASSERT_EQ(rig.device->loadPlans(plans), DEVICE_RESULT_OK);
    EXPECT_EQ(plans.get<std::string>("tml.Plans.Plan.Device.Name"), name);
    EXPECT_EQ(plans.get<std::string>("tml.<xmlattr>.Modified"), "2013-11-26T10:39:51");
    EXPECT_EQ(plans.get<std::string>("tml.Plans.Plan.Diving.DiveMode"), "Air");
    EXPECT_EQ(plans.get<int>("tml.Plans.Plan.Diving.Conservatism"), 2);
    EXPECT_EQ(plans.get<int>("tml.Plans.Plan.Alarms.MaxDepth.Depth"), 40);
    EXPECT_EQ(plans.get<int>("tml.Plans.Plan.Alarms.DiveTime.Time"), 2700);
    EXPECT_EQ(rig.device->savePlans(plans), DEVICE_RESULT_OK);
    const Records after = records(rig.sim);
    EXPECT_EQ(after.open, before.open);
    EXPECT_EQ(after.closed, before.closed);
    EXPECT_EQ(after.setPoint, before.setPoint);
    EXPECT_EQ(after.tissue, before.tissue);
    EXPECT_EQ(after.alarm8, before.alarm8);
    EXPECT_EQ(after.alarm9, before.alarm9);
    EXPECT_EQ(rig.sim.diveMode(), 0);
}

} // namespace

TEST(DiveModelsPlans, AnUnchangedPlanLeavesTheDeviceUnchanged)
{
    roundTrip<Vk8Device>(65536, 8, true, "VK");
    roundTrip<Vk5eDevice>(65536, 3, false, "Vk5e");
    roundTrip<Vk2eDevice>(65536, 1, false, "Vk2e");
    roundTrip<Zantro>(32768, 8, false, "Zantro");
}

TEST(DiveModelsPlans, Vk8ShowsSetPointsAndDiluents)
{
    ModelRig<Vk8Device> rig;
    seed(rig, 8, true);
    ptree plans;
    ASSERT_EQ(rig.device->loadPlans(plans), DEVICE_RESULT_OK);
    const ptree& diving = plans.get_child("tml.Plans.Plan.Diving");
    EXPECT_EQ(diving.get<std::string>("LowSetPoint"), "130000");
    EXPECT_EQ(diving.get<double>("HighSetPoint"), 23 / 10.0 * 100000.0);
    EXPECT_EQ(diving.get<std::string>("SwitchLowSetPoint.Depth"), "2.2999999999999998");
    EXPECT_EQ(diving.get<std::string>("SwitchHighSetPoint.Depth"), "23");
    EXPECT_EQ(diving.get<std::string>("SwitchLowSetPoint.Enabled"), "true");
    ASSERT_EQ(diving.get_child("Gases").size(), 11u);
    const ptree& diluent = std::next(diving.get_child("Gases").begin(), 8)->second; // the first diluent
    EXPECT_EQ(diluent.get<std::string>("State"), "Diluent");
    EXPECT_EQ(diluent.get<std::string>("Oxygen"), "0.28999999999999998");
    EXPECT_EQ(diving.get_child("Gases").begin()->second.get<std::string>("Oxygen"), "0.53000000000000003");
}

// Each bad value is refused before the first write: the device keeps every record.
TEST(DiveModelsPlans, ValuesThatDoNotFitAreRefusedWithoutWriting)
{
    ModelRig<Vk8Device> rig;
    seed(rig, 8, true);
    ptree good;
    ASSERT_EQ(rig.device->loadPlans(good), DEVICE_RESULT_OK);
    const Records before = records(rig.sim);
    const auto requests = [&] {
        return rig.sim.requestCount(49) + rig.sim.requestCount(57) + rig.sim.requestCount(55) +
               rig.sim.requestCount(53) + rig.sim.requestCount(51) + rig.sim.requestCount(58);
    };
    const std::size_t writes = requests();
    struct Case {
        const char* path;
        const char* value;
    };
    const Case cases[] = {
        {"tml.Plans.Plan.Diving.Gases.Gas.Helium", "0.6"}, // 53 % + 60 %
        {"tml.Plans.Plan.Diving.Gases.Gas.Oxygen", "1.5"},
        {"tml.Plans.Plan.Diving.Gases.Gas.PO2", "3000000"}, // 30 bar
        {"tml.Plans.Plan.Diving.LowSetPoint", "-10000"},
        {"tml.Plans.Plan.Diving.HighSetPoint", "2600000"},
        {"tml.Plans.Plan.Diving.SwitchLowSetPoint.Depth", "700"},
        {"tml.Plans.Plan.Diving.Altitude", "3"},
        {"tml.Plans.Plan.Diving.Conservatism", "254"},
        {"tml.Plans.Plan.Alarms.MaxDepth.Depth", "700"},
        {"tml.Plans.Plan.Alarms.DiveTime.Time", "-60"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ptree bad = good;
        bad.put(c.path, c.value);
        EXPECT_EQ(rig.device->savePlans(bad), DEVICE_RESULT_NOT_VALID_DATA);
    }
    // Nine gases where the device holds eight.
    ptree many = good;
    ptree gas;
    gas.put("State", "Secondary");
    gas.put("Oxygen", 0.32);
    gas.put("Helium", 0.0);
    many.get_child("tml.Plans.Plan.Diving.Gases").add_child("Gas", gas);
    many.get_child("tml.Plans.Plan.Diving.Gases").begin()->second.put("State", "Primary");
    for (auto& [key, entry] : many.get_child("tml.Plans.Plan.Diving.Gases"))
        if (entry.get<std::string>("State") == "Off")
            entry.put("State", "Secondary");
    EXPECT_EQ(rig.device->savePlans(many), DEVICE_RESULT_NOT_VALID_DATA);
    // A document of another model.
    ptree other = good;
    other.put("tml.Plans.Plan.Device.Name", "vk");
    EXPECT_EQ(rig.device->savePlans(other), DEVICE_RESULT_NOT_VALID_DATA);
    EXPECT_EQ(requests(), writes);
    EXPECT_EQ(records(rig.sim), before);
}

TEST(DiveModelsPlans, ADifferentSerialNumberIsWarnedAbout)
{
    ModelRig<Vk5eDevice> rig;
    seed(rig, 3, false);
    ptree plans;
    ASSERT_EQ(rig.device->loadPlans(plans), DEVICE_RESULT_OK);
    plans.put("tml.Plans.Plan.Device.SerialNumber", "99999999");
    TestSupport::LogCapture capture;
    EXPECT_EQ(rig.device->savePlans(plans), DEVICE_RESULT_OK);
    EXPECT_EQ(capture.count("savePlans: warning: the plan's SerialNumber 99999999"), 1u);
}

// A mixture state beyond the state table is refused; the other gases are shown.
TEST(DiveModelsPlans, AnUnknownMixtureStateIsRefused)
{
    ModelRig<Vk7mDevice> rig;
    std::vector<std::uint8_t> open(48, 0);
    open[0] = 1;
    open[1] = 21;
    open[6] = 9;
    ASSERT_EQ(rig.device->writeMixtures(open.data(), 48), DEVICE_RESULT_OK);
    ptree list;
    EXPECT_EQ(rig.device->loadMixtures(list), DEVICE_RESULT_NOT_VALID_DATA);
    EXPECT_EQ(list.size(), 8u); // seven gases and the trailing empty "Gas"
    EXPECT_EQ(list.begin()->second.get<std::string>("State"), "Primary");
}

namespace
{

template <class M> void mixturesRoundTrip(std::uint32_t size, int gases, bool diluents, const char* name)
{
    SCOPED_TRACE(name);
    Sim::ZarSimConfig config;
    config.eepromSize = size;
    ModelRig<M> rig(config);
    seed(rig, gases, diluents);
    const Records before = records(rig.sim);
    ptree list;
    ASSERT_EQ(rig.device->loadMixtures(list), DEVICE_RESULT_OK);
    EXPECT_EQ(rig.device->saveMixtures(list), DEVICE_RESULT_OK);
    EXPECT_EQ(records(rig.sim), before);

    // Oxygen and helium above 100 %, and one gas more than the device holds: refused, nothing
    // written.
    ptree rich = list;
    rich.begin()->second.put("Helium", 0.5);
    EXPECT_EQ(rig.device->saveMixtures(rich), DEVICE_RESULT_NOT_VALID_DATA);
    ptree many;
    for (int i = 0; i <= gases; ++i) {
        ptree gas;
        gas.put("State", i == 0 ? "Primary" : "Secondary");
        gas.put("Oxygen", 0.21);
        gas.put("Helium", 0.0);
        many.add_child("Gas", gas);
    }
    EXPECT_EQ(rig.device->saveMixtures(many), DEVICE_RESULT_NOT_VALID_DATA);
    EXPECT_EQ(records(rig.sim), before);
}

} // namespace

// The mixture list alone: read and written back, it leaves the records as they were (oxygen
// 0.53 stays 53 %, the diluent 0.29 stays 29 %).
TEST(DiveModelsPlans, AnUnchangedMixtureListLeavesTheDeviceUnchanged)
{
    mixturesRoundTrip<Vk8Device>(65536, 8, true, "VK");
    mixturesRoundTrip<Vk5eDevice>(65536, 3, false, "Vk5e");
    mixturesRoundTrip<Vk2eDevice>(65536, 1, false, "Vk2e");
    mixturesRoundTrip<Zantro>(32768, 8, false, "Zantro");
}

namespace
{

// Everything the simulator keeps that a plan or a mixture list could touch.
struct SimMemory {
    std::vector<std::uint8_t> eeprom, ram, open, closed;
    std::array<std::uint8_t, 8> setPoint;
    std::vector<std::array<std::uint8_t, 4>> alarms;
    std::vector<std::array<std::uint8_t, 3>> tissue;
    std::uint8_t mode;
    bool operator==(const SimMemory&) const = default;
};

SimMemory memory(const Sim::ZarSimDevice& sim)
{
    SimMemory m{sim.eeprom(), sim.ram(), sim.mixtures(false), sim.mixtures(true), sim.setPoint(),
                {},           {},        sim.diveMode()};
    for (std::uint8_t slot = 0; slot < Sim::ZarSimDevice::kSlots; ++slot) {
        m.alarms.push_back(sim.alarm(slot));
        m.tissue.push_back(sim.tissue(slot));
    }
    return m;
}

// Slot layouts by state number (0 Off, 1 Primary, 2 Secondary, 3 Diluent/CCR, 4 Air), cut to the
// model's gas count; between them every state stands in the first slot. The first is a gap and
// an "Air" slot: Primary 21 %, Off, Secondary 50 %, Air.
constexpr const char* kLayouts[] = {"10240000", "00000000", "44444444", "01200000",
                                    "21212121", "30120400", "40404040", "24130000"};
constexpr const char* kDiluentLayouts[] = {"333", "000", "303", "030", "334", "013"};

// Writes a layout, its set point, tissue setting and alarms, and the dive mode through the
// device's own accessors. Slots hold values the document does not show: spare bytes, the values
// of "Off" slots, flag bytes other than 1, a depth alarm of 40.5 m.
template <class M> void seedLayout(ModelRig<M>& rig, int gases, bool diluents, std::size_t round, int mode)
{
    const std::string states = kLayouts[round % std::size(kLayouts)];
    Seed s{{},
           {},
           {13, 23, 7, std::uint8_t(round & 1), 230, 0, 0xFC, 0x08},
           {5, std::uint8_t(round % 3), 4},
           {9, 7, 0x0F, 0xD2} /* 4050 cm, enabled byte 7 */,
           {8, 0, 0, std::uint8_t(45 + round)}};
    for (int i = 0; i < gases; ++i) {
        const std::uint8_t state = std::uint8_t(states[std::size_t(i)] - '0');
        const std::uint8_t oxygen = i == 0 ? 21 : i == 2 ? 50 : std::uint8_t(18 + 5 * i);
        s.open.insert(s.open.end(), {state, oxygen, std::uint8_t(3 * i), std::uint8_t(12 + i),
                                     std::uint8_t(0xA0 + i), std::uint8_t(round)});
    }
    if (diluents) {
        const std::string dil = kDiluentLayouts[round % std::size(kDiluentLayouts)];
        for (int j = 0; j < 3; ++j)
            s.closed.insert(s.closed.end(),
                            {std::uint8_t(dil[std::size_t(j)] - '0'), std::uint8_t(10 + 9 * j),
                             std::uint8_t(40 - 7 * j), std::uint8_t(11 + j), 0x5A, std::uint8_t(j)});
    }
    write(rig, s);
    ASSERT_EQ(rig.device->writeDiveMode(std::uint8_t(mode)), DEVICE_RESULT_OK);
}

// For every slot layout, with the dive modes 0 to 5 spread over the layouts (each at least once),
// a loaded plan saved back unchanged, and a loaded mixture list saved back unchanged, leave the
// simulator's memory byte-identical.
template <class M> void everyLayout(std::uint32_t size, int gases, bool diluents, const char* name)
{
    SCOPED_TRACE(name);
    Sim::ZarSimConfig config;
    config.eepromSize = size;
    ModelRig<M> rig(config);
    for (std::size_t round = 0; round < std::size(kLayouts); ++round) {
        const int mode = int(round % 6);
        SCOPED_TRACE("layout " + std::string(kLayouts[round]) + ", dive mode " + std::to_string(mode));
        seedLayout(rig, gases, diluents, round, mode);
        if (::testing::Test::HasFatalFailure())
            return;
        const SimMemory before = memory(rig.sim);
        ptree plans;
        ASSERT_EQ(rig.device->loadPlans(plans), DEVICE_RESULT_OK);
        EXPECT_EQ(plans.get<std::string>("tml.Plans.Plan.Diving.DiveMode"), "Air");
        EXPECT_EQ(plans.get<int>("tml.Plans.Plan.Alarms.MaxDepth.Depth"), 40);
        EXPECT_EQ(rig.device->savePlans(plans), DEVICE_RESULT_OK);
        EXPECT_TRUE(memory(rig.sim) == before);
        EXPECT_EQ(rig.sim.mixtures(false), before.open);
        EXPECT_EQ(rig.sim.diveMode(), mode);

        ptree list;
        ASSERT_EQ(rig.device->loadMixtures(list), DEVICE_RESULT_OK);
        EXPECT_EQ(rig.device->saveMixtures(list), DEVICE_RESULT_OK);
        EXPECT_TRUE(memory(rig.sim) == before);
    }
}

} // namespace

TEST(DiveModelsPlans, LoadAndSaveLeaveEveryModeAndSlotLayoutByteIdentical)
{
    everyLayout<Vk8Device>(65536, 8, true, "VK");
    everyLayout<Vk7mDevice>(65536, 8, false, "Vk7m");
    everyLayout<Vk5eDevice>(65536, 3, false, "Vk5e");
    everyLayout<Vk2eDevice>(65536, 1, false, "Vk2e");
    everyLayout<Vk2rDevice>(65536, 1, false, "Vk2r");
    everyLayout<Zantro>(32768, 8, false, "Zantro");
}

// What the document changes is written, and only that: the Vk7m's gap and "Air" slot stay when
// a gas is changed in a plan of another block, a changed gas list is packed, a named dive mode
// is written, a changed alarm field keeps the device's bytes of the fields left alone.
TEST(DiveModelsPlans, OnlyWhatTheDocumentChangesIsWritten)
{
    ModelRig<Vk8Device> rig;
    seedLayout(rig, 8, true, 2, 5); // every gas "Air", diluents "Diluent", "Off", "Diluent"
    ptree plans;
    ASSERT_EQ(rig.device->loadPlans(plans), DEVICE_RESULT_OK);
    const SimMemory before = memory(rig.sim);

    ptree mode = plans;
    mode.put("tml.Plans.Plan.Diving.DiveMode", "EAN");
    ASSERT_EQ(rig.device->savePlans(mode), DEVICE_RESULT_OK);
    EXPECT_EQ(rig.sim.diveMode(), 1);
    SimMemory expected = before;
    expected.mode = 1;
    EXPECT_TRUE(memory(rig.sim) == expected);

    // The first diluent richer: the diluent block is packed anew (its gap closes, spare bytes 0),
    // the gas block is left as it was.
    ptree diluent = plans;
    std::next(diluent.get_child("tml.Plans.Plan.Diving.Gases").begin(), 8)->second.put("Oxygen", 0.32);
    ASSERT_EQ(rig.device->savePlans(diluent), DEVICE_RESULT_OK);
    EXPECT_EQ(rig.sim.mixtures(false), before.open);
    const std::vector<std::uint8_t> packed = {3, 32, 40, 11, 0, 0, 3, 28, 26, 13, 0, 0, 0, 21, 0, 14, 0, 0};
    expected.closed = packed;
    EXPECT_EQ(rig.sim.mixtures(true), packed);

    // On a plan loaded anew, the dive-time alarm switched on keeps its minutes, and a depth of 41 m
    // is written as 4100 cm with the enabled byte 7 kept; the packed diluents stay.
    ptree alarms;
    ASSERT_EQ(rig.device->loadPlans(alarms), DEVICE_RESULT_OK);
    alarms.put("tml.Plans.Plan.Alarms.DiveTime.Enabled", true);
    alarms.put("tml.Plans.Plan.Alarms.MaxDepth.Depth", 41);
    ASSERT_EQ(rig.device->savePlans(alarms), DEVICE_RESULT_OK);
    EXPECT_EQ(rig.sim.alarm(0), (std::array<std::uint8_t, 4>{8, 1, 0, 47}));
    EXPECT_EQ(rig.sim.alarm(1), (std::array<std::uint8_t, 4>{9, 7, 0x10, 0x04}));
    expected.alarms[0] = {8, 1, 0, 47};
    expected.alarms[1] = {9, 7, 0x10, 0x04};
    EXPECT_TRUE(memory(rig.sim) == expected);
}

// No command reads the dive mode: a plan whose mode gives code 0 ("Air", as every loaded plan
// shows, or a name the model does not know) leaves the device's mode and every other record as
// they were, and the save says so in one INFO line; a named mode is written without that line.
TEST(DiveModelsPlans, AModeOfCodeZeroLeavesTheDevicesModeAndIsLoggedOnce)
{
    const char* kLine =
        "[INFO] savePlans: DiveMode gives code 0 (Air): the device's dive mode is left as it is";
    ModelRig<Vk8Device> rig;
    seedLayout(rig, 8, true, 2, 3); // dive mode 3 (Free)
    ptree plans;
    ASSERT_EQ(rig.device->loadPlans(plans), DEVICE_RESULT_OK);
    ASSERT_EQ(plans.get<std::string>("tml.Plans.Plan.Diving.DiveMode"), "Air");
    const SimMemory before = memory(rig.sim);
    for (const char* name : {"Air", "Trimix"}) {
        SCOPED_TRACE(name);
        ptree plan = plans;
        plan.put("tml.Plans.Plan.Diving.DiveMode", name);
        TestSupport::LogCapture log;
        ASSERT_EQ(rig.device->savePlans(plan), DEVICE_RESULT_OK);
        EXPECT_EQ(log.count(kLine), 1u);
        EXPECT_EQ(rig.sim.diveMode(), 3);
        EXPECT_TRUE(memory(rig.sim) == before);
    }

    ptree gauge = plans;
    gauge.put("tml.Plans.Plan.Diving.DiveMode", "Gauge");
    TestSupport::LogCapture log;
    ASSERT_EQ(rig.device->savePlans(gauge), DEVICE_RESULT_OK);
    EXPECT_EQ(log.count("savePlans: DiveMode gives code 0"), 0u);
    EXPECT_EQ(rig.sim.diveMode(), 2);
}
