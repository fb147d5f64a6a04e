/*
 * Provides two simulator ports: an in-process loopback pair and a wrapper around a socket
 * descriptor. The two loopback ends share one LoopbackChannel. A write appends to the peer's
 * inbound queue, wakes waiters on the condition variable and calls the peer's data callback, and a
 * read drains the reader's own queue without blocking. lose() marks the channel lost for both
 * sides and drops everything queued. The socket port owns its descriptor, closing it on
 * destruction, and reads without blocking so that an empty socket reads like an empty loopback
 * queue.
 */
#include "tests/sim/SimPort.h"

#include <algorithm>
#include <cerrno>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Sim
{

// The shared state of a loopback pair. `inbound[s]` holds the bytes that side s has yet to
// read. Lock order: a side's callback mutex is never taken while `mutex` is held.
struct LoopbackChannel {
    std::mutex mutex;
    std::condition_variable signal;
    std::deque<std::uint8_t> inbound[2];
    // Set by wake() and cleared by the next waitForData on that side, so one wake() ends one wait.
    bool wake[2] = {false, false};
    // Shared by both ends: once set, reads and writes fail on either side.
    bool lost = false;

    struct Callback {
        std::mutex mutex;
        void (*function)(void*) = nullptr;
        void* context = nullptr;
    } callbacks[2];

    // Runs the callback under that side's callback mutex only, so the callback may call read(),
    // which takes the channel mutex. A concurrent setDataAvailableCallback waits until the
    // callback returns.
    void notify(int side)
    {
        std::lock_guard<std::mutex> lock(callbacks[side].mutex);
        if (callbacks[side].function)
            callbacks[side].function(callbacks[side].context);
    }
};

std::pair<std::shared_ptr<LoopbackPort>, std::shared_ptr<LoopbackPort>>
LoopbackPort::createPair(Duraridev::PortType type)
{
    auto channel = std::make_shared<LoopbackChannel>();
    // Side 0 and side 1 share the channel; each reads its own queue and writes the other's.
    return {std::make_shared<LoopbackPort>(type, channel, 0),
            std::make_shared<LoopbackPort>(type, channel, 1)};
}

LoopbackPort::LoopbackPort(Duraridev::PortType type, std::shared_ptr<LoopbackChannel> channel, int side)
    : SimPort(type), mChannel(std::move(channel)), mSide(side)
{
}

bool LoopbackPort::write(const std::uint8_t* pData, std::uint32_t length, std::uint32_t* pWritten)
{
    *pWritten = 0;
    const int peer = 1 - mSide;
    {
        std::lock_guard<std::mutex> lock(mChannel->mutex);
        if (mChannel->lost)
            return false;
        // A write is never partial: the whole buffer is appended unless the channel is lost.
        mChannel->inbound[peer].insert(mChannel->inbound[peer].end(), pData, pData + length);
    }
    *pWritten = length;
    // Waiters and the callback are woken only after the channel mutex is released, as the lock
    // order requires.
    mChannel->signal.notify_all();
    mChannel->notify(peer);
    return true;
}

bool LoopbackPort::read(std::uint8_t* pData, std::uint32_t length, std::uint32_t* pRead)
{
    std::lock_guard<std::mutex> lock(mChannel->mutex);
    *pRead = 0;
    if (mChannel->lost)
        return false;
    std::deque<std::uint8_t>& in = mChannel->inbound[mSide];
    // With nothing queued this returns true with *pRead 0; false comes only from a lost channel.
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(length, in.size()));
    std::copy_n(in.begin(), n, pData);
    in.erase(in.begin(), in.begin() + n);
    *pRead = n;
    return true;
}

void LoopbackPort::setDataAvailableCallback(void (*callback)(void*), void* context)
{
    std::lock_guard<std::mutex> lock(mChannel->callbacks[mSide].mutex);
    mChannel->callbacks[mSide].function = callback;
    mChannel->callbacks[mSide].context = context;
}

void LoopbackPort::waitForData(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mChannel->mutex);
    // Returns on loss, a pending wake, queued data or the timeout; the wake flag is cleared
    // whichever of these happened.
    mChannel->signal.wait_for(lock, timeout, [this] {
        return mChannel->lost || mChannel->wake[mSide] || !mChannel->inbound[mSide].empty();
    });
    mChannel->wake[mSide] = false;
}

void LoopbackPort::wake()
{
    {
        std::lock_guard<std::mutex> lock(mChannel->mutex);
        mChannel->wake[mSide] = true;
    }
    mChannel->signal.notify_all();
}

void LoopbackPort::lose()
{
    {
        std::lock_guard<std::mutex> lock(mChannel->mutex);
        mChannel->lost = true;
        // Undelivered bytes in both directions are dropped; nothing written before the loss can be
        // read afterwards.
        mChannel->inbound[0].clear();
        mChannel->inbound[1].clear();
    }
    mChannel->signal.notify_all();
    // Both ends' hosts must wake up to see the failed read.
    mChannel->notify(0);
    mChannel->notify(1);
}

bool LoopbackPort::isLost() const
{
    std::lock_guard<std::mutex> lock(mChannel->mutex);
    return mChannel->lost;
}

std::size_t LoopbackPort::pendingBytes() const
{
    std::lock_guard<std::mutex> lock(mChannel->mutex);
    // Counts the peer's queue, i.e. bytes this side wrote that the other side has not read yet:
    // after writing 10 bytes of which the peer read 4, this gives 6.
    return mChannel->inbound[1 - mSide].size();
}

SocketPort::SocketPort(int fd) : SimPort(Duraridev::PORT_TYPE_NETWORK_SERVER), mFd(fd) {}

SocketPort::~SocketPort()
{
    ::close(mFd);
}

bool SocketPort::write(const std::uint8_t* pData, std::uint32_t length, std::uint32_t* pWritten)
{
    *pWritten = 0;
    // Loops until every byte is sent; on failure, *pWritten tells how many went out. MSG_NOSIGNAL
    // turns a closed peer into an error return instead of a signal.
    while (*pWritten < length) {
        if (mLost)
            return false;
        const ssize_t n = ::send(mFd, pData + *pWritten, length - *pWritten, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        *pWritten += static_cast<std::uint32_t>(n);
    }
    return true;
}

bool SocketPort::read(std::uint8_t* pData, std::uint32_t length, std::uint32_t* pRead)
{
    *pRead = 0;
    if (mLost)
        return false;
    for (;;) {
        // MSG_DONTWAIT makes an empty socket return EAGAIN, reported as success with zero bytes;
        // recv returning 0, the end of stream, gives false.
        const ssize_t n = ::recv(mFd, pData, length, MSG_DONTWAIT);
        if (n > 0) {
            *pRead = static_cast<std::uint32_t>(n);
            return true;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        return false; // end of stream or a socket error
    }
}

void SocketPort::waitForData(std::chrono::milliseconds timeout)
{
    // The poll result is not looked at: the call just returns on readable data, timeout or
    // interruption, and the caller then reads.
    pollfd pfd{mFd, POLLIN, 0};
    ::poll(&pfd, 1, static_cast<int>(timeout.count()));
}

void SocketPort::lose()
{
    // exchange makes only the first call shut the socket down; the descriptor itself stays open
    // until the destructor closes it.
    if (!mLost.exchange(true))
        ::shutdown(mFd, SHUT_RDWR);
}

} // namespace Sim
