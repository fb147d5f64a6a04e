// The help text: the program line and the option table, compared with a reviewed golden file.
#include "zib/Options.h"
#include "zib/ProgramInfo.h"

#include "Common/version.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace
{

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

const std::string kGolden = std::string(ZIB_SOURCE_DIR) + "/tests/zib/options/golden/help.txt";

std::string optionTable()
{
    std::ostringstream out;
    print_options(out);
    return out.str();
}

TEST(Help, OptionTableMatchesGolden)
{
    const std::string golden = readFile(kGolden);
    ASSERT_FALSE(golden.empty()) << kGolden;
    EXPECT_EQ(optionTable(), golden);
}

// Counts the entries independently of the golden: each option line starts with two blanks and
// either "--name" or "-x [ --name ]".
TEST(Help, HoldsAll185OptionsIn12Groups)
{
    const std::string table = optionTable();
    std::istringstream lines(table);
    const std::regex optionLine(R"(^  (-[A-Za-z] \[ )?--[a-z0-9_-]+)");
    int options = 0;
    int shortNames = 0;
    int implicitValues = 0;
    int groups = 0;
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_search(line, optionLine)) {
            ++options;
            if (line.rfind("  -", 0) == 0 && line.rfind("  --", 0) != 0)
                ++shortNames;
            if (line.find("[=arg(=") != std::string::npos)
                ++implicitValues;
        } else if (!line.empty() && line.back() == ':' && line[0] != ' ') {
            ++groups;
        }
    }
    EXPECT_EQ(options, 185);
    EXPECT_EQ(shortNames, 10);
    // 7 options have an implicit value; the parser shows it only when its text is not empty, so
    // --log, --read-settings and --fromdump (implicit "") read like plain valued options.
    EXPECT_EQ(implicitValues, 4);
    EXPECT_EQ(groups, 13); // "options:" and the 12 groups, "Vk specific options:" included
    EXPECT_NE(table.find("Vk specific options:\n\nBLE commands:"), std::string::npos);
}

TEST(Help, PrintHelpIsProgramLineThenTable)
{
    program_name = "zib";
    quiet = 1; // the program line is forced
    testing::internal::CaptureStdout();
    print_help();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string line =
        "zib " + Vermila::getVersionString() + " build on " + Vermila::getBuildDate() + ") \n\n";
    EXPECT_EQ(out, line + optionTable() + "\n");
}

} // namespace
