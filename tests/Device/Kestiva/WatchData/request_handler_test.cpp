// The handler of the watch's own requests, against a fake watch on a loopback port pair: the
// request filter, the answer matrix, and a chunked answer whose every chunk the watch
// acknowledges.
#include "Device/Kestiva/NspRequestHandler.h"

#include "Device/NspEndDevice.h"
#include "Duraridev/Protocol/NspHost.h"
#include "Duraridev/Protocol/NspProtocol.h"
#include "tests/Device/NspDescriptorFixtures.h"
#include "tests/TestSupport.h"
#include "tests/sim/NspSimEndpoint.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <sstream>

using DeviceTest::addChunk;
using DeviceTest::Bytes;
using DeviceTest::tbemHeader;

namespace
{

// Descriptors 1 "tml.DeviceSettings.Volume" (uint8), 2 "...Name" and 3 "...Motto" (utf8).
Bytes descriptorBlob()
{
    // Runs NspRequestHandler against a simulated watch on a loopback port pair with a UsbFrame
    // layer on each end. The host end carries an NspHost and a WatchDevice with three TML
    // descriptors; the test drives the watch end itself, sending raw packets and polling for
    // replies. A request is a message-id-18 packet whose data is six bytes followed by a TBEM
    // message. The handler decodes the message, passes its text to Owner's callback with a set
    // flag taken from the sub-id, and answers with an ACK or a FAILED error packet. Each test
    // builds its own WatchLink and calls setCallback before startListening; WatchLink's destructor
    // stops the handler before releasing host and ports.
    Bytes blob = tbemHeader();
    for (const auto& [id, text] : std::vector<std::pair<std::uint8_t, std::string>>{
             {1, "<PTH>tml.DeviceSettings.Volume\n<FRM>uint8\n"},
             {2, "<PTH>tml.DeviceSettings.Name\n<FRM>utf8\n"},
             {3, "<PTH>tml.DeviceSettings.Motto\n<FRM>utf8\n"}}) {
        // Descriptor chunks go in under chunk id 0 with payload id, zero byte, text; volumeAndName
        // later adds values under the descriptor's own id.
        Bytes payload{id, 0};
        payload.insert(payload.end(), text.begin(), text.end());
        addChunk(blob, 0, payload);
    }
    return blob;
}

class WatchDevice : public NspEndDevice
{
  public:
    WatchDevice(const NspExtendedDeviceInfo& info, std::shared_ptr<Duraridev::NspHost> host)
        : NspEndDevice(info, std::move(host))
    {
        // Descriptors are parsed at construction so the handler can decode requests and encode
        // responses against these three paths.
        mpDescriptors = std::make_shared<BTML::TmlDescriptor>();
        const Bytes blob = descriptorBlob();
        BTML::TmlParser(mpDescriptors).decode(blob.data(), static_cast<std::uint32_t>(blob.size()));
    }
    std::string getDeviceFamily() override { return "Test"; }
};

// What the owner's callback saw and what it answers.
struct Owner {
    std::mutex mutex;
    std::vector<std::pair<bool, std::string>> calls;
    bool result = true;
    std::string response;

    // Called from the handler's worker thread, so calls are recorded and the answer fields read
    // under the mutex; a test may change them while a request is in flight.
    static bool callback(void* context, bool isSet, const std::string& request, std::string& response)
    {
        auto* self = static_cast<Owner*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->calls.emplace_back(isSet, request);
        response = self->response;
        return self->result;
    }
    std::size_t callCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls.size();
    }
};

// The host side (NspHost, a device with descriptors, the handler) and the watch's side of a
// loopback pair, where the test reads and writes packets itself.
struct WatchLink {
    WatchLink()
    {
        // Only errors are logged.
        Vermila::setDebugLevel(LOG_LEVEL_ERROR);
        auto ports = Sim::LoopbackPort::createPair();
        hostPort = ports.first;
        watchPort = ports.second;
        Sim::stackLayers(hostPort, {"UsbFrame"});
        // Only the watch end is stacked with the DEVICE flag, and its NSP protocol object is kept
        // for sending and receiving raw packets.
        watchNsp = Sim::stackLayers(watchPort, {"UsbFrame"}, NSP_FLAG_DEVICE);
        host = std::make_shared<Duraridev::NspHost>();
        host->initForPort(hostPort);
        NspExtendedDeviceInfo info;
        info.setSerial("WATCH1");
        device = std::make_unique<WatchDevice>(info, host);
    }
    ~WatchLink()
    {
        // The handler stops first, so its worker no longer uses the host or ports when they are
        // released and their protocols deleted.
        handler.stopListening();
        host->releasePort();
        hostPort->deleteProtocols();
        watchPort->deleteProtocols();
    }

    static NspPacket request(std::uint8_t subId, const Bytes& message, std::uint16_t number,
                             std::uint8_t flags = NSP_FLAG_DEVICE | NSP_FLAG_REQUIRE_ACK,
                             std::uint8_t byte4 = 1)
    {
        // Builds a request as the watch sends it: id 18, the given sub-id and packet number, then
        // six data bytes, where byte 4 is byte4 and byte 5 is 1, then the message. The default
        // flags ask for an answer; AnswerMatrix passes byte4 = 0 to get FAILED.
        NspPacket p;
        p.header().Id = 18;
        p.header().SubId = subId;
        p.header().Flags = flags;
        p.header().PacketNumber = number;
        Bytes data{0, 0, 0, 0, byte4, 1};
        data.insert(data.end(), message.begin(), message.end());
        // Copies into the packet's data area, which must hold the whole message; setDataSize then
        // sets how much of it counts.
        std::copy(data.begin(), data.end(), p.data().begin());
        p.setDataSize(static_cast<std::uint32_t>(data.size()));
        return p;
    }
    void send(NspPacket packet) { ASSERT_EQ(watchNsp->transmitRawPacket(&packet), 0); }
    // The next packet that reaches the watch; the generous wait only bounds a failing test.
    std::optional<NspPacket> receive(std::chrono::milliseconds wait = std::chrono::seconds(20))
    {
        const auto until = std::chrono::steady_clock::now() + wait;
        NspPacket p;
        while (std::chrono::steady_clock::now() < until) {
            // A failed poll ends the wait at once instead of looping until the deadline.
            if (!watchPort->poll())
                return std::nullopt;
            if (watchNsp->getReceivedPacket(p))
                return p;
            // Waits up to 20 ms for data between tries rather than busy-spinning.
            watchPort->waitForData(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }
    void acknowledge(const NspPacket& answer)
    {
        NspPacket ack;
        // Copying the answer's header keeps id, sub-id and packet number, so the acknowledgement
        // refers to that packet; flags become DEVICE|ACK and no data follows.
        ack.header() = answer.header();
        ack.header().Flags = NSP_FLAG_DEVICE | NSP_FLAG_ACK;
        ack.setDataSize(0);
        send(ack);
    }

    std::shared_ptr<Sim::LoopbackPort> hostPort;
    std::shared_ptr<Sim::LoopbackPort> watchPort;
    std::shared_ptr<Duraridev::NspProtocol> watchNsp;
    std::shared_ptr<Duraridev::NspHost> host;
    std::unique_ptr<WatchDevice> device;
    NspRequestHandler handler;
};

Bytes volumeAndName(std::uint8_t volume, const std::string& name)
{
    // Volume under chunk id 1 and a zero-terminated name under chunk id 2, matching descriptors 1
    // and 2; volumeAndName(5, "Kai") carries the byte 5 and the bytes K, a, i, 0.
    Bytes blob = tbemHeader();
    addChunk(blob, 1, Bytes{volume});
    Bytes text(name.begin(), name.end());
    text.push_back(0);
    addChunk(blob, 2, text);
    return blob;
}

// The answer a request should get: ACK with no error flags, or FAILED without ACK.
enum class Answer { Ack, Failed };

} // namespace

TEST(RequestHandler, TakesOnlyTheWatchsGetAndSetRequests)
{
    WatchLink link;
    Owner owner;
    link.handler.setCallback(&Owner::callback, &owner);
    ASSERT_TRUE(link.handler.startListening(link.device.get()));
    EXPECT_EQ(link.handler.getMsgId(), 18);

    const Bytes message = volumeAndName(5, "Kai");
    struct Case {
        const char* what;
        NspPacket packet;
    };
    NspPacket otherId = WatchLink::request(0, message, 1);
    // The same packet as a real request except for message id 17.
    otherId.header().Id = 17;
    // Each case breaks one condition: an acknowledgement rather than a request, no DEVICE flag,
    // sub-id 2, or another message id. processPacket returns false for each, and the owner is
    // never called.
    const Case cases[] = {
        {"acknowledgement", WatchLink::request(0, message, 1, NSP_FLAG_DEVICE | NSP_FLAG_ACK)},
        {"no DEVICE flag", WatchLink::request(0, message, 1, NSP_FLAG_PC | NSP_FLAG_REQUIRE_ACK)},
        {"sub-id 2", WatchLink::request(2, message, 1)},
        {"other message", otherId},
    };
    for (Case c : cases)
        EXPECT_FALSE(link.handler.processPacket(c.packet)) << c.what;
    EXPECT_EQ(owner.callCount(), 0u);

    // None of them reached the handler over the link either: the first answer the watch sees is
    // the one to the real request that follows them.
    for (const Case& c : cases)
        link.send(c.packet);
    // Packet number 42 tells the real answer apart from anything the rejected packets might
    // provoke.
    link.send(WatchLink::request(1, message, 42));
    auto answer = link.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->header().PacketNumber, 42);
    EXPECT_TRUE(answer->hasFlag(NSP_FLAG_ACK));
    std::lock_guard<std::mutex> lock(owner.mutex);
    ASSERT_EQ(owner.calls.size(), 1u);
    EXPECT_TRUE(owner.calls[0].first); // sub-id 1 is a set
    EXPECT_NE(owner.calls[0].second.find("Kai"), std::string::npos);
}

TEST(RequestHandler, AnswerMatrix)
{
    TestSupport::LogCapture log;
    struct Case {
        const char* what;
        NspPacket packet;
        bool withCallback;
        bool result;
        std::string response;
        bool called;
        Answer answer;
    };
    const Bytes good = volumeAndName(5, "Kai");
    // Eight message bytes plus the six leading bytes make 14 bytes of data; this request is
    // answered FAILED without reaching the callback.
    NspPacket fourteen = WatchLink::request(0, Bytes(good.begin(), good.begin() + 8), 1);
    ASSERT_EQ(fourteen.getDataSize(), 14u);
    Bytes garbage = good;
    // Overwriting the first byte of the message makes it fail to decode.
    garbage[0] = 'X';
    // Only the last three cases reach the callback. A refusing callback, and a response that does
    // not encode (an unclosed XML tag), both end in FAILED, while an empty response gets a bare
    // ACK.
    const std::vector<Case> cases = {
        {"14 data bytes", fourteen, true, true, "", false, Answer::Failed},
        {"byte 4 zero", WatchLink::request(0, good, 2, NSP_FLAG_DEVICE | NSP_FLAG_REQUIRE_ACK, 0), true, true,
         "", false, Answer::Failed},
        {"does not decode", WatchLink::request(0, garbage, 3), true, true, "", false, Answer::Failed},
        {"no callback", WatchLink::request(0, good, 4), false, true, "", false, Answer::Failed},
        {"callback refuses", WatchLink::request(0, good, 5), true, false, "", true, Answer::Failed},
        {"served, empty response", WatchLink::request(0, good, 6), true, true, "", true, Answer::Ack},
        {"response does not encode", WatchLink::request(0, good, 7), true, true,
         "<tml><DeviceSettings><Volume>3</Volume>", true, Answer::Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh link per case, so one case's worker and answers cannot leak into the next.
        WatchLink link;
        Owner owner;
        owner.result = c.result;
        owner.response = c.response;
        if (c.withCallback)
            link.handler.setCallback(&Owner::callback, &owner);
        ASSERT_TRUE(link.handler.startListening(link.device.get()));
        link.send(c.packet);
        auto answer = link.receive();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->getId(), 18);
        EXPECT_EQ(answer->getSubId(), c.packet.getSubId());
        EXPECT_EQ(answer->header().PacketNumber, c.packet.header().PacketNumber);
        // An error answer carries the FAILED flag only; an acknowledgement the ACK flag.
        EXPECT_EQ(answer->hasFlag(NSP_FLAG_ACK), c.answer == Answer::Ack);
        EXPECT_EQ(answer->header().ErrorFlags, c.answer == Answer::Failed ? NSP_ERROR_FLAG_FAILED : 0);
        // No answer in this matrix carries data, not even the ACK.
        EXPECT_EQ(answer->getDataSize(), 0u);
        EXPECT_EQ(owner.callCount(), c.called ? 1u : 0u);
    }
}

TEST(RequestHandler, RequestWithoutRequireAckGetsNoAnswer)
{
    WatchLink link;
    Owner owner;
    owner.response = "<tml><DeviceSettings><Volume>3</Volume></DeviceSettings></tml>";
    link.handler.setCallback(&Owner::callback, &owner);
    ASSERT_TRUE(link.handler.startListening(link.device.get()));
    // Packet 10 lacks REQUIRE_ACK: it is served but never answered.
    link.send(WatchLink::request(0, volumeAndName(1, "a"), 10, NSP_FLAG_DEVICE));
    {
        // The worker may be serving the first request already.
        std::lock_guard<std::mutex> lock(owner.mutex);
        // From here on the callback answers with an empty response, so request 11 gets a bare ACK,
        // whichever response request 10 received.
        owner.response.clear();
    }
    link.send(WatchLink::request(0, volumeAndName(1, "b"), 11));
    // Requests are served in order: the first packet the watch sees answers the second one.
    auto answer = link.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->header().PacketNumber, 11);
    // Both requests reached the callback, though only the second got a packet back.
    EXPECT_EQ(owner.callCount(), 2u);

    // Served on the calling thread when not listening: taken, and nothing to send it on.
    NspRequestHandler idle;
    NspPacket request = WatchLink::request(0, volumeAndName(1, "c"), 12, NSP_FLAG_DEVICE);
    // A handler that never started listening still takes the request and returns true.
    EXPECT_TRUE(idle.processPacket(request));
}

TEST(RequestHandler, ChunkedAnswerIsAcknowledgedChunkByChunk)
{
    TestSupport::LogCapture log;
    WatchLink link;
    Owner owner;
    // Two 700-character values make the response span more than one packet; the loop expects
    // exactly two chunks.
    const std::string name(700, 'n');
    const std::string motto(700, 'm');
    owner.response =
        "<tml><DeviceSettings><Name>" + name + "</Name><Motto>" + motto + "</Motto></DeviceSettings></tml>";
    link.handler.setCallback(&Owner::callback, &owner);
    ASSERT_TRUE(link.handler.startListening(link.device.get()));
    link.send(WatchLink::request(0, volumeAndName(1, "q"), 77));

    Bytes encoded;
    std::vector<std::uint16_t> lastFlags;
    for (int chunk = 0; chunk < 2; ++chunk) {
        auto answer = link.receive();
        ASSERT_TRUE(answer) << "chunk " << chunk;
        EXPECT_EQ(answer->header().PacketNumber, 77);
        EXPECT_EQ(answer->header().ErrorFlags, 0);
        auto data = answer->payload();
        ASSERT_GE(data.size(), 6u);
        // Bytes 4 and 5 of each chunk, low byte first, are 0 on the first chunk and 1 on the last;
        // bytes from 6 on are joined to rebuild the encoded answer.
        lastFlags.push_back(static_cast<std::uint16_t>(data[4] | (data[5] << 8)));
        encoded.insert(encoded.end(), data.begin() + 6, data.end());
        // The next chunk is expected only after this acknowledgement.
        link.acknowledge(*answer);
    }
    // The second packet is the second chunk, not the first one sent again after a time-out.
    EXPECT_EQ(lastFlags, (std::vector<std::uint16_t>{0, 1}));

    // Decoding with the device's descriptors shows the joined chunks form one complete message
    // holding both values.
    BTML::TmlParser parser(link.device->getDescriptors());
    const auto tree = parser.decode(encoded.data(), static_cast<std::uint32_t>(encoded.size()));
    EXPECT_EQ(tree.get<std::string>("tml.DeviceSettings.Name"), name);
    EXPECT_EQ(tree.get<std::string>("tml.DeviceSettings.Motto"), motto);

    // Stopping waits for the answer task, which ended with the last acknowledgement.
    link.handler.stopListening();
    EXPECT_FALSE(log.contains("was not delivered"));
}

TEST(RequestHandler, StartListeningNeedsADeviceWithAHost)
{
    TestSupport::LogCapture log;
    NspRequestHandler handler;
    // A null device is refused and the failure logged.
    EXPECT_FALSE(handler.startListening(nullptr));
    EXPECT_TRUE(log.contains("NspRequestHandler: Failed to start listening"));
    log.clear();
    class Offline : public NspEndDevice
    {
      public:
        std::string getDeviceFamily() override { return "Test"; }
    } offline;
    // A device built without a host is refused in the same way.
    EXPECT_FALSE(handler.startListening(&offline));
    EXPECT_TRUE(log.contains("NspRequestHandler: Failed to start listening"));
}
