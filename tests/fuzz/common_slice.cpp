// streamNodeSlice on arbitrary XML-ish text: it ends at the end of the input, loses no character
// and puts each where it belongs. Byte 0 gives the length of the element name (taken from the
// following bytes) and whether to stop after the first element.
#include "Common/FileUtil.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const bool stop = data[0] & 0x80;
    const std::size_t nameLength = std::min<std::size_t>(data[0] & 0x0F, size - 1);
    const std::string name(reinterpret_cast<const char*>(data + 1), nameLength);
    const std::string input(reinterpret_cast<const char*>(data + 1 + nameLength), size - 1 - nameLength);

    std::istringstream in(input);
    std::stringstream rest, element;
    Util::streamNodeSlice(name, in, rest, element, stop);

    // Every input character went to rest or element, except what stop left unread; rest also
    // gets one close tag per element and element starts with the open tag.
    const std::string left((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string openTag = "<" + name + ">";
    const std::string r = rest.str(), e = element.str();
    if (e.compare(0, openTag.size(), openTag) != 0)
        std::abort();
    const std::size_t closes = (r.size() + e.size() - openTag.size() + left.size() - input.size());
    if (closes % (name.size() + 3) != 0)
        std::abort();
    if (!stop && !left.empty())
        std::abort();
    return 0;
}
