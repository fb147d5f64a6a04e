// The bounded XML reader every outside XML document goes through ("library.xml", the TML log
// files the log commands read, "Devices.xml", "VermilaSettings.xml", "ServiceAdapter.xml"): any
// text, with and without whitespace trimming. Whatever it accepts nests no deeper than the
// bound, and the scan's depth is the tree's.
#include "Common/XmlRead.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const int flags : {0, int(boost::property_tree::xml_parser::trim_whitespace)}) {
        std::istringstream in(text);
        boost::property_tree::ptree tree;
        try {
            Util::readXml(in, tree, flags);
        } catch (const std::exception&) {
            continue;
        }
        const std::size_t depth = Util::xmlTreeDepth(tree);
        if (depth > Util::kMaxXmlDepth || depth != Util::xmlNestingDepth(text, Util::kMaxXmlDepth))
            std::abort();
    }
    return 0;
}
