// Two facades on one descriptor set: one keeps loading descriptor messages (new ids and
// redefinitions of the ids in use) while the other decodes. Run under ThreadSanitizer by the
// tsan preset.
#include "TbemTestUtil.h"

#include <atomic>
#include <thread>

using namespace tbemtest;

TEST(TbemConcurrency, OneFacadeLoadsWhileAnotherDecodes)
{
    auto set = std::make_shared<BTML::TmlDescriptor>();
    BTML::TmlParser loader(set);
    BTML::TmlParser decoder(set);

    Bytes descriptors = header();
    descriptor(descriptors, 1, {"<PTH>Log.Samples+Sample.Hr", "<FRM>uint8"});
    descriptor(descriptors, 2, {"<PTH>Log.Samples.Sample.Speed", "<FRM>uint16,prec=1", "<MOD>x/10,y*10"});
    descriptor(descriptors, 3, {"<GRP>1,2"});
    loader.decode(descriptors.data(), static_cast<std::uint32_t>(descriptors.size()));

    Bytes data = header();
    for (int i = 0; i < 50; ++i)
        chunk(data, 3, {static_cast<std::uint8_t>(60 + i), static_cast<std::uint8_t>(i), 0});
    const std::string expected = tml(decoder, data);
    ASSERT_NE(expected.find("<Speed>4.9</Speed>"), std::string::npos);

    std::atomic<bool> stop{false};
    std::thread loading([&] {
        // Redefines the ids in use with the same meaning, and adds ids nobody decodes.
        for (int round = 0; round < 200 && !stop; ++round) {
            loader.decode(descriptors.data(), static_cast<std::uint32_t>(descriptors.size()));
            Bytes extra = header();
            descriptor(extra, static_cast<std::uint16_t>(100 + round % 50), {"<PTH>Other.v", "<FRM>uint8"});
            loader.decode(extra.data(), static_cast<std::uint32_t>(extra.size()));
        }
    });
    int mismatches = 0;
    for (int i = 0; i < 100; ++i)
        if (tml(decoder, data) != expected)
            ++mismatches;
    stop = true;
    loading.join();
    EXPECT_EQ(mismatches, 0);
    EXPECT_GE(set->getNumberOfDescriptors(), 3u);
}
