// The registry of tree adapters and the structure of "ServiceAdapter.xml".
#include "Adapter/ServiceAdapter.h"
#include "Common/debug.h"

#include <boost/property_tree/xml_parser.hpp>

#include <gtest/gtest.h>

#include <mutex>

namespace
{

std::mutex s_mutex;
std::vector<std::string> s_lines;
// Keeps every debug line that reaches the log callback; the mutex guards the list because logging
// may happen on any thread.
bool capture(LogLevel, const char* line)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_lines.emplace_back(line);
    return false;
}
// Counts lines, not occurrences: a line that contains the needle twice adds one.
int countLines(const std::string& needle)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    int n = 0;
    for (const auto& l : s_lines)
        n += l.find(needle) != std::string::npos;
    return n;
}

// Every test uses the same process-wide instance, so each init replaces whatever an earlier test
// loaded.
ServiceAdapterFactory& registry()
{
    return *ServiceAdapterFactory::appInstance();
}

// Comments and elements other than tree are skipped, names match case-sensitively, and of two
// trees with one name the first is kept. The schema is the tree element itself, its attributes
// under <xmlattr>, and the schema text is its format attribute or empty when absent.
TEST(AdapterRegistry, LoadsServicesAndTreesInOrder)
{
    registry().init(
        std::string("<adapters><svc name=\"Qovelo\"><!-- c --><tree name=\"settings\">"
                    "<node key=\"a\" target=\"b\"/><!-- n --></tree><tree name=\"move\" format=\"2\"/>"
                    "<tree name=\"settings\" format=\"3\"/><other/></svc></adapters>"));
    ASSERT_TRUE(registry().hasAdapter("Qovelo"));
    EXPECT_FALSE(registry().hasAdapter("qovelo"));
    auto service = registry().getAdapter("Qovelo");
    ASSERT_TRUE(service);
    TreeAdapter* settings = service->getAdapter("settings");
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->getSchemaText(), ""); // the first of two with the same name
    EXPECT_EQ(settings->getSchema().get<std::string>("<xmlattr>.name"), "settings");
    EXPECT_EQ(settings->getSchema().get<std::string>("node.<xmlattr>.key"), "a");
    EXPECT_EQ(service->getAdapter("move")->getSchemaText(), "2");
    EXPECT_EQ(service->getAdapter("nothing"), nullptr);
}

// A service with a name already loaded replaces the earlier one whole, even inside one document:
// "two" is gone because the b element replaced the a element. Adapter pointers taken before a
// reload still point to live objects.
TEST(AdapterRegistry, LaterServiceReplacesEarlierAndPointersStayValid)
{
    registry().init(std::string("<adapters><a name=\"Qovelo\"><tree name=\"one\"/></a></adapters>"));
    TreeAdapter* one = registry().getAdapter("Qovelo")->getAdapter("one");
    registry().init(std::string("<adapters><a name=\"Qovelo\"><tree name=\"two\"/></a>"
                                "<b name=\"Qovelo\"><tree name=\"three\"/></b></adapters>"));
    auto service = registry().getAdapter("Qovelo");
    EXPECT_EQ(service->getAdapter("one"), nullptr);
    EXPECT_EQ(service->getAdapter("two"), nullptr);
    EXPECT_TRUE(service->getAdapter("three"));
    EXPECT_EQ(one->getName(), "one"); // still alive after its service was replaced
}

// Missing root, missing service name and a tree without a name all fail as a bad path; text that
// is not well-formed XML and a file that cannot be read fail as parser errors.
TEST(AdapterRegistry, StructureErrors)
{
    namespace pt = boost::property_tree;
    struct Case {
        const char* xml;
        bool badPath;
    } cases[] = {
        {"<adapter/>", true},
        {"<adapters><!-- c --></adapters>", true},
        {"<adapters><s/></adapters>", true},
        {"<adapters><s id=\"x\"/></adapters>", true},
        {"<adapters><s name=\"S\"><tree/></s></adapters>", true},
        {"<adapters><s name=\"S\"><tree format=\"2\"/></s></adapters>", true},
        {"<adapters>", false},
    };
    for (const auto& c : cases) {
        if (c.badPath)
            EXPECT_THROW(registry().init(std::string(c.xml)), pt::ptree_bad_path) << c.xml;
        else
            EXPECT_THROW(registry().init(std::string(c.xml)), pt::xml_parser_error) << c.xml;
    }
    EXPECT_TRUE(registry().init(std::string("<adapters/>")));
    EXPECT_THROW(registry().initFromFile("/nonexistent/ServiceAdapter.xml"), pt::xml_parser_error);
}

// Loading stops at the first bad service without undoing the services already added.
TEST(AdapterRegistry, PartialLoadKeepsEarlierServices)
{
    EXPECT_ANY_THROW(registry().init(
        std::string("<adapters><s name=\"First\"/><t name=\"Second\"><tree/></t></adapters>")));
    EXPECT_TRUE(registry().hasAdapter("First"));
    EXPECT_FALSE(registry().hasAdapter("Second"));
}

// The failing check is logged at each lookup, not once; the callback is removed at the end so
// later tests do not write into s_lines.
TEST(AdapterRegistry, UnknownServiceLogsEveryTime)
{
    Vermila::setDebugLevel(LOG_LEVEL_TRACE);
    Vermila::setDebugLogCallback(&capture);
    EXPECT_FALSE(registry().getAdapter("Nope"));
    EXPECT_FALSE(registry().getAdapter("Nope"));
    EXPECT_EQ(countLines("'hasAdapter(rName)'"), 2);
    EXPECT_FALSE(registry().hasAdapter("Nope"));
    Vermila::setDebugLogCallback(nullptr);
}

// Loads the shipped configuration and needs every tree name listed here under the Qovelo service.
TEST(AdapterRegistry, ShippedFileHasEveryTreeTheServiceAsksFor)
{
    ASSERT_TRUE(registry().initFromFile(std::string(ZIB_SOURCE_DIR) + "/config/ServiceAdapter.xml"));
    auto service = registry().getAdapter("Qovelo");
    ASSERT_TRUE(service);
    for (const char* name :
         {"timeline", "settings", "settings_tml2rest", "device", "sport_mode", "custom_mode",
          "custom_mode_display", "Plan", "member_tml2rest", "rule", "move", "Sample", "hardware", "firmware",
          "waypoints", "routepoints", "waypoint_tml2rest", "waypoints_tml2rest"})
        EXPECT_TRUE(service->getAdapter(name)) << name;
}

} // namespace
