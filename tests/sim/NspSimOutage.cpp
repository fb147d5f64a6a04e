/*
 * Gates the simulated device's requests so that it falls silent after a trigger request. While
 * out, gate() ignores and counts each request, and ends the outage after `silentRequests` of them
 * when that is non-zero. While in, a non-ACK request matching the trigger's id and sub-id is
 * answered and starts a new outage. comeBack() ends an outage from another thread.
 */
#include "tests/sim/NspSimOutage.h"

#include "Common/debug.h"

namespace Sim
{

NspSimOutage::NspSimOutage(NspSimDevice& device, Trigger trigger) : mDevice(device), mTrigger(trigger)
{
    device.setRequestGate([this](const NspHeader& header) { return gate(header); });
}

NspSimOutage::~NspSimOutage()
{
    mDevice.setRequestGate({});
}

bool NspSimOutage::gate(const NspHeader& header)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mOut) {
        ++mIgnored;
        // With silentRequests 3, the third ignored request clears mOut but is itself still
        // ignored, so the fourth is answered.
        if (mTrigger.silentRequests != 0 && ++mIgnoredThisOutage >= mTrigger.silentRequests) {
            mOut = false;
            DBG_DEBUG("NspSim: back after %u ignored requests", static_cast<unsigned>(mIgnoredThisOutage));
        }
        return true;
    }
    if (header.Id == mTrigger.id && header.SubId == mTrigger.subId && !(header.Flags & NSP_FLAG_ACK)) {
        // This request is still answered; the device is gone from the next one on.
        mOut = true;
        mIgnoredThisOutage = 0;
        ++mOutages;
        DBG_DEBUG("NspSim: dropping out after request %u/%u", static_cast<unsigned>(header.Id),
                  static_cast<unsigned>(header.SubId));
    }
    return false;
}

bool NspSimOutage::isOut() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mOut;
}

void NspSimOutage::comeBack()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mOut = false;
}

std::uint32_t NspSimOutage::outages() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mOutages;
}

std::uint32_t NspSimOutage::ignored() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mIgnored;
}

} // namespace Sim
