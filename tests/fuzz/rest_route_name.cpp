// makeRouteNameUnique as a property: byte 0 says how many of the following 0xFF-separated names
// are route names already used in the tree; the next name is the candidate. The result is at
// most 15 bytes (a name that needed no change excepted only when it was already that short),
// not used, and valid UTF-8 whenever the candidate was.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "Common/debug.h"
#include "REST/QoveloServiceDataSteps.h"

namespace pt = boost::property_tree;

namespace
{

bool validUtf8(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t n = c < 0x80             ? 1
                        : (c & 0xE0) == 0xC0 ? 2
                        : (c & 0xF0) == 0xE0 ? 3
                        : (c & 0xF8) == 0xF0 ? 4
                                             : 0;
        if (n == 0 || (n == 2 && c < 0xC2) || i + n > text.size())
            return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += n;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Vermila::setDebugLevel(LOG_LEVEL_ERROR + 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    std::vector<std::string> names(1);
    for (std::size_t i = 1; i < size; ++i) {
        if (data[i] == 0xFF)
            names.emplace_back();
        else
            names.back().push_back(static_cast<char>(data[i]));
    }
    const std::size_t used = std::min<std::size_t>(data[0], names.size() - 1);
    pt::ptree tree;
    pt::ptree& list = tree.put_child("waypoints", pt::ptree());
    for (std::size_t i = 0; i < used; ++i)
        list.add_child("waypoint", pt::ptree()).put("routename", names[i]);
    const std::string candidate = names[used];
    std::string name = candidate;
    Vivoda::makeRouteNameUnique(tree, name, "fuzz");
    if (name.size() > Vivoda::kRouteNameBytes)
        std::abort();
    if (name != "Unknown" && Vivoda::isRouteNameAlreadyUsed(tree, name, "fuzz"))
        std::abort();
    if (validUtf8(candidate) && !validUtf8(name))
        std::abort();
    return 0;
}
