// The element tree the TML decoder writes its text from: the operations the tree builder
// uses on a property tree (append a child, find the first child of a name, set the text,
// replace an element by a nil element), on packed elements, and the writer that turns it
// into the text the property-tree XML writer gives for the same tree (tab indent, the
// writer's five entities, "&#32;" for a text of spaces only), with the explicit-tag markers
// left out and characters XML cannot carry replaced by U+FFFD.
//
// An element's text is not copied: it points at text the caller keeps until the tree is
// written. Time values stay decimal counts until the writer turns them into ISO-8601 text.
//
// Threading: one tree per decode call, used by one thread.
#pragma once

#include "libtbem/src/PageArena.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace BTML
{

class TmlTextTree
{
  public:
    using Node = std::uint32_t;
    static constexpr Node kNone = 0xFFFFFFFFu;

    TmlTextTree();
    TmlTextTree(const TmlTextTree&) = delete;
    TmlTextTree& operator=(const TmlTextTree&) = delete;

    Node root() const { return 0; }
    // An element that may get children.
    Node appendChild(Node parent, std::string_view name);
    // An element that never gets children (a value): smaller than appendChild's.
    Node appendLeaf(Node parent, std::string_view name);
    // The first child appended under `name` that is still there; kNone when there is none.
    Node findChild(Node parent, std::string_view name) const;

    // Element names as ids, for callers that place many elements of the same few names: an
    // id never changes for the tree's life.
    static constexpr std::uint32_t kNoName = 0xFFFFFFFFu;
    // The id of `name`, made on first use.
    std::uint32_t internName(std::string_view name) { return nameId(name); }
    // The id of a name seen before, or kNoName.
    std::uint32_t findName(std::string_view name) const { return knownName(name); }
    Node appendLeafById(Node parent, std::uint32_t name);
    // appendLeafById, then setPlainText on the new element.
    Node appendPlainLeafById(Node parent, std::uint32_t name, std::string_view text);
    Node appendChildById(Node parent, std::uint32_t name);
    Node findChildById(Node parent, std::uint32_t name) const;
    // `timeFormat`: the TmlFormat of a time count, or 0 for text written as it is. The text is
    // copied: short texts and time counts into the element itself, others into the tree's arena.
    void setText(Node node, std::string_view text, std::uint8_t timeFormat);
    // As setText with timeFormat 0, for a text the caller knows to be written as it stands:
    // printable ASCII without space or the five entity characters (a number's text).
    void setPlainText(Node node, std::string_view text);
    // As setText with the decimal text of `count` and a time format.
    void setCount(Node node, std::uint64_t count, std::uint8_t timeFormat);
    // The element loses its text and its children and carries xsi:nil="true".
    void makeNil(Node node);
    void setNil(Node node) { textOf(node).nil = true; }

    // Writes the declaration line and the elements below the root.
    void write(std::ostream& os) const;

  private:
    enum TextKind : std::uint8_t { kNoText, kInline, kStored, kCount, kInlinePlain };
    // 12 bytes. `data` holds up to 8 bytes of text in place (kInline, `size` bytes; kInlinePlain
    // when it needs no escaping, see setPlainText), a pointer
    // into mArena to a size_t length followed by the text (kStored), or a time value as its
    // uint64 count (kCount).
    struct Text {
        char data[8] = {};
        std::uint8_t size = 0;
        std::uint8_t kind = kNoText;
        std::uint8_t timeFormat = 0;
        bool nil = false;
    };
    // An element from appendChild; 32 bytes.
    struct Element {
        std::uint32_t name = 0;
        Node next = kNone;
        Text text;
        Node first = kNone;
        Node last = kNone;
        std::uint8_t children = 0; // counts up to kIndexFrom + 1
        bool indexed = false;      // its children are in mFirstByName
        // Bit (name id % 8) set for each child's name: a look-up of a name whose bit is clear
        // finds nothing without walking the children.
        std::uint8_t nameBits = 0;
    };
    // An element from appendLeaf; 20 bytes. Its node has kLeafBit set.
    struct Leaf {
        std::uint32_t name = 0;
        Node next = kNone;
        Text text;
    };
    // Elements per block: 512 (16 KiB) and leaves per block: 1024 (20 KiB), so that a small
    // message's tree fits in the arena's first block.
    static constexpr std::uint32_t kBlockBits = 9;
    static constexpr std::uint32_t kLeafBlockBits = 10;
    static constexpr std::uint32_t kIndexFrom = 16; // children before a name index pays
    static constexpr Node kLeafBit = 0x80000000u;

    static bool isLeaf(Node n) { return (n & kLeafBit) != 0; }
    // A text of 1 to 8 bytes kept inside the element (kInlinePlain); the time format stays.
    static void fillInlinePlain(Text& e, std::string_view text);
    Element& at(Node n) { return mBlocks[n >> kBlockBits][n & ((1u << kBlockBits) - 1)]; }
    const Element& at(Node n) const { return mBlocks[n >> kBlockBits][n & ((1u << kBlockBits) - 1)]; }
    Leaf& leaf(Node n)
    {
        n &= ~kLeafBit;
        return mLeafBlocks[n >> kLeafBlockBits][n & ((1u << kLeafBlockBits) - 1)];
    }
    const Leaf& leaf(Node n) const
    {
        n &= ~kLeafBit;
        return mLeafBlocks[n >> kLeafBlockBits][n & ((1u << kLeafBlockBits) - 1)];
    }
    Text& textOf(Node n) { return isLeaf(n) ? leaf(n).text : at(n).text; }
    const Text& textOf(Node n) const { return isLeaf(n) ? leaf(n).text : at(n).text; }
    std::uint32_t nameOf(Node n) const { return isLeaf(n) ? leaf(n).name : at(n).name; }
    Node nextOf(Node n) const { return isLeaf(n) ? leaf(n).next : at(n).next; }
    // Links a new child (named `name`) in after parent's last child.
    void link(Node parent, Node child, std::uint32_t name);
    // link's part for a parent with many children.
    void linkIndexed(Node parent, Node child, std::uint32_t name);
    void addElementBlock();
    void addLeafBlock();
    // findChildById in an indexed parent.
    Node findIndexed(Node parent, std::uint32_t id) const;
    std::uint32_t nameId(std::string_view name);
    // The id of a name seen before, or kNoName. Names mostly come from the same few path
    // strings, so a small cache keyed by where the name lies (checked against the name
    // itself) answers most look-ups without hashing.
    std::uint32_t knownName(std::string_view name) const;
    static std::uint64_t key(Node parent, std::uint32_t name) { return (std::uint64_t(parent) << 32) | name; }
    void index(Node parent);

    class Writer;

    struct StringHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
    };

    PageArena mArena;
    std::vector<Element*> mBlocks; // in mArena
    std::uint32_t mSize = 0;
    std::vector<Leaf*> mLeafBlocks; // in mArena
    std::uint32_t mLeaves = 0;
    std::vector<std::string> mNames;
    std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> mNameIds;
    struct CachedName {
        const char* data = nullptr;
        std::size_t size = 0;
        std::uint32_t id = 0;
    };
    mutable CachedName mNameCache[64];
    // (parent, name) -> its first child of that name, for parents with many children.
    std::unordered_map<std::uint64_t, Node> mFirstByName;
    // A key mFirstByName holds (kNoKey: none known), so that linkIndexed need not look it up.
    static constexpr std::uint64_t kNoKey = ~std::uint64_t(0);
    std::uint64_t mKnownKey = kNoKey;
};

// The operations every placed value takes, inline; their rare branches are out of line.

[[gnu::always_inline]] inline void TmlTextTree::link(Node parent, Node child, std::uint32_t name)
{
    Element& p = at(parent);
    if (p.last == kNone)
        p.first = child;
    else if (isLeaf(p.last))
        leaf(p.last).next = child;
    else
        at(p.last).next = child;
    p.last = child;
    p.nameBits |= static_cast<std::uint8_t>(1u << (name & 7));
    if (p.children <= kIndexFrom)
        ++p.children;
    // (An indexed parent's entry for the name is there already when it is mKnownKey.)
    if (p.indexed ? key(parent, name) != mKnownKey : p.children > kIndexFrom)
        linkIndexed(parent, child, name);
}

inline TmlTextTree::Node TmlTextTree::appendChildById(Node parent, std::uint32_t name)
{
    if ((mSize >> kBlockBits) == mBlocks.size())
        addElementBlock();
    const Node n = mSize++;
    Element& e = *new (&at(n)) Element();
    e.name = name;
    link(parent, n, name);
    return n;
}

inline TmlTextTree::Node TmlTextTree::appendLeafById(Node parent, std::uint32_t name)
{
    if ((mLeaves >> kLeafBlockBits) == mLeafBlocks.size())
        addLeafBlock();
    const Node n = kLeafBit | mLeaves++;
    Leaf& e = *new (&leaf(n)) Leaf();
    e.name = name;
    link(parent, n, name);
    return n;
}

inline TmlTextTree::Node TmlTextTree::appendPlainLeafById(Node parent, std::uint32_t name,
                                                          std::string_view text)
{
    const std::size_t n = text.size();
    if (n == 0 || n > sizeof Text::data) {
        const Node node = appendLeafById(parent, name);
        setText(node, text, 0);
        return node;
    }
    if ((mLeaves >> kLeafBlockBits) == mLeafBlocks.size())
        addLeafBlock();
    const Node node = kLeafBit | mLeaves++;
    // The element made whole at once, as setPlainText leaves it.
    Text t;
    fillInlinePlain(t, text);
    new (&leaf(node)) Leaf{name, kNone, t};
    link(parent, node, name);
    return node;
}

inline void TmlTextTree::setPlainText(Node node, std::string_view text)
{
    if (text.empty() || text.size() > sizeof Text::data) {
        setText(node, text, 0);
        return;
    }
    Text& e = textOf(node);
    e.timeFormat = 0;
    fillInlinePlain(e, text);
}

inline void TmlTextTree::fillInlinePlain(Text& e, std::string_view text)
{
    e.kind = kInlinePlain;
    const std::size_t n = text.size();
    e.size = static_cast<std::uint8_t>(n);
    // Up to 8 bytes as two overlapping fixed-size copies: no library call.
    if (n >= 4) {
        std::memcpy(e.data, text.data(), 4);
        std::memcpy(e.data + n - 4, text.data() + n - 4, 4);
    } else {
        for (std::size_t i = 0; i < n; ++i)
            e.data[i] = text[i];
    }
}

inline void TmlTextTree::setCount(Node node, std::uint64_t count, std::uint8_t timeFormat)
{
    Text& e = textOf(node);
    e.timeFormat = timeFormat;
    e.kind = kCount;
    std::memcpy(e.data, &count, sizeof count);
}

[[gnu::always_inline]] inline TmlTextTree::Node TmlTextTree::findChildById(Node parent,
                                                                           std::uint32_t id) const
{
    if (id == kNoName || isLeaf(parent))
        return kNone;
    const Element& p = at(parent);
    if ((p.nameBits & (1u << (id & 7))) == 0)
        return kNone;
    if (p.indexed)
        return findIndexed(parent, id);
    for (Node c = p.first; c != kNone; c = nextOf(c))
        if (nameOf(c) == id)
            return c;
    return kNone;
}

} // namespace BTML
