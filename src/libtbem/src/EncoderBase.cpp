/*
 * Sets up what every encoder shares. The constructor turns on differences in the encode state,
 * ties the builder to that state and derives the group-membership and first-repeat maps from the
 * descriptor set. init then restarts the builder and the state for each message.
 * pathFromDescriptor maps an element path to the block path of a block-opening descriptor
 * registered under it, else to the first descriptor's own path.
 */
#include "libtbem/src/EncoderBase.h"

#include <algorithm>

namespace BTML
{

EncoderBase::EncoderBase(std::weak_ptr<TmlDescriptor> descriptorSet)
    : mDescriptorSet(std::move(descriptorSet))
{
    mState.differences = true;
    // The builder writes through this state, so init's reset of losses and last values reaches
    // what the builder uses.
    mBuilder.setState(&mState);
    handleDescriptors();
}

EncoderBase::~EncoderBase() = default;

void EncoderBase::handleDescriptors()
{
    mGroupMembership.clear();
    mFirstRepeat.clear();
    auto set = mDescriptorSet.lock();
    if (!set)
        return;
    const auto all = set->getDescriptors();
    for (const PathDescriptor* d : all) {
        for (std::uint16_t member : d->mGroupIds) {
            auto& groups = mGroupMembership[member];
            if (std::find(groups.begin(), groups.end(), d->mId) == groups.end())
                groups.push_back(d->mId);
        }
    }
    // This second pass runs only after the membership map is complete, so group members anywhere
    // in the set are left out.
    for (const PathDescriptor* d : all) {
        if (mGroupMembership.count(d->mId) != 0 || !d->mRepeat || d->mBlockOpen || d->mTagCloser)
            continue;
        const std::size_t dot = d->mPath.rfind('.');
        const std::string key = dot == std::string::npos ? std::string() : d->mPath.substr(0, dot);
        const std::string value = dot == std::string::npos ? d->mPath : d->mPath.substr(dot + 1);
        // emplace never overwrites, so the first qualifying descriptor that getDescriptors gives
        // for a parent path keeps the entry. For example, a.b.x and then a.b.y give a.b -> x.
        mFirstRepeat.emplace(key, value);
    }
}

void EncoderBase::init(std::size_t maxChunkSize)
{
    mBuilder.reset();
    mBuilder.setMaxChunkSize(maxChunkSize);
    // "TBEM" and "0102" as little-endian words.
    mBuilder.addMsgHeader(0x4D454254u, 0x32303130u);
    mState.losses = 0;
    mState.lastValues.clear();
}

std::string EncoderBase::pathFromDescriptor(const std::string& path) const
{
    auto set = mDescriptorSet.lock();
    if (!set)
        return path;
    const auto descriptors = set->getDescriptors(path);
    for (const PathDescriptor* d : descriptors)
        if (d->mBlockOpen)
            return d->mBlockPath;
    if (!descriptors.empty())
        return descriptors.front()->mPath;
    return path;
}

} // namespace BTML
