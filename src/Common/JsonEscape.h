// The string body of the compact JSON writer (Common/Json.h), for writers that make JSON text
// without a Util::Json::Value: the same escapes and the same U+FFFD replacements.
#pragma once

#include <string>
#include <string_view>

namespace Util::Json
{

// `text` as the writer writes a string, without the quotation marks, appended to `out`.
void appendEscaped(std::string_view text, std::string& out);

} // namespace Util::Json
