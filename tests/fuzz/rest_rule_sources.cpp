// Rule lists as the service answers them (JSON text), with their Base64 "Source" members decoded
// the way the rules job hands them to the caller: any text decodes without failing, and the
// decoded source is never longer than three quarters of the encoded one.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "Adapter/JSONAdapter.h"
#include "REST/QoveloService.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    boost::property_tree::ptree tree;
    boost::property_tree::ptree& rules = tree.put_child("Rules", boost::property_tree::ptree());
    try {
        for (const auto& [key, rule] : Vivoda::JSONAdapter::deserializeArrayToPtree(text, "Rule"))
            rules.add_child(key, rule);
    } catch (const std::exception&) {
        return 0;
    }
    // The whole input as one more source too, so plain bytes reach the decoder.
    rules.add("Rule.Source", text);
    std::vector<std::size_t> before;
    for (const auto& [key, rule] : rules)
        before.push_back(key == "Rule" ? rule.get<std::string>("Source", "").size() : 0);
    Vivoda::decodeRuleSources(tree);
    std::size_t i = 0;
    for (const auto& [key, rule] : tree.get_child("Rules")) {
        if (key == "Rule" && rule.get<std::string>("Source", "").size() > (before[i] * 3) / 4 + 3)
            std::abort();
        ++i;
    }
    return 0;
}
