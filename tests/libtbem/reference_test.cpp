// Messages written by the independent Python writer (tbem_reference.py) decode into the TML
// written by hand in reference_cases.json, and every TML text passes xmllint.
#include "TbemTestUtil.h"
#include "tests/TestSupport.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

using namespace tbemtest;
namespace fs = std::filesystem;

namespace
{

// ZIB_SOURCE_DIR is a macro supplied by the build; this folder holds both the Python writer and
// its case list.
const fs::path kHere = fs::path(ZIB_SOURCE_DIR) / "tests" / "libtbem";

using TestSupport::haveTool;

std::string readFile(const fs::path& p)
{
    return TestSupport::readFileText(p);
}

// Runs the command through the shell with stderr merged into stdout and returns the combined text.
// status is -1 when popen fails; otherwise it is the wait status from pclose, not a plain exit
// code.
std::string runCapture(const std::string& command, int& status)
{
    std::string out;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        status = -1;
        return out;
    }
    char buffer[4096];
    std::size_t n;
    // Reads in 4096-byte blocks until fread returns 0 at the end of the stream.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    status = pclose(pipe);
    return out;
}

} // namespace

// Checks one TML text with xmllint. The only complaint allowed is the undeclared xsi prefix of
// nil values; anything else (or a failure to run) is returned as the problem.
std::string xmllintProblems(const std::string& text, const fs::path& file)
{
    {
        // Binary mode writes the bytes unchanged. The inner scope closes the file before xmllint
        // reads it.
        std::ofstream out(file, std::ios::binary);
        out << text;
    }
    int status = 0;
    const std::string report = runCapture("xmllint --noout '" + file.string() + "'", status);
    std::istringstream lines(report);
    std::string line;
    std::string problems;
    // Message lines begin with "path:"; the lines after each message do not.
    const std::string prefix = file.string() + ":";
    while (std::getline(lines, line)) {
        if (line.compare(0, prefix.size(), prefix) != 0)
            continue; // the source line and caret that follow each message
        if (line.find("Namespace prefix xsi for nil on") == std::string::npos)
            problems += line + "\n";
    }
    // A nonzero status is let pass only when the report holds the xsi complaint. Any other nonzero
    // exit with no kept line returns the whole report, so a failure to run xmllint still counts as
    // a problem.
    if (problems.empty() && status != 0 && report.find("Namespace prefix xsi") == std::string::npos)
        problems = "xmllint exited with " + std::to_string(status) + ": " + report;
    return problems;
}

TEST(TbemReference, PythonWrittenMessagesDecodeToExpectedTml)
{
    if (!haveTool("python3"))
        GTEST_SKIP() << "python3 not installed";
    const bool lint = haveTool("xmllint");
    // The process id in the name keeps runs that go side by side out of each other's folders.
    const fs::path out = fs::temp_directory_path() / ("tbem_reference_" + std::to_string(::getpid()));
    fs::create_directories(out);
    const std::string command = "python3 '" + (kHere / "tbem_reference.py").string() + "' '" +
                                (kHere / "reference_cases.json").string() + "' '" + out.string() + "'";
    // The script writes one <name>.tbem file into out for each case in the list.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    const auto cases = nlohmann::json::parse(readFile(kHere / "reference_cases.json"));
    // Keeps an empty or cut case list from passing with nothing checked.
    ASSERT_GE(cases.size(), 5u);
    for (const auto& c : cases) {
        const std::string name = c.at("name");
        const std::string bytes = readFile(out / (name + ".tbem"));
        ASSERT_FALSE(bytes.empty()) << name;
        // The expected text is the declaration followed by each hand-written line with a newline.
        std::string expected = kDecl;
        for (const auto& line : c.at("tml"))
            expected += line.get<std::string>() + "\n";
        BTML::TmlParser parser;
        const Bytes message(bytes.begin(), bytes.end());
        const std::string text = tml(parser, message);
        EXPECT_EQ(text, expected) << name;
        if (lint) {
            EXPECT_EQ(xmllintProblems(text, out / (name + ".xml")), "") << name;
        }
    }
    fs::remove_all(out);
    // The skip comes after all decode checks, so a missing xmllint shows as skipped rather than as
    // a full pass.
    if (!lint)
        GTEST_SKIP() << "xmllint not installed: TML texts were not checked";
}

TEST(TbemReference, XmllintCheckCatchesBrokenText)
{
    if (!haveTool("xmllint"))
        GTEST_SKIP() << "xmllint not installed";
    const fs::path file = fs::temp_directory_path() / ("tbem_lint_" + std::to_string(::getpid()) + ".xml");
    // A text whose only flaw is the undeclared xsi prefix must come back clean; an unclosed
    // element and a raw control byte must each be reported.
    EXPECT_EQ(xmllintProblems(kDecl + "<a>\n\t<b xsi:nil=\"true\"/>\n</a>\n", file), "");
    EXPECT_NE(xmllintProblems(kDecl + "<a><b></a>\n", file), "");
    EXPECT_NE(xmllintProblems(kDecl + "<a>\x01</a>\n", file), "");
    fs::remove(file);
}

TEST(TbemReference, HostileValuesStillGiveWellFormedText)
{
    if (!haveTool("xmllint"))
        GTEST_SKIP() << "xmllint not installed";
    Bytes m = header();
    descriptor(m, 1, {"<PTH>R.t", "<FRM>utf8"});
    // An enum name holding a control byte, a CDATA end and quotes. Descriptor 3 gives an element
    // name that starts with a digit, and descriptor 4 a path whose last name is empty.
    descriptor(m, 2, {"<PTH>R.e", "<FRM>enum:1=a\x02]]>&\"'"});
    descriptor(m, 3, {"<PTH>R.1bad", "<FRM>uint8"});
    descriptor(m, 4, {"<PTH>R.", "<FRM>utf8"});
    chunk(m, 1, text("\x01\x1F\xFF\xC3(]]><&\"'\t\r end"));
    chunk(m, 2, {1});
    chunk(m, 3, {1});
    // A text shaped like the closing tag of the explicit tag, followed by an empty text on the
    // same descriptor.
    chunk(m, 4, text("</__VERMILA_EXPLICIT_TAG__><x>"));
    chunk(m, 4, text(""));
    BTML::TmlParser parser;
    const std::string text = tml(parser, m);
    const fs::path file = fs::temp_directory_path() / ("tbem_hostile_" + std::to_string(::getpid()) + ".xml");
    EXPECT_EQ(xmllintProblems(text, file), "") << text;
    fs::remove(file);
}
