// The task framework and the NSP task base over a scripted device: first send, repeats on
// time-out, packet-number matching, error and retry flags, port loss and running again.
#include "TaskTestUtil.h"

#include "Tasks/DeviceTask.h"
#include "Tasks/NspTask.h"
#include "Tasks/NspTaskSession.h"

#include "Common/Exceptions.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

using namespace Task;
using namespace TaskTest;
using namespace std::chrono_literals;

namespace
{

// A command whose answer must carry sub-id 7 and ACK.
class Probe : public NspCommandTask
{
  public:
    explicit Probe(TaskDevice* device)
        : NspCommandTask(NSP_MSG_ID_APP_CUSTOM, static_cast<NspMsgSubId>(7), device)
    {
    }
};

// Answers the first `flagged` requests (every request when `flagged` is negative) with the
// retry flag set, and acknowledges the rest; `answers` counts the answers given.
std::function<std::vector<NspPacket>(const NspPacket&)> retryFlagScript(int& answers, int flagged)
{
    return [&answers, flagged](const NspPacket& r) {
        const bool flag = flagged < 0 || answers < flagged;
        ++answers;
        NspPacket a = answerTo(r, !flag);
        if (flag)
            a.header().ErrorFlags = NSP_ERROR_FLAG_RETRY;
        return std::vector<NspPacket>{a};
    };
}

} // namespace

TEST(TaskFramework, ResultNamesAndUnknownValues)
{
    const std::pair<int, const char*> table[] = {
        {0, "TASK_RESULT_OK"},
        {-1, "TASK_RESULT_ERROR"},
        {-2, "TASK_RESULT_ERROR_TIMEOUT"},
        {-3, "TASK_RESULT_PORT_DISCONNECTED"},
        {-4, "TASK_RESULT_PROTOCOL_ERROR"},
        {-5, "TASK_RESULT_NOT_DONE"},
        {-6, "TASK_RESULT_NOT_SUPPORTED"},
        {-7, "TASK_RESULT_PORT_ERROR"},
        {-8, "TASK_RESULT_NOT_IMPLEMENTED"},
        {-9, "UNKNOWN"},
        {1, "UNKNOWN"},
    };
    for (auto& [value, name] : table)
        EXPECT_STREQ(DeviceTask::taskResultStr(static_cast<TaskResult>(value)), name) << value;
}

TEST(TaskFramework, TimeOutRetriesAndProgressRules)
{
    DeviceTask task(nullptr);
    EXPECT_TRUE(task.timeoutExpired()); // 0 counts as expired at once
    EXPECT_EQ(task.runTask(), TASK_RESULT_NOT_IMPLEMENTED);

    int transmissions = 0;
    while (!task.tooManyRetries())
        ++transmissions;
    EXPECT_EQ(transmissions, 4);

    task.resetRetries();
    task.setRetryCount(2);
    EXPECT_FALSE(task.isFirstTry());
    EXPECT_EQ(task.getRetriesRemaining(), 5u);
    task.resetRetries();
    EXPECT_TRUE(task.isFirstTry());
    EXPECT_FALSE(task.tooManyRetries());
    EXPECT_TRUE(task.tooManyRetries());
    EXPECT_TRUE(task.tooManyRetries()); // never wraps below zero

    task.setTimeout(10);
    task.resetTimeout();
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(task.timeoutExpired());
    EXPECT_GT(task.getTimeoutRemaining(), 0x80000000u); // wraps instead of going negative

    s_progress.clear();
    task.setProgressCallback(recordProgress, nullptr);
    task.setTaskDone(TASK_RESULT_ERROR);
    EXPECT_TRUE(s_progress.empty());
    task.setTaskDone(TASK_RESULT_OK);
    ASSERT_EQ(s_progress.size(), 1u);
    EXPECT_EQ(s_progress[0], 1.0f);
}

TEST(TaskFramework, NullDeviceThrowsFromTheStartWithoutEnding)
{
    LogCapture log;
    Probe task(nullptr);
    EXPECT_THROW(task.runTask(), AssertException);
    EXPECT_TRUE(log.contains("Task 'NspCommandTask' starting"));
    EXPECT_FALSE(log.contains("returning with status"));
    EXPECT_FALSE(log.contains("failed with code"));
}

TEST(TaskFramework, DeviceWithoutNspHostThrows)
{
    TestDevice device(nullptr);
    Probe task(&device);
    EXPECT_THROW(task.runTask(), AssertException);
}

TEST(NspTaskBase, AnsweredCommandEndsOkAndLogsNoFailure)
{
    NspRig rig;
    rig.port->setScript([](const NspPacket& r) { return std::vector<NspPacket>{answerTo(r)}; });
    LogCapture log;
    Probe task(rig.device.get());
    EXPECT_EQ(task.runTask(), TASK_RESULT_OK);
    auto reqs = rig.port->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].getId(), NSP_MSG_ID_APP_CUSTOM);
    EXPECT_EQ(reqs[0].getSubId(), 7);
    EXPECT_TRUE(reqs[0].hasFlag(NSP_FLAG_REQUIRE_ACK));
    EXPECT_TRUE(reqs[0].hasFlag(NSP_FLAG_PC));
    EXPECT_TRUE(log.contains("Task 'NspCommandTask' returning with status 0 (TASK_RESULT_OK)"));
    EXPECT_TRUE(log.contains("ScriptedNspPort: write 0b 07")); // ordinary traffic is dumped
    EXPECT_FALSE(log.contains("failed with code"));
}

TEST(NspTaskBase, SilentDeviceGetsTheSamePacketFourTimesThenTimeOut)
{
    NspRig rig(20);
    LogCapture log;
    Probe task(rig.device.get());
    EXPECT_EQ(task.runTask(), TASK_RESULT_ERROR_TIMEOUT);
    auto reqs = rig.port->requests();
    ASSERT_EQ(reqs.size(), 4u);
    for (auto& r : reqs)
        EXPECT_EQ(r.header().PacketNumber, reqs[0].header().PacketNumber);
    for (const char* n : {"4 retries", "3 retries", "2 retries", "1 retries"})
        EXPECT_TRUE(log.contains(std::string("NspTask::runTask: timeout of NspCommandTask, ") + n)) << n;
    EXPECT_TRUE(log.contains("Task 'NspCommandTask' failed with code: -2 (TASK_RESULT_ERROR_TIMEOUT)"));
}

TEST(NspTaskBase, UnsolicitedAndDuplicateAnswersAreDropped)
{
    NspRig rig;
    LogCapture log;
    {
        // An answer before anything was sent is not consumed as an answer.
        Probe idle(rig.device.get());
        NspPacket early(NSP_MSG_ID_APP_CUSTOM, static_cast<NspMsgSubId>(7), 0);
        early.header().Flags = NSP_FLAG_DEVICE | NSP_FLAG_ACK;
        early.header().PacketNumber = 77;
        EXPECT_TRUE(idle.processPacket(early));
        EXPECT_FALSE(idle.taskDone());
        EXPECT_TRUE(log.contains("NspTask::processPacket: Unsolicit response with number 77."));
    }
    // The first answer ends the task; the copy after it is a duplicate.
    rig.port->setScript([](const NspPacket& r) { return std::vector<NspPacket>{answerTo(r), answerTo(r)}; });
    Probe task(rig.device.get());
    EXPECT_EQ(task.runTask(), TASK_RESULT_OK);
    EXPECT_EQ(rig.port->requests().size(), 1u);
    NspPacket dup = answerTo(rig.port->requests().at(0));
    EXPECT_TRUE(task.processPacket(dup));
    EXPECT_TRUE(log.contains("NspTask::processPacket: Ignore packet"));
}

TEST(NspTaskBase, ErrorFlagsBecomeResults)
{
    const struct {
        std::uint8_t flags;
        TaskResult result;
    } table[] = {
        {NSP_ERROR_FLAG_NOT_SUPPORTED | NSP_ERROR_FLAG_FAILED, TASK_RESULT_NOT_SUPPORTED},
        {NSP_ERROR_FLAG_NOT_SUPPORTED, TASK_RESULT_NOT_SUPPORTED},
        {NSP_ERROR_FLAG_FAILED, TASK_RESULT_ERROR},
        {NSP_ERROR_FLAG_FAILED | NSP_ERROR_FLAG_RETRY, TASK_RESULT_ERROR},
    };
    for (const auto& row : table) {
        NspRig rig;
        rig.port->setScript([&row](const NspPacket& r) {
            NspPacket a = answerTo(r, false);
            a.header().ErrorFlags = row.flags;
            return std::vector<NspPacket>{a};
        });
        Probe task(rig.device.get());
        EXPECT_EQ(task.runTask(), row.result) << int(row.flags);
    }
}

TEST(NspTaskBase, RetryFlagMaximumEndsOnTheAnswerAfterIt)
{
    // A long answer time-out, so no request is repeated before its answer came; the retry
    // wait of 1 ms lets the next request go out at once.
    NspRig rig(500);
    int answers = 0;
    rig.port->setScript(retryFlagScript(answers, -1));
    Probe task(rig.device.get());
    task.setRetryFlagMaxCount(5);
    task.setRetryFlagWaitTime(1);
    task.setRetryCount(10);
    EXPECT_EQ(task.runTask(), TASK_RESULT_ERROR_TIMEOUT);
    EXPECT_EQ(answers, 6);
    // Each repeat after a retry flag went out as a new request.
    auto reqs = rig.port->requests();
    ASSERT_EQ(reqs.size(), 6u);
    for (std::size_t i = 1; i < reqs.size(); ++i)
        EXPECT_EQ(reqs[i].header().PacketNumber, reqs[i - 1].header().PacketNumber + 1);
}

TEST(NspTaskBase, RetryFlagBelowTheMaximumLetsTheRequestSucceed)
{
    NspRig rig(500);
    int answers = 0;
    rig.port->setScript(retryFlagScript(answers, 5));
    Probe task(rig.device.get());
    task.setRetryFlagMaxCount(5);
    task.setRetryFlagWaitTime(1);
    task.setRetryCount(10);
    EXPECT_EQ(task.runTask(), TASK_RESULT_OK);
}

TEST(NspTaskBase, RetryFlagWithoutMaximumHasACeiling)
{
    NspRig rig(500);
    int answers = 0;
    rig.port->setScript(retryFlagScript(answers, -1));
    Probe task(rig.device.get());
    task.setRetryFlagWaitTime(1);
    EXPECT_EQ(task.runTask(), TASK_RESULT_ERROR_TIMEOUT);
    EXPECT_EQ(answers, static_cast<int>(NspTask::kRetryFlagCeiling) + 1);
}

TEST(NspTaskBase, RetryFlagThenAcknowledgementEndsOk)
{
    NspRig rig(500);
    int answers = 0;
    rig.port->setScript(retryFlagScript(answers, 2));
    Probe task(rig.device.get());
    task.setRetryFlagWaitTime(5);
    EXPECT_EQ(task.runTask(), TASK_RESULT_OK);
    EXPECT_EQ(task.getTimeout(), 500u); // a new request restores the default time-out
    auto reqs = rig.port->requests();
    ASSERT_EQ(reqs.size(), 3u);
    // Each repeat after a retry flag is a new request with a new number.
    EXPECT_NE(reqs[0].header().PacketNumber, reqs[1].header().PacketNumber);
    EXPECT_NE(reqs[1].header().PacketNumber, reqs[2].header().PacketNumber);
}

TEST(NspTaskBase, AcknowledgementOfAnotherSubIdDoesNotFinish)
{
    NspRig rig(20);
    rig.port->setScript([](const NspPacket& r) {
        NspPacket a = answerTo(r);
        a.setSubId(static_cast<NspMsgSubId>(9));
        return std::vector<NspPacket>{a};
    });
    Probe task(rig.device.get());
    EXPECT_EQ(task.runTask(), TASK_RESULT_ERROR_TIMEOUT);
}

TEST(NspTaskBase, PortLostWhileWaitingEndsWithPortError)
{
    NspRig rig(5000);
    rig.port->setScript([&rig](const NspPacket&) {
        rig.port->lose();
        return std::vector<NspPacket>{};
    });
    Probe task(rig.device.get());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(task.runTask(), TASK_RESULT_PORT_ERROR);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// A host whose poll reports the port lost right after it delivered an answer. The library's host
// does so when the port goes between the moment the polling thread is woken for the answer and
// the moment it takes it: a device that answers a restart command and leaves its port at once.
class LostAfterAnswerHost : public Duraridev::NspHost
{
  public:
    int poll(std::uint32_t milliseconds) override
    {
        const int r = NspHost::poll(milliseconds);
        return mDelivered ? -3 : r;
    }
    bool routePacket(NspPacket& packet) override
    {
        mDelivered = true; // on the polling thread, inside poll
        return NspHost::routePacket(packet);
    }

  private:
    bool mDelivered = false;
};

// The answer delivered by the poll that also reports the loss decides the result; an answer that
// does not end the task leaves it to the loss.
TEST(NspTaskBase, AnswerDeliveredWithTheLossKeepsItsResult)
{
    const struct {
        const char* name;
        std::uint8_t errorFlags;
        TaskResult result;
    } cases[] = {
        {"acknowledged", 0, TASK_RESULT_OK},
        {"failed", NSP_ERROR_FLAG_FAILED, TASK_RESULT_ERROR},
        {"retry asked", NSP_ERROR_FLAG_RETRY, TASK_RESULT_PORT_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NspRig rig(5000, std::make_shared<LostAfterAnswerHost>());
        rig.port->setScript([&c](const NspPacket& r) {
            NspPacket a = answerTo(r, c.errorFlags == 0);
            a.header().ErrorFlags = c.errorFlags;
            return std::vector<NspPacket>{a};
        });
        Task::NSP::SystemUpdateMode task(rig.device.get());
        EXPECT_EQ(task.runTask(), c.result);
        EXPECT_EQ(rig.port->requests().size(), 1u);
    }
}

TEST(NspTaskBase, ReleasedHostEndsTheTaskAtOnce)
{
    NspRig rig;
    rig.host->releasePort();
    Probe task(rig.device.get());
    EXPECT_EQ(task.runTask(), TASK_RESULT_PORT_ERROR);
    EXPECT_TRUE(rig.port->requests().empty());
}

TEST(NspTaskBase, RefusedSendIsAProtocolError)
{
    NspRig rig;
    rig.port->lose(); // writes fail
    Probe task(rig.device.get());
    const TaskResult r = task.runTask();
    // The lost port may be noticed by the poll thread first.
    EXPECT_TRUE(r == TASK_RESULT_PROTOCOL_ERROR || r == TASK_RESULT_PORT_ERROR) << r;
}

TEST(NspTaskBase, ATaskRunsAgainAfterItsFirstRun)
{
    NspRig rig;
    rig.port->setScript([](const NspPacket& r) { return std::vector<NspPacket>{answerTo(r)}; });
    Probe task(rig.device.get());
    EXPECT_EQ(task.runTask(), TASK_RESULT_OK);
    EXPECT_EQ(task.runTask(), TASK_RESULT_OK);
    EXPECT_EQ(task.runTask(), TASK_RESULT_OK);
    EXPECT_EQ(rig.port->requests().size(), 3u);
}

TEST(NspTaskBase, TwoTaskThreadsOnOneHostBothFinish)
{
    NspRig rig;
    rig.port->setScript([](const NspPacket& r) { return std::vector<NspPacket>{answerTo(r)}; });
    TaskResult a = TASK_RESULT_NOT_DONE, b = TASK_RESULT_NOT_DONE;
    std::thread ta([&] {
        for (int i = 0; i < 20 && (a = Probe(rig.device.get()).runTask()) == TASK_RESULT_OK; ++i) {
        }
    });
    std::thread tb([&] {
        for (int i = 0; i < 20 && (b = Task::NSP::Logout(rig.device.get()).runTask()) == TASK_RESULT_OK;
             ++i) {
        }
    });
    ta.join();
    tb.join();
    EXPECT_EQ(a, TASK_RESULT_OK);
    EXPECT_EQ(b, TASK_RESULT_OK);
}
