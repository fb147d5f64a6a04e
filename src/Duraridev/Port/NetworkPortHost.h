// TCP connections as ports: the client host connects to the addresses the device mapping names
// and offers each established connection; the server host listens on 127.0.0.1 and offers one
// port that takes the next incoming connection when it is created.
//
// Threading: both hosts run on the caller's thread (the discovery thread, and the thread that
// passes the options); no thread is started. A client connect completes only while
// getAvailablePorts polls the host's io_context. The client host's mutex guards its connection
// table, so options may be set from another thread than the one that discovers ports.
#pragma once

#include "Duraridev/Port/Asio.h"
#include "Duraridev/PortHost.h"
#include "Duraridev/PortInfo.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Duraridev
{

// Identity: address, port and server flag (and with it the port type).
class NetworkPortInfo : public PortInfo
{
  public:
    NetworkPortInfo(bool server, std::string address, unsigned short port);

    bool compare(const PortInfo* pOther) const override;
    void copyTo(PortInfo& target) const override;
    using PortInfo::operator=;
    // "type" = "network_server" or "network".
    void createMatchTree(boost::property_tree::ptree& tree) const override;

    std::string address;
    unsigned short port;
    bool server;
};

class NetworkPortHost : public PortHost
{
  public:
    // The connection the options name when they name none.
    static constexpr const char* kDefaultAddress = "127.0.0.1";
    static constexpr unsigned short kDefaultPort = 7074;

    struct SocketData {
        bool connected = false;
        std::shared_ptr<boost::asio::ip::tcp::socket> socket;
    };

    NetworkPortHost();
    // Marks every connection closed and closes its socket.
    ~NetworkPortHost() override;

    // "tcpaddress" and "tcpport": connects unless that connection is already in the table.
    void setOptions(const boost::property_tree::ptree& options) override;
    // Resolves and starts an asynchronous connect (completed by getAvailablePorts).
    void connect(const std::string& address, const std::string& port);
    // Runs the completions that are ready, then offers every connected, open socket.
    void getAvailablePorts(PortInfoArray& ports) override;
    std::shared_ptr<IPort> createPort(const PortInfo* pInfo) override;
    // Closes the port; the connection is not made again for the life of the host.
    void deletePort(std::shared_ptr<IPort> port) override;
    void poll() override {}

    static std::string combineAddr(const std::string& address, const std::string& port);
    static std::string combineAddr(const std::string& address, unsigned short port);

  private:
    void handleConnect(const std::string& key, const boost::system::error_code& ec);

    std::shared_ptr<boost::asio::io_context> mpIoService;
    std::map<std::string, SocketData> mSockets;
    std::mutex mMutex;
};

class NetworkServerPortHost : public PortHost
{
  public:
    static constexpr unsigned short kListenPort = 7074;

    // Listens on 127.0.0.1, port 7074. Failures are logged; the port then never opens.
    NetworkServerPortHost();
    ~NetworkServerPortHost() override;

    // One NetworkPortInfo(true, "127.0.0.1", listening port) in every pass.
    void getAvailablePorts(PortInfoArray& ports) override;
    // A new port that accepts the connection waiting now, if any (it does not open otherwise).
    std::shared_ptr<IPort> createPort(const PortInfo* pInfo) override;
    void deletePort(std::shared_ptr<IPort> port) override;
    void poll() override {}

    // The port actually listened on (the bound port; 0 when binding failed).
    unsigned short getListenPort() const { return mListenPort; }

  protected:
    // Listens on another port of 127.0.0.1 (0: one the system picks). For tests only: the
    // port of the system's server is fixed.
    explicit NetworkServerPortHost(unsigned short listenPort);

  private:
    std::shared_ptr<boost::asio::io_context> mpIoService;
    std::shared_ptr<boost::asio::ip::tcp::acceptor> mpAcceptor;
    unsigned short mListenPort = 0;
};

} // namespace Duraridev
