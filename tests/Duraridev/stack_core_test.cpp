// The byte buffer, the port bases and the protocol host base.
#include "Duraridev/IPort.h"
#include "Duraridev/PortHost.h"
#include "Duraridev/PortInfo.h"
#include "Duraridev/Protocol/ProtocolPacket.h"
#include "Duraridev/ProtocolHost.h"
#include "tests/Duraridev/LayerTestUtil.h"

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include <chrono>
#include <thread>

using namespace Duraridev;
using namespace DuraridevTest;

TEST(ProtocolPacket, ReadsAndWritesInOrder)
{
    // The constructor argument reserves room for at least 8 bytes without storing any, so hasData
    // is false.
    ProtocolPacket p(8);
    EXPECT_GE(p.getSpaceAvailable(), 8u);
    EXPECT_FALSE(p.hasData());
    p.put(0x11);
    const std::uint8_t more[] = {0x22, 0x33, 0x44};
    p.put(more, 3);
    EXPECT_EQ(p.getSize(), 4u);
    EXPECT_EQ(p.peek(), 0x11);
    // get advances the read position and peek does not, so after one get 3 of the 4 bytes remain
    // available.
    EXPECT_EQ(p.get(), 0x11);
    EXPECT_EQ(p.getDataAvailable(), 3u);

    std::uint8_t out[8] = {};
    // getData copies at most the requested count starting at the read position and advances it by
    // the number copied.
    EXPECT_EQ(p.getData(out, 2), 2u);
    EXPECT_EQ(out[0], 0x22);
    EXPECT_EQ(out[1], 0x33);
    // Asking for more than is left copies only what is left.
    EXPECT_EQ(p.getData(out, 8), 1u);
    EXPECT_EQ(out[0], 0x44);
    EXPECT_FALSE(p.hasData());

    // resetRead rewinds to the first byte but keeps the data; reset drops both the bytes and the
    // position.
    p.resetRead();
    EXPECT_EQ(p.getDataAvailable(), 4u);
    p.reset();
    EXPECT_EQ(p.getSize(), 0u);
    EXPECT_EQ(p.getDataAvailable(), 0u);
}

TEST(ProtocolPacket, ReadingPastTheEndLogsAndStays)
{
    LogCapture log;
    ProtocolPacket p;
    p.put(7);
    EXPECT_EQ(p.get(), 7);
    // Reading past the end returns 0 and leaves the read position at 1; get and peek each log the
    // failed check, hence the count of 2.
    EXPECT_EQ(p.get(), 0);
    EXPECT_EQ(p.peek(), 0);
    EXPECT_EQ(p.getReadPos(), 1u);
    EXPECT_EQ(log.count("'mReadPos < mData.size()'"), 2u);
}

TEST(ProtocolPacket, AppendCopiesAllBytesOfAPartlyReadPacket)
{
    ProtocolPacket a(Bytes{1, 2}.data(), 2);
    ProtocolPacket b(Bytes{3, 4, 5}.data(), 3);
    b.get();
    // append copies b from its first byte, ignoring b's read position, and leaves b with its 3
    // bytes but nothing left to read.
    a.append(b);
    EXPECT_EQ(bytesOf(a), (Bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(b.getSize(), 3u);
    EXPECT_FALSE(b.hasData());
}

TEST(ProtocolPacket, DataPointerAndPopBack)
{
    ProtocolPacket p(Bytes{1, 2, 3}.data(), 3);
    p.get();
    // Offsets count from the read position: after one get, offset 0 is the byte 2, offset 2 is
    // past the end and a huge offset is also rejected rather than wrapping.
    ASSERT_NE(p.getDataPtr(0), nullptr);
    EXPECT_EQ(*p.getDataPtr(0), 2);
    EXPECT_EQ(*p.getDataPtr(1), 3);
    EXPECT_EQ(p.getDataPtr(2), nullptr);
    EXPECT_EQ(p.getDataPtr(0xFFFFFFFFu), nullptr);

    // popBack removes bytes from the end of the stored data, not from the read position.
    p.popBack(1);
    EXPECT_EQ(bytesOf(p), (Bytes{1, 2}));
    LogCapture log;
    // Popping more than is stored logs the check and empties the packet, so nothing is left to
    // read.
    p.popBack(5);
    EXPECT_EQ(p.getSize(), 0u);
    EXPECT_EQ(p.getDataAvailable(), 0u);
    EXPECT_TRUE(log.contains("'count <= mData.size()'"));
}

TEST(ProtocolPacket, CopyKeepsBytesAndReadPosition)
{
    ProtocolPacket a(Bytes{9, 8, 7}.data(), 3);
    a.get();
    // Both copy construction and assignment keep the read position, so c's next get yields the
    // second byte, 8.
    ProtocolPacket b(a);
    EXPECT_EQ(b.getReadPos(), 1u);
    EXPECT_EQ(bytesOf(b), bytesOf(a));
    ProtocolPacket c;
    c = a;
    EXPECT_EQ(c.get(), 8);
}

TEST(ProtocolPacket, DumpPacket)
{
    struct Case {
        Bytes bytes;
        std::uint8_t header;
        const char* text;
    };
    // The header count brackets the first N bytes and the rest as a second group, e.g. {1,2,3}
    // with 2 gives "[0x01 0x02] [0x03]"; 0 means no brackets, and an empty packet with a header
    // prints just "[]".
    const Case cases[] = {
        {{1, 2}, 0, "0x01 0x02"},
        {{1, 2, 3}, 2, "[0x01 0x02] [0x03]"},
        {{1, 2}, 2, "[0x01 0x02] []"},
        {{0xAB, 0xFF, 0x00}, 1, "[0xab] [0xff 0x00]"},
        {{}, 0, ""},
        {{}, 2, "[]"},
    };
    for (const Case& c : cases) {
        ProtocolPacket p(c.bytes.data(), static_cast<std::uint32_t>(c.bytes.size()));
        p.get(); // the read position is ignored
        EXPECT_EQ(p.dumpPacket(c.header), c.text);
    }
}

TEST(IPort, PortTypeNames)
{
    // Values outside 0 to 8, negative ones included, map to "unknown".
    const std::pair<int, const char*> cases[] = {
        {0, "PORT_TYPE_UNKNOWN"},
        {1, "PORT_TYPE_SERIAL"},
        {2, "PORT_TYPE_USB_CDC"},
        {3, "PORT_TYPE_USB_HID"},
        {4, "PORT_TYPE_NETWORK"},
        {5, "PORT_TYPE_NETWORK_SERVER"},
        {6, "PORT_TYPE_PROXY"},
        {7, "PORT_TYPE_BLE_CENTRAL"},
        {8, "PORT_TYPE_BLE_PERIPHERAL"},
        {9, "unknown"},
        {-1, "unknown"},
    };
    for (const auto& [value, text] : cases)
        EXPECT_STREQ(IPort::getPortTypeName(static_cast<PortType>(value)), text) << value;
}

TEST(IPort, PollHandsUpEveryReadUntilNothingIsLeft)
{
    auto port = std::make_shared<ScriptedPort>();
    auto up = std::make_shared<RecordingLayer>();
    linkLayers(port, up);
    StackGuard guard(port);
    // poll keeps reading while reads succeed with data and forwards each one up; the empty third
    // read ends the loop, leaving the fourth queued.
    port->reads.push_back({true, Bytes(1024, 0xAA)});
    port->reads.push_back({true, Bytes(10, 0xBB)});
    port->reads.push_back({true, {}});
    port->reads.push_back({true, Bytes(3, 0xCC)});
    EXPECT_TRUE(port->poll());
    ASSERT_EQ(up->received.size(), 2u);
    EXPECT_EQ(up->received[0], Bytes(1024, 0xAA));
    EXPECT_EQ(up->received[1], Bytes(10, 0xBB));
    EXPECT_EQ(port->reads.size(), 1u);
}

TEST(IPort, PollStopsAtAFailedRead)
{
    auto port = std::make_shared<ScriptedPort>();
    auto up = std::make_shared<RecordingLayer>();
    linkLayers(port, up);
    StackGuard guard(port);
    // A failed first read makes poll return false before the second read is taken, so nothing
    // reaches the upper layer.
    port->reads.push_back({false, {}});
    port->reads.push_back({true, Bytes(3, 1)});
    EXPECT_FALSE(port->poll());
    EXPECT_TRUE(up->received.empty());
}

TEST(IPort, PollClampsAnOverlongCount)
{
    LogCapture log;
    auto port = std::make_shared<ScriptedPort>();
    auto up = std::make_shared<RecordingLayer>();
    linkLayers(port, up);
    StackGuard guard(port);
    // The third field reports 5000 bytes for a 1024-byte read; poll clamps the count to its buffer
    // and logs the check.
    port->reads.push_back({true, Bytes(1024, 1), 5000});
    EXPECT_TRUE(port->poll());
    ASSERT_EQ(up->received.size(), 1u);
    EXPECT_EQ(up->received[0].size(), 1024u);
    EXPECT_TRUE(log.contains("'total <= sizeof(buf)'"));
}

TEST(PortBase, TransmitSendsEveryByteFromTheFirst)
{
    auto port = std::make_shared<ScriptedPort>();
    ProtocolPacket p(Bytes{1, 2, 3, 4}.data(), 4);
    p.get();
    p.get();
    // Transmission starts at the first byte regardless of the two bytes already read; an empty
    // packet returns 0 without any write.
    EXPECT_EQ(port->transmitPacket(&p), 0);
    ASSERT_EQ(port->writes.size(), 1u);
    EXPECT_EQ(port->writes[0], (Bytes{1, 2, 3, 4}));

    ProtocolPacket empty;
    EXPECT_EQ(port->transmitPacket(&empty), 0);
    EXPECT_EQ(port->writes.size(), 1u);
}

TEST(PortBase, FailedOrShortWriteFailsTheSend)
{
    auto port = std::make_shared<ScriptedPort>();
    ProtocolPacket p(Bytes{1, 2, 3, 4}.data(), 4);
    port->writeOk = false;
    // A failed write returns -1; a short write also returns -1 and logs the mismatch between
    // written and requested bytes.
    EXPECT_EQ(port->transmitPacket(&p), -1);

    LogCapture log;
    port->writeOk = true;
    port->shortWrite = true;
    EXPECT_EQ(port->transmitPacket(&p), -1);
    EXPECT_TRUE(log.contains("'written == toWrite'"));
}

TEST(PortBase, ReceiveRewindsAndHandsUp)
{
    auto port = std::make_shared<ScriptedPort>();
    ProtocolPacket p(Bytes{5, 6}.data(), 2);
    p.get();
    {
        LogCapture log;
        // Without an upper layer the packet cannot be handed on, so receivePacket returns -1 and
        // logs.
        EXPECT_EQ(port->receivePacket(&p), -1);
        EXPECT_TRUE(log.contains("ScriptedPort: missing upper layer"));
    }
    auto up = std::make_shared<RecordingLayer>();
    linkLayers(port, up);
    StackGuard guard(port);
    // The packet is rewound before it goes up, so the layer gets both bytes although one had been
    // read.
    EXPECT_EQ(port->receivePacket(&p), 0);
    ASSERT_EQ(up->received.size(), 1u);
    EXPECT_EQ(up->received[0], (Bytes{5, 6}));
}

TEST(PortBase, DataAvailableCallbackAndDefaults)
{
    struct EventPort : ScriptedPort {
        void fire() { notifyDataAvailable(); }
    };
    EventPort port;
    // Firing before a callback is set does nothing; once set, the callback receives the context
    // pointer it was given.
    port.fire(); // no callback yet
    int calls = 0;
    port.setDataAvailableCallback([](void* ctx) { ++*static_cast<int*>(ctx); }, &calls);
    port.fire();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(port.open());
    EXPECT_TRUE(port.isAlive());
    EXPECT_EQ(port.getPortBus(), 0);
    EXPECT_EQ(port.getPortBusLocation(), 0);
    EXPECT_FALSE(port.isDataEventingSupported());
    EXPECT_EQ(port.getMatchedPort(), nullptr);
    EXPECT_STREQ(port.getLayerName(), "IPort");

    boost::property_tree::ptree options;
    options.put("baudrate", 115200);
    port.setOptions(options);
    // setOptions keeps its own copy, so changing the caller's tree afterwards leaves the stored
    // baudrate at 115200.
    options.put("baudrate", 9600);
    EXPECT_EQ(port.getOptions().get<int>("baudrate"), 115200);
}

TEST(IPort, DeleteProtocolsCutsEveryDownwardLink)
{
    auto port = std::make_shared<ScriptedPort>();
    auto a = std::make_shared<RecordingLayer>();
    auto b = std::make_shared<RecordingLayer>();
    auto c = std::make_shared<RecordingLayer>();
    linkLayers(port, a);
    linkLayers(a, b);
    linkLayers(b, c);
    std::weak_ptr<RecordingLayer> weakA = a, weakB = b, weakC = c;
    // Every link in the chain is cut in both directions, so the layers no longer keep each other
    // alive.
    port->deleteProtocols();
    EXPECT_EQ(port->getUpperLayer(), nullptr);
    EXPECT_EQ(a->getLowerLayer(), nullptr);
    EXPECT_EQ(b->getLowerLayer(), nullptr);
    EXPECT_EQ(c->getLowerLayer(), nullptr);
    EXPECT_EQ(a->getUpperLayer(), nullptr);
    EXPECT_EQ(b->getUpperLayer(), nullptr);
    a.reset();
    b.reset();
    c.reset();
    // No cycle is left, so every layer is freed.
    EXPECT_TRUE(weakA.expired());
    EXPECT_TRUE(weakB.expired());
    EXPECT_TRUE(weakC.expired());
}

namespace
{

struct TestPortInfo : PortInfo {
    TestPortInfo(PortType t, int id) : PortInfo(t), mId(id) {}
    // Equality needs the base fields to match and the other object to be a TestPortInfo with the
    // same id.
    bool compare(const PortInfo* other) const override
    {
        auto* o = dynamic_cast<const TestPortInfo*>(other);
        return PortInfo::compare(other) && o && o->mId == mId;
    }
    void copyTo(PortInfo& target) const override
    {
        PortInfo::copyTo(target);
        // The id is copied only when the target is a TestPortInfo; any other target gets just the
        // base fields.
        if (auto* t = dynamic_cast<TestPortInfo*>(&target))
            t->mId = mId;
    }
    int mId;
};

} // namespace

TEST(PortInfo, ComparesAndCopiesThroughVirtuals)
{
    TestPortInfo serial1(PORT_TYPE_SERIAL, 1);
    TestPortInfo hid1(PORT_TYPE_USB_HID, 1);
    TestPortInfo serial2(PORT_TYPE_SERIAL, 2);
    EXPECT_FALSE(serial1 == hid1);
    EXPECT_FALSE(serial1 == serial2);
    EXPECT_TRUE(serial1 == TestPortInfo(PORT_TYPE_SERIAL, 1));

    PortInfo& target = serial2;
    // Assigning through a base reference goes through the virtual copyTo, so the derived id is
    // copied along with the port type.
    target = hid1;
    EXPECT_EQ(serial2.getPortType(), PORT_TYPE_USB_HID);
    EXPECT_EQ(serial2.mId, 1);

    PortInfo base(PORT_TYPE_NETWORK);
    boost::property_tree::ptree tree;
    // The base class adds nothing to the match tree.
    base.createMatchTree(tree);
    EXPECT_TRUE(tree.empty());

    auto port = std::make_shared<ScriptedPort>();
    EXPECT_EQ(port->getPortType(), PORT_TYPE_USB_HID);
}

TEST(ProtocolHost, HoldsThePortAndTimesOut)
{
    ProtocolHost host;
    EXPECT_EQ(host.getPort(), nullptr);
    // A fresh host has a 60000 timeout and is not timed out yet.
    EXPECT_EQ(host.getConnectionTimeout(), 60000u);
    EXPECT_FALSE(host.isConnectionTimeout());

    auto port = std::make_shared<ScriptedPort>();
    host.initForPort(port);
    EXPECT_EQ(host.getPort(), port.get());
    host.releasePort();
    EXPECT_EQ(host.getPort(), nullptr);

    // A timeout of 0 counts as expired at once; with 20, a reset restarts the clock, so it expires
    // only after the 30 ms sleep and a later reset clears it again.
    host.setConnectionTimeout(0);
    EXPECT_TRUE(host.isConnectionTimeout());
    host.setConnectionTimeout(20);
    host.resetConnectionTimeout();
    EXPECT_FALSE(host.isConnectionTimeout());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(host.isConnectionTimeout());
    host.resetConnectionTimeout();
    EXPECT_FALSE(host.isConnectionTimeout());
}
