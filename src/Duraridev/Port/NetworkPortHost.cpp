/*
 * Implements TCP port discovery for a client host and a server host. The client host keeps a table
 * from "address:port" keys to sockets. setOptions resolves the address and starts an asynchronous
 * connect, and the completion marks the entry connected when getAvailablePorts polls the
 * io_context. That pass offers each connected entry as a NetworkPortInfo parsed back from its key,
 * and createPort gives that entry's shared socket to a NetworkPort. The server host opens a
 * non-blocking loopback acceptor in its constructor and offers one fixed info every pass; each
 * createPort accepts at most one waiting connection into a new port's own socket.
 */
#include "Duraridev/Port/NetworkPortHost.h"

#include "Duraridev/Port/NetworkPort.h"

#include "Common/Exceptions.h"
#include "Common/debug.h"

#include <boost/asio/connect.hpp>
#include <boost/property_tree/ptree.hpp>

#include <charconv>

namespace Duraridev
{

using boost::asio::ip::tcp;

// ---------------------------------------------------------------------------------------------
// NetworkPortInfo

NetworkPortInfo::NetworkPortInfo(bool isServer, std::string addr, unsigned short portNumber)
    : PortInfo(isServer ? PORT_TYPE_NETWORK_SERVER : PORT_TYPE_NETWORK), address(std::move(addr)),
      port(portNumber), server(isServer)
{
}

// Equal only when the base comparison holds and the other info is also a NetworkPortInfo with the
// same address text, port number and server flag, so a client info and a server info for one
// endpoint differ.
bool NetworkPortInfo::compare(const PortInfo* pOther) const
{
    if (!PortInfo::compare(pOther))
        return false;
    const auto* other = dynamic_cast<const NetworkPortInfo*>(pOther);
    return other && other->address == address && other->port == port && other->server == server;
}

void NetworkPortInfo::copyTo(PortInfo& target) const
{
    PortInfo::copyTo(target);
    // The target must be a NetworkPortInfo; where the assert is compiled out, a mismatch returns
    // with only the base fields copied.
    auto* other = dynamic_cast<NetworkPortInfo*>(&target);
    VERMILA_ASSERT(other);
    if (!other)
        return;
    other->address = address;
    other->port = port;
    other->server = server;
}

void NetworkPortInfo::createMatchTree(boost::property_tree::ptree& tree) const
{
    // Only the type enters the match tree, so a mapping selects network ports by client or server
    // kind, never by address or port.
    tree.put("type", server ? "network_server" : "network");
}

// ---------------------------------------------------------------------------------------------
// NetworkPortHost

NetworkPortHost::NetworkPortHost()
    : PortHost(PORT_TYPE_NETWORK), mpIoService(std::make_shared<boost::asio::io_context>())
{
}

NetworkPortHost::~NetworkPortHost()
{
    // A NetworkPort that already shares one of these sockets keeps the socket object alive through
    // its shared_ptr, but finds it closed.
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto& [key, data] : mSockets) {
        data.connected = false;
        if (data.socket) {
            boost::system::error_code ignored;
            data.socket->close(ignored);
            data.socket.reset();
        }
    }
}

std::string NetworkPortHost::combineAddr(const std::string& address, const std::string& port)
{
    return address + ":" + port;
}

std::string NetworkPortHost::combineAddr(const std::string& address, unsigned short port)
{
    return address + ":" + std::to_string(port);
}

void NetworkPortHost::setOptions(const boost::property_tree::ptree& options)
{
    const std::string address = options.get<std::string>("tcpaddress", kDefaultAddress);
    const std::string port = options.get<std::string>("tcpport", std::to_string(kDefaultPort));
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // An entry exists once a resolve has succeeded, whether or not the connect did, so
        // repeating the same options never retries a failed connect; a failed resolve leaves no
        // entry, so it is tried again.
        if (mSockets.count(combineAddr(address, port)))
            return;
    }
    connect(address, port);
}

void NetworkPortHost::connect(const std::string& address, const std::string& port)
{
    const std::string key = combineAddr(address, port);
    DBG_TRACE("NetworkPortHost::asyncConnect: Resolving %s", key.c_str());
    try {
        tcp::resolver resolver(*mpIoService);
        boost::system::error_code ec;
        // Resolving is synchronous and IPv4 only; its errors come back through ec, and the catch
        // below takes what is thrown elsewhere.
        const auto endpoints = resolver.resolve(tcp::v4(), address, port, ec);
        if (ec) {
            DBG_ERROR("NetworkPortHost::asyncConnect: Resolve failed with %s", ec.message().c_str());
            return;
        }
        DBG_TRACE("NetworkPortHost::asyncConnect: Connecting %s", key.c_str());
        auto socket = std::make_shared<tcp::socket>(*mpIoService);
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // The entry is stored, not yet connected, before the connect starts, so handleConnect
            // finds its key; assigning replaces any earlier entry for that key.
            mSockets[key] = SocketData{false, socket};
        }
        // The completion runs only inside mpIoService->poll in getAvailablePorts, on that caller's
        // thread.
        boost::asio::async_connect(*socket, endpoints,
                                   [this, key](const boost::system::error_code& error, const tcp::endpoint&) {
                                       handleConnect(key, error);
                                   });
    } catch (const std::exception& e) {
        DBG_ERROR("NetworkPortHost::asyncConnect: (%s) Failed: %s", key.c_str(), e.what());
    }
}

void NetworkPortHost::handleConnect(const std::string& key, const boost::system::error_code& ec)
{
    std::lock_guard<std::mutex> lock(mMutex);
    SocketData& data = mSockets[key];
    if (!ec) {
        DBG_TRACE("NetworkPortHost::HandleConnect: Connected %s", key.c_str());
        data.connected = true;
        return;
    }
    DBG_ERROR("NetworkPortHost::HandleConnect: Connection failed (%s) to %s", ec.message().c_str(),
              key.c_str());
    data.connected = false;
    // A failed connect stays in the table, not connected and with its socket closed, so
    // getAvailablePorts skips it.
    if (data.socket && data.socket->is_open()) {
        boost::system::error_code ignored;
        data.socket->close(ignored);
    }
}

void NetworkPortHost::getAvailablePorts(PortInfoArray& ports)
{
    try {
        // poll runs the completions already ready and returns without waiting, so a connect still
        // under way shows up on a later pass; exceptions are swallowed so that discovery goes on.
        mpIoService->poll();
        // A later poll must be able to run handlers again.
        mpIoService->restart();
    } catch (...) {
    }
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& [key, data] : mSockets) {
        if (!data.connected || !data.socket || !data.socket->is_open())
            continue;
        // Split at ':' with adjacent separators counting as one: exactly two parts.
        std::vector<std::string> parts;
        std::size_t start = 0;
        while (start <= key.size()) {
            const std::size_t end = std::min(key.find(':', start), key.size());
            if (end > start)
                parts.push_back(key.substr(start, end - start));
            start = end + 1;
        }
        if (parts.size() != 2)
            continue;
        unsigned short number = 0;
        const auto& text = parts[1];
        // The number must fill the whole text and fit an unsigned short: "7074" gives 7074, while
        // "70000" fails with result_out_of_range and the entry is skipped.
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
        if (ec != std::errc() || end != text.data() + text.size())
            continue;
        ports.push_back(std::make_shared<NetworkPortInfo>(false, parts[0], number));
    }
}

std::shared_ptr<IPort> NetworkPortHost::createPort(const PortInfo* pInfo)
{
    const auto* info = dynamic_cast<const NetworkPortInfo*>(pInfo);
    VERMILA_ASSERT(info);
    if (!info)
        return nullptr;
    std::lock_guard<std::mutex> lock(mMutex);
    // operator[] adds an entry with a null socket for an address never connected; that port never
    // opens, and the new entry is not offered because it is not connected.
    SocketData& data = mSockets[combineAddr(info->address, info->port)];
    return std::make_shared<NetworkPort>(info, data.socket);
}

void NetworkPortHost::deletePort(std::shared_ptr<IPort> port)
{
    // The table entry is left as it is; getAvailablePorts offers it only while its socket stays
    // open.
    if (port)
        port->close();
}

// ---------------------------------------------------------------------------------------------
// NetworkServerPortHost

NetworkServerPortHost::NetworkServerPortHost() : NetworkServerPortHost(kListenPort) {}

NetworkServerPortHost::NetworkServerPortHost(unsigned short listenPort)
    : PortHost(PORT_TYPE_NETWORK_SERVER), mpIoService(std::make_shared<boost::asio::io_context>()),
      mpAcceptor(std::make_shared<tcp::acceptor>(*mpIoService))
{
    boost::system::error_code ec;
    // Each setup step logs its error and carries on; only a listen failure returns before the
    // bound port is read back, leaving mListenPort at 0.
    mpAcceptor->open(tcp::v4(), ec);
    if (ec)
        DBG_ERROR("NetworkServerPortHost: open failed with %s", ec.message().c_str());
    mpAcceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec)
        DBG_ERROR("NetworkServerPortHost: set_option failed with %s", ec.message().c_str());
    // Non-blocking, so accept in createPort returns at once when no client waits, instead of
    // stalling discovery.
    mpAcceptor->non_blocking(true, ec);
    if (ec)
        DBG_ERROR("NetworkServerPortHost: non_blocking failed with %s", ec.message().c_str());
    // Loopback only: whatever connects is taken for a device and its bytes are relayed, so
    // only programs on this computer may connect.
    mpAcceptor->bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), listenPort), ec);
    if (ec)
        DBG_ERROR("NetworkServerPortHost: bind failed with %s", ec.message().c_str());
    mpAcceptor->listen(3, ec);
    if (ec) {
        DBG_ERROR("NetworkServerPortHost: listen failed with %s", ec.message().c_str());
        return;
    }
    // Read back so that a listenPort of 0 records the port the system picked.
    const auto local = mpAcceptor->local_endpoint(ec);
    if (!ec)
        mListenPort = local.port();
}

NetworkServerPortHost::~NetworkServerPortHost()
{
    boost::system::error_code ignored;
    mpAcceptor->close(ignored);
}

void NetworkServerPortHost::getAvailablePorts(PortInfoArray& ports)
{
    // Offered every pass whether or not a client waits; kListenPort is used when mListenPort is 0.
    ports.push_back(
        std::make_shared<NetworkPortInfo>(true, "127.0.0.1", mListenPort ? mListenPort : kListenPort));
}

std::shared_ptr<IPort> NetworkServerPortHost::createPort(const PortInfo* pInfo)
{
    const auto* info = dynamic_cast<const NetworkPortInfo*>(pInfo);
    VERMILA_ASSERT(info);
    if (!info)
        return nullptr;
    auto port = std::make_shared<NetworkPort>(info, *mpIoService);
    boost::system::error_code ec;
    mpAcceptor->accept(port->socket(), ec);
    // With no waiting client the port is still returned, with a socket that never connected.
    if (ec) {
        DBG_TRACE("NetworkServerPortHost::createPort: accept failed (%s), probably no connection yet",
                  ec.message().c_str());
        return port;
    }
    boost::system::error_code peerError;
    const auto peer = port->socket().remote_endpoint(peerError);
    if (!peerError)
        DBG_INFO("NetworkServerPortHost: accepted a connection from %s:%u",
                 peer.address().to_string().c_str(), static_cast<unsigned>(peer.port()));
    return port;
}

void NetworkServerPortHost::deletePort(std::shared_ptr<IPort> port)
{
    if (port)
        port->close();
}

} // namespace Duraridev
