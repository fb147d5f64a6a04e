// Fuzzes the timeline formatter on arbitrary JSON: embedding, expansion and splitting by
// count, time span and source.
#include "tests/libtbem/TbemFuzzCommon.h"

#include "libtbem/src/TimelineJsonFormatter.h"

#include <boost/property_tree/ptree.hpp>

#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tbemfuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Byte 0 sets the split options below and the rest is the JSON text, so an empty input has
    // nothing to try.
    if (size < 1)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    Util::Json::Value value;
    if (!Util::Json::read(text, value))
        return 0;
    auto set = std::make_shared<BTML::TmlDescriptor>();
    // A set that knows one sample path gives embedding and expansion a path to match in the fuzzed
    // tree.
    tbemfuzz::addDescriptor(*set, 1, {"<PTH>Samples.Attributes.tml.R-R.IBI", "<FRM>uint16"});
    // Embedding and expansion change only this copy, so split below sees the value as it was read.
    Util::Json::Value copy = value;
    BTML::TimelineJsonFormatter::embedNodes(set, copy);
    BTML::TimelineJsonFormatter::expandEmbeddedNodes(set, copy);
    BTML::TimelineJsonFormatter::Options options;
    // Worked example: byte 0x17 gives a sample limit of 3, (0x17 >> 2) % 3 = 2 days, and bit 0x10
    // set, so splitting is limited by source.
    options.mSampleLimit = data[0] % 4;
    options.mTimeLimitDays = (data[0] >> 2) % 3;
    options.mSourceLimited = (data[0] & 0x10) != 0;
    try {
        BTML::TimelineJsonFormatter formatter(options);
        for (const auto& document : formatter.split(value)) {
            Util::Json::Value check;
            // Every document the split writes must read back as JSON, or the run traps.
            if (!Util::Json::read(document, check))
                __builtin_trap();
        }
    } catch (const std::runtime_error&) {
        // a "Source" that is not a string
    }
    boost::property_tree::ptree tree;
    // With the default '.' separator the doubled dot makes an empty-named key between Samples and
    // Attributes, which holds the raw text as its value.
    tree.put("Samples..Attributes", text);
    BTML::TimelineJsonFormatter::expandEmbeddedNodes(set, tree);
    return 0;
}
