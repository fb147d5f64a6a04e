#include "Tasks/NspTaskDisplay.h"

#include "Common/ByteReader.h"

#include <algorithm>

namespace Task::NSP
{

WriteDisplayRow::WriteDisplayRow(const std::uint8_t* row, int x, int y, int width, TaskDevice* device)
    : NspTask(NSP_MSG_ID_DEBUG, device), mRow(row), mX(x), mY(y), mWidth(width)
{
}

void WriteDisplayRow::preparePacket(NspPacket& packet)
{
    NspTask::preparePacket(packet);
    packet.setSubId(NSP_MSG_SUBID_DISPLAY_SET);
    packet.setFlag(NSP_FLAG_REQUIRE_ACK);
    Util::ByteWriter writer(NSP_MAX_DATA_SIZE);
    writer.u8(static_cast<std::uint8_t>(mX)).u8(static_cast<std::uint8_t>(mY));
    writer.u16le(static_cast<std::uint16_t>(mWidth));
    writer.bytes(mRow, static_cast<std::size_t>(mWidth));
    std::copy(writer.buffer().begin(), writer.buffer().end(), packet.data().begin());
    packet.setDataSize(static_cast<std::uint32_t>(mWidth) + 3);
}

bool WriteDisplayRow::processResponsePacket(NspPacket& packet)
{
    if (packet.getSubId() != NSP_MSG_SUBID_DISPLAY_SET)
        return false;
    setTaskDone(TASK_RESULT_OK);
    return true;
}

} // namespace Task::NSP
