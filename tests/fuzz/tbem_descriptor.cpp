// Fuzzes descriptor chunk parsing: the input is a run of descriptor payloads, each preceded by
// a one-byte length, parsed into one set that is then copied, listed and used to decode a
// small message whose chunks name the ids the input may have defined.
#include "tests/libtbem/TbemFuzzCommon.h"

#include <sstream>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tbemfuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto set = std::make_shared<BTML::TmlDescriptor>();
    std::size_t pos = 0;
    while (pos < size) {
        const std::size_t len = data[pos++];
        const std::size_t take = len < size - pos ? len : size - pos;
        // An exact-size copy, so any read past the payload is caught.
        std::vector<std::uint8_t> payload(data + pos, data + pos + take);
        pos += take;
        try {
            set->parseDescriptor(payload.data(), static_cast<std::uint32_t>(payload.size()));
        } catch (const TbemException&) {
        }
    }
    BTML::TmlDescriptor copy(*set);
    (void)copy.getRawPathDescriptors();
    (void)copy.getTagCloser();
    for (const BTML::PathDescriptor* d : set->getDescriptors())
        (void)set->getDescriptors(d->mPath);

    // Every id 1..8 with a few payloads.
    std::vector<std::uint8_t> message{'T', 'B', 'E', 'M', '0', '1', '0', '2'};
    for (std::uint8_t id = 1; id <= 8; ++id) {
        const std::uint8_t payloads[][5] = {{id, 1, 7, 0, 0}, {id, 3, 0xFF, 0xFF, 0xFF}, {id, 0, 0, 0, 0}};
        for (const auto& p : payloads)
            message.insert(message.end(), p, p + 2 + p[1]);
    }
    BTML::TmlParser parser(set);
    tbemfuzz::decodeBoth(parser, message.data(), message.size());
    return 0;
}
