// The TML decoder: value chunks become ChunkData records (TmlDecoder.cpp), the records a
// property tree and TML XML text (TmlDecoderTree.cpp).
//
// Value payloads (little-endian; a value shorter than its width fills the low bytes of a
// zeroed variable, no sign extension):
//   bool 1 byte (non-zero = "true"); uintN/intN/duintN/dintN 1,2,4,8 bytes; float32/float64
//   IEEE 754 ("%.9g"/"%.17g", nan/-nan/inf/-inf); enum 1 byte named through the descriptor's
//   table; time formats as unsigned integers (ISO-8601 text when the tree is built); utf8 the
//   bytes up to a zero byte, which is consumed too.
//
// Threading: one decoder per decode call, used by one thread.
#pragma once

#include "libtbem/src/DecoderBase.h"
#include "libtbem/src/PageArena.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace BTML
{

// One decoded value.
struct ChunkData {
    explicit ChunkData(const PathDescriptor* descriptor = nullptr);
    // As a record newly made for `descriptor`; the strings keep their capacity.
    void reset(const PathDescriptor* descriptor);
    // The same, but mPath is left empty (for a caller that knows the placement already).
    void resetWithoutPath(const PathDescriptor* descriptor);

    std::uint16_t mId = 0;
    TmlFormat mFormat = FORMAT_UNDEFINED;
    std::uint8_t mPrecision = 255;
    bool mRepeat = false;
    std::size_t mRepeatPos = 0;
    std::string mPath;
    std::string mValue;
    std::string mRawValue;
    std::string mAttributeKey;   // "<xmlattr>.xsi:nil" for a nil value
    std::string mAttributeValue; // "true" for a nil value
    bool mBlockOpen = false;
    bool mTagCloser = false;
    bool mIsReference = false;
    TmlFormat mReferenceFormat = FORMAT_UNDEFINED;
    // The value as a number, unrounded, for differential sums (valid when mHasNumber).
    double mNumber = 0;
    bool mHasNumber = false;
    // The decoding modifier failed: the value is missing (nil) and never a differential base.
    bool mModifierFailed = false;
};

// One kept value as the tree builders see it.
struct TmlTreeItem {
    const std::string* path = nullptr;
    bool repeat = false;
    std::size_t repeatPos = 0;
    bool blockOpen = false;
    bool tagCloser = false;
    std::string_view value;
    bool nil = false;
    TmlFormat format = FORMAT_UNDEFINED;
    TmlFormat referenceFormat = FORMAT_UNDEFINED;
    // Items of one placement share the path, repeat mark and position (none: kNoPlacement).
    static constexpr std::uint32_t kNoPlacement = 0xFFFFFFFFu;
    std::uint32_t placement = kNoPlacement;
    // The value is a number's text: it needs no escaping (TmlTextTree::setPlainText).
    bool plain = false;
    // A time value whose text is the decimal text of `count`.
    bool hasCount = false;
    std::uint64_t count = 0;
};

class TmlDecoder : public DecoderBase
{
  public:
    // Resolved element paths deeper than this are refused (the chunk is skipped).
    static constexpr std::size_t kMaxPathDepth = 128;
    // Resolved element paths longer than this (in bytes) are refused.
    static constexpr std::size_t kMaxPathLength = 8192;
    // Blocks open at once at most; a block-open chunk beyond is skipped.
    static constexpr std::size_t kMaxOpenBlocks = 256;
    static const char* const NIL_ATTRIBUTE_KEY; // "<xmlattr>.xsi:nil"

    explicit TmlDecoder(std::weak_ptr<TmlDescriptor> descriptorSet);
    ~TmlDecoder() override;

    // For a decoder that is only asked for its text (get): each value goes straight into the
    // element tree the text is written from and is not kept as a record, which takes about
    // half the memory. getChunkCount then stays 0 and getData gives an empty tree. Call it
    // before the first chunk.
    void keepTextOnly();
    void get(std::ostream& os) override;
    std::uint32_t addChunk(const PathDescriptor* descriptor, const std::uint8_t* data, std::int32_t length,
                           std::uint32_t available) override;

    // The tree of every chunk kept so far. Throws TbemException when a kept value cannot be
    // converted (a time value whose text is not a decimal number).
    boost::property_tree::ptree getData();
    // TML text of any tree: declaration line, tab-indented elements, marker tags removed,
    // characters XML cannot carry replaced by U+FFFD. Empty text on failure (logged).
    static std::string treeToStr(const boost::property_tree::ptree& tree);

    // Reads one value; `size` receives the bytes it takes before anything can fail. Throws
    // TbemException for a format without a reader or a value cut off by `available`.
    std::string readValue(const std::uint8_t* data, std::uint32_t& size, std::int32_t length,
                          std::uint32_t available, const PathDescriptor& descriptor, std::string& rawValue,
                          double& number, bool& hasNumber, bool& modifierFailed) const;
    // The newest kept record a differential value of `descriptor` adds to; null when there is
    // none. The record stays valid until the next call.
    const ChunkData* getBaseDataChunk(const PathDescriptor* descriptor) const;
    bool checkNillable(const PathDescriptor& descriptor, ChunkData& chunk) const;
    ChunkData getChunkData(std::uint32_t index) const;
    std::size_t getChunkCount() const { return mRecords.size(); }
    std::string iso8601TimeConversion(const std::string& value, TmlFormat format) const;

    boost::property_tree::ptree* getNodeForPath(const std::string& path) const;
    boost::property_tree::ptree* setNodeForPath(boost::property_tree::ptree* node, const std::string& path,
                                                const std::string& prefix);
    // Stores the chunk's value under node as `name`; `nodePath` is node's own element path.
    void setValue(boost::property_tree::ptree* node, const std::string& name, const ChunkData& chunk,
                  const std::string& nodePath = std::string());

  private:
    // The tests' seam (tests/libtbem/TmlDecoderTestSeam.h): it clears mReuseResolutions.
    friend struct TmlDecoderTestSeam;
    struct DescriptorPlacement;
    // A kept value, packed: ChunkData less its strings. The texts live in mText, the element
    // path with its repeat mark in mPlacements. About 48 bytes, so a long message needs a
    // small multiple of its own size to be kept.
    struct Record {
        const char* value = nullptr;
        const char* raw = nullptr; // when kRawIsValue is clear
        std::uint32_t valueSize = 0;
        std::uint32_t rawSize = 0;
        double number = 0;
        std::uint32_t placement = 0;
        std::uint16_t id = 0;
        std::uint8_t format = FORMAT_UNDEFINED;
        std::uint8_t precision = 255;
        std::uint8_t referenceFormat = FORMAT_UNDEFINED;
        std::uint8_t flags = 0;

        std::string_view valueText() const { return {value, valueSize}; }
        std::string_view rawText() const;
    };
    enum RecordFlag : std::uint8_t {
        kBlockOpen = 1,
        kTagCloser = 2,
        kIsReference = 4,
        kHasNumber = 8,
        kModifierFailed = 16,
        kNil = 32,
        kRawIsValue = 64,
        kNumberText = 128, // the value text is a number's (TmlTreeItem::plain)
    };
    // A resolved element path with its repeat mark, kept once for all records that use it.
    struct Placement {
        std::string path;
        bool repeat = false;
        std::size_t repeatPos = 0;
        const char* problem = nullptr; // pathProblem(path)
    };
    struct StringHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
    };
    // Texts appended into blocks that never move, so records may point into them.
    class TextStore
    {
      public:
        const char* add(std::string_view text);

      private:
        PageArena mArena;
    };

    // What readValueInto may leave out because the caller reads the number instead.
    enum class NumberText : std::uint8_t {
        kAlways,     // every value gets its text
        kNotNumbers, // a number gets no text (it is replaced by a differential sum)
        kNotCounts,  // an unsigned value without modifier gets no text (isCount tells)
    };
    // readValue into caller-owned strings (cleared `value`; `rawValue` as readValue leaves it,
    // except that a number's raw text is not written unless `needRaw`). `isCount` tells
    // whether `value` is the decimal text of the unsigned `count` (or, under kNotCounts, would
    // be: `value` then stays empty).
    static void readValueInto(const std::uint8_t* data, std::uint32_t& size, std::int32_t length,
                              std::uint32_t available, const PathDescriptor& descriptor, std::string& value,
                              std::string& rawValue, double& number, bool& hasNumber, bool& modifierFailed,
                              bool needRaw, bool& isCount, std::uint64_t& count,
                              NumberText numberText = NumberText::kAlways);
    void markNil(ChunkData& chunk) const;
    // Replaces a leading open block path by its opener's element path.
    void resolveBlockPath(ChunkData& chunk) const;
    // Why the resolved path cannot be written as XML elements; null when it can.
    static const char* pathProblem(const std::string& path);
    // The placement of the chunk's path and repeat mark, made on first use.
    std::uint32_t placementOf(const ChunkData& chunk);
    std::uint32_t findPlacement(const ChunkData& chunk);
    // addChunk less the number lane.
    std::uint32_t addAnyChunk(const PathDescriptor* descriptor, const std::uint8_t* data, std::int32_t length,
                              std::uint32_t available);
    // addAnyChunk's steps after the read. The value read (or its differential sum with
    // `base`) into the chunk.
    [[gnu::always_inline]] void takeValue(ChunkData& chunk, const Record* base, double number, bool hasNumber,
                                          bool modifierFailed);
    // A closer closes its blocks; nil values are marked; a time value must be a whole count
    // (`ownCount`: the value is the time format's own unsigned `valueCount`). False (logged)
    // when the chunk is skipped.
    [[gnu::always_inline]] bool acceptValue(ChunkData& chunk, const PathDescriptor& descriptor,
                                            const PathDescriptor& nilSource, bool ownCount,
                                            std::uint64_t valueCount);
    // The chunk's placement, kept for its descriptor in `known` when it was not yet. False
    // (logged) when the path cannot be an element and the chunk opens no block.
    [[gnu::always_inline]] bool placeChunk(ChunkData& chunk, const PathDescriptor* descriptor,
                                           const PathDescriptor& placed, DescriptorPlacement* known,
                                           bool placementKnown, std::uint32_t& placement);
    void keepRecord(const ChunkData& chunk, std::uint32_t placement);
    // keepTextOnly: the newest record of `id`, its value a copy of `text` (the caller sets the
    // other fields).
    Record& newestRecord(std::uint16_t id, std::string_view text);
    // Makes mNewestRecord hold `id`.
    void growNewestRecords(std::uint16_t id);
    // Fills in the number lane's part of `lane` for `d`'s values.
    void setUpNumberLane(DescriptorPlacement& lane, const PathDescriptor& d);
    // The text of base + difference as a differential value shows it, into `out`.
    static void sumText(const Record& base, double sum, std::string& out);
    // Whether a descriptor's values may take addNumber: a number of its own format (no
    // reference, group, block, closer or nil value) whose modifier, if any, cannot fail.
    static bool takesNumberLane(const PathDescriptor& descriptor);
    // addChunk for such a value placed into the text tree while no block is open, its
    // descriptor's placement known: the same steps without the general chunk's bookkeeping.
    std::uint32_t addNumber(const PathDescriptor& descriptor, const DescriptorPlacement& lane,
                            const std::uint8_t* data, std::int32_t length, std::uint32_t available);
    // Places a value straight into the text tree (keepTextOnly).
    void buildText(const Record& record);
    // buildText for addNumber's record: straight into the element the builder resolved for
    // its placement when it can.
    void buildNumberText(const Record& record);
    ChunkData toChunkData(const Record& record) const;
    TmlTreeItem treeItem(const Record& record) const;
    const Record* baseRecord(const PathDescriptor* descriptor) const;
    // Removes node-map entries whose key begins with prefix.
    void forgetBelow(const std::string& prefix);
    bool writeTml(std::ostream& os);

    // Records never move as the list grows: no copy of everything kept so far.
    std::deque<Record> mRecords;
    TextStore mText;
    std::vector<Placement> mPlacements;
    // Path -> the placements made for it (one per repeat mark seen).
    std::unordered_map<std::string, std::vector<std::uint32_t>, StringHash, std::equal_to<>> mPlacementIndex;
    std::map<std::string, boost::property_tree::ptree*, std::less<>> mNodes;
    // Index in mRecords of the newest record of each id that can be a differential base
    // (the same record a backward scan would find, without the scan).
    std::unordered_map<std::uint16_t, std::size_t> mNewest;
    mutable ChunkData mBaseView; // what getBaseDataChunk hands out
    ChunkData mScratch;          // the chunk being decoded
    // keepTextOnly: the tree being built, and the newest record of each id that can be a
    // differential base (mRecords stays empty).
    struct TextBuild;
    std::unique_ptr<TextBuild> mTextBuild;
    struct NewestRecord {
        static constexpr std::size_t kShort = 24;
        Record record; // its value points into shortText (up to kShort bytes) or text
        char shortText[kShort] = {};
        std::string text;
        bool present = false;
        // A time count kept without its text (NumberText::kNotCounts): the text is `count`'s.
        bool countOnly = false;
        std::uint64_t count = 0;
    };
    std::vector<NewestRecord> mNewestRecord; // by id
    // By id: 1 + the placement its chunks took last, or 0.
    std::vector<std::uint32_t> mPlacementById;
    enum class NumberKind : std::uint8_t { kUnsigned, kSigned, kFloat32, kFloat64 };
    // By id: the placement of the descriptor's own path while no block is open, valid for that
    // descriptor object in that descriptor epoch.
    struct DescriptorPlacement {
        const PathDescriptor* descriptor = nullptr;
        std::uint64_t epoch = 0;
        std::uint32_t placement = 0;
        bool numberLane = false; // keepTextOnly, takesNumberLane and a placement without problem
        // For the number lane, what the format tells, worked out once.
        std::uint8_t width = 0; // getFormatSize
        NumberKind kind = NumberKind::kUnsigned;
        bool time = false;         // isTime
        bool differential = false; // a differential format: the newest record is its base
        bool modifier = false;     // a decoding modifier (one that evaluates directly)
    };
    std::vector<DescriptorPlacement> mDescriptorPlacements;
    // Placements kept per descriptor and element look-ups kept per placement are used; off
    // (tests only), every chunk is placed from scratch, which must give the same text.
    bool mReuseResolutions = true;
    // The chunk being kept is a time value whose text is the decimal text of mTimeCount.
    bool mTimeCountKnown = false;
    std::uint64_t mTimeCount = 0;
};

} // namespace BTML
