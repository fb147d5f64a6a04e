// The base of the TML and JSON encoders: the descriptor set (held weakly), the message builder
// and two maps derived once from the set when the encoder is made.
//
// Group-membership map: member chunk id -> ids of the groups that list it, ascending.
// First-repeat map: parent path ("" for a path without '.') -> the last element of the first
// repeat-marked value descriptor under it (lowest id) that is no group member, block opener
// or closer; that element is written first among its siblings.
//
// Threading: an encoder belongs to the thread that called the facade.
#pragma once

#include "libtbem/src/BTmlBuilder.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace BTML
{

class EncoderBase
{
  public:
    // Levels of nesting below which input is still encoded; deeper elements are refused.
    static constexpr std::size_t kMaxDepth = 512;

    explicit EncoderBase(std::weak_ptr<TmlDescriptor> descriptorSet);
    virtual ~EncoderBase();
    EncoderBase(const EncoderBase&) = delete;
    EncoderBase& operator=(const EncoderBase&) = delete;

    // Encodes `text`; the message size, or 0 when the input was refused or anything of it was
    // lost (each loss is logged).
    virtual std::size_t encode(const std::string& text, std::size_t maxChunkSize) = 0;
    virtual std::size_t getDataSize() const { return mBuilder.getDataRef().size(); }
    virtual std::vector<std::uint8_t> getData() const { return mBuilder.getData(); }

    void handleDescriptors();
    // Starts a message: empties the builder, sets its maximum and writes the header.
    void init(std::size_t maxChunkSize);
    std::string pathFromDescriptor(const std::string& path) const;

    const std::map<std::uint16_t, std::vector<std::uint16_t>>& groupMembership() const
    {
        return mGroupMembership;
    }
    const std::map<std::string, std::string>& firstRepeat() const { return mFirstRepeat; }
    // Losses of the current encoding (refused values, chunks, dropped group members).
    std::size_t losses() const { return mState.losses; }

  protected:
    std::weak_ptr<TmlDescriptor> mDescriptorSet;
    BTmlBuilder mBuilder;
    std::map<std::uint16_t, std::vector<std::uint16_t>> mGroupMembership;
    std::map<std::string, std::string> mFirstRepeat;
    EncodeState mState;
};

} // namespace BTML
