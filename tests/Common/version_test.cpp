// The library version texts.
#include "Common/version.h"

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <stdexcept>

namespace
{

// Each text must give a clean three-number version, with what follows left as the revision.
// Leading zeros and blanks around dots are dropped, a doubled dot is skipped, and a fourth number
// is dropped. The expected 44 for 300 is 300 mod 256.
TEST(Version, RescueTable)
{
    struct Case {
        const char* text;
        const char* version;
        const char* revision;
    } cases[] = {
        {"2.7.35-21-gd8a53b0", "2.7.35", "-21-gd8a53b0"},
        {"v 2.7.35", "2.7.35", ""},
        {"2.7.35", "2.7.35", ""},
        {"2.07.035", "2.7.35", ""},
        {"2.7.35.4", "2.7.35", ""},
        {"release 1 . 2 . 3 beta", "1.2.3", "beta"},
        {"2..7.35", "2.7.35", ""},
        {"300.7.35", "44.7.35", ""},
        {"1.2.65535", "1.2.65535", ""},
    };
    for (const auto& c : cases) {
        // Starting from "old" shows that the revision is replaced, even by an empty one, and not
        // appended to.
        std::string revision = "old";
        EXPECT_EQ(Util::rescueVermilaVersionString(c.text, revision), c.version) << c.text;
        EXPECT_EQ(revision, c.revision) << c.text;
    }
}

TEST(Version, RescueRefusesTextsWithoutThreeNumbers)
{
    std::string revision;
    // Texts with no digits throw out_of_range. Texts that do not hold three numbers, or whose
    // patch number is above 65535, throw invalid_argument.
    EXPECT_THROW(Util::rescueVermilaVersionString("version", revision), std::out_of_range);
    EXPECT_THROW(Util::rescueVermilaVersionString("", revision), std::out_of_range);
    for (const char* text : {"1.2", "1", "1.2-3", "1.2.65536", "1..2"})
        EXPECT_THROW(Util::rescueVermilaVersionString(text, revision), std::invalid_argument) << text;
}

TEST(Version, LibraryVersionAndRevision)
{
    // The revision stays empty until getVersionString has run once, so this check must come before
    // that call.
    EXPECT_EQ(Vermila::getRevision(), ""); // nothing stored before the first getVersionString
    const std::string version = Vermila::getVersionString();
    EXPECT_TRUE(std::regex_match(version, std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")));
    std::string revision;
    EXPECT_EQ(Util::rescueVermilaVersionString(kVermilaVersionNumberGenerated, revision), version);
    EXPECT_EQ(Vermila::getRevision(), revision);
    EXPECT_EQ(std::to_string(Vermila::getVersionMajor()) + "." + std::to_string(Vermila::getVersionMinor()) +
                  "." + std::to_string(Vermila::getVersionPatch()),
              version);
    EXPECT_EQ(Vermila::getBuildNumber(), 0);
    // The build date must have a three-letter month, a day padded with a blank, a four-digit year
    // and a time.
    EXPECT_TRUE(
        std::regex_match(Vermila::getBuildDate(),
                         std::regex("[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}")));
}

} // namespace
