// Text from outside placed into hand-built XML.
#pragma once

#include <string>

namespace Util
{

// The five XML special characters (& < > " ') as entities; every other byte unchanged, so UTF-8
// passes through as it is.
std::string xmlEscaped(const std::string& text);

} // namespace Util
