// Debugging and factory-maintenance commands of the "Kestiva" watch family: a RAM variable read
// or written by address or by name (through the linker map file of the watch's firmware), and
// the 512-byte information memory (four 128-byte segments, each closed by a CRC-16) read into a
// file, written from a file, and its segment CRCs recomputed in a file.
//
// Every routine that talks to the watch waits for a device and checks its family first. Files
// are written beside their target and renamed into place.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr int kInfoMemoryAddress = 0x1800;
constexpr int kInfoMemorySize = 512;
constexpr int kInfoMemoryBankSize = 128;

// The address of a variable in the map file; 0 when the file cannot be opened or the name is not
// in it (reported on standard error). Throws boost::bad_lexical_cast when the text after the
// name is not hexadecimal.
std::uint32_t findRamAddress(const std::string& name, const std::string& mapFile);
int getRamValue();
int setRamValue();

using ByteBuffer = std::vector<std::uint8_t>;

// 0, or -1 (reported) when the file cannot be read or `expected` > 0 differs from its length.
int load_file(const std::string& path, ByteBuffer& buffer, std::uint32_t& size, int expected);
// 0, or -1 (reported). Without overwrite an existing name becomes "stem(n).ext", n = 1, 2, ...
int save_file(const std::string& path, const std::uint8_t* buffer, std::uint32_t size, bool overwrite);

// Stores the CRC-16 (polynomial 0x1021, initial value 0, no reflection, no final XOR) of each
// segment's bytes but the last two into those two bytes, low byte first. False (nothing
// changed) for a buffer shorter than one segment or a size that is not a whole number of
// segments.
bool calculateInfoMemoryCrc(std::uint8_t* buffer, int size, int segmentSize);

int update_info_memory_crc(const std::string& path, int size, int segmentSize);
int read_info_memory(ByteBuffer& buffer, int address, int size);
int read_info_memory(const std::string& path, int address, int size);
int do_write_info_memory(int address, const std::uint8_t* data, int size);
int write_info_memory(const std::uint8_t* buffer, int address, int size, int bank);
int write_info_memory(const std::string& path, int address, int size, int bank);
