/*
 * Thin file helpers for the front end. readBytes loads a whole file through stream iterators.
 * writeBytes hands the bytes to the atomic writer and turns its exceptions into false plus the
 * message, and writeText reuses it for text. quotedPath formats a path with Boost's quoted
 * manipulator, using '&' as the escape.
 */
#include "zib/FrontEndIo.h"

#include "Common/AtomicFile.h"

#include <boost/io/quoted.hpp>

#include <fstream>
#include <iterator>
#include <sstream>

namespace FrontEnd
{

std::vector<std::uint8_t> readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An error part-way through also yields empty, so an empty result does not tell an empty file
    // from a failed read.
    if (in.bad())
        return {};
    return bytes;
}

bool writeBytes(const std::filesystem::path& path, std::span<const std::uint8_t> data, std::string* error)
{
    try {
        Util::writeFileAtomically(path, data);
        return true;
    } catch (const std::exception& e) {
        if (error)
            *error = e.what();
        return false;
    }
}

bool writeText(const std::filesystem::path& path, std::string_view text, std::string* error)
{
    return writeBytes(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                      error);
}

std::string quotedPath(const std::string& path)
{
    std::ostringstream out;
    out << boost::io::quoted(path, '&');
    return out.str();
}

} // namespace FrontEnd
