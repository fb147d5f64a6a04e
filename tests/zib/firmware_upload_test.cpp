// The firmware upload against the NSP simulator's boot loader: the bytes it receives, the start
// attempts, a device lost between attempts, the file-system family and the final step.
#include "zib/FirmwareCommands.h"

#include "tests/zib/ZibTestUtil.h"

#include "Device/Kestiva/Mivor/MivorDevice.h"
#include "Device/NspEndDevice.h"
#include "tests/Device/NspDeviceRig.h"
#include "tests/sim/NspSimFaults.h"

#include <boost/property_tree/ptree.hpp>

#include <cstring>
#include <functional>

using namespace ZibTest;

namespace
{

class FamilyDevice : public NspEndDevice
{
  public:
    FamilyDevice(std::shared_ptr<Duraridev::NspHost> host, std::string family)
        : NspEndDevice(std::move(host), false), mFamily(std::move(family))
    {
    }
    // The upload chooses its path from this value. The tests use "Kestiva" for the boot-loader
    // steps, "Talvo" for the file-system steps and "Test" for a refused family.
    std::string getDeviceFamily() override { return mFamily; }

  private:
    std::string mFamily;
};

// A model of the Mivor line that names its own class.
class MivorVariant : public MivorDevice
{
  public:
    using MivorDevice::MivorDevice;
    // It is still a MivorDevice by type but reports another class name, so the finish decision
    // cannot rest on getClassName.
    std::string getClassName() override { return "MivorVariantDevice"; }
};

// A watch of another line that calls itself "MivorDevice".
class NamedLikeMivor : public FamilyDevice
{
  public:
    using FamilyDevice::FamilyDevice;
    // It carries the Mivor class name without deriving from MivorDevice, and the test expects it
    // to get no finish command.
    std::string getClassName() override { return "MivorDevice"; }
};

// Builds a header of headerSize bytes: the four-byte magic, then bytes equal to their own offset.
// The dataSize bytes from pattern follow it. headerSize must be at least 4 for the magic to fit.
// Example: ("TFI1", 32, 3000) gives 3032 bytes, with offsets 4 to 31 holding 4 to 31.
Bytes tfiImage(const char* magic, std::size_t headerSize, std::size_t dataSize)
{
    Bytes image(headerSize, 0);
    std::memcpy(image.data(), magic, 4);
    for (std::size_t i = 4; i < headerSize; ++i)
        image[i] = static_cast<std::uint8_t>(i);
    // The boot loader must receive exactly this payload as data, so the tests compare it against
    // the image minus its header.
    const Bytes data = pattern(dataSize, 11);
    image.insert(image.end(), data.begin(), data.end());
    return image;
}

class UploadTest : public FrontEndTest
{
  protected:
    // The rig owns the simulated host and boot loader, and device is built on rig->host, so
    // teardown drops the device before the rig.
    std::unique_ptr<DeviceTest::NspDeviceRig> rig;
    std::shared_ptr<EndDevice> device;
    // Counts calls of the retry-pause hook; four failed start attempts give four pauses.
    int pauses = 0;

    void SetUp() override
    {
        FrontEndTest::SetUp();
        // These flags and pFirmware are globals of the upload command, and clearing them keeps one
        // test's final step out of the next.
        firmwareNoReset = firmwareStartApp = false;
        pFirmware.reset();
        // The pause between start attempts only counts here, so retry tests run without waiting
        // and can assert the number of pauses.
        setFirmwareRetryPause([this] { ++pauses; });
    }
    void TearDown() override
    {
        // The hook captures this, so it is cleared before the fixture goes away.
        setFirmwareRetryPause(nullptr);
        // Devices are released first, then the fixture's device, then the rig whose host that
        // device was built on.
        releaseDevices();
        device.reset();
        rig.reset();
        FrontEndTest::TearDown();
    }
    // Builds a fresh simulator on each call, so each loop iteration starts with empty request logs
    // and file store. Without uploadOption the device lacks "firmware.upload", and the upload
    // refuses it before sending anything.
    void connect(const std::string& family, std::uint32_t maxPacket = 1024, bool uploadOption = true)
    {
        Sim::NspSimConfig config;
        // No data piece exceeds this limit, as PiecesFollowThePacketLimit checks with 256.
        config.maxPacketDataLength = maxPacket;
        rig = std::make_unique<DeviceTest::NspDeviceRig>(config);
        device = std::make_shared<FamilyDevice>(rig->host, family);
        if (uploadOption) {
            boost::property_tree::ptree options;
            options.put("firmware.upload", "1");
            device->setOptionBlock(options);
        }
        // The options are set before the device is made current, so upload_firmware sees them.
        makeCurrent(device);
    }
    void setImage(const std::string& type, Bytes image)
    {
        // upload_firmware reads type, data and size from these globals, and the size is kept equal
        // to the data length.
        firmwareType = type;
        tfiFirmwareData = std::move(image);
        tfiFirmwareSize = static_cast<std::uint32_t>(tfiFirmwareData.size());
    }
    int upload(std::string& out)
    {
        // Output is captured so tests can match the progress lines. The result is 0 on success and
        // -1 on refusal or failure.
        testing::internal::CaptureStdout();
        const int r = upload_firmware();
        out = testing::internal::GetCapturedStdout();
        return r;
    }
    Sim::NspSimDevice& sim() { return rig->sim.device(); }
    // Data sizes of the data commands, in order.
    std::vector<std::uint32_t> dataPieces()
    {
        std::vector<std::uint32_t> sizes;
        // Requests with the firmware id and SubId 1 are the data pieces, and their DataSize
        // sequence shows how the payload was split.
        for (const auto& r : sim().requests())
            if (r.header.Id == NSP_MSG_ID_FIRMWARE && r.header.SubId == 1)
                sizes.push_back(r.header.DataSize);
        return sizes;
    }
};

TEST_F(UploadTest, BootLoaderReceivesExactlyTheImage)
{
    struct Case {
        std::string type;
        const char* magic;
        std::size_t header;
    };
    for (const Case& c : {Case{"tfi", "TFI1", 32}, Case{"tfi2", "TFI2", 32}, Case{"tfi3", "TFI3", 40}}) {
        connect("Kestiva");
        const Bytes image = tfiImage(c.magic, c.header, 3000);
        setImage(c.type, image);
        std::string out;
        ASSERT_EQ(upload(out), 0) << c.type << out;
        const Sim::SimFirmwareUpload got = sim().files().firmware();
        const Bytes header(image.begin(), image.begin() + static_cast<long>(c.header));
        // The version-3 start carries the header alone; the others an NspData record before it.
        if (c.type == "tfi3") {
            EXPECT_EQ(got.start, header) << c.type;
        } else {
            // The first 8 bytes are the record ahead of the header, so only the rest is compared
            // with the header.
            ASSERT_EQ(got.start.size(), 8 + c.header) << c.type;
            EXPECT_EQ(Bytes(got.start.begin() + 8, got.start.end()), header) << c.type;
        }
        EXPECT_EQ(got.data, Bytes(image.begin() + static_cast<long>(c.header), image.end())) << c.type;
        EXPECT_FALSE(got.finished) << c.type; // only the Mivor line finishes
        // With a 1024-byte limit the Kestiva pieces stay at 512: 3000 bytes split into five pieces
        // of 512 (2560) and a last one of 440.
        EXPECT_EQ(dataPieces(), (std::vector<std::uint32_t>{512, 512, 512, 512, 512, 440})) << c.type;
        // SetUp cleared both final-step flags, so the upload ends in exactly one reset.
        EXPECT_EQ(sim().systemCommandCount(NSP_MSG_SUBID_RESET), 1u) << c.type;
        EXPECT_TRUE(contains(out, "Starting programming...Done.\nProgramming\n")) << out;
        EXPECT_TRUE(contains(out, "\nResetting device...Done.\n")) << out;
        // Torn down in TearDown's order so the next case gets a new rig.
        releaseDevices();
        device.reset();
        rig.reset();
    }
}

TEST_F(UploadTest, OnlyTheMivorLineIsSentTheFinishCommand)
{
    struct Case {
        const char* what;
        std::function<std::shared_ptr<EndDevice>(std::shared_ptr<Duraridev::NspHost>)> make;
        bool finished;
    };
    const Case cases[] = {
        {"MivorDevice", [](auto host) { return std::make_shared<MivorDevice>(host); }, true},
        {"derived from MivorDevice", [](auto host) { return std::make_shared<MivorVariant>(host); }, true},
        {"another class named MivorDevice",
         [](auto host) { return std::make_shared<NamedLikeMivor>(host, "Kestiva"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        connect("Kestiva");
        // Replaces the FamilyDevice that connect made, so the options and makeCurrent are repeated
        // for the new device.
        device = c.make(rig->host);
        // "firmware.upload" also keeps a Mivor from asking for its memory sizes.
        boost::property_tree::ptree options;
        options.put("firmware.upload", "1");
        device->setOptionBlock(options);
        makeCurrent(device);
        setImage("tfi", tfiImage("TFI1", 32, 600));
        std::string out;
        ASSERT_EQ(upload(out), 0) << out;
        // Finishing follows the type, not the class name: the derived variant finishes and the
        // look-alike does not.
        EXPECT_EQ(sim().files().firmware().finished, c.finished);
        EXPECT_EQ(contains(out, "Finishing upload .."), c.finished) << out;
        releaseDevices();
        device.reset();
        rig.reset();
    }
}

TEST_F(UploadTest, PiecesFollowThePacketLimit)
{
    connect("Kestiva", 256);
    setImage("tfi", tfiImage("TFI1", 32, 1000));
    std::string out;
    ASSERT_EQ(upload(out), 0) << out;
    // 1000 bytes at a 256-byte limit split into three pieces of 256 (768) and one of 232.
    EXPECT_EQ(dataPieces(), (std::vector<std::uint32_t>{256, 256, 256, 232}));
}

TEST_F(UploadTest, FinalStepVariants)
{
    struct Case {
        bool noreset, startapp;
        std::size_t resets, starts;
        const char* tail;
    };
    // With startapp set and noreset clear, a start-application command replaces the reset. With
    // noreset set, neither command is sent whatever startapp says, and the output ends on "
    // seconds)".
    for (const Case& c : {Case{false, true, 0, 1, "\nStarting application...Done.\n"},
                          Case{true, true, 0, 0, " seconds)\n"}, Case{true, false, 0, 0, " seconds)\n"}}) {
        connect("Kestiva");
        setImage("tfi", tfiImage("TFI1", 32, 100));
        firmwareNoReset = c.noreset;
        firmwareStartApp = c.startapp;
        std::string out;
        ASSERT_EQ(upload(out), 0) << out;
        EXPECT_EQ(sim().systemCommandCount(NSP_MSG_SUBID_RESET), c.resets);
        EXPECT_EQ(sim().systemCommandCount(NSP_MSG_SUBID_START_APP), c.starts);
        // Only the end of the output is compared, since that part names the final step.
        EXPECT_EQ(out.substr(out.size() - std::strlen(c.tail)), c.tail) << out;
        releaseDevices();
        device.reset();
        rig.reset();
    }
}

TEST_F(UploadTest, FourStartAttemptsThenGivingUp)
{
    connect("Kestiva");
    setImage("tfi", tfiImage("TFI1", 32, 100));
    // The scripted fault makes every start request fail, so the upload runs through all its
    // attempts.
    sim().setFaults(Sim::parseFaultScript("id=14 sub=0 error=failed times=0"));
    std::string out;
    EXPECT_EQ(upload(out), -1);
    // Four start requests and four pauses, and no data piece is sent because no start succeeded.
    EXPECT_EQ(sim().requestCount(NSP_MSG_ID_FIRMWARE, 0), 4u);
    EXPECT_EQ(pauses, 4);
    EXPECT_TRUE(contains(out, "Giving up.\n")) << out;
    EXPECT_FALSE(contains(out, "(Device lost)")) << out;
    EXPECT_EQ(sim().requestCount(NSP_MSG_ID_FIRMWARE, 1), 0u);
}

TEST_F(UploadTest, DeviceLostBetweenAttempts)
{
    connect("Kestiva");
    setImage("tfi", tfiImage("TFI1", 32, 100));
    sim().setFaults(Sim::parseFaultScript("id=14 sub=0 error=failed times=0"));
    // The pause drops the current device, so after the first failure the upload stops instead of
    // retrying and reports the device as lost.
    setFirmwareRetryPause([] { releaseDevices(); }); // as the lost callback would
    std::string out;
    EXPECT_EQ(upload(out), -1);
    EXPECT_EQ(sim().requestCount(NSP_MSG_ID_FIRMWARE, 0), 1u);
    EXPECT_TRUE(contains(out, "Giving up. (Device lost)\n")) << out;
}

TEST_F(UploadTest, RefusedDevicesAndImages)
{
    struct Case {
        std::string family, type;
        bool uploadOption;
        std::string message;
    };
    // Each case is refused before any request: an unknown family, a device without the upload
    // option, two types that are not TFI images, and a Talvo given version 2.
    const std::vector<Case> cases = {
        {"Test", "tfi", true, "Error: unsupported device family Test\n"},
        {"Kestiva", "tfi", false, "Error: Device does not support firmware uploading\n\n"},
        {"Kestiva", "bin", true, "Error: firmware type 'bin' cannot be uploaded"},
        {"Kestiva", "hex", true, "Error: firmware type 'hex' cannot be uploaded"},
        {"Talvo", "tfi2", true, "Use TFI3 for talvo.\n"},
    };
    for (const auto& c : cases) {
        connect(c.family, 1024, c.uploadOption);
        // Every case gets a TFI2 image, so each refusal rests on the family, the option or the
        // type string alone.
        setImage(c.type, tfiImage("TFI2", 32, 100));
        const auto before = sim().requests().size();
        std::string out;
        EXPECT_EQ(upload(out), -1) << c.message;
        EXPECT_TRUE(contains(out, c.message)) << out;
        EXPECT_EQ(sim().requests().size(), before) << c.message;
        EXPECT_EQ(sim().systemCommandCount(NSP_MSG_SUBID_RESET), 0u);
        releaseDevices();
        device.reset();
        rig.reset();
    }
}

TEST_F(UploadTest, FileSystemFamilyFinishesWithPacketSizedPieces)
{
    // The file-system family fills each piece to the 1000-byte limit: 2500 bytes split into 1000,
    // 1000 and 500.
    connect("Talvo", 1000);
    const Bytes image = tfiImage("TFI3", 40, 2500);
    setImage("tfi3", image);
    std::string out;
    ASSERT_EQ(upload(out), 0) << out;
    const auto got = sim().files().firmware();
    // Unlike the Kestiva case, the version-3 start here carries 8 bytes ahead of the 40-byte
    // header.
    EXPECT_EQ(got.start.size(), 8u + 40u);
    EXPECT_EQ(got.data, Bytes(image.begin() + 40, image.end()));
    EXPECT_TRUE(got.finished);
    EXPECT_EQ(dataPieces(), (std::vector<std::uint32_t>{1000, 1000, 500}));
    // This family is also sent the finish command.
    EXPECT_TRUE(contains(out, "Finishing upload ..Done. (")) << out;
}

} // namespace
