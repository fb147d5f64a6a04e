// One-line JSON text of property trees through Boost.PropertyTree's own reader and writer; their
// exact text is part of stored files (timeline database) and proxy answers.
#include "Common/StringConv.h"

#include "Common/Exceptions.h"

#include <algorithm>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace Util
{

namespace
{

// Deepest nesting of arrays and objects accepted. Boost's reader and the tree's destructor
// recurse once per level, so deeper input would exhaust the stack.
constexpr int kMaxJsonNesting = 512;

// Refuses text nested deeper than kMaxJsonNesting before the reader sees it, with a message of
// the reader's own form. Brackets inside strings do not count; the rest of the syntax is left to
// the reader.
void checkNesting(std::string_view text)
{
    int depth = 0;
    int line = 1;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n')
            ++line;
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonNesting)
                throw VermilaException("<unspecified file>(" + std::to_string(line) + "): nesting too deep");
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
}

} // namespace

std::string toJsonString(const boost::property_tree::ptree& tree)
{
    std::ostringstream out;
    boost::property_tree::write_json(out, tree, false);
    std::string text = out.str();
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

boost::property_tree::ptree jsonStringToTree(const std::string& text)
{
    boost::property_tree::ptree tree;
    if (text.empty())
        return tree;
    std::stringstream stream(text, std::ios::in | std::ios::out);
    read_json_thread_safe(stream, tree);
    return tree;
}

void read_json_thread_safe(std::stringstream& stream, boost::property_tree::ptree& tree)
{
    static std::mutex s_parseMutex;
    // The stream's unread rest, checked for nesting; the reader then parses the same characters.
    const std::string all = stream.str();
    const auto at = static_cast<std::size_t>(std::max<std::streamoff>(0, stream.tellg()));
    checkNesting(std::string_view(all).substr(std::min(at, all.size())));
    try {
        std::lock_guard<std::mutex> lock(s_parseMutex);
        boost::property_tree::read_json(stream, tree);
    } catch (const boost::property_tree::json_parser_error& e) {
        throw VermilaException(e.what());
    }
}

} // namespace Util
