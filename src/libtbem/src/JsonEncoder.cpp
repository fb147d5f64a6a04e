/*
 * Turns JSON text into an encoded message by way of the descriptor set. The text is parsed,
 * embedded timeline nodes are expanded, and encodeValue walks the tree, building dotted paths that
 * select descriptors. A container whose path has a block-opening descriptor opens a tag; the
 * unsigned counts the walk returns are later written by closeTag as closers of at most 255 each. A
 * scalar goes either straight to mBuilder through one descriptor or, when its descriptors belong
 * to groups, into candidate GroupEncoders that compete until one completes or is finalized.
 * Dropped values are counted in mState.losses, and any loss makes encode return 0.
 */
#include "libtbem/src/JsonEncoder.h"

#include "libtbem/src/BTML.h"
#include "libtbem/src/BtmlLog.h"
#include "libtbem/src/TimelineJsonFormatter.h"

#include <algorithm>

namespace BTML
{

namespace
{
// Unit name given with every log line from this file.
const char* const kJsonEncoderUnit = "libtbem/src/JsonEncoder";

using Util::Json::Value;
} // namespace

JsonEncoder::JsonEncoder(std::weak_ptr<TmlDescriptor> descriptorSet) : EncoderBase(std::move(descriptorSet))
{
}

JsonEncoder::~JsonEncoder() = default;

std::size_t JsonEncoder::encode(const std::string& text, std::size_t maxChunkSize)
{
    // Kept for addToGroup, which hands it to each GroupEncoder it creates.
    mMaxChunkSize = maxChunkSize;
    init(maxChunkSize);
    // mArrays maps an array's path to the name its elements take. It is filled before the walk
    // because encodeValue reads it on entering each array.
    TmlParser::findArrays(mDescriptorSet, mArrays);
    Value value;
    try {
        value = Util::Json::parse(text);
    } catch (const std::exception& e) {
        // The document may hold settings or credentials: only where and why it failed is logged.
        const std::string where =
            "a document of " + std::to_string(text.size()) + " bytes (" + e.what() + ")";
        btmlDebugOut(BTML_LOG_ERROR, kJsonEncoderUnit, __LINE__, "JsonEncoder::encode: Failed to parse %s",
                     where.c_str());
        // A parse failure returns 0, the same result as a refused message.
        return 0;
    }
    // Expansion works on the parsed value before the walk, so descriptors are matched against the
    // expanded nodes.
    TimelineJsonFormatter::expandEmbeddedNodes(mDescriptorSet, value);
    return encode(value);
}

std::size_t JsonEncoder::encode(const Value& value)
{
    // The root starts with an empty path and name. n counts the tags its walk left open.
    unsigned n = encodeValue(value, std::string(), std::string());
    // closeTag finalizes only when n is nonzero, so this call flushes a candidate that is still
    // pending when no tag is open.
    finalizeGroup();
    closeTag(n);
    // Any counted loss refuses the whole message, even though data was built.
    if (mState.losses != 0) {
        btmlDebugOut(BTML_LOG_ERROR, kJsonEncoderUnit, __LINE__,
                     "JsonEncoder::encode: %u value(s) could not be encoded, message refused",
                     static_cast<unsigned>(mState.losses));
        return 0;
    }
    return getDataSize();
}

unsigned JsonEncoder::encodeValue(const Value& value, const std::string& path, const std::string& name,
                                  std::size_t depth)
{
    // With path "cfg" and name "port", full is "cfg.port". An array element with no recorded
    // element name has an empty name and keeps its array's path.
    const std::string full = name.empty() ? path : path.empty() ? name : path + "." + name;
    // The tag opens before the depth check, so a container that is dropped still returns its
    // opened count for the caller to close.
    unsigned n = openTag(full);
    if (value.is_object() || value.is_array()) {
        // kMaxDepth bounds the recursion. The contents of a container this deep are skipped whole
        // and counted as one loss.
        if (depth >= kMaxDepth) {
            btmlDebugOut(BTML_LOG_ERROR, kJsonEncoderUnit, __LINE__,
                         "JsonEncoder::encodeValue: values nested deeper than %u dropped",
                         static_cast<unsigned>(kMaxDepth));
            ++mState.losses;
            return n;
        }
        if (value.is_object()) {
            // Members are encoded under the path pathFromDescriptor gives for full, one level
            // deeper.
            n += encodeObj(value.get_ref<const Util::Json::Object&>(), pathFromDescriptor(full), depth + 1);
        } else {
            // Elements take the name mArrays records for this array's path. Without an entry they
            // share the array's own path, because encodeValue keeps the path when the name is
            // empty.
            std::string elementPath;
            if (!full.empty()) {
                auto it = mArrays.find(full);
                if (it != mArrays.end())
                    elementPath = it->second;
            }
            n += encodeArr(value.get_ref<const Util::Json::Array&>(), pathFromDescriptor(full), elementPath,
                           depth + 1);
        }
        return n;
    }
    // addData returns 1 when the scalar's chosen descriptor opens a block.
    return n + addData(full, value);
}

unsigned JsonEncoder::encodeObj(const Util::Json::Object& members, const std::string& path, std::size_t depth)
{
    // An empty object is sent as a null value at its own path, so its descriptor still appears in
    // the output.
    if (members.empty())
        return addData(path, Value());
    unsigned n = 0;
    // mFirstRepeat names, per object path, a member that is encoded ahead of the rest. Otherwise
    // the loop follows the Object's own iteration order.
    auto entry = mFirstRepeat.find(path);
    bool moved = false;
    bool first = true;
    for (const auto& member : members) {
        // Tags left open by the previous member close before the next one starts, so each member's
        // blocks nest only around itself.
        closeTag(n);
        if (first) {
            first = false;
            // Only on the first pass: the named member is pulled forward when it is present and is
            // not already first.
            if (entry != mFirstRepeat.end() && entry->second != member.first) {
                auto it = members.find(entry->second);
                if (it != members.end()) {
                    n += encodeValue(it->second, path, entry->second, depth);
                    moved = true;
                    closeTag(n);
                }
            }
        }
        // The pulled-forward member skips its own turn so it is not encoded twice.
        if (moved && member.first == entry->second)
            continue;
        n += encodeValue(member.second, path, member.first, depth);
    }
    return n;
}

unsigned JsonEncoder::encodeArr(const Util::Json::Array& elements, const std::string& path,
                                const std::string& elementPath, std::size_t depth)
{
    // Empty arrays are handled like empty objects: a null at the array's path.
    if (elements.empty())
        return addData(path, Value());
    unsigned n = 0;
    for (const Value& element : elements) {
        // Closes the tags of the previous element before encoding the next one.
        closeTag(n);
        n += encodeValue(element, path, elementPath, depth);
    }
    return n;
}

unsigned JsonEncoder::openTag(const std::string& path)
{
    auto set = mDescriptorSet.lock();
    // Without a live descriptor set, nothing opens and every caller sees 0.
    if (!set)
        return 0;
    // The first block-opening descriptor for the path wins, so a call opens at most one tag.
    for (const PathDescriptor* d : set->getDescriptors(path)) {
        if (d->mBlockOpen) {
            // Members collected before the block belong before it.
            finalizeGroup();
            // A block opener carries an empty tree as its value.
            mBuilder.add(d, boost::property_tree::ptree());
            return 1;
        }
    }
    return 0;
}

void JsonEncoder::closeTag(unsigned& n)
{
    if (n == 0)
        return;
    auto set = mDescriptorSet.lock();
    if (!set)
        return;
    // Members collected inside the block go out before the block is closed.
    finalizeGroup();
    // getTagCloser may be null. In that case n still drops to zero and no closer is written.
    const PathDescriptor* closer = set->getTagCloser();
    while (n > 0) {
        // Each closer carries a count of up to 255: n = 300 writes one closer of 255, then one of
        // 45.
        const unsigned k = n > 255 ? 255 : n;
        if (closer != nullptr)
            mBuilder.add(closer, Value(k));
        n -= k;
    }
}

unsigned JsonEncoder::addData(const std::string& path, const Value& value)
{
    auto set = mDescriptorSet.lock();
    if (!set)
        return 0;
    const auto descriptors = set->getDescriptors(path);
    // A path with no descriptors is skipped without being counted as a loss.
    if (descriptors.empty())
        return 0;
    // A null result means the value belongs to a group and goes to addToGroup.
    const PathDescriptor* d = getDescriptorToUse(descriptors, value.is_null());
    if (d != nullptr) {
        // Pending group data is written first, so output follows the order of the JSON.
        finalizeGroup();
        mBuilder.add(d, value);
        // A scalar whose descriptor opens a block leaves one tag for the caller to close.
        return d->mBlockOpen ? 1 : 0;
    }
    addToGroup(descriptors, value);
    return 0;
}

const PathDescriptor* JsonEncoder::getDescriptorToUse(const std::vector<const PathDescriptor*>& descriptors,
                                                      bool isNull) const
{
    if (descriptors.empty())
        return nullptr;
    // If any descriptor of the path is a group member, the value is routed to a group.
    for (const PathDescriptor* d : descriptors)
        if (mGroupMembership.count(d->mId) != 0)
            return nullptr;
    // A null value picks the first nillable descriptor, and any other value the first non-nillable
    // one. If neither exists, the first descriptor is used.
    for (const PathDescriptor* d : descriptors)
        if (d->mNillable == isNull)
            return d;
    return descriptors.front();
}

void JsonEncoder::addToGroup(const std::vector<const PathDescriptor*>& descriptors, const Value& value)
{
    // Keeps only the candidates that expect one of these descriptors. It may also write a finished
    // candidate, which clears them all.
    const std::size_t left = filterGroups(descriptors);
    // With no candidate left, earlier data is flushed and one candidate is started for each
    // distinct group that any of these descriptors belongs to.
    if (left == 0) {
        finalizeGroup();
        auto set = mDescriptorSet.lock();
        if (!set)
            return;
        std::vector<std::uint16_t> made;
        for (const PathDescriptor* d : descriptors) {
            auto it = mGroupMembership.find(d->mId);
            if (it == mGroupMembership.end())
                continue;
            for (std::uint16_t gid : it->second) {
                // made holds the group ids already started, so a group shared by several
                // descriptors gets one candidate.
                if (std::find(made.begin(), made.end(), gid) != made.end())
                    continue;
                const PathDescriptor* group = set->getDescriptor(gid);
                if (group == nullptr)
                    continue;
                made.push_back(gid);
                mCandidates.emplace_back(group, mMaxChunkSize, true);
                mCandidates.back().setState(&mState);
            }
        }
    }
    // The value's position is taken from the current data size and given to every candidate.
    const auto position = static_cast<std::uint32_t>(getDataSize() - 8);
    // Recorded before the loop, because refusals can empty mCandidates. Only a call that had no
    // candidate at all counts the value as lost at the end.
    const bool hadCandidates = !mCandidates.empty();
    for (auto it = mCandidates.begin(); it != mCandidates.end();) {
        if (it->add(descriptors, value, position)) {
            ++it;
            continue;
        }
        if (it->lastRefusalWasSize())
            btmlDebugOut(
                BTML_LOG_ERROR, kJsonEncoderUnit, __LINE__,
                "JsonEncoder::addToGroup: an instance of group (%d) is larger than the maximum chunk size",
                static_cast<int>(it->groupId()));
        // A refusal costs nothing while other candidates remain. When the last one goes, its
        // pendingLoss counts, or 1 for the value itself.
        if (mCandidates.size() == 1) {
            // The last candidate goes: what it held is lost with the value.
            const std::size_t lost = it->pendingLoss() != 0 ? it->pendingLoss() : 1;
            btmlDebugOut(BTML_LOG_ERROR, kJsonEncoderUnit, __LINE__,
                         "JsonEncoder::addToGroup: %u value(s) of group (%d) dropped",
                         static_cast<unsigned>(lost), static_cast<int>(it->groupId()));
            mState.losses += lost;
        }
        it = mCandidates.erase(it);
    }
    if (!hadCandidates) {
        btmlDebugOut(BTML_LOG_ERROR, kJsonEncoderUnit, __LINE__,
                     "JsonEncoder::addToGroup: no group takes the value for chunk (%d), dropped",
                     static_cast<int>(descriptors.front()->mId));
        ++mState.losses;
    }
    // A candidate that is now complete is written, and all the others are discarded.
    checkCompleteGroups();
}

std::size_t JsonEncoder::filterGroups(const std::vector<const PathDescriptor*>& descriptors)
{
    // Returning 0 makes addToGroup start fresh candidates.
    if (descriptors.empty() || mCandidates.empty())
        return 0;
    std::vector<std::uint16_t> ids;
    for (const PathDescriptor* d : descriptors)
        ids.push_back(d->mId);
    // Both id lists are sorted because set_intersection needs sorted ranges.
    std::sort(ids.begin(), ids.end());
    bool finished = false;
    for (auto it = mCandidates.begin(); it != mCandidates.end();) {
        auto expected = it->getQueue();
        std::sort(expected.begin(), expected.end());
        std::vector<std::uint16_t> shared;
        std::set_intersection(ids.begin(), ids.end(), expected.begin(), expected.end(),
                              std::back_inserter(shared));
        // A candidate survives when its queue expects one of the value's descriptors.
        if (!shared.empty()) {
            ++it;
        } else if (it->isReady()) {
            // A finished instance (or a valid shorter one) is written, not dropped.
            finished = true;
            ++it;
        } else {
            // Removing the last candidate goes through dropCandidates, so what it held counts as
            // lost. Other candidates are erased without counting.
            if (mCandidates.size() == 1)
                dropCandidates("the next value belongs to no group it could complete");
            else
                it = mCandidates.erase(it);
            if (mCandidates.empty())
                break;
        }
    }
    // finalizeGroup writes the preferred ready candidate and clears every candidate, so the
    // function then returns 0.
    if (finished)
        finalizeGroup();
    return mCandidates.size();
}

void JsonEncoder::checkCompleteGroups()
{
    std::vector<const GroupEncoder*> complete;
    for (const auto& c : mCandidates)
        if (c.isComplete())
            complete.push_back(&c);
    if (complete.empty())
        return;
    if (const GroupEncoder* chosen = choosePreferred(complete))
        mBuilder.addData(chosen->getData());
    // Once one candidate is complete, all candidates are cleared, including those not written.
    mCandidates.clear();
}

void JsonEncoder::finalizeGroup()
{
    if (mCandidates.empty())
        return;
    std::vector<const GroupEncoder*> ready;
    for (const auto& c : mCandidates)
        if (c.isReady())
            ready.push_back(&c);
    // Only ready candidates can be written. The chosen one's pendingLoss is still added to the
    // losses.
    if (const GroupEncoder* chosen = choosePreferred(ready)) {
        mBuilder.addData(chosen->getData());
        if (const std::size_t lost = chosen->pendingLoss()) {
            btmlDebugOut(BTML_LOG_ERROR, kJsonEncoderUnit, __LINE__,
                         "JsonEncoder::finalizeGroup: %u value(s) of group (%d) dropped",
                         static_cast<unsigned>(lost), static_cast<int>(chosen->groupId()));
            mState.losses += lost;
        }
        mCandidates.clear();
        return;
    }
    // When no candidate is ready, the values they held are counted as lost.
    dropCandidates("its instance is incomplete");
}

void JsonEncoder::dropCandidates(const char* why)
{
    // The largest pendingLoss is counted, not the sum, and its candidate's group id is logged.
    std::size_t lost = 0;
    std::uint16_t gid = 0;
    for (const auto& c : mCandidates) {
        if (c.pendingLoss() > lost) {
            lost = c.pendingLoss();
            gid = c.groupId();
        }
    }
    if (lost != 0) {
        btmlDebugOut(BTML_LOG_ERROR, kJsonEncoderUnit, __LINE__,
                     "JsonEncoder::finalizeGroup: %u value(s) of group (%d) dropped: %s",
                     static_cast<unsigned>(lost), static_cast<int>(gid), why);
        mState.losses += lost;
    }
    mCandidates.clear();
}

const GroupEncoder* JsonEncoder::choosePreferred(const std::vector<const GroupEncoder*>& candidates) const
{
    if (candidates.empty())
        return nullptr;
    // A single candidate is returned as is. Among several, the first exact match wins, otherwise
    // the first in the list.
    if (candidates.size() == 1)
        return candidates.front();
    for (const GroupEncoder* c : candidates)
        if (c->exactMatch())
            return c;
    return candidates.front();
}

} // namespace BTML
