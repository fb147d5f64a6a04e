/*
 * Builds a new string byte by byte, replacing the five special characters by entities. The reserve
 * covers the unescaped length, so the string grows only once entities are added.
 */
#include "Common/XmlEscape.h"

namespace Util
{

std::string xmlEscaped(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace Util
