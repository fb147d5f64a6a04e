/*
 * Builds the device side of an NSP protocol stack on a simulated port and runs the loop that turns
 * incoming requests into device answers. parseFraming and stackLayers share makeLayer to map names
 * to framing layers, and stackLayers links those layers bottom first above the port with an NSP
 * layer on top. NspSimEndpoint::run polls the port, hands each received packet to the device,
 * sends immediate outputs and queues delayed ones, and ends on stop, on port failure or at a
 * scheduled port loss. NspSimLoopback runs one endpoint on a thread of its own over a loopback
 * pair. NspSimTcpServer accepts loopback TCP connections one at a time and builds a fresh endpoint
 * for each, all against the same device.
 */
#include "tests/sim/NspSimEndpoint.h"

#include "Duraridev/Protocol/BleFrameProtocol.h"
#include "Duraridev/Protocol/CRC32Protocol.h"
#include "Duraridev/Protocol/FixedFrameProtocol.h"
#include "Duraridev/Protocol/ProtocolPacket.h"
#include "Duraridev/Protocol/SerialFrameProtocol.h"
#include "Duraridev/Protocol/UsbFrameProtocol.h"

#include "Common/debug.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Sim
{

namespace
{

using Clock = std::chrono::steady_clock;

// The loop never sleeps longer than this, so that a stop request is seen promptly on ports
// that cannot be woken (sockets).
constexpr std::chrono::milliseconds kMaxWait{100};

// Picks the layer by comparing the name with each layer class's getName(), and a shared_ptr adopts
// the raw pointer from create(). An unknown name throws std::invalid_argument, so callers can also
// use this only to check a name.
std::shared_ptr<Duraridev::ProtocolBase> makeLayer(const std::string& name)
{
    Duraridev::ProtocolBase* layer = nullptr;
    if (name == Duraridev::UsbFrameProtocol::getName())
        layer = Duraridev::UsbFrameProtocol::create();
    else if (name == Duraridev::SerialFrameProtocol::getName())
        layer = Duraridev::SerialFrameProtocol::create();
    else if (name == Duraridev::FixedFrameProtocol::getName())
        layer = Duraridev::FixedFrameProtocol::create();
    else if (name == Duraridev::BleFrameProtocol::getName())
        layer = Duraridev::BleFrameProtocol::create();
    else if (name == Duraridev::CRC32Protocol::getName())
        layer = Duraridev::CRC32Protocol::create();
    else
        throw std::invalid_argument("unknown framing layer '" + name + "'");
    return std::shared_ptr<Duraridev::ProtocolBase>(layer);
}

} // namespace

std::vector<std::string> parseFraming(std::string_view text)
{
    std::vector<std::string> names;
    // No names means the NSP layer sits directly on the port.
    if (text.empty() || text == "none")
        return names;
    std::size_t pos = 0;
    // pos steps one past each comma, so the piece after the last comma is read too. For "A,B":
    // end=1 gives "A" and pos=2, then end=npos becomes 3, giving "B" and pos=4, which ends the
    // loop.
    while (pos <= text.size()) {
        std::size_t end = text.find(',', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string name(text.substr(pos, end - pos));
        // The layer built here is thrown away at once.
        makeLayer(name); // throws for an unknown name
        names.push_back(std::move(name));
        pos = end + 1;
    }
    return names;
}

std::shared_ptr<Duraridev::NspProtocol> stackLayers(const std::shared_ptr<Duraridev::IPort>& port,
                                                    const std::vector<std::string>& framing,
                                                    std::uint8_t defaultFlags)
{
    // The port is itself the lowest layer, and each linkLayers call puts the new layer above
    // `current`.
    std::shared_ptr<Duraridev::ProtocolBase> current = port;
    for (const std::string& name : framing) {
        auto layer = makeLayer(name);
        Duraridev::linkLayers(current, layer);
        current = layer;
    }
    auto nsp = std::make_shared<Duraridev::NspProtocol>();
    nsp->setDefaultFlags(defaultFlags);
    Duraridev::linkLayers(current, nsp);
    return nsp;
}

NspSimEndpoint::NspSimEndpoint(std::shared_ptr<NspSimDevice> device, std::shared_ptr<SimPort> port,
                               const std::vector<std::string>& framing)
    : mDevice(std::move(device)), mPort(std::move(port))
{
    // The device stamps its packets with NSP_FLAG_DEVICE, unlike the host stack's NSP_FLAG_PC
    // default.
    mNsp = stackLayers(mPort, framing, NSP_FLAG_DEVICE);
}

NspSimEndpoint::~NspSimEndpoint()
{
    // The layers hold each other, so this cut is what lets them be freed when the endpoint goes.
    mPort->deleteProtocols();
}

void NspSimEndpoint::send(const std::vector<std::uint8_t>& wire)
{
    // Answers go below the NSP layer as finished wire bytes: the device stamps its own header
    // (NSP_FLAG_DEVICE, its connection id, the request's number) and faults may make the
    // header disagree with the data on purpose.
    auto lower = mNsp->getLowerLayer();
    // With no layer below NSP the answer is dropped without a log.
    if (!lower)
        return;
    Duraridev::ProtocolPacket packet(wire.data(), static_cast<std::uint32_t>(wire.size()));
    // A failed transmit is only logged, and the loop goes on serving.
    if (lower->transmitPacket(&packet) != 0)
        DBG_DEBUG("NspSim: answer of %u bytes not sent", static_cast<unsigned>(wire.size()));
}

void NspSimEndpoint::run(const std::atomic<bool>& stop)
{
    // Earliest port loss asked for by any reaction so far, unset while no loss is scheduled.
    std::optional<Clock::time_point> lossAt;
    while (!stop) {
        Clock::time_point now = Clock::now();
        // The loss check runs before pending answers go out, so answers falling due at the same
        // moment as the loss are never sent.
        if (lossAt && now >= *lossAt) {
            DBG_DEBUG("NspSim: dropping the connection");
            mPort->lose();
            return;
        }
        // Late answers in the order they fall due.
        std::stable_sort(mPending.begin(), mPending.end(),
                         [](const Pending& a, const Pending& b) { return a.due < b.due; });
        while (!mPending.empty() && mPending.front().due <= now) {
            send(mPending.front().wire);
            mPending.erase(mPending.begin());
        }

        // poll() returning false means the port failed, and the loop ends without a loss of its
        // own.
        if (!mPort->poll())
            return; // the port is gone
        NspPacket request;
        // Drains every request already received before waiting again.
        while (mNsp->getReceivedPacket(request)) {
            SimReaction reaction = mDevice->handle(request);
            for (SimOutput& out : reaction.outputs) {
                // Zero-delay outputs go out at once in output order; the others fall due counted
                // from this moment, not from the top of the loop.
                if (out.delay.count() == 0)
                    send(out.wire);
                else
                    mPending.push_back(Pending{Clock::now() + out.delay, std::move(out.wire)});
            }
            if (reaction.portLoss) {
                const Clock::time_point at = Clock::now() + *reaction.portLoss;
                // A later port loss never postpones an earlier one.
                if (!lossAt || at < *lossAt)
                    lossAt = at;
                // With a zero delay the remaining received requests stay unanswered; the next pass
                // finds lossAt already reached and drops the port.
                if (reaction.portLoss->count() == 0)
                    break; // nothing more is answered on this connection
            }
        }

        // Messages the device starts itself go out after the answers of this pass.
        for (const std::vector<std::uint8_t>& wire : mDevice->takeWatchRequests())
            send(wire);

        now = Clock::now();
        // The wait ends at the earliest of kMaxWait, the next pending answer and the port loss.
        Clock::time_point wakeAt = now + kMaxWait;
        for (const Pending& p : mPending)
            wakeAt = std::min(wakeAt, p.due);
        if (lossAt)
            wakeAt = std::min(wakeAt, *lossAt);
        // ceil keeps the wait from ending just before a due time: 2.3 ms left becomes a 3 ms wait,
        // not a 2 ms one that would wake early and wait again.
        if (wakeAt > now)
            mPort->waitForData(std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now));
    }
}

NspSimLoopback::NspSimLoopback(NspSimConfig config, const std::vector<std::string>& framing)
    : mDevice(std::make_shared<NspSimDevice>(std::move(config)))
{
    start(framing);
}

NspSimLoopback::NspSimLoopback(DeviceTag, std::shared_ptr<NspSimDevice> device,
                               const std::vector<std::string>& framing)
    : mDevice(std::move(device))
{
    start(framing);
}

// A static factory is used because std::make_unique cannot reach the private tag constructor.
std::unique_ptr<NspSimLoopback> NspSimLoopback::forDevice(std::shared_ptr<NspSimDevice> device,
                                                          const std::vector<std::string>& framing)
{
    return std::unique_ptr<NspSimLoopback>(new NspSimLoopback(DeviceTag{}, std::move(device), framing));
}

void NspSimLoopback::start(const std::vector<std::string>& framing)
{
    std::tie(mHostPort, mDevicePort) = LoopbackPort::createPair();
    // The thread's lambda holds the endpoint's shared_ptr and reads mStop through `this`, so the
    // destructor's join has to finish before members go.
    auto endpoint = std::make_shared<NspSimEndpoint>(mDevice, mDevicePort, framing);
    mThread = std::thread([this, endpoint] { endpoint->run(mStop); });
}

NspSimLoopback::~NspSimLoopback()
{
    // Waking the device port ends a pending waitForData at once instead of after up to kMaxWait.
    mStop = true;
    mDevicePort->wake();
    if (mThread.joinable())
        mThread.join();
}

NspSimTcpServer::NspSimTcpServer(std::shared_ptr<NspSimDevice> device, Options options)
    : mDevice(std::move(device)), mOptions(std::move(options))
{
    // A bad framing name fails here, before a socket is opened.
    for (const std::string& name : mOptions.framing)
        makeLayer(name); // refuse unknown names before listening

    mListenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mListenFd < 0)
        throw std::runtime_error(std::string("nsp_sim: socket: ") + std::strerror(errno));
    const int one = 1;
    ::setsockopt(mListenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(mOptions.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // getsockname reads back the bound port, which is the only way to learn it when Options::port
    // is 0.
    if (::bind(mListenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(mListenFd, 4) != 0 ||
        ::getsockname(mListenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // errno is saved before close(), which may overwrite it.
        const std::string reason = std::strerror(errno);
        ::close(mListenFd);
        throw std::runtime_error("nsp_sim: cannot listen on 127.0.0.1:" + std::to_string(mOptions.port) +
                                 ": " + reason);
    }
    mPort = ntohs(addr.sin_port);
}

NspSimTcpServer::~NspSimTcpServer()
{
    // The serving thread is joined before the listening socket is closed, so serve() never polls a
    // closed descriptor.
    stop();
    ::close(mListenFd);
}

void NspSimTcpServer::start()
{
    // A call while the serving thread exists does nothing.
    if (!mThread.joinable())
        mThread = std::thread([this] { serve(); });
}

void NspSimTcpServer::stop()
{
    // mStop is also the flag the current endpoint's run() watches, so this ends both the
    // connection and the accept loop within about kMaxWait.
    mStop = true;
    if (mThread.joinable())
        mThread.join();
    mFinished = true;
}

void NspSimTcpServer::losePort()
{
    // serve() swaps mCurrent on its own thread; losing the port makes the endpoint's poll fail and
    // end its run.
    std::lock_guard<std::mutex> lock(mCurrentMutex);
    if (mCurrent)
        mCurrent->lose();
}

void NspSimTcpServer::serve()
{
    while (!mStop) {
        pollfd pfd{mListenFd, POLLIN, 0};
        // The timeout makes the loop re-check mStop at least every kMaxWait; timeouts and poll
        // errors just go round again.
        if (::poll(&pfd, 1, static_cast<int>(kMaxWait.count())) <= 0)
            continue;
        const int fd = ::accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Answers are small and latency matters more than throughput.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        auto port = std::make_shared<SocketPort>(fd);
        {
            std::lock_guard<std::mutex> lock(mCurrentMutex);
            // Published so that losePort() can reach the connection from another thread.
            mCurrent = port;
        }
        ++mConnections;
        DBG_DEBUG("NspSim: connection %u accepted", mConnections.load());
        {
            // The block ends the endpoint, cutting its layers, before mCurrent is cleared and the
            // port is lost.
            NspSimEndpoint endpoint(mDevice, port, mOptions.framing);
            endpoint.run(mStop);
        }
        {
            std::lock_guard<std::mutex> lock(mCurrentMutex);
            mCurrent.reset();
        }
        // Losing the port here also ends the connection when run() returned because of mStop.
        port->lose();
        if (mOptions.once)
            break;
    }
    // Set both after a `once` connection and when the accept loop sees mStop.
    mFinished = true;
}

} // namespace Sim
