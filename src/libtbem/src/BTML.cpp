/*
 * Frames and unframes TBEM messages for the TmlParser facade. Decode calls wrap the caller's bytes
 * in a DataBuffer, check the header in parse and feed each chunk to a TML, JSON or timeline
 * decoder. Encode calls hand the shared descriptor set to an encoder and keep its bytes for
 * getEncodedData. findArrays and resolveAliases work out, from repeated descriptors and block-path
 * aliases, which element paths the JSON form holds as arrays.
 */
#include "libtbem/src/BTML.h"

#include "libtbem/src/JsonDecoder.h"
#include "libtbem/src/JsonEncoder.h"
#include "libtbem/src/TmlDecoder.h"
#include "libtbem/src/TmlEncoder.h"

#include <set>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sstream>

// Formats into a 1024-byte stack buffer first; when vsnprintf reports a longer text (n >= 1024) it
// formats again into a string of n + 1 bytes, restarting the va_list because the first pass
// consumed it. The text is passed on through "%s" so percent signs in it are not read as
// directives, and a formatting error (n < 0) drops the message.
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
const char* const kBTMLUnit = "libtbem/src/BTML";

// Alias chains longer than this are not followed (block paths that map into each other).
constexpr int kMaxAliasDepth = 32;

// For each descriptor whose block path is path itself or a prefix of it at a dot, the tail of path
// is moved onto that descriptor's own path: block path "blk", own path "log2" and path "blk.x"
// give alias "log2.x". Each new key gets value and is followed again, skipping the descriptor just
// used; produced and the depth cap end loops.
void resolveAliases(const std::vector<const PathDescriptor*>& descriptors,
                    std::map<std::string, std::string>& arrays, std::uint16_t skip, const std::string& path,
                    const std::string& child, const std::string& value, std::set<std::string>& produced,
                    int depth)
{
    if (depth > kMaxAliasDepth)
        return;
    for (const PathDescriptor* e : descriptors) {
        if (e == nullptr || e->mId == skip || e->mBlockPath.empty())
            continue;
        const std::string& b = e->mBlockPath;
        // Adding a dot to both sides makes "blk" match "blk" and "blk.x" but not "blkx".
        if ((path + ".").compare(0, b.size() + 1, b + ".") != 0)
            continue;
        const std::string alias = e->mPath + path.substr(b.size());
        const std::string key = child.empty() ? alias : alias + "." + child;
        // An alias already produced for this entry ends the chain: block paths may map into
        // each other.
        if (!produced.insert(key).second)
            continue;
        arrays[key] = value;
        resolveAliases(descriptors, arrays, e->mId, alias, child, value, produced, depth + 1);
    }
}
} // namespace

// The starting key counts as produced, so a chain that maps back to it stops there instead of
// overwriting it.
void resolveAliases(const std::vector<const PathDescriptor*>& descriptors,
                    std::map<std::string, std::string>& arrays, std::uint16_t skip, const std::string& path,
                    const std::string& child, const std::string& value)
{
    std::set<std::string> produced;
    produced.insert(child.empty() ? path : path + "." + child);
    resolveAliases(descriptors, arrays, skip, path, child, value, produced, 0);
}

// Worked case: repeat descriptor "log.entry.value" with the repeat dot at 3 gives prefix "log",
// rest "entry.value" and repeated "entry". If every other plain descriptor under "log." lies under
// "log.entry", "log" maps to "entry"; a sibling such as "log.count" makes "log.entry" map to "".
// An expired set gives an empty map, and arrays is always replaced whole.
void TmlParser::findArrays(std::weak_ptr<TmlDescriptor> descriptorSet,
                           std::map<std::string, std::string>& arrays)
{
    // Held for the walk: another facade may replace descriptors of the set meanwhile.
    std::vector<std::shared_ptr<const PathDescriptor>> held;
    if (auto set = descriptorSet.lock())
        held = set->getDescriptorsShared();
    std::vector<const PathDescriptor*> all;
    all.reserve(held.size());
    for (const auto& d : held)
        all.push_back(d.get());
    std::map<std::string, std::string> found;
    for (const PathDescriptor* d : all) {
        if (!d->mRepeat)
            continue;
        const std::string& path = d->mPath;
        const std::size_t pos = d->mRepeatPos;
        const std::string prefix = pos == 0 ? std::string() : path.substr(0, pos);
        const std::string rest =
            pos == 0 ? path : (pos + 1 <= path.size() ? path.substr(pos + 1) : std::string());
        std::string repeated = rest;
        const std::size_t lastDot = rest.rfind('.');
        if (lastDot != std::string::npos && lastDot != 0)
            repeated = rest.substr(0, lastDot);
        // A repeat at position 0: "a.b.c" maps "a.b" to "", and a path without a dot maps "" to
        // "".
        if (pos == 0) {
            found[rest.find('.') == std::string::npos ? std::string() : repeated] = std::string();
            continue;
        }
        const std::string k = prefix + "." + repeated;
        const std::string below = prefix + ".";
        bool alone = true;
        for (const PathDescriptor* e : all) {
            // Descriptors with a block path, or that open a block, do not decide whether the
            // repeat stands alone.
            if (e == nullptr || e == d || !e->mBlockPath.empty() || e->mBlockOpen)
                continue;
            if (e->mPath.compare(0, below.size(), below) != 0)
                continue;
            // The second test rejects paths that only share the text, e.g. "log.entryX" against k
            // "log.entry".
            if (e->mPath.compare(0, k.size(), k) != 0 ||
                (e->mPath.size() > k.size() && e->mPath[k.size()] != '.')) {
                alone = false;
                break;
            }
        }
        if (alone) {
            found[prefix] = repeated;
            resolveAliases(all, found, d->mId, prefix, std::string(), repeated);
        } else {
            found[k] = std::string();
            resolveAliases(all, found, d->mId, prefix, repeated, std::string());
        }
    }
    arrays = std::move(found);
}

// A short read still consumes what is left, so after a failure numAvailable() is 0; this is what
// ends the chunk loop after a cut payload.
bool DataBuffer::read(void* destination, std::uint32_t count)
{
    const std::uint32_t k = count < numAvailable() ? count : numAvailable();
    if (destination != nullptr && k > 0)
        std::memcpy(destination, mData + mPosition, k);
    mPosition += k;
    return k == count;
}

TmlParser::TmlParser() : mDescriptorSet(std::make_shared<TmlDescriptor>()) {}

TmlParser::TmlParser(std::shared_ptr<TmlDescriptor> descriptorSet) : mDescriptorSet(std::move(descriptorSet))
{
}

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
    decoder.keepTextOnly();
    DataBuffer buffer(data, size);
    parse(decoder, buffer);
    // The decoder writes the text in pieces as it goes, and nothing when it cannot generate it.
    const std::ios::iostate before = os.rdstate();
    decoder.get(os);
    // Throws only when this call newly set failbit; the stream's earlier state is put back first
    // so the caller's stream is not left failed.
    if ((before & std::ios::failbit) == 0 && (os.rdstate() & std::ios::failbit) != 0) {
        os.clear(before);
        throw TbemException("TmlParser::decodeToTml: Failed to generate TML text");
    }
}

void TmlParser::decodeToJson(const std::uint8_t* data, std::uint32_t size, std::ostream& os)
{
    JsonDecoder decoder(mDescriptorSet);
    DataBuffer buffer(data, size);
    parse(decoder, buffer);
    decoder.get(os);
}

void TmlParser::decodeToJson(const std::uint8_t* data, std::uint32_t size,
                             std::vector<std::string>& documents,
                             const TimelineJsonFormatter::Options& options)
{
    JsonDecoder decoder(mDescriptorSet);
    DataBuffer buffer(data, size);
    parse(decoder, buffer);
    TimelineJsonFormatter formatter(options);
    documents = formatter.split(decoder.get());
}

// A zero result means the encoder refused or lost something, so its partial bytes are dropped and
// the empty size, 0, is returned.
std::uint32_t TmlParser::keep(std::size_t result, std::vector<std::uint8_t> bytes)
{
    if (result == 0)
        bytes.clear();
    mEncodedData = std::move(bytes);
    return static_cast<std::uint32_t>(mEncodedData.size());
}

std::uint32_t TmlParser::encode(const boost::property_tree::ptree& tree, const std::string& rootPath,
                                std::size_t maxChunkSize)
{
    TmlEncoder encoder(mDescriptorSet);
    const std::size_t result = encoder.encode(tree, rootPath, maxChunkSize);
    return keep(result, encoder.getData());
}

std::uint32_t TmlParser::encode(const std::string& xml, const std::string& rootPath, std::size_t maxChunkSize)
{
    TmlEncoder encoder(mDescriptorSet);
    const std::size_t result = encoder.encode(xml, rootPath, maxChunkSize);
    return keep(result, encoder.getData());
}

std::uint32_t TmlParser::encodeJson(const std::string& json, std::size_t maxChunkSize)
{
    JsonEncoder encoder(mDescriptorSet);
    const std::size_t result = encoder.encode(json, maxChunkSize);
    return keep(result, encoder.getData());
}

void TmlParser::parse(DecoderBase& decoder, DataBuffer& buffer) const
{
    std::uint8_t header[8];
    // Of the eight header bytes only the first four, the magic, are compared; the version bytes
    // are read past unchecked.
    if (!buffer.read(header, sizeof header))
        throw TbemException("TmlParser::decode: unexpected end of message");
    if (std::memcmp(header, "TBEM", 4) != 0)
        throw TbemException("TmlParser::decode: unknown message");
    const DecoderBase::SetHold hold(decoder);
    // Each parseChunk call consumes at least two header bytes or throws, and a cut payload empties
    // the buffer, so the loop ends; its result is not needed here.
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
        // Example: bytes FF 2C 01 give id 0x012C = 300, while a single byte 0x10 gives id 16.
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
        header.size = static_cast<std::uint32_t>(w[0]) | (static_cast<std::uint32_t>(w[1]) << 8) |
                      (static_cast<std::uint32_t>(w[2]) << 16) | (static_cast<std::uint32_t>(w[3]) << 24);
    } else {
        header.size = b;
    }
    return header;
}

bool TmlParser::parseChunk(DecoderBase& decoder, DataBuffer& buffer) const
{
    const ChunkHeader header = parseChunkHeader(buffer);
    // An id-0 chunk with no payload cannot carry a descriptor, so the frame counts as broken.
    if (header.id == 0 && header.size == 0)
        throw TbemException("Got descriptor size == 0");
    // The payload is handed on in place, and only once it is known to be all there: a size
    // from the message never drives an allocation.
    const std::uint8_t* payload = header.size != 0 && buffer.numAvailable() > 0 ? buffer.current() : nullptr;
    // A null destination only skips the payload; payload keeps pointing into the caller's bytes.
    if (!buffer.read(nullptr, header.size)) {
        btmlDebugOut(BTML_LOG_ERROR, kBTMLUnit, __LINE__, "TmlParser::decode: Not enough data to read");
        return false;
    }
    if (header.id == 0) {
        decoder.handleDescriptor(payload, header.size);
        return true;
    }
    const PathDescriptor* descriptor =
        mDescriptorSet ? decoder.findDescriptor(*mDescriptorSet, header.id) : nullptr;
    // The payload was already skipped, so an unknown id loses only that one chunk.
    if (descriptor == nullptr) {
        btmlDebugOut(BTML_LOG_INFO, kBTMLUnit, __LINE__, "TmlParser::decode: unknown chunk id: %d, skipping",
                     static_cast<int>(header.id));
        return true;
    }
    if (header.size == 0) {
        decoder.handleChunk(descriptor, nullptr, 0);
        return true;
    }
    // handleChunk returns how many bytes it consumed, 0 meaning it took the rest. Example: size 10
    // with returns 4, 4, 0 walks offsets 0, 4, 8 and ends at 10.
    std::uint32_t offset = 0;
    while (offset < header.size) {
        const std::uint32_t n = decoder.handleChunk(descriptor, payload + offset, header.size - offset);
        offset += n == 0 ? header.size - offset : n;
    }
    return true;
}

} // namespace BTML
