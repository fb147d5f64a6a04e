// The watch's own requests end to end: the simulated watch sends every kind of request (NSP
// message 18, sub-ids 0 and 1) to a family device whose request handler serves them through
// the owner's callback, and records what the computer answered.
#include "WatchRig.h"

#include "tests/Device/NspDescriptorFixtures.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <mutex>

using DeviceTest::addChunk;
using DeviceTest::Bytes;
using DeviceTest::tbemHeader;
using Kind = Sim::SimRequestOutcome::Kind;

namespace
{

// Generous: only a failing test waits this long.
constexpr std::chrono::seconds kAnswerWait{30};

// A member of the family that serves the watch's requests, with descriptors 1
// "tml.DeviceSettings.Volume" (uint8), 2 "...Name" and 3 "...Motto" (utf8).
class RequestWatch : public WatchTest::TestWatch
{
  public:
    // Builds one descriptor blob: a TBEM header followed by three chunks, all with chunk id 0,
    // each holding the descriptor id, a zero byte and the descriptor text. Descriptor ids 1 and 2
    // are the chunk ids that volumeAndName writes, so watch messages decode to Volume and Name.
    RequestWatch(std::shared_ptr<Duraridev::NspHost> host, std::uint32_t extFlashSize)
        : TestWatch(std::move(host), extFlashSize)
    {
        Bytes blob = tbemHeader();
        for (const auto& [id, text] : std::vector<std::pair<std::uint8_t, std::string>>{
                 {1, "<PTH>tml.DeviceSettings.Volume\n<FRM>uint8\n"},
                 {2, "<PTH>tml.DeviceSettings.Name\n<FRM>utf8\n"},
                 {3, "<PTH>tml.DeviceSettings.Motto\n<FRM>utf8\n"}}) {
            Bytes payload{id, 0};
            payload.insert(payload.end(), text.begin(), text.end());
            addChunk(blob, 0, payload);
        }
        // Decoding fills mpDescriptors, which getDescriptors later returns; the tests decode the
        // computer's answers with that same set.
        BTML::TmlParser(mpDescriptors).decode(blob.data(), static_cast<std::uint32_t>(blob.size()));
    }
    // stopListening runs while the derived object still exists, before the base part is destroyed.
    ~RequestWatch() override { requestHandler().stopListening(); }
    // start here does only startRequestHandler, so a test can install its callback first and then
    // start.
    void start() override { startRequestHandler(); }
};

// The owner's callback: what it saw and what it answers.
struct Owner {
    // Guards every field below; the callback and the test's setup and reads all take this lock.
    std::mutex mutex;
    // One entry per callback call, in arrival order: the isSet flag and the request text; the test
    // clears it before each case.
    std::vector<std::pair<bool, std::string>> calls;
    bool result = true;
    std::string response;

    // context is the Owner passed to setRequestCallback. The call is recorded, response is filled
    // from the owner's response, and result is returned; the "callback refuses" case shows a false
    // result becomes an Error answer.
    static bool callback(void* context, bool isSet, const std::string& request, std::string& response)
    {
        auto* self = static_cast<Owner*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->calls.emplace_back(isSet, request);
        response = self->response;
        return self->result;
    }
    // Locked so the count is consistent with a callback that may be appending at the same moment.
    std::size_t callCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls.size();
    }
};

struct RequestRig {
    explicit RequestRig(Sim::NspSimConfig config = {}) : rig(WatchTest::WatchRig::withSizes(config))
    {
        // Sets the default timeout provider to 5000 before the device is built.
        Task::setDefaultTimeoutProvider([] { return std::optional<std::uint32_t>(5000); });
        // The external flash size handed to the device is read from the simulated watch, so both
        // agree on it.
        device = std::make_unique<RequestWatch>(rig.host, rig.sim.device().areaSize(Sim::SimArea::ExtFlash));
    }
    Sim::NspSimWatchRequests& watch() { return rig.sim.device().watchRequests(); }
    // send returns the request's id; waitFor blocks for at most kAnswerWait until that request has
    // an outcome.
    Sim::SimRequestOutcome exchange(const Sim::SimWatchRequest& request)
    {
        return watch().waitFor(watch().send(request), kAnswerWait);
    }

    DeviceTest::NspDeviceRig rig;
    std::unique_ptr<RequestWatch> device;
};

// Watch message with chunk 1 holding the one volume byte and chunk 2 the name plus a closing zero;
// volumeAndName(5, "Kai") gives chunk 1 {5} and chunk 2 'K','a','i',0, four bytes.
Bytes volumeAndName(std::uint8_t volume, const std::string& name)
{
    Bytes blob = tbemHeader();
    addChunk(blob, 1, Bytes{volume});
    Bytes text(name.begin(), name.end());
    text.push_back(0);
    addChunk(blob, 2, text);
    return blob;
}

// subId 0 is a get and 1 a set: the test checks the callback's isSet equals subId == 1; the other
// request fields keep their defaults.
Sim::SimWatchRequest request(std::uint8_t subId, Bytes message)
{
    Sim::SimWatchRequest r;
    r.subId = subId;
    r.message = std::move(message);
    return r;
}

} // namespace

// The callback must be installed before start, and it stays reinstalled per case below, so the
// handler reads whichever callback is current when each request arrives.
TEST(WatchRequests, EveryKindOfRequestGetsItsAnswer)
{
    TestSupport::LogCapture log;
    RequestRig r;
    Owner owner;
    r.device->setRequestCallback(&Owner::callback, &owner);
    r.device->start();

    const Bytes good = volumeAndName(5, "Kai");
    Bytes garbage = good;
    // Changing the first header byte is enough to make the whole message fail to decode.
    garbage[0] = 'X';
    Sim::SimWatchRequest byte4 = request(0, good);
    byte4.head[4] = 0;
    Sim::SimWatchRequest byte5 = request(1, good);
    byte5.head[5] = 0;
    // small fits one answer packet; unencodable lacks its closing tags, so encoding the response
    // fails and the log line checked at the end is written.
    const std::string small = "<tml><DeviceSettings><Volume>3</Volume></DeviceSettings></tml>";
    const std::string unencodable = "<tml><DeviceSettings><Volume>3</Volume>";

    // withCallback false installs nullptr; called says whether the owner must see exactly one
    // call; answer is the outcome kind the watch must get.
    struct Case {
        const char* what;
        Sim::SimWatchRequest request;
        bool withCallback;
        bool result;
        std::string response;
        bool called;
        Kind answer;
    };
    const Case cases[] = {
        {"14 data bytes", request(0, Bytes(good.begin(), good.begin() + 8)), true, true, "", false,
         Kind::Error},
        {"byte 4 zero", byte4, true, true, "", false, Kind::Error},
        {"byte 5 zero", byte5, true, true, "", false, Kind::Error},
        {"does not decode", request(0, garbage), true, true, "", false, Kind::Error},
        {"no callback", request(0, good), false, true, "", false, Kind::Error},
        {"no callback, set", request(1, good), false, true, "", false, Kind::Error},
        {"callback refuses", request(0, good), true, false, "", true, Kind::Error},
        {"get served, empty response", request(0, good), true, true, "", true, Kind::Ack},
        {"set served, empty response", request(1, good), true, true, "", true, Kind::Ack},
        {"response does not encode", request(0, good), true, true, unencodable, true, Kind::Error},
        {"get served with data", request(0, good), true, true, small, true, Kind::Data},
    };
    // Each case resets the owner under the lock, reinstalls the callback and does one exchange on
    // the same device and handler.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> lock(owner.mutex);
            owner.calls.clear();
            owner.result = c.result;
            owner.response = c.response;
        }
        r.device->setRequestCallback(c.withCallback ? &Owner::callback : nullptr, &owner);
        const Sim::SimRequestOutcome got = r.exchange(c.request);
        EXPECT_EQ(got.kind, c.answer);
        // Only Error answers carry NSP_ERROR_FLAG_FAILED; Ack and Data carry 0.
        EXPECT_EQ(got.errorFlags, c.answer == Kind::Error ? NSP_ERROR_FLAG_FAILED : 0);
        // Every case, error or not, is answered by exactly one host packet.
        EXPECT_EQ(got.hostPackets, 1u);
        // ASSERT rather than EXPECT so calls[0] is never read from an empty vector.
        ASSERT_EQ(owner.callCount(), c.called ? 1u : 0u);
        if (c.called) {
            std::lock_guard<std::mutex> lock(owner.mutex);
            EXPECT_EQ(owner.calls[0].first, c.request.subId == 1);
            // The request text handed to the callback holds the decoded name, which shows the
            // message was decoded before the call.
            EXPECT_NE(owner.calls[0].second.find("Kai"), std::string::npos) << owner.calls[0].second;
        }
        // lastFields has one value per host packet; {1} is a single packet marked last.
        if (c.answer == Kind::Data) {
            EXPECT_TRUE(got.complete);
            EXPECT_EQ(got.lastFields, std::vector<std::uint16_t>{1});
            // Decoded with the device's own descriptors; Volume 3 comes from the small response.
            BTML::TmlParser parser(r.device->getDescriptors());
            const auto tree = parser.decode(got.data.data(), static_cast<std::uint32_t>(got.data.size()));
            EXPECT_EQ(tree.get<int>("tml.DeviceSettings.Volume"), 3);
        }
    }
    // Written once, by the "response does not encode" case.
    EXPECT_TRUE(log.contains("NspRequestHandler: could not encode response"));
}

TEST(WatchRequests, ChunkedAnswerIsAcknowledgedPacketByPacket)
{
    TestSupport::LogCapture log;
    RequestRig r;
    Owner owner;
    // 700 bytes each make the response too long for one packet, so the answer is split in two.
    const std::string name(700, 'n');
    const std::string motto(700, 'm');
    owner.response =
        "<tml><DeviceSettings><Name>" + name + "</Name><Motto>" + motto + "</Motto></DeviceSettings></tml>";
    r.device->setRequestCallback(&Owner::callback, &owner);
    r.device->start();

    // The callback answers the same text whatever the request holds.
    const Sim::SimRequestOutcome got = r.exchange(request(0, volumeAndName(1, "q")));
    ASSERT_TRUE(got.complete);
    EXPECT_EQ(got.kind, Kind::Data);
    // Two packets, each sent once: the first was acknowledged, not sent again after a time-out.
    EXPECT_EQ(got.lastFields, (std::vector<std::uint16_t>{0, 1}));
    EXPECT_EQ(got.hostPackets, 2u);
    BTML::TmlParser parser(r.device->getDescriptors());
    const auto tree = parser.decode(got.data.data(), static_cast<std::uint32_t>(got.data.size()));
    // The decoded names equal the originals, so both packets were joined in order.
    EXPECT_EQ(tree.get<std::string>("tml.DeviceSettings.Name"), name);
    EXPECT_EQ(tree.get<std::string>("tml.DeviceSettings.Motto"), motto);

    // The device still runs its own commands on the same host afterwards.
    bool ok = false;
    std::uint32_t code = 0;
    // appStatus shows the device's own commands still go through on the host the handler uses.
    EXPECT_EQ(r.device->appStatus(ok, code), DEVICE_RESULT_OK);
    r.device->requestHandler().stopListening();
    // No packet of the answer failed delivery.
    EXPECT_FALSE(log.contains("was not delivered"));
}

// A request sent with requireAck false is still served but gets no answer packet.
TEST(WatchRequests, RequestWithoutRequireAckIsServedUnanswered)
{
    RequestRig r;
    Owner owner;
    r.device->setRequestCallback(&Owner::callback, &owner);
    r.device->start();

    Sim::SimWatchRequest silent = request(1, volumeAndName(1, "a"));
    silent.requireAck = false;
    // The id is kept to look up this request's outcome later.
    const std::uint16_t first = r.watch().send(silent);
    // Requests are served in order: once the second is answered, the first was served.
    const Sim::SimRequestOutcome second = r.exchange(request(0, volumeAndName(2, "b")));
    // Ack because the callback succeeds with an empty response.
    EXPECT_EQ(second.kind, Kind::Ack);
    // Two calls: the silent set and the get.
    EXPECT_EQ(owner.callCount(), 2u);
    const Sim::SimRequestOutcome none = r.watch().outcome(first);
    // Pending with no host packets: nothing was ever sent back for the silent request.
    EXPECT_EQ(none.kind, Kind::Pending);
    EXPECT_EQ(none.hostPackets, 0u);
}

TEST(WatchRequests, BootLoaderGetsNoHandler)
{
    TestSupport::LogCapture log;
    Sim::NspSimConfig config;
    config.name = "BSL";
    RequestRig r(config);
    // The name "BSL" from the configuration reaches the device, and with it startRequestHandler
    // refuses.
    ASSERT_EQ(r.device->getName(), "BSL");
    EXPECT_FALSE(r.device->startRequestHandler());

    // A rig with the default configuration is the control case where the handler does start.
    RequestRig watch;
    EXPECT_TRUE(watch.device->startRequestHandler());
}
