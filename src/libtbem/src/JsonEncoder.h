// The JSON encoder: JSON text in the codec's JSON form becomes a TBEM message. Object members
// are visited in ascending key order (the first-repeat member first); where a path has several
// descriptors, a null value takes the first nillable one; group members are offered to one
// candidate group encoder per group that could take them, and the first to complete is
// written. Embedded timeline nodes are expanded before encoding.
//
// Threading: one encoder per facade call.
#pragma once

#include "libtbem/src/EncoderBase.h"
#include "libtbem/src/GroupEncoder.h"

#include <map>
#include <string>
#include <vector>

namespace BTML
{

class JsonEncoder : public EncoderBase
{
  public:
    explicit JsonEncoder(std::weak_ptr<TmlDescriptor> descriptorSet);
    ~JsonEncoder() override;

    std::size_t encode(const std::string& text, std::size_t maxChunkSize) override;
    std::size_t encode(const Util::Json::Value& value);

    unsigned encodeValue(const Util::Json::Value& value, const std::string& path, const std::string& name,
                         std::size_t depth = 0);
    unsigned encodeObj(const Util::Json::Object& members, const std::string& path, std::size_t depth);
    unsigned encodeArr(const Util::Json::Array& elements, const std::string& path,
                       const std::string& elementPath, std::size_t depth);
    unsigned openTag(const std::string& path);
    void closeTag(unsigned& n);
    unsigned addData(const std::string& path, const Util::Json::Value& value);
    const PathDescriptor* getDescriptorToUse(const std::vector<const PathDescriptor*>& descriptors,
                                             bool isNull) const;
    void addToGroup(const std::vector<const PathDescriptor*>& descriptors, const Util::Json::Value& value);
    std::size_t filterGroups(const std::vector<const PathDescriptor*>& descriptors);
    void checkCompleteGroups();
    void finalizeGroup();
    const GroupEncoder* choosePreferred(const std::vector<const GroupEncoder*>& candidates) const;

  private:
    // Counts and logs the values held by the candidates when none of them is written.
    void dropCandidates(const char* why);

    std::size_t mMaxChunkSize = 0;
    std::map<std::string, std::string> mArrays;
    std::vector<GroupEncoder> mCandidates;
};

} // namespace BTML
