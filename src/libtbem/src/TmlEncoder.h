// The TML encoder: TML (XML text or a property tree) becomes a TBEM message, one value chunk
// per element that a descriptor describes, group chunks for group members, block-open chunks
// and closers. It reads back the shape the TML decoder writes: text beside child elements is
// carried by explicit-tag marker elements, nil elements by the attribute xsi:nil="true".
//
// Threading: one encoder per facade call.
#pragma once

#include "libtbem/src/EncoderBase.h"
#include "libtbem/src/GroupEncoder.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <string>

namespace BTML
{

class TmlEncoder : public EncoderBase
{
  public:
    static const std::string PLACEHOLDER; // "___PLACEHOLDER____": a reserved position, no chunk
    static const std::string NILVALUE;    // "___NILVALUE___": a nil element

    explicit TmlEncoder(std::weak_ptr<TmlDescriptor> descriptorSet);
    ~TmlEncoder() override;

    std::size_t encode(const std::string& text, std::size_t maxChunkSize) override;
    std::size_t encode(const std::string& text, const std::string& rootPath, std::size_t maxChunkSize);
    std::size_t encode(const boost::property_tree::ptree& tree, const std::string& rootPath,
                       std::size_t maxChunkSize);

    // Wraps text that stands beside child elements in marker elements, in one pass.
    static std::string addExplicitTags(const std::string& text);
    boost::property_tree::ptree prepareForEncoding(const boost::property_tree::ptree& tree,
                                                   const std::string& rootPath) const;
    void copyTree(const boost::property_tree::ptree& source, boost::property_tree::ptree& target,
                  const std::string& path, std::size_t depth = 0) const;
    // Writes one level; returns the blocks still open.
    unsigned encodeTree(const boost::property_tree::ptree& tree, const std::string& prefix,
                        std::size_t depth = 0);
    void addToGroup(const std::vector<const PathDescriptor*>& descriptors,
                    const boost::property_tree::ptree& value);
    void checkGroup();

  private:
    // Closes n blocks: one closer chunk for each 255 of them.
    void writeCloser(unsigned n);

    GroupEncoder mGroup;
    mutable std::size_t mDepthLosses = 0;
};

} // namespace BTML
