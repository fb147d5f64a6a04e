// The path commands against a scripted device: the read's path limit and answer bounds, the
// write's packing and offsets, and the request answer's header flags and packet numbers.
#include "NspBlob.h"
#include "TaskTestUtil.h"

#include "Common/ByteReader.h"
#include "Tasks/NspTaskPath.h"

#include <gtest/gtest.h>

using namespace Task;
using namespace Task::NSP;
using namespace TaskTest;

namespace
{

// Fields of one path packet's payload as these tests read them: the little-endian 32-bit offset,
// the 16-bit last marker, and every byte after those six.
struct PathFields {
    std::uint32_t offset;
    std::uint16_t last;
    Bytes rest;
};

// Reads the payload front to back, so it expects at least six bytes; whatever follows the last
// field lands in rest, which may be empty.
PathFields pathFields(const NspPacket& p)
{
    Util::ByteReader r(p.payload());
    PathFields f;
    f.offset = r.u32le();
    f.last = r.u16le();
    const auto d = r.bytes(r.remaining());
    f.rest.assign(d.begin(), d.end());
    return f;
}

} // namespace

TEST(NspPath, ReadSendsThePathAndRefusesOneAbove1016Bytes)
{
    NspRig rig;
    const Bytes answer = blobOf({40});
    // The scripted answer is six bytes, offset 7 and last 1, followed by the whole answer blob, so
    // a single answer completes the read.
    rig.port->setScript([&](const NspPacket& r) {
        Util::ByteWriter w;
        w.u32le(7).u16le(1).bytes(answer);
        NspPacket a = answerTo(r, true, static_cast<std::uint32_t>(w.size()));
        std::copy(w.buffer().begin(), w.buffer().end(), a.data().begin());
        return std::vector<NspPacket>{a};
    });
    // 1016 is the largest path that fits: the 1024-byte payload checked below is 4 bytes of
    // offset, 2 of last, 2 of length and then the path itself.
    const Bytes path(1016, 0x42);
    PathGet get(path.data(), 1016, rig.device.get());
    ASSERT_EQ(get.runTask(), TASK_RESULT_OK);
    EXPECT_EQ(Bytes(get.getData(), get.getData() + get.getDataSize()), answer);
    auto reqs = rig.port->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].getId(), 18);
    EXPECT_EQ(reqs[0].getSubId(), 0);
    EXPECT_TRUE(reqs[0].hasFlag(NSP_FLAG_REQUIRE_ACK));
    ASSERT_EQ(reqs[0].getDataSize(), 1024u);
    Util::ByteReader r(reqs[0].payload());
    // The read starts at offset 0 with last set to 1, then gives the path length before the path
    // bytes.
    EXPECT_EQ(r.u32le(), 0u);
    EXPECT_EQ(r.u16le(), 1);
    EXPECT_EQ(r.u16le(), 1016);
    EXPECT_EQ(Bytes(r.bytes(1016).begin(), r.data().end()), path);

    // One byte over the limit is refused before anything is written, which the request count
    // staying at 1 confirms.
    const Bytes tooLong(1017, 0x42);
    PathGet refused(tooLong.data(), 1017, rig.device.get());
    EXPECT_EQ(refused.runTask(), TASK_RESULT_ERROR);
    EXPECT_EQ(rig.port->requests().size(), 1u);
}

TEST(NspPath, AnAnswerAbove1024BytesContributes1018AndTheNextRequestEchoesItsOffset)
{
    NspRig rig;
    int calls = 0;
    // Every answer fills the maximum data size with offset 0xABCD; only the second sets last, so
    // the task must send exactly one follow-up request.
    rig.port->setScript([&](const NspPacket& r) {
        NspPacket a = answerTo(r, true, NSP_MAX_DATA_SIZE);
        Util::ByteWriter w;
        w.u32le(0xABCD).u16le(++calls == 2 ? 1 : 0);
        std::copy(w.buffer().begin(), w.buffer().end(), a.data().begin());
        // Bytes after the six field bytes hold their own index, so the copied data starts with 6
        // and its 1018th byte is 1023.
        for (std::size_t i = 6; i < NSP_MAX_DATA_SIZE; ++i)
            a.data()[i] = static_cast<std::uint8_t>(i);
        return std::vector<NspPacket>{a};
    });
    PathGet get(std::string("<q/>"), rig.device.get());
    ASSERT_EQ(get.runTask(), TASK_RESULT_OK);
    // Each full answer adds its size minus the six field bytes, 1024 - 6 = 1018, so two answers
    // give 2036 bytes.
    ASSERT_EQ(get.getDataSize(), 2u * 1018u);
    EXPECT_EQ(get.getData()[0], 6);
    EXPECT_EQ(get.getData()[1017], static_cast<std::uint8_t>(1023));
    const auto reqs = rig.port->requests();
    ASSERT_EQ(reqs.size(), 2u);
    // The follow-up echoes the answer's offset; its 12 bytes are the 8 field bytes plus the 4-byte
    // path "<q/>".
    EXPECT_EQ(Util::ByteReader(reqs[1].payload()).u32le(), 0xABCDu);
    EXPECT_EQ(reqs[1].getDataSize(), 4u + 8u);
}

TEST(NspPath, WritePacksWholeChunksWithThePathOffsets)
{
    // Each case lists, per expected packet, its payload size, offset and last value. A size is the
    // 6 field bytes, the blob's first 8 bytes, then whole chunks. 6 + 8 + 1010 fills 1024, so the
    // last marker follows in an empty packet. Three 600-byte chunks go one per packet, and the
    // last packet keeps the previous offset. Two 500-byte chunks share one 1014-byte packet at
    // offset 0.
    const struct {
        const char* what;
        Bytes buffer;
        std::vector<std::uint32_t> dataSizes; // per packet
        std::vector<std::uint32_t> offsets;   // per packet
        std::vector<std::uint16_t> lasts;     // per packet
    } cases[] = {
        {"header only", blobOf({}), {14}, {0}, {1}},
        {"final chunk fills a packet, an empty one with last follows",
         blobOf({1010}),
         {1024, 14},
         {1010, 1010},
         {0, 1}},
        {"three packets: the third repeats the second's offset",
         blobOf({600, 600, 600}),
         {614, 614, 614},
         {600, 1200, 1200},
         {0, 0, 1}},
        {"two chunks below the room go together", blobOf({500, 500}), {1014}, {0}, {1}},
    };
    for (const auto& c : cases) {
        NspRig rig;
        rig.port->setScript(ack);
        PathSet set(c.buffer.data(), static_cast<std::uint32_t>(c.buffer.size()), rig.device.get());
        ASSERT_EQ(set.runTask(), TASK_RESULT_OK) << c.what;
        const auto reqs = rig.port->requests();
        ASSERT_EQ(reqs.size(), c.dataSizes.size()) << c.what;
        // Rebuilding starts from the blob's 8 leading bytes once; every packet repeats them, so
        // only the bytes after them are appended.
        Bytes joined(c.buffer.begin(), c.buffer.begin() + 8);
        for (std::size_t i = 0; i < reqs.size(); ++i) {
            EXPECT_EQ(reqs[i].getId(), 18) << c.what;
            EXPECT_EQ(reqs[i].getSubId(), 1) << c.what;
            EXPECT_EQ(reqs[i].getDataSize(), c.dataSizes[i]) << c.what << " packet " << i;
            const PathFields f = pathFields(reqs[i]);
            EXPECT_EQ(f.offset, c.offsets[i]) << c.what << " packet " << i;
            EXPECT_EQ(f.last, c.lasts[i]) << c.what << " packet " << i;
            EXPECT_EQ(Bytes(f.rest.begin(), f.rest.begin() + 8),
                      Bytes(c.buffer.begin(), c.buffer.begin() + 8));
            joined.insert(joined.end(), f.rest.begin() + 8, f.rest.end());
        }
        EXPECT_EQ(joined, c.buffer) << c.what;
    }
    // The overhead of 14 matches the header-only case: 6 field bytes plus the 8 leading bytes.
    EXPECT_EQ(PathSet::getDataOverheadSize(), 14u);
}

TEST(NspPath, AChunkAboveTheRoomEndsTheWriteInsteadOfEmptyPacketsForEver)
{
    NspRig rig;
    rig.port->setScript(ack);
    // 14 + 100 fits, but a 1011-byte chunk exceeds the 1010 bytes left after the 14-byte overhead,
    // so no packet could carry it.
    const Bytes buffer = blobOf({100, 1011});
    PathSet set(buffer.data(), static_cast<std::uint32_t>(buffer.size()), rig.device.get());
    EXPECT_EQ(set.runTask(), TASK_RESULT_ERROR);
    // The first chunk went out; the oversized one never does.
    const auto reqs = rig.port->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].getDataSize(), 14u + 100u);

    // Dropping the final byte leaves the blob's only chunk incomplete; the write fails without
    // sending, as the count staying at 1 shows.
    Bytes cut = blobOf({50});
    cut.pop_back();
    PathSet broken(cut.data(), static_cast<std::uint32_t>(cut.size()), rig.device.get());
    EXPECT_EQ(broken.runTask(), TASK_RESULT_ERROR);
    EXPECT_EQ(rig.port->requests().size(), 1u);
}

TEST(NspPath, AWriteTimeOutResendsTheIdenticalPacket)
{
    NspRig rig;
    int calls = 0;
    rig.port->setScript([&](const NspPacket& r) {
        // The first write gets no answer within 100 ms, which forces a resend; the timeout is then
        // restored and every later packet is acknowledged.
        if (++calls == 1) {
            rig.setTimeoutMs(100);
            return std::vector<NspPacket>{};
        }
        rig.setTimeoutMs(5000);
        return ack(r);
    });
    // 314 bytes for the first chunk plus 900 more would exceed 1024, so the blob takes two
    // packets; with the one resend that makes three requests.
    const Bytes buffer = blobOf({300, 900});
    PathSet set(buffer.data(), static_cast<std::uint32_t>(buffer.size()), rig.device.get());
    ASSERT_EQ(set.runTask(), TASK_RESULT_OK);
    const auto reqs = rig.port->requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].header(), reqs[1].header());
    EXPECT_EQ(Bytes(reqs[0].payload().begin(), reqs[0].payload().end()),
              Bytes(reqs[1].payload().begin(), reqs[1].payload().end()));
    // Only a new packet gets a fresh number; the resend reused the first one's.
    EXPECT_NE(reqs[2].header().PacketNumber, reqs[1].header().PacketNumber);
}

TEST(NspPath, TheRequestAnswerKeepsTheRequestsNumberAndFlags)
{
    NspRig rig;
    // With 512 bytes per packet, 506 remain after the six field bytes: the 8 leading bytes and the
    // first 300-byte chunk fit together, and each later chunk goes alone.
    rig.device->setMaxPacketDataLength(512);
    rig.port->setScript(ack);
    NspPacket request(static_cast<NspMsgId>(18), static_cast<NspMsgSubId>(0), 0);
    request.header().PacketNumber = 0x1234;
    // DEVICE and REQUIRE_ACK are the flags the answer must swap for PC and ACK, while ENCRYPTED
    // and DATA_CONTINUE carry over unchanged.
    request.header().Flags =
        NSP_FLAG_DEVICE | NSP_FLAG_REQUIRE_ACK | NSP_FLAG_ENCRYPTED | NSP_FLAG_DATA_CONTINUE;
    const Bytes answer = blobOf({300, 300, 300});
    PathRequestAck task(&request, answer.data(), static_cast<std::uint32_t>(answer.size()), rig.device.get());
    ASSERT_EQ(task.runTask(), TASK_RESULT_OK);
    const auto sent = rig.port->requests();
    ASSERT_EQ(sent.size(), 3u);
    Bytes joined;
    std::uint32_t previous = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const NspPacket& p = sent[i];
        EXPECT_EQ(p.header().PacketNumber, 0x1234);
        EXPECT_EQ(p.getId(), 18);
        EXPECT_EQ(p.getSubId(), 0);
        EXPECT_EQ(p.header().Flags, NSP_FLAG_PC | NSP_FLAG_ACK | NSP_FLAG_ENCRYPTED | NSP_FLAG_DATA_CONTINUE);
        const PathFields f = pathFields(p);
        // Unlike the write, the answer sends the leading 8 bytes only once: a payload is the six
        // field bytes plus its share of the blob, and the shares join back to the exact answer.
        EXPECT_EQ(p.getDataSize(), 6u + f.rest.size());
        EXPECT_EQ(f.last, i + 1 == sent.size() ? 1 : 0);
        // Offsets grow with each non-final packet, 300 then 600, and the last packet repeats the
        // previous one.
        if (f.last == 0)
            previous = f.offset;
        EXPECT_EQ(f.offset, previous);
        joined.insert(joined.end(), f.rest.begin(), f.rest.end());
    }
    // The first packet carries the header and the first chunk (8 + 300 <= 506).
    EXPECT_EQ(pathFields(sent[0]).offset, 300u);
    EXPECT_EQ(joined, answer);
}

TEST(NspPath, PathBytesNeverReachTheTrafficDump)
{
    NspRig rig;
    LogCapture log;
    // The read answer is just offset 0 and last 1 with no data, which is enough for the read to
    // succeed.
    rig.port->setScript([](const NspPacket& r) {
        Util::ByteWriter w;
        w.u32le(0).u16le(1);
        NspPacket a = answerTo(r, true, static_cast<std::uint32_t>(w.size()));
        std::copy(w.buffer().begin(), w.buffer().end(), a.data().begin());
        return std::vector<NspPacket>{a};
    });
    // This path's bytes must appear in the log neither as text nor as hex, for the read here or
    // the write after it.
    const std::string secret = "<tml.Vermila.Credentials.Password/>";
    PathGet get(secret, rig.device.get());
    ASSERT_EQ(get.runTask(), TASK_RESULT_OK);
    const Bytes tree = blobOf({40});
    PathSet set(tree.data(), static_cast<std::uint32_t>(tree.size()), rig.device.get());
    ASSERT_EQ(set.runTask(), TASK_RESULT_OK);
    // "<tml" in hex, as a dump would show it, and the text itself.
    EXPECT_FALSE(log.contains("3c 74 6d 6c"));
    EXPECT_FALSE(log.contains("Credentials"));
    // The read and the write are each expected to log a withheld note in place of their bytes.
    EXPECT_GE(log.count("bytes withheld"), 2u);
}
