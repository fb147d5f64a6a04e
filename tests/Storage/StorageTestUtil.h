// Fixtures of the log-library tests: a fresh data directory per test, captured debug-log lines
// and small file helpers.
#pragma once

#include "Common/debug.h"
#include "Storage/LogLibrary.h"
#include "tests/TestSupport.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace StorageTest
{

namespace fs = boost::filesystem;
using boost::property_tree::ptree;

inline std::string readFile(const fs::path& p)
{
    std::ifstream in(p.string(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const fs::path& p, const std::string& bytes)
{
    fs::create_directories(p.parent_path());
    std::ofstream out(p.string(), std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline ptree xml(const std::string& text)
{
    std::istringstream in(text);
    ptree t;
    boost::property_tree::read_xml(in, t, boost::property_tree::xml_parser::trim_whitespace);
    return t;
}

// "YYYY-MM-DDTHH:MM:SS" exactly (std::regex trips a GCC 12 warning in optimised sanitizer builds).
inline bool isTimeText(const std::string& t)
{
    const std::string shape = "dddd-dd-ddTdd:dd:dd";
    if (t.size() != shape.size())
        return false;
    for (std::size_t i = 0; i < t.size(); ++i)
        if (shape[i] == 'd' ? !(t[i] >= '0' && t[i] <= '9') : t[i] != shape[i])
            return false;
    return true;
}

using TestSupport::haveTool;

// xmllint --noout on the file; a file with several top-level elements is checked inside a
// wrapping root element (its declaration dropped).
inline bool xmllintAccepts(const fs::path& file, bool wrap)
{
    fs::path check = file;
    if (wrap) {
        std::string text = readFile(file);
        if (text.rfind("<?xml", 0) == 0)
            text = text.substr(text.find("?>") + 2);
        check = file;
        check += ".wrapped-for-check";
        writeFile(check, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root>" + text + "</root>\n");
    }
    const std::string cmd = "xmllint --noout '" + check.string() + "' 2>/dev/null";
    const bool ok = std::system(cmd.c_str()) == 0;
    if (wrap)
        fs::remove(check);
    return ok;
}

class LibraryTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        mRoot = fs::temp_directory_path() / fs::unique_path("zib-storage-%%%%-%%%%-%%%%");
        mData = mRoot / "data";
        fs::create_directories(mData);
        Vermila::setDebugLevel(LOG_LEVEL_TRACE);
        TestSupport::CapturedLog::clear(); // no line of an earlier test in the same process
        Vermila::setDebugLogCallback(&TestSupport::CapturedLog::captureLine);
        lib.setDataPath(mData);
    }
    void TearDown() override
    {
        Vermila::setDebugLogCallback(nullptr);
        lib.setDataPath(fs::path()); // nothing left for the destructor's save
        boost::system::error_code ec;
        fs::remove_all(mRoot, ec);
    }

    bool logged(const std::string& needle) { return TestSupport::CapturedLog::contains(needle); }
    void clearLog() { TestSupport::CapturedLog::clear(); }
    ptree index() { return xml(readFile(mData / "library.xml")); }
    static ptree info(const std::string& serial, const std::string& sw = "1.2.3",
                      const std::string& real = "")
    {
        ptree i;
        i.put("serial", serial);
        i.put("realserial", real);
        i.put("name", "Name " + serial);
        i.put("model", "Model");
        i.put("version.software", sw);
        i.put("version.hardware", "HW1");
        return i;
    }
    // Every file directly in the data directory.
    std::vector<std::string> dataFiles()
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(mData))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path mRoot;
    fs::path mData;
    Vermila::LogLibrary lib;
};

} // namespace StorageTest
