// The JSON decoder's document in packed form: every value is one 16-byte node in a block
// store, texts sit in a text store, member names are interned once. The document can be
// written as compact JSON text (exactly the bytes Util::Json::write gives for the same
// document) or turned into a Util::Json::Value for callers that work on the value itself.
//
// Nodes: node 0 is the document. A node is null, an object, an array or a scalar. Object
// members are nodes chained newest first; array elements are chained oldest first, and the
// array also keeps its last element (the only one the decoder ever changes), so that the
// elements are written in order with no pass over them beforehand; members carry their
// interned name. An
// object keeps each name once (the decoder looks a name up before it adds it); members are
// written in ascending byte order of their names, as Util::Json::Value objects are. An object
// with many members gets a hash index of its names so that look-ups stay cheap. A node that is
// overwritten leaves its old children unreachable in the store until the document is destroyed.
//
// Times are kept as their count and format and turned into text when written.
//
// Threading: one document per decoder, used by one thread.
#pragma once

#include "Common/Json.h"
#include "libtbem/src/PageArena.h"
#include "libtbem/src/TmlDescriptor.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace BTML
{

class JsonPackedDocument
{
  public:
    enum Kind : std::uint8_t {
        kNull,
        kObject,
        kIndexedObject, // an object with a hash index of its member names
        kArray,
        kBool,
        kInt,  // signed 64-bit
        kUInt, // unsigned 64-bit
        kReal,
        kText, // payload: handle into the text store
        kName, // payload: interned name id (enumeration names)
        kTime, // payload: the count; Scalar::format the time format
    };

    // A value before it is placed.
    struct Scalar {
        Kind kind = kNull;
        std::uint8_t format = 0; // kTime: the TmlFormat
        std::uint64_t bits = 0;
    };

    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
    static constexpr std::uint32_t kRoot = 0;

    JsonPackedDocument();
    ~JsonPackedDocument();
    JsonPackedDocument(const JsonPackedDocument&) = delete;
    JsonPackedDocument& operator=(const JsonPackedDocument&) = delete;

    // ---- Values ----
    static Scalar null() { return Scalar(); }
    static Scalar boolean(bool v) { return Scalar{kBool, 0, v ? 1u : 0u}; }
    static Scalar integer(std::int64_t v) { return Scalar{kInt, 0, static_cast<std::uint64_t>(v)}; }
    static Scalar unsignedInteger(std::uint64_t v) { return Scalar{kUInt, 0, v}; }
    static Scalar real(double v)
    {
        Scalar s{kReal, 0, 0};
        std::memcpy(&s.bits, &v, sizeof v);
        return s;
    }
    static Scalar time(std::uint64_t count, TmlFormat format)
    {
        return Scalar{kTime, static_cast<std::uint8_t>(format), count};
    }
    Scalar text(std::string_view text);
    // The double the %.<precision>f text of `value` reads back as, worked out exactly without
    // the text; false when the value or the precision is outside what is worked out so.
    static bool fixedRounded(double value, int precision, double& out)
    {
        if (!std::isfinite(value) || value == 0 || precision < 0 || precision > 22)
            return false;
        // The product in doubles is within half a unit in its last place of the exact one:
        // below 2^40 that unit is 2^-12 at most, so a fraction clear of one half rounds as the
        // exact product does. Near a tie the exact product decides.
        const double scaled = std::fabs(value) * kPow10[precision];
        if (scaled < 1099511627776.0) {
            // Below 2^40 and not negative: the truncation is the floor.
            const double whole = static_cast<double>(static_cast<std::int64_t>(scaled));
            const double fraction = scaled - whole;
            if (std::fabs(fraction - 0.5) > 0.0009765625) {
                const double r = (fraction > 0.5 ? whole + 1 : whole) / kPow10[precision];
                out = value < 0 ? -r : r;
                return true;
            }
        }
        return fixedRoundedExactly(value, precision, out);
    }
    Scalar name(std::string_view text) { return Scalar{kName, 0, intern(text)}; }

    // The id of a name (made when new; throws TbemException beyond 2^28 - 1 names); findName
    // gives kNone for a name never seen.
    std::uint32_t intern(std::string_view name);
    std::uint32_t findName(std::string_view name) const;
    const std::string& nameText(std::uint32_t id) const { return mNames[id]; }

    // ---- Nodes ----
    [[gnu::always_inline]] Kind kind(std::uint32_t node) const
    {
        const std::uint32_t k = at(node).tag >> kKindShift;
        return k >= kTimeKinds ? kTime : static_cast<Kind>(k);
    }
    [[gnu::always_inline]] bool isObject(std::uint32_t node) const
    {
        const Kind k = kind(node);
        return k == kObject || k == kIndexedObject;
    }
    // Overwrites the node with a scalar, an empty object or an empty array.
    void set(std::uint32_t node, const Scalar& value)
    {
        overwrite(node, kindOf(value), static_cast<std::uint32_t>(value.bits),
                  static_cast<std::uint32_t>(value.bits >> 32));
    }
    void makeObject(std::uint32_t node) { overwrite(node, kObject, kNone, 0); }
    void makeArray(std::uint32_t node) { overwrite(node, kArray, kNone, kNone); }
    // Members and elements.
    std::uint32_t find(std::uint32_t object, std::uint32_t name)
    {
        const Node& o = at(object);
        if (kindOfNode(o) == kIndexedObject)
            return findIndexed(object, name);
        if ((o.b & (1u << (name % 32))) == 0)
            return kNone;
        if (o.a != kNone && nameOfNode(at(o.a)) == name)
            return o.a; // the newest member, the one most often asked for again
        return findInChain(object, name);
    }
    std::uint32_t addMember(std::uint32_t object, std::uint32_t name); // a new null member
    // A new member holding `value` (as addMember, then set).
    void addMember(std::uint32_t object, std::uint32_t name, const Scalar& value)
    {
        if (mNodeCount == mNodeCapacity)
            growNodes();
        const std::uint32_t c = mNodeCount++;
        Node& o = at(object);
        at(c) = Node{o.a, name | (kindOf(value) << kKindShift), static_cast<std::uint32_t>(value.bits),
                     static_cast<std::uint32_t>(value.bits >> 32)};
        o.a = c;
        o.b |= 1u << (name % 32);
        if (kindOfNode(o) == kIndexedObject)
            mIndex[(std::uint64_t(object) << 32) | name] = c;
    }
    void eraseMember(std::uint32_t object, std::uint32_t name);
    std::uint32_t push(std::uint32_t array); // a new null element
    bool empty(std::uint32_t container) const { return at(container).a == kNone; }
    // The element added last (kNone when empty).
    std::uint32_t last(std::uint32_t array) const { return at(array).b; }
    // Children, oldest first.
    void children(std::uint32_t container, std::vector<std::uint32_t>& out) const;
    bool isInteger(std::uint32_t node) const { return kind(node) == kInt || kind(node) == kUInt; }
    std::uint64_t bits(std::uint32_t node) const { return payload(at(node)); }
    // Empties an object or an array (it keeps its kind).
    void clearContainer(std::uint32_t node);

    // ---- Output ----
    // The compact text of a node appended to `out`; with `to`, the text is handed on in
    // pieces as it grows.
    void write(std::uint32_t node, std::string& out, std::ostream* to = nullptr);
    Util::Json::Value toValue(std::uint32_t node) const;

  private:
    // Powers of ten a double holds exactly.
    static constexpr double kPow10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                          1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    // fixedRounded from the exact product (a finite, non-zero value, precision 0..22).
    static bool fixedRoundedExactly(double value, int precision, double& out);
    struct Node {
        // Members: the member added before this one; elements: the element added after it.
        std::uint32_t next;
        std::uint32_t tag; // bits 0..27 the member name (kNoName for elements), 28..31 the kind
        // Objects: the newest member; arrays: the oldest element; scalars: low half of the
        // payload.
        std::uint32_t a;
        // Objects: bit (name % 32) set for each member name, so that a clear bit spares the
        // walk; arrays: the newest element; scalars: high half of the payload.
        std::uint32_t b;
    };
    static_assert(sizeof(Node) == 16);
    static constexpr std::uint32_t kKindShift = 28;
    static constexpr std::uint32_t kNameMask = (1u << kKindShift) - 1;
    static constexpr std::uint32_t kNoName = kNameMask;
    // Node kinds from here on are times, one per format from FORMAT_TIME64.
    static constexpr std::uint32_t kTimeKinds = 10;
    static std::uint32_t nameOfNode(const Node& n) { return n.tag & kNameMask; }
    static std::uint32_t kindOfNode(const Node& n) { return n.tag >> kKindShift; }
    static void setKind(Node& n, std::uint32_t kind) { n.tag = (n.tag & kNameMask) | (kind << kKindShift); }
    // The node kind a scalar is kept as.
    static std::uint32_t kindOf(const Scalar& value)
    {
        if (value.kind == kTime)
            return kTimeKinds + (value.format - FORMAT_TIME64);
        return value.kind;
    }
    static std::uint64_t payload(const Node& n) { return n.a | (static_cast<std::uint64_t>(n.b) << 32); }
    // The node becomes a fresh node of `kind` with fields a and b (its old index, if any, goes).
    void overwrite(std::uint32_t node, std::uint32_t kind, std::uint32_t a, std::uint32_t b)
    {
        Node& n = at(node);
        if (kindOfNode(n) == kIndexedObject)
            unindex(node);
        setKind(n, kind);
        n.a = a;
        n.b = b;
    }

    Node& at(std::uint32_t i) { return mNodeBlocks[i >> kBlockShift][i & (kBlockNodes - 1)]; }
    const Node& at(std::uint32_t i) const { return const_cast<JsonPackedDocument*>(this)->at(i); }
    std::uint32_t newNode(std::uint32_t name)
    {
        if (mNodeCount == mNodeCapacity)
            growNodes();
        const std::uint32_t i = mNodeCount++;
        at(i) = Node{kNone, name | (std::uint32_t(kNull) << kKindShift), 0, 0};
        return i;
    }
    void growNodes();
    void unindex(std::uint32_t object);
    std::uint32_t findIndexed(std::uint32_t object, std::uint32_t name) const;
    // The member walk of an object without an index, which gets one when the walk is long.
    std::uint32_t findInChain(std::uint32_t object, std::uint32_t name);
    void indexObject(std::uint32_t object);
    std::string_view textOf(std::uint64_t handle) const;
    const std::string& nameOf(std::uint32_t id) const { return mNames[id]; }
    void prepareRanks();
    // Text being written: a buffer handed on to the stream or appended to the text when full.
    struct Sink {
        char* begin;
        char* p;
        char* end;
        std::string* out;
        std::ostream* to;
    };
    void flush(Sink& sink);
    void room(Sink& sink, std::size_t n)
    {
        if (static_cast<std::size_t>(sink.end - sink.p) < n)
            flush(sink);
    }
    void put(Sink& sink, const char* text, std::size_t n);
    void putText(Sink& sink, std::string_view text);
    void writeNode(std::uint32_t node, Sink& sink);
    [[gnu::always_inline]] void writeMember(std::uint32_t node, bool first, Sink& sink);
    void writeScalar(const Node& n, std::uint32_t kind, Sink& sink);
    // The text of an integer or real node at p (kRealRoom bytes at most); its end, or null
    // (nothing written) for a node of another kind.
    [[gnu::always_inline]] static char* putNumber(const Node& n, std::uint32_t kind, char* p);
    // "%FT%T" of the seconds (19 characters) as DecoderBase::isoSecondsText writes it.
    bool secondsText(std::int64_t seconds, char* out);
    void writeTime(std::uint64_t value, TmlFormat format, Sink& sink);

    // Nodes per block: one huge page's worth. Block 0 starts small in mSmallNodes and moves
    // into a block of its own when it outgrows kSmallNodes.
    static constexpr std::uint32_t kBlockShift = 17;
    static constexpr std::uint32_t kBlockNodes = 1u << kBlockShift;
    static_assert(kBlockNodes * sizeof(Node) == 2 * 1024 * 1024);
    static constexpr std::uint32_t kFirstNodes = 256;
    static constexpr std::uint32_t kSmallNodes = 2048;
    static constexpr std::uint32_t kIndexAt = 16; // members before an object gets an index

    PageArena mStore;
    std::vector<Node*> mNodeBlocks;
    std::vector<Node> mSmallNodes;
    std::uint32_t mNodeCount = 0;
    std::uint32_t mNodeCapacity = 0;

    // Text store: each text is a 4-byte length and its bytes; a handle is (block << 32) | offset.
    std::vector<char*> mTextBlocks;
    std::size_t mTextUsed = 0;
    std::size_t mTextSize = 0;

    std::vector<std::string> mNames;
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
    };
    std::unordered_map<std::string, std::uint32_t, NameHash, std::equal_to<>> mNameIds;
    // (object << 32) | name -> member, for indexed objects.
    std::unordered_map<std::uint64_t, std::uint32_t> mIndex;

    // Writing: the byte-order rank of each name, and a stack of the member lists of large
    // objects being sorted (rank << 32 | node).
    std::vector<std::uint32_t> mRanks;
    std::vector<std::uint64_t> mOrder;
    // The member order of the last object of at most kShapeMembers members written: its
    // members' ranks newest first, and their positions in writing order.
    static constexpr std::size_t kShapeMembers = 16;
    std::size_t mShapeCount = kShapeMembers + 1; // none kept
    std::uint32_t mShapeRanks[kShapeMembers] = {};
    std::uint8_t mShapeOrder[kShapeMembers] = {};
    // Per name, its member text (the quoted, escaped name and the colon) in mMemberBytes,
    // which ends in kMemberPad bytes of padding.
    struct MemberText {
        std::size_t offset;
        std::size_t size;
    };
    static constexpr std::size_t kMemberPad = 32;
    std::vector<MemberText> mMemberTexts;
    std::string mMemberBytes;
    // The date part ("YYYY-MM-DDT") of the day written last.
    std::int64_t mTextDay = -1;
    char mDayText[11] = {};
    // The text up to the minutes ("YYYY-MM-DDThh:") of the hour written last.
    std::int64_t mTextHour = -1;
    char mHourText[14] = {};
    std::unique_ptr<char[]> mWriteBuffer;
    std::string mScratch;
};

} // namespace BTML
