// The chunked memory reads and writes and the erases against a scripted memory device.
#include "TaskTestUtil.h"

#include "Duraridev/Protocol/NspRecords.h"
#include "Tasks/NspTaskReadMemory.h"

#include <gtest/gtest.h>

#include <numeric>

using namespace Task;
using namespace Task::NSP;
using namespace TaskTest;

namespace
{

// A memory of `size` bytes at `base` whose byte i is (i * 7 + 3) & 0xFF.
struct Memory {
    // Request addresses are turned into indices by subtracting `base`.
    std::uint32_t base = 0x1000;
    std::vector<std::uint8_t> bytes;
    // Answers at most this many bytes per read (0: what was asked).
    std::uint32_t answerCap = 0;
    // Example: byte 0 is 3, byte 1 is 10 and byte 100 is 703 & 0xFF = 191.
    explicit Memory(std::uint32_t size) : bytes(size)
    {
        for (std::uint32_t i = 0; i < size; ++i)
            bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    // Acknowledges each request once. A read answer repeats the asked address with the number of
    // bytes actually sent, which may be fewer than asked, followed by those bytes; a write copies
    // its payload into `bytes`. Any other sub-id, such as an erase, gets a bare acknowledgement.
    std::vector<NspPacket> operator()(const NspPacket& r)
    {
        const NspPos pos = r.getData<NspPos>();
        NspPacket a = answerTo(r);
        if (r.getSubId() == NSP_MSG_SUBID_READ) {
            // With answerCap 300, a request for 1000 bytes gets 300 back.
            const std::uint32_t n = answerCap ? std::min(answerCap, pos.length) : pos.length;
            a.setDataSize(NspPos::kSize + n);
            a.setData(NspPos{pos.address, n});
            std::copy_n(bytes.begin() + (pos.address - base), n, a.data().begin() + NspPos::kSize);
        } else if (r.getSubId() == NSP_MSG_SUBID_WRITE) {
            std::copy_n(r.data().begin() + NspPos::kSize, pos.length, bytes.begin() + (pos.address - base));
        }
        return {a};
    }
};

} // namespace

TEST(NspMemory, A2500ByteReadGoesOutAs1024And1024And452)
{
    NspRig rig;
    Memory mem(4096);
    // std::function stores a copy of its callable, so std::ref keeps the script working on this
    // `mem`, whose bytes the test reads afterwards.
    rig.port->setScript(std::ref(mem));
    ReadEeprom task(mem.base + 100, 2500, rig.device.get());
    // The progress list is process-wide, so it is emptied before this task reports into it.
    s_progress.clear();
    task.setProgressCallback(recordProgress, nullptr);
    ASSERT_EQ(task.runTask(), TASK_RESULT_OK);

    auto reqs = rig.port->requests();
    ASSERT_EQ(reqs.size(), 3u);
    const std::uint32_t lengths[] = {1024, 1024, 452};
    std::uint32_t addr = mem.base + 100;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(reqs[i].getId(), NSP_MSG_ID_EEPROM);
        EXPECT_EQ(reqs[i].getSubId(), NSP_MSG_SUBID_READ);
        // A read request carries only the 8-byte position record, no data.
        EXPECT_EQ(reqs[i].getDataSize(), 8u);
        EXPECT_TRUE(reqs[i].hasFlag(NSP_FLAG_REQUIRE_ACK));
        const NspPos pos = reqs[i].getData<NspPos>();
        EXPECT_EQ(pos.address, addr);
        EXPECT_EQ(pos.length, lengths[i]);
        addr += lengths[i];
    }
    std::vector<std::uint8_t> out(2500);
    EXPECT_EQ(task.getData(out.data(), 2500), 2500u);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), mem.bytes.begin() + 100));
    // The reports are 0 before sending, then 1024/2500 = 0.41 and 2048/2500 = 0.82 after each
    // chunk, and 1.0 at the end.
    ASSERT_GE(s_progress.size(), 4u);
    EXPECT_EQ(s_progress.front(), 0.0f);
    EXPECT_NEAR(s_progress[1], 0.41, 0.01);
    EXPECT_NEAR(s_progress[2], 0.82, 0.01);
    EXPECT_EQ(s_progress.back(), 1.0f);
}

// With answers capped at 300 bytes, a 1000-byte read asks for 1000, 700, 400 and 100 bytes at
// base, base+300, base+600 and base+900, which makes four requests.
TEST(NspMemory, ShortAnswersContinueWhereTheDeviceStopped)
{
    NspRig rig;
    Memory mem(4096);
    mem.answerCap = 300;
    rig.port->setScript(std::ref(mem));
    ReadRam task(mem.base, 1000, rig.device.get());
    ASSERT_EQ(task.runTask(), TASK_RESULT_OK);
    auto reqs = rig.port->requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[1].getData<NspPos>().address, mem.base + 300);
    EXPECT_EQ(reqs[1].getData<NspPos>().length, 700u);
    EXPECT_EQ(reqs[3].getData<NspPos>().length, 100u);
    std::vector<std::uint8_t> out(1000);
    task.getData(out.data(), 1000);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), mem.bytes.begin()));
}

TEST(NspMemory, ReadAnswersOutsideTheRequestAreErrorsNotCopies)
{
    const struct {
        const char* what;
        // The claimed address is shifted from the asked one by `addressShift`, the claimed length
        // is `length`, and the answer actually carries `carried` data bytes.
        std::int64_t addressShift;
        std::uint32_t length;
        std::uint32_t carried;
    } table[] = {
        {"before the area", -16, 16, 16}, {"past the end", 0, 2000, 1024},
        {"more than carried", 0, 64, 10}, {"nothing", 0, 0, 0},
        {"far away", 0x7FFFFFFF, 16, 16},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.what);
        NspRig rig;
        rig.port->setScript([&row](const NspPacket& r) {
            const NspPos pos = r.getData<NspPos>();
            NspPacket a = answerTo(r);
            a.setDataSize(NspPos::kSize + row.carried);
            // The sum wraps in 32 bits, so a shift of -16 from 0x2000 claims 0x1FF0.
            a.setData(NspPos{static_cast<std::uint32_t>(pos.address + row.addressShift), row.length});
            return std::vector<NspPacket>{a};
        });
        ReadFlash task(0x2000, 1000, rig.device.get());
        EXPECT_EQ(task.runTask(), TASK_RESULT_ERROR);
        std::vector<std::uint8_t> out(1000, 0xAA);
        // A failed read hands out nothing, and the destination is left untouched.
        EXPECT_EQ(task.getData(out.data(), 1000), 0u);
    }
}

TEST(NspMemory, LostAnswerRepeatsTheRequestWithItsNumber)
{
    // A read takes its time-out after sending: the lost answer is waited for 150 ms, the
    // answered requests as long as they need.
    NspRig rig(10000);
    Memory mem(4096);
    int calls = 0;
    rig.port->setScript([&](const NspPacket& r) {
        // The second request, whose answer is dropped, waits only 150 ms; the repeat and the other
        // requests go back to 10000 ms.
        rig.setTimeoutMs(++calls == 2 ? 150 : 10000);
        if (calls == 2)
            return std::vector<NspPacket>{}; // the answer to the second chunk is lost
        return mem(r);
    });
    ReadExtFlash task(mem.base, 2048, rig.device.get());
    ASSERT_EQ(task.runTask(), TASK_RESULT_OK);
    auto reqs = rig.port->requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[1].header().PacketNumber, reqs[2].header().PacketNumber);
    EXPECT_EQ(reqs[1].getData<NspPos>().address, reqs[2].getData<NspPos>().address);
}

TEST(NspMemory, SilentDeviceEndsTheReadWithTimeOutAndPartialData)
{
    // The answered first chunk waits as long as it must; 10 ms cover only the silence after it.
    NspRig rig(10000);
    Memory mem(4096);
    int calls = 0;
    rig.port->setScript([&](const NspPacket& r) {
        // Only the first 1024-byte chunk is answered; every later request, including the repeats,
        // meets silence with a 10 ms time-out until the retries run out.
        if (++calls == 1)
            return mem(r);
        rig.setTimeoutMs(10);
        return std::vector<NspPacket>{};
    });
    LogCapture log;
    ReadEeprom task(mem.base, 2000, rig.device.get());
    EXPECT_EQ(task.runTask(), TASK_RESULT_ERROR_TIMEOUT);
    EXPECT_TRUE(log.contains("NSP::ReadEeprom: Too many retries"));
    std::vector<std::uint8_t> small(10);
    EXPECT_EQ(task.getData(small.data(), 10), 10u); // bounded by the destination
    std::vector<std::uint8_t> out(2000);
    // The partial data is the one answered chunk, 1024 bytes.
    EXPECT_EQ(task.getData(out.data(), 2000), 1024u);
}

TEST(NspMemory, SmallerDeviceChunkRoomIsUsed)
{
    NspRig rig;
    // With room for 100 data bytes per packet, a 250-byte read goes out as 100, 100 and 50 bytes,
    // which makes three requests.
    rig.device->setMaxPacketDataLength(100);
    Memory mem(4096);
    rig.port->setScript(std::ref(mem));
    ReadRam task(mem.base, 250, rig.device.get());
    ASSERT_EQ(task.runTask(), TASK_RESULT_OK);
    EXPECT_EQ(rig.port->requests().size(), 3u);
}

TEST(NspMemory, WritesAreChunkedAndAcknowledged)
{
    const struct {
        std::uint32_t size;
        std::size_t packets;
    } table[] = {{1024, 1}, {1025, 2}, {3000, 3}, {1, 1}};
    for (const auto& row : table) {
        NspRig rig;
        Memory mem(4096);
        rig.port->setScript(std::ref(mem));
        std::vector<std::uint8_t> data(row.size);
        // The values wrap at 256 in the 8-bit elements; they only need to differ enough to catch
        // misplaced bytes.
        std::iota(data.begin(), data.end(), 0);
        // The target is base+8, so the written bytes start at index 8 of the memory.
        WriteExtFlash task(mem.base + 8, data.data(), row.size, rig.device.get());
        s_progress.clear();
        task.setProgressCallback(recordProgress, nullptr);
        ASSERT_EQ(task.runTask(), TASK_RESULT_OK) << row.size;
        auto reqs = rig.port->requests();
        ASSERT_EQ(reqs.size(), row.packets);
        for (std::size_t i = 0; i < reqs.size(); ++i) {
            EXPECT_EQ(reqs[i].getSubId(), NSP_MSG_SUBID_WRITE);
            // Each write carries the 8-byte position record followed by exactly the bytes it
            // names.
            EXPECT_EQ(reqs[i].getDataSize(), 8 + reqs[i].getData<NspPos>().length);
            EXPECT_TRUE(reqs[i].hasFlag(NSP_FLAG_REQUIRE_ACK));
            EXPECT_FALSE(reqs[i].hasFlag(NSP_FLAG_ENCRYPTED));
        }
        EXPECT_TRUE(std::equal(data.begin(), data.end(), mem.bytes.begin() + 8));
        EXPECT_EQ(s_progress.back(), 1.0f);
    }
}

TEST(NspMemory, EncryptedWriteOnlySetsTheFlagAndOwnSubIdIsUsed)
{
    NspRig rig;
    rig.port->setScript([](const NspPacket& r) { return std::vector<NspPacket>{answerTo(r)}; });
    const std::uint8_t data[4] = {1, 2, 3, 4};
    // Address 0 on a custom message id; the sub-id set below replaces the write sub-id.
    WriteMemory task(NSP_MSG_ID_APP_CUSTOM, 0, data, 4, rig.device.get());
    task.setEncryption(true);
    task.setSubId(static_cast<NspMsgSubId>(21));
    ASSERT_EQ(task.runTask(), TASK_RESULT_OK);
    auto r = rig.port->requests().at(0);
    EXPECT_TRUE(r.hasFlag(NSP_FLAG_ENCRYPTED));
    EXPECT_EQ(r.getSubId(), 21);
    // Encryption only marks the packet; the payload after the 8-byte record is still the plain
    // data.
    EXPECT_TRUE(std::equal(data, data + 4, r.payload().begin() + 8));
}

TEST(NspMemory, WriteAcknowledgementOfAnotherSubIdRepeatsTheSamePacket)
{
    // With the provider in place, the wrongly sub-id'd first answer is ignored and the write is
    // repeated after 150 ms with the same packet number. Without it, both answers are queued at
    // once and the correct one is taken, so no repeat is sent.
    for (bool keyPresent : {true, false}) {
        SCOPED_TRACE(keyPresent);
        NspRig rig(150);
        if (!keyPresent)
            Task::setDefaultTimeoutProvider(nullptr); // waits 5000 ms: answer correctly on the repeat
        int calls = 0;
        rig.port->setScript([&](const NspPacket& r) {
            NspPacket a = answerTo(r);
            if (++calls == 1) {
                // A write takes its time-out before sending: 150 ms for this ignored answer,
                // as long as it needs for the answer to the repeat.
                rig.setTimeoutMs(10000);
                a.setSubId(NSP_MSG_SUBID_ERASE);
            }
            return std::vector<NspPacket>{a};
        });
        // Sixteen zero bytes at address 0.
        const std::uint8_t data[16] = {};
        WriteEeprom task(0, data, 16, rig.device.get());
        if (!keyPresent) {
            // Without the key the repeat would wait the production 5000 ms; skip the wait by
            // giving the device a second, correct answer right away.
            rig.port->setScript([&](const NspPacket& r) {
                NspPacket wrong = answerTo(r);
                wrong.setSubId(NSP_MSG_SUBID_ERASE);
                return std::vector<NspPacket>{wrong, answerTo(r)};
            });
            ASSERT_EQ(task.runTask(), TASK_RESULT_OK);
            EXPECT_EQ(rig.port->requests().size(), 1u);
            continue;
        }
        ASSERT_EQ(task.runTask(), TASK_RESULT_OK);
        auto reqs = rig.port->requests();
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[0].header().PacketNumber, reqs[1].header().PacketNumber);
    }
}

TEST(NspMemory, ErasesSendTheirRangeAndExternalFlashWaitsLonger)
{
    NspRig rig(7000);
    rig.port->setScript([](const NspPacket& r) { return std::vector<NspPacket>{answerTo(r)}; });
    // The range goes out unchanged: the full 0xFFFFFFFF length lands in the request's length
    // field.
    EraseExtFlash ext(0, 0xFFFFFFFF, rig.device.get());
    EXPECT_STREQ(ext.getName(), "NSP::EraseExtFlash");
    ASSERT_EQ(ext.runTask(), TASK_RESULT_OK);
    auto r = rig.port->requests().at(0);
    EXPECT_EQ(r.getId(), NSP_MSG_ID_EXT_FLASH);
    EXPECT_EQ(r.getSubId(), NSP_MSG_SUBID_ERASE);
    EXPECT_EQ(r.getDataSize(), 8u);
    EXPECT_EQ(r.getData<NspPos>().length, 0xFFFFFFFFu);
    EXPECT_EQ(ext.getTimeout(), 7000u); // the configured value wins when present

    Task::setDefaultTimeoutProvider(nullptr);
    NspPacket p;
    // preparePacket is called directly on a local packet, only to read the time-out the task
    // settles on when no provider is installed.
    EraseExtFlash ext2(0, 16, rig.device.get());
    ext2.preparePacket(p);
    EXPECT_EQ(ext2.getTimeout(), 60000u);
    EraseFlash flash(0, 16, rig.device.get());
    // Plain flash, given the library default explicitly, keeps 5000 ms, while external flash
    // settled on 60000 ms above.
    flash.setTimeout(defaultTimeout());
    flash.preparePacket(p);
    EXPECT_EQ(flash.getTimeout(), 5000u);
    EXPECT_STREQ(flash.getName(), "NSP::EraseFlash");
}
