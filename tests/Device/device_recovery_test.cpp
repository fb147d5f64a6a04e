// Recovery steps: the walk of a device through the registered steps, first against scripted
// actions (the table rules), then against the NSP simulator, which drops out after the reset
// and comes back.

#include "Device/DeviceRecovery.h"
#include "Tasks/NspTaskSession.h"
#include "tests/Device/NspDeviceRig.h"
#include "tests/sim/NspSimOutage.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace
{

// An action that records its runs in a shared journal and answers from a script (true once the
// script is used up).
class ScriptedAction : public DeviceRecoveryTask
{
  public:
    ScriptedAction(std::string name, std::vector<std::string>& journal, std::deque<bool> answers = {})
        : mName(std::move(name)), mJournal(journal), mAnswers(std::move(answers))
    {
    }
    bool run() override
    {
        mJournal.push_back(mName);
        if (mAnswers.empty())
            return true;
        const bool answer = mAnswers.front();
        mAnswers.pop_front();
        return answer;
    }

  private:
    std::string mName;
    std::vector<std::string>& mJournal;
    std::deque<bool> mAnswers;
};

struct Call {
    int step;
    bool goOn;
};

std::vector<Call> advance(DeviceRecoveryList& list, const std::string& serial, int times)
{
    std::vector<Call> calls;
    for (int i = 0; i < times; ++i) {
        bool goOn = false;
        const int step = list.advanceDeviceStep(serial, goOn);
        calls.push_back({step, goOn});
    }
    return calls;
}

void expectCalls(const std::vector<Call>& calls, const std::vector<Call>& expected)
{
    ASSERT_EQ(calls.size(), expected.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].step, expected[i].step) << "call " << i;
        EXPECT_EQ(calls[i].goOn, expected[i].goOn) << "call " << i;
    }
}

TEST(DeviceRecovery, EmptyListRemembersNothing)
{
    DeviceRecoveryList list;
    bool goOn = true;
    EXPECT_EQ(list.advanceDeviceStep("A", goOn), 0);
    EXPECT_FALSE(goOn);
    int index = -7;
    EXPECT_FALSE(list.getDeviceStep("A", index));
    EXPECT_EQ(index, -7);
}

// The engine's three steps: reset, forced firmware (asynchronous, done on its third check),
// contact centre without an action.
TEST(DeviceRecovery, EngineStepsInOrder)
{
    std::vector<std::string> journal;
    DeviceRecoveryList list;
    list.addStep(1, new ScriptedAction("restart", journal), false);
    list.addStep(2, new ScriptedAction("firmware", journal, {false, false, false, true}), true);
    list.addStep(4, nullptr, false);

    expectCalls(advance(list, "A", 6), {{1, true}, {2, true}, {2, true}, {2, true}, {4, true}, {4, true}});
    EXPECT_EQ(journal, (std::vector<std::string>{"restart", "firmware", "firmware", "firmware", "firmware"}));
    int index = 0;
    ASSERT_TRUE(list.getDeviceStep("A", index));
    EXPECT_EQ(index, 2);

    // Cleared, the device starts over at the reset.
    list.clearDevice("A");
    EXPECT_FALSE(list.getDeviceStep("A", index));
    expectCalls(advance(list, "A", 1), {{1, true}});
}

TEST(DeviceRecovery, FailedSynchronousStepKeepsThePosition)
{
    std::vector<std::string> journal;
    DeviceRecoveryList list;
    list.addStep(1, new ScriptedAction("restart", journal, {false, false, true}), false);
    list.addStep(4, new ScriptedAction("contact", journal, {false, true}), false);

    // A failure at the very first call leaves the device unknown.
    expectCalls(advance(list, "A", 1), {{1, false}});
    int index = 0;
    EXPECT_FALSE(list.getDeviceStep("A", index));
    expectCalls(advance(list, "A", 2), {{1, false}, {1, true}});
    // A failure further on keeps the device on its previous step.
    expectCalls(advance(list, "A", 1), {{4, false}});
    ASSERT_TRUE(list.getDeviceStep("A", index));
    EXPECT_EQ(index, 0);
    expectCalls(advance(list, "A", 2), {{4, true}, {4, true}});
}

TEST(DeviceRecovery, FirstAsynchronousStepRunsAtOnce)
{
    std::vector<std::string> journal;
    DeviceRecoveryList list;
    list.addStep(2, new ScriptedAction("firmware", journal, {false, false, true}), true);
    list.addStep(4, nullptr, false);
    // The first run's result does not matter; the second checks completion.
    expectCalls(advance(list, "A", 4), {{2, true}, {2, true}, {4, true}, {4, true}});
    EXPECT_EQ(journal.size(), 3u);
}

TEST(DeviceRecovery, SingleStepAndIndependentSerials)
{
    std::vector<std::string> journal;
    DeviceRecoveryList list;
    list.addStep(1, new ScriptedAction("restart", journal), false);
    expectCalls(advance(list, "A", 3), {{1, true}, {1, true}, {1, true}});
    EXPECT_EQ(journal.size(), 3u);

    DeviceRecoveryList two;
    two.addStep(1, nullptr, false);
    two.addStep(4, nullptr, false);
    expectCalls(advance(two, "A", 2), {{1, true}, {4, true}});
    expectCalls(advance(two, "B", 1), {{1, true}});
    expectCalls(advance(two, "A", 1), {{4, true}});

    // An index stored from outside beyond the list stays on the last step.
    int far = 17;
    two.updateDevice("C", far);
    expectCalls(advance(two, "C", 1), {{4, true}});
}

// ---- against the simulator -------------------------------------------------------------------

// The reset action: the device's reset command, acknowledged or not.
class RestartAction : public DeviceRecoveryTask
{
  public:
    explicit RestartAction(Task::TaskDevice* device) : mDevice(device) {}
    bool run() override
    {
        Task::NSP::SystemReset reset(mDevice);
        return reset.runTask() == Task::TASK_RESULT_OK;
    }

  private:
    Task::TaskDevice* mDevice;
};

// The forced-firmware action as far as recovery sees it: under way until the device answers
// again. Each check sends one keep-alive request.
class FirmwareAction : public DeviceRecoveryTask
{
  public:
    explicit FirmwareAction(Task::TaskDevice* device) : mDevice(device) {}
    bool run() override
    {
        Task::NSP::IsAlive alive(mDevice);
        alive.setRetryCount(2);
        alive.resetRetries();
        return alive.runTask() == Task::TASK_RESULT_OK;
    }

  private:
    Task::TaskDevice* mDevice;
};

TEST(DeviceRecovery, WalksTheSimulatorThroughResetFirmwareAndContactCentre)
{
    DeviceTest::NspDeviceRig rig;
    // After the reset the device is silent for two requests, then answers again.
    Sim::NspSimOutage outage(rig.sim.device(), {NSP_MSG_ID_SYSTEM, NSP_MSG_SUBID_RESET, 2});
    auto device = rig.device();
    ASSERT_TRUE(device->isValid());

    DeviceRecoveryList list;
    list.addStep(1, new RestartAction(device.get()), false);
    list.addStep(2, new FirmwareAction(device.get()), true);
    list.addStep(4, nullptr, false);
    const std::string serial = device->getSerialNumber();

    expectCalls(advance(list, serial, 1), {{1, true}});
    EXPECT_EQ(rig.sim.device().systemCommandCount(NSP_MSG_SUBID_RESET), 1u);
    EXPECT_TRUE(outage.isOut());

    // Forced firmware starts while the device is away, and stays under way.
    expectCalls(advance(list, serial, 2), {{2, true}, {2, true}});
    EXPECT_EQ(outage.ignored(), 2u);
    EXPECT_FALSE(outage.isOut());

    // The device is back: the update completes and the device moves on to contact centre.
    expectCalls(advance(list, serial, 2), {{4, true}, {4, true}});
    EXPECT_EQ(rig.sim.device().requestCount(NSP_MSG_ID_LOGIN, 2), 1u);
    EXPECT_EQ(outage.outages(), 1u);
}

TEST(DeviceRecovery, ResetOfAnAbsentDeviceIsRetried)
{
    DeviceTest::NspDeviceRig rig;
    Sim::NspSimOutage outage(rig.sim.device(), {NSP_MSG_ID_SYSTEM, NSP_MSG_SUBID_RESET, 0});
    auto device = rig.device();
    ASSERT_TRUE(device->isValid());
    DeviceRecoveryList list;
    list.addStep(1, new RestartAction(device.get()), false);
    list.addStep(2, new FirmwareAction(device.get()), true);

    // The first reset is answered and the device drops out; a reset of the absent device fails
    // and the device is not moved on.
    expectCalls(advance(list, "X", 1), {{1, true}});
    list.clearDevice("X");
    expectCalls(advance(list, "X", 1), {{1, false}});
    int index = 0;
    EXPECT_FALSE(list.getDeviceStep("X", index));
    outage.comeBack();
    expectCalls(advance(list, "X", 1), {{1, true}});
}

} // namespace
