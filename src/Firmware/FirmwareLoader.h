// Loaders of plain firmware files: Intel HEX, TI-TXT and raw binary. Each load returns a new
// model (owned by the caller) whose segment "main" holds the file's bytes as blocks, in file
// order, never sorted or merged. Only the TI-TXT loader can write a model back.
//
// Errors: a file that cannot be opened throws VermilaException "Cannot open firmware file";
// malformed Intel HEX and TI-TXT text throws FatalError with the loader's message. A reader that
// throws discards the model it was building.
#pragma once

#include "Firmware/Firmware.h"

#include <cstddef>
#include <cstdint>
#include <istream>

namespace DDR
{

class FirmwareLoader
{
  public:
    virtual ~FirmwareLoader();
    virtual Firmware* load(const char* path);
    virtual Firmware* load(const void* data, unsigned int size);
    virtual Firmware* load(std::istream& stream);
    // True when the file was written; false for a format that cannot be written and for a file
    // that cannot be opened or written.
    virtual bool save(const char* path, Firmware* firmware);
    // No loader reads enciphered files: both answer false.
    virtual bool setKey(const char* key);
    virtual bool setIv(const char* iv);
};

// Intel HEX. Data records (type 0) land at their 16-bit address plus the current extended
// address (type 2: segment base * 16; type 4: linear base << 16) plus the loader's offset, all
// in 32 bits; an end-of-file record (type 1) ends the read; start address records (3, 5) are
// skipped. Files without extended records therefore load at address + offset.
class HEXFirmwareLoader : public FirmwareLoader
{
  public:
    explicit HEXFirmwareLoader(std::size_t addressOffset);
    Firmware* load(const char* path) override;
    Firmware* load(const void* data, unsigned int size) override;
    Firmware* load(std::istream& stream) override;
    // There is no Intel HEX writer: returns false and writes nothing.
    bool save(const char* path, Firmware* firmware) override;

  private:
    std::uint32_t mOffset;
};

// TI-TXT: "@<hex address>" opens a section, hex byte tokens fill it, "q" ends the file; each
// section becomes one block.
class TIFirmwareLoader : public FirmwareLoader
{
  public:
    TIFirmwareLoader() = default;
    Firmware* load(const char* path) override;
    Firmware* load(const void* data, unsigned int size) override;
    Firmware* load(std::istream& stream) override;
    // Writes the blocks of "main" as TI-TXT with "\r\n" line ends, replacing the file
    // atomically.
    bool save(const char* path, Firmware* firmware) override;
};

// Raw binary: consecutive blocks of 512 bytes from the base address.
class BINFirmwareLoader : public FirmwareLoader
{
  public:
    explicit BINFirmwareLoader(std::size_t baseAddress);
    Firmware* load(const char* path) override;
    Firmware* load(const void* data, unsigned int size) override;
    Firmware* load(std::istream& stream) override;
    // There is no raw binary writer: returns false and writes nothing.
    bool save(const char* path, Firmware* firmware) override;

  private:
    std::uint32_t mBase;
};

} // namespace DDR
