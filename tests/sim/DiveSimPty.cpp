/*
 * Plays the device side of a pseudo-terminal. The constructor opens the leader, keeps its own
 * follower open in raw mode and starts serve on a thread. serve polls the leader, hands each chunk
 * it reads to the model, and writes each reaction's outputs in order, sleeping for any delay
 * first; on a port loss it closes the line instead. serve and writeAll re-read mLeader under
 * mFdLock on every turn, so after lose() they see -1 and stop writing or sit idle.
 */
#include "tests/sim/DiveSimPty.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

namespace Sim
{

DiveSimPty::DiveSimPty(DiveSimModel& model) : mModel(model)
{
    // The leader is nonblocking, so read and write return at once and the loops do their waiting
    // in poll.
    mLeader = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (mLeader < 0 || ::grantpt(mLeader) != 0 || ::unlockpt(mLeader) != 0) {
        if (mLeader >= 0)
            ::close(mLeader);
        throw std::runtime_error("dive simulator: no pseudo-terminal");
    }
    char name[128];
    if (::ptsname_r(mLeader, name, sizeof(name)) != 0) {
        ::close(mLeader);
        throw std::runtime_error("dive simulator: no pseudo-terminal name");
    }
    mPath = name;
    // If the follower fails to open, mFollower stays -1 and the raw setup is skipped; construction
    // goes on.
    mFollower = ::open(mPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (mFollower >= 0) {
        termios tio{};
        if (::tcgetattr(mFollower, &tio) == 0) {
            ::cfmakeraw(&tio);
            ::tcsetattr(mFollower, TCSANOW, &tio);
        }
    }
    // The thread is started last, after mLeader and mPath are set, because serve reads mLeader
    // straight away.
    mThread = std::thread([this] { serve(); });
}

DiveSimPty::~DiveSimPty()
{
    // The thread is stopped before lose(). serve's poll returns within 20 ms and writeAll's within
    // 10 ms, so the join waits at most that plus any answer delay being slept.
    mRunning = false;
    if (mThread.joinable())
        mThread.join();
    lose();
}

void DiveSimPty::lose()
{
    std::lock_guard<std::mutex> lock(mFdLock);
    // A second call finds both descriptors at -1 and closes nothing.
    mLost = true;
    if (mLeader >= 0)
        ::close(mLeader);
    if (mFollower >= 0)
        ::close(mFollower);
    mLeader = -1;
    mFollower = -1;
}

void DiveSimPty::writeAll(const std::vector<std::uint8_t>& bytes)
{
    std::size_t done = 0;
    // When mRunning clears, the loop stops early and leaves the answer partly written.
    while (done < bytes.size() && mRunning) {
        int fd;
        {
            std::lock_guard<std::mutex> lock(mFdLock);
            fd = mLeader;
        }
        if (fd < 0)
            return;
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            mBytesOut += static_cast<std::uint64_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return;
        } else {
            pollfd pfd{fd, POLLOUT, 0};
            ::poll(&pfd, 1, 10);
        }
    }
}

void DiveSimPty::serve()
{
    std::uint8_t buffer[4096];
    while (mRunning) {
        int fd;
        {
            std::lock_guard<std::mutex> lock(mFdLock);
            fd = mLeader;
        }
        if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        pollfd pfd{fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, 20);
        // A ready descriptor without POLLIN would make poll return at once on every turn, so the 5
        // ms sleep keeps the loop from spinning.
        if (ready <= 0 || !(pfd.revents & POLLIN)) {
            if (ready > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n <= 0)
            continue;
        mBytesIn += static_cast<std::uint64_t>(n);
        // While silent, bytes are still counted in bytesIn but never reach the model.
        if (mSilent)
            continue;
        for (const DiveReaction& reaction :
             mModel.receive(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)))) {
            if (reaction.portLoss) {
                // Outputs of this reaction and of later reactions from the same chunk are dropped,
                // and the serving thread ends for good.
                lose();
                return;
            }
            for (const DiveOutput& out : reaction.outputs) {
                if (out.delay.count() > 0)
                    std::this_thread::sleep_for(out.delay);
                writeAll(out.wire);
            }
        }
    }
}

} // namespace Sim
