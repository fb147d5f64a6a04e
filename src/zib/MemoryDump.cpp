/*
 * Moves raw device memory between the device and files: EEPROM and external-flash dumps and
 * restores, a sparse SD card image dump, a log-area clear, and loading an image into the device
 * object. Commands open the device through openDevice and check the memory size before any
 * transfer. The long loops work in fixed-size chunks and re-check currentDevice before each chunk,
 * so a lost device ends the command. Dump files are written through an atomic file that replaces
 * the target only after the last chunk. External-flash writes from images and from firmware block
 * lists meet in writeExtFlashBlocks, which checks sizes, erases, writes and optionally verifies,
 * steered by the flags below.
 */
#include "zib/MemoryDump.h"

#include "zib/DeviceWait.h"
#include "zib/Options.h"

#include "Common/AtomicFile.h"
#include "Common/Timer.h"
#include "Common/debug.h"
#include "Device/EndDevice.h"
#include "Duraridev/Protocol/ProtocolBase.h"
#include "Tasks/NspFsSectorTasks.h"

#include <boost/progress.hpp>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>

// When true, external-flash dumps, restores and block writes all start past the management area
// (see extFlashOffset).
bool extFlashSkipMgmt = true;
// When true, writeExtFlashBlocks skips its erase and dump_from_file keeps all-0xFF chunks, so
// every byte of the image is written.
bool fullExtCopy = false;
// When true, writeExtFlashBlocks reads every block back after writing and fails the command on a
// difference.
bool verifyExtFlash = false;

namespace
{

// The current device after the common opening: the wait, then an empty line unless quiet.
std::shared_ptr<EndDevice> openDevice(int protocol = 0, bool blankLine = true)
{
    if (!waitForEndDevice(protocol))
        return nullptr;
    std::shared_ptr<EndDevice> device = currentDevice();
    if (!device)
        return nullptr;
    // The wait checks the protocol only for a device it found itself; a device that was
    // already current must not get another protocol's memory layout written into it.
    if (protocol != 0 && device->getProtocol() != protocol) {
        if (!quiet)
            std::cout << "Failed: command requires device protocol " << getProtocolName(protocol)
                      << ", device uses " << getProtocolName(device->getProtocol()) << std::endl;
        return nullptr;
    }
    // blankLine is false only in load_memory_from_dump, which prints its progress text on the same
    // line.
    if (blankLine && !quiet)
        std::cout << std::endl;
    return device;
}

void printDeviceError(DeviceResult r)
{
    // Prints even when quiet, starting on a fresh line.
    std::cout << std::endl << "Error: " << EndDevice::getResultStr(r) << std::endl;
}

// The whole file, or nothing when it cannot be opened or read. Files above 4 GiB are refused
// (the sizes below are 32-bit).
std::optional<std::vector<std::uint8_t>> readWholeFile(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        if (!quiet)
            std::cout << std::endl << "Error: cannot open file " << file << std::endl;
        return std::nullopt;
    }
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The 32-bit cap lets callers cast the size to uint32_t without loss, as load_memory_from_dump
    // does.
    if (in.bad() || data.size() > UINT32_MAX) {
        std::cout << std::endl << "Error: cannot read file " << file << std::endl;
        return std::nullopt;
    }
    return data;
}

// The device's EEPROM size; 0, after saying so, when it has none.
std::uint32_t eepromSize(const std::shared_ptr<EndDevice>& device)
{
    const std::uint32_t n = device->getEepromSize();
    // The message prints even when quiet; callers check only for 0.
    if (n == 0)
        std::cout << "Error: device does not have Eeprom" << std::endl;
    return n;
}

// The device's external-flash size; 0, after saying so, when it has none.
std::uint32_t extFlashSize(const std::shared_ptr<EndDevice>& device)
{
    const std::uint32_t n = device->getExtFlashSize();
    if (n == 0)
        std::cout << "Error: device does not have external flash" << std::endl;
    return n;
}

// The whole file when it fits into `room` bytes of device memory; nothing, after saying so,
// otherwise.
std::optional<std::vector<std::uint8_t>> readImageFile(const std::string& file, std::uint32_t room)
{
    auto data = readWholeFile(file);
    // A file exactly room bytes long is accepted; a failed read passes through as an empty
    // optional.
    if (data && data->size() > room) {
        std::cout << "Error: file is too large to fit into ext flash" << std::endl;
        return std::nullopt;
    }
    return data;
}

// A device with an EEPROM and a file image that fits it, for the EEPROM restores; nothing,
// after saying why, otherwise.
struct EepromImage {
    std::shared_ptr<EndDevice> device;
    std::uint32_t size = 0; // the EEPROM's size
    // No longer than size, and possibly shorter; dumpee_from_file then writes only what the file
    // holds.
    std::vector<std::uint8_t> data;
};
// The device is checked first, so an unreadable file is reported only once a device with an EEPROM
// is present.
std::optional<EepromImage> openEepromImage(const std::string& file)
{
    EepromImage image;
    image.device = openDevice();
    if (!image.device)
        return std::nullopt;
    image.size = eepromSize(image.device);
    if (image.size == 0)
        return std::nullopt;
    auto data = readImageFile(file, image.size);
    if (!data)
        return std::nullopt;
    image.data = std::move(*data);
    return image;
}

// External-flash transfers are reliable only in the boot loader ("firmware.upload").
void warnIfApplicationRunning(const std::shared_ptr<EndDevice>& device, const char* what)
{
    // Only a warning; the transfer goes ahead either way.
    if (!device->hasOption("firmware.upload") && !quiet)
        std::cout << "Warning: " << what
                  << " might not work reliably when application is running. use BSL mode instead."
                  << std::endl;
}

// The closing line of a command that ended well.
void printDone()
{
    if (!quiet) {
        std::cout << std::endl;
        std::cout << "Done." << std::endl;
    }
}

std::filesystem::path absoluteTarget(const std::string& file)
{
    // The error_code overload never throws, so a path that cannot be resolved falls back to the
    // name as given.
    std::error_code ec;
    auto path = std::filesystem::absolute(file, ec);
    return ec ? std::filesystem::path(file) : path;
}

// Reads `size` bytes in chunks with `read` into a temporary file that replaces `file` only
// when every chunk was read and written.
int readToFile(const std::shared_ptr<EndDevice>& device, const std::string& file, std::uint32_t size,
               std::uint32_t chunkSize,
               DeviceResult (EndDevice::*read)(std::uint32_t, std::uint8_t*, std::uint32_t),
               std::uint32_t base)
{
    Timer timer;
    if (!quiet)
        std::cout << "Reading " << size << " bytes from device" << std::endl;
    boost::progress_display bar(size);
    std::unique_ptr<Util::AtomicFile> out;
    try {
        // Held by pointer so it can be built inside the try and still be used after it.
        out = std::make_unique<Util::AtomicFile>(absoluteTarget(file));
    } catch (const std::exception& e) {
        DBG_ERROR("dump: %s", e.what());
        std::cout << "Error: failed to create file" << std::endl;
        return -1;
    }
    // Example: size 1000 with chunkSize 480 reads 480, 480 and then 40 bytes, at base, base + 480
    // and base + 960.
    std::vector<std::uint8_t> buffer(chunkSize);
    std::uint32_t offset = 0;
    std::uint32_t remaining = size;
    // Ctrl+C ends the read between chunks; returning drops the temporary file.
    CommandInterruptScope interruptible;
    while (remaining > 0) {
        const std::uint32_t chunk = std::min(remaining, chunkSize);
        if (commandCancelRequested()) {
            if (!quiet)
                std::cout << "\n\nCancelled." << std::endl;
            return -1;
        }
        // Checked before every chunk, so an unplugged device stops the loop instead of failing
        // each remaining read.
        if (!currentDevice()) {
            std::cout << std::endl << "Error: device lost while dumping" << std::endl;
            return -1;
        }
        // The device address is base plus the running offset, while the file fills from its start;
        // so offset 0 of dump_to_file's file is flash address skip.
        const DeviceResult r = (device.get()->*read)(base + offset, buffer.data(), chunk);
        // Ctrl+C ends a read that waits on the device as a lost port would.
        if (r != DEVICE_RESULT_OK && commandCancelRequested()) {
            if (!quiet)
                std::cout << "\n\nCancelled." << std::endl;
            return -1;
        }
        if (r != DEVICE_RESULT_OK) {
            printDeviceError(r);
            return -1;
        }
        try {
            out->write(buffer.data(), chunk);
        } catch (const std::exception& e) {
            std::cout << std::endl << "Error: failed to write file: " << e.what() << std::endl;
            return -1;
        }
        offset += chunk;
        remaining -= chunk;
        bar += chunk;
    }
    try {
        // Only here does the file replace an existing one; every earlier return leaves the target
        // untouched.
        out->commit();
    } catch (const std::exception& e) {
        std::cout << std::endl << "Error: failed to write file: " << e.what() << std::endl;
        return -1;
    }
    if (!quiet) {
        std::cout << std::endl;
        std::cout << "Done. (" << timer.elapsed() << " seconds)" << std::endl;
    }
    return 0;
}

// Writes data[from, from + length) to the EEPROM at the same addresses, in 480-byte chunks.
int writeEepromRange(const std::shared_ptr<EndDevice>& device, const std::vector<std::uint8_t>& data,
                     std::uint32_t from, std::uint32_t length, boost::progress_display* bar)
{
    // Source and destination share indices: data[from + offset] goes to EEPROM address from +
    // offset, so data must hold at least from + length bytes.
    std::uint32_t offset = 0;
    while (offset < length) {
        const std::uint32_t chunk = std::min(length - offset, kEepromChunk);
        if (!currentDevice()) {
            std::cout << std::endl << "Error: device lost while writing" << std::endl;
            return -1;
        }
        const DeviceResult r = device->writeEeprom(from + offset, data.data() + from + offset, chunk);
        if (r != DEVICE_RESULT_OK) {
            printDeviceError(r);
            return -1;
        }
        offset += chunk;
        // bar may be null, as it is for the history area in dumpeelogs_from_file.
        if (bar)
            *bar += chunk;
    }
    return 0;
}

// The offset of the external-flash image: the management area is left out only when the
// flash is larger than it.
std::uint32_t extFlashOffset(std::uint32_t flashSize)
{
    // A flash no larger than kMgmtAreaSize gets offset 0, so size minus offset in the callers
    // never wraps below zero.
    return (extFlashSkipMgmt && flashSize > kMgmtAreaSize) ? kMgmtAreaSize : 0;
}

} // namespace

std::string formatMemSize(std::int64_t count)
{
    char text[32];
    // 0 reads as "N/A", not "0Bytes".
    if (count == 0)
        return "N/A";
    // Units are truncated by integer division: 1536 gives "1KB", and 3000000 gives "2MB".
    if (count < 1024)
        std::snprintf(text, sizeof text, "%" PRId64 "Bytes", count);
    else if (count < 1048576)
        std::snprintf(text, sizeof text, "%" PRId64 "KB", count / 1024);
    else
        std::snprintf(text, sizeof text, "%" PRId64 "MB", count / 1048576);
    return text;
}

bool isEmpty(const std::uint8_t* data, std::uint32_t length)
{
    // True when every byte is 0xFF, and also for length 0; dump_from_file uses it to drop such
    // chunks.
    return std::all_of(data, data + length, [](std::uint8_t b) { return b == 0xFF; });
}

void flashProgressCB(void* userData, Task::DeviceTask*, float progress)
{
    auto* bar = static_cast<boost::progress_display*>(userData);
    // With null userData, each report prints a dot instead.
    if (!bar) {
        if (!quiet) {
            std::cout << ".";
            std::cout.flush();
        }
        return;
    }
    // progress is a fraction: 0.375 gives target 37, and with the bar at 30 it advances by 7. A
    // lower or equal target changes nothing, since the bar only counts up. The clamp keeps the bar
    // within the 100 steps that save_device_logs gives it.
    const long target = std::clamp(static_cast<long>(progress * 100.0f), 0L, 100L);
    const long diff = target - static_cast<long>(bar->count());
    if (diff > 0)
        *bar += static_cast<unsigned long>(diff);
}

bool hasMgmtData(const std::uint8_t* data)
{
    // Reads exactly three bytes, so callers must supply at least three. An image starting with EB
    // 3C 90 is taken as having no management area in front.
    return !(data[0] == 0xEB && data[1] == 0x3C && data[2] == 0x90);
}

int dumpee_to_file(const std::string& file)
{
    auto device = openDevice();
    if (!device)
        return -1;
    const std::uint32_t n = eepromSize(device);
    if (n == 0)
        return -1;
    // Reads the whole EEPROM from address 0; nothing is written to the device.
    return readToFile(device, file, n, kEepromChunk, &EndDevice::readEeprom, 0);
}

int dump_to_file(const std::string& file)
{
    auto device = openDevice();
    if (!device)
        return -1;
    std::uint32_t size = extFlashSize(device);
    if (size == 0)
        return -1;
    warnIfApplicationRunning(device, "dump");
    const std::uint32_t skip = extFlashOffset(size);
    size -= skip; // skip is 0 unless size > skip
    // The file gets only the part past the offset, which dump_from_file writes back to the same
    // place when the flag has the same setting.
    return readToFile(device, file, size, kExtFlashChunk, &EndDevice::readExtFlash, skip);
}

int dumpee_from_file(const std::string& file)
{
    auto image = openEepromImage(file);
    if (!image)
        return -1;
    const auto& device = image->device;
    const std::uint32_t n = image->size;
    const std::vector<std::uint8_t>& data = image->data;
    if (!quiet)
        std::cout << "Writing " << n << " bytes to device" << std::endl;
    boost::progress_display bar(n);
    // Writes data.size() bytes, which readImageFile kept at or below n; a shorter file leaves the
    // EEPROM above it unwritten.
    if (writeEepromRange(device, data, 0, static_cast<std::uint32_t>(data.size()), &bar) != 0)
        return -1;
    printDone();
    return 0;
}

int dumpeelogs_from_file(const std::string& file)
{
    auto image = openEepromImage(file);
    if (!image)
        return -1;
    const auto& device = image->device;
    const std::uint32_t n = image->size;
    const std::vector<std::uint8_t>& data = image->data;
    // Both areas must lie inside the file and inside the EEPROM.
    constexpr std::uint32_t kEnd = kDiveLogAddress + kDiveLogLength;
    if (data.size() < kEnd || n < kEnd) {
        std::cout << "Error: file or device memory ends before the end of the log area (" << kEnd << " bytes)"
                  << std::endl;
        return -1;
    }
    if (!quiet) {
        std::cout << "Writing logs and history data to device" << std::endl;
        std::cout << std::endl << "Undump history..." << std::endl;
    }
    // History goes first, without a bar; a failure there stops before the log area is written.
    if (writeEepromRange(device, data, kDiveHistoryAddress, kDiveHistoryLength, nullptr) != 0)
        return -1;
    if (!quiet) {
        std::cout << "Done." << std::endl;
        std::cout << std::endl << "Undump Logs..." << std::endl;
    }
    boost::progress_display bar(kDiveLogLength);
    if (writeEepromRange(device, data, kDiveLogAddress, kDiveLogLength, &bar) != 0)
        return -1;
    printDone();
    return 0;
}

int clear_logs()
{
    // Only ZAR-protocol devices take this command; openDevice refuses a current device of any
    // other protocol.
    auto device = openDevice(Duraridev::PROTOCOL_TYPE_ZAR);
    if (!device)
        return -1;
    if (eepromSize(device) == 0)
        return -1;
    if (!quiet)
        std::cout << "Clearing all Logs..." << std::endl;
    // Log-ring header at 400: last, logs, head, tail (u16le each), then a u16le checksum: the
    // sum of address + value over the eight bytes before it. Cleared: 0x0C9C.
    std::uint8_t header[10] = {};
    // With an all-zero header the sum is 8 × 400 + (0 + … + 7) = 3228, stored low byte first:
    // header[8] = 0x9C and header[9] = 0x0C.
    std::uint32_t sum = 0;
    for (std::uint32_t i = 0; i < 8; ++i)
        sum += kDiveLogAddress + i + header[i];
    header[8] = static_cast<std::uint8_t>(sum & 0xFF);
    header[9] = static_cast<std::uint8_t>((sum >> 8) & 0xFF);
    // A single ten-byte write; the log data after the header is not written.
    const DeviceResult r = device->writeEeprom(kDiveLogAddress, header, sizeof header);
    if (r != DEVICE_RESULT_OK) {
        printDeviceError(r);
        return -1;
    }
    printDone();
    return 0;
}

namespace
{

// One block to write: `length` bytes at image address `address` (the management offset comes
// on top).
struct BlockView {
    // Relative to the management offset, which writeExtFlashBlocks and verifyBlock add.
    std::uint32_t address;
    // Borrowed from storage the caller owns, which must outlive the write.
    const std::uint8_t* data;
    std::uint32_t length;
};

// Reads the block back in pieces that fit the verification buffer and compares. -1 when a read
// failed; a difference is reported and sets `errors`.
int verifyBlock(EndDevice& device, const BlockView& block, std::uint32_t offset, bool* errors)
{
    std::uint8_t buffer[kVerifyBufferSize];
    // The offset is added here, so reads hit the place writeExtFlashBlocks wrote to.
    const std::uint32_t deviceAddress = block.address + offset;
    for (std::uint32_t done = 0; done < block.length;) {
        const std::uint32_t n = std::min<std::uint32_t>(kVerifyBufferSize, block.length - done);
        const DeviceResult r = device.readExtFlash(deviceAddress + done, buffer, n);
        if (r != DEVICE_RESULT_OK) {
            printDeviceError(r);
            return -1;
        }
        // At the first differing piece the block's start address is reported, not the piece's, and
        // the rest of the block is skipped. The return stays 0, so the remaining blocks are still
        // checked.
        if (!std::equal(buffer, buffer + n, block.data + done)) {
            char text[64];
            std::snprintf(text, sizeof text, "Error: Verify failed at block address 0x%x", deviceAddress);
            std::cout << std::endl << text << std::endl;
            if (errors)
                *errors = true;
            return 0;
        }
        done += n;
    }
    return 0;
}

int writeExtFlashBlocks(const std::vector<BlockView>& blocks)
{
    std::shared_ptr<EndDevice> device = currentDevice();
    if (!device) {
        std::cout << "Error: device lost" << std::endl;
        return -1;
    }
    const std::uint32_t size = device->getExtFlashSize();
    if (size == 0) {
        std::cout << "Error: device has no external flash" << std::endl;
        return -1;
    }
    // An empty list returns before the erase, which also keeps blocks.front() valid below.
    if (blocks.empty())
        return 0;
    const std::uint32_t offset = extFlashOffset(size);
    // room is the flash past the management offset, against which block addresses are measured.
    const std::uint64_t room = size - offset;
    std::uint64_t total = 0;
    // Example: with room 1000, blocks (0, 600) and (500, 300) pass, ending at 600 and 800 with a
    // total of 900. A further block (900, 200) fails because it ends at 1100. Overlapping blocks
    // pass as long as the total also fits.
    for (const auto& b : blocks) {
        total += b.length;
        // Each block must end inside the flash, not only the sum of the lengths.
        if (std::uint64_t(b.address) + b.length > room || total > room) {
            std::cout << "Error: external flash image size ("
                      << std::max<std::uint64_t>(total, std::uint64_t(b.address) + b.length)
                      << " bytes) is too big for the external memory (" << room << " bytes)" << std::endl;
            return -1;
        }
    }
    Timer timer;
    // With fullExtCopy no erase is done, so the area keeps whatever the blocks do not overwrite.
    if (!fullExtCopy) {
        if (!quiet)
            std::cout << "Erasing external memory..." << std::flush;
        // The management area below the offset is not part of the image and is kept.
        const DeviceResult r = device->eraseExtFlash(offset, static_cast<std::uint32_t>(room));
        if (r != DEVICE_RESULT_OK) {
            printDeviceError(r);
            return -1;
        }
        if (!quiet)
            std::cout << "Done. (" << timer.elapsed() << " seconds)" << std::endl;
    }
    timer.restart();
    if (!quiet)
        std::cout << (verifyExtFlash ? "Writing (with verify) " : "Writing ") << total
                  << " bytes to external flash" << std::endl;
    // No bar when quiet; the block loop checks it for null.
    std::unique_ptr<boost::progress_display> bar;
    if (!quiet)
        bar = std::make_unique<boost::progress_display>(static_cast<unsigned long>(total), std::cout, "\n",
                                                        "", "");
    // Each block goes to offset plus its image address, after a fresh check that the device is
    // still there.
    auto write = [&](const BlockView& b) {
        if (!currentDevice()) {
            std::cout << std::endl << "Error: device lost while writing" << std::endl;
            return false;
        }
        const DeviceResult r = device->writeExtFlash(offset + b.address, b.data, b.length);
        if (r != DEVICE_RESULT_OK) {
            printDeviceError(r);
            return false;
        }
        return true;
    };
    for (const auto& b : blocks) {
        if (!write(b))
            return -1;
        if (bar)
            *bar += b.length;
    }
    bool errors = false;
    // Verification runs only after every write; a mismatch only sets errors, while a failed read
    // aborts.
    if (verifyExtFlash) {
        if (!quiet)
            std::cout << "Verifying..." << std::endl;
        for (const auto& b : blocks)
            if (verifyBlock(*device, b, offset, &errors) != 0)
                return -1;
    }
    // The first block goes out once more after the pass, at the same address.
    if (!write(blocks.front()))
        return -1;
    if (!quiet)
        std::cout << "Done" << (errors ? ", with errors" : "") << ". (" << timer.elapsed() << " seconds)"
                  << std::endl;
    // A verify mismatch still fails the command, after the final write and the Done line.
    return errors ? -1 : 0;
}

BlockView viewOf(const DDR::Firmware::Block& b)
{
    return {b.getAddr(), b.getData(), b.getLength()};
}

} // namespace

int handle_extflash(const std::vector<ExtFlashBlock>& blocks)
{
    std::vector<BlockView> views;
    // The views borrow each block's vector, so blocks must stay alive until writeExtFlashBlocks
    // returns.
    for (const auto& b : blocks)
        views.push_back({b.address, b.data.data(), static_cast<std::uint32_t>(b.data.size())});
    return writeExtFlashBlocks(views);
}

int handle_extflash(const DDR::Firmware::BlockList& blocks)
{
    std::vector<BlockView> views;
    // Null entries in the list are skipped.
    for (const auto& b : blocks)
        if (b)
            views.push_back(viewOf(*b));
    return writeExtFlashBlocks(views);
}

int flashVerify(const DDR::Firmware::BlockPtr& block, std::uint32_t offset, bool* errors)
{
    const std::shared_ptr<EndDevice> device = currentDevice();
    // A null block is reported as a lost device too.
    if (!device || !block) {
        std::cout << std::endl << "Error: device lost" << std::endl;
        return -1;
    }
    // offset is added to each block address, so callers pass the same management offset that was
    // used for writing.
    return verifyBlock(*device, viewOf(*block), offset, errors);
}

int dump_from_file(const std::string& file)
{
    auto device = openDevice();
    if (!device)
        return -1;
    const std::uint32_t size = extFlashSize(device);
    if (size == 0)
        return -1;
    // The image must fit the flash above the management offset; file offset 0 lands at that
    // offset.
    const std::uint32_t available = size - extFlashOffset(size);
    auto data = readImageFile(file, available);
    if (!data)
        return -1;
    warnIfApplicationRunning(device, "undump");
    if (!quiet)
        std::cout << "Writing " << available << " bytes to device" << std::endl;
    std::vector<ExtFlashBlock> blocks;
    // The image is cut into kExtFlashChunk pieces at their file offsets; the last piece may be
    // shorter.
    for (std::size_t at = 0; at < data->size(); at += kExtFlashChunk) {
        const std::size_t len = std::min<std::size_t>(kExtFlashChunk, data->size() - at);
        const std::uint8_t* piece = data->data() + at;
        // All-0xFF pieces are dropped under the same fullExtCopy condition that makes
        // writeExtFlashBlocks erase first.
        if (!fullExtCopy && isEmpty(piece, static_cast<std::uint32_t>(len)))
            continue;
        // Each piece is copied into its own vector, which the views built by handle_extflash then
        // borrow.
        blocks.push_back({static_cast<std::uint32_t>(at), std::vector<std::uint8_t>(piece, piece + len)});
    }
    return handle_extflash(blocks);
}

int dump_sd_to_file(const std::string& file)
{
    auto device = openDevice();
    if (!device)
        return -1;
    // The command is limited to the Talvo family.
    if (!requireDeviceFamily("Talvo", "dump_sd_to_file"))
        return -1;
    if (!quiet) {
        std::cout << "Dumping SD card image to " << file << "...";
        std::cout.flush();
    }
    std::unique_ptr<Util::AtomicFile> out;
    try {
        out = std::make_unique<Util::AtomicFile>(absoluteTarget(file));
    } catch (const std::exception& e) {
        DBG_ERROR("sddump: %s", e.what());
        std::cout << "Error: failed to create file" << std::endl;
        return -1;
    }
    if (!quiet)
        std::cout << std::endl;
    // next is the first sector not yet in the file; written counts bytes for the progress line.
    std::uint64_t next = 0;
    std::uint64_t written = 0;
    // One sector of 0xFF bytes is written for each sector the device skips over.
    std::uint8_t empty[kSdSectorSize];
    std::fill(std::begin(empty), std::end(empty), 0xFF);
    std::uint8_t buffer[kSdSectorSize];
    try {
        for (;;) {
            if (!currentDevice()) {
                std::cout << std::endl << "Error: device lost while dumping" << std::endl;
                return -1;
            }
            Task::NSP::FilesystemSparseSectorRead task(0, static_cast<std::uint32_t>(next), device.get());
            task.runTask();
            if (task.taskResult() != Task::TASK_RESULT_OK) {
                std::cout << "Failed: " << Task::DeviceTask::taskResultStr(task.taskResult()) << std::endl;
                return -1;
            }
            const std::uint64_t s = task.getSector();
            // The device answers with the first used sector at or after the one asked for; an
            // earlier or absurdly distant one would loop for ever or fill the disk.
            if (s < next || s >= kMaxSdSectors) {
                std::cout << std::endl
                          << "Error: device reported sector " << s << " when asked for sector " << next
                          << std::endl;
                return -1;
            }
            // Example: with next 0 and s 3, three 0xFF sectors are written for 0, 1 and 2, then
            // sector 3's data, and next becomes 4. Each sector therefore sits at sector ×
            // kSdSectorSize in the file.
            for (; next < s; ++next) {
                out->write(empty, sizeof empty);
                written += kSdSectorSize;
            }
            // Reset before each copy, so any bytes getData leaves unfilled read 0xFF rather than
            // the previous sector's data.
            std::fill(std::begin(buffer), std::end(buffer), 0xFF);
            task.getData(buffer, sizeof buffer);
            out->write(buffer, sizeof buffer);
            written += kSdSectorSize;
            next = s + 1;
            if (!quiet) {
                std::cout << " " << formatMemSize(static_cast<std::int64_t>(written))
                          << " read            \r";
                std::cout.flush();
            }
            // The file is committed only at end of disk; every other exit leaves the target
            // unchanged.
            if (task.isEndOfDisk()) {
                DBG_DEBUG("Sparseread: Got eod at sector %u", static_cast<unsigned>(s));
                out->commit();
                if (!quiet)
                    std::cout << std::endl << "Done" << std::endl;
                return 0;
            }
        }
    } catch (const Util::AtomicFileError& e) {
        // Only AtomicFileError is caught here; other exceptions leave the function.
        std::cout << std::endl << "Error: failed to write file: " << e.what() << std::endl;
        return -1;
    }
}

int load_memory_from_dump(std::string file)
{
    auto device = openDevice(0, false);
    if (!device)
        return -1;
    // The file-system family takes the image as a served disk; that device class is not part
    // of this library yet, so it goes the generic way below.
    if (!quiet) {
        std::cout << "Loading device memory from " << file << "...";
        std::cout.flush();
    }
    auto image = readWholeFile(file);
    if (!image)
        return -1;
    // readWholeFile caps the size at UINT32_MAX, so this cast keeps the full length.
    const std::uint32_t length = static_cast<std::uint32_t>(image->size());
    // hasMgmtData is consulted only when three bytes exist; otherwise skip is 0 and the check
    // below reports the short file.
    const std::uint32_t skip = (length >= 3 && hasMgmtData(image->data())) ? kMgmtAreaSize : 0;
    // A file with management data that is shorter than kMgmtAreaSize is refused, since length -
    // skip would wrap.
    if (length < 3 || length < skip) {
        std::cout << std::endl << "Error: image file " << file << " is too short" << std::endl;
        return -1;
    }
    // ZAR devices get the whole image, management area included; other protocols get length - skip
    // bytes starting at skip.
    const DeviceResult r = device->getProtocol() == Duraridev::PROTOCOL_TYPE_ZAR
                               ? device->setExtFlash(image->data(), length)
                               : device->setExtFlash(image->data() + skip, length - skip);
    if (r != DEVICE_RESULT_OK) {
        if (!quiet)
            std::cout << "Failed." << std::endl;
        return -1;
    }
    if (!quiet)
        std::cout << "Done." << std::endl;
    return 0;
}
