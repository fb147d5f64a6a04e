/*
 * Reads Intel HEX, TI-TXT and raw binary firmware into a new model, and writes TI-TXT back. For
 * HEX and TI-TXT, the path and buffer loads wrap their input in a stream and pass it to the stream
 * reader. For raw binary it goes the other way: the stream reader pulls everything into memory and
 * the buffer load cuts it into blocks. Each block gets a fresh new[] copy of its bytes, which it
 * then owns. The model sits in a unique_ptr while parsing and is released to the caller only when
 * the read finishes.
 */
#include "Firmware/FirmwareLoader.h"

#include "Common/AtomicFile.h"
#include "Common/Exceptions.h"
#include "Common/debug.h"

#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/stream.hpp>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace DDR
{

namespace
{

// Length of each raw binary block; the last block takes whatever remains, e.g. 1300 bytes give
// blocks of 512, 512 and 276.
constexpr unsigned kBinBlockSize = 512;

unsigned char* copyBytes(const unsigned char* data, std::size_t n)
{
    // At least one byte is allocated, so an empty record or section still yields a non-null array
    // for the block to delete[]; with n of 0 nothing is copied.
    auto* out = new unsigned char[n ? n : 1];
    if (n)
        std::memcpy(out, data, n);
    return out;
}

// Value of one hex digit of either case, or -1, which each caller turns into a FatalError.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A null path and a file that will not open both throw the same exception; the open stream is
// moved out to the caller.
std::ifstream openFirmwareFile(const char* path, std::ios::openmode mode)
{
    std::ifstream in;
    if (path)
        in.open(path, mode);
    if (!path || !in.is_open())
        throw VermilaException("Cannot open firmware file");
    return in;
}

// A stream over size bytes of caller memory, without copying them.
using MemoryStream = boost::iostreams::stream<boost::iostreams::array_source>;

} // namespace

FirmwareLoader::~FirmwareLoader() = default;
// The base loader reads and writes nothing: each load returns null and save returns false.
Firmware* FirmwareLoader::load(const char*)
{
    return nullptr;
}
Firmware* FirmwareLoader::load(const void*, unsigned int)
{
    return nullptr;
}
Firmware* FirmwareLoader::load(std::istream&)
{
    return nullptr;
}
bool FirmwareLoader::save(const char*, Firmware*)
{
    return false;
}
bool FirmwareLoader::setKey(const char*)
{
    return false;
}
bool FirmwareLoader::setIv(const char*)
{
    return false;
}

// Intel HEX -----------------------------------------------------------------------------------

HEXFirmwareLoader::HEXFirmwareLoader(std::size_t addressOffset)
    : mOffset(static_cast<std::uint32_t>(addressOffset))
{
}

Firmware* HEXFirmwareLoader::load(const char* path)
{
    std::ifstream in = openFirmwareFile(path, std::ios::in);
    return load(in);
}

Firmware* HEXFirmwareLoader::load(const void* data, unsigned int size)
{
    // The stream reads the caller's buffer in place, so data must stay valid until this call
    // returns.
    MemoryStream in(static_cast<const char*>(data), size);
    return load(in);
}

Firmware* HEXFirmwareLoader::load(std::istream& stream)
{
    // Record: ':' count(2) address(4) type(2) data(2 * count) checksum(2), hex text; the
    // checksum is the two's complement of the byte sum of count, address, type and data.
    auto model = std::make_unique<Firmware>();
    // Extended address set by the most recent type 2 or 4 record; it applies to every later data
    // record until the next one.
    std::uint32_t base = 0;
    std::string line;
    std::vector<unsigned char> bytes;
    // Lines after the end-of-file record are never read, while an empty line before it throws.
    // Characters past the checksum, such as the '\r' of CRLF line ends, are never examined.
    while (std::getline(stream, line)) {
        if (line.empty() || line[0] != ':')
            throw FatalError("HexFirmwareLoader: Line not started with ':', possibly invalid firmware file");
        // Decodes the byte whose two hex digits start at pos, throwing if the line ends early or a
        // digit is not hex.
        auto byteAt = [&line](std::size_t pos) {
            if (pos + 2 > line.size())
                throw FatalError("HexFirmwareLoader: Line too short, possibly invalid firmware file");
            const int hi = hexDigit(line[pos]), lo = hexDigit(line[pos + 1]);
            if (hi < 0 || lo < 0)
                throw FatalError("HexFirmwareLoader: Invalid hex digit, possibly invalid firmware file");
            return static_cast<unsigned char>(hi * 16 + lo);
        };
        const unsigned count = byteAt(1);
        // The two address bytes form a big-endian 16-bit offset, e.g. "0030" gives 0x0030.
        const std::uint32_t address = (std::uint32_t(byteAt(3)) << 8) | byteAt(5);
        const unsigned type = byteAt(7);
        if (type == 1)
            break; // end of file; its checksum is not examined
        // Any other type, including 3 and 5, is skipped before its data or checksum is read.
        if (type != 0 && type != 2 && type != 4)
            continue; // start address records
        bytes.resize(count);
        // Worked check for ":0300300002337A1E": 3 + 0x00 + 0x30 + 0 + 0x02 + 0x33 + 0x7A = 0xE2,
        // and the two's complement low byte 0x1E matches the stored checksum.
        unsigned sum = count + (address >> 8) + (address & 0xFF) + type;
        for (unsigned i = 0; i < count; ++i) {
            bytes[i] = byteAt(9 + 2 * i);
            sum += bytes[i];
        }
        if (byteAt(9 + 2 * count) != static_cast<unsigned char>(-sum & 0xFF))
            throw FatalError("HexFirmwareLoader: Checksum error, possibly invalid firmware file");
        // Examples: type 2 with value 0x1000 gives base 0x10000, type 4 with value 0x0800 gives
        // base 0x08000000.
        if (type == 2 || type == 4) {
            if (count != 2)
                throw FatalError("HexFirmwareLoader: Invalid address record, possibly invalid firmware file");
            const std::uint32_t value = (std::uint32_t(bytes[0]) << 8) | bytes[1];
            base = type == 2 ? value << 4 : value << 16;
            continue;
        }
        // The 32-bit sum wraps, e.g. base 0x08000000, address 0x0100, offset 0 gives 0x08000100.
        // Blocks are appended in file order and are not merged even when contiguous.
        model->addBlock("main", Firmware::Block::makeBlock(base + address + mOffset, count,
                                                           copyBytes(bytes.data(), count)));
    }
    // Input without an end-of-file record still returns what was read; input with no data records
    // yields a model with no "main" segment.
    return model.release();
}

bool HEXFirmwareLoader::save(const char*, Firmware*)
{
    return false;
}

// TI-TXT --------------------------------------------------------------------------------------

Firmware* TIFirmwareLoader::load(const char* path)
{
    std::ifstream in = openFirmwareFile(path, std::ios::in);
    return load(in);
}

Firmware* TIFirmwareLoader::load(const void* data, unsigned int size)
{
    MemoryStream in(static_cast<const char*>(data), size);
    return load(in);
}

Firmware* TIFirmwareLoader::load(std::istream& stream)
{
    auto model = std::make_unique<Firmware>();
    // Set by the first '@' token; a byte token before any '@' throws.
    bool open = false;
    std::uint32_t address = 0;
    std::vector<unsigned char> bytes;
    // Turns the collected bytes into one block at address and empties the buffer. An '@' followed
    // directly by another '@' or 'q' still gives a block of length 0.
    auto close = [&] {
        if (open)
            model->addBlock("main",
                            Firmware::Block::makeBlock(address, static_cast<std::uint32_t>(bytes.size()),
                                                       copyBytes(bytes.data(), bytes.size())));
        bytes.clear();
    };
    auto parseHex = [](const std::string& text) {
        // At most 8 digits keeps the value within 32 bits, e.g. "@8000" gives 0x8000.
        if (text.empty() || text.size() > 8)
            throw FatalError("TIFirmwareLoader: Invalid hex number, possibly invalid firmware file");
        std::uint32_t v = 0;
        for (char c : text) {
            const int d = hexDigit(c);
            if (d < 0)
                throw FatalError("TIFirmwareLoader: Invalid hex number, possibly invalid firmware file");
            v = (v << 4) | static_cast<std::uint32_t>(d);
        }
        return v;
    };
    std::string line;
    while (std::getline(stream, line)) {
        std::size_t pos = 0;
        while (pos < line.size()) {
            // Only spaces, '\r' and '\n' separate tokens, so any other character, a tab included,
            // becomes part of a token and fails parseHex.
            pos = line.find_first_not_of(" \r\n", pos);
            if (pos == std::string::npos)
                break;
            std::size_t end = line.find_first_of(" \r\n", pos);
            if (end == std::string::npos)
                end = line.size();
            const std::string token = line.substr(pos, end - pos);
            pos = end;
            // token is never empty here, because pos points at a non-separator, so token[0] is in
            // range.
            if (token[0] == '@') {
                close();
                address = parseHex(token.substr(1));
                open = true;
            } else if (token[0] == 'q') {
                close();
                return model.release();
            } else {
                if (!open)
                    throw FatalError("TIFirmwareLoader: No memory address, possibly invalid firmware file");
                // Only the low byte is kept, so a token such as "3F1" stores 0xF1.
                bytes.push_back(static_cast<unsigned char>(parseHex(token) & 0xFF));
            }
        }
    }
    // Input that ends without 'q' still closes its last section.
    close();
    return model.release();
}

bool TIFirmwareLoader::save(const char* path, Firmware* firmware)
{
    if (!path || !firmware)
        return false;
    try {
        // The text written below takes the file's place only at commit; an exception before then
        // is logged and reported as false.
        Util::AtomicFile out{std::string(path)};
        std::string text;
        char buf[16];
        // getMemorySegment creates an empty "main" in the caller's model when it is missing; an
        // empty model writes only "q".
        for (const Firmware::BlockPtr& block : firmware->getMemorySegment("main")) {
            // The address is uppercase hex without padding, e.g. 0x8000 gives "@8000"; buf has
            // room for "@FFFFFFFF".
            std::snprintf(buf, sizeof buf, "@%X", static_cast<unsigned>(block->getAddr()));
            text += buf;
            text += "\r\n";
            const unsigned char* data = block->getData();
            // A block without data, such as an erase range, writes just its address line. For 20
            // bytes the output is a line of 16, then a line of 4 each followed by a blank.
            const std::uint32_t n = data ? block->getLength() : 0;
            for (std::uint32_t i = 0; i < n; ++i) {
                std::snprintf(buf, sizeof buf, "%02X", data[i]);
                text += buf;
                // A full line of 16 bytes ends without its blank; a shorter last line keeps it.
                if (i % 16 == 15) {
                    text += "\r\n";
                } else {
                    text += ' ';
                    if (i + 1 == n)
                        text += "\r\n";
                }
            }
            out.write(text);
            text.clear();
        }
        // The terminator follows every block, so the loader's 'q' handling ends the read here.
        out.write(std::string("q\r\n"));
        out.commit();
        return true;
    } catch (const std::exception& e) {
        DBG_ERROR("TIFirmwareLoader::save: %s", e.what());
        return false;
    }
}

// Raw binary ----------------------------------------------------------------------------------

BINFirmwareLoader::BINFirmwareLoader(std::size_t baseAddress) : mBase(static_cast<std::uint32_t>(baseAddress))
{
}

Firmware* BINFirmwareLoader::load(const char* path)
{
    std::ifstream in = openFirmwareFile(path, std::ios::in | std::ios::binary);
    return load(in);
}

Firmware* BINFirmwareLoader::load(const void* data, unsigned int size)
{
    auto model = std::make_unique<Firmware>();
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (unsigned int offset = 0; offset < size; offset += kBinBlockSize) {
        const unsigned int n = std::min(kBinBlockSize, size - offset);
        model->addBlock("main", Firmware::Block::makeBlock(mBase + offset, n, copyBytes(bytes + offset, n)));
    }
    return model.release();
}

Firmware* BINFirmwareLoader::load(std::istream& stream)
{
    // The length is measured from the current position to the end, and the position is restored
    // before reading.
    const std::streampos start = stream.tellg();
    stream.seekg(0, std::ios::end);
    const std::streampos end = stream.tellg();
    stream.seekg(start);
    // Rejects a failed tellg (-1) and anything over 32 bits, since the buffer load takes an
    // unsigned int size.
    if (start < 0 || end < start || static_cast<unsigned long long>(end - start) > 0xFFFFFFFFULL)
        throw VermilaException("Cannot open firmware file");
    std::vector<char> bytes(static_cast<std::size_t>(end - start));
    // An empty stream skips the read and yields a model with no blocks.
    if (!bytes.empty() && !stream.read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
        throw VermilaException("Cannot open firmware file");
    return load(bytes.data(), static_cast<unsigned int>(bytes.size()));
}

bool BINFirmwareLoader::save(const char*, Firmware*)
{
    return false;
}

} // namespace DDR
