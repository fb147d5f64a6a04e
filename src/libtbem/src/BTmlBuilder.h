// The writer beneath every encoder: a growable byte vector with the operations that append (or
// insert) the message header, chunk headers and value payloads of a TBEM message.
//
// Chunk header (little-endian): id 0..254 as one byte, else 0xFF + uint16; payload length
// 0..254 as one byte, else 0xFF + uint32. calcChunkSize counts the header with the payload.
// Positions are byte indexes into the data; kAppend (and any index past the end) appends.
// With headers off (group members) only payloads are written and no size check is made.
//
// Values are written by the descriptor's format: integers rounded half away from zero after
// the encoding modifier, floats as IEEE 754, enums by name or number, times from ISO-8601 text
// ("YYYY-MM-DDThh:mm:ss[.fff][±hh:mm]", the clock time counted as UTC, the zone carried beside
// it for time64 and local64), utf8 as the bytes and a 0 byte. A value that its format cannot
// carry (out of range, unreadable time, failed modifier) is refused: nothing is written, an
// ERROR line is logged and the loss is counted in the encoding's state.
//
// Threading: a builder belongs to one encoder and one thread.
#pragma once

#include "Common/Json.h"
#include "libtbem/src/TmlDescriptor.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace BTML
{

// What one encoding shares between its builders: losses, and the last value written per
// chunk id, which differential values are written relative to.
struct EncodeState {
    std::size_t losses = 0;
    bool differences = false; // write differential formats as differences
    std::map<std::uint16_t, double> lastValues;
};

class BTmlBuilder
{
  public:
    static constexpr std::uint32_t kAppend = 0xFFFFFFFFu;

    BTmlBuilder();
    BTmlBuilder(const BTmlBuilder& other);
    BTmlBuilder& operator=(const BTmlBuilder& other);
    ~BTmlBuilder();

    void setHeaders(bool headers) { mHeaders = headers; }
    void setMaxChunkSize(std::size_t size) { mMaxChunkSize = size; }
    // Shares an encoding's state (losses, differential bases); null goes back to the builder's own.
    void setState(EncodeState* state) { mState = state != nullptr ? state : &mOwnState; }
    EncodeState& state() const { return *mState; }
    void reset() { mData.clear(); }
    std::vector<std::uint8_t> getData() const { return mData; }
    const std::vector<std::uint8_t>& getDataRef() const { return mData; }

    void addMsgHeader(std::uint32_t word1, std::uint32_t word2);
    static std::size_t calcChunkSize(std::uint16_t id, std::size_t length);
    bool addChunkHeader(std::uint16_t id, std::size_t length, std::uint8_t& written, std::uint32_t position);
    bool addChunkHeader(std::uint16_t id, std::size_t length);
    std::uint8_t addValue(std::uint64_t value, std::uint8_t width, std::uint32_t position);
    std::uint8_t addByte(std::uint8_t byte, std::uint32_t position);
    std::uint8_t addByteChunk(std::uint16_t id, std::uint8_t byte, std::uint32_t position);
    std::uint8_t addValueChunk(std::uint16_t id, std::uint8_t width, std::uint64_t value,
                               std::uint32_t position);
    std::uint8_t addFloatChunk(std::uint16_t id, std::uint8_t width, double value, std::uint32_t position);
    std::uint32_t addStringChunk(std::uint16_t id, const std::string& text, std::uint32_t position);
    void addData(const std::vector<std::uint8_t>& bytes);

    // One value (a tree node's own text, or a JSON scalar) as a chunk of the descriptor.
    std::size_t add(const PathDescriptor* descriptor, const boost::property_tree::ptree& node,
                    std::uint32_t position = kAppend);
    std::size_t add(const PathDescriptor* descriptor, const Util::Json::Value& value,
                    std::uint32_t position = kAppend);

    bool isNil(const boost::property_tree::ptree& node) const;
    bool isNil(const Util::Json::Value& value) const;
    boost::property_tree::ptree getNilValue(const PathDescriptor& descriptor,
                                            const boost::property_tree::ptree& node) const;
    Util::Json::Value getNilValue(const PathDescriptor& descriptor, const Util::Json::Value& value) const;

    // The wire value of a time text. Texts shorter than 19 characters, and time64/local64
    // zones that are not two ':'-separated pieces, give 0. Throws TbemException for a text
    // that is no date-time or a time its format cannot carry.
    std::uint64_t iso8601TimeConversion(const std::string& text, TmlFormat format) const;

  private:
    template <typename V>
    std::uint32_t addValue(const PathDescriptor& descriptor, const V& value, std::uint32_t position);
    // Logs at ERROR and counts one loss.
    void refuse(const PathDescriptor& descriptor, const char* why);

    std::vector<std::uint8_t> mData;
    bool mHeaders = true;
    std::size_t mMaxChunkSize = 0;
    EncodeState mOwnState;
    EncodeState* mState = &mOwnState;
};

} // namespace BTML
