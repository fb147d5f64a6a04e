// The NSP request and answer cycle shared by every NSP command task.
//
// A task carries one message id. At start it registers itself as the host's answer handler for
// that id on its own thread; the host's poll thread queues answers for this thread and the task
// routes them inside its own poll(). Requests go out through the host's NSP layer with packet
// numbers; an answer is accepted only when it carries the number the task expects (the number
// of its latest new request, then one more per accepted answer), and its error flags become
// task results. NSP_ERROR_FLAG_RETRY asks for the request again later.
//
// Subclasses supply the request (preparePacket) and judge the answers (processResponsePacket);
// chunked transfers replace the run loop.
//
// Threading: everything here runs on the thread that called runTask().
#pragma once

#include "Duraridev/Protocol/NspPacket.h"
#include "Tasks/DeviceTask.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace Duraridev
{
class NspHost;
}

namespace Task
{

// Told when a device keeps answering a request with NSP_ERROR_FLAG_RETRY: at the 11th such
// answer of a task and at every 10th after it, with the task's name and the count so far. The
// front end installs one to say so on the console; the library itself only logs. Runs on the
// task's thread; installing may happen on any thread (null removes it).
using RetryNotice = void (*)(const char* taskName, std::uint32_t times);
void setRetryNotice(RetryNotice notice);

class NspTask : public DeviceTask
{
  public:
    NspTask(NspMsgId id, TaskDevice* device);

    // Also clears what a previous run left (expected packet number, retries, time-out), so a
    // task or task list can run again. Throws AssertException when the device has no NSP host.
    void startTask() override;
    void endTask() override;
    // The one-request loop: send at once, repeat the same packet on each time-out.
    TaskResult runTask() override;
    const char* getName() const override { return "NspTask"; }

    // Fills the request; runs on the first try of a request, after the default time-out is set.
    virtual void preparePacket(NspPacket& packet);
    // Judges an accepted answer without error flags; false when the answer is not consumed.
    virtual bool processResponsePacket(NspPacket& packet) = 0;
    // Judges one answer from the host: packet number, error flags, then processResponsePacket.
    virtual bool processPacket(NspPacket& packet);

    // Waits once for answers; false when an answer delivered by it or the host's report has
    // ended the task (a report of a lost port leaves the result of a delivered answer alone).
    bool poll();
    // Sends one request; `newPacketNumber` asks the layer for the next number. False when the
    // send failed (the task is then done).
    bool transmitPacket(NspPacket& packet, bool newPacketNumber);
    static bool processPacketCB(void* userData, NspPacket& packet, std::shared_ptr<Duraridev::NspHost> host);
    // Drops a half-received packet in the host's NSP layer.
    void resetReceive();

    std::shared_ptr<Duraridev::NspHost> getHost() const { return mpHost; }
    NspMsgId getMsgId() const { return mId; }

    // Retry-flagged answers a run accepts when no maximum was set; without a ceiling a device
    // that keeps answering "retry" would keep the task busy for ever.
    static constexpr std::uint32_t kRetryFlagCeiling = 100;

  protected:
    NspMsgId mId;
    std::shared_ptr<Duraridev::NspHost> mpHost;
    std::optional<std::uint16_t> mExpectedPacketNumber;
    // Retry-flagged answers seen in this run while no maximum is set.
    std::uint32_t mRetryFlagsThisRun = 0;
    // Set by a retry-flagged answer: the answer used up the request's number, so the request
    // goes out again as a new one with a new number (a repeat with the old number would only
    // draw answers the number matching ignores).
    bool mRetryRequested = false;
};

// A command with a fixed message id and sub-id that is done when the device acknowledges it.
class NspCommandTask : public NspTask
{
  public:
    NspCommandTask(NspMsgId id, NspMsgSubId subId, TaskDevice* device);

    const char* getName() const override { return "NspCommandTask"; }
    // Writes the sub-id and asks for an acknowledgement.
    void preparePacket(NspPacket& packet) override;
    // An answer with our sub-id and NSP_FLAG_ACK ends the task OK; always consumed.
    bool processResponsePacket(NspPacket& packet) override;

    NspMsgSubId getSubId() const { return mSubId; }

  protected:
    NspMsgSubId mSubId;
};

} // namespace Task
