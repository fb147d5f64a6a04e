// The line of the ZAR and ACW dive-computer simulators: a pseudo-terminal pair whose follower
// the real Duraridev::SerialPort opens by its path, while a thread of the simulator plays the
// device on the leader side.
//
// The simulator keeps a follower descriptor of its own open (in raw mode), so that the line
// stays up between two openings by the host; lose() closes both, which the host's port sees as
// an unplugged line. setSilent(true) makes the device ignore everything it receives (the
// requests are dropped unparsed), until setSilent(false).
//
// Threading: the serving thread calls the model; every public member may be called from any
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace Sim
{

// Wire bytes of one answer and how long after the request they go out.
struct DiveOutput {
    std::vector<std::uint8_t> wire;
    std::chrono::milliseconds delay{0};
};

struct DiveReaction {
    std::vector<DiveOutput> outputs;
    // The device drops the line instead of answering.
    bool portLoss = false;
};

// A device model: turns the bytes the host sent into reactions, one per complete request.
class DiveSimModel
{
  public:
    virtual ~DiveSimModel() = default;
    virtual std::vector<DiveReaction> receive(std::span<const std::uint8_t> bytes) = 0;
};

class DiveSimPty
{
  public:
    // Opens the pair and starts serving `model`, which must outlive this object. Throws
    // std::runtime_error when no pseudo-terminal can be had.
    explicit DiveSimPty(DiveSimModel& model);
    ~DiveSimPty();
    DiveSimPty(const DiveSimPty&) = delete;
    DiveSimPty& operator=(const DiveSimPty&) = delete;

    // The follower's path ("/dev/pts/N").
    const std::string& path() const { return mPath; }
    void setSilent(bool silent) { mSilent = silent; }
    // Closes the line for good (both descriptors).
    void lose();
    bool isLost() const { return mLost; }
    // Bytes received from the host and written to it so far.
    std::uint64_t bytesIn() const { return mBytesIn; }
    std::uint64_t bytesOut() const { return mBytesOut; }

  private:
    void serve();
    void writeAll(const std::vector<std::uint8_t>& bytes);

    DiveSimModel& mModel;
    int mLeader = -1;
    int mFollower = -1;
    std::string mPath;
    std::atomic<bool> mRunning{true};
    std::atomic<bool> mSilent{false};
    std::atomic<bool> mLost{false};
    std::atomic<std::uint64_t> mBytesIn{0};
    std::atomic<std::uint64_t> mBytesOut{0};
    std::mutex mFdLock;
    std::thread mThread;
};

} // namespace Sim
