/*
 * Simulates a device restart and reads back what a firmware upload sent. The restarter's gate
 * answers a non-ACK system reset or update-mode request and then ignores everything. A worker
 * thread, fed through mPending and mChanged, pauses, calls the dropped hook, waits the delay, then
 * clears the outage and calls the returned hook, with the mutex released around each hook. The
 * free helpers scan recorded requests or the file store.
 */
#include "tests/sim/NspSimSync.h"

#include "Common/debug.h"

namespace Sim
{

namespace
{

// How long after the trigger the device leaves its port: its acknowledgement goes out first.
constexpr std::chrono::milliseconds kDropPause{20};

} // namespace

NspSimRestarter::NspSimRestarter(NspSimDevice& device, std::chrono::milliseconds delay, Hooks hooks)
    : mDevice(device), mDelay(delay), mHooks(std::move(hooks))
{
    mThread = std::thread([this] { run(); });
    device.setRequestGate([this](const NspHeader& header) { return gate(header); });
}

NspSimRestarter::~NspSimRestarter()
{
    // The gate goes first so no restart is queued while the worker stops; mStop cuts a running
    // delay short, and returned is then not called.
    mDevice.setRequestGate({});
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStop = true;
    }
    mChanged.notify_all();
    if (mThread.joinable())
        mThread.join();
}

bool NspSimRestarter::gate(const NspHeader& header)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mOut)
        return true;
    const bool trigger = header.Id == NSP_MSG_ID_SYSTEM && !(header.Flags & NSP_FLAG_ACK) &&
                         (header.SubId == NSP_MSG_SUBID_RESET || header.SubId == NSP_MSG_SUBID_UPDATE_MODE);
    if (trigger) {
        // This request is still answered; the device is gone from the next one on.
        const SimBootMode mode =
            header.SubId == NSP_MSG_SUBID_UPDATE_MODE ? SimBootMode::Update : SimBootMode::Application;
        mOut = true;
        mRestarts.push_back(mode);
        mPending.push_back(mode);
        mChanged.notify_all();
        DBG_DEBUG("NspSim: restarting into %s",
                  mode == SimBootMode::Update ? "update mode" : "the application");
    }
    return false;
}

void NspSimRestarter::run()
{
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
        mChanged.wait(lock, [this] { return mStop || !mPending.empty(); });
        if (mStop)
            return;
        const SimBootMode mode = mPending.front();
        mPending.pop_front();
        // The mode is popped before the drop, so mBusy lets waitSettled tell a restart in progress
        // from an empty queue.
        mBusy = true;
        lock.unlock();
        std::this_thread::sleep_for(kDropPause);
        if (mHooks.dropped)
            mHooks.dropped(mode);
        lock.lock();
        // wait_for is true only if mStop came within the delay; with stay-away set mOut stays
        // true, and since the gate ignores everything, no later trigger arrives.
        const bool back = !mChanged.wait_for(lock, mDelay, [this] { return mStop; }) && !mStayAway;
        if (back) {
            mOut = false;
            lock.unlock();
            if (mHooks.returned)
                mHooks.returned(mode);
            lock.lock();
        }
        mBusy = false;
        mChanged.notify_all();
    }
}

SimBootMode NspSimRestarter::mode() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    // With no restart seen yet, the device counts as running its application.
    return mRestarts.empty() ? SimBootMode::Application : mRestarts.back();
}

std::vector<SimBootMode> NspSimRestarter::restarts() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mRestarts;
}

bool NspSimRestarter::isOut() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mOut;
}

void NspSimRestarter::setStayAway(bool stayAway)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mStayAway = stayAway;
}

bool NspSimRestarter::waitSettled(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, limit, [this] { return mPending.empty() && !mBusy; });
}

SimBytes receivedFirmwareImage(NspSimDevice& device)
{
    const SimFirmwareUpload upload = device.files().firmware();
    SimBytes image;
    // The first 8 start bytes are skipped; a start of 8 bytes or fewer adds nothing before the
    // data blocks.
    if (upload.start.size() > 8)
        image.assign(upload.start.begin() + 8, upload.start.end());
    image.insert(image.end(), upload.data.begin(), upload.data.end());
    return image;
}

std::vector<std::uint32_t> firmwareBlockSizes(const NspSimDevice& device)
{
    std::vector<std::uint32_t> sizes;
    for (const SimRequest& r : device.requests())
        if (r.header.Id == 14 && r.header.SubId == 1 && !(r.header.Flags & NSP_FLAG_ACK))
            sizes.push_back(r.header.DataSize);
    return sizes;
}

std::vector<std::uint32_t> extFlashReadLengths(const NspSimDevice& device)
{
    std::vector<std::uint32_t> lengths;
    for (const SimRequest& r : device.requests()) {
        if (r.header.Id != simAreaMessageId(SimArea::ExtFlash) || r.header.SubId != 0 ||
            (r.header.Flags & NSP_FLAG_ACK))
            continue;
        // Requests without a position are skipped; the pair's second value is kept.
        if (const auto position = r.position())
            lengths.push_back(position->second);
    }
    return lengths;
}

} // namespace Sim
