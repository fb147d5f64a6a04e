/*
 * Locates the GPS and GLONASS orbit files in the data directory and builds their download
 * addresses. It also turns a file into the device buffer and reads a buffer's issue date. The two
 * share one layout: four length bytes come before the file, so file bytes 6 to 9 sit at buffer
 * offsets 10 to 13.
 */
#include "SGEE/Sgee.h"

#include "Common/debug.h"
#include "Main/Vermila.h"

#include <boost/filesystem/operations.hpp>

#include <cstdint>
#include <fstream>
#include <limits>
#include <stdexcept>

namespace Util
{

boost::filesystem::path getGpsSgeeFilename()
{
    return boost::filesystem::absolute(Vermila::getDataDirectory() / "sgee.7d");
}

boost::filesystem::path getGlonassSgeeFilename()
{
    return boost::filesystem::absolute(Vermila::getDataDirectory() / "glonass.7d");
}

std::string getSgeeUrl(const std::string& serverUrl, const std::string& appKey)
{
    return serverUrl + "/devices/gpsorbit/binary" + "?appkey=" + appKey;
}

std::string getGlonassUrl(const std::string& serverUrl, const std::string& appKey)
{
    return serverUrl + "/devices/glonassorbit/binary" + "?appkey=" + appKey;
}

bool readSGEEFile(const boost::filesystem::path& path, boost::scoped_array<unsigned char>& buffer,
                  unsigned int& size)
{
    size = 0;
    std::ifstream in(path.string(), std::ios::binary);
    if (!in)
        return false;
    in.seekg(0, std::ios::end);
    const std::streamoff length = in.tellg();
    in.seekg(0, std::ios::beg);
    if (length < 0 ||
        static_cast<unsigned long long>(length) > std::numeric_limits<std::uint32_t>::max() - 4ULL) {
        DBG_ERROR("readSGEEFile: %s has no usable length", path.string().c_str());
        return false;
    }
    const auto n = static_cast<std::uint32_t>(length);
    boost::scoped_array<unsigned char> data(new unsigned char[n + 4]);
    // Writes the length little-endian; for example, n = 300 writes 2C 01 00 00.
    for (int i = 0; i < 4; ++i)
        data[i] = static_cast<unsigned char>(n >> (8 * i));
    // An empty file skips the read and succeeds with only the four zero length bytes.
    if (n > 0 && (!in.read(reinterpret_cast<char*>(data.get() + 4), n) || in.gcount() != length)) {
        DBG_ERROR("readSGEEFile: short read from %s", path.string().c_str());
        return false;
    }
    // buffer is replaced only on success; its old contents are freed along with data.
    buffer.swap(data);
    size = n + 4;
    return true;
}

boost::gregorian::date getSgeeDate(const unsigned char* buffer, std::size_t size)
{
    if (!buffer || size < 14)
        throw std::out_of_range("SGEE buffer too short for its issue date");
    // The year is big-endian; for example, bytes 07 DF give 2015.
    const unsigned year = buffer[10] * 256u + buffer[11];
    return boost::gregorian::date(static_cast<unsigned short>(year), buffer[12], buffer[13]);
}

} // namespace Util
