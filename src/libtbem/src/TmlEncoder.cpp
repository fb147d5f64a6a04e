/*
 * Turns TML into a TBEM message in three passes. XML text first has the text that stands beside
 * child elements wrapped in marker elements, and is then read into a property tree. The tree is
 * then copied, keeping only leaves that the descriptor set describes and reserving a first
 * position for first-repeat elements. The copy is then walked, writing one chunk per described
 * element, batching group members in mGroup and closing opened blocks with closer chunks. Losses
 * are counted in mState.losses across all three passes, and any loss refuses the whole message.
 */
#include "libtbem/src/TmlEncoder.h"

#include "Common/XmlRead.h"
#include "libtbem/src/TextNum.h"

#include "libtbem/src/BtmlLog.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <sstream>

namespace BTML
{

namespace
{
const char* const kTmlEncoderUnit = "libtbem/src/TmlEncoder";

using boost::property_tree::ptree;

} // namespace

const std::string TmlEncoder::PLACEHOLDER = "___PLACEHOLDER____";
const std::string TmlEncoder::NILVALUE = "___NILVALUE___";

TmlEncoder::TmlEncoder(std::weak_ptr<TmlDescriptor> descriptorSet) : EncoderBase(std::move(descriptorSet))
{
    // The group encoder is handed this encoder's state, so both work on one state object.
    mGroup.setState(&mState);
}

TmlEncoder::~TmlEncoder() = default;

std::size_t TmlEncoder::encode(const std::string& text, std::size_t maxChunkSize)
{
    return encode(text, std::string(), maxChunkSize);
}

std::size_t TmlEncoder::encode(const std::string& text, const std::string& rootPath, std::size_t maxChunkSize)
{
    ptree tree;
    try {
        // Marker elements must be added before parsing, because the property tree cannot hold text
        // that sits beside child elements.
        std::istringstream in(addExplicitTags(text));
        // Nesting is bounded before the recursive reader runs: a text from a file or a peer can
        // hold any depth.
        Util::readXml(in, tree, boost::property_tree::xml_parser::trim_whitespace);
    } catch (const boost::property_tree::xml_parser_error& e) {
        // The document may hold settings or credentials: only where and why it failed is logged.
        const std::string where = "a document of " + std::to_string(text.size()) + " bytes (" + e.message() +
                                  " at line " + std::to_string(e.line()) + ")";
        btmlDebugOut(BTML_LOG_ERROR, kTmlEncoderUnit, __LINE__,
                     "TmlEncoder::encode: Failed to parse %s as xml", where.c_str());
        // A document that cannot be read yields 0 and encodes nothing, since init only runs in the
        // tree overload.
        return 0;
    } catch (const std::exception& e) {
        const std::string where =
            "a document of " + std::to_string(text.size()) + " bytes (" + e.what() + ")";
        btmlDebugOut(BTML_LOG_ERROR, kTmlEncoderUnit, __LINE__,
                     "TmlEncoder::encode: Failed to parse %s as xml", where.c_str());
        return 0;
    }
    return encode(tree, rootPath, maxChunkSize);
}

std::size_t TmlEncoder::encode(const ptree& tree, const std::string& rootPath, std::size_t maxChunkSize)
{
    // Order matters: the builder and group are reset, the tree is pruned, it is encoded, any
    // pending group is flushed, and only then are the still-open blocks closed.
    init(maxChunkSize);
    mGroup.reset();
    mGroup.setMaxChunkSize(maxChunkSize);
    // copyTree is const and counts its depth losses in the mutable mDepthLosses, which are moved
    // into mState.losses here.
    mDepthLosses = 0;
    const ptree prepared = prepareForEncoding(tree, rootPath);
    mState.losses += mDepthLosses;
    // n is the number of blocks the last top-level element left open.
    const unsigned n = encodeTree(prepared, std::string());
    // A pending group chunk has to go out before the closers, or its members would land outside
    // their block.
    checkGroup();
    if (n != 0 && mDescriptorSet.lock())
        writeCloser(n);
    // Chunks may already be built at this point, but a single dropped value makes the result 0.
    if (mState.losses != 0) {
        btmlDebugOut(BTML_LOG_ERROR, kTmlEncoderUnit, __LINE__,
                     "TmlEncoder::encode: %u value(s) could not be encoded, message refused",
                     static_cast<unsigned>(mState.losses));
        return 0;
    }
    return getDataSize();
}

std::string TmlEncoder::addExplicitTags(const std::string& text)
{
    if (text.empty())
        return text;
    enum Kind { kNone, kOpening, kClosing };
    const std::string open = "<" + TmlDescriptor::TML_EXPLICIT_TAG + ">";
    const std::string close = "</" + TmlDescriptor::TML_EXPLICIT_TAG + ">";
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    // Everything after the last '>' is held back, so that a marker start tag can go in front
    // of it without moving what was written before.
    std::string tail;
    Kind current = kNone;
    Kind last = kNone;
    bool textSeen = false;
    // The loop stops one character early so that `next` is always valid; the final character is
    // appended after the loop.
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        const char c = text[i];
        const char next = text[i + 1];
        // "/>" marks a self-closing tag, which counts as closing.
        if (c == '/' && next == '>') {
            current = kClosing;
        } else if (c == '<') {
            current = next == '/' ? kClosing : kOpening;
            // Text is wrapped when it follows a closing tag, or when it sits between two opening
            // tags. For "<a>x<b/></a>" the result is "<a><M>x</M><b/></a>", where M is the marker
            // tag. "<a>x</a>" stays unchanged, because opening then closing is plain element text.
            if (textSeen && (last == kClosing || last == current)) {
                out += open;
                out += tail;
                out += close;
                tail.clear();
            }
        } else if (c == '>') {
            last = current;
            current = kNone;
            textSeen = false;
        } else if (current == kNone && !TextNum::isSpace(c)) {
            textSeen = true;
        }
        tail += c;
        if (c == '>') {
            out += tail;
            tail.clear();
        }
    }
    out += tail;
    out += text.back();
    return out;
}

ptree TmlEncoder::prepareForEncoding(const ptree& tree, const std::string& rootPath) const
{
    ptree prepared;
    // Without a root path the whole tree is pruned.
    if (rootPath.empty()) {
        copyTree(tree, prepared, std::string());
        return prepared;
    }
    auto node = tree.get_child_optional(rootPath);
    // A root path that is not in the tree gives an empty tree, so nothing is encoded.
    if (!node)
        return prepared;
    ptree temporary;
    // The subtree is put back under its full path, so that element paths still match descriptor
    // paths.
    temporary.put_child(rootPath, *node);
    copyTree(temporary, prepared, std::string());
    return prepared;
}

void TmlEncoder::copyTree(const ptree& source, ptree& target, const std::string& path,
                          std::size_t depth) const
{
    // Anything below the depth bound is dropped and counted, so encode refuses the message.
    if (depth > kMaxDepth) {
        btmlDebugOut(BTML_LOG_ERROR, kTmlEncoderUnit, __LINE__,
                     "TmlEncoder::copyTree: elements nested deeper than %u dropped",
                     static_cast<unsigned>(kMaxDepth));
        ++mDepthLosses;
        return;
    }
    auto set = mDescriptorSet.lock();
    bool placeholderOpen = false;
    std::string placeholderName;
    bool first = true;
    for (const auto& child : source) {
        const std::string& key = child.first;
        if (first) {
            first = false;
            auto entry = mFirstRepeat.find(path);
            // When this level's first child is not the element mFirstRepeat expects here, a
            // placeholder of that name is put first. This reserves the first position for it.
            if (entry != mFirstRepeat.end() && entry->second != key) {
                target.push_back(ptree::value_type(entry->second, ptree(PLACEHOLDER)));
                placeholderOpen = true;
                placeholderName = entry->second;
            }
        }
        // An attribute node is copied unchanged so that encodeTree can still read xsi:nil.
        if (key == "<xmlattr>") {
            target.push_back(child);
            continue;
        }
        const std::string full = path.empty() ? key : path + "." + key;
        if (child.second.empty()) {
            // Only leaves are filtered by descriptor; child elements with children are always
            // copied. When the set is gone, no leaf is filtered.
            if (set && set->getDescriptor(full) == nullptr)
                continue;
            auto existing = target.get_child_optional(key);
            // get_child_optional returns the first child with that key. The placeholder is
            // therefore filled only while it is still that first child.
            if (placeholderOpen && key == placeholderName && existing && existing->data() == PLACEHOLDER) {
                existing->data() = child.second.data();
                placeholderOpen = false;
            } else {
                target.add(key, child.second.data());
            }
        } else {
            ptree& added = target.add_child(key, ptree());
            // The recursion runs under the path that pathFromDescriptor gives for `full`, not
            // under `full` itself.
            copyTree(child.second, added, pathFromDescriptor(full), depth + 1);
        }
    }
    // A placeholder that no element filled is removed, so no PLACEHOLDER value reaches the
    // encoding.
    if (placeholderOpen && !target.empty() && target.begin()->first == placeholderName &&
        target.begin()->second.data() == PLACEHOLDER)
        target.erase(target.begin());
}

unsigned TmlEncoder::encodeTree(const ptree& tree, const std::string& prefix, std::size_t depth)
{
    auto set = mDescriptorSet.lock();
    if (!set)
        return 0;
    unsigned n = 0;
    for (const auto& child : tree) {
        // Blocks opened by the previous sibling are closed before the next sibling starts, so
        // siblings never nest in each other.
        if (n != 0) {
            // Members collected inside the block go out before the block is closed.
            checkGroup();
            writeCloser(n);
            n = 0;
        }
        const std::string& key = child.first;
        std::vector<const PathDescriptor*> descriptors;
        ptree nil(NILVALUE);
        const ptree* value = nullptr;
        if (key == "<xmlattr>") {
            // xsi:nil="true" or "1" makes this element (the prefix) encode as nil, but only if its
            // first descriptor is nillable.
            const std::string flag = child.second.get<std::string>("xsi:nil", "");
            if (flag == "true" || flag == "1") {
                descriptors = set->getDescriptors(prefix);
                if (!descriptors.empty() && descriptors.front()->mNillable)
                    value = &nil;
            }
        } else {
            const std::string full = prefix.empty() ? key : prefix + "." + key;
            descriptors = set->getDescriptors(full);
            if (child.second.empty()) {
                // An empty leaf becomes nil only when its descriptor allows it; otherwise the
                // empty text is encoded as a value.
                if (child.second.data().empty() && !descriptors.empty() && descriptors.front()->mNillable)
                    value = &nil;
                else
                    value = &child.second;
            } else {
                std::string inner = full;
                // Only a path with a single descriptor that opens a block writes a block-open
                // chunk. Its children are then looked up under mBlockPath instead of the element
                // path.
                if (descriptors.size() == 1 && descriptors.front()->mBlockOpen) {
                    checkGroup();
                    mBuilder.add(descriptors.front(), ptree());
                    inner = descriptors.front()->mBlockPath;
                    ++n;
                }
                if (depth < kMaxDepth) {
                    n += encodeTree(child.second, inner, depth + 1);
                } else {
                    btmlDebugOut(BTML_LOG_ERROR, kTmlEncoderUnit, __LINE__,
                                 "TmlEncoder::encodeTree: elements nested deeper than %u dropped",
                                 static_cast<unsigned>(kMaxDepth));
                    ++mState.losses;
                }
            }
        }
        // Elements with children have no value of their own, and undescribed elements are skipped.
        if (value == nullptr || descriptors.empty())
            continue;
        const PathDescriptor* first = descriptors.front();
        // Members of a group are batched. Any other value first flushes the pending group so that
        // chunk order follows element order.
        if (mGroupMembership.count(first->mId) != 0) {
            addToGroup(descriptors, *value);
        } else {
            checkGroup();
            mBuilder.add(first, *value);
            if (first->mBlockOpen)
                ++n;
        }
    }
    return n;
}

void TmlEncoder::writeCloser(unsigned n)
{
    auto set = mDescriptorSet.lock();
    if (!set)
        return;
    const PathDescriptor* closer = set->getTagCloser();
    if (closer == nullptr)
        return;
    while (n > 0) {
        // Each closer carries at most 255: n = 300 writes "255" and then "45".
        const unsigned k = n > 255 ? 255 : n;
        mBuilder.add(closer, ptree(std::to_string(k)));
        n -= k;
    }
}

void TmlEncoder::addToGroup(const std::vector<const PathDescriptor*>& descriptors, const ptree& value)
{
    auto set = mDescriptorSet.lock();
    if (!set)
        return;
    // When a chunk is listed in several groups, the last group id listed is used.
    const std::uint16_t gid = mGroupMembership.at(descriptors.front()->mId).back();
    const PathDescriptor* group = set->getDescriptor(gid);
    // An unregistered group id skips the value without counting a loss.
    if (group == nullptr)
        return;
    if (mGroup.state() == 0)
        mGroup.setGroup(group);
    else if (mGroup.groupId() != gid) {
        checkGroup();
        mGroup.setGroup(group);
    }
    const auto position = [this] { return static_cast<std::uint32_t>(getDataSize() - 8); };
    if (mGroup.add(descriptors, value, position()))
        return;
    // If the add is refused, the current instance is flushed and the value retried in a fresh one.
    // A second refusal drops the value as a loss.
    if (mGroup.lastRefusalWasSize())
        btmlDebugOut(
            BTML_LOG_ERROR, kTmlEncoderUnit, __LINE__,
            "TmlEncoder::addToGroup: an instance of group (%d) is larger than the maximum chunk size",
            static_cast<int>(gid));
    // What the group holds goes out; the value starts a new instance if it can.
    checkGroup();
    mGroup.setGroup(group);
    if (mGroup.add(descriptors, value, position()))
        return;
    btmlDebugOut(BTML_LOG_ERROR, kTmlEncoderUnit, __LINE__,
                 "TmlEncoder::addToGroup: value for chunk (%d) does not fit group (%d), dropped",
                 static_cast<int>(descriptors.front()->mId), static_cast<int>(gid));
    ++mState.losses;
    mGroup.reset();
}

void TmlEncoder::checkGroup()
{
    if (mGroup.isReady())
        mBuilder.addData(mGroup.getData());
    // Values held by an instance that is not ready are counted as losses rather than written.
    if (const std::size_t lost = mGroup.pendingLoss()) {
        btmlDebugOut(BTML_LOG_ERROR, kTmlEncoderUnit, __LINE__,
                     "TmlEncoder::checkGroup: %u value(s) of an incomplete instance of group (%d) dropped",
                     static_cast<unsigned>(lost), static_cast<int>(mGroup.groupId()));
        mState.losses += lost;
    }
    // The reset runs on every call, so the next group always starts empty.
    mGroup.reset();
}

} // namespace BTML
