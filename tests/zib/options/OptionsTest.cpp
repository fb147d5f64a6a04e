// The command-line table: each case parses one command line in a fresh process (every
// TEST_P instance is its own ctest case) and checks the option map and the bound variables.
#include "zib/Options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// One row of the command-line table. `name` becomes the ctest case name. `accepted` picks the
// branch in BindsOrRejects. `given` must match the option map exactly, by size and by each name.
// `check` runs in both branches.
struct ParseCase {
    const char* name;
    std::vector<std::string> args; // without the program
    bool accepted;
    std::vector<std::string> given;      // options the map must hold
    std::function<void()> check = [] {}; // the bound variables afterwards
};

// What one parse leaves behind: the return status, the text written to the message stream, and the
// filled option map.
struct Parsed {
    int status = 0;
    std::string output;
    OptionMap map;
};

// Builds an argument vector the way main receives it: "zib" goes first, then the given words, then
// a null entry. For {"-v3"}, argc is 2 and argv is {"zib", "-v3", nullptr}.
Parsed parse(const std::vector<std::string>& args)
{
    std::vector<std::string> words{"zib"};
    words.insert(words.end(), args.begin(), args.end());
    // The pointers point into `words`, which is not resized after this loop and outlives the parse
    // call, so they stay valid.
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    // The C runtime also sets argv[argc] to null; the terminator is not counted in argc.
    argv.push_back(nullptr);
    Parsed parsed;
    std::ostringstream out;
    // Messages go to `out` rather than stdout, so each case can check the exact text.
    parsed.status = parse_command_line(static_cast<int>(words.size()), argv.data(), parsed.map, out);
    parsed.output = out.str();
    return parsed;
}

// The bound variables as they are before any option binds them. Rejected cases reuse this check to
// show that a failed parse wrote nothing, which only holds while no earlier parse in the same
// process changed these globals.
void expectDefaults()
{
    EXPECT_EQ(verbose_count, 0);
    EXPECT_EQ(networkDeviceIndex, -1);
    EXPECT_EQ(scanningTime, 0);
    EXPECT_FALSE(noPellum);
    EXPECT_FALSE(splitOutput);
    EXPECT_EQ(firmwareType, "ti");
    EXPECT_EQ(firmwareSaveType, "tfi");
    EXPECT_EQ(ram_map_file, "runnersGps.txt.map");
    EXPECT_EQ(customModeBinFilePath, "./CustomMode.bin");
    EXPECT_EQ(customModeJsonFilePath, "./CustomMode.json");
    EXPECT_EQ(binaryAreaFilePath, "data.bin");
    EXPECT_EQ(ram_size, 0u);
    EXPECT_EQ(createpoisamount, 0u);
    EXPECT_EQ(dumpFile, "");
    EXPECT_EQ(outputFile, "");
    EXPECT_EQ(logBinFilename, "");
    EXPECT_EQ(waypointsFile, "");
}

// A function-local static, so the table is built on first use; the INSTANTIATE call below already
// needs it to count the cases.
const std::vector<ParseCase>& cases()
{
    static const std::vector<ParseCase> table = {
        {"NoArguments", {}, true, {}, expectDefaults},
        {"StrayWordIgnored", {"hello", "-q"}, true, {"quiet"}, expectDefaults},
        // Implicit values.
        {"VerboseAlone", {"-v"}, true, {"verbose"}, [] { EXPECT_EQ(verbose_count, 0); }},
        {"VerboseAdjacent", {"-v3"}, true, {"verbose"}, [] { EXPECT_EQ(verbose_count, 3); }},
        {"VerboseLongEquals", {"--verbose=3"}, true, {"verbose"}, [] { EXPECT_EQ(verbose_count, 3); }},
        // A following word that is no option is taken as the value.
        {"VerboseNextWord", {"--verbose", "3"}, true, {"verbose"}, [] { EXPECT_EQ(verbose_count, 3); }},
        {"VerboseBeforeOption",
         {"-v", "-q"},
         true,
         {"verbose", "quiet"},
         [] { EXPECT_EQ(verbose_count, 0); }},
        {"NoPellumAlone", {"--no-pellum"}, true, {"no-pellum"}, [] { EXPECT_TRUE(noPellum); }},
        {"NoPellumFalse", {"--no-pellum=false"}, true, {"no-pellum"}, [] { EXPECT_FALSE(noPellum); }},
        {"SplitAlone", {"--split"}, true, {"split"}, [] { EXPECT_TRUE(splitOutput); }},
        {"ScanPeripheralsAlone",
         {"--scan-peripherals"},
         true,
         {"scan-peripherals"},
         [] { EXPECT_EQ(scanningTime, 10); }},
        {"ScanPeripheralsValue",
         {"--scan-peripherals=3"},
         true,
         {"scan-peripherals"},
         [] { EXPECT_EQ(scanningTime, 3); }},
        {"LogAlone", {"--log"}, true, {"log"}, [] { EXPECT_EQ(logBinFilename, ""); }},
        {"LogValue", {"--log=x.tml"}, true, {"log"}, [] { EXPECT_EQ(logBinFilename, "x.tml"); }},
        {"ReadSettingsAlone",
         {"--read-settings"},
         true,
         {"read-settings"},
         [] { EXPECT_EQ(settingsFile, ""); }},
        {"FromdumpAlone", {"--fromdump"}, true, {"fromdump"}, [] { EXPECT_EQ(logDumpFilename, ""); }},
        // Values in every form.
        {"SimuValue", {"--simu", "2"}, true, {"simu"}, [] { EXPECT_EQ(networkDeviceIndex, 2); }},
        {"SimuNegative", {"--simu=-4"}, true, {"simu"}, [] { EXPECT_EQ(networkDeviceIndex, -4); }},
        {"OutputShortNext", {"-o", "out.xml"}, true, {"output"}, [] { EXPECT_EQ(outputFile, "out.xml"); }},
        {"OutputShortAdjacent", {"-oout.xml"}, true, {"output"}, [] { EXPECT_EQ(outputFile, "out.xml"); }},
        {"FirmwareShort",
         {"-f", "fw.tfi", "-t", "tfi2", "-u"},
         true,
         {"firmware", "type", "upload"},
         [] {
             // -f binds the firmware file, and -t replaces the default type "ti".
             EXPECT_EQ(firmwareFile, "fw.tfi");
             EXPECT_EQ(firmwareType, "tfi2");
         }},
        {"UnsignedValues",
         {"--how-many", "7", "--which-type=2", "--size", "16", "--set-modeflags", "1",
          "--set-runtimeflags=4294967295"},
         true,
         {"how-many", "which-type", "size", "set-modeflags", "set-runtimeflags"},
         [] {
             // --set-runtimeflags takes 4294967295, the largest 32-bit value; UnsignedOverflow
             // shows that one more, 4294967296, is refused.
             EXPECT_EQ(createpoisamount, 7u);
             EXPECT_EQ(createpoistype, 2u);
             EXPECT_EQ(ram_size, 16u);
             EXPECT_EQ(modeFlags, 1u);
             EXPECT_EQ(runtimeFlags, 4294967295u);
         }},
        {"GroupedShortSwitches", {"-qi"}, true, {"quiet", "info"}, [] {}},
        // Shared variables: the name that sorts last wins.
        {"DumpThenDumpee",
         {"--dump", "a", "--dumpee", "b"},
         true,
         {"dump", "dumpee"},
         [] { EXPECT_EQ(dumpFile, "b"); }},
        {"DumpeeThenDump",
         {"--dumpee", "b", "--dump", "a"},
         true,
         {"dump", "dumpee"},
         [] { EXPECT_EQ(dumpFile, "b"); }},
        {"WaypointsShared",
         {"--write-pois", "w", "--load-waypoints", "l"},
         true,
         {"write-pois", "load-waypoints"},
         [] { EXPECT_EQ(waypointsFile, "w"); }},
        {"SetserialAndMagcto",
         {"--setserial", "s", "--setmagcto", "m"},
         true,
         {"setserial", "setmagcto"},
         [] { EXPECT_EQ(serialNrSize, "s"); }},
        // Abbreviations.
        {"AbbreviationTraceV", {"--trace-v"}, true, {"trace-verbose"}, [] {}},
        {"ExactTraceBeatsLonger", {"--trace"}, true, {"trace"}, [] {}},
        {"AbbreviationWithValue",
         {"--fakes", "123"},
         true,
         {"fakeserial"},
         [] { EXPECT_EQ(fakeDeviceSerial, "123"); }},
        {"DefaultsUntouchedByOthers",
         {"--upload", "--firmware", "x"},
         true,
         {"upload", "firmware"},
         [] {
             // Options that bind other variables leave both firmware defaults as they were.
             EXPECT_EQ(firmwareType, "ti");
             EXPECT_EQ(firmwareSaveType, "tfi");
         }},
        // Rejections.
        {"UnknownOption", {"--no-such-option"}, false, {}, expectDefaults},
        {"UnknownShort", {"-Z"}, false, {}, expectDefaults},
        {"AmbiguousAbbreviation", {"--trac"}, false, {}, expectDefaults},
        {"MissingValue", {"--output"}, false, {}, expectDefaults},
        {"OptionIsNoValue", {"--output", "-q"}, false, {}, expectDefaults},
        {"BadUnsigned", {"--how-many=ten"}, false, {}, expectDefaults},
        // The parser alone would wrap -1 to 4294967295.
        {"NegativeUnsigned", {"--how-many=-1"}, false, {}, expectDefaults},
        {"UnsignedOverflow", {"--size", "4294967296"}, false, {}, expectDefaults},
        {"UnsignedBlank", {"--set-runtimeflags= 1"}, false, {}, expectDefaults},
        {"UnsignedTwice", {"--size=1", "--size=2"}, false, {}, expectDefaults},
        {"IntOverflow", {"--simu=2147483648"}, false, {}, expectDefaults},
        {"BadInt", {"--simu", "two"}, false, {}, expectDefaults},
        {"BadBool", {"--no-pellum=maybe"}, false, {}, expectDefaults},
        {"ValueToSwitch", {"--quiet=1"}, false, {}, expectDefaults},
        {"SwitchTwice", {"--quiet", "--quiet"}, false, {}, expectDefaults},
        {"ShortAndLongTwice", {"-q", "--quiet"}, false, {}, expectDefaults},
        {"ValueTwice", {"--output", "a", "--output", "b"}, false, {}, expectDefaults},
        // Tokens holding the parser's own message placeholders still give one short line.
        {"PlaceholderInValue", {"--how-many=%value%"}, false, {}, expectDefaults},
        {"PlaceholderInOption", {"--%canonical_option%"}, false, {}, expectDefaults},
        {"PlaceholderInOriginalToken", {"-q%original_token%"}, false, {}, expectDefaults},
        {"PlaceholderInValueTwice", {"--output=%option%", "--output=%option%"}, false, {}, expectDefaults},
        // A rejected command line binds nothing, also for the options before the fault.
        {"NothingBoundOnReject", {"--dump", "a", "--simu", "3", "--how-many=x"}, false, {}, expectDefaults},
    };
    // Returning a reference is fine because the static table lives until the program ends.
    return table;
}

// The parameter is an index into cases(), so the name generator and the test body both read the
// same row.
class ParseTable : public testing::TestWithParam<std::size_t>
{
};

TEST_P(ParseTable, BindsOrRejects)
{
    const ParseCase& c = cases()[GetParam()];
    const Parsed parsed = parse(c.args);
    // Acceptance means status 0, no message at all, and a map that holds exactly the listed names,
    // no more.
    if (c.accepted) {
        EXPECT_EQ(parsed.status, 0) << parsed.output;
        EXPECT_EQ(parsed.output, "");
        // The size check plus one count per listed name rules out extra entries in the map.
        EXPECT_EQ(parsed.map.size(), c.given.size());
        for (const std::string& name : c.given)
            EXPECT_EQ(parsed.map.count(name), 1u) << name;
    } else {
        // Rejection means status -1 and a single line: "invalid parameters: " followed by a
        // non-empty reason and a newline. The empty form "invalid parameters: \n" is 21
        // characters, so the output must be longer than that.
        EXPECT_EQ(parsed.status, -1);
        EXPECT_EQ(parsed.output.rfind("invalid parameters: ", 0), 0u) << parsed.output;
        EXPECT_GT(parsed.output.size(), std::string("invalid parameters: \n").size()) << "no reason given";
        EXPECT_EQ(parsed.output.back(), '\n');
        // The first newline being the last character proves the output is one line.
        EXPECT_EQ(parsed.output.find('\n'), parsed.output.size() - 1) << "one line only";
        EXPECT_TRUE(parsed.map.empty());
        // The length cap catches messages that blow up when a token holds the parser's
        // placeholders, as in the Placeholder cases.
        EXPECT_LT(parsed.output.size(), 400u);
    }
    // Runs in both branches: accepted rows check their bound values, rejected rows confirm that
    // the defaults survived.
    c.check();
}

// Indices run from 0 up to, but not including, the table size. Each generated name is the row's
// `name`, so the names must be unique and made only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(CommandLines, ParseTable, testing::Range<std::size_t>(0, cases().size()),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                             return cases()[info.param].name;
                         });

// Used inside EXPECT_EXIT so the parse status becomes the process exit code, just as returning it
// from main would.
[[noreturn]] void exitWithParseStatus(const std::vector<std::string>& args)
{
    std::exit(parse(args).status);
}

// The entry point returns the parse status from main; the shell sees -1 as 255.
TEST(ParseCommandLine, RejectedLineEndsWithStatus255)
{
    // On exit, only the low eight bits of the status reach the shell, so -1 shows up as 255.
    EXPECT_EXIT(exitWithParseStatus({"--bogus"}), testing::ExitedWithCode(255), "");
    EXPECT_EXIT(exitWithParseStatus({"-q"}), testing::ExitedWithCode(0), "");
}

TEST(ParseCommandLine, ReasonNamesTheOption)
{
    // The reason has to quote the unknown word, not just say that something failed.
    const Parsed parsed = parse({"--bogus"});
    EXPECT_NE(parsed.output.find("bogus"), std::string::npos) << parsed.output;
}

// do_commandline reports failure by throwing; "--trac" is ambiguous because it prefixes both trace
// and trace-verbose.
TEST(ParseCommandLine, DoCommandlineThrowsStandardException)
{
    // Kept as writable arrays because argv takes non-const char pointers.
    char program[] = "zib";
    char bad[] = "--trac";
    char* argv[] = {program, bad, nullptr};
    EXPECT_THROW(do_commandline(2, argv), std::exception);
}

TEST(ParseCommandLine, EmptyArgumentVector)
{
    // argc 0 with only the null terminator: nothing to parse, so the map comes back empty.
    char* argv[] = {nullptr};
    const OptionMap map = do_commandline(0, argv);
    EXPECT_TRUE(map.empty());
}

} // namespace
