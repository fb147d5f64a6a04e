// The JSON decoder: value chunks become typed JSON values (numbers stay numbers, nil values
// and unnamed enumeration values become null, times become ISO-8601 strings) placed into one
// JSON document by element path (JsonDecoderDocument.cpp). The document is kept packed
// (JsonPackedDocument) and becomes a Util::Json::Value only when a caller asks for one.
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
#include "libtbem/src/JsonPackedDocument.h"

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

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
    // One group record: while the descriptor set and the open blocks are as when the group's
    // members were last looked up, the members go straight to their values.
    std::uint32_t handleGroupChunk(const PathDescriptor* descriptor, const std::uint8_t* data,
                                   std::uint32_t length) override;

    // The document as decoded so far (nothing embedded), made anew from the packed form.
    Util::Json::Value& get();

    using Scalar = JsonPackedDocument::Scalar;

    // The JSON value of one payload; `used` receives the bytes it takes. `skip` is set when
    // the chunk must not be placed at all (a nil text that cannot be compared).
    Scalar getValueFromChunk(const PathDescriptor& descriptor, const std::uint8_t* data, std::int32_t length,
                             std::uint32_t available, std::uint32_t& used, bool& skip);

  private:
    // How a value of one element path is placed: the path pieces the walk goes through, with
    // what the document form decides for each, worked out once per descriptor.
    struct PlacementStep {
        std::uint32_t name;
        bool arrayLevel;
        bool newElement;
    };
    struct Placement {
        const PathDescriptor* descriptor = nullptr; // the chunk's descriptor it was made for
        bool tooDeep = false;
        bool stores = false; // false: the walk makes the nodes only
        std::vector<PlacementStep> steps;
        std::uint32_t leaf = 0;
        bool leafArrayLevel = false;
        bool leafNewElement = false;
        // The walk without its new-element marks: placements with the same walk reach the same
        // node (see mWalk).
        std::uint64_t walk = 0;
        bool opensElements = false; // some step has a new-element mark
    };

    // How a group member's value is read: the type its bytes are read as (as getValueFromChunk
    // chooses by format), or kReadOther for getValueFromChunk itself.
    enum ReadAs : std::uint8_t {
        kReadBool,
        kReadU8,
        kReadU16,
        kReadU32,
        kReadU64,
        kReadI8,
        kReadI16,
        kReadI32,
        kReadI64,
        kReadF32,
        kReadF64,
        kReadOther,
    };
    static ReadAs readAs(TmlFormat format);
    // A group member's value as getValueFromChunk gives it with length -1.
    [[gnu::always_inline]] Scalar readMember(ReadAs as, const PathDescriptor& d, const std::uint8_t* data,
                                             std::uint32_t available, std::uint32_t& used, bool& skip);
    template <typename T>
    [[gnu::always_inline]] Scalar readMember(const PathDescriptor& d, const std::uint8_t* data,
                                             std::uint32_t available, std::uint32_t& used, bool& skip);
    Scalar readOther(const PathDescriptor& d, const std::uint8_t* data, std::uint32_t available,
                     std::uint32_t& used, bool& skip);
    // The value of a number format (T the type its bytes are read as).
    template <typename T>
    [[gnu::always_inline]] Scalar readNumber(const PathDescriptor& d, const std::uint8_t* data,
                                             std::int32_t length, std::uint32_t available,
                                             std::uint32_t& used, bool& skip);
    // Called in a catch handler of a value read: logs as the exception asks, the value missing.
    Scalar valueFailed(const PathDescriptor& d, bool& skip);
    struct GroupMember {
        const PathDescriptor* descriptor;
        ReadAs as;
    };
    // The member descriptors of a group, found once per descriptor set generation. Usable
    // only when every member is a value that neither opens nor closes a block.
    struct GroupPlan {
        const PathDescriptor* group = nullptr;
        const TmlDescriptor* set = nullptr;
        std::uint64_t generation = 0;
        std::uint64_t epoch = 0;
        bool usable = false;
        std::vector<GroupMember> members;
    };
    void makeGroupPlan(const TmlDescriptor& set, const PathDescriptor& group, GroupPlan& plan);
    // A chunk that is no group, opens and closes no block, while no block is open.
    std::uint32_t addPlainChunk(const PathDescriptor& descriptor, const std::uint8_t* data,
                                std::int32_t length, std::uint32_t available);
    // Places a value read from `used` bytes by the descriptor's own placement; returns `used`.
    [[gnu::always_inline]] std::uint32_t placeValue(const PathDescriptor& descriptor, const Scalar& value,
                                                    std::uint32_t used);
    // A chunk while blocks are open, or one that opens or closes blocks.
    std::uint32_t addChunkWithBlocks(const PathDescriptor* descriptor, const std::uint8_t* data,
                                     std::int32_t length, std::uint32_t available);
    // The placement of a descriptor's own element path, worked out on first use.
    const Placement& descriptorPlacement(const PathDescriptor& descriptor);
    void makePlacement(const std::string& path, bool repeat, std::size_t repeatPos, bool blockOpen,
                       Placement& out);
    [[gnu::always_inline]] void place(const Scalar& value, const Placement& placement);
    // Finds (creating as the document form needs) the node under which the walk goes on.
    // `direct` is cleared when the walk stays at `node` instead of going to a child.
    std::uint32_t getNode(std::uint32_t node, std::uint32_t name, bool arrayLevel, bool newElement,
                          bool& created, bool& direct);
    void addValueToJson(const Scalar& value, std::uint32_t node, std::uint32_t name, bool arrayLevel,
                        bool newElement, bool nodeIsNew);
    // Forgets everything worked out from the descriptors.
    void descriptorsChanged();
    // A differential's base precision as the set holds it now.
    std::uint8_t basePrecision(std::uint16_t id)
    {
        if (id < mPrecisions.size() && mPrecisions[id] >= 0)
            return static_cast<std::uint8_t>(mPrecisions[id]);
        return lookUpBasePrecision(id);
    }
    std::uint8_t lookUpBasePrecision(std::uint16_t id);
    // Replaces "Attributes" objects of timeline samples by their text (TimelineJsonFormatter).
    void embedNodes();

    JsonPackedDocument mPacked;
    Util::Json::Value mDocument;
    std::map<std::string, std::string> mArrays;
    // Per descriptor id, the value a differential of that base adds to.
    struct LastValue {
        double value = 0.0;
        bool have = false;
    };
    std::vector<LastValue> mLastValues;
    bool mArraysStale = false;
    // Per chunk descriptor id.
    std::vector<Placement> mPlacements;
    std::vector<std::int16_t> mPrecisions; // -1: not looked up yet
    // Per group descriptor id.
    std::vector<GroupPlan> mGroupPlans;
    // Placements of paths that open blocks changed, by path and flags (at most
    // kMaxResolvedPlacements kept).
    static constexpr std::size_t kMaxResolvedPlacements = 4096;
    std::unordered_map<std::string, Placement> mResolvedPlacements;
    std::string mResolvedKey;
    // Walk ids by their steps (names and array levels), at most kMaxWalks kept; ids are never
    // given twice.
    static constexpr std::size_t kMaxWalks = 4096;
    std::unordered_map<std::string, std::uint64_t> mWalkIds;
    std::uint64_t mNextWalk = 1;
    std::string mWalkKey;
    // The node the last placement's walk reached. Walking the same steps again without
    // new-element marks reaches it again (as an existing node) while the nodes on the way are
    // unchanged: every step went to a child, and since then only the value was placed in that
    // node, which is still an object. 0: nothing kept.
    std::uint64_t mWalk = 0;
    std::uint32_t mWalkNode = 0;
    std::string mPrefix;
    std::string mPiece;
};

} // namespace BTML
