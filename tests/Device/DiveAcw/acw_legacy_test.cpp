// The legacy dive computer interface against implementations that answer, fail, set error codes
// or throw.
#include "Device/DiveZar/oldsdk/DiveComputer.h"
#include "Device/DiveZar/oldsdk/DiveComputerAbs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

using Tuvaro::DiveComputer;
using Tuvaro::DiveComputerAbs;

namespace
{

// Every operation records that it ran and what the output looked like when it was called; it
// then throws, fails with an error code, or fills its output.
class MockImp : public DiveComputerAbs
{
  public:
    // Answer succeeds, Fail sets CommunicationError and returns false, and Throw throws from
    // inside the call.
    enum Mode { Answer, Fail, Throw };
    Mode mode = Answer;
    // Mutable because the const overrides count and record too.
    mutable int calls = 0;
    mutable bool outputWasReset = false;
    // The object that getProfile hands out, so tests can compare pointers with it.
    Tuvaro::DiveProfile profile{0.3048, 1.0, 1.0};

    // Counts each call before acting on the mode, so a throwing call is counted too.
    bool act() const
    {
        ++calls;
        if (mode == Throw)
            throw std::runtime_error("device gone");
        if (mode == Fail) {
            // setError is not defined here, so it comes from the base; the facade's getError then
            // reads the code it sets.
            setError(DiveComputer::CommunicationError);
            return false;
        }
        return true;
    }

    const char* deviceName() const override
    {
        act();
        return "Mock";
    }
    bool getProfileTime(Tuvaro::DiveTime& t, unsigned) const override
    {
        // Records whether the facade handed over a default time, then writes the output even when
        // failing; a throw leaves it unwritten.
        outputWasReset = t == Tuvaro::DiveTime();
        const bool ok = act();
        t = Tuvaro::DiveTime(2010, 1, 2, 3, 4, 5);
        return ok;
    }
    bool getProfileInfo(DiveComputer::ProfileInfo& info, unsigned) const override
    {
        outputWasReset = info.m_numberInSeries == 0;
        const bool ok = act();
        info.m_numberInSeries = 7;
        return ok;
    }
    // Null on Fail, an exception on Throw.
    const Tuvaro::DiveProfile* getProfile(unsigned) const override { return act() ? &profile : nullptr; }
    bool getDeviceInfo(DiveComputer::DeviceInfo& info) const override
    {
        outputWasReset = info.m_number == 0 && info.m_bytes[0] == 0;
        const bool ok = act();
        info.m_number = 5;
        return ok;
    }
    bool getPersonalInfo(DiveComputer::PersonalInfo& info) const override
    {
        outputWasReset = info.m_text[0] == 0;
        const bool ok = act();
        std::strcpy(info.m_text, "Owner");
        return ok;
    }
    bool writePersonalInfo(const DiveComputer::PersonalInfo&) override { return act(); }
    bool getDiveHistory(DiveComputer::DiveHistory& h) const override
    {
        // Records whether the record arrived equal to a default-built one.
        outputWasReset = h == DiveComputer::DiveHistory();
        h.m_totalDives = 99; // written before the failure
        return act();
    }
    bool getFreeDiveHistory(DiveComputer::FreeDiveHistory& h) const override
    {
        outputWasReset = h.m_dives == 0;
        return act();
    }
    bool resetDiveHistory() override { return act(); }
    bool resetFreeDiveHistory(unsigned) override { return act(); }
    bool sleep() override { return act(); }
    bool getMixtures(Tuvaro::DiveProfile::MixtureSet&) const override { return act(); }
    bool setMixtures(const Tuvaro::DiveProfile::MixtureSet&) override { return act(); }
    bool getAlarmData(int, DiveComputer::AlarmData&) const override { return act(); }
    bool setAlarmData(int, const DiveComputer::AlarmData&) override { return act(); }
    bool getTissueCalcSetting(DiveComputer::TissueCalcSetting&) const override { return act(); }
    bool setTissueCalcSetting(const DiveComputer::TissueCalcSetting&) override { return act(); }
    bool getSetPoint(DiveComputer::SetPoint&) const override { return act(); }
    bool setSetPoint(const DiveComputer::SetPoint&) override { return act(); }
    bool resetDiveHistoryMaxDepth() override { return act(); }
    bool setDiveMode(int) override { return act(); }
    bool readMemory(void*, unsigned, unsigned) const override { return act(); }
    bool writeMemory(unsigned, const void*, unsigned) override { return act(); }
};

// Every operation of the facade but the name and the profile, each returning its result.
std::vector<std::pair<const char*, std::function<bool(DiveComputer&)>>> operations()
{
    // Each lambda builds its own arguments, so no call sees another's output. deviceName and
    // getProfile are left out because they return a name and a pointer, not a bool.
    return {
        {"getProfileTime",
         [](DiveComputer& d) {
             Tuvaro::DiveTime t;
             return d.getProfileTime(t, 0);
         }},
        {"getProfileInfo",
         [](DiveComputer& d) {
             DiveComputer::ProfileInfo i;
             return d.getProfileInfo(i, 0);
         }},
        {"getDeviceInfo",
         [](DiveComputer& d) {
             DiveComputer::DeviceInfo i;
             return d.getDeviceInfo(i);
         }},
        {"getPersonalInfo",
         [](DiveComputer& d) {
             DiveComputer::PersonalInfo i("x");
             return d.getPersonalInfo(i);
         }},
        {"writePersonalInfo",
         [](DiveComputer& d) { return d.writePersonalInfo(DiveComputer::PersonalInfo("x")); }},
        {"getDiveHistory",
         [](DiveComputer& d) {
             DiveComputer::DiveHistory h;
             return d.getDiveHistory(h);
         }},
        {"getFreeDiveHistory",
         [](DiveComputer& d) {
             DiveComputer::FreeDiveHistory h;
             return d.getFreeDiveHistory(h);
         }},
        {"resetDiveHistory", [](DiveComputer& d) { return d.resetDiveHistory(); }},
        {"resetFreeDiveHistory", [](DiveComputer& d) { return d.resetFreeDiveHistory(1); }},
        {"resetDiveHistoryMaxDepth", [](DiveComputer& d) { return d.resetDiveHistoryMaxDepth(); }},
        {"setDiveMode", [](DiveComputer& d) { return d.setDiveMode(2); }},
        {"sleep", [](DiveComputer& d) { return d.sleep(); }},
        {"getMixtures",
         [](DiveComputer& d) {
             Tuvaro::DiveProfile::MixtureSet m;
             return d.getMixtures(m);
         }},
        {"setMixtures", [](DiveComputer& d) { return d.setMixtures(Tuvaro::DiveProfile::MixtureSet()); }},
        {"getAlarmData",
         [](DiveComputer& d) {
             DiveComputer::AlarmData a(false, 0);
             return d.getAlarmData(1, a);
         }},
        {"setAlarmData", [](DiveComputer& d) { return d.setAlarmData(1, DiveComputer::AlarmData(true, 3)); }},
        {"getTissueCalcSetting",
         [](DiveComputer& d) {
             DiveComputer::TissueCalcSetting s(0, 0);
             return d.getTissueCalcSetting(s);
         }},
        {"setTissueCalcSetting",
         [](DiveComputer& d) { return d.setTissueCalcSetting(DiveComputer::TissueCalcSetting(1, 1)); }},
        {"getSetPoint",
         [](DiveComputer& d) {
             DiveComputer::SetPoint s(0, 0, false, false, 0, 0);
             return d.getSetPoint(s);
         }},
        {"setSetPoint",
         [](DiveComputer& d) { return d.setSetPoint(DiveComputer::SetPoint(7, 13, true, true, 50, 20)); }},
        {"readMemory",
         [](DiveComputer& d) {
             char b[4];
             return d.readMemory(b, 0, 4);
         }},
        {"writeMemory",
         [](DiveComputer& d) {
             const char b[4] = {};
             return d.writeMemory(0, b, 4);
         }},
    };
}

} // namespace

TEST(AcwLegacyInterface, WithoutAnImplementation)
{
    DiveComputer d(3, "COM3");
    // With nothing attached there is no connection, no error code, an empty name and a null
    // profile.
    EXPECT_FALSE(d.isConnected());
    EXPECT_EQ(d.portNumber(), 0);
    EXPECT_EQ(d.getError(), DiveComputer::NoError);
    EXPECT_STREQ(d.deviceName(), "");
    EXPECT_EQ(d.getProfile(0), nullptr);
    for (auto& [name, op] : operations())
        EXPECT_FALSE(op(d)) << name;
    // Outputs stay as they were.
    DiveComputer::DiveHistory h(1.5, 2, 3, 4.5, 5, 0);
    EXPECT_FALSE(d.getDiveHistory(h));
    // 3 is the value the constructor gave m_totalDives; a call without an implementation leaves
    // it.
    EXPECT_EQ(h.m_totalDives, 3);
    Tuvaro::DiveTime t(1, 2, 3, 4, 5, 6);
    EXPECT_FALSE(d.getProfileTime(t, 0));
    EXPECT_EQ(t, Tuvaro::DiveTime(1, 2, 3, 4, 5, 6));
}

TEST(AcwLegacyInterface, ForwardsResetsAndClearsTheErrorCode)
{
    DiveComputer d(3, "COM3");
    auto imp = std::make_unique<MockImp>();
    MockImp* mock = imp.get();
    // attach takes ownership; mock keeps a raw pointer to steer the mode afterwards.
    d.attach(std::move(imp));
    EXPECT_TRUE(d.isConnected());
    EXPECT_STREQ(d.deviceName(), "Mock");
    for (auto& [name, op] : operations()) {
        SCOPED_TRACE(name);
        const int before = mock->calls;
        mock->mode = MockImp::Answer;
        // An error set directly on the implementation before the call is gone after a success.
        mock->setError(DiveComputer::InvalidData);
        EXPECT_TRUE(op(d));
        // Exactly one forwarded call per operation.
        EXPECT_EQ(mock->calls, before + 1);
        EXPECT_EQ(d.getError(), DiveComputer::NoError);
        mock->mode = MockImp::Fail;
        EXPECT_FALSE(op(d));
        EXPECT_EQ(d.getError(), DiveComputer::CommunicationError);
        mock->mode = MockImp::Throw;
        // The exception stops at the facade and comes back as false.
        EXPECT_FALSE(op(d));
    }
    // Outputs are reset before the call: records filled with other values arrive zeroed.
    mock->mode = MockImp::Answer;
    Tuvaro::DiveTime t(1, 2, 3, 4, 5, 6);
    ASSERT_TRUE(d.getProfileTime(t, 0));
    // The mock saw a default time, not the one filled in here, so the facade reset the output
    // first.
    EXPECT_TRUE(mock->outputWasReset);
    DiveComputer::PersonalInfo info("Someone");
    ASSERT_TRUE(d.getPersonalInfo(info));
    EXPECT_TRUE(mock->outputWasReset);
    // The text "Someone" arrived empty, and the mock's "Owner" came back.
    EXPECT_STREQ(info.c_str(), "Owner");
    DiveComputer::DeviceInfo dev;
    dev.m_number = 4;
    ASSERT_TRUE(d.getDeviceInfo(dev));
    // m_number, set to 4, arrived as 0.
    EXPECT_TRUE(mock->outputWasReset);
    EXPECT_EQ(mock->getProfile(0), &mock->profile);
    // The profile pointer passes through unchanged.
    EXPECT_EQ(d.getProfile(0), &mock->profile);
}

TEST(AcwLegacyInterface, AThrowingImplementationIsAPlainFailure)
{
    DiveComputer d(0, nullptr);
    auto imp = std::make_unique<MockImp>();
    MockImp* mock = imp.get();
    d.attach(std::move(imp));
    mock->mode = MockImp::Throw;
    // The name and profile calls throw inside the mock, yet the facade gives an empty name and a
    // null pointer.
    EXPECT_STREQ(d.deviceName(), "");
    EXPECT_EQ(d.getProfile(0), nullptr);
    DiveComputer::DiveHistory h(1.5, 2, 3, 4.5, 5, 0);
    EXPECT_FALSE(d.getDiveHistory(h));
    // Reset to all zero before the call; what the implementation wrote before it threw stays.
    EXPECT_TRUE(mock->outputWasReset);
    // The record built with other values was zeroed before the call, and the 99 written before the
    // throw is not undone.
    EXPECT_EQ(h.m_maximumDepth, 0.0);
    EXPECT_EQ(h.m_totalDives, 99);
}
