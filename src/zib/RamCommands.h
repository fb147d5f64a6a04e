// Debugging and factory-maintenance commands of the "Kestiva" watch family: a RAM variable read
// or written by address or by name (through the linker map file of the watch's firmware), and
// the 512-byte information memory (four 128-byte segments, each closed by a CRC-16) read into a
// file, written from a file, and its segment CRCs recomputed in a file.
//
// Every routine that talks to the watch waits for a device and checks its family first. Files
// are written beside their target and renamed into place.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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

// Streams the watch's debug event log to standard output: with verbose_level 0 each read as
// {u16 length little-endian, bytes}, flushed at once; otherwise "Received n bytes ..." and a
// hex dump (unless quiet). A read with no bytes is followed by the idle wait (1000 ms) before the
// next; after data the next read follows at once. 0 when the event-log command fails (the watch
// went away or stopped answering), -1 when there is no device of the family. Ctrl+C keeps the
// default action and ends the process.
int realtimeTrace();
// The idle wait of realtimeTrace; empty restores the real sleep. Tests replace it so that
// nothing depends on the clock.
void setRealtimeTraceIdleWait(std::function<void(std::chrono::milliseconds)> wait);

using ByteBuffer = std::vector<std::uint8_t>;

// 0, or -1 (reported) when the file cannot be read or `expected` > 0 differs from its length.
int load_file(const std::string& path, ByteBuffer& buffer, std::uint32_t& size, int expected);
// 0, or -1 (reported). Without overwrite an existing name becomes "stem(n).ext", n = 1, 2, ...
int save_file(const std::string& path, const std::uint8_t* buffer, std::uint32_t size, bool overwrite);

class KestivaInfoMemoryObject;

// Recomputes the segment CRCs of the file (KestivaInfoMemoryObject::calculateCrc); -2 (nothing
// written) for a file shorter than one segment or not a whole number of segments.
int update_info_memory_crc(const std::string& path, int size, int segmentSize);
int read_info_memory(ByteBuffer& buffer, int address, int size);
int read_info_memory(const std::string& path, int address, int size);
int do_write_info_memory(int address, const std::uint8_t* data, int size);
int write_info_memory(const std::uint8_t* buffer, int address, int size, int bank);
int write_info_memory(const std::string& path, int address, int size, int bank);

// The calibration values of the file into the image: 0, or -2 when the file cannot be read or
// is shorter than the values the image takes (18 bytes, 21 from calibration format 169 on).
int merge_info_memory_calib(KestivaInfoMemoryObject& object, const std::string& calibration);
// The identity fields of a stored image into `object`: 0, or -1 when the file cannot be read or
// is not exactly `size` (512) bytes long.
int merge_info_memory(KestivaInfoMemoryObject& object, const std::string& stored, int size);
// Reads the watch's information memory, merges the stored image's identity and (unless the path
// is empty) the calibration file into it, finalises it, recomputes its CRCs and writes it back
// top bank first. 0, or the code of the first step that failed; -1 for a size other than 512.
int merge_info_memory(const std::string& stored, const std::string& calibration, int address, int size);
