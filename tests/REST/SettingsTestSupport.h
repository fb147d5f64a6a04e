// Shared pieces of the settings-activity tests: the adapter definitions loaded from config/,
// an activity data object wired to a recording endpoint client, and small tree helpers.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include <boost/make_shared.hpp>
#include <boost/property_tree/info_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "Adapter/ServiceAdapter.h"
#include "REST/QoveloServiceContextData.h"
#include "RecordingConn.h"
#include "tests/TestSupport.h"

namespace zibtest
{

namespace pt = boost::property_tree;

inline std::string sourcePath(const std::string& relative)
{
    return std::string(ZIB_SOURCE_DIR) + "/" + relative;
}

// The shipped adapter definitions, or that text with the named trees taken out.
inline void loadAdapters(const std::vector<std::string>& without = {})
{
    std::ifstream in(sourcePath("config/ServiceAdapter.xml"));
    std::stringstream text;
    text << in.rdbuf();
    std::string xml = text.str();
    for (const std::string& name : without) {
        const std::string open = "<tree name=\"" + name + "\"";
        const auto start = xml.find(open);
        ASSERT_NE(start, std::string::npos) << name;
        const auto end = xml.find("</tree>", start);
        xml.erase(start, end + 7 - start);
    }
    ASSERT_TRUE(ServiceAdapterFactory::appInstance()->init(xml));
}

// INFO notation: `a 1`, `b { c 2 }`.
inline pt::ptree info(const std::string& text)
{
    pt::ptree tree;
    std::istringstream in(text);
    pt::read_info(in, tree);
    return tree;
}

inline std::string infoText(const pt::ptree& tree)
{
    std::ostringstream out;
    pt::write_info(out, tree, pt::info_writer_settings<char>(' ', 1));
    return out.str();
}

// The values of the children named `name`, in order.
inline std::vector<std::string> values(const pt::ptree& node, const std::string& name)
{
    std::vector<std::string> out;
    for (const auto& child : node)
        if (child.first == name)
            out.push_back(child.second.data());
    return out;
}

inline std::size_t childCount(const pt::ptree& node, const std::string& name)
{
    return node.count(name);
}

// A log line that ends exactly with `tail` (trailing blanks matter).
inline bool lineEndsWith(const TestSupport::LogCapture& log, const std::string& tail)
{
    for (const std::string& line : log.lines())
        if (line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
            return true;
    return false;
}

// Activity data for one run, with the recording client and a device tree.
struct SettingsRun {
    SettingsRun()
    {
        data = boost::make_shared<Vivoda::QSContextData>();
        conn = boost::make_shared<RecordingConn>();
        data->mConnection = conn;
        data->mUser = "ann";
        data->mSerial = "SYNC0001";
        data->mModel = "Ostrel";
        data->mSoftwareVersion = "1.5.4";
        data->mDeviceTree = &device;
        device = info(R"(device { serial SYNC0001 model Ostrel name "My watch"
                          version { software 1.5.4 hardware B bsl 1.0.2 } }
                          settings { device { formats { language 1 } time { format 1 } } })");
    }
    // The data points at `device`: neither may be copied or moved.
    SettingsRun(const SettingsRun&) = delete;
    SettingsRun& operator=(const SettingsRun&) = delete;

    pt::ptree device;
    boost::shared_ptr<Vivoda::QSContextData> data;
    boost::shared_ptr<RecordingConn> conn;
};

} // namespace zibtest
