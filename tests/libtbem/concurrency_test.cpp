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

// A decoder keeps the member list of a group for the next record while the set stays the same.
// A change that lands between two member look-ups retires the members already fetched; such a
// list must not be kept, or the next record walks freed descriptors (AddressSanitizer).
TEST(TbemConcurrency, GroupMemberListsFetchedAcrossAChangeAreNotKept)
{
    auto set = std::make_shared<BTML::TmlDescriptor>();
    BTML::TmlParser loader(set);
    constexpr int kMembers = 24;
    Bytes descriptors = header();
    std::string group = "<GRP>";
    for (int id = 1; id <= kMembers; ++id) {
        descriptor(descriptors, static_cast<std::uint16_t>(id),
                   {"<PTH>Log.Samples+Sample.v" + std::to_string(id), "<FRM>uint8"});
        group += (id > 1 ? "," : "") + std::to_string(id);
    }
    descriptor(descriptors, 50, {group});
    loader.decode(descriptors.data(), static_cast<std::uint32_t>(descriptors.size()));

    Bytes data = header();
    for (int i = 0; i < 40; ++i)
        chunk(data, 50, Bytes(kMembers, static_cast<std::uint8_t>(i)));

    for (const bool toJson : {false, true}) {
        SCOPED_TRACE(toJson ? "JSON" : "TML");
        BTML::TmlParser decoder(set);
        const std::string expected = toJson ? json(decoder, data) : tml(decoder, data);
        ASSERT_NE(expected.find("39"), std::string::npos);
        std::atomic<bool> done{false};
        std::thread loading([&] {
            // Bursts of changes (every member redefined, same meaning) with pauses between
            // them, so that a list made across a change is likely to be offered again before
            // the next burst.
            for (int round = 0; round < 300; ++round) {
                loader.decode(descriptors.data(), static_cast<std::uint32_t>(descriptors.size()));
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            done = true;
        });
        int mismatches = 0;
        while (!done)
            if ((toJson ? json(decoder, data) : tml(decoder, data)) != expected)
                ++mismatches;
        loading.join();
        EXPECT_EQ(mismatches, 0);
    }
}
