// Samples of timeline parts and stored TML logs: their time order and the slicer that takes a
// large "Samples" element apart one "Sample" at a time.
#pragma once

#include <boost/property_tree/ptree.hpp>

#include <istream>
#include <string>

namespace Vermila
{

// Orders two children of a samples list by their "TimeISO8601" text read as a compact ISO-8601
// date and time: a before b when a is strictly earlier. Throws (the tree's missing-path error,
// or std::invalid_argument for a time it cannot read) so that a caller's sort fails as a whole.
struct TimelineSamplesTimeOrder {
    bool operator()(const boost::property_tree::ptree::value_type& a,
                    const boost::property_tree::ptree::value_type& b) const;
};

// Appends the content of every "<Sample>" element of `input` (the text of a samples element) as
// one "Samples.Sample" child of `output`, in input order. A sample that is not well-formed XML
// throws the XML reader's error.
void shredSamples(std::istream& input, boost::property_tree::ptree& output);

namespace TimelineDetail
{
// Microseconds since 1970 of a time text read in its compact form (Util::ISO8601NonDashed:
// "YYYYMMDDTHHMMSS", then the fraction's digits, then any zone, which is not applied); throws
// std::invalid_argument when it cannot be read.
long long compactIsoTime(const std::string& text);
} // namespace TimelineDetail

} // namespace Vermila
