// The conversion and markup commands on outside files: a descriptor file and a TBEM file
// (converted to TML and to split JSON), the same bytes as TML and JSON to encode, as a map file
// to search and as text to escape or to copy with a stylesheet reference. Input: u16le length
// of the descriptor file, the descriptor file, then the data file.
#include "zib/DescriptorCommands.h"
#include "zib/MessageConversion.h"
#include "zib/Options.h"
#include "zib/RamCommands.h"

#include "Common/debug.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

const fs::path& workDir()
{
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("zib-fuzz-conversion-" + std::to_string(::getpid()));
        fs::create_directories(d);
        Vermila::setDebugLevel(LOG_LEVEL_ERROR);
        quiet = 1;
        std::cout.rdbuf(nullptr); // the commands' console output is not what is tested
        std::cerr.rdbuf(nullptr);
        return d;
    }();
    return dir;
}

void put(const fs::path& path, const std::uint8_t* data, std::size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const fs::path& dir = workDir();
    if (size < 2)
        return 0;
    const std::size_t n = std::min<std::size_t>(size - 2, data[0] | (data[1] << 8));
    const std::uint8_t* rest = data + 2 + n;
    const std::size_t restSize = size - 2 - n;
    const std::string desc = (dir / "d.tbm").string(), tbem = (dir / "m.tbm").string();
    const std::string tml = (dir / "m.tml").string(), json = (dir / "m.json").string();
    put(desc, data + 2, n);
    put(tbem, rest, restSize);
    put(tml, rest, restSize);
    put(json, rest, restSize);

    outputFile = (dir / "out.xml").string();
    tbem2tml(desc, tbem, outputFile);
    outputFile = (dir / "out.json").string();
    tbem2json(desc, tbem, outputFile, true);
    tbem2json("", tbem, outputFile, false);
    outputFile = (dir / "out.tbm").string();
    // Encoding errors reach the caller by design; they must be exceptions, never crashes.
    try {
        tml2tbem(desc, tml, outputFile);
    } catch (const std::exception&) {
    }
    try {
        json2tbem(desc, json, outputFile);
    } catch (const std::exception&) {
    }
    try {
        findRamAddress("sensorState", tml);
    } catch (const std::exception&) {
    }
    add_stylesheet_to_tml(tml, "style.xsl");
    xmlEncode(boost::filesystem::path(tml));
    styledFileName(std::string(reinterpret_cast<const char*>(rest), restSize));
    return 0;
}
