/*
 * Implements the watch memory commands for the Kestiva family: reading and writing RAM values,
 * streaming the debug event log, and reading, writing, re-checksumming and merging the information
 * memory. Each device command waits for an end device and checks the family, then runs one NSP
 * task against it and reports task errors through printTaskError. Inputs come from the option
 * globals ram_variable, ram_value, ram_size, ram_map_file, quiet and verbose_level. File work goes
 * through load_file and save_file. merge_info_memory chains the other functions: read the device
 * image, merge a stored file and optional calibration values, recompute the CRCs, then write the
 * image back in banks.
 */
#include "zib/RamCommands.h"

#include "zib/DeviceWait.h"
#include "zib/FrontEndIo.h"
#include "zib/Options.h"

#include "Common/DebugUtil.h"
#include "Common/StringConv.h"
#include "Device/EndDevice.h"
#include "Device/Kestiva/KestivaInfoMemoryObject.h"
#include "Device/Kestiva/KestivaTasks.h"
#include "Duraridev/Protocol/NspPacket.h"
#include "Tasks/NspTaskReadMemory.h"

#include <boost/algorithm/string/trim.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

namespace
{

// Passed to requireDeviceFamily, so each device command here refuses a watch of any other family.
constexpr const char* kFamily = "Kestiva";

// The watch after the wait and the family check; null when either failed (reported there).
std::shared_ptr<EndDevice> watchFor(const char* command)
{
    // The command name is passed on so that the family check can report which command it refused.
    if (!waitForEndDevice(0) || !requireDeviceFamily(kFamily, command))
        return nullptr;
    return currentDevice();
}

// Prints nothing under quiet; callers still return their own error codes either way.
void printTaskError(Task::TaskResult r)
{
    if (!quiet)
        std::cout << std::endl << "Error: " << Task::DeviceTask::taskResultStr(r) << std::endl << std::endl;
}

// Parses hexadecimal text; nullopt when it is not one hexadecimal number.
std::optional<std::uint32_t> hexValue(const std::string& text)
{
    // Any exception thrown by Util::StringToHex maps to nullopt, so callers only ever see a number
    // or nothing.
    try {
        return Util::StringToHex(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The address that "var" names: hexadecimal text, else a map-file name; 0 ends the command.
std::uint32_t variableAddress()
{
    // Text that parses as hex is used directly, so a variable named like "beef" is never looked up
    // in the map. Text that parses to 0 but is not "0", such as "00" or a non-hex name, falls back
    // to the map file. A failed lookup returns 0, which ends the command.
    std::uint32_t address = hexValue(ram_variable).value_or(0);
    if (address == 0 && ram_variable != "0")
        address = findRamAddress(ram_variable, ram_map_file);
    return address;
}

constexpr std::chrono::milliseconds kTraceIdleWait{1000};

// Empty until setRealtimeTraceIdleWait installs a function. realtimeTrace then calls that function
// instead of sleeping, so tests can run the loop without real delays.
std::function<void(std::chrono::milliseconds)>& traceIdleWait()
{
    static std::function<void(std::chrono::milliseconds)> wait;
    return wait;
}

std::string lowerHex(std::uint32_t value)
{
    // Sixteen characters hold the at most 8 hex digits of a 32-bit value plus the terminator. The
    // output is lower case with no "0x" prefix.
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

} // namespace

std::uint32_t findRamAddress(const std::string& name, const std::string& mapFile)
{
    std::ifstream in(mapFile);
    if (!in) {
        std::cerr << "ERROR: Invalid map file " << mapFile << ". Consider using --map-file." << std::endl;
        return 0;
    }
    // The name must stand between spaces, so "cnt" does not match inside "cnt2". On the first
    // matching line, the text after the name is trimmed and read as the hex address.
    const std::string needle = " " + name + " ";
    std::string line;
    while (std::getline(in, line)) {
        // Drops the carriage return at the end of lines from map files that use CRLF line endings.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::size_t at = line.find(needle);
        if (at == std::string::npos)
            continue;
        std::string rest = line.substr(at + needle.size());
        boost::algorithm::trim(rest);
        return Util::StringToHex(rest);
    }
    std::cerr << "ERROR: Variable " << name << " not found in map file " << mapFile << "." << std::endl;
    return 0;
}

int getRamValue()
{
    // The address is resolved before waiting for the device, so a bad name or map file fails
    // without contacting the device.
    const std::uint32_t address = variableAddress();
    if (address == 0)
        return -1;
    const auto device = watchFor("getRamValue");
    if (!device)
        return -1;
    if (!quiet)
        std::cout << "Getting " << ram_size << " bytes from RAM address " << Util::HexToString(address)
                  << std::endl;
    Task::NSP::ReadRam read(address, ram_size, device.get());
    const Task::TaskResult r = read.runTask();
    if (r != Task::TASK_RESULT_OK) {
        printTaskError(r);
        return -1;
    }
    // Exactly ram_size bytes are copied out, and the dump labels them starting from the RAM
    // address itself.
    ByteBuffer bytes(ram_size);
    read.getData(bytes.data(), ram_size);
    Util::streamDumpHex(std::cout, bytes.data(), ram_size, address);
    return 0;
}

int setRamValue()
{
    const std::uint32_t address = variableAddress();
    if (address == 0)
        return -1;
    // A value is parsed before anything else is checked, so text that is not hex stops the command
    // before the size check or the device wait.
    const std::optional<std::uint32_t> value = hexValue(ram_value);
    if (!value) {
        // Writing 0 for text that is no number would change the watch's memory unasked.
        std::cout << "Error: value '" << ram_value << "' is not hexadecimal" << std::endl;
        return -1;
    }
    // Only 1, 2 or 4 bytes can be written. This check also runs before the device wait.
    if (ram_size != 1 && ram_size != 2 && ram_size != 4) {
        if (!quiet)
            std::cout << "No support for setting data size " << ram_size << std::endl;
        return -1;
    }
    // The value is split little-endian and the task takes the first ram_size bytes. For example,
    // 0x1234 with size 2 writes 34 12, and higher bytes are dropped.
    std::uint8_t bytes[4];
    for (unsigned i = 0; i < 4; ++i)
        bytes[i] = static_cast<std::uint8_t>(*value >> (8 * i));
    const auto device = watchFor("setRamValue");
    if (!device)
        return -1;
    if (!quiet)
        std::cout << "Setting " << ram_size << " bytes from RAM address " << Util::HexToString(address)
                  << " to " << ram_value << std::endl;
    Task::NSP::WriteMemory write(NSP_MSG_ID_RAM, address, bytes, ram_size, device.get());
    const Task::TaskResult r = write.runTask();
    if (r != Task::TASK_RESULT_OK) {
        printTaskError(r);
        return -1;
    }
    return 0;
}

void setRealtimeTraceIdleWait(std::function<void(std::chrono::milliseconds)> wait)
{
    traceIdleWait() = std::move(wait);
}

int realtimeTrace()
{
    const auto device = watchFor("realtimeTrace");
    if (!device)
        return -1;
    // Loops until a read task fails, which ends the trace with 0; there is no other way out of the
    // loop.
    for (;;) {
        Task::NSP::NspTaskDebugEventLogGet read(device.get());
        if (read.runTask() != Task::TASK_RESULT_OK)
            return 0;
        ByteBuffer bytes(Task::NSP::NspTaskDebugEventLogGet::kBufferSize);
        const std::uint32_t n = read.getData(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        // An empty read waits one second, through the hook or a real sleep, before polling again.
        if (n == 0) {
            if (traceIdleWait())
                traceIdleWait()(kTraceIdleWait);
            else
                std::this_thread::sleep_for(kTraceIdleWait);
            continue;
        }
        // At verbose level 0, each chunk goes to standard output as a two-byte little-endian
        // length followed by the raw bytes, so a reader can split the binary stream; 300 bytes are
        // framed as 2C 01. Higher levels print a hex dump offset from 0, and only when not quiet.
        if (verbose_level == 0) {
            const char length[2] = {static_cast<char>(n & 0xFF), static_cast<char>(n >> 8)};
            std::cout.write(length, 2);
            std::cout.write(reinterpret_cast<const char*>(bytes.data()), n);
            std::cout.flush();
        } else {
            std::ostringstream dump;
            Util::streamDumpHex(dump, bytes.data(), n, 0);
            if (!quiet)
                std::cout << "Received " << n << " bytes of event log data: " << std::endl << dump.str();
        }
    }
}

int load_file(const std::string& path, ByteBuffer& buffer, std::uint32_t& size, int expected)
{
    std::ifstream in(path, std::ios::binary);
    ByteBuffer bytes;
    if (in)
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // The file must open and read without a hard error. With expected at 0 or below, any size is
    // accepted; otherwise the size must match exactly, so expected 512 refuses a 511-byte file.
    const bool ok = in.is_open() && !in.bad() && (expected <= 0 || bytes.size() == std::size_t(expected));
    if (!ok) {
        if (!quiet)
            std::cout << std::endl
                      << "Error: Reading " << FrontEnd::quotedPath(path) << " failed." << std::endl
                      << std::endl;
        return -1;
    }
    // buffer and size change only on success; a failed read leaves both as they were.
    buffer = std::move(bytes);
    size = static_cast<std::uint32_t>(buffer.size());
    return 0;
}

int save_file(const std::string& path, const std::uint8_t* buffer, std::uint32_t size, bool overwrite)
{
    namespace fs = std::filesystem;
    fs::path target(path);
    // Without overwrite, an existing "info.bin" becomes "info(1).bin", then "info(2).bin", and so
    // on until a free name is found in the same folder. The error_code form of exists returns
    // false on an error instead of throwing, which also ends the search.
    if (!overwrite) {
        const fs::path given(path);
        std::error_code ec;
        for (unsigned n = 1; fs::exists(target, ec); ++n)
            target = given.parent_path() /
                     (given.stem().string() + "(" + std::to_string(n) + ")" + given.extension().string());
    }
    // Writes to the chosen name, which may differ from path, and reports that name on failure.
    if (!FrontEnd::writeBytes(target, std::span(buffer, size))) {
        if (!quiet)
            std::cout << std::endl
                      << "Error: Writing " << FrontEnd::quotedPath(target.string()) << " failed." << std::endl
                      << std::endl;
        return -1;
    }
    return 0;
}

int update_info_memory_crc(const std::string& path, int size, int segmentSize)
{
    if (!quiet)
        std::cout << "Updating segment CRC values in information memory file." << std::endl;
    ByteBuffer buffer;
    std::uint32_t length = 0;
    // Returns -1 when the file cannot be read at size bytes, -2 when the segment split or the CRC
    // step fails, and -3 when the write-back fails. For example, 512 bytes with segments of 128
    // give four segments, while segments of 100 leave 12 bytes over and give -2.
    if (load_file(path, buffer, length, size) != 0)
        return -1;
    // A partial last segment would keep a stale CRC: such a file is refused whole.
    if (segmentSize <= 0 || length % static_cast<std::uint32_t>(segmentSize) != 0 ||
        !KestivaInfoMemoryObject::calculateCrc(buffer.data(), static_cast<int>(length), segmentSize))
        return -2;
    // The file is rewritten under its own name, with overwrite set.
    if (save_file(path, buffer.data(), length, true) != 0)
        return -3;
    if (!quiet)
        std::cout << "Done." << std::endl;
    return 0;
}

int read_info_memory(ByteBuffer& buffer, int address, int size)
{
    const auto device = watchFor("read_info_memory");
    if (!device)
        return -1;
    if (!quiet)
        std::cout << "Reading information memory from device." << std::endl;
    // A watch in its boot loader reads the information memory as flash.
    const NspMsgId area = device->getName() == "BSL" ? NSP_MSG_ID_FLASH : NSP_MSG_ID_RAM;
    // Reads exactly size bytes from the address. The result moves into buffer only after the task
    // succeeded, so buffer is untouched on -1 or -2.
    Task::NSP::ReadMemory read(area, static_cast<std::uint32_t>(address), static_cast<std::uint32_t>(size),
                               device.get());
    const Task::TaskResult r = read.runTask();
    if (r != Task::TASK_RESULT_OK) {
        printTaskError(r);
        return -2;
    }
    ByteBuffer bytes(static_cast<std::size_t>(size));
    read.getData(bytes.data(), static_cast<std::uint32_t>(size));
    buffer = std::move(bytes);
    return 0;
}

int read_info_memory(const std::string& path, int address, int size)
{
    ByteBuffer buffer;
    if (const int r = read_info_memory(buffer, address, size); r != 0)
        return r;
    // Saved without overwrite, so an existing file keeps its content and the image gets a numbered
    // name.
    if (save_file(path, buffer.data(), static_cast<std::uint32_t>(size), false) != 0)
        return -3;
    if (!quiet)
        std::cout << "Done." << std::endl;
    return 0;
}

int do_write_info_memory(int address, const std::uint8_t* data, int size)
{
    // Returns -1 for no device or the wrong family, -2 for null data or a size of 0 or less, and
    // -3 when the write task fails.
    if (!waitForEndDevice(0))
        return -1;
    if (!data || size <= 0)
        return -2;
    if (!requireDeviceFamily(kFamily, "do_write_info_memory"))
        return -1;
    const auto device = currentDevice();
    if (!device)
        return -1;
    // The printed range is inclusive: address 0x1800 with 128 bytes prints "1800 - 187f".
    if (!quiet)
        std::cout << "Writing information memory segment(s) " << lowerHex(address) << " - "
                  << lowerHex(address + size - 1) << " to device." << std::endl;
    Task::NSP::WriteMemory write(NSP_MSG_ID_FLASH, static_cast<std::uint32_t>(address), data,
                                 static_cast<std::uint32_t>(size), device.get());
    const Task::TaskResult r = write.runTask();
    if (r != Task::TASK_RESULT_OK) {
        printTaskError(r);
        return -3;
    }
    return 0;
}

int write_info_memory(const std::uint8_t* buffer, int address, int size, int bank)
{
    // Example with size 512, bank 128 and address 0x1800: the 128 bytes at buffer+384 go to 0x1980
    // first, then the 384 bytes at buffer go to 0x1800. A failed top write stops before the rest
    // is written.
    if (size < bank || bank <= 0)
        return -1;
    // The top bank is written first, then the banks below it.
    if (const int r = do_write_info_memory(address + size - bank, buffer + size - bank, bank); r != 0)
        return r;
    if (size == bank) {
        // Nothing below the top bank: a zero-length write would only be refused.
        if (!quiet)
            std::cout << "Done." << std::endl;
        return 0;
    }
    const int r = do_write_info_memory(address, buffer, size - bank);
    if (r == 0 && !quiet)
        std::cout << "Done." << std::endl;
    return r;
}

int write_info_memory(const std::string& path, int address, int size, int bank)
{
    ByteBuffer buffer;
    std::uint32_t length = 0;
    // When size is positive, the file must hold exactly size bytes. A read failure gives -4; every
    // other code comes from the buffer overload.
    if (load_file(path, buffer, length, size) != 0)
        return -4;
    return write_info_memory(buffer.data(), address, size, bank);
}

int merge_info_memory_calib(KestivaInfoMemoryObject& object, const std::string& calibration)
{
    ByteBuffer values;
    std::uint32_t length = 0;
    // A file of any length is read, then checked against the object's calibration size, so a file
    // longer than needed is accepted.
    if (load_file(calibration, values, length, 0) != 0)
        return -2;
    const auto needed = static_cast<std::uint32_t>(object.calibrationValuesSize());
    if (length < needed) {
        if (!quiet)
            std::cout << std::endl
                      << "Error: " << FrontEnd::quotedPath(calibration) << " holds " << length
                      << " bytes of calibration values, " << needed << " are needed." << std::endl
                      << std::endl;
        return -2;
    }
    object.setCalibrationValues(values.data());
    return 0;
}

int merge_info_memory(KestivaInfoMemoryObject& object, const std::string& stored, int size)
{
    ByteBuffer bytes;
    std::uint32_t length = 0;
    // The stored file must be exactly one image long; otherwise this returns -1 before anything is
    // merged.
    if (size != KestivaInfoMemoryObject::kImageSize || load_file(stored, bytes, length, size) != 0)
        return -1;
    const KestivaInfoMemoryObject source(std::span<const std::uint8_t>(bytes.data(), length));
    // The device's object is passed first and non-const, and the stored file's object second as
    // const.
    KestivaInfoMemoryObject::merge(object, source);
    return 0;
}

// Returns -1 for a wrong size or a bad stored file, -1 or -2 from the device read, -2 from the
// calibration file, and otherwise write_info_memory's code.
int merge_info_memory(const std::string& stored, const std::string& calibration, int address, int size)
{
    // The object holds exactly one 512-byte image; any other size would read or write past it.
    if (size != KestivaInfoMemoryObject::kImageSize) {
        if (!quiet)
            std::cout << std::endl
                      << "Error: the information memory is " << KestivaInfoMemoryObject::kImageSize
                      << " bytes, not " << size << "." << std::endl
                      << std::endl;
        return -1;
    }
    ByteBuffer buffer;
    if (const int r = read_info_memory(buffer, address, size); r != 0)
        return r;
    // The device image is the base: the stored file is merged into it first, and the calibration
    // values are set only after that merge.
    KestivaInfoMemoryObject object(std::span<const std::uint8_t>(buffer.data(), buffer.size()));
    if (const int r = merge_info_memory(object, stored, size); r != 0)
        return r;
    if (!calibration.empty())
        if (const int r = merge_info_memory_calib(object, calibration); r != 0)
            return r;
    // finalize runs before updateCrc, so the CRCs are computed over the finished image.
    object.finalize();
    object.updateCrc();
    // The image is written back in segment-sized banks, top segment first, through the buffer
    // overload of write_info_memory.
    return write_info_memory(object.getMemory(), address, size, KestivaInfoMemoryObject::kSegmentSize);
}
