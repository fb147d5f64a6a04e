/*
 * Collects the member values of one descriptor group and packs them into group chunks. addValue
 * matches each value to the member the queue expects (in any-order mode, to any member still
 * queued) and writes it into mCurrent. When the queue empties, addValue moves the finished
 * instance into mDone and refills the queue. Where the maximum chunk size would be passed, mDone
 * is cut off as a headered chunk into mChunks. getData joins mChunks, what is left in mDone and,
 * if isValid, the incomplete instance. add sees refused values through the loss count of the state
 * given by setState.
 */
#include "libtbem/src/GroupEncoder.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>

namespace BTML
{

namespace
{
std::vector<std::uint8_t> chunkHeader(std::uint16_t id, std::size_t length)
{
    BTmlBuilder b;
    b.addChunkHeader(id, length);
    return b.getData();
}
} // namespace

GroupEncoder::GroupEncoder()
{
    // Both builders hold bare payloads; chunk headers are written only when chunks are cut or
    // handed out.
    mDone.setHeaders(false);
    mCurrent.setHeaders(false);
}

GroupEncoder::GroupEncoder(const PathDescriptor* group, std::size_t maxChunkSize, bool anyOrder)
    : GroupEncoder()
{
    mpGroup = group;
    mMaxChunkSize = maxChunkSize;
    mAnyOrder = anyOrder;
    mState = 1;
    initQueue();
}

GroupEncoder::GroupEncoder(const GroupEncoder& other) = default;
GroupEncoder& GroupEncoder::operator=(const GroupEncoder& other) = default;
GroupEncoder::~GroupEncoder() = default;

void GroupEncoder::setState(EncodeState* state)
{
    mDone.setState(state);
    mCurrent.setState(state);
}

void GroupEncoder::setGroup(const PathDescriptor* group)
{
    reset();
    mpGroup = group;
    mState = 1;
    initQueue();
}

void GroupEncoder::initQueue()
{
    mCurrent.reset();
    mSlots.clear();
    mQueue.clear();
    if (mpGroup == nullptr)
        return;
    // One slot per entry of the member list, in member order, holding the bytes that entry took in
    // mCurrent (0: not filled yet). An id listed twice gets two slots.
    for (std::uint16_t id : mpGroup->mGroupIds) {
        mQueue.push_back(id);
        mSlots.emplace_back(id, 0);
    }
}

void GroupEncoder::reset()
{
    mpGroup = nullptr;
    mState = 0;
    mQueue.clear();
    mDone.reset();
    mCurrent.reset();
    mChunks.clear();
    mSlots.clear();
    mGiven.clear();
    mSizeRefused = false;
}

const PathDescriptor*
GroupEncoder::getDescriptorToUse(const std::vector<const PathDescriptor*>& candidates) const
{
    for (const PathDescriptor* c : candidates) {
        if (c == nullptr)
            continue;
        // In order mode only the queue front matches; in any-order mode any id still queued
        // matches. The first candidate that fits is used.
        if (mAnyOrder ? std::find(mQueue.begin(), mQueue.end(), c->mId) != mQueue.end() : c->mId == nextId())
            return c;
    }
    return nullptr;
}

bool GroupEncoder::add(const std::vector<const PathDescriptor*>& candidates,
                       const boost::property_tree::ptree& value, std::uint64_t position)
{
    return addValue(candidates, value, position);
}

bool GroupEncoder::add(const std::vector<const PathDescriptor*>& candidates, const Util::Json::Value& value,
                       std::uint64_t position)
{
    return addValue(candidates, value, position);
}

template <typename V>
bool GroupEncoder::addValue(const std::vector<const PathDescriptor*>& candidates, const V& value,
                            std::uint64_t position)
{
    mSizeRefused = false;
    if (mpGroup == nullptr)
        return false;
    const PathDescriptor* d = getDescriptorToUse(candidates);
    if (d == nullptr) {
        // A completed instance (state 3) stays completed when the next value does not fit.
        if (mState != 3)
            mState = 4;
        return false;
    }
    std::size_t slot = mSlots.size();
    std::size_t at = 0;
    if (mAnyOrder) {
        // The value goes into the first empty slot of its member, and `at` sums the sizes of the
        // slots before it, so the value is inserted there and the instance keeps member order. For
        // example, slots (4,0),(7,2),(9,0) and a value for 9 give slot 2 with at = 2.
        for (std::size_t i = 0; i < mSlots.size(); ++i) {
            if (mSlots[i].first == d->mId && mSlots[i].second == 0) {
                slot = i;
                break;
            }
            at += mSlots[i].second;
        }
        // Every slot of this member is filled already: there is nowhere to put the value.
        if (slot == mSlots.size()) {
            if (mState != 3)
                mState = 4;
            return false;
        }
    }
    std::size_t room = 0;
    if (mMaxChunkSize != 0)
        room = mChunks.empty() ? mMaxChunkSize - (position % mMaxChunkSize) : mMaxChunkSize;
    if (mState == 3)
        mGiven.clear();
    mState = 2;
    // A change in the shared loss count after the add shows that mCurrent refused the value.
    const std::size_t lossesBefore = mCurrent.state().losses;
    if (mAnyOrder) {
        const std::size_t n = mCurrent.add(d, value, static_cast<std::uint32_t>(at));
        mSlots[slot].second = n;
    } else {
        mCurrent.add(d, value, BTmlBuilder::kAppend);
    }
    mGiven.push_back(d->mId);
    if (mCurrent.state().losses != lossesBefore) {
        // The member was refused: an instance without it would put the members after it out
        // of place, so the instance cannot complete.
        mState = 4;
        return false;
    }
    const std::uint16_t gid = groupId();
    // Done plus current would pass the room. A current instance that alone passes the maximum can
    // never be written, so it fails. Otherwise done is cut off as its own chunk while it still
    // fits.
    if (mMaxChunkSize != 0 &&
        BTmlBuilder::calcChunkSize(gid, mDone.getDataRef().size() + mCurrent.getDataRef().size()) > room) {
        if (BTmlBuilder::calcChunkSize(gid, mCurrent.getDataRef().size()) > mMaxChunkSize) {
            mState = 4;
            mSizeRefused = true;
            return false;
        }
        if (!mDone.getDataRef().empty() && BTmlBuilder::calcChunkSize(gid, mDone.getDataRef().size()) <= room)
            splitMultiGroup();
    }
    // The queue advances only once the value has passed the size checks.
    if (mAnyOrder) {
        auto it = std::find(mQueue.begin(), mQueue.end(), d->mId);
        if (it != mQueue.end())
            mQueue.erase(it);
    } else if (!mQueue.empty()) {
        mQueue.erase(mQueue.begin());
    }
    if (mQueue.empty()) {
        // When the instance is complete, done is cut off first if the instance would push it past
        // the maximum. initQueue then empties mCurrent and the slots for the next instance.
        if (mMaxChunkSize != 0 && !mDone.getDataRef().empty() &&
            BTmlBuilder::calcChunkSize(gid, mDone.getDataRef().size() + mCurrent.getDataRef().size()) >
                mMaxChunkSize)
            splitMultiGroup();
        mDone.addData(mCurrent.getDataRef());
        mState = 3;
        initQueue();
    }
    return true;
}

void GroupEncoder::splitMultiGroup()
{
    const auto header = chunkHeader(groupId(), mDone.getDataRef().size());
    mChunks.insert(mChunks.end(), header.begin(), header.end());
    const auto& done = mDone.getDataRef();
    mChunks.insert(mChunks.end(), done.begin(), done.end());
    mDone.reset();
}

bool GroupEncoder::isValid() const
{
    // An incomplete instance may be handed out when the group has at least two members and the ids
    // still queued are all one id. In order mode that id must be the one given last; in any-order
    // mode it must be among those given. For example, members 1,2,2 with 1,2 given leave queue 2,
    // which is valid.
    if (mpGroup == nullptr || mpGroup->mGroupIds.size() < 2 || mGiven.empty())
        return false;
    if (mAnyOrder) {
        if (std::find(mGiven.begin(), mGiven.end(), nextId()) == mGiven.end())
            return false;
    } else if (nextId() != mGiven.back()) {
        return false;
    }
    for (std::uint16_t id : mQueue)
        if (id != mQueue.front())
            return false;
    return true;
}

bool GroupEncoder::isReady() const
{
    return mState == 3 || isValid() || !mDone.getDataRef().empty();
}

bool GroupEncoder::isComplete() const
{
    return mState == 3 || !mDone.getDataRef().empty();
}

bool GroupEncoder::exactMatch() const
{
    return mpGroup != nullptr && mGiven == mpGroup->mGroupIds;
}

std::size_t GroupEncoder::pendingLoss() const
{
    // These are the values given since the last completion that getData would drop.
    if (mState == 2 && !isValid())
        return mGiven.size();
    if (mState == 4 && !mCurrent.getDataRef().empty())
        return mGiven.size();
    return 0;
}

std::vector<std::uint8_t> GroupEncoder::getData() const
{
    std::vector<std::uint8_t> out = mChunks;
    const auto& done = mDone.getDataRef();
    if (!done.empty()) {
        const auto header = chunkHeader(groupId(), done.size());
        out.insert(out.end(), header.begin(), header.end());
        out.insert(out.end(), done.begin(), done.end());
    }
    // The incomplete instance goes out only while collecting and valid, as its own last chunk.
    if (mState == 2 && isValid()) {
        const auto& current = mCurrent.getDataRef();
        const auto header = chunkHeader(groupId(), current.size());
        out.insert(out.end(), header.begin(), header.end());
        out.insert(out.end(), current.begin(), current.end());
    }
    return out;
}

} // namespace BTML
