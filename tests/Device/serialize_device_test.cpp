// The device that task lists serialize against comes from the device layer's registration.

#include "Device/DuraridevInitialize.h"
#include "Device/EndDevice.h"
#include "Duraridev/Protocol/NspPacket.h"
#include "Tasks/NspTaskReadMemory.h"
#include "Tasks/TaskList.h"

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <vector>

namespace
{

// Serializes an erase and a 2048-byte write; the NSP headers of the frames that start a packet
// (']', header at offset 6), or nothing when serializing failed.
std::vector<NspHeader> serializeEraseAndWrite()
{
    std::vector<std::uint8_t> image(2048, 0xA5);
    Task::TaskList list(nullptr);
    list.addTask(new Task::NSP::EraseFlash(0x8000, 2048, nullptr));
    list.addTask(new Task::NSP::WriteFlash(0x8000, image.data(), 2048, nullptr));
    void* data = nullptr;
    std::uint32_t size = 0;
    if (!list.serializeTasks(&data, &size))
        return {};
    std::unique_ptr<std::uint8_t[]> owned(static_cast<std::uint8_t*>(data));
    std::vector<NspHeader> headers;
    for (std::uint32_t pos = 0; pos + 8 <= size;) {
        const std::uint8_t n = owned[pos + 1];
        if (owned[pos] == ']' && pos + 6 + NSP_HEADER_SIZE <= size)
            headers.push_back(NspHeader::readWire(std::span<const std::uint8_t>(owned.get() + pos + 6, 12)));
        pos += 6 + n + 2;
    }
    return headers;
}

TEST(SerializeDevice, InstalledByTheRegistration)
{
    EXPECT_TRUE(serializeEraseAndWrite().empty());

    duraridevInitialize();
    const std::vector<NspHeader> headers = serializeEraseAndWrite();
    ASSERT_EQ(headers.size(), 3u);
    // The write is cut at the end device's default packet data length.
    const std::uint32_t sizes[] = {8, 8 + EndDevice::kDefaultMaxPacketDataLength,
                                   8 + 2048 - EndDevice::kDefaultMaxPacketDataLength};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(headers[i].ConnectionId, 9);
        EXPECT_EQ(headers[i].DataSize, sizes[i]);
    }
}

} // namespace
