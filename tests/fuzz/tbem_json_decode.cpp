// Fuzzes decoding arbitrary messages to the JSON form (as one text and split into documents),
// against the preloaded descriptor set; the message may bring descriptors of its own.
#include "tests/libtbem/TbemFuzzCommon.h"

#include "libtbem/src/JsonDecoder.h"

#include <sstream>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tbemfuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::uint8_t> copy(data, data + size);
    const auto n = static_cast<std::uint32_t>(copy.size());
    BTML::TmlParser parser(tbemfuzz::preloadedSet());
    try {
        std::ostringstream os;
        parser.decodeToJson(copy.data(), n, os);
        const std::string text = os.str();
        Util::Json::Value check;
        if (!Util::Json::read(text, check))
            __builtin_trap(); // every text written must be JSON
    } catch (const TbemException&) {
    } catch (const std::runtime_error&) {
        // a closer whose value is not an integer while blocks are open
    }
    // The decoder's own text against its document written as a Util::Json::Value (timeline
    // samples embedded by the formatter): the same bytes.
    try {
        auto set = tbemfuzz::preloadedSet();
        BTML::TmlParser own(set);
        BTML::JsonDecoder decoder(set);
        BTML::DataBuffer buffer(copy.data(), n);
        try {
            own.parse(decoder, buffer);
        } catch (const TbemException&) {
        } catch (const std::runtime_error&) {
        }
        Util::Json::Value value = decoder.get();
        BTML::TimelineJsonFormatter::embedNodes(set, value);
        std::ostringstream os;
        decoder.get(os);
        if (os.str() != Util::Json::write(value))
            __builtin_trap();
    } catch (const TbemException&) {
    }
    try {
        BTML::TimelineJsonFormatter::Options options;
        options.mSampleLimit = 3;
        options.mSourceLimited = (size & 1) != 0;
        std::vector<std::string> documents;
        parser.decodeToJson(copy.data(), n, documents, options);
    } catch (const TbemException&) {
    } catch (const std::runtime_error&) {
    }
    return 0;
}
