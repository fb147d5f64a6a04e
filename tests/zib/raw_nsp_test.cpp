// The raw NSP packet command against the NSP simulator: what goes on the wire is exactly what
// was typed, and the first answer's header is printed.
#include "zib/RawNsp.h"

#include "tests/zib/ZibTestUtil.h"

#include "tests/Device/NspDeviceRig.h"
#include "tests/sim/NspSimFaults.h"

using namespace ZibTest;

namespace
{

class RawNspTest : public FrontEndTest
{
  protected:
    DeviceTest::NspDeviceRig rig;
    std::shared_ptr<EndDevice> device;

    void SetUp() override
    {
        FrontEndTest::SetUp();
        // The device's query at construction must be answered within its own wait: an answer
        // that came after a short wait ran out would reach the raw handler of a later command.
        Task::setDefaultTimeoutProvider([] { return std::optional<std::uint32_t>(30000); });
        device = std::shared_ptr<EndDevice>(rig.device());
        makeCurrent(device);
        // Answers that must come may take long on a loaded machine; the wait ends when one does.
        setRawNspReplyTimeout(30000);
    }
    void TearDown() override
    {
        setRawNspReplyTimeout(2000);
        releaseDevices();
        device.reset();
        FrontEndTest::TearDown();
    }
    int send(const std::string& text, std::string& out)
    {
        testing::internal::CaptureStdout();
        const int r = raw_nsp_packet(text);
        out = testing::internal::GetCapturedStdout();
        return r;
    }
    // The last request the simulator received.
    Sim::SimRequest last()
    {
        const auto requests = rig.sim.device().requests();
        return requests.empty() ? Sim::SimRequest{} : requests.back();
    }
};

TEST_F(RawNspTest, TypedBytesGoOutUnchangedAndTheAnswerIsPrinted)
{
    std::string out;
    ASSERT_EQ(send("0x0b,0x1e", out), 0) << out;
    EXPECT_EQ(out.rfind("Sending raw NSP packet to device...\nResponse: id(0xb) subId(0x1e) flags(0x", 0), 0u)
        << out;
    const Sim::SimRequest r = last();
    EXPECT_EQ(r.header, (NspHeader{11, 30, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(r.payload.empty());

    // Separators, letter case and the prefix are free; the size field alone decides the data.
    struct Case {
        std::string text;
        NspHeader header;
        Bytes payload;
    };
    const std::vector<Case> cases = {
        {"b|1E", {11, 30, 0, 0, 0, 0, 0}, {}},
        {"0,0,1,0,0x17,0x5a,7,0,2,0,0,0,aa,bb,cc,dd", {0, 0, 1, 0, 0x5A17, 7, 2}, {0xAA, 0xBB}},
        {"0:0:1:0:0:0:0:0:8:0:0:0:1:2", {0, 0, 1, 0, 0, 0, 8}, {1, 2, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        quiet = 1;
        ASSERT_EQ(send(c.text, out), 0) << c.text << out;
        EXPECT_EQ(out.rfind("Response: ", 0), 0u) << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        const Sim::SimRequest r = last();
        EXPECT_EQ(r.header, c.header) << c.text;
        EXPECT_EQ(r.payload, c.payload) << c.text;
    }
}

TEST_F(RawNspTest, SizesAndRefusals)
{
    std::string text;
    for (int i = 0; i < 1036; ++i)
        text += i ? ",0" : "0";
    std::string out;
    const auto before = rig.sim.device().requests().size();
    EXPECT_EQ(send(text + ",0", out), -1);
    EXPECT_EQ(out, "\nError: NSP packet is too big\n");
    EXPECT_EQ(send("0x0b,zz", out), -1);
    EXPECT_TRUE(ZibTest::contains(out, "Error: invalid NSP packet text")) << out;
    EXPECT_EQ(rig.sim.device().requests().size(), before);
    // 1036 typed bytes are accepted.
    EXPECT_EQ(send(text, out), 0) << out;
}

// A size field beyond the packet is capped, not sent as a stream of stray bytes.
TEST_F(RawNspTest, OversizedDataFieldIsCapped)
{
    std::string out;
    ASSERT_EQ(send("0x0b,0x1e,0,0,0,0,0,0,0xff,0xff,0,0,1,2,3", out), 0) << out;
    EXPECT_TRUE(ZibTest::contains(out, "Warning: data size 65535 capped to 1044 bytes\n")) << out;
    const Sim::SimRequest r = last();
    EXPECT_EQ(r.header.DataSize, NSP_MAX_DATA_SIZE);
    ASSERT_GE(r.payload.size(), 3u);
    EXPECT_EQ(Bytes(r.payload.begin(), r.payload.begin() + 3), (Bytes{1, 2, 3}));
}

TEST_F(RawNspTest, SilenceAndWrongDevices)
{
    rig.sim.device().setFaults(Sim::parseFaultScript("id=11 sub=30 drop"));
    setRawNspReplyTimeout(200); // only the silence waits this long
    std::string out;
    EXPECT_EQ(send("0x0b,0x1e", out), -1);
    EXPECT_EQ(out, "Sending raw NSP packet to device...\nERROR: no reply packet received\n");

    makeCurrent(std::make_shared<MemoryDevice>("Dive", 5));
    EXPECT_EQ(send("0x0b,0x1e", out), -1);
    EXPECT_EQ(out, "ERROR: only NSP devices are supported\n");
    makeCurrent(std::make_shared<MemoryDevice>("Test", 4)); // speaks NSP but has no NSP host
    EXPECT_EQ(send("0x0b,0x1e", out), -1);
    EXPECT_EQ(out, "ERROR: only NSP devices are supported\n");
}

TEST_F(RawNspTest, HandlerIgnoresPacketsForOtherDevices)
{
    NspPacket p(static_cast<NspMsgId>(11), static_cast<NspMsgSubId>(30), 0);
    testing::internal::CaptureStdout();
    int other = 0;
    EXPECT_FALSE(raw_nsp_handler(nullptr, p, nullptr));
    EXPECT_FALSE(raw_nsp_handler(&other, p, nullptr));
    EXPECT_TRUE(raw_nsp_handler(device.get(), p, nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Response: id(0xb) subId(0x1e) flags(0x0) errorFlags(0x0)\n");
}

} // namespace
