// Packs the member values of a descriptor group into group chunks.
//
// Group chunk: the group's id and payload length, then one or more instances back to back;
// an instance is the members' values in the group's member order, each written as a chunk
// payload of its member (no headers, strings with their 0 byte). An incomplete instance whose
// missing members only repeat the member given last may be handed out, alone in the last
// chunk. Completed instances are split into several chunks where the maximum chunk size
// (header included; 0 = no limit) would be passed.
//
// States: 0 no group, 1 aimed and empty, 2 collecting, 3 the last value completed an
// instance, 4 failed (unexpected value, or an instance larger than the maximum).
//
// Threading: belongs to one encoder and one thread.
#pragma once

#include "libtbem/src/BTmlBuilder.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace BTML
{

class GroupEncoder
{
  public:
    GroupEncoder();
    GroupEncoder(const PathDescriptor* group, std::size_t maxChunkSize, bool anyOrder);
    GroupEncoder(const GroupEncoder& other);
    GroupEncoder& operator=(const GroupEncoder& other);
    virtual ~GroupEncoder();

    void setGroup(const PathDescriptor* group);
    void initQueue();
    void reset();
    void setMaxChunkSize(std::size_t size) { mMaxChunkSize = size; }
    // Shares the encoding's state with the member builders.
    void setState(EncodeState* state);

    // Takes one member value; false when the group cannot take it.
    bool add(const std::vector<const PathDescriptor*>& candidates, const boost::property_tree::ptree& value,
             std::uint64_t position);
    bool add(const std::vector<const PathDescriptor*>& candidates, const Util::Json::Value& value,
             std::uint64_t position);

    std::vector<std::uint8_t> getData() const;
    bool isReady() const;
    bool isComplete() const;
    bool isValid() const;
    bool exactMatch() const;
    const PathDescriptor* getDescriptorToUse(const std::vector<const PathDescriptor*>& candidates) const;
    std::uint16_t nextId() const { return mQueue.empty() ? 0 : mQueue.front(); }
    std::uint16_t groupId() const { return mpGroup != nullptr ? mpGroup->mId : 0; }
    std::int32_t state() const { return mState; }
    std::vector<std::uint16_t> getQueue() const { return mQueue; }
    void splitMultiGroup();

    // Member values that getData would not hand out (an incomplete instance that is not
    // valid), so the caller can report their loss.
    std::size_t pendingLoss() const;
    // Whether the last failed add refused an instance too large for the maximum.
    bool lastRefusalWasSize() const { return mSizeRefused; }

  private:
    template <typename V>
    bool addValue(const std::vector<const PathDescriptor*>& candidates, const V& value,
                  std::uint64_t position);

    std::int32_t mState = 0;
    std::size_t mMaxChunkSize = 0;
    bool mAnyOrder = false;
    const PathDescriptor* mpGroup = nullptr;
    BTmlBuilder mDone;
    BTmlBuilder mCurrent;
    std::vector<std::uint16_t> mQueue;
    std::vector<std::uint16_t> mGiven;
    std::vector<std::uint8_t> mChunks;
    std::vector<std::pair<std::uint16_t, std::size_t>> mSlots;
    bool mSizeRefused = false;
};

} // namespace BTML
