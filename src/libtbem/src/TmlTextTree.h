// The element tree the TML decoder writes its text from: the operations the tree builder
// uses on a property tree (append a child, find the first child of a name, set the text,
// replace an element by a nil element), on packed elements, and the writer that turns it
// into the text the property-tree XML writer gives for the same tree (tab indent, the
// writer's five entities, "&#32;" for a text of spaces only), with the explicit-tag markers
// left out and characters XML cannot carry replaced by U+FFFD.
//
// An element's text is not copied: it names the kept record it comes from, and the writer
// asks for the text when it gets there.
//
// Threading: one tree per decode call, used by one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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
    // The text of record `index` as it is written (time values as ISO-8601 text).
    using TextOf = std::function<std::string_view(std::uint32_t index, std::string& scratch)>;

    TmlTextTree();
    TmlTextTree(const TmlTextTree&) = delete;
    TmlTextTree& operator=(const TmlTextTree&) = delete;

    Node root() const { return 0; }
    Node appendChild(Node parent, std::string_view name);
    // The first child appended under `name` that is still there; kNone when there is none.
    Node findChild(Node parent, std::string_view name) const;
    void setText(Node node, std::uint32_t record) { at(node).record = record; }
    // The element loses its text and its children and carries xsi:nil="true".
    void makeNil(Node node);
    void setNil(Node node) { at(node).nil = true; }

    // Writes the declaration line and the elements below the root.
    void write(std::ostream& os, const TextOf& textOf) const;

  private:
    struct Element {
        std::uint32_t name = 0;
        Node first = kNone;
        Node last = kNone;
        Node next = kNone;
        std::uint32_t record = kNone; // kNone: no text
        std::uint32_t children = 0;
        bool nil = false;
        bool indexed = false; // its children are in mFirstByName
    };
    static constexpr std::uint32_t kBlockBits = 12;
    static constexpr std::uint32_t kIndexFrom = 16; // children before a name index pays

    Element& at(Node n) { return mBlocks[n >> kBlockBits][n & ((1u << kBlockBits) - 1)]; }
    const Element& at(Node n) const { return mBlocks[n >> kBlockBits][n & ((1u << kBlockBits) - 1)]; }
    std::uint32_t nameId(std::string_view name);
    static std::uint64_t key(Node parent, std::uint32_t name) { return (std::uint64_t(parent) << 32) | name; }
    void index(Node parent);

    class Writer;

    struct StringHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
    };

    std::vector<std::unique_ptr<Element[]>> mBlocks;
    std::uint32_t mSize = 0;
    std::vector<std::string> mNames;
    std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> mNameIds;
    // (parent, name) -> its first child of that name, for parents with many children.
    std::unordered_map<std::uint64_t, Node> mFirstByName;
};

} // namespace BTML
