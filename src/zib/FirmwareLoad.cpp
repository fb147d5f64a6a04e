/*
 * Holds the firmware state that the front end declares and fills it from a file or a buffer.
 * load_firmware reads the whole file and passes the bytes to load_firmware_from_buffer. That
 * function keeps a TFI image raw in tfiFirmwareData after checking its magic, its length and, for
 * TFI1, its header CRC; a ti, ti2, bin or hex image is parsed into pFirmware instead. The bin and
 * hex loaders take memStartAddr, so setFirmwareMemStartAddr must run before them.
 * show_firmware_size prints the TFI header, deciphering a TFI2 or TFI3 header whose CRC fails when
 * key and vector are given, or else the size of each segment of pFirmware.
 */
#include "zib/FirmwareCommands.h"

#include "zib/Options.h"

#include "Common/ByteReader.h"
#include "Common/CommAES.h"
#include "Common/Exceptions.h"
#include "Common/StringConv.h"
#include "Firmware/FirmwareLoader.h"
#include "Firmware/FirmwareTarget.h"
#include "Firmware/TfiReader.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

std::unique_ptr<DDR::Firmware> pFirmware;
std::vector<std::uint8_t> tfiFirmwareData;
std::uint32_t tfiFirmwareSize = 0;
bool firmwareLoaded = false;
std::uint32_t memStartAddr = 0;

bool firmwareNoReset = false;
bool firmwareStartApp = false;
bool firmwareAllowAnyDevice = false;
bool firmwareAllowAnyBom = false;
bool firmwareFlashForce = false;
bool firmwareSaveChunks = false;

namespace
{

// ASCII-only lower-casing that ignores the locale: bytes outside 'A'-'Z' pass unchanged, so
// "Talvo2Serv" becomes "talvo2serv".
std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return text;
}

// Reports the rejected type unless quiet and returns -1, so callers can end with `return
// invalidType();`.
int invalidType()
{
    if (!quiet)
        std::cout << "Invalid firmware type '" << firmwareType << "'" << std::endl;
    return -1;
}

// Key and vector of --key and --iv as 16 zero-padded bytes; false (reported) when either is
// longer or not hexadecimal.
bool parseKeyAndIv(std::array<std::uint8_t, 16>& key, std::array<std::uint8_t, 16>& iv)
{
    // Both arrays are cleared first, so bytes the parse does not write stay zero and form the
    // padding.
    key.fill(0);
    iv.fill(0);
    // A negative result means the text holds more than 16 bytes; any exception thrown while
    // parsing is reported as a text that is not hexadecimal.
    try {
        if (Util::StringToHexBuffer(firmwareKey, key.data(), 16) < 0) {
            std::cout << std::endl << "Error: key is too big" << std::endl;
            return false;
        }
        if (Util::StringToHexBuffer(firmwareIv, iv.data(), 16) < 0) {
            std::cout << std::endl << "Error: iv is too big" << std::endl;
            return false;
        }
    } catch (const std::exception&) {
        std::cout << std::endl << "Error: key and iv must be hexadecimal byte lists" << std::endl;
        return false;
    }
    return true;
}

// Shows the fields shared by both header layouts, from a plain (deciphered) copy.
void showFields(const std::uint8_t* h, bool v3)
{
    // The reader is bounded by the layout's size and starts at offset 4, right after the magic,
    // taking flags, firmware version and hardware version in header order.
    Util::ByteReader r(h, v3 ? 40 : 32);
    r.seek(4);
    const std::uint16_t flags = r.u16le();
    const unsigned major = r.u8(), minor = r.u8(), build = r.u16le();
    const unsigned hwMajor = r.u8(), hwMinor = r.u8(), hwBuild = r.u16le();
    // The name runs from byte 14 to the first zero; a name that fills all 16 bytes has no zero and
    // is taken whole.
    const std::size_t nameLength = std::find(h + 14, h + 30, 0) - (h + 14);
    const std::string target(reinterpret_cast<const char*>(h + 14), nameLength);
    if (quiet)
        return;
    std::cout << "Firmware version: " << major << "." << minor << "." << build << std::endl;
    std::cout << "Firmware target device: " << target << std::endl;
    // The hardware version is printed twice: as numbers and as characters. Major is printed as a
    // character, minor as a digit, the build's high byte as a character and its low byte as a
    // digit. For example 65, 2 and 0x4201 print "65.2.16897 (A2.B1)".
    std::cout << "Firmware target hardware: " << hwMajor << "." << hwMinor << "." << hwBuild << " ("
              << static_cast<char>(hwMajor) << static_cast<char>('0' + hwMinor) << "."
              << static_cast<char>(hwBuild >> 8) << static_cast<char>('0' + (hwBuild & 0xFF)) << ")"
              << std::endl;
    // TFI1 and TFI2 headers share the flag names of format 2.
    std::cout << "Firmware flags: " << DDR::tfiFlagNames(flags, v3 ? 3 : 2) << std::endl;
    // The "None" line is followed by an empty one.
    if (flags == 0)
        std::cout << std::endl;
}

// The header as given, or deciphered when its CRC says it is enciphered; false when it cannot
// be shown (reported).
template <std::size_t N> bool plainHeader(const std::uint8_t* header, bool mayBeEnciphered, std::uint8_t* out)
{
    // The copy is made first, so the caller gets the bytes even when they are returned unchanged.
    // The CRC sits little-endian in the last two bytes and covers everything before them; for N =
    // 32 it covers bytes 0-29. A mismatch on a header that may be enciphered is taken to mean that
    // it is enciphered.
    std::memcpy(out, header, N);
    const std::size_t crcAt = N - 2;
    const std::uint16_t stored = static_cast<std::uint16_t>(header[crcAt] | (header[crcAt + 1] << 8));
    if (!mayBeEnciphered || DDR::crc16(header, crcAt) == stored)
        return true;
    if (firmwareKey.empty() || firmwareIv.empty()) {
        std::cout << std::endl
                  << "Encrypted header, cannot show firmware info unless both key and iv are specified"
                  << std::endl;
        return false;
    }
    std::array<std::uint8_t, 16> key{}, iv{};
    if (!parseKeyAndIv(key, iv))
        return false;
    // Bytes 4-31 were enciphered with the counter-less keystream (obfuscation, see the header).
    Duraridev::CommAES cipher(key.data(), iv.data());
    // Only the copy is deciphered, the 28 bytes after the 4-byte magic; the caller's header stays
    // as it was.
    cipher.dummyProcessBuffer(out + 4, 28);
    return true;
}

} // namespace

// Only exact, case-sensitive matches count, so "TFI" is rejected.
bool isFirmwareType(const std::string& type)
{
    for (const char* t : {"ti", "ti2", "tfi", "tfi2", "tfi3", "bin", "hex"})
        if (type == t)
            return true;
    return false;
}

void setFirmwareMemStartAddr()
{
    // Device names are compared lower-cased. Any device not in the table gets the 0xFC00 default
    // set below; a matching row replaces it. For example "Talvo2Serv" gives 0x84000000.
    const std::string device = lower(tfiFirmwareDevice);
    static const std::pair<const char*, std::uint32_t> kTable[] = {
        {"dartel", 0x18000}, {"dartel_s120", 0}, {"corboot", 0x14000},      {"yqx", 0x2000},
        {"talvo", 0},        {"talvo2", 0},      {"talvoserv", 0x84000000}, {"talvo2serv", 0x84000000},
        {"talvobsl", 0},     {"talvo2bsl", 0},
    };
    memStartAddr = 0xFC00;
    for (const auto& [name, address] : kTable)
        if (device == name)
            memStartAddr = address;
}

int load_firmware()
{
    // The type is checked first, so a bad type fails before the file is opened.
    if (!isFirmwareType(firmwareType))
        return invalidType();
    if (!quiet)
        std::cout << "Loading firmware from " << firmwareFile << "... " << std::flush;
    std::ifstream in(firmwareFile, std::ios::binary);
    if (!in) {
        // errno is copied before any output call can overwrite it.
        const int error = errno;
        if (!quiet)
            std::cout << "Failed." << std::endl << "errno: " << std::strerror(error) << std::flush;
        return -1;
    }
    std::vector<std::uint8_t> buffer((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only bad() marks a read error; reaching the end of the file sets eof and fail, which are
    // expected here.
    if (in.bad()) {
        if (!quiet)
            std::cout << "Failed." << std::endl;
        return -1;
    }
    if (!quiet)
        std::cout << "Done." << std::endl;
    return load_firmware_from_buffer(std::move(buffer));
}

int load_firmware_from_buffer(std::vector<std::uint8_t> buffer)
{
    if (!isFirmwareType(firmwareType))
        return invalidType();
    if (!quiet)
        std::cout << std::endl << "Processing firmware... " << std::flush;
    const std::string& type = firmwareType;
    // The size and bytes are stored before the checks. A rejected image stays in tfiFirmwareData,
    // but firmwareLoaded is not set.
    if (type == "tfi" || type == "tfi2" || type == "tfi3") {
        tfiFirmwareSize = static_cast<std::uint32_t>(buffer.size());
        tfiFirmwareData = std::move(buffer);
        const auto& d = tfiFirmwareData;
        // The magic decides the minimum length: 40 bytes for TFI3, 32 for TFI1 and TFI2. A file
        // holding only "TFI3" fails the length check.
        const bool v3 = d.size() >= 4 && std::memcmp(d.data(), "TFI3", 4) == 0;
        const bool known = d.size() >= 4 && (std::memcmp(d.data(), "TFI1", 4) == 0 ||
                                             std::memcmp(d.data(), "TFI2", 4) == 0 || v3);
        if (!known || d.size() < (v3 ? 40u : 32u)) {
            std::cout << std::endl << "Error: invalid TFI firmware " << std::endl;
            return -1;
        }
        // Only a TFI1 header CRC is checked here, because TFI2 and TFI3 headers may be enciphered,
        // and then their CRC does not match.
        if (std::memcmp(d.data(), "TFI1", 4) == 0 && DDR::crc16(d.data(), 30) != (d[30] | (d[31] << 8))) {
            std::cout << std::endl << "Error: invalid checksum for firmware" << std::endl;
            return -1;
        }
    } else {
        // The bin and hex loaders take memStartAddr when they are built; ti and ti2 both use the
        // TI loader.
        std::unique_ptr<DDR::FirmwareLoader> loader;
        if (type == "bin")
            loader = std::make_unique<DDR::BINFirmwareLoader>(memStartAddr);
        else if (type == "hex")
            loader = std::make_unique<DDR::HEXFirmwareLoader>(memStartAddr);
        else
            loader = std::make_unique<DDR::TIFirmwareLoader>();
        std::unique_ptr<DDR::Firmware> firmware;
        try {
            // The loader's raw result is adopted at once. A VermilaException is reported with its
            // text, and a null result fails below.
            firmware.reset(loader->load(buffer.data(), static_cast<unsigned int>(buffer.size())));
        } catch (const VermilaException& e) {
            std::cout << std::endl << "Error while loading firmware: " << e.what() << std::endl;
            return -1;
        }
        if (!firmware) {
            if (!quiet)
                std::cout << "Failed." << std::endl;
            return -1;
        }
        // pFirmware is replaced only after a successful parse, so a failed load keeps the earlier
        // image.
        pFirmware = std::move(firmware);
    }
    if (!quiet)
        std::cout << "Done." << std::endl;
    firmwareLoaded = true;
    return 0;
}

void show_tfi_header(const TFIHeader* header)
{
    const std::uint8_t* h = header->bytes;
    // Among the 32-byte layouts only TFI2 may be enciphered. TFI1 and an unknown magic are shown
    // as stored, even when their CRC is wrong.
    const bool v2 = std::memcmp(h, "TFI2", 4) == 0;
    if (!quiet)
        std::cout << "TFI version: "
                  << (v2                               ? "TFI2"
                      : std::memcmp(h, "TFI1", 4) == 0 ? "TFI1"
                                                       : "(unknown)")
                  << std::endl;
    std::uint8_t plain[32];
    // plainHeader has already reported why the fields cannot be shown.
    if (!plainHeader<32>(h, v2, plain))
        return;
    showFields(plain, false);
}

void show_tfiv3_header(const TFIv3Header* header)
{
    const std::uint8_t* h = header->bytes;
    if (!quiet)
        std::cout << "TFI version: TFI3" << std::endl;
    std::uint8_t plain[40];
    // Only a header that really starts with "TFI3" is tried for deciphering.
    if (!plainHeader<40>(h, std::memcmp(h, "TFI3", 4) == 0, plain))
        return;
    showFields(plain, true);
}

void show_firmware_size()
{
    // The layout follows firmwareType, not the magic. Data shorter than the header prints nothing.
    if (firmwareType == "tfi" || firmwareType == "tfi2" || firmwareType == "tfi3") {
        const bool v3 = firmwareType == "tfi3";
        if (tfiFirmwareData.size() < (v3 ? 40u : 32u))
            return;
        if (v3) {
            TFIv3Header h;
            std::memcpy(h.bytes, tfiFirmwareData.data(), sizeof h.bytes);
            show_tfiv3_header(&h);
        } else {
            TFIHeader h;
            std::memcpy(h.bytes, tfiFirmwareData.data(), sizeof h.bytes);
            show_tfi_header(&h);
        }
        return;
    }
    // For the other types, each segment's byte size and block count are printed; nothing is
    // printed when quiet or when nothing is loaded.
    if (quiet || !pFirmware)
        return;
    std::cout << "Firmware size: " << std::endl;
    for (const auto& [name, blocks] : pFirmware->getMemorySegments())
        std::cout << "\t" << name << ": " << pFirmware->getSize(name) << " bytes ("
                  << pFirmware->getNumBlocks(name) << " blocks)" << std::endl;
}
