/*
 * Serves FAT disk images on the host as drives of the current device. talvo_emulate_filesystem
 * loads the SD card and external flash images named by the options and asks the device to mount
 * each loaded drive. It then installs talvoFsHandler as the NSP host's fallback handler and polls
 * until Ctrl+C, cancelTalvoServing or loss of the device. On the host's poll thread the handler
 * decodes sector-read, sector-write and ioctl records, applies each to the image picked by its
 * drive number, and answers on the same protocol. The drive table sits on the serving routine's
 * stack and points at images that routine owns, so the handler is detached before the images are
 * saved back and destroyed.
 */
#include "zib/DeviceWait.h"
#include "zib/Options.h"
#include "zib/TalvoCommands.h"

#include "Common/ByteReader.h"
#include "Common/debug.h"
#include "Device/NspEndDevice.h"
#include "Duraridev/Protocol/NspHost.h"
#include "Duraridev/Protocol/NspPacket.h"
#include "Duraridev/Protocol/NspProtocol.h"
#include "Filesystem/Fat/Fat.h"
#include "Tasks/NspFsSectorTasks.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

namespace
{

// Records in the packet data area (little-endian):
//   NspFilesystemSector (8)    u32 drive, u32 sector                       sector-read request
//   NspFilesystemData (524)    u32 drive, u32 sector, u32 flags, 512 bytes write request, read answer
//   NspFilesystemIoctl (12)    u32 drive, u32 command (low byte: 0 sync, 1 sector count,
//                              2 sector size, 3 erase block size), u32 value
constexpr std::uint32_t kSectorRequestSize = 8;
// 524 bytes: a 12-byte head (drive, sector, flags) and one 512-byte sector, as in the record table
// above. Both a read answer and a write request have this size.
constexpr std::uint32_t kSectorDataSize =
    Task::NSP::kFilesystemDataHeadSize + Task::NSP::kFilesystemSectorSize;
constexpr std::uint32_t kIoctlSize = 12;

// Read on every pass of the serving loop, so a new interval takes effect from the next sleep.
std::atomic<int> s_servePollMs{100};
std::atomic<bool> s_servingCancelled{false};

// Answers the request with the protocol's error packet carrying the failed flag. Every request the
// handler rejects or cannot service ends here.
void replyFailed(const NspPacket& packet, Duraridev::NspProtocol& nsp)
{
    nsp.transmitErrorFor(&packet, NSP_ERROR_FLAG_FAILED);
}

// Loads one image file. On failure it prints the error, even in quiet mode, and returns null. The
// caller takes the returned image into a unique_ptr.
Vermila::FatFS* openImage(const std::string& file, const char* what)
{
    if (!quiet)
        std::cout << what << file << "..." << std::flush;
    Vermila::FatFS* image = Vermila::FatFS::load(file);
    if (!image) {
        std::cout << "Error: failed to open " << file << std::endl;
        return nullptr;
    }
    if (!quiet)
        std::cout << "Done." << std::endl;
    return image;
}

// Runs the device's mount task for one drive number (0 SD, 1 flash) so the device starts
// addressing that drive. On failure it returns false after printing the task result.
bool mountDrive(EndDevice& device, int drive, const char* message)
{
    if (!quiet)
        std::cout << message << std::flush;
    Task::NSP::FilesystemMount mount(drive, &device);
    if (mount.runTask() != Task::TASK_RESULT_OK) {
        if (!quiet)
            std::cout << std::endl
                      << "Error: " << Task::DeviceTask::taskResultStr(mount.taskResult()) << std::endl
                      << std::endl;
        return false;
    }
    if (!quiet)
        std::cout << "Done." << std::endl;
    return true;
}

} // namespace

void setTalvoServePollInterval(int milliseconds)
{
    s_servePollMs = milliseconds;
}

void cancelTalvoServing()
{
    s_servingCancelled = true;
}

bool talvoFsHandler(void* userData, NspPacket& packet, std::shared_ptr<Duraridev::NspHost> host)
{
    const NspHeader& header = packet.header();
    // Messages with other ids are left alone but still return true. Only a filesystem message
    // whose sub-id is none of the three below returns false.
    if (header.Id != NSP_MSG_ID_FILESYSTEM)
        return true;
    if (header.SubId != NSP_MSG_SUBID_FILESYSTEM_SECTOR_READ &&
        header.SubId != NSP_MSG_SUBID_FILESYSTEM_SECTOR_WRITE &&
        header.SubId != NSP_MSG_SUBID_FILESYSTEM_IOCTL)
        return false;
    // With no host or protocol there is no way to answer, so the packet is dropped.
    const std::shared_ptr<Duraridev::NspProtocol> nsp = host ? host->getProtocol() : nullptr;
    if (!nsp)
        return true;
    const auto* table = static_cast<const TalvoDriveTable*>(userData);
    // The peer's stated data size is capped at the protocol maximum, so a larger claim never lets
    // the reader run past the packet buffer. Each record's own size is then checked against this
    // span below.
    const std::span<const std::uint8_t> data =
        packet.data().first(std::min<std::size_t>(packet.getDataSize(), NSP_MAX_DATA_SIZE));
    if (data.size() < 4 || !table) {
        replyFailed(packet, *nsp);
        return true;
    }
    Util::ByteReader reader(data);
    const std::uint32_t drive = reader.u32le();
    // The drive number comes from the peer. A value of 2 or more, or a drive with no image loaded,
    // is refused.
    Vermila::FatFS* image = drive < table->drives.size() ? table->drives[drive] : nullptr;
    if (!image) {
        replyFailed(packet, *nsp);
        return true;
    }

    if (header.SubId == NSP_MSG_SUBID_FILESYSTEM_SECTOR_READ) {
        if (data.size() < kSectorRequestSize) {
            replyFailed(packet, *nsp);
            return true;
        }
        const std::uint32_t sector = reader.u32le();
        DBG_DEBUG("NspFilesystem: rawRead drive %d sector %d", static_cast<int>(drive),
                  static_cast<int>(sector));
        // The answer reuses the request's header, turned into an acknowledgement that asks for
        // none. Its 524-byte record is drive, sector and zero flags, followed by the sector read
        // straight into the packet after the head.
        NspPacket answer;
        answer.header() = header;
        answer.clearFlag(NSP_FLAG_REQUIRE_ACK);
        answer.setFlag(NSP_FLAG_ACK);
        answer.setDataSize(kSectorDataSize);
        Util::ByteWriter head;
        head.u32le(drive).u32le(sector).u32le(0); // flags: nothing to report
        std::copy(head.buffer().begin(), head.buffer().end(), answer.data().begin());
        // If the read fails, the prepared answer is dropped and an error is sent instead.
        if (image->rawRead(answer.data().data() + Task::NSP::kFilesystemDataHeadSize, sector, 1))
            nsp->transmitPacket(&answer, false);
        else
            replyFailed(packet, *nsp);
        return true;
    }

    if (header.SubId == NSP_MSG_SUBID_FILESYSTEM_SECTOR_WRITE) {
        // A write needs the whole head plus a full 512-byte sector. The flags word is never read,
        // since the sector bytes are taken from just after the head.
        if (data.size() < kSectorDataSize) {
            replyFailed(packet, *nsp);
            return true;
        }
        const std::uint32_t sector = reader.u32le();
        DBG_DEBUG("NspFilesystem: rawWrite drive %d sector %d", static_cast<int>(drive),
                  static_cast<int>(sector));
        // One sector from the request goes into the image, and success is a plain acknowledgement
        // of the request.
        if (image->rawWrite(data.data() + Task::NSP::kFilesystemDataHeadSize, sector, 1))
            nsp->transmitAckFor(&packet);
        else
            replyFailed(packet, *nsp);
        return true;
    }

    if (data.size() < kIoctlSize) {
        replyFailed(packet, *nsp);
        return true;
    }
    const std::uint32_t command = reader.u32le();
    std::uint32_t value = reader.u32le();
    DBG_DEBUG("NspFilesystem: ioctl drive %d cmd %d", static_cast<int>(drive), static_cast<int>(command));
    // Only the low byte selects the command. Example: command 0x0101 asks for the sector count,
    // and the full 0x0101 is echoed back with the image's count. Sync (0) and unknown commands
    // send the request's value back unchanged.
    switch (command & 0xFF) {
    case 1: {
        std::uint32_t sectors = 0;
        image->ioctl(1, &sectors);
        value = sectors;
        break;
    }
    case 2:
    case 3:
        // Both in bytes for the device: one sector, and a sector as the erase block.
        value = Task::NSP::kFilesystemSectorSize;
        break;
    default:
        break;
    }
    NspPacket answer;
    answer.header() = header;
    answer.clearFlag(NSP_FLAG_DEVICE | NSP_FLAG_REQUIRE_ACK);
    answer.setFlag(NSP_FLAG_ACK);
    answer.setDataSize(kIoctlSize);
    Util::ByteWriter record;
    record.u32le(drive).u32le(command).u32le(value);
    std::copy(record.buffer().begin(), record.buffer().end(), answer.data().begin());
    nsp->transmitPacket(&answer, false);
    return true;
}

int talvo_emulate_filesystem()
{
    // The images are owned here and outlive the handler; the drive table only holds raw pointers
    // to them.
    std::unique_ptr<Vermila::FatFS> sd;
    std::unique_ptr<Vermila::FatFS> flash;
    // An empty option means that drive is not served. Images are opened before waiting for the
    // device, so a bad image path fails without needing one.
    if (!talvoSdFileImage.empty()) {
        sd.reset(openImage(talvoSdFileImage, "Opening SD card image "));
        if (!sd)
            return -1;
    }
    if (!talvoFlashFileImage.empty()) {
        flash.reset(openImage(talvoFlashFileImage, "Opening ext flash image "));
        if (!flash)
            return -1;
    }
    if (!waitForEndDevice(0) || !requireDeviceFamily("Talvo", "talvo_emulate_filesystem"))
        return -1;
    const std::shared_ptr<EndDevice> device = currentDevice();
    // Only an NSP end device has a host to install the handler on; any other device ends the
    // command with -1.
    const auto nspDevice = std::dynamic_pointer_cast<NspEndDevice>(device);
    const std::shared_ptr<Duraridev::NspHost> host = nspDevice ? nspDevice->getHost() : nullptr;
    if (!host)
        return -1;

    TalvoDriveTable table;
    table.drives[0] = sd.get();
    table.drives[1] = flash.get();
    // Only loaded images are mounted. A failed mount returns before the handler is installed, so
    // the images are then neither served nor saved.
    if (sd && !mountDrive(*device, 0, "Mounting SD filesystem to device..."))
        return -1;
    if (flash && !mountDrive(*device, 1, "Mounting flash filesystem to device..."))
        return -1;

    if (!quiet)
        std::cout << "Serving filesystem(s)... CTRL-C to exit" << std::endl;
    // Cleared before each serve so that a cancel left over from an earlier run does not end this
    // one at once.
    s_servingCancelled = false;
    {
        CommandInterruptScope interrupt;
        host->setFallbackHandler(&talvoFsHandler, &table);
        // Leaves on cancellation or when the current device goes away, checking every
        // s_servePollMs milliseconds.
        for (;;) {
            if (s_servingCancelled || commandCancelRequested())
                break;
            if (!currentDevice()) {
                if (!quiet)
                    std::cout << std::endl << "Device lost. ";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(s_servePollMs.load()));
        }
        // Detached before the images are saved: the host runs handlers under its handler lock,
        // so once this returns no handler call touches the table or the images.
        host->setFallbackHandler(nullptr, nullptr);
    }
    if (!quiet)
        std::cout << "Quitting." << std::endl;
    // Each served image is written back to the file it was loaded from, including every sector the
    // device wrote while serving.
    if (flash && !flash->save(talvoFlashFileImage))
        std::cout << "Error: failed to save " << talvoFlashFileImage << std::endl;
    if (sd && !sd->save(talvoSdFileImage))
        std::cout << "Error: failed to save " << talvoSdFileImage << std::endl;
    return 0;
}
