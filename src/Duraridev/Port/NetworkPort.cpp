/*
 * Carries a port's bytes over a TCP socket connected elsewhere, which the port either makes
 * unconnected on an io_context or shares with its creator. Writes block until every byte is sent.
 * Reads and the liveness test each make one receive that never waits, through receiveNow, so the
 * socket stays blocking. A read with nothing waiting succeeds with 0 bytes, so callers poll; end
 * of stream and a closed socket are errors. Exceptions inside write and read become false.
 */
#include "Duraridev/Port/NetworkPort.h"

#include "Duraridev/Port/NetworkPortHost.h"

#include "Common/debug.h"
#include "Duraridev/Port/TrafficLog.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <sys/socket.h>

namespace Duraridev
{

namespace
{

// One receive that never blocks, without switching the socket's mode: a writer on another
// thread relies on the socket staying blocking. Returns the byte count; 0 with no error is the
// end of the stream; would_block when nothing is waiting.
std::size_t receiveNow(boost::asio::ip::tcp::socket& socket, void* pData, std::size_t length, int flags,
                       boost::system::error_code& ec)
{
    ec.clear();
    // A receive cut short by a signal is retried. Other failures return 0 with errno in ec, so ec
    // must be tested before 0 is read as end of stream.
    for (;;) {
        const ssize_t n = ::recv(socket.native_handle(), pData, length, flags | MSG_DONTWAIT);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno == EINTR)
            continue;
        ec = boost::system::error_code(errno, boost::system::system_category());
        return 0;
    }
}

} // namespace

// The socket starts unconnected, so open() reports false until it is connected.
NetworkPort::NetworkPort(const NetworkPortInfo* pInfo, boost::asio::io_context& service)
    : PortBase(pInfo), mpSocket(std::make_shared<boost::asio::ip::tcp::socket>(service))
{
}

// The socket is shared with the caller; close() closes it for both.
NetworkPort::NetworkPort(const NetworkPortInfo* pInfo, std::shared_ptr<boost::asio::ip::tcp::socket> socket)
    : PortBase(pInfo), mpSocket(std::move(socket))
{
}

NetworkPort::~NetworkPort() = default;

// Connects nothing; it only reports whether the socket is open.
bool NetworkPort::open()
{
    if (!mpSocket) {
        DBG_TRACE("NetworkPort::open: socket is not connected");
        return false;
    }
    const bool isOpen = mpSocket->is_open();
    DBG_TRACE("NetworkPort::open: socket is %s", isOpen ? "connected" : "not connected");
    return isOpen;
}

// A failed close is only logged; an absent or already closed socket is left alone.
void NetworkPort::close()
{
    if (!mpSocket || !mpSocket->is_open())
        return;
    boost::system::error_code ec;
    mpSocket->close(ec);
    if (ec)
        DBG_ERROR("NetworkPort::close failed: %s", ec.message().c_str());
}

// On error, pWritten still gets the bytes sent so far, so a partial write shows.
bool NetworkPort::write(const std::uint8_t* pData, std::uint32_t length, std::uint32_t* pWritten)
{
    try {
        if (!mpSocket) {
            DBG_TRACE("NetworkPort::write got error %s", "no socket");
            return false;
        }
        boost::system::error_code ec;
        const std::size_t sent = boost::asio::write(*mpSocket, boost::asio::buffer(pData, length),
                                                    boost::asio::transfer_all(), ec);
        if (pWritten)
            *pWritten = static_cast<std::uint32_t>(sent);
        if (ec) {
            DBG_TRACE("NetworkPort::write got error %s", ec.message().c_str());
            return false;
        }
        if (sent)
            DBG_TRACE("NetworkPort::write wrote %d bytes: %s", static_cast<int>(sent),
                      trafficDump(pData, static_cast<std::uint32_t>(sent)).c_str());
        return true;
    } catch (const std::exception& e) {
        DBG_TRACE("NetworkPort::write threw exception: %s", e.what());
        return false;
    }
}

bool NetworkPort::read(std::uint8_t* pData, std::uint32_t length, std::uint32_t* pRead)
{
    try {
        std::size_t got = 0;
        boost::system::error_code ec;
        // Example: with 3 bytes waiting and length 10, 3 are stored and the call returns true.
        // With nothing waiting, 0 is stored and it returns true. After the peer closes, it stores
        // 0 and returns false with eof. A null socket or a length of 0 reads nothing and succeeds.
        if (mpSocket && mpSocket->is_open() && length > 0) {
            // One non-blocking read: nothing waiting would block, a closed connection reads the
            // end of the stream.
            got = receiveNow(*mpSocket, pData, length, 0, ec);
            if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
                ec.clear();
                got = 0;
            } else if (!ec && got == 0) {
                ec = boost::asio::error::eof;
            }
        } else if (mpSocket && !mpSocket->is_open()) {
            ec = boost::asio::error::not_connected;
        }
        if (pRead)
            *pRead = static_cast<std::uint32_t>(got);
        if (ec) {
            DBG_TRACE("NetworkPort::read got error %s", ec.message().c_str());
            return false;
        }
        if (got)
            DBG_TRACE("NetworkPort::read got %d bytes: %s", static_cast<int>(got),
                      trafficDump(pData, static_cast<std::uint32_t>(got)).c_str());
        return true;
    } catch (const std::exception& e) {
        DBG_TRACE("NetworkPort::read threw exception: %s", e.what());
        return false;
    }
}

// Peeks one byte without consuming it. Data waiting, or an open idle connection (would_block),
// counts as alive; end of stream or any other error counts as dead.
bool NetworkPort::isAlive()
{
    if (!mpSocket || !mpSocket->is_open()) {
        DBG_TRACE("NetworkPort::isAlive: socket is closed");
        return false;
    }
    std::uint8_t byte = 0;
    boost::system::error_code ec;
    const std::size_t n = receiveNow(*mpSocket, &byte, 1, MSG_PEEK, ec);
    if (!ec && n > 0) {
        DBG_TRACE("NetworkPort::isAlive: receive test returned %d", static_cast<int>(n));
        return true;
    }
    if (!ec)
        ec = boost::asio::error::eof; // a peek of 0 bytes is the end of the stream
    DBG_TRACE("NetworkPort::isAlive: receive test threw error: %s", ec.message().c_str());
    return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}

} // namespace Duraridev
