#include "libtbem/src/BTML.h"

#include "libtbem/src/TmlDecoder.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sstream>

void btmlDebugOut(BtmlLogLevel level, const char* file, int line, const char* format, ...)
{
    // Cheap early out: the debug log drops the message anyway.
    if (static_cast<int>(level) < Vermila::getDebugLevel())
        return;
    char buffer[1024];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0)
        return;
    if (static_cast<std::size_t>(n) < sizeof buffer) {
        ____debugOut(static_cast<LogLevel>(level), file, line, "%s", buffer);
        return;
    }
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    va_start(args, format);
    std::vsnprintf(big.data(), big.size(), format, args);
    va_end(args);
    ____debugOut(static_cast<LogLevel>(level), file, line, "%s", big.c_str());
}

namespace BTML
{

namespace
{
const char* const kUnit = "libtbem/src/BTML";
}

bool DataBuffer::read(void* destination, std::uint32_t count)
{
    const std::uint32_t k = count < numAvailable() ? count : numAvailable();
    if (destination != nullptr && k > 0)
        std::memcpy(destination, mData + mPosition, k);
    mPosition += k;
    return k == count;
}

TmlParser::TmlParser() : mDescriptorSet(std::make_shared<TmlDescriptor>()) {}

TmlParser::TmlParser(std::shared_ptr<TmlDescriptor> descriptorSet) : mDescriptorSet(std::move(descriptorSet)) {}

TmlParser::~TmlParser() = default;

TmlDescriptor TmlParser::getDescriptors() const
{
    if (!mDescriptorSet)
        return TmlDescriptor();
    return TmlDescriptor(*mDescriptorSet);
}

void TmlParser::setDescriptors(std::shared_ptr<TmlDescriptor> descriptorSet)
{
    mDescriptorSet = std::move(descriptorSet);
}

const std::uint8_t* TmlParser::getEncodedData() const
{
    return mEncodedData.empty() ? nullptr : mEncodedData.data();
}

std::uint32_t TmlParser::getEncodedSize() const
{
    return static_cast<std::uint32_t>(mEncodedData.size());
}

boost::property_tree::ptree TmlParser::decode(const std::uint8_t* data, std::uint32_t size)
{
    TmlDecoder decoder(mDescriptorSet);
    DataBuffer buffer(data, size);
    parse(decoder, buffer);
    return decoder.getData();
}

void TmlParser::decodeToTml(const std::uint8_t* data, std::uint32_t size, std::ostream& os)
{
    TmlDecoder decoder(mDescriptorSet);
    DataBuffer buffer(data, size);
    parse(decoder, buffer);
    std::ostringstream text;
    decoder.get(text);
    if (!text)
        throw TbemException("TmlParser::decodeToTml: Failed to generate TML text");
    os << text.str();
}

void TmlParser::parse(DecoderBase& decoder, DataBuffer& buffer) const
{
    std::uint8_t header[8];
    if (!buffer.read(header, sizeof header))
        throw TbemException("TmlParser::decode: unexpected end of message");
    if (std::memcmp(header, "TBEM", 4) != 0)
        throw TbemException("TmlParser::decode: unknown message");
    while (buffer.numAvailable() > 0)
        parseChunk(decoder, buffer);
}

ChunkHeader TmlParser::parseChunkHeader(DataBuffer& buffer) const
{
    ChunkHeader header;
    std::uint8_t b = 0;
    if (!buffer.read(&b, 1))
        throw TbemException("Failed to read uint8 id from header");
    if (b == 0xFF) {
        std::uint8_t w[2];
        if (!buffer.read(w, 2))
            throw TbemException("Failed to read uint16 id from header");
        header.id = static_cast<std::uint16_t>(w[0] | (w[1] << 8));
    } else {
        header.id = b;
    }
    if (!buffer.read(&b, 1))
        throw TbemException("Failed to read uint8 size from header, log corrupted?");
    if (b == 0xFF) {
        std::uint8_t w[4];
        if (!buffer.read(w, 4))
            throw TbemException("Failed to read uint32 size from header");
        header.size = static_cast<std::uint32_t>(w[0]) | (static_cast<std::uint32_t>(w[1]) << 8)
            | (static_cast<std::uint32_t>(w[2]) << 16) | (static_cast<std::uint32_t>(w[3]) << 24);
    } else {
        header.size = b;
    }
    return header;
}

bool TmlParser::parseChunk(DecoderBase& decoder, DataBuffer& buffer) const
{
    const ChunkHeader header = parseChunkHeader(buffer);
    if (header.id == 0 && header.size == 0)
        throw TbemException("Got descriptor size == 0");
    // The payload is handed on in place, and only once it is known to be all there: a size
    // from the message never drives an allocation.
    const std::uint8_t* payload = header.size != 0 && buffer.numAvailable() > 0 ? buffer.current() : nullptr;
    if (!buffer.read(nullptr, header.size)) {
        btmlDebugOut(BTML_LOG_ERROR, kUnit, __LINE__, "TmlParser::decode: Not enough data to read");
        return false;
    }
    if (header.id == 0) {
        decoder.handleDescriptor(payload, header.size);
        return true;
    }
    std::shared_ptr<const PathDescriptor> descriptor;
    if (mDescriptorSet)
        descriptor = mDescriptorSet->getDescriptorShared(header.id);
    if (!descriptor) {
        btmlDebugOut(BTML_LOG_INFO, kUnit, __LINE__, "TmlParser::decode: unknown chunk id: %d, skipping",
            static_cast<int>(header.id));
        return true;
    }
    if (header.size == 0) {
        decoder.handleChunk(descriptor.get(), nullptr, 0);
        return true;
    }
    std::uint32_t offset = 0;
    while (offset < header.size) {
        const std::uint32_t n = decoder.handleChunk(descriptor.get(), payload + offset, header.size - offset);
        offset += n == 0 ? header.size - offset : n;
    }
    return true;
}

} // namespace BTML
