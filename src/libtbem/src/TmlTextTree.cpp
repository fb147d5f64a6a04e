#include "libtbem/src/TmlTextTree.h"

#include "libtbem/src/DecoderBase.h"
#include "libtbem/src/TextNum.h"
#include "libtbem/src/TmlDescriptor.h"
#include "libtbem/src/XmlText.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace BTML
{

static_assert(sizeof(TmlTextTree::Node) == 4);

TmlTextTree::TmlTextTree()
{
    mNames.emplace_back(); // the root's name
    mNameIds.emplace(std::string(), 0);
    mBlocks.push_back(
        static_cast<Element*>(mArena.allocate(sizeof(Element) << kBlockBits, alignof(Element))));
    new (&at(0)) Element();
    mSize = 1;
}

std::uint32_t TmlTextTree::knownName(std::string_view name) const
{
    CachedName& slot = mNameCache[(reinterpret_cast<std::uintptr_t>(name.data()) ^ name.size()) & 63];
    if (slot.data == name.data() && slot.size == name.size() && mNames[slot.id] == name)
        return slot.id;
    auto it = mNameIds.find(name);
    if (it == mNameIds.end())
        return kNoName;
    slot.data = name.data();
    slot.size = name.size();
    slot.id = it->second;
    return it->second;
}

std::uint32_t TmlTextTree::nameId(std::string_view name)
{
    const std::uint32_t known = knownName(name);
    if (known != kNoName)
        return known;
    const auto id = static_cast<std::uint32_t>(mNames.size());
    mNames.emplace_back(name);
    mNameIds.emplace(mNames.back(), id);
    return id;
}

void TmlTextTree::index(Node parent)
{
    for (Node c = at(parent).first; c != kNone; c = nextOf(c))
        mFirstByName.try_emplace(key(parent, nameOf(c)), c);
    at(parent).indexed = true;
}

void TmlTextTree::linkIndexed(Node parent, Node child, std::uint32_t name)
{
    if (!at(parent).indexed) {
        index(parent);
        return;
    }
    // A parent with many children mostly gets one name again and again: its entry is there.
    const std::uint64_t k = key(parent, name);
    if (k == mKnownKey)
        return;
    mFirstByName.try_emplace(k, child); // keeps an earlier child of the name
    mKnownKey = k;
}

void TmlTextTree::addElementBlock()
{
    mBlocks.push_back(
        static_cast<Element*>(mArena.allocate(sizeof(Element) << kBlockBits, alignof(Element))));
}

void TmlTextTree::addLeafBlock()
{
    mLeafBlocks.push_back(static_cast<Leaf*>(mArena.allocate(sizeof(Leaf) << kLeafBlockBits, alignof(Leaf))));
}

TmlTextTree::Node TmlTextTree::findIndexed(Node parent, std::uint32_t id) const
{
    auto it = mFirstByName.find(key(parent, id));
    return it == mFirstByName.end() ? kNone : it->second;
}

TmlTextTree::Node TmlTextTree::appendChild(Node parent, std::string_view name)
{
    return appendChildById(parent, nameId(name));
}

TmlTextTree::Node TmlTextTree::appendLeaf(Node parent, std::string_view name)
{
    return appendLeafById(parent, nameId(name));
}

void TmlTextTree::setText(Node node, std::string_view text, std::uint8_t timeFormat)
{
    Text& e = textOf(node);
    e.timeFormat = timeFormat;
    std::uint64_t count = 0;
    if (text.empty()) {
        e.kind = kNoText;
        e.size = 0;
    } else if (timeFormat != 0 && TextNum::wholeUint64(text, count)) {
        e.kind = kCount;
        std::memcpy(e.data, &count, sizeof count);
    } else if (text.size() <= sizeof e.data) {
        e.kind = kInline;
        e.size = static_cast<std::uint8_t>(text.size());
        std::memcpy(e.data, text.data(), text.size());
    } else {
        e.kind = kStored;
        const std::size_t length = text.size();
        char* copy = static_cast<char*>(mArena.allocate(sizeof length + length, alignof(std::size_t)));
        std::memcpy(copy, &length, sizeof length);
        std::memcpy(copy + sizeof length, text.data(), length);
        std::memcpy(e.data, &copy, sizeof copy);
    }
}

TmlTextTree::Node TmlTextTree::findChild(Node parent, std::string_view name) const
{
    return findChildById(parent, knownName(name));
}

void TmlTextTree::makeNil(Node node)
{
    if (!isLeaf(node)) {
        Element& e = at(node);
        if (e.indexed) {
            for (Node c = e.first; c != kNone; c = nextOf(c))
                mFirstByName.erase(key(node, nameOf(c)));
            mKnownKey = kNoKey;
        }
        e.first = e.last = kNone;
        e.children = 0;
        e.indexed = false;
        e.nameBits = 0;
    }
    Text& t = textOf(node);
    t.kind = kNoText;
    t.size = 0;
    t.timeFormat = 0;
    t.nil = true;
}

namespace textwriter
{
// The writer's output buffer: appends of a few bytes at a time, copied inline rather than by a
// library call each.
class OutBuffer
{
  public:
    explicit OutBuffer(std::size_t capacity) : mData(new char[capacity]), mCapacity(capacity) {}

    const char* data() const { return mData.get(); }
    std::size_t size() const { return mSize; }
    // Drops what was appended after the size was `size`.
    void resize(std::size_t size) { mSize = size; }
    void clear() { mSize = 0; }

    void append(std::string_view text)
    {
        const std::size_t n = text.size();
        char* to = room(n);
        const char* from = text.data();
        // Short pieces as two overlapping fixed-size copies: no library call, no byte loop.
        if (n >= 8 && n <= 16) {
            std::memcpy(to, from, 8);
            std::memcpy(to + n - 8, from + n - 8, 8);
        } else if (n >= 4 && n < 8) {
            std::memcpy(to, from, 4);
            std::memcpy(to + n - 4, from + n - 4, 4);
        } else if (n < 4) {
            for (std::size_t i = 0; i < n; ++i)
                to[i] = from[i];
        } else {
            std::memcpy(to, from, n);
        }
        mSize += n;
    }
    void append(std::size_t count, char c)
    {
        char* to = room(count);
        for (std::size_t i = 0; i < count; ++i)
            to[i] = c;
        mSize += count;
    }
    OutBuffer& operator+=(std::string_view text)
    {
        append(text);
        return *this;
    }
    OutBuffer& operator+=(const char* text) { return *this += std::string_view(text); }
    OutBuffer& operator+=(char c)
    {
        *room(1) = c;
        ++mSize;
        return *this;
    }

    // Room for n bytes at the end (written by the caller, then taken by `grow`).
    char* reserve(std::size_t n) { return room(n); }
    void grow(std::size_t n) { mSize += n; }
    // The end, for a caller that knows there is room (see Writer::kFlushAt), and the end moved
    // to `to` past what it wrote there.
    char* tail() { return mData.get() + mSize; }
    void advanceTo(const char* to) { mSize = static_cast<std::size_t>(to - mData.get()); }

  private:
    char* room(std::size_t n)
    {
        if (mCapacity - mSize < n) {
            const std::size_t capacity = std::max(mCapacity * 2, mSize + n);
            std::unique_ptr<char[]> bigger(new char[capacity]);
            std::memcpy(bigger.get(), mData.get(), mSize);
            mData = std::move(bigger);
            mCapacity = capacity;
        }
        return mData.get() + mSize;
    }

    std::unique_ptr<char[]> mData;
    std::size_t mCapacity;
    std::size_t mSize = 0;
};
// Per byte: 0 printable ASCII other than space and the five entity characters, 1 space,
// 2 anything else.
struct ByteClasses {
    std::uint8_t of[256];
    constexpr ByteClasses() : of()
    {
        for (int b = 0; b < 256; ++b)
            of[b] = b < 0x20 || b > 0x7E || b == '<' || b == '>' || b == '&' || b == '"' || b == '\'' ? 2 : 0;
        of[static_cast<unsigned char>(' ')] = 1;
    }
};
inline constexpr ByteClasses kByteClasses{};
// Per byte: the entity the writer puts for it, zero-padded to 8 bytes; size 0 for bytes it
// keeps.
struct Entities {
    struct Entity {
        char text[8] = {};
        std::uint8_t size = 0;
    };
    Entity of[256];
    constexpr Entities() : of()
    {
        set('<', "&lt;");
        set('>', "&gt;");
        set('&', "&amp;");
        set('"', "&quot;");
        set('\'', "&apos;");
    }
    constexpr void set(char c, std::string_view entity)
    {
        Entity& e = of[static_cast<unsigned char>(c)];
        for (std::size_t k = 0; k < entity.size(); ++k)
            e.text[k] = entity[k];
        e.size = static_cast<std::uint8_t>(entity.size());
    }
};
inline constexpr Entities kEntities{};
// "00" to "99".
struct DigitPairs {
    char of[100][2];
    constexpr DigitPairs() : of()
    {
        for (int i = 0; i < 100; ++i) {
            of[i][0] = static_cast<char>('0' + i / 10);
            of[i][1] = static_cast<char>('0' + i % 10);
        }
    }
};
inline constexpr DigitPairs kDigitPairs{};
} // namespace textwriter

class TmlTextTree::Writer
{
    // The entity the writer puts for one of the five characters it escapes; empty for others.
    static std::string_view entityOf(char c)
    {
        switch (c) {
        case '<':
            return "&lt;";
        case '>':
            return "&gt;";
        case '&':
            return "&amp;";
        case '"':
            return "&quot;";
        case '\'':
            return "&apos;";
        default:
            return {};
        }
    }

  public:
    Writer(const TmlTextTree& tree, std::ostream& os) : mTree(tree), mOs(os), mOut(kFlushAt + kSlack)
    {
        mTags.reserve(tree.mNames.size());
        for (const std::string& name : tree.mNames)
            mTags.push_back(makeTags(name));
    }

    void document()
    {
        mOut += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
        element(mTree.root(), -1);
        flush();
    }

  private:
    // By name id: "<name>", "</name>" and a line end, whether the name is the marker tag.
    // Tags of up to kPad bytes are also kept zero-padded to kPad bytes, for fixed-size copies.
    static constexpr std::size_t kPad = 48;
    // `fast`: padded and not the marker tag, for head. `head`: the indent of headLevel and the
    // open tag (see head), zero-padded.
    struct Tags {
        std::string open;
        std::string close;
        bool marker = false;
        bool padded = false;
        bool fast = false;
        std::uint8_t closeSize = 0;
        std::uint8_t headSize = 0;
        int headLevel = -1;
        char openPad[kPad] = {};
        char closePad[kPad] = {};
        char head[16 + kPad] = {};
    };
    static Tags makeTags(const std::string& name)
    {
        Tags t{"<" + name + ">", "</" + name + ">\n", name == TmlDescriptor::TML_EXPLICIT_TAG};
        if (t.close.size() <= kPad) {
            t.padded = true;
            t.fast = !t.marker;
            t.closeSize = static_cast<std::uint8_t>(t.close.size());
            std::memcpy(t.openPad, t.open.data(), t.open.size());
            std::memcpy(t.closePad, t.close.data(), t.close.size());
        }
        return t;
    }

    // The buffer is handed on once it holds this much; it has room for a few KiB more, so a
    // line of fixed-size copies (kLineRoom bytes at most) needs no check of its own beyond
    // this one.
    static constexpr std::size_t kFlushAt = 60 * 1024;
    static constexpr std::size_t kLineRoom = 64 + 32 + 48; // head, time text, close tag
    static constexpr std::size_t kSlack = 4096;
    static_assert(kLineRoom <= kSlack);
    static constexpr char kTabs16[16] = {'\t', '\t', '\t', '\t', '\t', '\t', '\t', '\t',
                                         '\t', '\t', '\t', '\t', '\t', '\t', '\t', '\t'};

    // The elements from `first` on, at `level` (at least 0), and all below them. Value leaves
    // and elements that hold only elements are written here by fixed-size copies when their tags
    // allow (see head); anything else goes through valueLine and element. Elements of the first
    // kind are walked into without a call: their close tags wait in mOpen. `p`, the end of the
    // text, is kept here from line to line and handed back to mOut around any other call.
    void children(Node first, int level)
    {
        static constexpr Node kLeafMask = (1u << kLeafBlockBits) - 1;
        static constexpr Node kElementMask = (1u << kBlockBits) - 1;
        Tags* const tags = mTags.data();
        const std::size_t depth = mOpen.size();
        char* p = mOut.tail();
        const char* limit = mOut.data() + kFlushAt;
        Node c = first;
        // Siblings mostly lie one after the other in a block, and so do the leaves of one
        // element and the next: while they do, the walk goes by pointer and by c + 1, so the next
        // node's reads need not wait for this node's link. `leafNode` is the node of `leaf`.
        const Leaf* leaf = nullptr;
        Node leafNode = kNone;
        const Element* child = nullptr;
        auto seek = [&](Node n) {
            if (n == kNone)
                return;
            if (isLeaf(n)) {
                if (n == leafNode + 1 && (n & kLeafMask) != 0)
                    ++leaf;
                else
                    leaf = &mTree.leaf(n);
                leafNode = n;
            } else {
                child = &mTree.at(n);
            }
        };
        seek(c);
        for (;;) {
            while (c != kNone) {
                if (p >= limit)
                    p = flushAt(p);
                if (isLeaf(c)) {
                    if (char* end = leafLine(*leaf, tags[leaf->name], level, p)) {
                        p = end;
                    } else {
                        mOut.advanceTo(p);
                        if (!valueLine(*leaf, level))
                            element(c, level);
                        p = mOut.tail();
                        limit = mOut.data() + kFlushAt;
                    }
                    const Node next = leaf->next;
                    if (next == c + 1 && (next & kLeafMask) != 0) {
                        ++leaf;
                        ++c;
                    } else {
                        leafNode = c;
                        c = next;
                        seek(c);
                    }
                    continue;
                }
                Tags& t = tags[child->name];
                if (child->text.kind == kNoText && !child->text.nil && child->first != kNone &&
                    head(t, level)) {
                    // As element writes an element that holds only elements.
                    p = copyHead(p, t);
                    *p++ = '\n';
                    mOpen.push_back({&t, child, c});
                    ++level;
                    c = child->first;
                    seek(c);
                    continue;
                }
                mOut.advanceTo(p);
                element(c, level);
                p = mOut.tail();
                limit = mOut.data() + kFlushAt;
                const Node next = child->next;
                if (next == c + 1 && (next & kElementMask) != 0) {
                    ++child;
                    ++c;
                } else {
                    c = next;
                    seek(c);
                }
            }
            if (mOpen.size() == depth)
                break;
            // The last child of an open element is written: its close tag, then its next sibling.
            const Open open = mOpen.back();
            mOpen.pop_back();
            --level;
            if (p >= limit)
                p = flushAt(p);
            std::memcpy(p, kTabs16, 16);
            p = copyClose(p + level, *open.tags);
            c = open.element->next;
            if (c == open.node + 1 && (c & kElementMask) != 0)
                child = open.element + 1;
            else
                seek(c);
        }
        mOut.advanceTo(p);
    }

    // Hands the text up to `p` on; the new end.
    char* flushAt(char* p)
    {
        mOut.advanceTo(p);
        flush();
        return mOut.tail();
    }

    // A leaf with a number's text or a UTC time, as element writes it, at `p`; its end, or null
    // (nothing written) for any other leaf or when its tags are out of head's reach.
    [[gnu::always_inline]] char* leafLine(const Leaf& leaf, Tags& tags, int level, char* p)
    {
        const Text& e = leaf.text;
        if (e.nil || !head(tags, level))
            return nullptr;
        if (e.kind == kInlinePlain) {
            p = copyHead(p, tags);
            std::memcpy(p, e.data, 8);
            p += e.size;
        } else if (e.kind == kCount && (e.timeFormat == FORMAT_UTC32 || e.timeFormat == FORMAT_UTC64)) {
            std::uint64_t count = 0;
            std::memcpy(&count, e.data, sizeof count);
            char* time = copyHead(p, tags);
            if (!utcText(count, e.timeFormat, time))
                return nullptr;
            p = time + DecoderBase::kIsoSecondsSize + 10;
        } else {
            return nullptr;
        }
        return copyClose(p, tags);
    }

    // Whether tags.head is the indent of `level` and the open tag, made now if it was another
    // level's; false when the tags or the level are out of the fixed-size copies' reach.
    bool head(Tags& tags, int level)
    {
        if (tags.headLevel == level)
            return true;
        if (!tags.fast || level > 16)
            return false;
        std::memset(tags.head, '\t', static_cast<std::size_t>(level));
        std::memcpy(tags.head + level, tags.open.data(), tags.open.size());
        tags.headSize = static_cast<std::uint8_t>(static_cast<std::size_t>(level) + tags.open.size());
        tags.headLevel = level;
        return true;
    }
    static char* copyHead(char* p, const Tags& tags)
    {
        std::memcpy(p, tags.head, 32);
        if (tags.headSize > 32)
            std::memcpy(p + 32, tags.head + 32, 32);
        return p + tags.headSize;
    }
    static char* copyClose(char* p, const Tags& tags)
    {
        std::memcpy(p, tags.closePad, 32);
        if (tags.closeSize > 32)
            std::memcpy(p + 32, tags.closePad + 32, kPad - 32);
        return p + tags.closeSize;
    }

    void flush()
    {
        mOs.write(mOut.data(), static_cast<std::streamsize>(mOut.size()));
        mOut.clear();
    }

    void indent(int n)
    {
        static constexpr char kTabs[] = "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";
        if (n <= 0)
            return;
        if (n <= 16)
            mOut.append(std::string_view(kTabs, static_cast<std::size_t>(n)));
        else
            mOut.append(static_cast<std::size_t>(n), '\t');
    }

    void text(std::string_view raw)
    {
        if (raw.empty())
            return;
        // Printable ASCII without the five entity characters, not all spaces: as it stands.
        const auto& classes = textwriter::kByteClasses.of;
        std::size_t i = 0;
        bool nonSpace = false;
        for (; i < raw.size(); ++i) {
            const unsigned k = classes[static_cast<unsigned char>(raw[i])];
            if (k == 2)
                break;
            nonSpace |= k == 0;
        }
        if (i == raw.size() && nonSpace) {
            mOut.append(raw);
            return;
        }
        if (i == raw.size()) {
            textSlow(raw);
            return;
        }
        if (raw.size() <= kShortText) {
            escapeShort(raw, i);
            return;
        }
        // One pass that escapes and checks the characters at once; text XML cannot carry
        // (rare) is taken back and written the long way.
        const std::size_t mark = mOut.size();
        std::size_t start = 0;
        while (i < raw.size()) {
            const auto b = static_cast<unsigned char>(raw[i]);
            if (classes[b] != 2) {
                ++i;
                continue;
            }
            const std::string_view entity = entityOf(raw[i]);
            if (entity.empty()) {
                const std::size_t n = XmlText::charLength(raw, i);
                if (n == 0) {
                    mOut.resize(mark);
                    textSlow(raw);
                    return;
                }
                i += n;
                continue;
            }
            mOut.append(raw.substr(start, i - start));
            mOut.append(entity);
            start = ++i;
        }
        mOut.append(raw.substr(start));
    }

    // text's escaping pass for a text of at most kShortText bytes whose first `i` bytes need no
    // escaping, written straight into room for its longest escaped form.
    static constexpr std::size_t kShortText = 512;
    void escapeShort(std::string_view raw, std::size_t i)
    {
        const auto& classes = textwriter::kByteClasses.of;
        const auto& entities = textwriter::kEntities.of;
        const std::size_t n = raw.size();
        char* const start = mOut.reserve(n * 6 + 8);
        std::memcpy(start, raw.data(), i);
        char* q = start + i;
        while (i < n) {
            const auto b = static_cast<unsigned char>(raw[i]);
            if (classes[b] != 2) {
                *q++ = raw[i++];
                continue;
            }
            if (b >= 0xC2 && b <= 0xDF && i + 1 < n &&
                (static_cast<unsigned char>(raw[i + 1]) & 0xC0) == 0x80) {
                // U+0080 to U+07FF: characters XML carries.
                q[0] = raw[i];
                q[1] = raw[i + 1];
                q += 2;
                i += 2;
                continue;
            }
            if (entities[b].size != 0) {
                std::memcpy(q, entities[b].text, 8);
                q += entities[b].size;
                ++i;
                continue;
            }
            const std::size_t length = XmlText::charLength(raw, i);
            if (length == 0) {
                textSlow(raw); // nothing is taken into mOut yet
                return;
            }
            std::memcpy(q, raw.data() + i, length);
            q += length;
            i += length;
        }
        mOut.grow(static_cast<std::size_t>(q - start));
    }

    // Any text: characters XML cannot carry replaced, all spaces as "&#32;" and spaces, the
    // five entity characters escaped.
    void textSlow(std::string_view raw)
    {
        std::string fixed;
        if (!XmlText::isText(raw)) {
            fixed = XmlText::fixText(raw);
            raw = fixed;
        }
        if (raw.find_first_not_of(' ') == std::string_view::npos) {
            mOut += "&#32;";
            mOut.append(raw.size() - 1, ' ');
            return;
        }
        std::size_t start = 0;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            const std::string_view entity = entityOf(raw[i]);
            if (entity.empty())
                continue;
            mOut.append(raw.substr(start, i - start));
            mOut.append(entity);
            start = i + 1;
        }
        mOut.append(raw.substr(start));
    }

    // UTC32 and UTC64 counts as appendIso8601Time writes them (29 bytes), into `out`, which has
    // room for 32; false when they are out of its reach.
    bool utcText(std::uint64_t count, std::uint8_t format, char* out)
    {
        const bool utc32 = format == FORMAT_UTC32;
        const auto seconds = static_cast<std::int64_t>(utc32 ? count : count / 1000000u);
        char* tail = out + DecoderBase::kIsoSecondsSize;
        // Times come in order: within the minute last written only the seconds change.
        const std::uint64_t intoMinute = static_cast<std::uint64_t>(seconds) - mMinute;
        if (intoMinute < 60) {
            std::memcpy(out, mClock, sizeof mClock);
            std::memcpy(out + 17, textwriter::kDigitPairs.of[intoMinute], 2);
            if (!utc32) {
                const auto ms = static_cast<unsigned>((count % 1000000u) / 1000u);
                tail[1] = static_cast<char>('0' + ms / 100);
                std::memcpy(tail + 2, textwriter::kDigitPairs.of[ms % 100], 2);
            }
            return true;
        }
        // The date part ("YYYY-MM-DDT") of the last day written is kept too.
        if (seconds >= 0 && seconds / 86400 == mDay) {
            std::memcpy(out, mDate, sizeof mDate);
            const auto secondOfDay = static_cast<unsigned>(seconds % 86400);
            const unsigned parts[3] = {secondOfDay / 3600, secondOfDay / 60 % 60, secondOfDay % 60};
            for (int k = 0; k < 3; ++k) {
                out[11 + 3 * k] = static_cast<char>('0' + parts[k] / 10);
                out[12 + 3 * k] = static_cast<char>('0' + parts[k] % 10);
                if (k < 2)
                    out[13 + 3 * k] = ':';
            }
        } else {
            if (!DecoderBase::isoSecondsText(seconds, out))
                return false;
            mDay = seconds / 86400;
            std::memcpy(mDate, out, sizeof mDate);
        }
        mMinute = static_cast<std::uint64_t>(seconds - seconds % 60);
        std::memcpy(mClock, out, 17);
        const std::uint64_t ms = utc32 ? 0 : (count % 1000000u) / 1000u;
        tail[0] = '.';
        tail[1] = static_cast<char>('0' + ms / 100 % 10);
        tail[2] = static_cast<char>('0' + ms / 10 % 10);
        tail[3] = static_cast<char>('0' + ms % 10);
        std::memcpy(tail + 4, "+00:00", 6);
        return true;
    }

    // A value leaf with a short text or a UTC time, as element writes it; false (nothing
    // written) for any other leaf.
    bool valueLine(const Leaf& leaf, int level)
    {
        const Text& e = leaf.text;
        if (e.nil)
            return false;
        const Tags& tags = mTags[leaf.name];
        if (tags.marker)
            return false;
        if (e.kind == kInlinePlain) {
            if (!paddedLine(tags, level, e.data, sizeof e.data, e.size)) {
                indent(level);
                mOut += tags.open;
                mOut.append(std::string_view(e.data, e.size));
                mOut += tags.close;
            }
        } else if (e.kind == kInline && e.timeFormat == 0) {
            indent(level);
            mOut += tags.open;
            text(std::string_view(e.data, e.size));
            mOut += tags.close;
        } else if (e.kind == kCount && (e.timeFormat == FORMAT_UTC32 || e.timeFormat == FORMAT_UTC64)) {
            std::uint64_t count = 0;
            std::memcpy(&count, e.data, sizeof count);
            char timeText[DecoderBase::kIsoSecondsSize + 16];
            if (!utcText(count, e.timeFormat, timeText))
                return false;
            if (!paddedLine(tags, level, timeText, sizeof timeText, DecoderBase::kIsoSecondsSize + 10)) {
                indent(level);
                mOut += tags.open;
                mOut.append(std::string_view(timeText, DecoderBase::kIsoSecondsSize + 10));
                mOut += tags.close;
            }
        } else {
            return false;
        }
        if (mOut.size() >= kFlushAt)
            flush();
        return true;
    }

    void element(Node n, int level)
    {
        const Text& e = mTree.textOf(n);
        const Node first = isLeaf(n) ? kNone : mTree.at(n).first;
        const std::uint32_t nameId = mTree.nameOf(n);
        const std::string& key = mTree.mNames[nameId];
        const Tags& tags = mTags[nameId];
        const bool marker = tags.marker;
        // mScratch is free again once the text is written, before the children are.
        std::string& scratch = mScratch;
        std::string_view data;
        bool plain = false; // data needs no escaping (ISO-8601 text, a number)
        char timeText[DecoderBase::kIsoSecondsSize + 16];
        switch (e.kind) {
        case kInline:
            data = std::string_view(e.data, e.size);
            break;
        case kInlinePlain:
            data = std::string_view(e.data, e.size);
            plain = true;
            break;
        case kStored: {
            const char* stored = nullptr;
            std::memcpy(&stored, e.data, sizeof stored);
            std::size_t length = 0;
            std::memcpy(&length, stored, sizeof length);
            data = std::string_view(stored + sizeof length, length);
            break;
        }
        case kCount: {
            std::uint64_t count = 0;
            std::memcpy(&count, e.data, sizeof count);
            if ((e.timeFormat == FORMAT_UTC32 || e.timeFormat == FORMAT_UTC64) &&
                utcText(count, e.timeFormat, timeText)) {
                data = std::string_view(timeText, DecoderBase::kIsoSecondsSize + 10);
                plain = true;
                break;
            }
            scratch.clear();
            DecoderBase::appendIso8601Time(count, static_cast<TmlFormat>(e.timeFormat), scratch);
            data = scratch;
            break;
        }
        default:
            break;
        }
        if (e.timeFormat != 0 && e.kind != kCount && !data.empty()) {
            std::uint64_t count = 0;
            TextNum::wholeUint64(data, count); // checked when the value was kept
            std::string converted;
            DecoderBase::appendIso8601Time(count, static_cast<TmlFormat>(e.timeFormat), converted);
            scratch.swap(converted);
            data = scratch;
        }
        const bool hasElements = first != kNone;
        if (!hasElements && !e.nil && !marker && !data.empty() && level >= 0) {
            // A value: one line.
            indent(level);
            mOut += tags.open;
            if (plain)
                mOut.append(data);
            else
                text(data);
            mOut += tags.close;
        } else if (data.empty() && !hasElements && !e.nil) {
            if (level >= 0) {
                indent(level);
                mOut += '<';
                mOut += key;
                mOut += "/>\n";
            }
        } else {
            const bool attributesOnly = data.empty() && !hasElements;
            if (level >= 0) {
                indent(level);
                if (e.nil) {
                    mOut += '<';
                    mOut += key;
                    mOut += " xsi:nil=\"true\"";
                    mOut += attributesOnly ? "/>\n" : ">";
                } else if (!marker) {
                    mOut += tags.open;
                }
                if (!attributesOnly && hasElements)
                    mOut += '\n';
            }
            if (!data.empty()) {
                if (hasElements)
                    indent(level + 1);
                text(data);
                if (hasElements)
                    mOut += '\n';
            }
            children(first, level + 1);
            if (level >= 0 && !attributesOnly) {
                if (hasElements)
                    indent(level);
                if (!marker) {
                    mOut += "</";
                    mOut += key;
                    mOut += '>';
                }
                mOut += '\n';
            }
        }
        if (mOut.size() >= kFlushAt)
            flush();
    }

    // indent(level), the open tag, `size` bytes of `text` as they stand and the close tag, by
    // fixed-size copies into room reserved for their largest sizes; `text` may be read up to
    // `readable` bytes. False (nothing written) when a piece is too long for them.
    bool paddedLine(const Tags& tags, int level, const char* text, std::size_t readable, std::size_t size)
    {
        const std::size_t copy = size <= 8 && readable >= 8     ? 8
                                 : size <= 16 && readable >= 16 ? 16
                                 : size <= 32 && readable >= 32 ? 32
                                                                : 0;
        if (!tags.padded || level < 0 || level > 16 || copy == 0)
            return false;
        char* const start = mOut.reserve(16 + kPad + 32 + kPad);
        char* to = start;
        std::memcpy(to, kTabs16, 16);
        to += level;
        std::memcpy(to, tags.openPad, kPad);
        to += tags.open.size();
        if (copy == 8)
            std::memcpy(to, text, 8);
        else if (copy == 16)
            std::memcpy(to, text, 16);
        else
            std::memcpy(to, text, 32);
        to += size;
        std::memcpy(to, tags.closePad, kPad);
        to += tags.close.size();
        mOut.grow(static_cast<std::size_t>(to - start));
        return true;
    }

    const TmlTextTree& mTree;
    std::ostream& mOs;
    textwriter::OutBuffer mOut;
    std::string mScratch;
    std::vector<Tags> mTags;
    // Elements children is inside, innermost last.
    struct Open {
        Tags* tags;
        const Element* element;
        Node node;
    };
    std::vector<Open> mOpen;
    std::int64_t mDay = -1; // the day (since 1970) of mDate
    char mDate[11] = {};
    // "YYYY-MM-DDThh:mm:" of the minute that starts mMinute seconds after 1970, then room for
    // the seconds and ".000+00:00"; padded for a fixed-size copy. Valid from the start: the
    // first minute of 1970.
    std::uint64_t mMinute = 0;
    char mClock[32] = "1970-01-01T00:00:00.000+00:00";
};

void TmlTextTree::write(std::ostream& os) const
{
    Writer(*this, os).document();
}

} // namespace BTML
