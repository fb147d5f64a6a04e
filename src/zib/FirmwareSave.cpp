/*
 * Builds a TFI image from pFirmware for the target named by tfiFirmwareDevice and writes it to
 * firmwareSaveName. save_firmware checks the save type and the required command-line fields.
 * saveImpl then resolves, optimizes and validates the target, parses key and vector, and picks one
 * of two forms. The stream form is a 32-byte header followed by the serialized tasks of the
 * target, together with erase and write tasks for an external-flash segment. The chunk form is
 * serialized by TuvaroFirmware from header properties set beforehand. With a key, the bytes after
 * the magic are run through a CommAES keystream: the counter-less pass for the stream form, the
 * counter pass for the chunk form.
 */
#include "zib/FirmwareCommands.h"

#include "zib/MemoryDump.h"
#include "zib/Options.h"
#include "zib/ProgramInfo.h"

#include "Common/AtomicFile.h"
#include "Common/ByteReader.h"
#include "Common/CommAES.h"
#include "Common/StringConv.h"
#include "Firmware/FirmwareTarget.h"
#include "Firmware/TuvaroFirmware.h"
#include "Tasks/NspTaskReadMemory.h"
#include "Tasks/TaskList.h"

#include <array>
#include <cstring>
#include <iostream>

namespace
{

using Key = std::array<std::uint8_t, 16>;

// Key and vector are zero unless saveImpl parses both, and on is set only then.
struct Encryption {
    bool on = false;
    Key key{};
    Key iv{};
};

// Turns version text into the TFI version triple; the accepted text is whatever parseVersion
// accepts.
DDR::TFIVersionInternal version(const std::string& text)
{
    const ProgramVersion v = parseVersion(text);
    return DDR::TFIVersionInternal(v.major, v.minor, v.build);
}

// True only when an "ext" segment exists and holds bytes; getSize is asked only after the segment
// is found.
bool hasExt()
{
    const auto& segments = pFirmware->getMemorySegments();
    const auto it = segments.find("ext");
    return it != segments.end() && pFirmware->getSize("ext") != 0;
}

// 32-byte stream-form header; see TFIHeader for the layout.
std::vector<std::uint8_t> streamHeader(const std::string& device, bool encrypt)
{
    // Every save type except "tfi2" gets the TFI1 magic here. The any-device and any-hardware
    // flags, and the fields they blank, apply only to TFI2.
    const bool v2 = firmwareSaveType == "tfi2";
    std::uint16_t flags = encrypt ? DDR::TFI_FLAG_ENCRYPTED : 0;
    if (v2 && firmwareAllowAnyBom)
        flags |= DDR::TFI_FLAG_ALLOW_ANY_HARDWARE;
    if (v2 && firmwareAllowAnyDevice)
        flags |= DDR::TFI_FLAG_ALLOW_ANY_DEVICE;
    const DDR::TFIVersionInternal fw = version(tfiFirmwareVersion);
    const DDR::TFIVersionInternal hw =
        (v2 && firmwareAllowAnyBom) ? DDR::TFIVersionInternal() : version(tfiFirmwareTargetHardware);
    std::uint8_t name[16] = {};
    // The device name is cut to 16 bytes and zero-padded: "Ostrel" fills 6 bytes followed by 10
    // zeros. With TFI2 and --allowanydevice the name stays all zero.
    if (!(v2 && firmwareAllowAnyDevice))
        std::memcpy(name, device.data(), std::min<std::size_t>(device.size(), 16));
    Util::ByteWriter w;
    w.bytes(reinterpret_cast<const std::uint8_t*>(v2 ? "TFI2" : "TFI1"), 4);
    w.u16le(flags).u8(fw.major).u8(fw.minor).u16le(fw.build).u8(hw.major).u8(hw.minor).u16le(hw.build);
    w.bytes(name, 16);
    std::vector<std::uint8_t> header = w.take();
    // The CRC covers the 30 bytes written so far and is appended low byte first, which brings the
    // header to 32 bytes.
    const std::uint16_t crc = DDR::crc16(header.data(), 30);
    header.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    header.push_back(static_cast<std::uint8_t>(crc >> 8));
    return header;
}

// Header and recorded command stream. Empty on failure (reported).
std::optional<std::vector<std::uint8_t>> streamForm(DDR::FirmwareTarget& target, const std::string& device,
                                                    const Encryption& enc, std::size_t& bodySize)
{
    // The list has no device: its tasks are only recorded, never run.
    Task::TaskList list(nullptr);
    target.getStartTasks(list, *pFirmware);
    const bool ext = hasExt();
    // Task order is: start, erasing all external flash (unless fullExtCopy), programming, the
    // external-flash writes, finalization.
    if (ext && !fullExtCopy)
        list.addTask(new Task::NSP::EraseExtFlash(0, 0xFFFFFFFF, nullptr));
    target.getProgrammingTasks(list, *pFirmware);
    if (ext) {
        // With extFlashSkipMgmt, each ext block is written kMgmtAreaSize bytes beyond its own
        // address.
        const std::uint32_t offset = extFlashSkipMgmt ? kMgmtAreaSize : 0;
        for (const auto& b : pFirmware->getSegment("ext"))
            list.addTask(
                new Task::NSP::WriteExtFlash(b->getAddr() + offset, b->getData(), b->getLength(), nullptr));
    }
    target.getFinalizationTasks(list, *pFirmware);
    void* raw = nullptr;
    std::uint32_t size = 0;
    const bool ok = list.serializeTasks(&raw, &size);
    // The serialized buffer is adopted before the result is checked, so it is released on failure
    // too.
    std::unique_ptr<std::uint8_t[]> stream(static_cast<std::uint8_t*>(raw));
    if (!ok) {
        std::cout << "Error: firmware serialization failed" << std::endl;
        return std::nullopt;
    }
    std::vector<std::uint8_t> header = streamHeader(device, enc.on);
    if (!quiet)
        std::cout << std::endl;
    TFIHeader shown;
    std::memcpy(shown.bytes, header.data(), sizeof shown.bytes);
    // The header is shown from its plain bytes, before any encipherment.
    show_tfi_header(&shown);
    std::vector<std::uint8_t> image = header;
    image.insert(image.end(), stream.get(), stream.get() + size);
    if (enc.on) {
        // Obfuscation the devices expect (see FirmwareCommands.h), not protection.
        Duraridev::CommAES cipher(enc.key.data(), enc.iv.data());
        if (!quiet)
            std::cout << "Encrypting..." << std::flush;
        // For TFI2, header bytes 4-31 are processed first, then the cipher is reset so the body
        // pass starts its keystream afresh. For TFI1 only the body is processed.
        if (firmwareSaveType == "tfi2") {
            cipher.dummyProcessBuffer(image.data() + 4, 28);
            cipher.reset();
        }
        cipher.dummyProcessBuffer(image.data() + DDR::kTfiHeaderSize, size);
    }
    // bodySize excludes the header; it is the size the final message reports for this form.
    bodySize = size;
    return image;
}

// Copies the buffer that serialize allocated into a vector and releases the original.
std::optional<std::vector<std::uint8_t>> serialize(DDR::TuvaroFirmware& firmware, DDR::FirmwareTarget& target)
{
    unsigned char* data = nullptr;
    unsigned int size = 0;
    if (!firmware.serialize(target, &data, &size)) {
        std::cout << "Error: firmware serialization failed" << std::endl;
        return std::nullopt;
    }
    std::unique_ptr<unsigned char[]> owned(data);
    return std::vector<std::uint8_t>(data, data + size);
}

// A new cipher is built for each call, so every pass starts its keystream from the vector.
void counterPass(std::uint8_t* data, std::size_t length, const Encryption& enc)
{
    // Obfuscation the devices expect (see FirmwareCommands.h), not protection.
    Duraridev::CommAES cipher(enc.key.data(), enc.iv.data());
    cipher.processBuffer(data, static_cast<unsigned int>(length));
}

std::optional<std::vector<std::uint8_t>> chunkForm(DDR::FirmwareTarget& target, const std::string& device,
                                                   const Encryption& enc)
{
    if (firmwareSaveType == "tfi") {
        std::cout << "Error: chunk format requires TFI v2 or TFI v3" << std::endl;
        return std::nullopt;
    }
    const bool v3 = firmwareSaveType == "tfi3";
    DDR::TuvaroFirmware firmware(*pFirmware);
    DDR::TFIVersionInternal fw = version(tfiFirmwareVersion);
    DDR::TFIVersionInternal hw =
        firmwareAllowAnyBom ? DDR::TFIVersionInternal() : version(tfiFirmwareTargetHardware);
    std::string target16 = device;
    // Enciphered chunk images also carry the counter-mode flag, matching the pass that counterPass
    // applies.
    std::uint16_t flags = enc.on ? (DDR::TFI_FLAG_ENCRYPTED | DDR::TFI_FLAG_ENCRYPT_CTR) : 0;
    if (firmwareFlashForce)
        flags |= DDR::TFI_FLAG_FLASH_FORCE;
    if (firmwareAllowAnyBom)
        flags |= DDR::TFI_FLAG_ALLOW_ANY_HARDWARE;
    if (firmwareAllowAnyDevice)
        flags |= DDR::TFI_FLAG_ALLOW_ANY_DEVICE;
    int format = v3 ? 3 : 2;
    firmware.setProperty("version", &fw);
    firmware.setProperty("hwversion", &hw);
    // With --allowanydevice the target property is left unset.
    if (!firmwareAllowAnyDevice)
        firmware.setProperty("target", &target16);
    firmware.setProperty("flags", &flags);
    firmware.setProperty("fileformat", &format);
    if (!talvoSdRootPath.empty())
        firmware.appendFileSystem(talvoSdRootPath);
    auto image = serialize(firmware, target);
    if (!image)
        return std::nullopt;
    // The TFI3 header carries the size and CRC-16 of the payload as it ends up in the file,
    // enciphered when a key is given. So the image is serialized once, its payload enciphered and
    // measured, and the properties set. The image is then serialized again and its payload
    // enciphered again. Finally header bytes 4-39 get their own counter pass.
    if (v3) {
        auto payloadPass = [&](std::vector<std::uint8_t>& bytes) {
            if (!enc.on)
                return;
            if (!quiet)
                std::cout << "Done." << std::endl << "Encrypting payload..." << std::flush;
            counterPass(bytes.data() + DDR::kTfiV3HeaderSize, bytes.size() - DDR::kTfiV3HeaderSize, enc);
        };
        payloadPass(*image);
        std::uint32_t payloadSize = static_cast<std::uint32_t>(image->size() - DDR::kTfiV3HeaderSize);
        std::uint32_t checksum =
            getFirmwarePayloadChecksum(image->data() + DDR::kTfiV3HeaderSize, payloadSize);
        firmware.setProperty("payloadSize", &payloadSize);
        firmware.setProperty("payloadChecksum", &checksum);
        image = serialize(firmware, target);
        if (!image)
            return std::nullopt;
        payloadPass(*image);
        if (enc.on) {
            if (!quiet)
                std::cout << "Done." << std::endl << "Encrypting header..." << std::flush;
            counterPass(image->data() + 4, DDR::kTfiV3HeaderSize - 4, enc);
        }
    } else if (enc.on) {
        if (!quiet)
            std::cout << "Done." << std::endl << "Encrypting..." << std::flush;
        counterPass(image->data() + 4, image->size() - 4, enc);
    }
    return image;
}

int saveImpl()
{
    auto target = getFirmwareTargetFromName(tfiFirmwareDevice);
    if (!target) {
        std::cout << "Error: no firmware target found for '" << tfiFirmwareDevice << "'" << std::endl;
        return -1;
    }
    // Only the exact name "OstrelV2" is written into the header as "Ostrel"; the target lookup
    // above uses the name as given.
    const std::string device = tfiFirmwareDevice == "OstrelV2" ? std::string("Ostrel") : tfiFirmwareDevice;
    if (!pFirmware) {
        std::cout << "Error: no firmware loaded" << std::endl;
        return -1;
    }
    // The image is optimized for the target before validation, and both change or check pFirmware
    // in place.
    target->optimize(*pFirmware);
    if (!target->validate(*pFirmware)) {
        std::cout << "Error: firmware is invalid for " << device << std::endl;
        return -1;
    }
    Encryption enc;
    // Giving only one of key and vector is an error; the arrays start zeroed, so shorter hex text
    // is zero-padded.
    if (!firmwareKey.empty() || !firmwareIv.empty()) {
        if (firmwareKey.empty() || firmwareIv.empty()) {
            std::cout << std::endl << "Error: for encryption you must specify both key and iv" << std::endl;
            return -1;
        }
        if (Util::StringToHexBuffer(firmwareKey, enc.key.data(), 16) < 0) {
            std::cout << std::endl << "Error: key is too big" << std::endl;
            return -1;
        }
        if (Util::StringToHexBuffer(firmwareIv, enc.iv.data(), 16) < 0) {
            std::cout << std::endl << "Error: iv is too big" << std::endl;
            return -1;
        }
        enc.on = true;
        // Key and vector stay off the console and the log.
        if (!quiet)
            std::cout << "Using key and iv for encryption" << std::endl;
    }
    if (!quiet)
        std::cout << "Processing..." << std::flush;
    // For the chunk form the reported size is the whole file, for the stream form the body only.
    std::size_t shownSize = 0;
    std::optional<std::vector<std::uint8_t>> image;
    if (firmwareSaveChunks) {
        image = chunkForm(*target, device, enc);
        if (image)
            shownSize = image->size();
    } else {
        image = streamForm(*target, device, enc, shownSize);
    }
    if (!image)
        return -1;
    if (!quiet)
        std::cout << "Done." << std::endl << "Saving image to " << firmwareSaveName << "..." << std::flush;
    try {
        Util::writeFileAtomically(firmwareSaveName, *image);
    } catch (const std::exception& e) {
        std::cout << std::endl << "Error: cannot write " << firmwareSaveName << ": " << e.what() << std::endl;
        return -1;
    }
    if (!quiet)
        std::cout << "Done. Image size is " << shownSize << " bytes." << std::endl;
    return 0;
}

} // namespace

std::uint32_t getFirmwarePayloadChecksum(const std::uint8_t* data, std::uint32_t length)
{
    // The 16-bit CRC is returned widened, so the high 16 bits are zero.
    return DDR::crc16(data, length);
}

int save_firmware()
{
    const std::string& type = firmwareSaveType;
    // The checks here run before any target is resolved or any output is built.
    if (type != "tfi" && type != "tfi2" && type != "tfi3") {
        std::cout << "only TFI saving supported at the moment" << std::endl;
        return -1;
    }
    if ((tfiFirmwareTargetHardware.empty() && !firmwareAllowAnyBom) || tfiFirmwareVersion.empty() ||
        (tfiFirmwareDevice.empty() && !firmwareAllowAnyDevice)) {
        std::cout << "Saving needs to have firmware version, target device (or --allowanydevice), and target "
                     "hardware version (or --allowanybom) defined in command line."
                  << std::endl;
        return -1;
    }
    if (type == "tfi" && (firmwareAllowAnyBom || firmwareAllowAnyDevice || firmwareFlashForce)) {
        std::cout << "Error: --flashforce, --allowanydevice and --allowanybom requires TFI v2 or TFI v3"
                  << std::endl;
        return -1;
    }
    // Any std::exception thrown while saving ends here as a reported -1.
    try {
        return saveImpl();
    } catch (const std::exception& e) {
        std::cout << "Exception caught: " << e.what() << std::endl;
        return -1;
    }
}
