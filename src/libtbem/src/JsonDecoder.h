// The JSON decoder: value chunks become typed JSON values (numbers stay numbers, nil values
// and unnamed enumeration values become null, times become ISO-8601 strings) placed into one
// JSON document by element path (JsonDecoderDocument.cpp).
//
// Document form for an element path A.B.E: nested objects A { B { E: value } }. When a
// prefix A is an array path (TmlParser::findArrays), member A is an array and the path
// element after it (B) names its elements without appearing; a chunk whose repeat mark
// stands right after A appends a new element first, other chunks fill the last element.
//
// Threading: one decoder per decode call, used by one thread.
#pragma once

#include "Common/Json.h"
#include "libtbem/src/DecoderBase.h"

#include <cstdint>
#include <map>
#include <ostream>
#include <string>

namespace BTML
{

class JsonDecoder : public DecoderBase
{
  public:
    // Resolved element paths deeper than this are refused (the chunk is skipped).
    static constexpr std::size_t kMaxPathDepth = 128;
    // Blocks open at once at most; a block-open chunk beyond is skipped.
    static constexpr std::size_t kMaxOpenBlocks = 256;

    explicit JsonDecoder(std::weak_ptr<TmlDescriptor> descriptorSet);
    ~JsonDecoder() override;

    bool handleDescriptor(const std::uint8_t* data, std::uint32_t size) override;
    // Embeds timeline nodes, writes the document as compact JSON text and empties it.
    void get(std::ostream& os) override;
    std::uint32_t addChunk(const PathDescriptor* descriptor, const std::uint8_t* data, std::int32_t length,
                           std::uint32_t available) override;

    // The document as decoded so far (nothing embedded).
    Util::Json::Value& get() { return mDocument; }

    // The JSON value of one payload; `used` receives the bytes it takes. `skip` is set when
    // the chunk must not be placed at all (a nil text that cannot be compared).
    Util::Json::Value getValueFromChunk(const PathDescriptor& descriptor, const std::uint8_t* data,
                                        std::int32_t length, std::uint32_t available, std::uint32_t& used,
                                        bool& skip);

    // Finds (creating as the document form needs) the node under which the walk goes on.
    Util::Json::Value& getNode(Util::Json::Value& node, const std::string& name, bool arrayLevel,
                               bool newElement, bool& created);
    void addValueToJson(Util::Json::Value value, Util::Json::Value& node, const std::string& name,
                        bool arrayLevel, bool newElement, bool nodeIsNew);

  private:
    std::uint32_t addGroup(const PathDescriptor& descriptor, const std::uint8_t* data, std::int32_t length,
                           std::uint32_t available);
    void place(Util::Json::Value value, const std::string& path, bool repeat, std::size_t repeatPos,
               bool blockOpen);

    Util::Json::Value mDocument;
    std::map<std::string, std::string> mArrays;
    // Per descriptor id, the value a differential of that base adds to.
    std::map<std::uint16_t, double> mLastValues;
    bool mArraysStale = false;
    // Scratch texts of place(), kept so that placing a value allocates nothing for them.
    std::string mPrefix;
    std::string mPiece;
};

} // namespace BTML
