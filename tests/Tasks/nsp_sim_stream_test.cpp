// Streams, paths, firmware upload and the display commands end to end against the simulator:
// what the simulated device assembled or shows equals what was sent or read.
#include "NspBlob.h"
#include "SimTaskRig.h"

#include "Common/ByteReader.h"
#include "Tasks/NspTaskDisplay.h"
#include "Tasks/NspTaskFile.h"
#include "Tasks/NspTaskFirmware.h"
#include "Tasks/NspTaskPath.h"
#include "Tasks/NspTaskStream.h"

#include <gtest/gtest.h>

#include <set>

using namespace Task;
using namespace Task::NSP;
using namespace TaskTest;

TEST(NspSimStreams, SettingsDescriptorsAndDataStreamsRoundTrip)
{
    SimTaskRig rig;
    // The simulator's stream chunk is set to 700, so blobs of several chunks take more than one
    // answer to read.
    rig.files().setStreamChunk(700);
    const Bytes settings = blobOf({300, 900, 50, 1000});
    const Bytes pois = blobOf({1000, 1000, 12});
    rig.files().setStream(Sim::SimStream::Settings, settings);
    rig.files().setStream(Sim::SimStream::SettingsDescriptor, blobOf({400, 400}));
    rig.files().setStream(Sim::SimStream::PathDescriptor, blobOf({90}));
    rig.files().setStream(Sim::SimStream::BinaryAreas, blobOf({20}));
    rig.files().setWaypointAmount(3);

    SettingsLoad load(rig.device.get());
    ASSERT_EQ(load.runTask(), TASK_RESULT_OK);
    EXPECT_EQ(Bytes(load.getData(), load.getData() + load.getDataSize()), settings);
    DescriptorLoad descriptors(rig.device.get());
    ASSERT_EQ(descriptors.runTask(), TASK_RESULT_OK);
    EXPECT_EQ(Bytes(descriptors.getData(), descriptors.getData() + descriptors.getDataSize()),
              blobOf({400, 400}));
    PathDescriptorGet path(rig.device.get());
    ASSERT_EQ(path.runTask(), TASK_RESULT_OK);
    EXPECT_EQ(Bytes(path.getData(), path.getData() + path.getDataSize()), blobOf({90}));
    GetBinaryAreas areas(rig.device.get());
    ASSERT_EQ(areas.runTask(), TASK_RESULT_OK);
    // Only the size of the binary areas is compared, not their bytes.
    EXPECT_EQ(areas.getDataSize(), blobOf({20}).size());
    GetWaypointAmount amount(rig.device.get());
    ASSERT_EQ(amount.runTask(), TASK_RESULT_OK);
    EXPECT_EQ(amount.getAmount(), 3);

    // Written back in packets of whole chunks and reassembled by the device.
    SettingsSave save(pois.data(), static_cast<std::uint32_t>(pois.size()), rig.device.get());
    ASSERT_EQ(save.runTask(), TASK_RESULT_OK);
    // The save replaces the settings stream, which now holds the POI blob rather than the settings
    // read above.
    EXPECT_EQ(rig.files().stream(Sim::SimStream::Settings), pois);
    // The settings blob goes into the POI stream, so the POI load below must return it.
    PoisSave savePois(settings.data(), static_cast<std::uint32_t>(settings.size()), rig.device.get());
    ASSERT_EQ(savePois.runTask(), TASK_RESULT_OK);
    PoisLoad loadPois(rig.device.get());
    ASSERT_EQ(loadPois.runTask(), TASK_RESULT_OK);
    EXPECT_EQ(Bytes(loadPois.getData(), loadPois.getData() + loadPois.getDataSize()), settings);

    // Save to a file on the device, then load the settings back from it.
    SettingsRead toFile(rig.device.get());
    ASSERT_EQ(toFile.runTask(), TASK_RESULT_OK);
    // At this point the settings stream holds the POI blob, and that is what the file keeps.
    EXPECT_EQ(toFile.getFileName(), "settings.tbm");
    // Overwriting the stream with a small blob makes the restore from the file observable.
    rig.files().setStream(Sim::SimStream::Settings, blobOf({5}));
    SettingsWrite fromFile(toFile.getFileName(), rig.device.get());
    ASSERT_EQ(fromFile.runTask(), TASK_RESULT_OK);
    EXPECT_EQ(rig.files().stream(Sim::SimStream::Settings), pois);
}

TEST(NspSimStreams, ADeviceWithoutAPathDescriptorSaysSo)
{
    SimTaskRig rig;
    PathDescriptorGet path(rig.device.get());
    // This simulator has no path descriptor stream set, and the task must report that as
    // unsupported rather than as a plain error.
    EXPECT_EQ(path.runTask(), TASK_RESULT_NOT_SUPPORTED);
}

TEST(NspSimStreams, AStreamSurvivesDroppedAnswersAndAcknowledgements)
{
    SimTaskRig rig(1000);
    const Bytes settings = blobOf({1000, 1000, 1000});
    rig.files().setStream(Sim::SimStream::Settings, settings);
    // The first two answers to id 17 sub 0 and the first to sub 1 are dropped, so both the load
    // and the save must resend to finish.
    rig.sim.device().setFaults(Sim::parseFaultScript("id=17 sub=0 n=2 drop; id=17 sub=1 n=1 drop"));
    SettingsLoad load(rig.device.get());
    ASSERT_EQ(load.runTask(), TASK_RESULT_OK);
    EXPECT_EQ(Bytes(load.getData(), load.getData() + load.getDataSize()), settings);
    SettingsSave save(settings.data(), static_cast<std::uint32_t>(settings.size()), rig.device.get());
    ASSERT_EQ(save.runTask(), TASK_RESULT_OK);
    EXPECT_EQ(rig.files().stream(Sim::SimStream::Settings), settings);
    // The repeated first packet carries first = 1 and is taken once.
    const auto packets = rig.files().writePackets();
    ASSERT_GE(packets.size(), 3u);
    // Despite the resend, the recorded packets start with one first = 1 followed by first = 0.
    EXPECT_EQ(packets[0].first, 1);
    EXPECT_EQ(packets[1].first, 0);
}

TEST(NspSimPaths, PathReadAndWriteCarryTheirAcknowledgementFlags)
{
    SimTaskRig rig;
    const Bytes query = blobOf({12});
    const Bytes answer = blobOf({1000, 1000, 300});
    // The simulator answers this exact query with an answer too large for one packet.
    rig.files().setPathAnswer(query, answer);
    PathGet get(query.data(), static_cast<std::uint32_t>(query.size()), rig.device.get());
    ASSERT_EQ(get.runTask(), TASK_RESULT_OK);
    EXPECT_EQ(Bytes(get.getData(), get.getData() + get.getDataSize()), answer);

    const Bytes tree = blobOf({600, 600, 600, 10});
    PathSet set(tree.data(), static_cast<std::uint32_t>(tree.size()), rig.device.get());
    ASSERT_EQ(set.runTask(), TASK_RESULT_OK);
    // The four chunks span several packets but reach the device as one path write equal to the
    // blob.
    ASSERT_EQ(rig.files().pathWrites().size(), 1u);
    EXPECT_EQ(rig.files().pathWrites()[0], tree);

    // Every path request asked for an acknowledgement.
    for (const Sim::SimRequest& r : rig.sim.device().requests())
        if (r.header.Id == 18) {
            EXPECT_TRUE(r.header.hasFlag(NSP_FLAG_REQUIRE_ACK));
            EXPECT_FALSE(r.header.hasFlag(NSP_FLAG_ACK));
        }

    // A path the simulator has no answer for ends in an error.
    PathGet unknown(std::string("<none/>"), rig.device.get());
    EXPECT_EQ(unknown.runTask(), TASK_RESULT_ERROR);
}

TEST(NspSimFirmware, TheUploadReassembledOnTheDeviceEqualsTheImage)
{
    SimTaskRig rig;
    // 32 header bytes then 3000 data bytes, each byte computed from its index so that misplaced
    // bytes show up.
    Bytes image(32 + 3000);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(i * 13 + 5);
    FirmwareUploadStart start(image.data(), 32, rig.device.get());
    ASSERT_EQ(start.runTask(), TASK_RESULT_OK);
    // 3000 bytes go out in 512-byte blocks: five full blocks and a final one of 440.
    for (std::size_t at = 32; at < image.size(); at += 512) {
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(512, image.size() - at));
        FirmwareUploadData block(image.data() + at, n, rig.device.get());
        ASSERT_EQ(block.runTask(), TASK_RESULT_OK);
    }
    FirmwareMessage hello("", rig.device.get());
    ASSERT_EQ(hello.runTask(), TASK_RESULT_OK);
    FirmwareUploadFinished done(rig.device.get());
    ASSERT_EQ(done.runTask(), TASK_RESULT_OK);

    const Sim::SimFirmwareUpload fw = rig.files().firmware();
    // NspData: the offset word goes out zeroed, then the length 32 and the block.
    ASSERT_EQ(fw.start.size(), 40u);
    EXPECT_EQ(Bytes(fw.start.begin(), fw.start.begin() + 8), (Bytes{0, 0, 0, 0, 32, 0, 0, 0}));
    // Stripping the 8 leading bytes from the start and appending the data blocks gives back the
    // whole image.
    Bytes reassembled(fw.start.begin() + 8, fw.start.end());
    reassembled.insert(reassembled.end(), fw.data.begin(), fw.data.end());
    EXPECT_EQ(reassembled, image);
    EXPECT_TRUE(fw.finished);
    ASSERT_EQ(fw.messages.size(), 1u);
    // The empty message still arrives as one recorded message.
    EXPECT_EQ(fw.messages[0], "");

    // The V3 start's 40 bytes reach the device unchanged, with no offset and length prefix.
    FirmwareV3UploadStart v3(image.data(), 40, rig.device.get());
    ASSERT_EQ(v3.runTask(), TASK_RESULT_OK);
    EXPECT_EQ(rig.files().firmware().start, Bytes(image.begin(), image.begin() + 40));
}

TEST(NspSimFirmware, BlocksThatDoNotFitAPacketAreRefusedUnsent)
{
    SimTaskRig rig;
    // Each refused case comes to 1045 payload bytes: the 1037-byte start plus its 8 prefix bytes,
    // the 1045-byte block, and the 1044-character message plus its terminating byte. A 1044-byte
    // block is accepted.
    const Bytes big(1045, 1);
    FirmwareUploadStart start(big.data(), 1037, rig.device.get());
    EXPECT_EQ(start.runTask(), TASK_RESULT_ERROR);
    FirmwareUploadData data(big.data(), 1045, rig.device.get());
    EXPECT_EQ(data.runTask(), TASK_RESULT_ERROR);
    FirmwareMessage text(std::string(1044, 'x'), rig.device.get());
    EXPECT_EQ(text.runTask(), TASK_RESULT_ERROR);
    // None of the refused tasks sent an id 14 request.
    EXPECT_EQ(rig.sim.device().requestCount(14), 0u);
    FirmwareUploadData fits(big.data(), 1044, rig.device.get());
    EXPECT_EQ(fits.runTask(), TASK_RESULT_OK);
}

TEST(NspFirmwareTimeouts, ADataBlockWaitsTwoMinutesWithoutTheSetting)
{
    NspRig rig;
    // With no timeout provider, a data block waits 120000 ms and a message waits 5000 ms; setting
    // a provider then replaces the data block's wait with its value.
    Task::setDefaultTimeoutProvider(nullptr);
    const Bytes block(16, 1);
    FirmwareUploadData data(block.data(), 16, rig.device.get());
    NspPacket p;
    data.preparePacket(p);
    EXPECT_EQ(data.getTimeout(), 120000u);
    FirmwareMessage text("hi", rig.device.get());
    text.preparePacket(p);
    EXPECT_EQ(text.getTimeout(), 5000u);
    // "hi" goes out as 3 bytes: the two characters and a terminating byte.
    EXPECT_EQ(p.getDataSize(), 3u);
    Task::setDefaultTimeoutProvider([] { return std::optional<std::uint32_t>(777); });
    data.preparePacket(p);
    EXPECT_EQ(data.getTimeout(), 777u);
}

TEST(NspSimDisplay, RowsWrapAt256AndTheScreenshotEqualsTheFramebuffer)
{
    SimTaskRig rig;
    CaptureDisplay capture(rig.device.get());
    ASSERT_EQ(capture.runTask(), TASK_RESULT_OK);
    EXPECT_TRUE(rig.sim.device().isDisplayCaptured());

    const int width = 20, height = 10;
    Bytes image(width * height);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(i * 7 + 1);
    // The image is written at x 3 and y 250 with 10 rows; row numbers are 8-bit, so they run from
    // 250 to 255 and wrap to 0 through 3.
    WriteDisplay write(image.data(), 3, 250, width, height, rig.device.get());
    ASSERT_EQ(write.runTask(), TASK_RESULT_OK);
    // Rows 250..255, then 0..3; every byte of a row arrived, its last one too.
    for (int row = 0; row < height; ++row) {
        // The uint8_t cast wraps the row index the same way the device does.
        const auto line = rig.sim.device().displayRow(static_cast<std::uint8_t>(250 + row));
        EXPECT_EQ(Bytes(line.begin() + 3, line.begin() + 3 + width),
                  Bytes(image.begin() + row * width, image.begin() + (row + 1) * width))
            << row;
    }
    std::set<std::uint16_t> numbers;
    for (const Sim::SimRequest& r : rig.sim.device().requests())
        if (r.header.Id == 10 && r.header.SubId == 2) {
            // There is one packet per row, each carrying 4 bytes beside the row's pixels and each
            // with its own packet number.
            EXPECT_EQ(r.header.DataSize, width + 4u);
            numbers.insert(r.header.PacketNumber);
        }
    EXPECT_EQ(numbers.size(), static_cast<std::size_t>(height));

    // The screenshot of the wrapped rows reads them back, 2 bytes per pixel.
    Screenshot top(rig.device.get(), 3, 250, width, 6);
    ASSERT_EQ(top.runTask(), TASK_RESULT_OK);
    Screenshot bottom(rig.device.get(), 3, 0, width, 4);
    ASSERT_EQ(bottom.runTask(), TASK_RESULT_OK);
    // Joining the 6 rows from 250 with the 4 rows from 0 restores the image's row order.
    Bytes pixels = top.getImage();
    pixels.insert(pixels.end(), bottom.getImage().begin(), bottom.getImage().end());
    ASSERT_EQ(pixels.size(), image.size() * 2);
    for (std::size_t i = 0; i < image.size(); ++i) {
        // Each written byte reads back as the low byte of a 2-byte pixel whose high byte is 0.
        EXPECT_EQ(pixels[2 * i], image[i]) << i;
        EXPECT_EQ(pixels[2 * i + 1], 0) << i;
    }

    // A whole-width screenshot equals the framebuffer.
    std::vector<std::uint16_t> fb(256 * 256);
    for (std::size_t i = 0; i < fb.size(); ++i)
        fb[i] = static_cast<std::uint16_t>(i * 2654435761u >> 7);
    rig.files().setFramebuffer(fb);
    Screenshot whole(rig.device.get(), 0, 100, 256, 3);
    ASSERT_EQ(whole.runTask(), TASK_RESULT_OK);
    Util::ByteReader r(whole.getImage());
    // Pixels come back little-endian, from row 100 onward in framebuffer order.
    for (std::size_t i = 0; i < 256 * 3; ++i)
        ASSERT_EQ(r.u16le(), fb[100 * 256 + i]) << i;

    ReverseDisplay reverse(rig.device.get());
    ASSERT_EQ(reverse.runTask(), TASK_RESULT_OK);
    EXPECT_TRUE(rig.sim.device().isDisplayReversed());
    ReleaseDisplay release(rig.device.get());
    ASSERT_EQ(release.runTask(), TASK_RESULT_OK);
    EXPECT_FALSE(rig.sim.device().isDisplayCaptured());
}

TEST(NspSimDisplay, BuffersLockFormatAndScreenshotToFile)
{
    SimTaskRig rig;
    LockScreen lock(rig.device.get());
    ASSERT_EQ(lock.runTask(), TASK_RESULT_OK);
    EXPECT_TRUE(rig.files().isScreenLocked());
    // Each of the 16 buffers gets 128 bytes offset by its index, so a buffer stored in the wrong
    // slot would not match.
    for (unsigned char index = 0; index < 16; ++index) {
        Bytes buffer(128);
        for (std::size_t i = 0; i < buffer.size(); ++i)
            buffer[i] = static_cast<std::uint8_t>(index + i);
        WriteBuffer write(index, buffer.data(), rig.device.get());
        ASSERT_EQ(write.runTask(), TASK_RESULT_OK);
        EXPECT_EQ(rig.files().displayBuffers()[index], buffer) << int(index);
    }
    ScreenFormat format(rig.device.get());
    ASSERT_EQ(format.runTask(), TASK_RESULT_OK);
    EXPECT_EQ(format.getFormat0(), 256u);
    EXPECT_EQ(format.getFormat1(), 256u);
    EXPECT_EQ(format.getFormat2(), 16);

    std::vector<std::uint16_t> fb(256 * 256, 0xBEEF);
    rig.files().setFramebuffer(fb);
    ScreenshotToFile shot(rig.device.get());
    // The file name stays null until the task has run.
    EXPECT_EQ(shot.getFilename(), nullptr);
    ASSERT_EQ(shot.runTask(), TASK_RESULT_OK);
    ASSERT_NE(shot.getFilename(), nullptr);
    EXPECT_EQ(std::string(shot.getFilename()), "screenshots/shot1.raw");
    // The reported file loads from the device.
    FileOpen open(shot.getFilename(), false, rig.device.get());
    ASSERT_EQ(open.runTask(), TASK_RESULT_OK);
    FileRead read(256 * 256 * 2, rig.device.get());
    ASSERT_EQ(read.runTask(), TASK_RESULT_OK);
    Bytes raw(256 * 256 * 2);
    read.getData(raw.data(), static_cast<std::uint32_t>(raw.size()));
    // 0xBEEF is stored little-endian, low byte first.
    EXPECT_EQ(raw[0], 0xEF);
    EXPECT_EQ(raw[1], 0xBE);
    FileClose close(rig.device.get());
    EXPECT_EQ(close.runTask(), TASK_RESULT_OK);
}

TEST(NspDisplayScripted, RepeatsKeepTheirNumberAndOversizedImagesAreRefused)
{
    NspRig rig;
    int calls = 0;
    rig.port->setScript([&](const NspPacket& r) {
        // The first request gets no answer within 100 ms, so it is sent again under the same
        // packet number.
        if (++calls == 1) {
            rig.setTimeoutMs(100);
            return std::vector<NspPacket>{};
        }
        rig.setTimeoutMs(5000);
        // For the buffer write, the resend gets an answer with another sub-id, which does not end
        // the wait; after another short timeout the third send is answered.
        if (r.getSubId() == kSubIdWriteBuffer && calls == 2) {
            // An answer with another sub-id keeps the buffer write waiting.
            NspPacket other = answerTo(r);
            other.setSubId(NSP_MSG_SUBID_DISPLAY_SET);
            rig.setTimeoutMs(100);
            return std::vector<NspPacket>{other};
        }
        return std::vector<NspPacket>{answerTo(r)};
    });
    const Bytes image(4 * 2, 9);
    // A 4-pixel-wide image with 2 rows takes one packet per row; with the first row resent, that
    // makes three requests.
    WriteDisplay write(image.data(), 0, 0, 4, 2, rig.device.get());
    ASSERT_EQ(write.runTask(), TASK_RESULT_OK);
    auto reqs = rig.port->requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].header().PacketNumber, reqs[1].header().PacketNumber);
    EXPECT_NE(reqs[1].header().PacketNumber, reqs[2].header().PacketNumber);

    // Resetting the count replays the unanswered first call for the buffer write.
    calls = 0;
    const Bytes buffer(128, 3);
    WriteBuffer wb(5, buffer.data(), rig.device.get());
    ASSERT_EQ(wb.runTask(), TASK_RESULT_OK);
    reqs = rig.port->requests();
    ASSERT_EQ(reqs.size(), 6u);
    for (std::size_t i = 3; i < 6; ++i) {
        EXPECT_EQ(reqs[i].header().PacketNumber, reqs[3].header().PacketNumber);
        // All three buffer sends share one packet number and carry 132 bytes: the 128-byte buffer
        // plus 4.
        EXPECT_EQ(reqs[i].getDataSize(), 132u);
    }

    // A 256-pixel row and a 523-pixel-wide screenshot are refused before sending, so the request
    // count stays at 6.
    const Bytes wide(256, 1);
    WriteDisplay tooWide(wide.data(), 0, 0, 256, 1, rig.device.get());
    EXPECT_EQ(tooWide.runTask(), TASK_RESULT_ERROR);
    Screenshot tooWideShot(rig.device.get(), 0, 0, 523, 1);
    EXPECT_EQ(tooWideShot.runTask(), TASK_RESULT_ERROR);
    EXPECT_EQ(rig.port->requests().size(), 6u);
}
