// Satellite-orbit prediction files: the device buffer and the issue date of any file.
#include "SGEE/Sgee.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The path is built once per process; the process id keeps parallel fuzzing processes from
    // sharing a file.
    static const std::string path =
        (std::filesystem::temp_directory_path() / ("zib_sgee_fuzz_" + std::to_string(::getpid()))).string();
    {
        // The inner scope closes the stream, so the bytes are on disk before the file is read.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    boost::scoped_array<unsigned char> buffer;
    unsigned int length = 0;
    // The date is read only from a buffer that the reader filled, using the length it reported.
    if (Util::readSGEEFile(path, buffer, length)) {
        try {
            Util::getSgeeDate(buffer.get(), length);
        } catch (const std::exception&) {
        }
    }
    // The file is deleted after every input.
    std::remove(path.c_str());
    return 0;
}
