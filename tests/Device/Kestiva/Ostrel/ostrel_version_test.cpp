// Which Ostrel class takes a watch, by firmware (legacy classes) and hardware (current class).
#include "Device/Kestiva/Ostrel/OstrelVersionRules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Duraridev::Ostrel;

TEST(OstrelVersionRules, FirmwareMatrix)
{
    struct Case {
        int major, minor, patch;
        std::optional<OstrelGeneration> only;
    };
    const Case cases[] = {
        {1, 0, 7, OstrelGeneration::Legacy_1_0},
        {1, 1, 0, OstrelGeneration::Legacy_1_5},
        {1, 5, 0, OstrelGeneration::Legacy_1_5},
        {1, 6, 0, OstrelGeneration::Legacy_1_8},
        {1, 8, 99, OstrelGeneration::Legacy_1_8},
        {2, 0, 0, OstrelGeneration::Legacy_2_0},
        {2, 5, 3, OstrelGeneration::Legacy_2_0},
        {1, 9, 0, std::nullopt},
        {2, 6, 0, std::nullopt},
        {3, 0, 0, std::nullopt},
        {0, 9, 0, std::nullopt},
    };
    const OstrelGeneration legacy[] = {OstrelGeneration::Legacy_1_0, OstrelGeneration::Legacy_1_5,
                                       OstrelGeneration::Legacy_1_8, OstrelGeneration::Legacy_2_0};
    for (const Case& c : cases) {
        const std::string version =
            std::to_string(c.major) + "." + std::to_string(c.minor) + "." + std::to_string(c.patch);
        // Each version must match its expected generation and no other, and the Current generation
        // never matches by firmware.
        for (OstrelGeneration g : legacy)
            EXPECT_EQ(legacyFirmwareMatches(g, c.major, c.minor), c.only == g)
                << version << " for " << generationClassName(g);
        EXPECT_FALSE(legacyFirmwareMatches(OstrelGeneration::Current, c.major, c.minor));
        EXPECT_EQ(legacyGenerationFor(c.major, c.minor), c.only) << version;
    }
}

// Scans every ASCII code and collects those accepted as hardware majors; the accepted set must be
// exactly B, E, F, G, J, K and S.
TEST(OstrelVersionRules, HardwareRuleAndMemorySizes)
{
    std::string valid;
    for (int major = 0; major < 128; ++major)
        if (isValidOstrelHardware(major))
            valid += static_cast<char>(major);
    EXPECT_EQ(valid, "BEFGJKS");
    EXPECT_EQ(ostrelRamSize('F'), 16384u);
    EXPECT_EQ(ostrelRamSize('G'), 65536u);
    EXPECT_EQ(ostrelFlashSize('F'), 262144u);
    EXPECT_EQ(ostrelFlashSize('S'), 524288u);
    // The log area spans 4194304 bytes less the first 262144.
    EXPECT_EQ(kOstrelLogAreaLength, 4194304u - 262144u);
    // F does not mark logs synced, while G does.
    EXPECT_FALSE(ostrelMarksLogsSynced('F'));
    EXPECT_TRUE(ostrelMarksLogsSynced('G'));
}

TEST(OstrelVersionRules, ClassNames)
{
    EXPECT_STREQ(generationClassName(OstrelGeneration::Current), "OstrelDevice");
    EXPECT_STREQ(generationClassName(OstrelGeneration::Legacy_1_0), "OstrelDevice_Legacy_1_0");
    EXPECT_STREQ(generationClassName(OstrelGeneration::Legacy_2_0), "OstrelDevice_Legacy_2_0");
}
