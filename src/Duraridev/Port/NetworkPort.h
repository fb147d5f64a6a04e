// One TCP connection as the bottom layer of a protocol stack. A client port shares the socket
// its host connected; a server port owns a socket the server host accepts into.
//
// read never waits: it takes what has arrived. A peer that closed the connection is seen: read
// at the end of the stream fails and isAlive turns false, so the device is reported lost.
//
// Threading: used by the thread that polls its stack (read), the threads that send (write) and
// the discovery thread (open, close, isAlive). read and isAlive switch the socket to
// non-blocking mode for the duration of one call only.
#pragma once

#include "Duraridev/IPort.h"
#include "Duraridev/Port/Asio.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>

namespace Duraridev
{

class NetworkPortInfo;

class NetworkPort : public PortBase
{
  public:
    // A server port: a new socket of its own on `service`.
    NetworkPort(const NetworkPortInfo* pInfo, boost::asio::io_context& service);
    // A client port: shares the given socket (may be null: the port then never opens).
    NetworkPort(const NetworkPortInfo* pInfo, std::shared_ptr<boost::asio::ip::tcp::socket> socket);
    ~NetworkPort() override;

    // Whether the connection is up; does not connect.
    bool open() override;
    bool configure() override { return true; }
    void close() override;
    // Sends every byte (blocking); false on a socket error.
    bool write(const std::uint8_t* pData, std::uint32_t length, std::uint32_t* pWritten) override;
    // Takes what has arrived, at most `length` bytes: true with 0 when nothing is waiting,
    // false on an error or at the end of the stream.
    bool read(std::uint8_t* pData, std::uint32_t length, std::uint32_t* pRead) override;
    const char* getName() override { return "NetworkPort"; }
    // Peeks one byte without consuming it: alive when data waits or the peek would block.
    bool isAlive() override;

    boost::asio::ip::tcp::socket& socket() { return *mpSocket; }

  private:
    std::shared_ptr<boost::asio::ip::tcp::socket> mpSocket;
};

} // namespace Duraridev
