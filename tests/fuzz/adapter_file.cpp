// Arbitrary adapter definition files: the text before the first zero byte is loaded as
// "ServiceAdapter.xml", the text after it is a JSON object that every loaded tree adapter
// converts in both directions (also the result of the first conversion back again), and types
// into JSON. Errors leave as standard exceptions; nothing crashes or hangs.
#include "Adapter/JSONAdapter.h"
#include "Adapter/ServiceAdapter.h"

#include "Common/Json.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>

namespace pt = boost::property_tree;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    const std::string xml = input.substr(0, split);
    const std::string json = split == std::string::npos ? std::string("{}") : input.substr(split + 1);

    // Read as the registry reads the file, but the adapters are built here: the registry keeps
    // every adapter until the process ends.
    pt::ptree document;
    try {
        std::istringstream in(xml);
        pt::read_xml(in, document);
    } catch (const std::exception&) {
        return 0;
    }
    pt::ptree source;
    try {
        source = Vivoda::JSONAdapter::deserializeToPtree(json, true);
    } catch (const std::exception&) {
    }
    const auto adapters = document.get_child_optional("adapters");
    if (!adapters)
        return 0;
    for (const auto& service : *adapters) {
        for (const auto& tree : service.second) {
            if (tree.first != "tree")
                continue;
            const TreeAdapter adapter("fuzz", tree.second,
                                      tree.second.get<std::string>("<xmlattr>.format", ""));
            for (const bool reverse : {false, true}) {
                try {
                    pt::ptree target, back;
                    adapter.convert(target, source, reverse, "fuzz");
                    adapter.convert(back, target, !reverse, "fuzz");
                    Vivoda::JSONAdapter::Object object = Vivoda::JSONAdapter::convert(
                        reverse ? back : target, adapter.getSchema(), nullptr, true);
                    (void)Vivoda::JSONAdapter::serialize(object);
                } catch (const std::exception&) {
                }
            }
        }
    }
    return 0;
}
