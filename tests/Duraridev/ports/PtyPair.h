// A pseudo-terminal pair: the port opens the follower by its path, the test plays the device on
// the leader side.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace PortTest
{

// Owns only the leader descriptor, which closeLeader or the destructor closes. The port under test
// opens and closes the follower itself through path().
class PtyPair
{
  public:
    PtyPair()
    {
        // Non-blocking, so send and receive never block on the leader. O_NOCTTY keeps the terminal
        // from becoming this process's controlling terminal.
        mLeader = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        // The path is set only if all three steps succeed; otherwise it stays empty and ok() is
        // false.
        if (mLeader >= 0 && ::grantpt(mLeader) == 0 && ::unlockpt(mLeader) == 0)
            mPath = ::ptsname(mLeader);
    }
    ~PtyPair() { closeLeader(); }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool ok() const { return mLeader >= 0 && !mPath.empty(); }
    const std::string& path() const { return mPath; }

    void closeLeader()
    {
        if (mLeader >= 0)
            ::close(mLeader);
        mLeader = -1;
    }

    // Loops until every byte is written, sleeping 1 ms whenever write returns 0 or fails, for
    // example when the non-blocking leader's buffer is full.
    void send(const std::vector<std::uint8_t>& bytes) const
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(mLeader, bytes.data() + done, bytes.size() - done);
            if (n > 0)
                done += static_cast<std::size_t>(n);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Everything that arrives within `wait`, stopping early once `want` bytes are in.
    std::vector<std::uint8_t> receive(std::size_t want, std::chrono::milliseconds wait) const
    {
        std::vector<std::uint8_t> got;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (got.size() < want) {
            // Recomputed on each pass, so the total wait never exceeds the deadline, however many
            // short reads come in.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd pfd{mLeader, POLLIN, 0};
            // A poll time-out or error just goes back to the deadline check.
            if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
                continue;
            std::uint8_t buf[4096];
            const ssize_t n = ::read(mLeader, buf, sizeof(buf));
            if (n > 0)
                got.insert(got.end(), buf, buf + n);
        }
        return got;
    }

    // Bytes that reach the leader side within 20 ms.
    std::size_t drain() const { return receive(SIZE_MAX, std::chrono::milliseconds(20)).size(); }

  private:
    int mLeader = -1;
    std::string mPath;
};

} // namespace PortTest
