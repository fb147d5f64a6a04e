// The JSON readers on arbitrary text: the library's reader gives a value or false, the property
// tree reader a tree or VermilaException; nothing crashes, recurses without bound or hangs. What
// the writer produces always reads back, is stable when written again, and the input written as
// a string value is valid JSON whatever bytes it holds.
#include "Common/Exceptions.h"
#include "Common/Json.h"
#include "Common/StringConv.h"

#include <boost/property_tree/json_parser/error.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    Util::Json::Value value;
    if (Util::Json::read(text, value)) {
        // Reals that read back as integers (-0 reads as 0) may change once; then it is stable.
        Util::Json::Value second, third;
        if (!Util::Json::read(Util::Json::write(value), second))
            std::abort();
        const std::string written = Util::Json::write(second);
        if (!Util::Json::read(written, third) || Util::Json::write(third) != written)
            std::abort();
    }
    try {
        (void)Util::Json::parse(text);
    } catch (const VermilaException&) {
    }

    // Any bytes as a string value and as a member name: the text is valid JSON (the reader
    // checks UTF-8 and control characters) and keeps every well-formed character.
    Util::Json::Value object = Util::Json::Value::object();
    object[text] = text;
    Util::Json::Value reread;
    if (!Util::Json::read(Util::Json::write(object), reread) || !reread.is_object() || reread.size() != 1)
        std::abort();

    try {
        const boost::property_tree::ptree tree = Util::jsonStringToTree(text);
        (void)Util::toJsonString(tree);
    } catch (const VermilaException&) {
    } catch (const boost::property_tree::json_parser::json_parser_error&) {
    }
    return 0;
}
