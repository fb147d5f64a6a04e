// The codec facade BTML::TmlParser and the TBEM framing.
//
// TBEM message (all integers little-endian):
//   offset 0  4 bytes  magic "TBEM"
//   offset 4  4 bytes  version, written as "0102", any value accepted
//   offset 8  chunks back to back to the end of the message (no count, no terminator)
// Chunk:
//   id byte            0..254, or 0xFF followed by the id as uint16
//   size byte          0..254, or 0xFF followed by the payload size as uint32
//   payload            size bytes
// Id 0 is a descriptor chunk (payload: uint16 id + descriptor text, never empty); every other
// id is a data chunk interpreted through the descriptor registered under it.
//
// Threading: a facade serves one thread at a time. Facades on several threads may share one
// descriptor set; a descriptor chunk decoded by one becomes visible to all holders.
#pragma once

#include "libtbem/src/BtmlLog.h"
#include "libtbem/src/DecoderBase.h"
#include "libtbem/src/TmlDescriptor.h"

#include "libtbem/src/TimelineJsonFormatter.h"

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace BTML
{

struct ChunkHeader {
    std::uint16_t id = 0;
    std::uint32_t size = 0;
};

// A bounded read cursor over bytes the caller owns; copies nothing, frees nothing.
class DataBuffer
{
  public:
    DataBuffer(const std::uint8_t* data, std::uint32_t size) : mData(data), mSize(data != nullptr ? size : 0)
    {
    }

    // Copies (or, with a null destination, skips) min(count, available) bytes and advances past
    // them; true only when all `count` bytes were there.
    bool read(void* destination, std::uint32_t count);
    std::uint32_t numAvailable() const { return mSize - mPosition; }
    // The byte at the read position (valid while numAvailable() > 0).
    const std::uint8_t* current() const { return mData + mPosition; }

  private:
    const std::uint8_t* mData;
    std::uint32_t mSize;
    std::uint32_t mPosition = 0;
};

class TmlParser
{
  public:
    TmlParser();
    explicit TmlParser(std::shared_ptr<TmlDescriptor> descriptorSet);
    ~TmlParser();
    TmlParser(const TmlParser&) = delete;
    TmlParser& operator=(const TmlParser&) = delete;

    // A deep copy of the facade's set; changes to it do not reach the facade.
    TmlDescriptor getDescriptors() const;
    void setDescriptors(std::shared_ptr<TmlDescriptor> descriptorSet);
    const std::uint8_t* getEncodedData() const;
    std::uint32_t getEncodedSize() const;

    // Decodes one TBEM message into a TML tree. Throws TbemException for a broken frame or
    // broken descriptor text; a cut payload or an unknown chunk id only logs.
    boost::property_tree::ptree decode(const std::uint8_t* data, std::uint32_t size);
    // Decodes one TBEM message and writes its TML text. Throws like decode, and throws
    // TbemException when the text cannot be generated (nothing is written then).
    void decodeToTml(const std::uint8_t* data, std::uint32_t size, std::ostream& os);

    // Decodes one TBEM message and writes its JSON text (one line, timeline nodes embedded).
    // Throws like decode.
    void decodeToJson(const std::uint8_t* data, std::uint32_t size, std::ostream& os);
    // Decodes one TBEM message and replaces `documents` with its JSON split into parts by
    // sample source, count and time span. Throws like decode; `documents` then stays.
    void decodeToJson(const std::uint8_t* data, std::uint32_t size, std::vector<std::string>& documents,
                      const TimelineJsonFormatter::Options& options = TimelineJsonFormatter::Options());

    // Encode TML (a tree, or XML text) below `rootPath` ("" = all) into the encoded bytes.
    // The message size (8: header alone), or 0 when the input was refused or anything of it
    // could not be encoded (each loss is logged); the encoded bytes are then empty.
    std::uint32_t encode(const boost::property_tree::ptree& tree, const std::string& rootPath,
                         std::size_t maxChunkSize);
    std::uint32_t encode(const std::string& xml, const std::string& rootPath, std::size_t maxChunkSize);
    // The same for JSON text in the codec's JSON form.
    std::uint32_t encodeJson(const std::string& json, std::size_t maxChunkSize);

    // The element paths that the JSON form holds as arrays: path -> the element path of each
    // array element relative to it, or "" when the elements stand at the path itself.
    static void findArrays(std::weak_ptr<TmlDescriptor> descriptorSet,
                           std::map<std::string, std::string>& arrays);

    // The chunk loop; the facade itself is not changed.
    void parse(DecoderBase& decoder, DataBuffer& buffer) const;
    bool parseChunk(DecoderBase& decoder, DataBuffer& buffer) const;
    ChunkHeader parseChunkHeader(DataBuffer& buffer) const;

  private:
    std::uint32_t keep(std::size_t result, std::vector<std::uint8_t> bytes);

    std::shared_ptr<TmlDescriptor> mDescriptorSet;
    std::vector<std::uint8_t> mEncodedData; // bytes of the last encode
};

} // namespace BTML
