// Small helpers of the adapter tests: adapters from node XML, trees from the INFO notation.
#pragma once

#include "Adapter/ServiceAdapter.h"

#include <boost/property_tree/info_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <memory>
#include <sstream>
#include <string>

namespace AdapterTest
{

namespace pt = boost::property_tree;

// A tree adapter of the given schema text from the XML of its "node" elements.
inline std::unique_ptr<TreeAdapter> makeAdapter(const std::string& format, const std::string& nodes)
{
    pt::ptree doc;
    std::istringstream in("<tree name=\"t\" format=\"" + format + "\">" + nodes + "</tree>");
    pt::read_xml(in, doc);
    return std::make_unique<TreeAdapter>("t", doc.get_child("tree"), format);
}

// INFO notation: `a 1`, `b { c 2 c 3 }`, `s ""`.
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

inline pt::ptree convert(const TreeAdapter& adapter, const pt::ptree& source, bool reverse,
                         pt::ptree target = pt::ptree())
{
    adapter.convert(target, source, reverse, "test");
    return target;
}

} // namespace AdapterTest
