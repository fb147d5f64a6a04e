/*
 * Builds the packets for the file-system sector tasks and reads their answers. Mount and write
 * build on NspCommandTask, which sets the sub-id and the ack request and ends the task when the
 * device acknowledges. The two reads set these themselves and copy sector bytes from the answer
 * into a 512-byte buffer that getData hands out. Buffers start as 0xFF, so a read that was never
 * answered yields 0xFF bytes.
 */
#include "Tasks/NspFsSectorTasks.h"

#include "Common/ByteReader.h"
#include "Common/debug.h"

#include <algorithm>
#include <cstring>

namespace Task::NSP
{

namespace
{

// Puts the 8-byte record {drive, sector} at the start of the data area and sets the data size to
// 8.
void writeSectorRequest(NspPacket& packet, std::uint32_t drive, std::uint32_t sector)
{
    Util::ByteWriter w;
    w.u32le(drive).u32le(sector);
    const auto bytes = w.take();
    std::copy(bytes.begin(), bytes.end(), packet.data().begin());
    packet.setDataSize(static_cast<std::uint32_t>(bytes.size()));
}

// Both reads return true for any other packet. processPacket has already advanced the expected
// number by then, so the following answer must carry the next number.
bool isOurAnswer(const NspPacket& packet, NspMsgSubId subId)
{
    return packet.getSubId() == subId && packet.hasFlag(NSP_FLAG_ACK);
}

} // namespace

FilesystemMount::FilesystemMount(int drive, TaskDevice* device)
    : NspCommandTask(NSP_MSG_ID_FILESYSTEM, NSP_MSG_SUBID_FILESYSTEM_MOUNT, device), mDrive(drive)
{
}

void FilesystemMount::preparePacket(NspPacket& packet)
{
    NspCommandTask::preparePacket(packet);
    // Mount has no sector, so the second word is sent as 0.
    writeSectorRequest(packet, static_cast<std::uint32_t>(mDrive), 0);
}

FilesystemSectorRead::FilesystemSectorRead(std::uint32_t drive, std::uint32_t sector, TaskDevice* device)
    : NspTask(NSP_MSG_ID_FILESYSTEM, device), mDrive(drive), mSector(sector)
{
    mBuffer.fill(0xFF);
}

void FilesystemSectorRead::preparePacket(NspPacket& packet)
{
    packet.setSubId(NSP_MSG_SUBID_FILESYSTEM_SECTOR_READ);
    packet.setFlag(NSP_FLAG_REQUIRE_ACK);
    writeSectorRequest(packet, mDrive, mSector);
}

bool FilesystemSectorRead::processResponsePacket(NspPacket& packet)
{
    if (!isOurAnswer(packet, NSP_MSG_SUBID_FILESYSTEM_SECTOR_READ))
        return true;
    const std::uint32_t size = packet.getDataSize();
    // The answer needs at least 524 bytes (12-byte head plus 512 sector bytes). A 523-byte answer
    // ends the task with an error. The upper bound keeps the reader inside the packet's data area.
    if (size < kFilesystemDataHeadSize + kFilesystemSectorSize || size > NSP_MAX_DATA_SIZE) {
        DBG_ERROR("%s: sector answer of %u bytes is shorter than a sector", getName(),
                  static_cast<unsigned>(size));
        setTaskDone(TASK_RESULT_ERROR);
        return true;
    }
    Util::ByteReader r(packet.data().data(), size);
    r.skip(kFilesystemDataHeadSize);
    r.copyTo(mBuffer);
    setTaskDone(TASK_RESULT_OK);
    return true;
}

std::uint32_t FilesystemSectorRead::getData(void* destination, std::uint32_t capacity) const
{
    // For example, a capacity of 100 copies 100 bytes, and a capacity of 1000 copies 512.
    const std::uint32_t n = std::min(capacity, kFilesystemSectorSize);
    std::memcpy(destination, mBuffer.data(), n);
    return n;
}

FilesystemSparseSectorRead::FilesystemSparseSectorRead(std::uint32_t drive, std::uint32_t sector,
                                                       TaskDevice* device)
    : NspTask(NSP_MSG_ID_FILESYSTEM, device), mDrive(drive), mSector(sector)
{
    mBuffer.fill(0xFF);
}

void FilesystemSparseSectorRead::preparePacket(NspPacket& packet)
{
    packet.setSubId(NSP_MSG_SUBID_FILESYSTEM_SPARSE_SECTOR_READ);
    packet.setFlag(NSP_FLAG_REQUIRE_ACK);
    writeSectorRequest(packet, mDrive, mSector);
}

bool FilesystemSparseSectorRead::processResponsePacket(NspPacket& packet)
{
    if (!isOurAnswer(packet, NSP_MSG_SUBID_FILESYSTEM_SPARSE_SECTOR_READ))
        return true;
    // Clamping keeps the reader inside the data area even if the header claims more.
    const std::uint32_t size = std::min<std::uint32_t>(packet.getDataSize(), NSP_MAX_DATA_SIZE);
    if (size < kFilesystemDataHeadSize) {
        DBG_ERROR("%s: sparse-read answer of %u bytes lacks its 12-byte head", getName(),
                  static_cast<unsigned>(size));
        setTaskDone(TASK_RESULT_ERROR);
        return true;
    }
    Util::ByteReader r(packet.data().data(), size);
    r.u32le(); // drive
    // The device may answer with a later sector than the one requested, namely the next one
    // holding data.
    const std::uint32_t sector = r.u32le();
    const std::uint32_t flags = r.u32le();
    // This refill is needed because a task can run again. For example, 112 data bytes give 100
    // sector bytes, and the other 412 bytes read 0xFF rather than bytes from an earlier answer.
    mBuffer.fill(0xFF);
    const auto n = std::min<std::size_t>(r.remaining(), kFilesystemSectorSize);
    const auto bytes = r.bytes(n);
    std::copy(bytes.begin(), bytes.end(), mBuffer.begin());
    mEndOfDisk = (flags & 1u) != 0;
    mSector = sector;
    setTaskDone(TASK_RESULT_OK);
    return true;
}

std::uint32_t FilesystemSparseSectorRead::getData(void* destination, std::uint32_t capacity) const
{
    const std::uint32_t n = std::min(capacity, kFilesystemSectorSize);
    std::memcpy(destination, mBuffer.data(), n);
    return n;
}

FilesystemSectorWrite::FilesystemSectorWrite(std::uint32_t drive, std::uint32_t sector,
                                             const std::uint8_t* data, std::uint32_t size, TaskDevice* device)
    : NspCommandTask(NSP_MSG_ID_FILESYSTEM, NSP_MSG_SUBID_FILESYSTEM_SECTOR_WRITE, device), mDrive(drive),
      mSector(sector)
{
    // For example, a size of 100 copies 100 bytes and leaves 412 as 0xFF. Null data writes a
    // sector of all 0xFF.
    mBuffer.fill(0xFF);
    if (data)
        std::memcpy(mBuffer.data(), data, std::min(size, kFilesystemSectorSize));
}

void FilesystemSectorWrite::preparePacket(NspPacket& packet)
{
    NspCommandTask::preparePacket(packet);
    Util::ByteWriter w;
    // The record is 4+4+4+512 = 524 bytes, and the data size is set to that length.
    w.u32le(mDrive).u32le(mSector).u32le(0).bytes(mBuffer);
    const auto bytes = w.take();
    std::copy(bytes.begin(), bytes.end(), packet.data().begin());
    packet.setDataSize(static_cast<std::uint32_t>(bytes.size()));
}

} // namespace Task::NSP
