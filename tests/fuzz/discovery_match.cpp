// The match rules: the first line is the tested tree as XML, the rest the rule block as XML.
// Version keys may throw their conversion error; nothing else may go wrong.
#include "Common/debug.h"
#include "Device/Matcher/MatchDescription.h"

#include <boost/lexical_cast.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

namespace pt = boost::property_tree;

namespace
{
bool parse(const std::string& text, pt::ptree& out)
{
    try {
        std::istringstream in(text);
        pt::read_xml(in, out);
        return true;
    } catch (const pt::ptree_error&) {
        return false;
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool quiet = (Vermila::setDebugLevel(5), true);
    (void)quiet;
    if (size > 16 * 1024)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = text.find('\n');
    pt::ptree tested;
    pt::ptree rule;
    if (!parse(text.substr(0, newline), tested))
        return 0;
    if (newline != std::string::npos && !parse(text.substr(newline + 1), rule))
        return 0;
    for (const auto& top : rule) {
        try {
            Duraridev::matchTrees(top.second, tested.empty() ? tested : tested.front().second);
            Duraridev::MatchPort(Duraridev::PORT_TYPE_SERIAL, "d", top.second).match(tested);
        } catch (const boost::bad_lexical_cast&) {
        }
    }
    return 0;
}
