// TML decoder, second half: the kept records become a property tree, and trees become TML text.
#include "libtbem/src/BtmlLog.h"
#include "libtbem/src/TextNum.h"
#include "libtbem/src/TmlDecoder.h"
#include "libtbem/src/TmlTextTree.h"
#include "libtbem/src/XmlText.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <sstream>
#include <stdexcept>
#include <vector>

namespace BTML
{

using boost::property_tree::ptree;

namespace
{
const char* const kTmlDecoderTreeUnit = "libtbem/src/TmlDecoder";

void removeAll(std::string& text, const std::string& what)
{
    if (what.empty())
        return;
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    for (;;) {
        const std::size_t hit = text.find(what, start);
        if (hit == std::string::npos)
            break;
        out.append(text, start, hit - start);
        start = hit + what.size();
    }
    if (start == 0)
        return;
    out.append(text, start, std::string::npos);
    text.swap(out);
}

// Whether any text in the tree holds something XML cannot carry. Iterative: trees from
// other callers may be deep.
bool treeTextOk(const ptree& tree)
{
    std::vector<const ptree*> stack{&tree};
    while (!stack.empty()) {
        const ptree* node = stack.back();
        stack.pop_back();
        if (!XmlText::isText(node->data()))
            return false;
        for (const auto& child : *node)
            stack.push_back(&child.second);
    }
    return true;
}

void fixTreeText(ptree& tree)
{
    std::vector<ptree*> stack{&tree};
    while (!stack.empty()) {
        ptree* node = stack.back();
        stack.pop_back();
        if (!XmlText::isText(node->data()))
            node->data() = XmlText::fixText(node->data());
        for (auto& child : *node)
            stack.push_back(&child.second);
    }
}

// The XML text of a tree, marker tags still in place. Throws what the writer throws.
std::string writeXml(const ptree& tree)
{
    std::ostringstream stream;
    const boost::property_tree::xml_writer_settings<std::string> settings('\t', 1, "utf-8");
    if (treeTextOk(tree)) {
        boost::property_tree::write_xml(stream, tree, settings);
    } else {
        ptree fixed = tree;
        fixTreeText(fixed);
        boost::property_tree::write_xml(stream, fixed, settings);
    }
    return stream.str();
}

void removeMarkerTags(std::string& text)
{
    removeAll(text, "<" + TmlDescriptor::TML_EXPLICIT_TAG + ">");
    removeAll(text, "</" + TmlDescriptor::TML_EXPLICIT_TAG + ">");
}
} // namespace

namespace treebuild
{
template <class NodeMap> void eraseBelow(NodeMap& nodes, std::string_view prefix)
{
    auto it = nodes.lower_bound(prefix);
    while (it != nodes.end() && it->first.compare(0, prefix.size(), prefix) == 0)
        it = nodes.erase(it);
}

// The tree operations on a property tree.
struct PtreeOps {
    using Node = ptree*;
    static constexpr Node kNone = nullptr;

    explicit PtreeOps(const TmlDecoder& d) : decoder(d) {}

    // An element's tree is a copy of `empty`: no default-made temporary tree per element.
    Node appendChild(Node parent, std::string_view name, std::uint32_t&) { return appendChild(parent, name); }
    Node appendChild(Node parent, std::string_view name)
    {
        auto it = parent->push_back(ptree::value_type(std::string(name), empty));
        return &it->second;
    }
    Node findChild(Node parent, std::string_view name, std::uint32_t&)
    {
        key.assign(name.data(), name.size());
        auto it = parent->find(key);
        return it == parent->not_found() ? nullptr : &it->second;
    }
    std::string text(const TmlTreeItem& item) const
    {
        // A time chunk without payload has no count to convert: its element stays empty.
        if (item.value.empty())
            return std::string();
        const TmlFormat format = isTimeFormat(item.format)            ? item.format
                                 : isTimeFormat(item.referenceFormat) ? item.referenceFormat
                                                                      : FORMAT_UNDEFINED;
        if (format == FORMAT_UNDEFINED)
            return std::string(item.value);
        std::uint64_t count = 0;
        if (!TextNum::wholeUint64(item.value, count))
            return decoder.iso8601TimeConversion(std::string(item.value), format); // throws
        return DecoderBase::iso8601TimeConversion(count, format);
    }
    void setText(Node node, const TmlTreeItem& item, std::uint32_t) { node->data() = text(item); }
    void appendText(Node parent, std::string_view name, const TmlTreeItem& item, std::uint32_t,
                    std::uint32_t&)
    {
        std::string value = text(item); // before the element: a throw appends nothing
        appendChild(parent, name)->data().swap(value);
    }
    static ptree nilElement()
    {
        ptree element;
        element.put(TmlDecoder::NIL_ATTRIBUTE_KEY, "true");
        return element;
    }
    void makeNil(Node node) { *node = nilElement(); }
    void appendNil(Node parent, std::string_view name, std::uint32_t&)
    {
        parent->push_back(ptree::value_type(std::string(name), nilElement()));
    }

    const TmlDecoder& decoder;
    const ptree empty;
    std::string key;
};

// The tree operations on the packed tree the text is written from.
struct TextTreeOps {
    using Node = TmlTextTree::Node;
    static constexpr Node kNone = TmlTextTree::kNone;

    Node appendChild(Node parent, std::string_view name) { return tree.appendChild(parent, name); }
    Node appendChild(Node parent, std::string_view name, std::uint32_t& hint)
    {
        return tree.appendChildById(parent, nameOf(name, hint));
    }
    // `hint` keeps the name's id for the next element of the same name (kNoName: not known yet).
    [[gnu::always_inline]] Node findChild(Node parent, std::string_view name, std::uint32_t& hint) const
    {
        if (hint == TmlTextTree::kNoName)
            hint = tree.findName(name);
        return tree.findChildById(parent, hint);
    }
    static bool isTime(TmlFormat f)
    {
        return f == FORMAT_TIME64 || f == FORMAT_UTC32 || f == FORMAT_UTC64 || f == FORMAT_LOCAL64;
    }
    // (isTimeFormat, inline.)
    static std::uint8_t timeFormat(const TmlTreeItem& item)
    {
        if (isTime(item.format))
            return static_cast<std::uint8_t>(item.format);
        if (isTime(item.referenceFormat))
            return static_cast<std::uint8_t>(item.referenceFormat);
        return 0;
    }
    void setText(Node node, const TmlTreeItem& item, std::uint32_t) { put(node, item); }
    // Value elements never get children: only elements made for a path piece do.
    void appendText(Node parent, std::string_view name, const TmlTreeItem& item, std::uint32_t,
                    std::uint32_t& hint)
    {
        put(tree.appendLeafById(parent, nameOf(name, hint)), item);
    }
    void makeNil(Node node) { tree.makeNil(node); }
    void appendNil(Node parent, std::string_view name, std::uint32_t& hint)
    {
        tree.setNil(tree.appendLeafById(parent, nameOf(name, hint)));
    }
    void put(Node node, const TmlTreeItem& item)
    {
        const std::uint8_t format = timeFormat(item);
        if (item.hasCount && format != 0)
            tree.setCount(node, item.count, format);
        else if (item.plain && format == 0)
            tree.setPlainText(node, item.value);
        else
            tree.setText(node, item.value, format);
    }
    std::uint32_t nameOf(std::string_view name, std::uint32_t& hint)
    {
        if (hint == TmlTextTree::kNoName)
            hint = tree.internName(name);
        return hint;
    }

    TmlTextTree& tree;
};

// Places kept records into a tree, one after the other. `nodes` maps the element path of
// each newest element to it: a chunk goes below the deepest of its path's prefixes there.
template <class Ops, class NodeMap> class TreeBuilder
{
  public:
    using Node = typename Ops::Node;

    TreeBuilder(Ops& ops, NodeMap& nodes) : mOps(ops), mNodes(nodes) {}

    // Appends an element for each non-empty piece of path below node; `current` goes in
    // as node's own element path and comes out as the new element's.
    Node setNodeForPath(Node node, std::string_view path, std::string& current)
    {
        std::size_t start = 0;
        while (start <= path.size()) {
            std::size_t dot = path.find('.', start);
            if (dot == std::string_view::npos)
                dot = path.size();
            if (dot > start) {
                const std::string_view piece = path.substr(start, dot - start);
                node = mOps.appendChild(node, piece);
                if (!current.empty())
                    current += '.';
                current += piece;
                auto it = mNodes.find(std::string_view(current));
                if (it != mNodes.end()) {
                    it->second = node;
                } else {
                    mNodes.emplace(current, node);
                    ++mKeysVersion;
                }
            }
            start = dot + 1;
        }
        // The new element is now the newest of its path: what was recorded below the element
        // it replaces no longer receives chunks.
        current += '.';
        forgetBelow(current);
        current.pop_back();
        return node;
    }

    // Stores the item's value under node as `name`; `nodePath` is node's own element path.
    // `nameHint`: see the Ops' findChild.
    void setValue(Node node, std::string_view name, const TmlTreeItem& item, std::uint32_t record,
                  std::string_view nodePath, std::uint32_t& nameHint)
    {
        if (node == Ops::kNone || name.empty())
            return;
        const bool single = !item.repeat && name != TmlDescriptor::TML_EXPLICIT_TAG;
        if (!item.nil) {
            if (single) {
                const Node found = mOps.findChild(node, name, nameHint);
                if (found != Ops::kNone) {
                    mOps.setText(found, item, record);
                    return;
                }
            }
            mOps.appendText(node, name, item, record, nameHint);
            return;
        }
        if (single) {
            const Node found = mOps.findChild(node, name, nameHint);
            if (found != Ops::kNone) {
                mOps.makeNil(found);
                // Its children are gone: no later chunk may be placed into them.
                std::string below(nodePath);
                if (!below.empty())
                    below += '.';
                below += name;
                below += '.';
                forgetBelow(below);
                return;
            }
        }
        mOps.appendNil(node, name, nameHint);
    }

    void add(const TmlTreeItem& item, std::uint32_t record, Node root)
    {
        if (item.tagCloser) {
            std::int32_t count = 0;
            if (!TextNum::wholeInt32(item.value, count))
                return;
            for (unsigned n = static_cast<std::uint8_t>(count); n > 0 && !mOpen.empty(); --n) {
                auto it = mNodes.find(std::string_view(mOpen.back()));
                if (it != mNodes.end()) {
                    mNodes.erase(it);
                    ++mKeysVersion;
                }
                mOpen.pop_back();
            }
            return;
        }
        // The deepest prefix of start (below) that is a key of the node map depends only on the
        // keys, so an item with a placement reuses the answer while no key came or went; so
        // does a value that goes straight below the element found.
        Resolved* resolved = nullptr;
        if (item.placement != TmlTreeItem::kNoPlacement) {
            const std::size_t slot = std::size_t(item.placement) * 2 + (item.blockOpen ? 1 : 0);
            if (slot >= mResolved.size())
                mResolved.resize(slot + 1);
            resolved = &mResolved[slot];
            if (resolved->version == mKeysVersion && resolved->direct) {
                const std::string_view p = *item.path;
                setValue(resolved->entry->second,
                         std::string_view(p.data() + resolved->nameAt, p.size() - resolved->nameAt), item,
                         record, std::string_view(p.data(), resolved->startSize), resolved->nameHint);
                return;
            }
            if (resolved->version == mKeysVersion && resolved->newChild) {
                // As setNodeForPath does for one piece whose path is a key already (nothing is
                // recorded below it: the keys are those that were left the last time).
                const std::string_view p = *item.path;
                const std::string_view piece(p.data() + resolved->startSize + 1,
                                             resolved->childPathSize - resolved->startSize - 1);
                const Node node = mOps.appendChild(resolved->entry->second, piece, resolved->pieceHint);
                resolved->child->second = node;
                setValue(node, std::string_view(p.data() + resolved->nameAt, p.size() - resolved->nameAt),
                         item, record, std::string_view(p.data(), resolved->childPathSize),
                         resolved->nameHint);
                return;
            }
        }

        const std::string_view p = *item.path;
        const std::size_t d = p.rfind('.');
        std::string_view name;
        std::string_view start;
        if (item.blockOpen) {
            start = p;
            mOpen.emplace_back(p);
        } else {
            name = d == std::string_view::npos ? p : p.substr(d + 1);
            if (d != std::string_view::npos)
                start = item.repeat ? p.substr(0, item.repeatPos) : p.substr(0, d);
        }

        Node found = Ops::kNone;
        std::uint32_t noHint = kNoHint;
        std::uint32_t* nameHint = &noHint;
        if (resolved != nullptr && resolved->version == mKeysVersion) {
            start = start.substr(0, resolved->startSize);
            if (resolved->hit)
                found = resolved->entry->second;
            nameHint = &resolved->nameHint;
        } else {
            auto it = mNodes.end();
            for (;;) {
                it = mNodes.find(start);
                if (it != mNodes.end()) {
                    found = it->second;
                    break;
                }
                const std::size_t cut = start.rfind('.');
                if (cut == std::string_view::npos)
                    break;
                start = start.substr(0, cut);
            }
            if (resolved != nullptr) {
                resolved->version = mKeysVersion;
                resolved->entry = it;
                resolved->hit = it != mNodes.end();
                resolved->startSize = start.size();
                resolved->direct = false;
                resolved->newChild = false;
                nameHint = &resolved->nameHint;
            }
        }

        Node node;
        mPath.clear();
        if (found != Ops::kNone) {
            std::string_view rest =
                start.size() >= p.size() ? std::string_view() : p.substr(start.size() + 1);
            const std::size_t restDot = rest.rfind('.');
            mPath.assign(start);
            if (restDot != std::string_view::npos || item.blockOpen) {
                if (restDot != std::string_view::npos)
                    rest = rest.substr(0, restDot);
                const std::uint64_t before = mKeysVersion;
                node = setNodeForPath(found, rest, mPath);
                if (resolved != nullptr && before == mKeysVersion && !item.blockOpen && !start.empty() &&
                    !rest.empty() && rest.find('.') == std::string_view::npos &&
                    resolved->version == mKeysVersion) {
                    // The same item next time appends one element whose path is a key.
                    auto child = mNodes.find(std::string_view(mPath));
                    if (child != mNodes.end() && mPath.size() == start.size() + 1 + rest.size()) {
                        resolved->newChild = true;
                        resolved->child = child;
                        resolved->childPathSize = mPath.size();
                        resolved->nameAt = d + 1;
                    }
                }
            } else {
                node = found;
                if (resolved != nullptr) {
                    resolved->direct = true;
                    resolved->nameAt = d == std::string_view::npos ? 0 : d + 1;
                }
            }
        } else {
            const std::string_view parent =
                item.blockOpen ? p : (d == std::string_view::npos ? std::string_view() : p.substr(0, d));
            node = setNodeForPath(root, parent, mPath);
        }
        setValue(node, name, item, record, mPath, *nameHint);
    }

    // add for a value that is neither nil nor a block opener or closer, when add would take
    // one of its first two steps (the placement resolved while the keys were those of now).
    // `found` receives the value element when it is there already (its text is to be
    // replaced); else kNone, and the value element is to be appended below `parent` under the
    // name id `name` (parent kNone: the value goes nowhere). False, with nothing done, when
    // add must place it.
    bool addResolved(std::uint32_t placement, std::string_view path, bool repeat, Node& found, Node& parent,
                     std::uint32_t& name)
    {
        const std::size_t slot = std::size_t(placement) * 2;
        if (slot >= mResolved.size())
            return false;
        Resolved& resolved = mResolved[slot];
        if (resolved.version != mKeysVersion)
            return false;
        Node node;
        if (resolved.direct) {
            node = resolved.entry->second;
        } else if (resolved.newChild) {
            const std::string_view piece(path.data() + resolved.startSize + 1,
                                         resolved.childPathSize - resolved.startSize - 1);
            node = mOps.appendChild(resolved.entry->second, piece, resolved.pieceHint);
            resolved.child->second = node;
        } else {
            return false;
        }
        // As setValue does for a value that is not nil.
        const std::string_view piece(path.data() + resolved.nameAt, path.size() - resolved.nameAt);
        found = Ops::kNone;
        parent = Ops::kNone;
        if (node == Ops::kNone || piece.empty())
            return true;
        if (!repeat && piece != TmlDescriptor::TML_EXPLICIT_TAG) {
            found = mOps.findChild(node, piece, resolved.nameHint);
            if (found != Ops::kNone)
                return true;
        }
        parent = node;
        name = mOps.nameOf(piece, resolved.nameHint);
        return true;
    }

  private:
    static constexpr std::uint32_t kNoHint = 0xFFFFFFFFu;
    // What add found for one placement (and block-open flag) while the node map's keys were
    // those of `version`.
    struct Resolved {
        std::uint64_t version = 0;
        typename NodeMap::iterator entry{};
        std::size_t startSize = 0;
        bool hit = false;
        // A value goes straight below the element found, named by the path from nameAt on.
        bool direct = false;
        std::size_t nameAt = 0;
        // Or below a new element appended to the one found, whose path (the path's first
        // childPathSize bytes) is the key `child`.
        bool newChild = false;
        typename NodeMap::iterator child{};
        std::size_t childPathSize = 0;
        std::uint32_t pieceHint = kNoHint;
        std::uint32_t nameHint = kNoHint;
    };

    void forgetBelow(std::string_view prefix)
    {
        const std::size_t before = mNodes.size();
        eraseBelow(mNodes, prefix);
        if (mNodes.size() != before)
            ++mKeysVersion;
    }

    Ops& mOps;
    NodeMap& mNodes;
    // Bumped whenever a key of mNodes is added or removed (its values may change freely: the
    // entries do not move).
    std::uint64_t mKeysVersion = 1;
    std::vector<Resolved> mResolved;
    std::vector<std::string> mOpen;
    std::string mPath;
};
} // namespace treebuild

struct TmlDecoder::TextBuild {
    TmlTextTree tree;
    std::map<std::string, TmlTextTree::Node, std::less<>> nodes;
    treebuild::TextTreeOps ops{tree};
    treebuild::TreeBuilder<treebuild::TextTreeOps, decltype(nodes)> builder{ops, nodes};
};

// Here, where TextBuild is complete.
TmlDecoder::TmlDecoder(std::weak_ptr<TmlDescriptor> descriptorSet) : DecoderBase(std::move(descriptorSet)) {}

TmlDecoder::~TmlDecoder() = default;

void TmlDecoder::keepTextOnly()
{
    if (!mTextBuild)
        mTextBuild = std::make_unique<TextBuild>();
}

void TmlDecoder::buildText(const Record& record)
{
    TmlTreeItem item = treeItem(record);
    item.hasCount = mTimeCountKnown;
    item.count = mTimeCount;
    mTextBuild->builder.add(item, 0, mTextBuild->tree.root());
}

void TmlDecoder::buildNumberText(const Record& record)
{
    const Placement& p = mPlacements[record.placement];
    TmlTextTree& tree = mTextBuild->tree;
    // TextTreeOps::put for a number's text (its reference format is never a time format).
    const std::uint8_t format =
        treebuild::TextTreeOps::isTime(static_cast<TmlFormat>(record.format)) ? record.format : 0;
    TmlTextTree::Node node = TmlTextTree::kNone;
    TmlTextTree::Node parent = TmlTextTree::kNone;
    std::uint32_t name = 0;
    if (!mReuseResolutions ||
        !mTextBuild->builder.addResolved(record.placement, p.path, p.repeat, node, parent, name)) {
        buildText(record);
        return;
    }
    if (node == TmlTextTree::kNone) {
        if (parent == TmlTextTree::kNone)
            return;
        if (format == 0) {
            tree.appendPlainLeafById(parent, name, record.valueText());
            return;
        }
        node = tree.appendLeafById(parent, name);
    }
    if (mTimeCountKnown && format != 0)
        tree.setCount(node, mTimeCount, format);
    else if (format == 0)
        tree.setPlainText(node, record.valueText());
    else
        tree.setText(node, record.valueText(), format);
}

ptree* TmlDecoder::getNodeForPath(const std::string& path) const
{
    auto it = mNodes.find(path);
    return it == mNodes.end() ? nullptr : it->second;
}

void TmlDecoder::forgetBelow(const std::string& prefix)
{
    treebuild::eraseBelow(mNodes, prefix);
}

ptree* TmlDecoder::setNodeForPath(ptree* node, const std::string& path, const std::string& prefix)
{
    treebuild::PtreeOps ops(*this);
    treebuild::TreeBuilder<treebuild::PtreeOps, decltype(mNodes)> builder(ops, mNodes);
    std::string current = prefix;
    return builder.setNodeForPath(node, path, current);
}

void TmlDecoder::setValue(ptree* node, const std::string& name, const ChunkData& chunk,
                          const std::string& nodePath)
{
    TmlTreeItem item;
    item.path = &chunk.mPath;
    item.repeat = chunk.mRepeat;
    item.repeatPos = chunk.mRepeatPos;
    item.blockOpen = chunk.mBlockOpen;
    item.tagCloser = chunk.mTagCloser;
    item.value = chunk.mValue;
    item.nil = !chunk.mAttributeKey.empty();
    item.format = chunk.mFormat;
    item.referenceFormat = chunk.mReferenceFormat;
    treebuild::PtreeOps ops(*this);
    treebuild::TreeBuilder<treebuild::PtreeOps, decltype(mNodes)> builder(ops, mNodes);
    std::uint32_t nameHint = 0;
    builder.setValue(node, name, item, 0, nodePath, nameHint);
}

TmlTreeItem TmlDecoder::treeItem(const Record& r) const
{
    TmlTreeItem item;
    const Placement& p = mPlacements[r.placement];
    item.path = &p.path;
    item.repeat = p.repeat;
    item.repeatPos = p.repeatPos;
    item.blockOpen = (r.flags & kBlockOpen) != 0;
    item.tagCloser = (r.flags & kTagCloser) != 0;
    item.value = r.valueText();
    item.nil = (r.flags & kNil) != 0;
    item.plain = (r.flags & kNumberText) != 0;
    item.format = static_cast<TmlFormat>(r.format);
    item.referenceFormat = static_cast<TmlFormat>(r.referenceFormat);
    if (mReuseResolutions)
        item.placement = r.placement;
    return item;
}

ptree TmlDecoder::getData()
{
    ptree tree;
    mNodes.clear();
    treebuild::PtreeOps ops(*this);
    treebuild::TreeBuilder<treebuild::PtreeOps, decltype(mNodes)> builder(ops, mNodes);
    std::uint32_t index = 0;
    for (const Record& r : mRecords)
        builder.add(treeItem(r), index++, &tree);
    return tree;
}

bool TmlDecoder::writeTml(std::ostream& os)
{
    // The whole tree is built before a byte is written; writing it cannot fail (time values
    // were checked to be decimal counts when they were kept).
    if (mTextBuild) {
        mTextBuild->tree.write(os);
        return true;
    }
    TmlTextTree tree;
    try {
        std::map<std::string, TmlTextTree::Node, std::less<>> nodes;
        treebuild::TextTreeOps ops{tree};
        treebuild::TreeBuilder<treebuild::TextTreeOps, decltype(nodes)> builder(ops, nodes);
        for (const Record& r : mRecords)
            builder.add(treeItem(r), 0, tree.root());
    } catch (...) {
        btmlDebugOut(BTML_LOG_ERROR, kTmlDecoderTreeUnit, __LINE__,
                     "TmlDecoder::treeToStr: Failed to generate string from the decoded tree");
        return false;
    }
    tree.write(os);
    return true;
}

void TmlDecoder::get(std::ostream& os)
{
    if (!writeTml(os))
        os.setstate(std::ios::failbit);
}

std::string TmlDecoder::treeToStr(const ptree& tree)
{
    std::string text;
    try {
        text = writeXml(tree);
    } catch (...) {
        btmlDebugOut(BTML_LOG_ERROR, kTmlDecoderTreeUnit, __LINE__,
                     "TmlDecoder::treeToStr: Failed to generate string from the decoded tree");
        return std::string();
    }
    removeMarkerTags(text);
    return text;
}

// ---- kept records as chunk views ----

ChunkData TmlDecoder::toChunkData(const Record& r) const
{
    ChunkData c;
    const Placement& p = mPlacements[r.placement];
    c.mId = r.id;
    c.mFormat = static_cast<TmlFormat>(r.format);
    c.mPrecision = r.precision;
    c.mRepeat = p.repeat;
    c.mRepeatPos = p.repeatPos;
    c.mPath = p.path;
    c.mValue = r.valueText();
    c.mRawValue = r.rawText();
    if ((r.flags & kNil) != 0) {
        c.mAttributeKey = NIL_ATTRIBUTE_KEY;
        c.mAttributeValue = "true";
    }
    c.mBlockOpen = (r.flags & kBlockOpen) != 0;
    c.mTagCloser = (r.flags & kTagCloser) != 0;
    c.mIsReference = (r.flags & kIsReference) != 0;
    c.mReferenceFormat = static_cast<TmlFormat>(r.referenceFormat);
    c.mNumber = r.number;
    c.mHasNumber = (r.flags & kHasNumber) != 0;
    c.mModifierFailed = (r.flags & kModifierFailed) != 0;
    return c;
}

const ChunkData* TmlDecoder::getBaseDataChunk(const PathDescriptor* descriptor) const
{
    const Record* record = baseRecord(descriptor);
    if (record == nullptr)
        return nullptr;
    mBaseView = toChunkData(*record);
    if (mTextBuild) {
        const NewestRecord& newest = mNewestRecord[record->id];
        if (newest.countOnly) {
            TextNum::integer(newest.count, mBaseView.mValue);
            mBaseView.mRawValue = mBaseView.mValue;
        }
    }
    return &mBaseView;
}

ChunkData TmlDecoder::getChunkData(std::uint32_t index) const
{
    if (index >= mRecords.size())
        throw std::out_of_range("TmlDecoder::getChunkData: index past the end of the chunk list");
    return toChunkData(mRecords[index]);
}

std::string TmlDecoder::iso8601TimeConversion(const std::string& value, TmlFormat format) const
{
    std::uint64_t count = 0;
    if (!TextNum::wholeUint64(value, count))
        throw TbemException("TmlDecoder::iso8601TimeConversion: time value is not a decimal number");
    return DecoderBase::iso8601TimeConversion(count, format);
}

} // namespace BTML
