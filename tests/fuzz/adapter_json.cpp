// The JSON adapter's two deserialisers on arbitrary text: a tree or the type error for
// deserializeToPtree, a tree (possibly empty) for deserializeArrayToPtree; nothing crashes,
// recurses without bound or hangs. Every object that reads is written again as valid JSON.
#include "Adapter/JSONAdapter.h"

#include "Common/Json.h"

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const bool keepNulls : {false, true}) {
        try {
            (void)Vivoda::JSONAdapter::deserializeToPtree(text, keepNulls);
        } catch (const std::runtime_error&) {
        }
    }
    try {
        (void)Vivoda::JSONAdapter::deserializeArrayToPtree(text, "item");
    } catch (const std::runtime_error&) {
    }
    try {
        Vivoda::JSONAdapter::Object object = Vivoda::JSONAdapter::deserialize(text);
        Util::Json::Value reread;
        if (!Util::Json::read(Vivoda::JSONAdapter::serialize(object), reread) || !reread.is_object())
            std::abort();
    } catch (const std::runtime_error&) {
    }
    return 0;
}
