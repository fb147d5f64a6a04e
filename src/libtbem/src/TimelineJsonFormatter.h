// Timeline JSON documents: an object whose "Samples" array holds the samples, each an object
// with, among others, "TimeISO8601", "Source" and "Attributes".
//
// Embedded form (what leaves the codec as text): a sample's "Attributes" object becomes a
// string holding its own compact JSON text, and inside it the attribute namespace's "R-R"
// interval array "IBI" (integers) becomes "Data", the same integers joined by ','. Expansion
// turns both back. The namespace ("tuvaro/tml" or "tml") is found in the descriptor set.
//
// Splitting cuts one decoded document into parts of at most a number of samples and less
// than a time span, optionally grouped by sample source first.
//
// Threading: a formatter lives for one call on the caller's thread. The tree form of
// expandAttributes serialises its JSON parse on a process-wide mutex of its own.
#pragma once

#include "Common/Json.h"
#include "libtbem/src/TmlDescriptor.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/property_tree/ptree_fwd.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace BTML
{

class TimelineJsonFormatter
{
  public:
    struct Options {
        std::uint32_t kDefaultSampleLimit = 100000;
        std::uint8_t kDefaultTimeLimitDays = 7;
        std::uint32_t mSampleLimit = kDefaultSampleLimit;     // 0: no sample limit
        std::uint32_t mTimeLimitDays = kDefaultTimeLimitDays; // 0: no time limit
        bool mSourceLimited = false;

        bool sampleLimited() const { return mSampleLimit > 0; }
        std::uint32_t sampleLimit() const { return mSampleLimit; }
        bool timeLimited() const { return mTimeLimitDays > 0; }
        boost::posix_time::time_duration timeLimit() const
        {
            // Capped so that the span never overflows (about 270 years).
            return boost::posix_time::hours(24) *
                   static_cast<int>(mTimeLimitDays < 100000 ? mTimeLimitDays : 100000);
        }
        bool sourceLimited() const { return mSourceLimited; }
    };

    explicit TimelineJsonFormatter(std::weak_ptr<TmlDescriptor> descriptorSet);
    explicit TimelineJsonFormatter(const Options& options);

    static void embedNodes(std::weak_ptr<TmlDescriptor> descriptorSet, Util::Json::Value& document);
    static void expandEmbeddedNodes(std::weak_ptr<TmlDescriptor> descriptorSet, Util::Json::Value& document);
    static void expandEmbeddedNodes(std::weak_ptr<TmlDescriptor> descriptorSet,
                                    boost::property_tree::ptree& tree);

    void convertIBItoData(Util::Json::Object& sample) const;
    void embedAttributes(Util::Json::Object& sample) const;
    void expandAttributes(Util::Json::Object& sample) const;
    void convertDatatoIBI(Util::Json::Object& sample) const;
    void expandAttributes(boost::property_tree::ptree& sample) const;
    void convertDatatoIBI(boost::property_tree::ptree& sample) const;

    // The time of a sample text "YYYY-MM-DDThh:mm:ss.fff±hh:mm" (29 characters) with its zone
    // offset added; not-a-date-time for any other length. Throws for unreadable text.
    boost::posix_time::ptime iso8601TimeConversion(const std::string& text) const;

    // The documents, in the order written; the document's samples are consumed.
    std::vector<std::string> split(Util::Json::Value& value) const;
    void handleSamples(Util::Json::Value& document, std::vector<std::string>& out) const;
    bool limitSamples(Util::Json::Value& document, std::vector<std::string>& out) const;
    static void writeSamples(const Util::Json::Value& object, std::vector<std::string>& out);

    const std::string& attributeNamespace() const { return mAttributeNamespace; }

  private:
    Options mOptions;
    bool mHasAttributeNamespace = false;
    std::string mAttributeNamespace;
};

} // namespace BTML
