// The NSP device's descriptor set (from the device and from the cache) and its TML data path,
// against the simulator.
#include "NspDescriptorFixtures.h"
#include "NspDeviceRig.h"

#include "Tasks/DeviceTask.h"
#include "libtbem/src/TmlDescriptor.h"
#include "tests/TestSupport.h"

#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include <sstream>

using namespace DeviceTest;

namespace
{

// Answered exchanges get a long time-out; the rig's short one is for its fault tests.
struct TmlRig {
    // The constructor installs a Task default time-out provider returning 5000 and a fresh
    // in-memory descriptor cache, then puts the settings descriptors on the path-descriptor
    // stream. Every test therefore starts with a device whose descriptors can be read from the
    // device and stored in this cache.
    explicit TmlRig(Sim::NspSimConfig config = {}) : rig(config)
    {
        Task::setDefaultTimeoutProvider([] { return std::optional<std::uint32_t>(5000); });
        cache = std::make_shared<MemoryDescriptorCache>();
        setDescriptorCache(cache);
        files().setStream(Sim::SimStream::PathDescriptor, settingsDescriptors());
    }
    // Clears the installed cache again, so later tests do not read or store blobs through this
    // rig's cache.
    ~TmlRig() { setDescriptorCache(nullptr); }
    Sim::NspSimFiles& files() { return rig.sim.device().files(); }
    // Counts the requests the simulated device received with this id and sub-id. Tests take a
    // count before and after a call to see whether the device was asked.
    std::size_t count(std::uint8_t id, std::uint8_t sub) { return rig.sim.device().requestCount(id, sub); }

    NspDeviceRig rig;
    std::shared_ptr<MemoryDescriptorCache> cache;
};

// Parses a TML answer into a property tree with whitespace trimmed, so fields can be looked up by
// dotted path and attributes under <xmlattr>. read_xml throws on text that is not XML, which fails
// the test.
boost::property_tree::ptree parse(const std::string& xml)
{
    std::istringstream in(xml);
    boost::property_tree::ptree t;
    boost::property_tree::read_xml(in, t, boost::property_tree::xml_parser::trim_whitespace);
    return t;
}

// Turns on the rule that each binary TML chunk must fit into one NSP packet. The last test
// combines it with a packet data length too small for any chunk.
class ChunkedDevice : public TestNspDevice
{
  public:
    using TestNspDevice::TestNspDevice;
    bool binTmlChunkMustFitIntoOneNspPacket() override { return true; }
};

} // namespace

// The first load asks the device, with at least one (18, 2) request, and stores the blob under the
// serial number and software version. A second load on the same object, and a load on a fresh
// object, send no further (18, 2) requests. A forced load asks the device again.
TEST(NspEndDeviceTml, DescriptorsComeFromTheDeviceOnceThenFromTheCache)
{
    TmlRig t;
    auto device = t.rig.device();
    ASSERT_EQ(device->loadDescriptor(false), DEVICE_RESULT_OK);
    EXPECT_EQ(device->getDescriptors()->getNumberOfDescriptors(), 2u);
    // Taken after the first load; every later check compares against this count.
    const std::size_t reads = t.count(18, 2);
    EXPECT_GE(reads, 1u);
    ASSERT_EQ(t.cache->blobs.size(), 1u);
    EXPECT_EQ(t.cache->blobs.begin()->first,
              std::make_pair(std::string("SIM0000012345"), std::string("2.4.17")));
    EXPECT_EQ(t.cache->blobs.begin()->second, settingsDescriptors());
    EXPECT_EQ(t.cache->calls.back(), "store SIM0000012345 2.4.17 SIM0000012345");

    // A loaded set sends nothing; a new device object takes the cached blob.
    ASSERT_EQ(device->loadDescriptor(false), DEVICE_RESULT_OK);
    auto second = t.rig.device();
    ASSERT_EQ(second->loadDescriptor(false), DEVICE_RESULT_OK);
    EXPECT_EQ(second->getDescriptors()->getNumberOfDescriptors(), 2u);
    EXPECT_EQ(t.count(18, 2), reads);

    // Forced: read from the device again, and the cache renewed.
    ASSERT_EQ(second->loadDescriptor(true), DEVICE_RESULT_OK);
    EXPECT_GT(t.count(18, 2), reads);
}

// With the path-descriptor stream removed, one (18, 2) request is still made. At least one (17, 4)
// request follows, and the same two descriptors result.
TEST(NspEndDeviceTml, WithoutAPathDescriptorTheSettingsDescriptorIsRead)
{
    TmlRig t;
    t.files().removeStream(Sim::SimStream::PathDescriptor);
    t.files().setStream(Sim::SimStream::SettingsDescriptor, settingsDescriptors());
    auto device = t.rig.device();
    ASSERT_EQ(device->loadDescriptor(false), DEVICE_RESULT_OK);
    EXPECT_EQ(t.count(18, 2), 1u);
    EXPECT_GE(t.count(17, 4), 1u);
    EXPECT_EQ(device->getDescriptors()->getNumberOfDescriptors(), 2u);
}

// For major version 255 the bad cached blob is ignored, the device is read and the good blob
// replaces it. For a normal version the bad blob is decoded, two retries are logged and the load
// gives up with NOT_VALID_DATA. The device is never asked and nothing is stored.
TEST(NspEndDeviceTml, Major255NeverUsesTheCacheAndABrokenCachedBlobGivesUp)
{
    Sim::NspSimConfig config;
    config.software = {255, 1, 2};
    TmlRig t(config);
    t.cache->blobs[{config.serial, "255.1.2"}] = Bytes{'B', 'A', 'D', '!'};
    auto device = t.rig.device();
    ASSERT_EQ(device->loadDescriptor(false), DEVICE_RESULT_OK);
    EXPECT_GE(t.count(18, 2), 1u);
    EXPECT_EQ((t.cache->blobs[{config.serial, "255.1.2"}]), settingsDescriptors());

    TmlRig broken;
    const Sim::NspSimConfig normal;
    broken.cache->blobs[{normal.serial, "2.4.17"}] = Bytes{'B', 'A', 'D', '!'};
    TestSupport::LogCapture log;
    auto other = broken.rig.device();
    EXPECT_EQ(other->loadDescriptor(false), DEVICE_RESULT_NOT_VALID_DATA);
    EXPECT_EQ(log.count("Failed to decode -> retrying to load and decode"), 2u);
    EXPECT_TRUE(log.contains("Failed to decode -> giving up"));
    EXPECT_EQ(broken.count(18, 2), 0u);
    // rfind at position 0 tests for the prefix "store"; no call in the record may start with it.
    for (const std::string& c : broken.cache->calls)
        EXPECT_EQ(c.rfind("store", 0), std::string::npos) << c;
}

TEST(NspEndDeviceTml, GetTmlDataReadsPathsAndTheSettingsBlob)
{
    TmlRig t;
    // The path answer holds volume 7 and the whole settings stream holds volume 9, so the two
    // answers can be told apart.
    t.files().setPathAnswer(volumeQuery(), settingsData(7, "x"));
    t.files().setStream(Sim::SimStream::Settings, settingsData(9, "abc"));
    auto device = t.rig.device();

    std::string response;
    ASSERT_EQ(device->getTmlData("<tml.DeviceSettings.Volume/>", response), DEVICE_RESULT_OK);
    auto tree = parse(response);
    EXPECT_EQ(tree.get<int>("tml.DeviceSettings.Volume"), 7);
    EXPECT_EQ(tree.get<int>("tml.Vermila.RequestStatus.Status"), 200);
    EXPECT_FALSE(tree.get<std::string>("tml.<xmlattr>.Version", "").empty());
    EXPECT_EQ(tree.get<std::string>("tml.<xmlattr>.xmlns:xsi"), "http://www.w3.org/2001/XMLSchema-instance");

    // The settings group has no descriptor of its own: the whole settings blob instead.
    ASSERT_EQ(device->getTmlData("<tml.DeviceSettings/>", response), DEVICE_RESULT_OK);
    tree = parse(response);
    EXPECT_EQ(tree.get<int>("tml.DeviceSettings.Volume"), 9);
    EXPECT_EQ(tree.get<std::string>("tml.DeviceSettings.Name"), "abc");
    EXPECT_EQ(tree.get<int>("tml.Vermila.RequestStatus.Status"), 200);
    // The whole settings blob comes from at least one (17, 0) request.
    EXPECT_GE(t.count(17, 0), 1u);

    // A query the descriptors do not know reloads them once, then gives up with a status.
    const std::size_t reads = t.count(18, 2);
    EXPECT_EQ(device->getTmlData("<tml.Other/>", response), DEVICE_RESULT_NOT_VALID_DATA);
    EXPECT_EQ(t.count(18, 2), reads + 1);
    tree = parse(response);
    EXPECT_EQ(tree.get<std::string>("tml.Vermila.RequestStatus.Message"),
              "Could not encode query to binary format");
    EXPECT_EQ(tree.get<std::string>("tml.<xmlattr>.Version", ""), "");
}

// Answer bytes that do not decode give NOT_VALID_DATA with status 400. A failing (18, 0) request
// gives a non-OK result whose status is the code mapped from TASK_RESULT_ERROR.
TEST(NspEndDeviceTml, ReadFailuresAndUndecodableAnswersCarryAStatus)
{
    TmlRig t;
    t.files().setPathAnswer(volumeQuery(), Bytes{'n', 'o', 't', ' ', 't', 'b', 'e', 'm'});
    auto device = t.rig.device();
    std::string response;
    EXPECT_EQ(device->getTmlData("<tml.DeviceSettings.Volume/>", response), DEVICE_RESULT_NOT_VALID_DATA);
    EXPECT_EQ(parse(response).get<int>("tml.Vermila.RequestStatus.Status"), 400);

    t.rig.sim.device().setFaults(Sim::parseFaultScript("id=18 sub=0 error=failed times=0"));
    EXPECT_NE(device->getTmlData("<tml.DeviceSettings.Volume/>", response), DEVICE_RESULT_OK);
    const auto tree = parse(response);
    EXPECT_EQ(tree.get<std::string>("tml.Vermila.RequestStatus.Message"), "Failed to read from device");
    EXPECT_EQ(tree.get<int>("tml.Vermila.RequestStatus.Status"),
              EndDevice::taskResultToStatusCode(Task::TASK_RESULT_ERROR));
}

// The encoded tree goes out as one path write whose bytes equal the fixture for volume 5 and name
// zz. A tree the descriptors cannot encode gives NOT_VALID_DATA and leaves the response empty. The
// overload without a response also succeeds.
TEST(NspEndDeviceTml, SetTmlDataWritesTheEncodedTree)
{
    TmlRig t;
    auto device = t.rig.device();
    std::string response;
    const std::string tml = "<tml><DeviceSettings><Volume>5</Volume><Name>zz</Name></DeviceSettings></tml>";
    ASSERT_EQ(device->setTmlData(tml, response), DEVICE_RESULT_OK);
    EXPECT_EQ(parse(response).get<int>("tml.Vermila.RequestStatus.Status"), 200);
    ASSERT_EQ(t.files().pathWrites().size(), 1u);
    EXPECT_EQ(t.files().pathWrites()[0], settingsData(5, "zz"));

    EXPECT_EQ(device->setTmlData("<tml><Other>1</Other></tml>", response), DEVICE_RESULT_NOT_VALID_DATA);
    EXPECT_TRUE(response.empty());
    EXPECT_EQ(device->setTmlData(tml), DEVICE_RESULT_OK);
}

// A packet data length of 12 with the chunk rule on makes the encode fail with DEVICE_RESULT_ERROR
// and status 400. No (18, 1) request is sent.
TEST(NspEndDeviceTml, AChunkLimitBelowThePacketOverheadIsAnErrorNotAWrap)
{
    Sim::NspSimConfig config;
    config.maxPacketDataLength = 12;
    TmlRig t(config);
    // Seeding the cache with good descriptors keeps the failure on the encode side.
    t.cache->blobs[{config.serial, "2.4.17"}] = settingsDescriptors();
    ChunkedDevice device(t.rig.host, false);
    std::string response;
    EXPECT_EQ(device.setTmlData("<tml><DeviceSettings><Volume>5</Volume></DeviceSettings></tml>", response),
              DEVICE_RESULT_ERROR);
    const auto tree = parse(response);
    EXPECT_EQ(tree.get<int>("tml.Vermila.RequestStatus.Status"), 400);
    EXPECT_EQ(tree.get<std::string>("tml.Vermila.RequestStatus.Message"),
              "Failed to encode to binary format");
    EXPECT_EQ(t.count(18, 1), 0u);
}
