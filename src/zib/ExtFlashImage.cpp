/*
 * Reads the external flash image file into memory and adds it to the "ext" section of the shared
 * firmware object, which is created here if absent. The file goes in pieces of at most
 * kExtFlashChunk bytes, each keeping its file offset. Pieces that isEmpty accepts are left out
 * unless fullExtCopy is set.
 */
#include "zib/FirmwareCommands.h"

#include "zib/MemoryDump.h"
#include "zib/Options.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

int load_extflash()
{
    if (!pFirmware)
        pFirmware = std::make_unique<DDR::Firmware>();
    if (!quiet)
        std::cout << "Loading ext flash image from " << firmwareExtFlashFile << "..." << std::flush;
    std::ifstream in(firmwareExtFlashFile, std::ios::binary);
    if (!in) {
        if (!quiet)
            std::cout << std::endl << "Error: cannot open file " << firmwareExtFlashFile << std::endl;
        return -1;
    }
    const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
    // The size limit lets the 32-bit casts below hold every offset and length.
    if (in.bad() || file.size() > 0xFFFFFFFFu) {
        std::cout << std::endl << "Error: cannot read file " << firmwareExtFlashFile << std::endl;
        return -1;
    }
    for (std::size_t at = 0; at < file.size(); at += kExtFlashChunk) {
        // Only the last piece can be shorter: a file of two and a half chunks ends with a block of
        // half a chunk.
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(kExtFlashChunk, file.size() - at));
        if (!fullExtCopy && isEmpty(file.data() + at, n))
            continue;
        auto* copy = new unsigned char[n];
        std::memcpy(copy, file.data() + at, n);
        pFirmware->addBlock("ext", DDR::Firmware::Block::makeBlock(static_cast<std::uint32_t>(at), n, copy));
    }
    if (!quiet)
        std::cout << "Done." << std::endl;
    return 0;
}
