// Task lists: running in order with one progress figure, stopping at the first failure, and
// the serialized stream of an erase and the writes of an Intel-HEX image, checked by an
// independent Python decoder against srec_cat's binary of the same file.
#include "TaskTestUtil.h"
#include "tests/TestSupport.h"

#include "Tasks/NspTaskReadMemory.h"
#include "Tasks/NspTaskSession.h"
#include "Tasks/SerializeDevice.h"
#include "Tasks/TaskList.h"

#include "Common/Exceptions.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

using namespace Task;
using namespace Task::NSP;
using namespace TaskTest;
namespace fs = std::filesystem;

namespace
{

using TestSupport::haveTool;

// The device layer installs the serialization device when the library starts; here the test
// device stands in for it (same default packet data length, 1024).
const bool s_serializeDeviceInstalled = [] {
    Task::setSerializeDeviceFactory([](std::shared_ptr<Duraridev::NspHost> host) {
        return std::shared_ptr<Task::TaskDevice>(std::make_shared<TestDevice>(std::move(host)));
    });
    return true;
}();

fs::path scratchDir(const char* name)
{
    fs::path dir =
        fs::temp_directory_path() / (std::string("zib_tasks_") + name + "_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Intel-HEX text of `data` at `base`: an extended linear address record, data records of 16
// bytes, the end record.
std::string toIntelHex(std::uint32_t base, const std::vector<std::uint8_t>& data)
{
    std::ostringstream out;
    auto record = [&out](std::uint16_t addr, std::uint8_t type, const std::uint8_t* p, std::size_t n) {
        unsigned sum = static_cast<unsigned>(n + (addr >> 8) + (addr & 0xFF) + type);
        char buf[16];
        std::snprintf(buf, sizeof buf, ":%02X%04X%02X", static_cast<unsigned>(n), addr, type);
        out << buf;
        for (std::size_t i = 0; i < n; ++i) {
            std::snprintf(buf, sizeof buf, "%02X", p[i]);
            out << buf;
            sum += p[i];
        }
        std::snprintf(buf, sizeof buf, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
        out << buf;
    };
    const std::uint8_t upper[2] = {static_cast<std::uint8_t>(base >> 24),
                                   static_cast<std::uint8_t>(base >> 16)};
    record(0, 4, upper, 2);
    for (std::size_t off = 0; off < data.size(); off += 16)
        record(static_cast<std::uint16_t>(base + off), 0, data.data() + off,
               std::min<std::size_t>(16, data.size() - off));
    record(0, 1, nullptr, 0);
    return out.str();
}

// The least Intel-HEX reading the test needs: data records (type 0) under extended linear
// addresses (type 4), gathered into contiguous segments.
std::map<std::uint32_t, std::vector<std::uint8_t>> readIntelHex(const std::string& text)
{
    std::map<std::uint32_t, std::vector<std::uint8_t>> segments;
    std::uint32_t upper = 0;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() < 11 || line[0] != ':')
            continue;
        auto byteAt = [&line](std::size_t i) {
            return static_cast<std::uint8_t>(std::stoul(line.substr(1 + 2 * i, 2), nullptr, 16));
        };
        const std::uint8_t n = byteAt(0);
        const std::uint32_t addr = (byteAt(1) << 8) | byteAt(2);
        const std::uint8_t type = byteAt(3);
        if (type == 4) {
            upper =
                (static_cast<std::uint32_t>(byteAt(4)) << 24) | (static_cast<std::uint32_t>(byteAt(5)) << 16);
        } else if (type == 0) {
            const std::uint32_t at = upper + addr;
            auto it = segments.empty() ? segments.end() : std::prev(segments.end());
            if (it == segments.end() || it->first + it->second.size() != at)
                it = segments.emplace(at, std::vector<std::uint8_t>()).first;
            for (std::uint8_t i = 0; i < n; ++i)
                it->second.push_back(byteAt(4 + i));
        }
    }
    return segments;
}

} // namespace

TEST(TaskList, RunsInOrderAndStopsAtTheFirstFailure)
{
    NspRig rig;
    rig.port->setScript([](const NspPacket& r) {
        NspPacket a = answerTo(r, r.getSubId() != NSP_MSG_SUBID_START_APP);
        if (r.getSubId() == NSP_MSG_SUBID_START_APP)
            a.header().ErrorFlags = NSP_ERROR_FLAG_FAILED;
        return std::vector<NspPacket>{a};
    });
    TaskList list(rig.device.get());
    list.addTask(new SystemReset(nullptr));
    list.addTask(new SystemStartApp(nullptr));
    list.addTask(new PowerOff(nullptr));
    s_progress.clear();
    list.setProgressCallback(recordProgress, nullptr);
    EXPECT_EQ(list.runTasks(), TASK_RESULT_ERROR);
    auto reqs = rig.port->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].getSubId(), NSP_MSG_SUBID_RESET);
    EXPECT_EQ(reqs[1].getSubId(), NSP_MSG_SUBID_START_APP);
    ASSERT_FALSE(s_progress.empty());
    for (float f : s_progress)
        EXPECT_LE(f, 2.0f / 3.0f + 1e-6f);
    EXPECT_NEAR(s_progress.back(), 1.0f / 3.0f, 1e-6f); // the second task started, then failed

    // Running the list again starts from the first task.
    rig.port->setScript([](const NspPacket& r) { return std::vector<NspPacket>{answerTo(r)}; });
    s_progress.clear();
    EXPECT_EQ(list.runTasks(), TASK_RESULT_OK);
    EXPECT_EQ(rig.port->requests().size(), 5u);
    EXPECT_EQ(s_progress.back(), 1.0f);
}

TEST(TaskList, RunningWithoutDeviceThrows)
{
    TaskList list(nullptr);
    EXPECT_THROW(list.runTasks(), AssertException);
}

TEST(TaskList, EmptyListSerializesToNothing)
{
    TaskList list(nullptr);
    void* data = reinterpret_cast<void*>(1);
    std::uint32_t size = 1;
    EXPECT_TRUE(list.serializeTasks(&data, &size));
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(data, nullptr);
}

TEST(TaskList, SerializingWithoutAnInstalledDeviceFails)
{
    ASSERT_TRUE(s_serializeDeviceInstalled);
    Task::setSerializeDeviceFactory(nullptr);
    LogCapture log;
    TaskList list(nullptr);
    list.addTask(new EraseFlash(0, 16, nullptr));
    void* data = reinterpret_cast<void*>(1);
    std::uint32_t size = 1;
    EXPECT_FALSE(list.serializeTasks(&data, &size));
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(log.contains("cannot build the serialization stack"));
}

TEST(TaskList, EraseAndWriteSerializeAsThreeNumberedPackets)
{
    std::vector<std::uint8_t> image(2048, 0x5A);
    TaskList list(nullptr);
    list.addTask(new EraseFlash(0x8000, 2048, nullptr));
    list.addTask(new WriteFlash(0x8000, image.data(), 2048, nullptr));
    void* data = nullptr;
    std::uint32_t size = 0;
    ASSERT_TRUE(list.serializeTasks(&data, &size));
    std::unique_ptr<std::uint8_t[]> owned(static_cast<std::uint8_t*>(data));
    // Walk the first frame of each packet: ']' then the NSP header at offset 6.
    std::vector<NspHeader> headers;
    for (std::uint32_t pos = 0; pos + 8 <= size;) {
        const std::uint8_t n = owned[pos + 1];
        if (owned[pos] == ']')
            headers.push_back(NspHeader::readWire(std::span<const std::uint8_t>(owned.get() + pos + 6, 12)));
        pos += 6 + n + 2;
    }
    ASSERT_EQ(headers.size(), 3u);
    const std::uint32_t sizes[] = {8, 8 + 1024, 8 + 1024};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(headers[i].PacketNumber, i);
        EXPECT_EQ(headers[i].ConnectionId, 9);
        EXPECT_EQ(headers[i].DataSize, sizes[i]);
    }
}

TEST(TaskList, SerializingATaskThatNeedsAnAnswerReportsFailure)
{
    Task::setDefaultTimeoutProvider([] { return std::optional<std::uint32_t>(5); });
    TaskList list(nullptr);
    list.addTask(new EraseFlash(0, 16, nullptr));
    list.addTask(new ReadFlash(0, 16, nullptr)); // the serialization port never sends data back
    void* data = nullptr;
    std::uint32_t size = 0;
    EXPECT_FALSE(list.serializeTasks(&data, &size));
    std::unique_ptr<std::uint8_t[]> owned(static_cast<std::uint8_t*>(data));
    EXPECT_GT(size, 0u); // what was captured is still handed out
    Task::setDefaultTimeoutProvider(nullptr);
}

TEST(TaskList, SerializedFirmwareStreamDecodesToTheSrecCatImage)
{
    if (!haveTool("python3") || !haveTool("srec_cat"))
        GTEST_SKIP() << "python3 or srec_cat missing";
    const fs::path dir = scratchDir("stream");

    std::vector<std::uint8_t> firmware(5000);
    for (std::size_t i = 0; i < firmware.size(); ++i)
        firmware[i] = static_cast<std::uint8_t>((i * 131 + 7) ^ (i >> 8));
    const std::string hex = toIntelHex(0, firmware);
    std::ofstream(dir / "firmware.hex") << hex;

    // Erase the image's range, then one write per contiguous segment of the file, cut at
    // 3000 bytes so that the stream holds two write tasks.
    auto segments = readIntelHex(hex);
    ASSERT_EQ(segments.size(), 1u);
    TaskList list(nullptr);
    list.addTask(new EraseFlash(0, 5000, nullptr));
    for (auto& [addr, bytes] : segments) {
        list.addTask(new WriteFlash(addr, bytes.data(), 3000, nullptr));
        list.addTask(new WriteFlash(addr + 3000, bytes.data() + 3000,
                                    static_cast<std::uint32_t>(bytes.size() - 3000), nullptr));
    }
    void* data = nullptr;
    std::uint32_t size = 0;
    ASSERT_TRUE(list.serializeTasks(&data, &size));
    std::unique_ptr<std::uint8_t[]> owned(static_cast<std::uint8_t*>(data));
    std::ofstream(dir / "stream.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(owned.get()), size);

    const std::string srec = "srec_cat " + (dir / "firmware.hex").string() + " -intel -o " +
                             (dir / "out.bin").string() + " -binary";
    ASSERT_EQ(std::system(srec.c_str()), 0);
    const std::string check = std::string("python3 ") + ZIB_SOURCE_DIR +
                              "/tests/Tasks/task_stream_check.py " + (dir / "stream.bin").string() + " " +
                              (dir / "out.bin").string() + " 0 5000 4";
    EXPECT_EQ(std::system(check.c_str()), 0);

    // The decoder is not a rubber stamp: one changed data byte breaks a frame CRC.
    owned[size / 2] ^= 0x01;
    std::ofstream(dir / "stream.bin", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(owned.get()), size);
    EXPECT_NE(std::system((check + " >/dev/null").c_str()), 0);
    fs::remove_all(dir);
}
