// The front end's firmware commands: loading an image (TI-TXT, Intel HEX, raw binary or a TFI
// container) and showing it, choosing a flashing target by name, uploading the image to the
// current device, saving it as a TFI image for a target, and loading an external-flash image.
//
// One image is held for the whole run in the state below, written by the loaders and read by
// the upload and the save. Everything runs on the front end's thread; the device-lost callback
// may clear the current device at any time, so the upload holds the device it works on.
//
// The TFI keystream (AES-128 of the initialisation vector, XORed over the image) is
// obfuscation that the devices expect, not protection: nothing authenticates the bytes, and
// key and vector are the user's own. Keys and vectors are never printed or logged.
#pragma once

#include "Firmware/Firmware.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace DDR
{
class FirmwareTarget;
}

// ---- Loaded image -----------------------------------------------------------------------------
extern std::unique_ptr<DDR::Firmware> pFirmware;  // the parsed image (ti, ti2, bin, hex)
extern std::vector<std::uint8_t> tfiFirmwareData; // a TFI image, header first
extern std::uint32_t tfiFirmwareSize;             // == tfiFirmwareData.size()
extern bool firmwareLoaded;
extern std::uint32_t memStartAddr; // start address for bin, hex and generic targets

// ---- Switches of the option table (no bound variable there) -----------------------------------
extern bool firmwareNoReset;        // --noreset
extern bool firmwareStartApp;       // --startapp
extern bool firmwareAllowAnyDevice; // --allowanydevice
extern bool firmwareAllowAnyBom;    // --allowanybom
extern bool firmwareFlashForce;     // --flashforce
extern bool firmwareSaveChunks;     // the chunk (TFC) form of the save

// 32-byte TFI header (versions 1 and 2) and the 40-byte version 3 header, little-endian:
//   0 magic, 4 u16 flags, 6 u8 major, 7 u8 minor, 8 u16 build, 10 u8 hw major, 11 u8 hw minor,
//   12 u16 hw build, 14 target (16 bytes, zero-padded), 30 u16 CRC-16 of bytes 0-29;
//   version 3: 30 u32 payload size, 34 u32 payload checksum, 38 u16 CRC-16 of bytes 0-37.
struct TFIHeader {
    std::uint8_t bytes[32];
};
struct TFIv3Header {
    std::uint8_t bytes[40];
};

// 26.101: formats, loading and display.
void setFirmwareMemStartAddr();
int load_firmware();
int load_firmware_from_buffer(std::vector<std::uint8_t> buffer);
void show_tfi_header(const TFIHeader* header);
void show_tfiv3_header(const TFIv3Header* header);
void show_firmware_size();
bool isFirmwareType(const std::string& type);

// The target of a device or target name (any letter case), or null.
std::unique_ptr<DDR::FirmwareTarget> getFirmwareTargetFromName(const std::string& name);

int upload_firmware();

int save_firmware();
// CRC-16/CCITT-FALSE of the bytes in the low 16 bits.
std::uint32_t getFirmwarePayloadChecksum(const std::uint8_t* data, std::uint32_t length);

// The --ext file's non-empty 512-byte pieces (every piece with --full) appended to the "ext"
// segment of pFirmware, which is created when there is none.
int load_extflash();
// What the upload does after a failed start or finish command: sleep 2000 milliseconds, or
// the given function (tests); an empty function restores the sleep.
void setFirmwareRetryPause(std::function<void()> pause);
