// The TFI firmware image container and its chunk-form writer.
//
// All integers little-endian; no padding, no end marker, no chunk count.
// Header V1/V2 (32 bytes): 0 magic "TFI1"/"TFI2", 4 u16 flags, 6 version (u8 major, u8 minor,
//   u16 build), 10 hardware version (same), 14 target name (16 bytes, zero-padded, no
//   terminator when 16 long), 30 u16 CRC-16 of bytes 0..29.
// Header V3 (40 bytes): bytes 0..29 as above with "TFI3", 30 u32 payload size, 34 u32 payload
//   CRC-16 (upper 16 bits zero), 38 u16 CRC-16 of bytes 0..37.
// Chunk: 4 id bytes, u32 payload length, payload.
//   "FLIE" erase range: V3 u32 address, u32 length; V1/V2 u32 address, u16 0.
//   "FLII" image data: u32 address, u16 CRC-16 of the data, the data.
//   "FDLT", "DCRT", "FAPD": file-system chunks (TuvaroFilesystem.cpp).
// Order: header, "FLIE" per "main_erase" block, "FLII" per "main" block, file-system chunks.
// CRC-16 is CRC-16/CCITT-FALSE (crc16 in FirmwareTarget.h).
#pragma once

#include "Firmware/Firmware.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace DDR
{

class FirmwareTarget;

struct TFIVersionInternal {
    TFIVersionInternal() = default;
    TFIVersionInternal(std::uint8_t maj, std::uint8_t min, std::uint16_t bld)
        : major(maj), minor(min), build(bld)
    {
    }
    // "major.minor.build"; 0.0.0 for any text that does not parse.
    static TFIVersionInternal fromString(const std::string& text);

    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint16_t build = 0;
};

// Header flags.
constexpr std::uint16_t TFI_FLAG_ENCRYPTED = 0x0001;
constexpr std::uint16_t TFI_FLAG_DEVICE_ENCRYPTED = 0x0002;
constexpr std::uint16_t TFI_FLAG_ALLOW_ANY_DEVICE = 0x0004;
constexpr std::uint16_t TFI_FLAG_ALLOW_ANY_HARDWARE = 0x0008;
constexpr std::uint16_t TFI_FLAG_ENCRYPT_CTR = 0x0010;
constexpr std::uint16_t TFI_FLAG_FLASH_FORCE = 0x0020;

constexpr std::uint32_t kTfiHeaderSize = 32;
constexpr std::uint32_t kTfiV3HeaderSize = 40;

class TuvaroFirmware : public Firmware
{
  public:
    class Buffer
    {
      public:
        void add(const void* data, std::size_t length);
        // A new array of exactly the collected bytes, released by the caller with delete[].
        unsigned char* toBuffer() const;
        const std::vector<unsigned char>& bytes() const { return mBytes; }

      private:
        std::vector<unsigned char> mBytes;
    };

    TuvaroFirmware();
    // Shares the segments and blocks of the given model.
    explicit TuvaroFirmware(const Firmware& firmware);
    ~TuvaroFirmware() override;

    // Writes the whole image into a new array (released with delete[]); false when the
    // file-system chunks could not be written, and then nothing is handed out.
    bool serialize(FirmwareTarget& target, unsigned char** data, unsigned int* size) override;
    // Keys: "target" (std::string), "version", "hwversion" (TFIVersionInternal), "flags"
    // (u16), "fileformat" (int 2 or 3), "payloadSize", "payloadChecksum" (u32). Others are
    // ignored.
    void setProperty(const std::string& key, void* value) override;
    // The host directory whose contents follow the flash chunks; empty for none.
    void appendFileSystem(const std::string& directory) { mFileSystemDirectory = directory; }

    std::uint32_t fileFormat() const { return mFileFormat; }

  private:
    void writeHeader(Buffer& buffer, FirmwareTarget& target);
    void writeHeaderV3(Buffer& buffer, FirmwareTarget& target);
    void writeFlashInternalEraseChunks(Buffer& buffer);
    void writeFlashInternalChunks(Buffer& buffer);
    bool processFilesystem(Buffer& buffer);
    bool processFilesystemV1(Buffer& buffer);
    bool appendFileData(Buffer& buffer, const std::string& hostPath, const std::string& name);
    static void writeChunkHeader(Buffer& buffer, const char* id, std::uint32_t length);

    std::uint32_t mFileFormat;
    std::string mTarget;
    TFIVersionInternal mVersion;
    TFIVersionInternal mHwVersion;
    std::uint16_t mFlags = 0;
    std::uint32_t mPayloadSize = 0;
    std::uint32_t mPayloadChecksum = 0;
    std::string mFileSystemDirectory;
    std::map<std::string, bool> mDirectories;
};

// The keystream of enciphered chunk-form images (flags ENCRYPTED | ENCRYPT_CTR), applied in
// place to a serialized image: V1/V2 from byte 4 to the end; V3 first the payload (after which
// the payload fields and the header CRC are filled in for the enciphered payload), then header
// bytes 4..39 with a fresh stream. key and iv are 16 bytes each.
// This is obfuscation that the devices expect, not protection: the key is the user's, nothing
// authenticates the bytes, and anyone with the key and vector reads the image.
bool applyTfiKeystream(std::vector<unsigned char>& image, const unsigned char* key, const unsigned char* iv);

} // namespace DDR
