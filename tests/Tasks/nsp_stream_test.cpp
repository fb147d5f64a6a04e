// The settings, descriptor and data streams against a scripted device: the chunk packer's
// packets, the chunked reads' request and answer rules, and the refusals that keep a bad blob
// or a bad answer from going anywhere.
#include "NspBlob.h"
#include "TaskTestUtil.h"

#include "Common/ByteReader.h"
#include "Tasks/NspTaskStream.h"

#include <gtest/gtest.h>

#include <limits>

using namespace Task;
using namespace Task::NSP;
using namespace TaskTest;

namespace
{

struct WriteFields {
    std::uint32_t offset;
    std::uint8_t last;
    std::uint8_t first;
    Bytes header;
    Bytes data;
};

// Splits a write request's payload in the order of WriteFields: offset, last, first, then the
// 8-byte header. Whatever follows those 14 fixed bytes becomes the data, so a header-only packet
// yields empty data.
WriteFields fieldsOf(const NspPacket& p)
{
    Util::ByteReader r(p.payload());
    WriteFields f;
    f.offset = r.u32le();
    f.last = r.u8();
    f.first = r.u8();
    const auto h = r.bytes(8);
    f.header.assign(h.begin(), h.end());
    const auto d = r.bytes(r.remaining());
    f.data.assign(d.begin(), d.end());
    return f;
}

// A device that answers every chunked read from `blob`, `chunk` bytes per answer; the request's
// offset is the position asked for.
struct StreamDevice {
    Bytes blob;
    // Bytes served per answer. With the 6 answer bytes that come before the data, a full answer
    // holds 1018 + 6 = 1024 bytes.
    std::uint32_t chunk = 1018;
    std::vector<NspPacket> operator()(const NspPacket& r) const
    {
        // The request's first four bytes, read little-endian, are the position the task asks for.
        const std::uint32_t pos = Util::ByteReader(r.payload()).u32le();
        // The last answer carries only what remains. For example, a 1708-byte blob asked at 1018
        // gives n = 690.
        const std::uint32_t n = std::min<std::uint32_t>(chunk, static_cast<std::uint32_t>(blob.size()) - pos);
        Util::ByteWriter w;
        // Answer layout: the end offset reached, a 16-bit flag that is 1 only when that offset is
        // the blob's end, then the bytes themselves.
        w.u32le(pos + n).u16le(pos + n == blob.size() ? 1 : 0).bytes(blob.data() + pos, n);
        NspPacket a = answerTo(r, true, static_cast<std::uint32_t>(w.size()));
        // answerTo has already sized the data area to w.size(), so the written answer is copied
        // over it in place.
        std::copy(w.buffer().begin(), w.buffer().end(), a.data().begin());
        return {a};
    }
};

} // namespace

TEST(NspStreamChunks, ChunkSizeReadsOnlyWithinTheBlob)
{
    // The last case uses this. A length of 0xFFFFFFF9 plus its 6-byte header sums to exactly this
    // maximum.
    const std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
    // A first byte of 0xFF means a two-byte id follows. A length byte of 0xFF means a four-byte
    // little-endian length follows. The result is header plus length, e.g. 2 + 4 + 0x012C = 306.
    // The claimed length is not checked against the bytes present ("long id" returns 7 from 4
    // bytes), but a cut-off header or a sum that overflows gives 0.
    const struct {
        const char* what;
        Bytes bytes;
        std::uint32_t expected;
    } cases[] = {
        {"short id, short length", {0x05, 0x03, 1, 2, 3}, 5},
        {"long id", {0xFF, 0x34, 0x12, 0x03}, 7},
        {"long length", {0x05, 0xFF, 0x2C, 0x01, 0x00, 0x00}, 6 + 300},
        {"long id and length", {0xFF, 0x01, 0x01, 0xFF, 0x10, 0x00, 0x00, 0x00}, 8 + 16},
        {"one byte", {0x05}, 0},
        {"long id cut before its length", {0xFF, 0x01, 0x01}, 0},
        {"long length cut", {0x05, 0xFF, 0x01, 0x00}, 0},
        {"size that would wrap", {0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0},
        {"largest size that fits", {0x05, 0xFF, 0xF9, 0xFF, 0xFF, 0xFF}, max},
    };
    for (const auto& c : cases)
        EXPECT_EQ(getChunkSize(c.bytes.data(), static_cast<std::uint32_t>(c.bytes.size())), c.expected)
            << c.what;
    // A null buffer gives 0 even when a nonzero size is passed.
    EXPECT_EQ(getChunkSize(nullptr, 10), 0u);
}

TEST(NspStreamChunks, PackerTakesTheLongestRunOfWholeChunks)
{
    // Chunks are packed whole. In {500, 501} with room 1000 only the first fits, since 1001 would
    // pass the room. A room of 5000 is cut to 1010, so {1000, 20} stops after 1000 because 1020 >
    // 1010. `last` is set only when the packed run reaches the blob's end.
    const struct {
        const char* what;
        Bytes blob;
        std::uint32_t room;
        bool ok;
        std::uint32_t count;
        std::uint8_t last;
        std::uint32_t position; // after the call
    } cases[] = {
        {"header only", blobOf({}), 1010, true, 0, 1, 8},
        {"no header: packed from byte 0", blobOf({10, 20}, false), 1010, true, 30, 1, 0},
        {"second chunk passes the room by one", blobOf({500, 501}), 1000, true, 500, 0, 8},
        {"second chunk ends exactly at the room", blobOf({500, 500, 3}), 1000, true, 1000, 0, 8},
        {"final chunk fills the room", blobOf({500, 500}), 1000, true, 1000, 1, 8},
        {"room above the record is capped at 1010", blobOf({1000, 20}), 5000, true, 1000, 0, 8},
        {"chunk larger than the room", blobOf({1011}), 1010, false, 0, 0, 8},
        {"a device with no room", blobOf({2}), 0, false, 0, 0, 8},
    };
    for (const auto& c : cases) {
        NspStreamWriteRequest request;
        // The count starts at 99 so that a case expecting 0 shows the call overwrote it.
        std::uint32_t count = 99;
        std::uint32_t position = 0;
        EXPECT_EQ(nextNspPacket(request, count, position, c.room, static_cast<std::uint32_t>(c.blob.size()),
                                c.blob.data()),
                  c.ok)
            << c.what;
        // For a refused blob the outputs are not checked.
        if (!c.ok)
            continue;
        EXPECT_EQ(count, c.count) << c.what;
        EXPECT_EQ(request.last, c.last) << c.what;
        // The position ends at 8 when an 8-byte header was skipped and at 0 otherwise; the packed
        // count is not added to it.
        EXPECT_EQ(position, c.position) << c.what;
        // Only a blob at least 8 bytes long that opens with 'T' counts as having a header. The
        // request carries that header, or eight zero bytes when there is none.
        const bool tbem = c.blob.size() >= 8 && c.blob[0] == 'T';
        EXPECT_EQ(Bytes(request.header.begin(), request.header.end()),
                  tbem ? Bytes(c.blob.begin(), c.blob.begin() + 8) : Bytes(8, 0))
            << c.what;
    }
}

TEST(NspStreamChunks, ABlobWhoseLastChunkClaimsMoreThanItHoldsIsRefused)
{
    Bytes blob = blobOf({100});
    // Dropping the final byte leaves the only chunk one byte shorter than its own header claims,
    // so packing fails.
    blob.resize(blob.size() - 1);
    NspStreamWriteRequest request;
    std::uint32_t count = 0, position = 0;
    EXPECT_FALSE(
        nextNspPacket(request, count, position, 1010, static_cast<std::uint32_t>(blob.size()), blob.data()));
}

TEST(NspStreamWrite, SettingsSaveSendsOffsetsFirstAndLast)
{
    NspRig rig;
    rig.port->setScript([](const NspPacket& r) { return std::vector<NspPacket>{answerTo(r)}; });
    // With 1010 bytes of room, two 500-byte chunks share the first packet and the third goes
    // alone. The data sizes are 14 + 1000, then 14 + 500.
    const Bytes blob = blobOf({500, 500, 500});
    SettingsSave task(blob.data(), static_cast<std::uint32_t>(blob.size()), rig.device.get());
    ASSERT_EQ(task.runTask(), TASK_RESULT_OK);
    const auto reqs = rig.port->requests();
    ASSERT_EQ(reqs.size(), 2u);
    const WriteFields a = fieldsOf(reqs[0]);
    const WriteFields b = fieldsOf(reqs[1]);
    EXPECT_EQ(reqs[0].getId(), NSP_MSG_ID_SETTINGS);
    EXPECT_EQ(reqs[0].getSubId(), NSP_MSG_SUBID_SETTINGS_SAVE);
    EXPECT_TRUE(reqs[0].hasFlag(NSP_FLAG_REQUIRE_ACK));
    EXPECT_EQ(reqs[0].getDataSize(), 14u + 1000u);
    EXPECT_EQ(reqs[1].getDataSize(), 14u + 500u);
    EXPECT_EQ(a.offset, 0u);
    // The offset counts data bytes already sent, not counting the header, so the second packet
    // starts at 1000.
    EXPECT_EQ(b.offset, 1000u);
    EXPECT_EQ(a.first, 1);
    EXPECT_EQ(b.first, 0);
    EXPECT_EQ(a.last, 0);
    EXPECT_EQ(b.last, 1);
    EXPECT_EQ(a.header, Bytes(blob.begin(), blob.begin() + 8));
    // The header plus both data parts rebuild the blob exactly, so no chunk byte is lost or sent
    // twice.
    Bytes joined = a.header;
    joined.insert(joined.end(), a.data.begin(), a.data.end());
    joined.insert(joined.end(), b.data.begin(), b.data.end());
    EXPECT_EQ(joined, blob);
    EXPECT_EQ(SettingsSave::getDataOverheadSize(), 14u);
}

TEST(NspStreamWrite, PoisSaveKeepsOffsetZeroAndAHeaderOnlyBlobIsOnePacket)
{
    NspRig rig;
    rig.port->setScript([](const NspPacket& r) { return std::vector<NspPacket>{answerTo(r)}; });
    // Two 600-byte chunks would need 1200 bytes against 1010 of room, so each chunk goes in its
    // own packet. Unlike the settings save, every packet here keeps offset 0.
    const Bytes blob = blobOf({600, 600, 600});
    PoisSave pois(blob.data(), static_cast<std::uint32_t>(blob.size()), rig.device.get());
    ASSERT_EQ(pois.runTask(), TASK_RESULT_OK);
    auto reqs = rig.port->requests();
    ASSERT_EQ(reqs.size(), 3u);
    for (const NspPacket& r : reqs) {
        EXPECT_EQ(r.getId(), NSP_MSG_ID_APP_CUSTOM);
        EXPECT_EQ(r.getSubId(), 37);
        EXPECT_EQ(fieldsOf(r).offset, 0u);
    }

    NspRig rig2;
    rig2.port->setScript([](const NspPacket& r) { return std::vector<NspPacket>{answerTo(r)}; });
    const Bytes header = blobOf({});
    // A blob of just its 8-byte header still sends one packet, with no data, marked both first and
    // last.
    SettingsSave save(header.data(), 8, rig2.device.get());
    ASSERT_EQ(save.runTask(), TASK_RESULT_OK);
    reqs = rig2.port->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].getDataSize(), 14u);
    const WriteFields f = fieldsOf(reqs[0]);
    EXPECT_EQ(f.last, 1);
    EXPECT_EQ(f.first, 1);
    EXPECT_EQ(f.offset, 0u);
}

TEST(NspStreamWrite, AnOversizedChunkEndsTheWriteBeforeAnythingIsSent)
{
    NspRig rig;
    LogCapture log;
    rig.port->setScript([](const NspPacket& r) { return std::vector<NspPacket>{answerTo(r)}; });
    // The chunk is one byte over the 1010 limit. The check runs before the first send, so the port
    // sees no request at all.
    const Bytes blob = blobOf({1011});
    SettingsSave task(blob.data(), static_cast<std::uint32_t>(blob.size()), rig.device.get());
    EXPECT_EQ(task.runTask(), TASK_RESULT_ERROR);
    EXPECT_TRUE(rig.port->requests().empty());
    EXPECT_TRUE(
        log.contains("nextNspPacket: size of chunk bigger than packet max data length (1011 -- 1010)"));

    // A device whose packets hold no more than the write overhead leaves no room at all.
    NspRig tiny;
    // Ten bytes of packet data is less than the 14-byte write overhead.
    tiny.device->setMaxPacketDataLength(10);
    const Bytes small = blobOf({4});
    PoisSave pois(small.data(), static_cast<std::uint32_t>(small.size()), tiny.device.get());
    EXPECT_EQ(pois.runTask(), TASK_RESULT_ERROR);
    EXPECT_TRUE(tiny.port->requests().empty());
}

TEST(NspStreamRead, ChunksAreAssembledAndEachRequestEchoesTheLastOffset)
{
    const struct {
        NspMsgId id;
        std::uint8_t sub;
        // Each factory builds its read task on the rig's device; the three reads differ only in id
        // and sub-id.
        std::function<std::unique_ptr<StreamLoad>(TaskDevice*)> make;
    } cases[] = {
        {NSP_MSG_ID_SETTINGS, 0, [](TaskDevice* d) { return std::make_unique<SettingsLoad>(d); }},
        {NSP_MSG_ID_APP_CUSTOM, 36, [](TaskDevice* d) { return std::make_unique<PoisLoad>(d); }},
        {NSP_MSG_ID_APP_CUSTOM, 33, [](TaskDevice* d) { return std::make_unique<GetBinaryAreas>(d); }},
    };
    for (const auto& c : cases) {
        NspRig rig;
        // The blob is 8 + 700 + 700 + 300 = 1708 bytes, so the device answers with 1018 bytes and
        // then 690.
        StreamDevice dev{blobOf({700, 700, 300}), 1018};
        rig.port->setScript(dev);
        auto task = c.make(rig.device.get());
        ASSERT_EQ(task->runTask(), TASK_RESULT_OK);
        EXPECT_EQ(Bytes(task->getData(), task->getData() + task->getDataSize()), dev.blob);
        const auto reqs = rig.port->requests();
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[0].getId(), c.id);
        EXPECT_EQ(reqs[0].getSubId(), c.sub);
        EXPECT_EQ(reqs[0].getDataSize(), 4u);
        EXPECT_EQ(Util::ByteReader(reqs[0].payload()).u32le(), 0u);
        // The second request asks at 1018, the end offset reported by the first answer.
        EXPECT_EQ(Util::ByteReader(reqs[1].payload()).u32le(), 1018u);
        // A request that follows a good answer is a fresh packet with its own number.
        EXPECT_NE(reqs[0].header().PacketNumber, reqs[1].header().PacketNumber);
    }
}

TEST(NspStreamRead, AZeroSizeAnswerIsIgnoredAndTheSameRequestRepeats)
{
    NspRig rig;
    LogCapture log;
    StreamDevice dev{blobOf({20}), 1018};
    int calls = 0;
    rig.port->setScript([&](const NspPacket& r) {
        // The first request gets a zero-size answer. A short time-out then lets the task repeat
        // quickly, and the normal time-out is restored for the real answer.
        if (++calls == 1) {
            rig.setTimeoutMs(100); // the silence after the ignored answer
            return std::vector<NspPacket>{answerTo(r, true, 0)};
        }
        rig.setTimeoutMs(5000);
        return dev(r);
    });
    SettingsLoad task(rig.device.get());
    ASSERT_EQ(task.runTask(), TASK_RESULT_OK);
    const auto reqs = rig.port->requests();
    ASSERT_EQ(reqs.size(), 2u);
    // The equal numbers show that the second request repeats the first after the time-out rather
    // than starting a new request.
    EXPECT_EQ(reqs[0].header().PacketNumber, reqs[1].header().PacketNumber);
    EXPECT_EQ(task.getDataSize(), dev.blob.size());
    EXPECT_TRUE(log.contains("NspTask: received packet (0x"));
    EXPECT_TRUE(log.contains("size is zero, ignoring"));
}

TEST(NspStreamRead, DescriptorLoadIgnoresBadSizesAndASecondRunAppends)
{
    NspRig rig;
    LogCapture log;
    StreamDevice dev{blobOf({30}), 1018};
    int calls = 0;
    rig.port->setScript([&](const NspPacket& r) {
        if (++calls == 1) {
            rig.setTimeoutMs(100);
            // Five bytes is shorter than the 6-byte end offset and flag, so the answer is logged
            // as invalid and ignored.
            return std::vector<NspPacket>{answerTo(r, true, 5)};
        }
        rig.setTimeoutMs(5000);
        return dev(r);
    });
    DescriptorLoad task(rig.device.get());
    ASSERT_EQ(task.runTask(), TASK_RESULT_OK);
    EXPECT_TRUE(log.contains("NSP::DescriptorLoad: received invalid packet"));
    EXPECT_TRUE(log.contains("size (5), ignoring"));
    auto reqs = rig.port->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].getId(), NSP_MSG_ID_SETTINGS);
    EXPECT_EQ(reqs[0].getSubId(), 4);
    EXPECT_EQ(reqs[0].header().PacketNumber, reqs[1].header().PacketNumber);
    EXPECT_EQ(task.getDataSize(), dev.blob.size());
    // The descriptor read keeps what an earlier run assembled.
    rig.port->setScript([&](const NspPacket& r) {
        StreamDevice whole{dev.blob, 1018};
        NspPacket request = r;
        std::fill_n(request.data().begin(), 4, 0);
        return whole(request);
    });
    ASSERT_EQ(task.runTask(), TASK_RESULT_OK);
    EXPECT_EQ(task.getDataSize(), 2 * dev.blob.size());
}

TEST(NspStreamRead, AmountAndSettingsFileCommands)
{
    NspRig rig;
    std::uint16_t amount = 0;
    rig.port->setScript([&](const NspPacket& r) {
        // The default answer has 2 data bytes holding the amount little-endian, e.g. 0x1234 is
        // sent as 0x34, 0x12.
        NspPacket a = answerTo(r, true, 2);
        a.data()[0] = static_cast<std::uint8_t>(amount);
        a.data()[1] = static_cast<std::uint8_t>(amount >> 8);
        // Sub-id 3 is the settings request that SettingsRead sends here.
        if (r.getId() == NSP_MSG_ID_SETTINGS && r.getSubId() == 3) {
            // A name field without its NUL, followed by more bytes.
            a = answerTo(r, false, NSP_MAX_DATA_SIZE);
            // From byte 4 to the end every byte is 'A', so no NUL ends the name.
            std::fill(a.data().begin() + 4, a.data().end(), 'A');
        }
        return std::vector<NspPacket>{a};
    });
    GetWaypointAmount none(rig.device.get());
    ASSERT_EQ(none.runTask(), TASK_RESULT_OK);
    EXPECT_EQ(none.getAmount(), 0);
    amount = 0x1234;
    GetWaypointAmount some(rig.device.get());
    ASSERT_EQ(some.runTask(), TASK_RESULT_OK);
    EXPECT_EQ(some.getAmount(), 0x1234);

    SettingsRead read(rig.device.get());
    ASSERT_EQ(read.runTask(), TASK_RESULT_OK);
    // The name read stops at 256 characters when no NUL turns up.
    EXPECT_EQ(read.getFileName(), std::string(256, 'A'));

    SettingsWrite write("cfg/settings.tbm", rig.device.get());
    ASSERT_EQ(write.runTask(), TASK_RESULT_OK);
    const NspPacket sent = rig.port->requests().back();
    EXPECT_EQ(sent.getSubId(), NSP_MSG_SUBID_SETTINGS_LOAD_FROM_FILE);
    // The 16 name characters plus 4 leading zero bytes and the closing NUL make 21.
    ASSERT_EQ(sent.getDataSize(), 16u + 5u);
    EXPECT_EQ(Bytes(sent.data().begin(), sent.data().begin() + 4), Bytes(4, 0));
    // Read as a C string, the name ends at its NUL.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sent.data().data()) + 4), "cfg/settings.tbm");

    const std::size_t before = rig.port->requests().size();
    // A 256-character name is refused before sending, so the request count stays the same.
    SettingsWrite tooLong(std::string(256, 'n'), rig.device.get());
    EXPECT_EQ(tooLong.runTask(), TASK_RESULT_ERROR);
    EXPECT_EQ(rig.port->requests().size(), before);
}
