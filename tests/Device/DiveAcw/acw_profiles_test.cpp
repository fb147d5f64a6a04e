// The profile list of an ACW dive computer read from the simulator: system data, order, progress,
// rejected profiles, failed reads and the accessors.
#include "tests/Device/DiveAcw/AcwTestSupport.h"

#include "tests/TestSupport.h"

#include <gtest/gtest.h>

using namespace AcwTest;

namespace
{

struct Progress {
    std::vector<float> values;
    // Matches the callback signature that setProgressCB takes: self is the Progress registered
    // with it, cast back so each reported fraction is appended in call order. The reader is
    // expected to report with no task attached.
    static void callback(void* self, Task::DeviceTask* task, float fraction)
    {
        EXPECT_EQ(task, nullptr);
        static_cast<Progress*>(self)->values.push_back(fraction);
    }
};

// Only the number and day are set, and every other field keeps Profile's defaults. With those
// defaults, day 17 reads back as 2009-05-17 14:03:00 in the tests below.
Profile numbered(std::uint8_t number, std::uint8_t day)
{
    Profile p;
    p.number = number;
    p.day = day;
    return p;
}

} // namespace

TEST(AcwProfiles, SystemDataFromTheEeprom)
{
    Rig rig;
    // Eleven bytes at address 81. Words are read high byte first, so 0x12,0x34 gives 0x1234 and
    // 0xAB,0xCD gives 0xABCD. The fifth and sixth bytes are the start and end profile lengths.
    rig.sim.pokeEeprom(81, {0x12, 0x34, 9, 9, 20, 7, 0xAB, 0xCD, 0x01, 0x02, 9});
    SysData s;
    ASSERT_TRUE(rig.device->readSysData(s));
    EXPECT_EQ(s.m_sysWord3, 0x1234);
    EXPECT_EQ(s.m_startProfileLen, 20);
    EXPECT_EQ(s.m_endProfileLen, 7);
    EXPECT_EQ(s.m_sysWord1, 113);
    EXPECT_EQ(s.m_sysWord2, 0xABCD);
    EXPECT_EQ(s.m_sysWord4, 0x0102);
    EXPECT_EQ(makeWord(0x12, 0x34), 0x1234u);
}

TEST(AcwProfiles, ThreeProfilesOneRejected)
{
    // A month of 0 makes the reader drop this profile, so only two of the three are counted.
    Profile rejected = numbered(2, 18);
    rejected.month = 0;
    Rig rig(simWith({numbered(1, 17), rejected, numbered(3, 19)}));
    rig.sim.pokeEeprom(81, sysDataBytes());
    Progress progress;
    rig.device->setProgressCB(&Progress::callback, &progress);
    ptree logs;
    // The count returned is the number of profiles kept, and one child per kept profile is
    // appended to logs.
    EXPECT_EQ(rig.device->getProfileCount(logs), 2u);
    ASSERT_EQ(logs.size(), 2u);
    // The tree keeps the reading order, the list the reverse.
    EXPECT_EQ(logs.front().second.get<std::string>("header.Diving.NumberInSeries"), "1");
    EXPECT_EQ(logs.back().second.get<std::string>("header.Diving.NumberInSeries"), "3");
    // Index 0 is the last profile read (number 3), because the list is kept in reverse reading
    // order.
    ASSERT_NE(rig.device->getProfile(0), nullptr);
    EXPECT_EQ(rig.device->getProfile(0)->header().m_numberInSeries, 3);
    EXPECT_EQ(rig.device->getProfile(1)->header().m_numberInSeries, 1);
    // One value comes before any profile. Then there is one value per profile read, equal to the
    // profiles kept so far divided by 100, so the rejected second profile repeats 0.01. The read
    // ends with 1.0.
    EXPECT_EQ(progress.values, (std::vector<float>{0.02f, 0.01f, 0.01f, 0.02f, 1.0f}));

    Tuvaro::DiveTime time;
    // Index 0 is profile 3, whose day 19 gives 2009-05-19.
    ASSERT_TRUE(rig.device->getProfileTime(time, 0));
    EXPECT_EQ(time, Tuvaro::DiveTime(2009, 5, 19, 14, 3, 0));
    Tuvaro::DiveComputer::ProfileInfo info;
    ASSERT_TRUE(rig.device->getProfileInfo(info, 1));
    EXPECT_EQ(info.m_numberInSeries, 1);
    EXPECT_EQ(info.m_time, Tuvaro::DiveTime(2009, 5, 17, 14, 3, 0));

    // Read once per object: a second count asks the device nothing and adds nothing.
    const auto firstReads = rig.sim.requestCount(8);
    ptree again;
    EXPECT_EQ(rig.device->getProfileCount(again), 2u);
    // The cached count is returned, but the caller's new tree is not filled again.
    EXPECT_TRUE(again.empty());
    EXPECT_EQ(rig.sim.requestCount(8), firstReads);
}

TEST(AcwProfiles, NoProfilesIsASuccessfulReading)
{
    Sim::AcwSimConfig config;
    // With no profile sizes, the simulator holds no dives.
    config.profileSizes.clear();
    Rig rig(config);
    rig.sim.pokeEeprom(81, sysDataBytes());
    Progress progress;
    rig.device->setProgressCB(&Progress::callback, &progress);
    ptree logs;
    EXPECT_EQ(rig.device->getProfileCount(logs), 0u);
    EXPECT_TRUE(logs.empty());
    // With nothing to read, only the opening 0.02 and the closing 1.0 are reported.
    EXPECT_EQ(progress.values, (std::vector<float>{0.02f, 1.0f}));
    EXPECT_EQ(rig.device->getProfileCount(logs), 0u);
    // An empty result also counts as a completed read: command 8 went out once across both counts.
    EXPECT_EQ(rig.sim.requestCount(8), 1u);
}

TEST(AcwProfiles, ProgressStopsAt0_9)
{
    std::vector<Profile> profiles;
    // Days cycle through 1 to 28 so every generated date is valid.
    for (int i = 0; i < 95; ++i)
        profiles.push_back(numbered(static_cast<std::uint8_t>(1 + i), 1 + i % 28));
    Rig rig(simWith(profiles));
    rig.sim.pokeEeprom(81, sysDataBytes());
    Progress progress;
    rig.device->setProgressCB(&Progress::callback, &progress);
    ptree logs;
    EXPECT_EQ(rig.device->getProfileCount(logs), 95u);
    // 97 values are one opening value, 95 per-profile values and the final 1.0.
    ASSERT_EQ(progress.values.size(), 97u);
    EXPECT_EQ(progress.values[0], 0.02f);
    EXPECT_EQ(progress.values[1], 0.01f);
    EXPECT_EQ(progress.values[90], 0.9f);
    // From the 90th profile on, the per-profile value is capped at 0.9 until the closing 1.0.
    EXPECT_EQ(progress.values[91], 0.9f);
    EXPECT_EQ(progress.values[95], 0.9f);
    EXPECT_EQ(progress.values[96], 1.0f);
}

TEST(AcwProfiles, AFailedReadIsAFailureAndIsTriedAgain)
{
    TempDir dir("acw-fail");
    Tuvaro::ErrorLogger::setDirectory(dir.path);
    Rig rig(simWith({numbered(1, 17), numbered(2, 18)}));
    rig.sim.pokeEeprom(81, sysDataBytes());
    // The system data cannot be read: a VERIFY entry, count 0, nothing added.
    {
        // Short time-outs apply while command 5 goes unanswered, so the failing read ends quickly.
        // Both the fault and the timing are undone before the next step.
        rig.timing.use(5);
        rig.sim.setFaults(Sim::parseDiveFaultScript("cmd=5 silence times=0"));
        ptree logs;
        EXPECT_EQ(rig.device->getProfileCount(logs), 0u);
        EXPECT_TRUE(logs.empty());
        rig.sim.setFaults({});
        rig.timing.use(std::nullopt);
    }
    // The failed check is written to ErrorLog.txt in the directory set above.
    EXPECT_NE(readText(dir.path / "ErrorLog.txt").find("VERIFY(readSysData(sysData)) failed"),
              std::string::npos);
    // The next-profile read fails: nothing is kept, and the next count reads again. The system
    // data is read first and must be answered, so this count keeps the nominal time-outs.
    {
        rig.sim.setFaults(Sim::parseDiveFaultScript("cmd=9 silence times=0"));
        ptree logs;
        EXPECT_EQ(rig.device->getProfileCount(logs), 0u);
        EXPECT_TRUE(logs.empty());
        rig.sim.setFaults({});
    }
    ptree logs;
    // Both failures left the object unread, so this count asks the device again and gets both
    // dives.
    EXPECT_EQ(rig.device->getProfileCount(logs), 2u);
    EXPECT_EQ(logs.size(), 2u);
}

TEST(AcwProfiles, AccessorsOutOfRange)
{
    TempDir dir("acw-range");
    // The error log is sent to the scratch directory so the failed checks can be counted there.
    Tuvaro::ErrorLogger::setDirectory(dir.path);
    Rig rig(simWith({numbered(1, 17)}));
    rig.sim.pokeEeprom(81, sysDataBytes());
    ptree logs;
    ASSERT_EQ(rig.device->getProfileCount(logs), 1u);
    // The values are preset so the test can see that a rejected index leaves the output untouched.
    Tuvaro::DiveTime time(1, 2, 3, 4, 5, 6);
    EXPECT_FALSE(rig.device->getProfileTime(time, 1));
    EXPECT_EQ(time, Tuvaro::DiveTime(1, 2, 3, 4, 5, 6));
    Tuvaro::DiveComputer::ProfileInfo info;
    info.m_numberInSeries = 9;
    EXPECT_FALSE(rig.device->getProfileInfo(info, 7));
    EXPECT_EQ(info.m_numberInSeries, 9);
    EXPECT_EQ(rig.device->getProfile(1), nullptr);
    // Each of the three out-of-range calls (time, info, profile) logs the same failed check once.
    EXPECT_EQ(
        occurrences(readText(dir.path / "ErrorLog.txt"), "VERIFY(profileNumber < m_profiles.size()) failed"),
        3u);
}
